#pragma once
// Shared by the folder-copy fuzz targets of both families: a user folder
// tree made from the input, and drive E: over a FAT volume a builder made,
// serving READ(10) / WRITE(10) with the writes kept beside the volume.
#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/drives.h"
#include "platform/fuzz/fuzzinput.h"
#include "platform/rawdisks.h"

namespace fuzz {

struct Volume {
  uint32_t sectors = 0;        // of the disk (the area)
  std::vector<uint8_t> start;  // the builder's system area; zeros after it
};

// A volume of `sectors` as a FAT builder of either family makes it in
// `mode`, with fixed time and random sources so every run sees the same bytes.
template <class Builder>
Volume BuildVolume(uint32_t mode, uint32_t type, uint32_t sectors) {
  Builder builder;
  typename Builder::Sources fixed;
  fixed.tickMs = [] { return 1u; };
  fixed.random = [] { return 2u; };
  fixed.localTime = [] { return typename Builder::LocalTime{}; };
  builder.SetSources(fixed);
  FUZZ_REQUIRE(builder.Build(mode, type, sectors, 8192, "USERDATA", 0) != 0);
  const uint8_t* image = nullptr;
  if constexpr (requires { builder.GetImageBuffer(); })
    image = builder.GetImageBuffer();
  else
    image = builder.GetImage();
  Volume v;
  v.sectors = sectors;
  v.start.assign(image, image + builder.SystemAreaSectors() * 512);
  return v;
}

// Drive E: over a volume, writes kept beside it. Vendor commands (area
// switch, 0xB8, TEST UNIT READY) are taken; the n-th write fails.
class VolumeDisk : public platform::RawDisks {
 public:
  VolumeDisk(const Volume& v, uint32_t failWrite) : volume_(v), failWrite_(failWrite) {}
  platform::DiskHandle OpenLetter(char letter) override { return letter == 'E' ? ++opened_ : -1; }
  platform::DiskHandle OpenPhysical(int) override { return platform::kNoDisk; }
  void Close(platform::DiskHandle) override {}
  void Cancel(platform::DiskHandle) override {}
  bool SendCdb(platform::DiskHandle, const uint8_t* cdb, uint32_t cdbLen, uint8_t dir,
               uint8_t* data, uint32_t dataLen, uint32_t,
               uint8_t sense[platform::kSenseBytes]) override {
    std::lock_guard<std::mutex> lock(mutex_);
    std::memset(sense, 0, platform::kSenseBytes);
    if (cdbLen == 0 || (cdb[0] != 0x28 && cdb[0] != 0x2A)) {
      if (dir == platform::kDataIn && data) std::memset(data, 0, dataLen);
      return true;
    }
    const uint64_t lba = uint64_t(cdb[2]) << 24 | cdb[3] << 16 | cdb[4] << 8 | cdb[5];
    const uint32_t count = uint32_t(cdb[7]) << 8 | cdb[8];
    const bool read = cdb[0] == 0x28 && dir == platform::kDataIn;
    const bool write = cdb[0] == 0x2A && dir == platform::kDataOut;
    const bool ok = cdbLen == 10 && (read || write) && count > 0 && count <= 128 &&
                    dataLen == count * 512 && lba + count <= volume_.sectors;
    if (write && ++writes_ == failWrite_) {
      failed_ = true;
      return false;
    }
    if (!ok) {
      sense[0] = 0x70;
      sense[2] = 0x05;
      sense[12] = 0x21;
      return true;
    }
    for (uint32_t i = 0; i < count; ++i) {
      uint8_t* at = data + i * 512;
      if (write) {
        std::memcpy(written_[lba + i].data(), at, 512);
      } else if (auto it = written_.find(lba + i); it != written_.end()) {
        std::memcpy(at, it->second.data(), 512);
      } else if ((lba + i) * 512 < volume_.start.size()) {
        std::memcpy(at, volume_.start.data() + (lba + i) * 512, 512);
      } else {
        std::memset(at, 0, 512);
      }
    }
    return true;
  }
  bool Failed() const { return failed_; }

 private:
  std::mutex mutex_;
  const Volume& volume_;
  uint32_t failWrite_;
  uint32_t writes_ = 0;
  bool failed_ = false;
  platform::DiskHandle opened_ = 0;
  std::map<uint64_t, std::array<uint8_t, 512>> written_;
};

// Drive E, the one disk, as the drives know it.
class DriveE : public platform::Drives {
 public:
  std::vector<char> Letters() override { return {'E'}; }
  platform::DriveType TypeOf(char letter) override {
    return letter == 'E' ? platform::DriveType::kRemovable : platform::DriveType::kNoRootDir;
  }
  std::vector<int> PhysicalNumbers() override { return {}; }
  int DeviceNumber(int key) override { return key == 'E' ? 0 : -1; }
  int DiskInterfaceCount() override { return 1; }
};

class UseDisk {
 public:
  explicit UseDisk(platform::RawDisks& disk) {
    platform::SetDisks(&disk);
    platform::SetDrives(&drive_);
  }
  ~UseDisk() {
    platform::SetDrives(nullptr);
    platform::SetDisks(nullptr);
  }

 private:
  DriveE drive_;
};

// A name for this machine from input bytes: no '/', no NUL, not "." or "..".
inline std::string FileName(const std::vector<uint8_t>& bytes) {
  std::string name;
  for (uint8_t c : bytes)
    if (c != '/' && c != 0) name += static_cast<char>(c);
  if (name.empty() || name == "." || name == "..") name += "_x";
  return name.substr(0, 200);
}

struct FolderSizes {
  uint64_t largest = 0;  // the largest file
  uint64_t total = 0;    // every file's bytes
};

// The folder "USER\folder" of the work folder, made afresh from the input:
// entries of a file (a size and a byte pattern), a folder to go into (four
// levels at most), or a step back out. Returns the files as they are then
// (a name given twice holds its last content).
inline FolderSizes MakeUserFolder(Input& in, const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::remove_all(root.parent_path(), ec);
  fs::create_directories(root, ec);
  fs::path at = root;
  for (int i = 0; i < 32 && !in.Empty(); ++i) {
    const uint8_t kind = in.Byte() % 4;
    const std::string name = FileName(in.Take(in.Range(1, 40)));
    if (kind == 3) {
      if (at != root) at = at.parent_path();
      continue;
    }
    if (kind == 2) {
      if (std::distance(root.begin(), root.end()) + 4 > std::distance(at.begin(), at.end())) {
        fs::create_directories(at / name, ec);
        if (!ec) at /= name;
      }
      continue;
    }
    const uint32_t length = kind == 1 ? in.U16() * 8u : in.Byte();
    const uint8_t fill = in.Byte();
    std::ofstream out(at / name, std::ios::binary | std::ios::trunc);
    if (!out) continue;
    std::vector<uint8_t> content(length);
    for (uint32_t k = 0; k < length; ++k) content[k] = static_cast<uint8_t>(fill + k * 13);
    out.write(reinterpret_cast<const char*>(content.data()), length);
  }
  FolderSizes sizes;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec))
    if (it->is_regular_file(ec)) {
      sizes.largest = std::max<uint64_t>(sizes.largest, it->file_size(ec));
      sizes.total += it->file_size(ec);
    }
  return sizes;
}

}  // namespace fuzz
