// The bad-block table and the system area on an emulated disk across runs:
// one run scans, lays the system area out, writes the table with the writer
// its block size takes and the boot record with the code; the disk is
// re-plugged and must boot from flash (strict boot: nothing is started from
// RAM); a later run keeps the table (RESERVE_BAD_BLOCK_TABLE with format
// modes 0, 1, 3 and 6, or mode 13 from the old boot record) and gets back
// the statuses, the page list and the table's place.
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "device/portmessages.h"
#include "device/portrecord.h"
#include "emulator/bench.h"
#include "emulator/tests/disk_testutil.h"
#include "emulator/usebench.h"
#include "emulator/virtualdisk.h"
#include "platform/clock.h"
#include "platform/rawdisks.h"
#include "scan/badtableimage_pb.h"

namespace {

using Table = CBadTableImage_PB;

struct Trip {
  const char* name;
  uint32_t hostType;   // 1, 2 (KR3301) or 9, 10 (KR3302 v2)
  uint32_t chips, pages, spp;
  std::vector<uint8_t> list;  // usable pages of a block (empty: all)
  uint8_t groups;             // types 1/2: system groups the list leads to
  uint32_t reloadMode;        // 0, 1, 3, 6 keep the table; 13 reads it through the old boot record
  uint32_t cellGroup = 0;     // MLC (2): the disk checks that a block's pages go in ascending order
  std::vector<uint8_t> sectorList = {};  // a sector map's usable sectors (types 9, 10)
};

std::vector<uint8_t> EveryNot(uint32_t pages, uint32_t mod, uint32_t left, std::vector<uint8_t> plus = {}) {
  std::vector<uint8_t> list;
  for (uint32_t p = 0; p < pages; ++p)
    if (p % mod != left || std::find(plus.begin(), plus.end(), p) != plus.end()) list.push_back(uint8_t(p));
  return list;
}
std::vector<uint8_t> Every(uint32_t pages, uint32_t mod, std::vector<uint8_t> plus = {}) {
  std::vector<uint8_t> list;
  for (uint32_t p = 0; p < pages; ++p)
    if (p % mod == 0 || std::find(plus.begin(), plus.end(), p) != plus.end()) list.push_back(uint8_t(p));
  return list;
}

const Trip kTrips[] = {
    {"Type1OneGroupSmallBlocksMode0", 1, 1, 16, 4, {}, 1, 0},
    {"Type2HalfGroupsSmallBlocksMode1", 2, 2, 16, 4, {0, 1, 2, 3, 4, 5, 8, 9, 10, 11, 12, 13, 14, 15}, 2, 1, 2},
    {"Type1TwoGroupsLargeBlocksMode3", 1, 1, 64, 4, EveryNot(64, 4, 3, {63}), 2, 3},
    {"Type2ThreeGroupsLargeBlocksMode13", 2, 2, 64, 4, Every(64, 3), 3, 13, 2},
    {"Type1TwoSectorPagesMode13", 1, 1, 32, 2, {}, 1, 13},
    {"Type9SmallBlocksMode6", 9, 2, 16, 4, {}, 0, 6, 2},
    {"Type10LargeBlocksMode13", 10, 1, 64, 8, {}, 0, 13},
    {"Type9LargeBlocksMode0", 9, 2, 32, 4, EveryNot(32, 5, 4), 0, 0},
    {"Type10SectorMapMode13", 10, 2, 32, 8, {}, 0, 13, 2, {2, 3, 4, 5}},
};

class TableRoundTrip : public ::testing::TestWithParam<Trip> {
 protected:
  void SetUp() override {
    platform::SetWaitScale(0);
    const Trip& t = GetParam();
    config.name = t.name;
    config.model = t.hostType <= 2 ? "KR3301" : "KR3302";
    config.controllerType = t.hostType <= 2 ? 1 : 9;
    config.flashId = {0xEC, 0xD7, 0x55, 0xB6};
    config.chips = t.chips;
    config.blocksPerChip = 64;
    config.pagesPerBlock = t.pages;
    config.sectorsPerPage = t.spp;
    config.cellGroup = t.cellGroup;
    config.seed = 11;
    // Blocks that fail their erase (format mode 1 reads them after their
    // erase: they do not read, and stay bad).
    config.errors.grownBadBlocks = {3, 20};
    if (t.chips > 1) config.errors.grownBadBlocks.push_back(1u << 24 | 0);
    hub = bench.AddRootHub(4);
    disk = bench.AddDisk(config);
    ASSERT_TRUE(bench.Plug(disk, hub, 1));
    platform::UseBench(bench);
  }
  void TearDown() override {
    platform::Disks().Close(port.hDevice);
    platform::UseSystem();
  }
  emulator::VirtualDisk& Disk() { return *bench.Disk(disk); }

