#pragma once
// Shared by the fuzz targets: the input read as fields, a private folder per
// process that stands for the program folder and the drive root, and a
// scripted disk whose answers come from the input.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/debuglog.h"
#include "platform/paths.h"
#include "platform/scripteddisks.h"

// A property the reader must keep: a breach is a finding like a crash.
#define FUZZ_REQUIRE(cond)                                                             \
  do {                                                                                 \
    if (!(cond)) {                                                                     \
      std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                    \
    }                                                                                  \
  } while (0)

namespace fuzz {

// The input as a stream of fields. Past its end every read gives zeros.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(data ? size : 0) {}

  size_t Left() const { return size_ - pos_; }
  bool Empty() const { return Left() == 0; }

  uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint16_t U16() {
    const uint16_t hi = Byte();
    return static_cast<uint16_t>(hi << 8 | Byte());
  }
  uint32_t U32() {
    const uint32_t hi = U16();
    return hi << 16 | U16();
  }
  bool Flag() { return Byte() & 1; }
  // lo..hi from one byte (two when the range needs them).
  uint32_t Range(uint32_t lo, uint32_t hi) {
    const uint32_t span = hi - lo + 1;
    const uint32_t v = span > 256 ? U16() : Byte();
    return lo + v % span;
  }
  // Up to n bytes (fewer at the end of the input).
  std::vector<uint8_t> Take(size_t n) {
    n = std::min(n, Left());
    std::vector<uint8_t> out(data_ + pos_, data_ + pos_ + n);
    pos_ += n;
    return out;
  }
  // A length (two bytes) and that many bytes.
  std::vector<uint8_t> Chunk() { return Take(U16()); }
  std::vector<uint8_t> Rest() { return Take(Left()); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// This process's own folder, made on first use and removed at exit; it is the
// program folder and the drive root of everything the targets read.
inline const std::string& WorkDir() {
  struct Folder {
    Folder() {
      namespace fs = std::filesystem;
      const fs::path p =
          fs::temp_directory_path() / ("dupler_fuzz_" + std::to_string(std::random_device{}()));
      std::error_code ec;
      fs::create_directories(p, ec);
      path = p.string() + "/";
      platform::Paths::SetProgramDir(path);
      platform::Paths::SetDriveRoot(path);
      // The readers' diagnostic lines are no finding: keep them off the log;
      // the system's fixed waits (550 ms after a reset) pass at once.
      platform::SetDebugSink([](const std::string&) {});
      platform::SetWaitScale(0.0);
    }
    ~Folder() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
    std::string path;
  };
  static const Folder folder;
  return folder.path;
}

// Writes bytes to a file below the work folder (folders made as needed) and
// returns its full path.
inline std::string WriteFile(const std::string& relative, const std::vector<uint8_t>& bytes) {
  const std::string path = WorkDir() + relative;
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  return path;
}
inline std::string WriteFile(const std::string& relative, const std::string& text) {
  return WriteFile(relative, std::vector<uint8_t>(text.begin(), text.end()));
}

// An ISO image from the rest of the input: its bytes as they are, or a blank
// image of a chosen size with them at the volume descriptor set (sector 16 on).
inline std::vector<uint8_t> IsoImage(Input& in) {
  constexpr size_t kSector = 2048;
  if (!in.Flag()) return in.Rest();
  const size_t bytes = size_t{in.U16()} * 8;
  std::vector<uint8_t> iso(bytes, 0);
  const std::vector<uint8_t> descriptors = in.Rest();
  if (bytes > 16 * kSector && !descriptors.empty())
    std::memcpy(iso.data() + 16 * kSector, descriptors.data(),
                std::min(descriptors.size(), bytes - 16 * kSector));
  return iso;
}
inline void RemoveFile(const std::string& relative) {
  std::error_code ec;
  std::filesystem::remove(WorkDir() + relative, ec);
}

// A disk on drive letter E whose every answer comes from the input. Each
// command takes one byte:
//   00..EF  success; a data-in phase takes its bytes from the input (zeros
//           past its end);
//   F0..F7  success; a data-in phase reads back what the last data-out
//           phase sent (a device that keeps what it was given);
//   F8..FB  CHECK CONDITION (sense key 3, 4, 5 or 6 from the byte);
//   FC..FF  transport failure.
// Once the input is used up every command fails at transport level: the
// disk is gone.
class DeviceFromInput {
 public:
  explicit DeviceFromInput(Input& in) : in_(in), scoped_(disks_) {
    disks_.AddLetter('E');
    disks_.SetResponder([this](const platform::ScriptedDisks::Sent& s) { return Answer(s); });
  }
  platform::DiskHandle Open() { return disks_.OpenLetter('E'); }
  platform::ScriptedDisks& Disks() { return disks_; }
  size_t Commands() const { return commands_; }

 private:
  platform::ScriptedDisks::Reply Answer(const platform::ScriptedDisks::Sent& s) {
    ++commands_;
    if (s.dir == platform::kDataOut && !s.data.empty()) lastOut_ = s.data;
    if (in_.Empty()) return platform::ScriptedDisks::TransportFailure();
    const uint8_t how = in_.Byte();
    if (how >= 0xFC) return platform::ScriptedDisks::TransportFailure();
    if (how >= 0xF8)
      return platform::ScriptedDisks::Sense(static_cast<uint8_t>(3 + (how & 3)), 0x24, 0);
    platform::ScriptedDisks::Reply r = platform::ScriptedDisks::Ok();
    if (s.dir != platform::kDataIn || s.dataLen == 0) return r;
    if (how >= 0xF0) {
      r.data = lastOut_;
    } else {
      r.data = in_.Take(s.dataLen);
    }
    r.data.resize(s.dataLen, 0);
    return r;
  }

  Input& in_;
  platform::ScriptedDisks disks_;
  platform::ScopedDisks scoped_;
  std::vector<uint8_t> lastOut_;
  size_t commands_ = 0;
};

}  // namespace fuzz
