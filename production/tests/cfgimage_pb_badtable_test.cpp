// Table preparation of the code-image object on working states a scan would
// leave (scores and statuses, saved as ScanFlash saves them), and the table
// writing on an emulated disk: its failures.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "device/portmessages.h"
#include "emulator/tests/disk_testutil.h"
#include "production/cfgimage_pb.h"
#include "production/tests/cfgimage_testutil.h"

namespace {

using Table = CBadTableImage_PB;

class PrepareTest : public ::testing::Test {
 protected:
  // Scores a scan could leave: 0..5 bit errors, page 10 of every fifth block
  // at 20 (past the threshold 8).
  void Shape(uint32_t type, uint32_t blocks, uint32_t pages, uint32_t scanLevel = 6) {
    r = PortRecord{};
    r.portIndex = 1;
    r.controllerType = type;
    r.chipsNum = 1;
    r.blockOfChips = blocks;
    r.pageOfBlock = r.realPageOfBlock = pages;
    r.sectorsPerPage = 4;
    r.sectorsPerPageCfg = 4;
    r.eccMode = 3;
    r.eccCnt = 8;
    r.scanLevel = scanLevel;
    r.pageModelId = 5;
    r.partitions[1].fatType = 11;
    cfg = std::make_unique<CCfgImage_PB>();
    ASSERT_EQ(cfg->AllocTables(&r), 1);
    std::mt19937 rng(5);
    for (uint32_t b = 0; b < blocks; ++b) {
      for (uint32_t p = 0; p < pages; ++p) cfg->scores[0][b][p] = static_cast<uint8_t>(rng() % 6);
      if (b % 5 == 0) cfg->scores[0][b][10] = 20;
    }
    ASSERT_EQ(cfg->SaveScanResults(), 0);
  }
  // Scores whose layout can be worked out by hand: every page clean but page
  // 10 of every fifth block, at 20 (those blocks are bad).
  void Clean() {
    for (uint32_t b = 0; b < r.blockOfChips; ++b) {
      std::memset(cfg->scores[0][b], 0, r.realPageOfBlock);
      if (b % 5 == 0) cfg->scores[0][b][10] = 20;
    }
    ASSERT_EQ(cfg->SaveScanResults(), 0);
  }
  // What one preparation leaves.
  struct Result {
    std::vector<uint8_t> image, status, scores, systemPages, table;
    uint32_t goodBlocks, tableBlock;
    bool operator==(const Result&) const = default;
  };
  Result Take() const {
    const uint32_t blocks = r.blockOfChips, pages = r.realPageOfBlock;
    return {{cfg->tableImage, cfg->tableImage + Table::kTableImageBytes},
            {cfg->blockStatus[0], cfg->blockStatus[0] + blocks},
            {cfg->scores[0][0], cfg->scores[0][0] + blocks * pages},
            {cfg->pageBuffers, cfg->pageBuffers + 2 * 2048},
            {cfg->paramTable, cfg->paramTable + 561},
            cfg->goodBlocks,
            cfg->tableBlock};
  }
  static std::vector<uint8_t> Model(std::initializer_list<uint32_t> unused = {}) {
    std::vector<uint8_t> m(256, 0);
    for (uint32_t p : unused) m[p] = 0xFF;
    return m;
  }

