// The files the first family puts into its own FAT images: the tool disk of
// an encrypted disk with ENCRYPT\PASSWORD.EXE (COpDisk::CreateToolDisk), and
// the boot disk's IO.SYS, COMMAND.COM and MSDOS.SYS from CFG\BOOT
// (COpDisk::CopyBootFile, then WriteFileSys). Sizes, contents and which files
// exist come from the input, as do the area's size, the boot mode and the
// label; the disk may fail any command. A tool disk or a boot disk reported
// written has every sector its builder used on the disk as built, and
// nothing past its area.
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "firstfamily/opdisk.h"
#include "platform/fuzz/fuzzinput.h"

namespace {

// Drive E: 0xBE and WRITE(10) kept by sector, READ(10) answered from them,
// any other command taken; the n-th command fails.
struct SectorDisk {
  explicit SectorDisk(uint32_t failAt) : failAt(failAt), scoped(disks) {
    disks.AddLetter('E');
    disks.SetResponder([this](const platform::ScriptedDisks::Sent& s) { return Answer(s); });
  }
  static uint32_t Lba(const platform::ScriptedDisks::Sent& s) {
    return uint32_t(s.cdb[2]) << 24 | s.cdb[3] << 16 | s.cdb[4] << 8 | s.cdb[5];
  }
  static uint32_t Count(const platform::ScriptedDisks::Sent& s) {
    return uint32_t(s.cdb[7]) << 8 | s.cdb[8];
  }
  platform::ScriptedDisks::Reply Answer(const platform::ScriptedDisks::Sent& s) {
    if (++commands == failAt) return platform::ScriptedDisks::Sense(4, 0x0C, 0);
    const uint8_t op = s.cdb.empty() ? 0 : s.cdb[0];
    if (op == 0xBE || op == 0x2A) {
      FUZZ_REQUIRE(s.dir == platform::kDataOut && s.data.size() == Count(s) * 512u);
      for (uint32_t k = 0; k < Count(s); ++k)
        sectors[Lba(s) + k].assign(s.data.begin() + k * 512, s.data.begin() + (k + 1) * 512);
      end = std::max<uint64_t>(end, uint64_t{Lba(s)} + Count(s));
      return platform::ScriptedDisks::Ok();
    }
    if (op == 0x28) {
      std::vector<uint8_t> back(s.dataLen, 0);
      for (uint32_t k = 0; k < Count(s) && (k + 1) * 512 <= back.size(); ++k)
        if (auto it = sectors.find(Lba(s) + k); it != sectors.end())
          std::copy(it->second.begin(), it->second.end(), back.begin() + k * 512);
      return platform::ScriptedDisks::Ok(back);
    }
    return platform::ScriptedDisks::Ok();
  }
  // Every sector below `count` holds the image's.
  bool Holds(const uint8_t* image, uint32_t count) const {
    for (uint32_t s = 0; s < count; ++s) {
      const auto it = sectors.find(s);
      if (it == sectors.end() ||
          std::memcmp(it->second.data(), image + uint64_t{s} * 512, 512) != 0)
        return false;
    }
    return true;
  }
  uint32_t failAt;
  uint32_t commands = 0;
  uint64_t end = 0;
  std::map<uint32_t, std::vector<uint8_t>> sectors;
  platform::ScriptedDisks disks;
  platform::ScopedDisks scoped;
};

// A file of the given size with a pattern from the input, or none.
void PutFile(fuzz::Input& in, const char* relative) {
  const uint8_t how = in.Byte();
  if (how % 4 == 0) {
    fuzz::RemoveFile(relative);
    return;
  }
  const uint32_t bytes = how % 4 == 1 ? in.Byte() : how % 4 == 2 ? in.U16() : in.U16() * 64u;
  std::vector<uint8_t> content(bytes);
  const uint8_t fill = in.Byte();
  for (uint32_t k = 0; k < bytes; ++k) content[k] = static_cast<uint8_t>(fill + k * 7);
  fuzz::WriteFile(relative, content);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  fuzz::WorkDir();
  const bool bootDisk = in.Flag();
  const uint32_t areaSectors = in.Flag() ? in.Range(1, 20000) : in.U32() % 3000000;
  const uint32_t failAt = in.Range(0, 80);  // 0: nothing fails
  PortPartition label{};
  const std::vector<uint8_t> labelBytes = in.Take(in.Range(0, 20));
  if (!labelBytes.empty()) std::memcpy(label.label, labelBytes.data(), labelBytes.size());

  auto op = std::make_unique<COpDisk>();
  SectorDisk disk(failAt);
  const auto h = disk.disks.OpenLetter('E');
  CFormatImage& image = op->FormatImage();

  if (!bootDisk) {
    PutFile(in, "ENCRYPT/PASSWORD.EXE");
    const int rc = op->CreateToolDisk(nullptr, h, 0, areaSectors, &label);
    FUZZ_REQUIRE(rc == 0 || rc == 1);
    FUZZ_REQUIRE(disk.end <= areaSectors);
    if (rc == 1) {
      FUZZ_REQUIRE(failAt == 0 || failAt > disk.commands);
      // What the builder used (its system area and the program's clusters)
      // is on the disk.
      FUZZ_REQUIRE(image.GetImageBuffer() != nullptr);
      FUZZ_REQUIRE(
          disk.Holds(image.GetImageBuffer(), std::min(image.SystemAreaSectors(), areaSectors)));
    }
    return 0;
  }

  const uint32_t mode = in.Range(1, 3);
  PutFile(in, "CFG/BOOT/IO.SYS");
  PutFile(in, "CFG/BOOT/COMMAND.COM");
  PutFile(in, "CFG/BOOT/MSDOS.SYS");
  const uint32_t imageSectors = in.Flag() ? 2048 : 16384;
  if (image.Build(mode, CFormatImage::kFat16, areaSectors, imageSectors, label.label, 3) == 0)
    return 0;
  if (!op->CopyBootFile()) return 0;
  FUZZ_REQUIRE(image.SystemAreaSectors() <= image.GetImageSectors());
  const int rc = op->WriteFileSys(nullptr, h, 0, areaSectors);
  FUZZ_REQUIRE(rc == 0 || rc == 1);
  FUZZ_REQUIRE(disk.end <= areaSectors);
  if (rc == 1) {
    FUZZ_REQUIRE(failAt == 0 || failAt > disk.commands);
    FUZZ_REQUIRE(
        disk.Holds(image.GetImageBuffer(), std::min(image.SystemAreaSectors(), areaSectors)));
  }
  return 0;
}
