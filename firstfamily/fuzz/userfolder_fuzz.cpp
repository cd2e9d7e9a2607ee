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

#include "device/diskidentity.h"
#include "device/fuzz/checkingsink.h"
#include "firstfamily/opdisk.h"
#include "platform/fatvolume.h"
#include "platform/fuzz/foldertree.h"

namespace {

namespace fs = std::filesystem;
using fuzz::UseDisk;
using fuzz::Volume;
using fuzz::VolumeDisk;

// FAT12, FAT16 and FAT32, each without and with a master boot record (the
// plain area of a normal disk, the boot disk's partition at 63), once per
// process.
const std::array<Volume, 6>& Volumes() {
  static const std::array<Volume, 6> volumes = [] {
    std::array<Volume, 6> v;
    const uint32_t sizes[3] = {4000, 40000, 300000};
    const uint32_t types[3] = {CFormatImage::kFat12, CFormatImage::kFat16, CFormatImage::kFat32};
    for (int i = 0; i < 6; ++i)
      v[i] = fuzz::BuildVolume<CFormatImage>(i < 3 ? 0 : 2, types[i % 3], sizes[i % 3]);
    return v;
  }();
  return volumes;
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

  const fs::path root = fs::path(fuzz::WorkDir()) / "USER" / "folder";
  std::error_code ec;
  const fuzz::FolderSizes sizes = fuzz::MakeUserFolder(in, root);
  const uint64_t largest = sizes.largest, total = sizes.total;

  VolumeDisk disk(volume, failWrite);
  UseDisk use(disk);
  auto op = std::make_unique<COpDisk>();
  PortRecord r;
  std::memset(static_cast<void*>(&r), 0, sizeof r);
  r.driveLetter = 'E';
  NoteDiskIdentity(&r, 'E');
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
