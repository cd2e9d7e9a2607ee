// The user's folder copied onto an area of a produced disk
// (COpDisk_PB::CopyFolderToArea): a folder tree of arbitrary names, sizes and
// depth from the input, copied through the platform's copy onto a fresh
// FAT12, FAT16 or FAT32 volume the production's own builder made, on a disk
// that serves READ(10) / WRITE(10) and may fail a write. A copy that cannot
// fit, or lost a write, is a failure, never a success; the volume opens again
// afterwards.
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
#include "platform/fatvolume.h"
#include "platform/fuzz/foldertree.h"
#include "production/opdisk_pb.h"

namespace {

namespace fs = std::filesystem;
using fuzz::UseDisk;
using fuzz::Volume;
using fuzz::VolumeDisk;

// FAT12, FAT16 and FAT32 as the disk stage builds them, once per process.
const std::array<Volume, 3>& Volumes() {
  static const std::array<Volume, 3> volumes = [] {
    std::array<Volume, 3> v;
    const uint32_t sizes[3] = {4000, 40000, 300000};
    const uint32_t types[3] = {CFormatImage_PB::kFat12, CFormatImage_PB::kFat16,
                               CFormatImage_PB::kFat32};
    for (int i = 0; i < 3; ++i) v[i] = fuzz::BuildVolume<CFormatImage_PB>(2, types[i], sizes[i]);
    return v;
  }();
  return volumes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  fuzz::WorkDir();
  const Volume& volume = Volumes()[in.Range(0, 2)];
  const uint32_t failWrite = in.Range(0, 60);  // 0: no write fails
  const uint32_t area = in.Range(0, 1);

  const fs::path root = fs::path(fuzz::WorkDir()) / "USER" / "folder";
  std::error_code ec;
  const uint64_t largest = fuzz::MakeUserFolder(in, root).largest;

  VolumeDisk disk(volume, failWrite);
  UseDisk use(disk);
  auto op = std::make_unique<COpDisk_PB>();
  op->SetTableBE32(73 + 4 * area, volume.sectors - 1);  // the area is there
  PortRecord r;
  std::memset(static_cast<void*>(&r), 0, sizeof r);
  r.driveLetter = 'E';
  NoteDiskIdentity(&r, 'E');
  r.partitions[area].fileCheck = 1;
  std::strcpy(r.partitions[area].filePath, "USER\\folder");
  r.hDevice = op->OpenDevice('E');
  fuzz::CheckingSink sink;
  const int rc = op->CopyFolderToArea(&sink, r.hDevice, area, &r, area);
  // A file larger than the whole volume cannot have been copied.
  if (rc == 0) FUZZ_REQUIRE(largest <= uint64_t{volume.sectors} * 512);
  // A write the disk failed is never a finished copy.
  if (disk.Failed()) FUZZ_REQUIRE(rc != 0);
  if (failWrite == 0) {
    platform::FatVolume after;
    FUZZ_REQUIRE(after.Open('E'));
  }
  op->CloseDevice(r.hDevice);
  fs::remove_all(root.parent_path(), ec);
  return 0;
}