  // A run's start: scan firmware running, a port record for this disk.
  void StartRun(uint32_t scanLevel) {
    ASSERT_TRUE(disktest::Download(Disk(), disktest::ScanImage(Signature())));
    if (port.hDevice > 0) platform::Disks().Close(port.hDevice);
    const Trip& t = GetParam();
    port = PortRecord{};
    port.hDevice = platform::Disks().OpenLetter(bench.LetterOf(disk));
    port.controllerType = t.hostType;
    port.chipsNum = t.chips;
    port.blockOfChips = 64;
    port.pageOfBlock = port.realPageOfBlock = t.pages;
    port.sectorsPerPage = t.spp;
    port.sectorsPerPageCfg = static_cast<uint8_t>(t.spp);
    port.cycleTime = 1;
    port.eccMode = 2;
    port.eccCnt = 8;
    port.scanLevel = scanLevel;
    port.cellGroup = t.cellGroup;
    port.portIndex = 2;
    port.badTableBlock = 0xFFFFFFFF;
    img = std::make_unique<Table>();
    ASSERT_EQ(img->AllocTables(&port), 1);
  }
  std::string Signature() const { return GetParam().hostType <= 2 ? "HGFEDCBAKR3301V1" : "HGFEDCBAKR3302V2"; }

  // The scan, the page list and the block levels, as the table preparation
  // leaves them, then the layout of the controller type.
  void Prepare() {
    const Trip& t = GetParam();
    img->SetModelFlag(1);
    ASSERT_EQ(img->LowLevelFormat(&port, nullptr, 1), 0);
    std::vector<uint8_t> map(256, 0xFF);
    if (t.list.empty())
      std::fill(map.begin(), map.begin() + t.pages, 0);
    else
      for (uint8_t p : t.list) map[p] = 0;
    ASSERT_EQ(img->BuildUsablePageList(nullptr, &port, map.data(), 0), 0);
    ASSERT_EQ(img->ComputeBlockLevels(nullptr, &port), 0);
    ASSERT_EQ(img->MarkGoodPages(nullptr, &port), 0);
    img->BuildGoodBlockRuns(&port);
    const uint32_t flag = img->ModelFlag();
    std::memset(img->tableImage, 0xFF, sizeof img->tableImage);
    img->SetModelFlag(flag);
    img->tableImage[839] = 1;
    if (!t.sectorList.empty()) {
      std::copy(t.sectorList.begin(), t.sectorList.end(), img->SectorList());
      img->SetSectorListCount(static_cast<uint8_t>(t.sectorList.size()));
      img->tableImage[820] = 1;
      port.sectorMapUsed = 1;
    }
    const bool anchor = t.hostType <= 2;
    ASSERT_EQ(anchor ? img->BuildLayoutAnchor(&sink, &port) : img->BuildLayoutSectors(&sink, &port), 0);
    if (anchor) {
      EXPECT_EQ(img->tableImage[282], t.groups);
    }
  }

  // The code image with the parameter table naming the table block, as the
  // parameter-table step puts it there.
  std::vector<uint8_t> Code() {
    auto code = disktest::ProductionImage({{0, 2048, 8}}, GetParam().hostType <= 2 ? "KR3301V1COE" : "KR3302V2COE", 42);
    uint8_t* table = code.data() + 572;
    table[544] = img->tableChip;
    for (int k = 0; k < 4; ++k) table[545 + k] = static_cast<uint8_t>(img->tableBlock >> (8 * k));
    return code;
  }