  PortRecord r{};
  std::unique_ptr<CCfgImage_PB> cfg;
  RecordingPortSink sink;
};

TEST_F(PrepareTest, EveryAttemptStartsFromTheScan) {
  // Model A uses page 10, so every fifth block is bad; model B leaves it out.
  // After B, A again gives A's table exactly.
  Shape(7, 64, 64);
  const auto a = Model(), b = Model({10});
  ASSERT_EQ(cfg->PrepareBadTable(&sink, a.data(), &r), 0);
  const Result first = Take();
  ASSERT_EQ(cfg->PrepareBadTable(&sink, b.data(), &r), 0);
  EXPECT_NE(Take().status, first.status);
  EXPECT_GT(cfg->goodBlocks, first.goodBlocks);
  ASSERT_EQ(cfg->PrepareBadTable(&sink, a.data(), &r), 0);
  EXPECT_TRUE(Take() == first);
  // The block levels ran: a block with page 10 at 20 is past the threshold.
  EXPECT_EQ(first.status[5], 20);
}

TEST_F(PrepareTest, FormatModesWithoutBlockLevelsStillMarkTheUsablePages) {
  // Format mode 1 leaves statuses 0 or 0xFF and no page scores: the marks
  // make the listed pages of good blocks usable, and the statuses stay.
  Shape(5, 64, 32, 1);
  for (uint32_t b = 0; b < 64; ++b) std::memset(cfg->scores[0][b], 0xFF, 32);
  for (uint32_t b : {0, 1, 2}) cfg->blockStatus[0][b] = Table::kStatusBad;
  ASSERT_EQ(cfg->SaveScanResults(), 0);
  const auto all = Model();
  ASSERT_EQ(cfg->PrepareBadTable(&sink, all.data(), &r), 0);
  // Candidates 31, 62 and 95 lie in blocks 0..2: candidate 3 (126) is the anchor.
  EXPECT_EQ(cfg->ImageU32(267), 126u);
  EXPECT_EQ(cfg->blockStatus[0][0], Table::kStatusBad);
  EXPECT_EQ(cfg->blockStatus[0][40], 0);  // no levels from the (unscanned) page scores
}

TEST_F(PrepareTest, AKeptTableIsNotBuiltAgain) {
  // Format modes 0, 1 and 6 with RESERVE_BAD_BLOCK_TABLE keep the reloaded
  // table; format mode 3 builds a new one.
  Shape(6, 64, 32, 1);
  Clean();
  r.reserveBadBlockTable = 1;
  for (uint8_t p = 0; p < 32; ++p) cfg->pageList[p] = p;
  cfg->pageListLength = 32;
  cfg->SetImageU32(267, 0x1234);
  const auto all = Model();
  ASSERT_EQ(cfg->PrepareBadTable(&sink, all.data(), &r), 0);
  EXPECT_EQ(cfg->ImageU32(267), 0x1234u);
  // Mode 1 judged no block (its statuses are all 0) and the kept table marks
  // none: one run of 64 good blocks, 64 - 7 of them for data, of 32 pages of
  // 4 sectors.
  EXPECT_EQ(cfg->goodBlocks, 57u);
  EXPECT_EQ(r.totalSectors, 57u * 32 * 4);
  EXPECT_EQ(cfg->TableBE32(105), 57u * 32 * 4);
  // Modes whose scan reloads no table (4, 5, 7 .. 10, 12) build one too.
  // Block 0 is bad, so of the candidates of type 6 (31, 62, ...) page 62 is
  // the anchor: block 1, page 30.
  for (uint32_t level : {3u, 4u, 12u}) {
    cfg->SetImageU32(267, 0x1234);
    r.scanLevel = level;
    ASSERT_EQ(cfg->PrepareBadTable(&sink, all.data(), &r), 0);
    EXPECT_EQ(cfg->ImageU32(267), 62u) << "mode " << level;
    EXPECT_EQ(cfg->ImageU32(263), 1u) << "mode " << level;
  }
}

TEST_F(PrepareTest, FailuresOfThePreparation) {
  const auto all = Model();
  // 8 blocks: the anchor, the copy and code, the code block (560) and the
  // table take 4; 4 good blocks make no run.
  Shape(5, 8, 32);
  for (uint32_t b = 0; b < 8; ++b) cfg->scores[0][b][10] = 0;
  ASSERT_EQ(cfg->SaveScanResults(), 0);
  EXPECT_EQ(cfg->PrepareBadTable(&sink, all.data(), &r), -1000);
  // No usable page in the model; no anchor page anywhere.
  Shape(5, 64, 32);
  EXPECT_EQ(cfg->PrepareBadTable(&sink, std::vector<uint8_t>(256, 0xFF).data(), &r), -1);
  for (uint32_t b = 0; b < 64; ++b) std::memset(cfg->scores[0][b], 30, 32);
  ASSERT_EQ(cfg->SaveScanResults(), 0);
  EXPECT_EQ(cfg->PrepareBadTable(&sink, all.data(), &r), -2);
}

TEST_F(PrepareTest, CapacityIsWhatTheGradingLeaves) {
  // 1024 blocks of 256 sectors, about 100 MB of good blocks, graded to 64 MB:
  // the capacity (table 105) and the area map both hold the graded blocks.
  // Every fifth block is bad (205); the layout takes blocks 1 (anchor at
  // candidate 96, copy and code pages), 2 (code block) and 3 (table). The
  // other 816 good blocks make runs of 256, 256, 256 and 48 good blocks:
  // 249 + 251 + 251 + 43 = 794 data blocks, 99 MB.
  Shape(7, 1024, 64);
  Clean();
  r.fixCapEnable = 1;
  r.fixCapEnableN[0] = 1;
  r.actualCapacityN[0] = 64;
  r.fixCapacityN[0] = 64;
  const auto all = Model();
  ASSERT_EQ(cfg->PrepareBadTable(&sink, all.data(), &r), 0);
  EXPECT_EQ(r.totalSectors, 794u * 256);
  EXPECT_EQ(cfg->ImageU32(267), 96u | 2u << 30);
  // Graded: 64 MB = 512 blocks, V = 131 072 data sectors; the area (PART2,
  // FAT32 asked for) is under 0x40000 sectors, so the builder makes FAT16:
  // 514 blocks are a volume of 131 584 - 63 sectors at LBA 63 with 4-sector
  // clusters, 4 reserved sectors and two FATs of 132 sectors: 131 158 data
  // sectors; 513 blocks give 130 902. The estimate says 514 as well (FAT32,
  // c = 1: 131 072 + 64 + 2 x 128 + 33 = 131 425 sectors).
  EXPECT_EQ(cfg->goodBlocks, 514u);
  EXPECT_EQ(cfg->TableBE32(105), 514u * 256);
  EXPECT_EQ(cfg->TableBE32(73), 514u * 256 - 1);
  EXPECT_EQ(cfgtest::Le32(cfg->paramTable + 148), 514u);
  EXPECT_EQ(r.gradedCapacityMB, 64u);  // 131 584 >> 11
  ASSERT_EQ(cfg->BuildAreaTables(&r), 1);
  EXPECT_EQ(cfg->GetAreaSectors(0), 514u * 256);

  // Format mode 21 counts half a block's sectors; no grading. 13 blocks are
  // bad and 3 taken: 48 good blocks, 41 for data.
  Shape(7, 64, 64, 21);
  Clean();
  ASSERT_EQ(cfg->PrepareBadTable(&sink, all.data(), &r), 0);
  EXPECT_EQ(cfg->goodBlocks, 41u);
  EXPECT_EQ(cfg->TableBE32(105), 41u * 128);
  EXPECT_EQ(r.totalSectors, 41u * 256);
  EXPECT_EQ(r.capacityUnits, 64u);
}

TEST_F(PrepareTest, PasswordBlockComesAfterTheLayout) {
  // The model leaves page 10 out, so no block is bad. The layout takes block
  // 0 (anchor at candidate 2, copy, code pages), block 1 (code block) and
  // block 2 (table); the password sector gets the next good block, 3.
  Shape(8, 64, 64);
  Clean();
  r.diskType = 1;
  const auto all = Model({10});
  ASSERT_EQ(cfg->PrepareBadTable(&sink, all.data(), &r), 0);
  EXPECT_EQ(cfg->ImageU32(263), 0u);
  EXPECT_EQ(cfg->ImageU32(560), 64u);
  EXPECT_EQ(cfg->tableCopyBlock, 128u);
  EXPECT_EQ(r.passwordSector, 3u * 64);
  EXPECT_EQ(cfg->blockStatus[0][3], Table::kStatusSystem);
  EXPECT_EQ(cfg->blockStatus[0][4], 0);
  // Blocks 0..3 are the system's: 60 good blocks, 53 for data.
  EXPECT_EQ(cfg->goodBlocks, 53u);
}

// ---- writing ----------------------------------------------------------------------

TEST(WriteTablesTest, FailuresEndTheWrite) {
  struct Case {
    const char* what;
    uint8_t opcode;  // the command that fails (the first of its kind)
    uint32_t pages;
    int result;       // 1: any non-zero value
    int32_t tableError;
    bool reported;    // here; the production flow reports every failure of the step
  } cases[] = {
      {"geometry", 0xB9, 16, 1, 0, true},
      {"small table block", 0xC7, 16, -1, Table::kTableErrorSystemPages, false},
      {"large table block", 0xC7, 64, -2, Table::kTableErrorSystemPages, true},
      {"boot record", 0xB4, 64, -3, Table::kTableErrorBootRecord, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    emulator::DiskConfig config = cfgtest::SmallKR3302();
    config.model = "KR3308";
    config.controllerType = 7;
    config.blocksPerChip = 64;
    config.pagesPerBlock = c.pages;
    cfgtest::EmulatedDisk disk(config);
    auto cfg = std::make_unique<CCfgImage_PB>();
    PortRecord r{};
    r.hDevice = disk.handle();
    r.portIndex = 3;
    r.controllerType = 8;
    r.chipsNum = 1;
    r.blockOfChips = 64;
    r.pageOfBlock = r.realPageOfBlock = c.pages;
    r.sectorsPerPage = 4;
    r.sectorsPerPageCfg = 4;
    r.cycleTime = 1;
    r.eccMode = 3;
    r.eccCnt = 8;
    r.scanLevel = 6;
    r.pageModelId = 5;
    ASSERT_EQ(cfg->AllocTables(&r), 1);
    for (uint32_t b = 0; b < 64; ++b) std::memset(cfg->scores[0][b], 0, c.pages);
    RecordingPortSink sink;
    const std::vector<uint8_t> all(256, 0);
    ASSERT_EQ(cfg->PrepareBadTable(&sink, all.data(), &r), 0);
    const auto image = disktest::ScanImage("HGFEDCBAKR3308V2", 42);
    std::memcpy(cfg->code, image.data(), image.size());
    cfg->loadedSectors = 8;
    ASSERT_EQ(cfg->DownloadCode(r.hDevice, 1), 1);
    std::memset(cfg->code, 0x5A, 42 * 512);
    cfg->loadedSectors = 42;

    emulator::Fault fault;
    fault.opcode = c.opcode;
    fault.nth = 1;
    disk.disk().InjectFault(fault);
    sink.Clear();
    const int rc = cfg->WriteTables(&sink, &r);
    if (c.result == 1) {
      EXPECT_NE(rc, 0);
      EXPECT_EQ(disk.disk().Stats().perOpcode[0xC7], 0u);  // nothing written
    } else {
      EXPECT_EQ(rc, c.result);
    }
    EXPECT_EQ(r.tableError, c.tableError);
    EXPECT_EQ(sink.Messages(WM_PORT_ERROR_TEXT).empty(), !c.reported);
  }
}

}  // namespace
