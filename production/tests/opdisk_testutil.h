#pragma once
// A disk ready for the disk stage: an emulated KR3302 that runs strict (one
// user-sector space, areas at their table starts, the user capacity enforced,
// writes past an area refused), with a bad-block table on its flash that the
// production firmware mounts and the code image's parameter table built by
// the production object itself (BuildAreaTables, BuildConfigTable), then
// downloaded and started.
//
// The bad-block table is written here with the scan firmware's page commands
// (one table page and one good-block bitmap in the last block), in the form
// the firmware reads; the host's table writers take its place once they
// produce it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "device/diskidentity.h"
#include "emulator/tests/disk_testutil.h"
#include "production/opdisk_pb.h"
#include "production/tests/cfgimage_testutil.h"

namespace opdisktest {

constexpr uint32_t kPages = 64, kSpp = 4, kEccMode = 2;

class StagedDisk {
 public:
  // A disk of `blocks` blocks of 64 pages of 4 sectors; area images go to `imageFolder`.
  StagedDisk(uint32_t blocks, const std::string& imageFolder)
      : blocks_(blocks), bench_(Config(blocks, imageFolder)) {
    EXPECT_TRUE(InstallTable());
  }

  uint32_t TableBlock() const { return blocks_ - 1; }
  uint32_t GoodBlocks() const { return blocks_ - 1; }
  uint32_t UserSectors() const { return GoodBlocks() * kPages * kSpp; }
  char Letter() const { return bench_.letter(); }
  platform::DiskHandle Handle() const { return bench_.handle(); }
  emulator::VirtualDisk& Disk() { return bench_.disk(); }

  // The record fields of this disk's flash and of a finished scan.
  void FillRecord(PortRecord& r) const {
    r.hDevice = Handle();
    r.driveLetter = Letter();
    r.controllerType = 10;
    r.controllerFamily = 1;
    r.sectorsPerPage = kSpp;
    r.pageOfBlock = kPages;
    r.realPageOfBlock = kPages;
    r.blockOfChips = blocks_;
    r.chipsNum = 1;
    r.capacityUnits = kPages;
    r.eccMode = kEccMode;
    r.totalSectors = UserSectors();
    NoteDiskIdentity(&r, static_cast<unsigned char>(r.driveLetter));
  }

  // The area map and parameter table of `record` built by `op` and started
  // on the disk as the final code download does. False when the map is not
  // valid or the download fails.
  bool StartProduction(COpDisk_PB& op, PortRecord& r) {
    const std::vector<uint8_t> image = disktest::ProductionImage({}, "Q27V1ABCDEF", 42);
    std::memcpy(op.code, image.data(), image.size());
    op.loadedSectors = 42;
    for (uint32_t p = 0; p < kPages; ++p) op.pageList[p] = static_cast<uint8_t>(p);
    op.pageListLength = kPages;
    op.tableChip = 0;
    op.tableBlock = TableBlock() * kPages;
    op.goodBlocks = GoodBlocks();
    if (op.InitUDiskParam() != 1 || op.BuildAreaTables(&r) != 1 || op.BuildConfigTable(&r) != 1)
      return false;
    op.SetTableBE32(105, UserSectors());
    return op.DownloadCode(Handle(), r.controllerFamily) == 1;
  }

 private:
  static emulator::DiskConfig Config(uint32_t blocks, const std::string& imageFolder) {
    emulator::DiskConfig c = cfgtest::SmallKR3302();
    c.name = "stage";
    c.blocksPerChip = blocks;
    c.strictProtocol = true;
    c.imageFolder = imageFolder;
    return c;
  }

  // The scan firmware writes one table page (version, usable pages, system
  // page word) and the good-block bitmap of chip 0 into the last block.
  bool InstallTable() {
    emulator::VirtualDisk& d = Disk();
    if (!disktest::Download(d, disktest::ScanImage("HGFEDCBAKR3302V2", 40))) return false;
    if (!disktest::Ecc(d, kEccMode).Good() || !disktest::Geometry(d, kSpp, kPages, blocks_).Good())
      return false;
    if (disktest::Erase(d, 0, TableBlock()) != 0xE0) return false;
    std::vector<uint8_t> table(1960, 0);
    disktest::PutLe32(table.data(), 0x20091201);
    table[4] = kPages;
    for (uint32_t p = 0; p < kPages; ++p) table[6 + p] = static_cast<uint8_t>(p);
    disktest::PutLe32(table.data() + 540, kPages * TableBlock());  // chip 0, n x block
    std::vector<uint8_t> bitmap(2048, 0);
    for (uint32_t b = 0; b < GoodBlocks(); ++b)
      bitmap[b / 8] |= static_cast<uint8_t>(1u << (b % 8));
    const uint32_t first = TableBlock() * kPages;
    return disktest::Write(d, {0, first, 0, table}) &&
           disktest::Write(d, {0, first + 1, 0, bitmap});
  }

  uint32_t blocks_;
  cfgtest::EmulatedDisk bench_;
};

}  // namespace opdisktest