  void WriteEverything(const std::vector<uint8_t>& code) {
    const Trip& t = GetParam();
    ASSERT_EQ(t.pages < 32 ? img->WriteBadTable(1, &port) : img->WriteBadTableLargeBlocks(&port, &sink), 0);
    if (t.hostType <= 2) {
      uint32_t sectors = 42;
      ASSERT_EQ(img->WriteBootRecord(&sink, &port, &sectors, code.data()), 0);
      ASSERT_EQ(img->WriteAnchorSystemPages(&sink, &port, code.data(), sectors), 0);
    } else {
      ASSERT_EQ(img->WriteSectorBootRecord(&sink, &port, code.data()), 0);
      ASSERT_EQ(img->WriteSectorSystemPages(&sink, &port, code.data()), 0);
    }
    EXPECT_EQ(port.tableError, 0);
  }

  emulator::Bench bench;
  emulator::DiskConfig config;
  int hub = 0, disk = 0;
  PortRecord port{};
  std::unique_ptr<Table> img;
  RecordingPortSink sink;
};

TEST_P(TableRoundTrip, BootsFromFlashAndKeepsItsTable) {
  const Trip& t = GetParam();
  StartRun(0);
  Prepare();
  const auto code = Code();
  WriteEverything(code);
  std::vector<uint8_t> statuses;
  for (uint32_t d = 0; d < t.chips; ++d)
    statuses.insert(statuses.end(), img->blockStatus[d], img->blockStatus[d] + 64);
  const std::vector<uint8_t> list(img->pageList, img->pageList + img->pageListLength);
  const uint32_t tableBlock = img->tableBlock;
  const uint8_t tableChip = img->tableChip;

  // Re-plug: the boot ROM finds the record and the code on the flash.
  ASSERT_TRUE(bench.Unplug(disk));
  ASSERT_TRUE(bench.Plug(disk, hub, 1));
  ASSERT_EQ(Disk().State(), emulator::ControllerState::kProdFlash);
  std::vector<uint8_t> ram(code.size());
  ASSERT_TRUE(disktest::In(Disk(), disktest::Cdb(0xA3).Be32(2, 0).Le16(7, 42), ram).Good());
  EXPECT_EQ(ram, code);

  // A later run keeps the table.
  StartRun(t.reloadMode);
  if (t.reloadMode == 13) {
    ASSERT_EQ(img->LoadTableFromOldConfig(&sink, &port), 0);
    EXPECT_EQ(port.badTableBlock, tableBlock);
    EXPECT_EQ(port.badTableChip, tableChip);
  } else {
    port.reserveBadBlockTable = 1;
    port.badTableBlock = tableBlock;
    port.badTableChip = tableChip;
    ASSERT_EQ(img->RunScan(&sink, &port), 0);
  }
  EXPECT_EQ(std::vector<uint8_t>(img->pageList, img->pageList + img->pageListLength), list);
  EXPECT_EQ(img->tableBlock, tableBlock);
  EXPECT_EQ(img->tableChip, tableChip);
  for (uint32_t d = 0; d < t.chips; ++d)
    for (uint32_t b = 0; b < 64; ++b) {
      uint8_t want = statuses[d * 64 + b];
      if (want == Table::kStatusReservedList || want == Table::kStatusSystem ||
          (t.reloadMode == 13 && want == Table::kStatusTaken))
        want = 0;
      // Format mode 1 tests every block again: one that does not erase is bad.
      if (t.reloadMode == 1 && want == Table::kStatusAbove24) want = Table::kStatusBad;
      ASSERT_EQ(img->blockStatus[d][b], want) << "chip " << d << " block " << b;
    }
  EXPECT_EQ(img->blockStatus[0][3], t.reloadMode == 1 ? Table::kStatusBad : Table::kStatusAbove24);
}

INSTANTIATE_TEST_SUITE_P(Trips, TableRoundTrip, ::testing::ValuesIn(kTrips),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
