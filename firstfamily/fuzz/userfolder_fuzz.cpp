// The user's folder copied onto an area of a first-family disk
// (COpDisk::CopyPartitionFiles): a folder tree of arbitrary names, sizes and
// depth from the input, for an input-chosen entry and disk type, copied
// through the platform's copy onto a fresh FAT12, FAT16 or FAT32 volume the
// first family's own builder made (with or without a master boot record), on
// a disk that serves READ(10) / WRITE(10) and may fail a write. A copy that
// cannot fit, or lost a write, is a failure, never a success; a finished copy
// counts every byte of the folder; the volume opens again afterwards.
#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "device/fuzz/checkingsink.h"
#include "firstfamily/opdisk.h"
#include "platform/fatvolume.h"
#include "platform/fuzz/fuzzinput.h"

namespace {

namespace fs = std::filesystem;

struct Volume {
  uint32_t sectors = 0;        // of the disk (the area)
  std::vector<uint8_t> start;  // the builder's system area; zeros after it
};

// FAT12, FAT16 and FAT32, each without and with a master boot record (the
// plain area of a normal disk, the boot disk's partition at 63), once per
// process.
const std::array<Volume, 6>& Volumes() {
  static const std::array<Volume, 6> volumes = [] {
    std::array<Volume, 6> v;
    const uint32_t sizes[3] = {4000, 40000, 300000};
    const uint32_t types[3] = {CFormatImage::kFat12, CFormatImage::kFat16, CFormatImage::kFat32};
    for (int i = 0; i < 6; ++i) {
      CFormatImage builder;
      CFormatImage::Sources fixed;
      fixed.tickMs = [] { return 1u; };
      fixed.random = [] { return 2u; };
      fixed.localTime = [] { return CFormatImage::LocalTime{}; };
      builder.SetSources(fixed);
      const uint32_t system =
          builder.Build(i < 3 ? 0 : 2, types[i % 3], sizes[i % 3], 8192, "USERDATA", 0);
      FUZZ_REQUIRE(system != 0);
      v[i].sectors = sizes[i % 3];
      v[i].start.assign(builder.GetImageBuffer(),
                        builder.GetImageBuffer() + builder.SystemAreaSectors() * 512);
    }
    return v;
  }();
  return volumes;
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

class UseDisk {
 public:
  explicit UseDisk(platform::RawDisks& disk) { platform::SetDisks(&disk); }
  ~UseDisk() { platform::SetDisks(nullptr); }
};

// A name for this machine from input bytes: no '/', no NUL, not "." or "..".
std::string Name(const std::vector<uint8_t>& bytes) {
  std::string name;
  for (uint8_t c : bytes)
    if (c != '/' && c != 0) name += static_cast<char>(c);
  if (name.empty() || name == "." || name == "..") name += "_x";
  return name.substr(0, 200);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  fuzz::WorkDir();
  const Volume& volume = Volumes()[in.Range(0, 5)];
  const uint32_t failWrite = in.Range(0, 60);  // 0: no write fails
  const uint32_t entry = in.Range(0, 4);       // 4: past the four entries
  const uint32_t diskType = in.Range(0, 4);
  const uint32_t partRate = in.Range(0, 2) * 500;

  // The folder: entries of a file (a size and a byte pattern), a folder to
  // go into, or a step back out.
  const fs::path root = fs::path(fuzz::WorkDir()) / "USER" / "folder";
  std::error_code ec;
  fs::remove_all(root.parent_path(), ec);
  fs::create_directories(root, ec);
  fs::path at = root;
  for (int i = 0; i < 32 && !in.Empty(); ++i) {
    const uint8_t kind = in.Byte() % 4;
    const std::string name = Name(in.Take(in.Range(1, 40)));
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

  // The files as they are now (a name given twice holds its last content).
  uint64_t largest = 0, total = 0;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec))
    if (it->is_regular_file(ec)) {
      largest = std::max<uint64_t>(largest, it->file_size(ec));
      total += it->file_size(ec);
    }

  VolumeDisk disk(volume, failWrite);
  UseDisk use(disk);
  auto op = std::make_unique<COpDisk>();
  PortRecord r;
  std::memset(static_cast<void*>(&r), 0, sizeof r);
  r.driveLetter = 'E';
  r.diskType = diskType;
  r.partRate = partRate;
  if (entry < 4) {
    r.partitions[entry].fileCheck = 1;
    std::strcpy(r.partitions[entry].filePath, "USER\\folder");
  }
  r.hDevice = op->OpenDevice('E');
  fuzz::CheckingSink sink;
  const int rc = op->CopyPartitionFiles(&sink, r.hDevice, entry, &r);
  FUZZ_REQUIRE(rc == 0 || rc == 1);
  if (entry >= 4) FUZZ_REQUIRE(rc == 0);
  if (rc == 1) {
    // Every byte of the folder went, and no file larger than the volume.
    FUZZ_REQUIRE(op->CopiedBytes() == total);
    FUZZ_REQUIRE(largest <= uint64_t{volume.sectors} * 512);
  }
  // A write the disk failed is never a finished copy.
  if (disk.Failed()) FUZZ_REQUIRE(rc == 0);
  // The device is back in the record whether the copy went or not.
  FUZZ_REQUIRE(r.hDevice != COpDisk::kNoHandle);
  if (failWrite == 0) {
    platform::FatVolume after;
    FUZZ_REQUIRE(after.Open('E'));
  }
  op->CloseDevice(r.hDevice);
  fs::remove_all(root.parent_path(), ec);
  return 0;
}
