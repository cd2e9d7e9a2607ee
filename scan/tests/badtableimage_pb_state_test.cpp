// Working state, ECC limits, firmware choice, histogram and log.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "device/inifile.h"
#include "device/portmessages.h"
#include "scan/badtableimage_pb.h"
#include "scan/tests/scan_device_model.h"

namespace {

namespace fs = std::filesystem;
using platform::ScriptedDisks;

// Builds a port record holding only the given geometry, with 4 sectors per page and port index 2;
// every other field is value-initialised to zero. The port index comes back later as the slot of
// the ECC message.
PortRecord Geometry(uint32_t chips, uint32_t blocks, uint32_t pages, uint32_t rowPages) {
  PortRecord r{};
  r.chipsNum = chips;
  r.blockOfChips = blocks;
  r.pageOfBlock = pages;
  r.realPageOfBlock = rowPages;
  r.sectorsPerPage = 4;
  r.portIndex = 2;
  return r;
}

// programFolder is declared before folder, so the reference binds to a path that is already
// constructed. Each test gets a fresh folder, table and sink.
class StateTest : public ::testing::Test {
 protected:
  scantest::ProgramFolder programFolder;
  const std::string& folder = programFolder.path;
  CBadTableImage_PB table;
  RecordingPortSink sink;
};

TEST_F(StateTest, ConstructorKeepsTheAdjustKeyInTheSettings) {
  CIniFile ini("CFG\\Config.ini");
  char text[16];
  // "missing" is the fallback, so reading "0" proves the constructor wrote the key when it was
  // absent.
  ini.GetString("USER_CUSTOM", "ADJUST_SECTORMAP", "missing", text, sizeof text);
  EXPECT_STREQ(text, "0");
  EXPECT_EQ(table.adjustSectorMap, 0u);
  // A present key is the site's and stays as written.
  ini.WriteString("USER_CUSTOM", "ADJUST_SECTORMAP", "0x0");
  // The text "0x0" survives a construction and still yields 0. The table reads the key without
  // rewriting a value that is already present.
  CBadTableImage_PB kept;
  ini.GetString("USER_CUSTOM", "ADJUST_SECTORMAP", "missing", text, sizeof text);
  EXPECT_STREQ(text, "0x0");
  EXPECT_EQ(kept.adjustSectorMap, 0u);
  ini.WriteInt("USER_CUSTOM", "ADJUST_SECTORMAP", 2);
  // A stored 2 comes back as adjustSectorMap 1. The constructor also fills tableImage with 0xFF,
  // sets tableBlock to all ones and sizes workBuffer to 8192 bytes.
  CBadTableImage_PB second;
  EXPECT_EQ(second.adjustSectorMap, 1u);
  EXPECT_EQ(second.tableImage[0], 0xFF);
  EXPECT_EQ(second.tableBlock, 0xFFFFFFFFu);
  EXPECT_EQ(second.workBuffer.size(), 8192u);
}

TEST_F(StateTest, AllocTablesValidatesTheGeometry) {
  struct Row {
    uint32_t chips, blocks, pages, rowPages;
    int result;
  };
  // The accepted rows bound the geometry: 1 to 4 chips, 1 to 0x10000 blocks, and 1 to 256 pages
  // with pages not above rowPages (192 of 256 passes, 128 of 64 fails).
  const Row rows[] = {
      {1, 16, 64, 64, 1},   {4, 16, 256, 256, 1}, {2, 16, 192, 256, 1},
      {0, 16, 64, 64, 0},   {5, 16, 64, 64, 0},   {1, 0, 64, 64, 0},
      {1, 16, 0, 64, 0},    {1, 16, 64, 0, 0},    {1, 16, 257, 257, 0},
      {1, 16, 64, 257, 0},  {1, 16, 128, 64, 0},  {1, 0x10001, 64, 64, 0},
  };
  for (const auto& r : rows) {
    PortRecord g = Geometry(r.chips, r.blocks, r.pages, r.rowPages);
    EXPECT_EQ(table.AllocTables(&g), r.result)
        << r.chips << " " << r.blocks << " " << r.pages << " " << r.rowPages;
    // Rejected rows follow accepted ones, so a failed call must also leave scores null rather than
    // keep the earlier tables.
    EXPECT_EQ(table.scores != nullptr, r.result == 1);
  }
  // One contiguous block, rows at ((d x blocks) + b) x realPageOfBlock.
  PortRecord g = Geometry(3, 5, 6, 7);
  ASSERT_EQ(table.AllocTables(&g), 1);
  const uint8_t* base = table.scores[0][0];
  for (uint32_t d = 0; d < 3; ++d)
    for (uint32_t b = 0; b < 5; ++b) {
      EXPECT_EQ(table.scores[d][b], base + (d * 5 + b) * 7);
      EXPECT_EQ(table.scores[d][b][6], 0xFF);
      EXPECT_EQ(table.blockStatus[d][b], 0);
    }
  EXPECT_EQ(table.dieCount, 3u);
  table.FreeTables();
  // A second FreeTables must be harmless once the tables are gone.
  table.FreeTables();
  EXPECT_EQ(table.scores, nullptr);
  // Operations on tables that do not fit the port fail instead of reading past them.
  uint32_t die, block;
  // The record still describes 3x5 blocks while no tables exist, so the call has to report
  // failure.
  EXPECT_NE(table.NextGoodBlock(&g, &die, &block), 0);
}

TEST_F(StateTest, NextGoodAndReservedBlocks) {
  PortRecord g = Geometry(2, 3, 4, 8);
  ASSERT_EQ(table.AllocTables(&g), 1);
  g.eccCnt = 5;
  table.blockStatus[0][0] = 9;
  table.blockStatus[0][1] = 0xFF;
  // The 9s are only outputs. The first result (die 0, block 2) does not depend on them, and
  // results are encoded as die*10+block.
  uint32_t die = 9, block = 9;
  // With threshold 5, block 0 (level 9) and block 1 (0xFF) are passed over. The block handed out
  // is marked 0x80, so the next call moves on to die 1, block 0.
  ASSERT_EQ(table.NextGoodBlock(&g, &die, &block), 0);
  EXPECT_EQ(die * 10 + block, 2u);
  ASSERT_EQ(table.NextGoodBlock(&g, &die, &block), 0);
  EXPECT_EQ(die * 10 + block, 10u);
  EXPECT_EQ(table.blockStatus[0][2], 0x80);

  // Threshold 0 passes over a level-3 block; the die rides in the top byte.
  table.blockStatus[1][1] = 3;
  uint32_t address = 0;
  // Block [1][0] is already taken and [1][1] at level 3 exceeds threshold 0, so [1][2] is reserved
  // as 0xF0. The address is the die shifted into the top byte plus block*realPageOfBlock: (1<<24)
  // | 2*8.
  ASSERT_EQ(table.ReserveGoodBlock(&g, 0, &address), 0);
  EXPECT_EQ(address, (1u << 24) | 2 * 8);
  EXPECT_EQ(table.blockStatus[1][2], 0xF0);
  ASSERT_EQ(table.NextGoodBlock(&g, &die, &block), 0);  // the level-3 block
  // Every block is now level 9 (above 5), bad, taken (0x80) or reserved (0xF0).
  EXPECT_NE(table.NextGoodBlock(&g, &die, &block), 0);  // none left
  EXPECT_EQ(table.blockStatus[0][0], 9);
  EXPECT_NE(table.ReserveGoodBlock(&g, 0, &address), 0);

  // A threshold past every level (ECC_CNT -1 in the settings) still never
  // hands out a taken, reserved or bad block, nor one block twice.
  g.eccCnt = 0xFFFFFFFF;
  ASSERT_EQ(table.NextGoodBlock(&g, &die, &block), 0);
  EXPECT_EQ(die * 10 + block, 0u);  // the level-9 block
  EXPECT_NE(table.NextGoodBlock(&g, &die, &block), 0);
  // Even threshold 0xFF finds nothing to reserve, because the only untaken blocks are marked bad
  // or reserved.
  EXPECT_NE(table.ReserveGoodBlock(&g, 0xFF, &address), 0);
  EXPECT_EQ(table.blockStatus[0][1], 0xFF);
  EXPECT_EQ(table.blockStatus[1][2], 0xF0);
}

TEST_F(StateTest, CountsWithPageMaps) {
  PortRecord g = Geometry(1, 4, 4, 6);
  ASSERT_EQ(table.AllocTables(&g), 1);
  g.eccCnt = 5;
  // With eccCnt 5, block 1 is bad only on page 0, block 2 only on page 2, and block 3 only on page
  // 3. Page 2 is the only mapped page on which any block is bad, so only block 2 counts as bad.
  const uint8_t rows[4][6] = {
      {0, 1, 2, 3, 0xFF, 0xFF}, {9, 1, 2, 3, 0, 0}, {0, 1, 7, 3, 0, 0}, {0, 1, 2, 6, 0, 0}};
  for (int b = 0; b < 4; ++b) std::memcpy(table.scores[0][b], rows[b], 6);
  // A 1 in the map excludes a page. Only pages 1 and 2 count here, because entries 4 and 5 lie
  // past pageOfBlock and are ignored.
  const uint8_t map[6] = {1, 0, 0, 1, 0, 0};  // pages 1 and 2 (4, 5 lie past pageOfBlock)
  uint32_t bad = 0;
  ASSERT_EQ(table.CountBadBlocksWithMap(&g, map, 4, &bad), 0);
  EXPECT_EQ(bad, 1u);
  uint32_t goodBlocks = 0, goodPages = 0, mapPages = 0;
  ASSERT_EQ(table.CountGoodWithMap(&g, map, 6, &goodBlocks, &goodPages, &mapPages), 0);
  EXPECT_EQ(goodBlocks, 3u);
  // goodPages counts mapped pages within the threshold across every block, including the bad one:
  // 2+2+1+2 = 7.
  EXPECT_EQ(goodPages, 7u);
  EXPECT_EQ(mapPages, 2u);
  // A zero-length or null map is refused with -1 before anything is counted.
  EXPECT_EQ(table.CountGoodWithMap(&g, map, 0, &goodBlocks, &goodPages, &mapPages), -1);
  EXPECT_EQ(table.CountGoodWithMap(&g, nullptr, 6, &goodBlocks, &goodPages, &mapPages), -1);

  table.blockStatus[0][0] = 0x80;
  table.blockStatus[0][1] = 0xF0;
  table.blockStatus[0][2] = 0x90;
  table.blockStatus[0][3] = 0xFF;
  // All three marks with the top bit set (0x80, 0xF0, 0x90) return to 0, while 0xFF stays as a
  // bad-block marker.
  ASSERT_EQ(table.ClearReservedMarks(&g), 0);
  EXPECT_EQ(table.blockStatus[0][0] + table.blockStatus[0][1] + table.blockStatus[0][2], 0);
  EXPECT_EQ(table.blockStatus[0][3], 0xFF);
}

TEST_F(StateTest, PagePairsMarkPartnersOfWeakPages) {
  // Record layout: byte 0 holds the kind, byte 193 the list length, and the first and partner
  // lists start at offsets 65 and 129.
  uint8_t record[194] = {};
  record[0] = 2;
  record[193] = 3;
  const uint8_t first[3] = {1, 4, 5};
  const uint8_t partner[3] = {2, 7, 9};
  std::memcpy(record + 65, first, 3);
  std::memcpy(record + 129, partner, 3);
  uint8_t map[10] = {0, 9, 0, 0, 3, 6, 0, 0, 0, 0};
  uint8_t out[10];
  // With threshold 5, page 1 (9) and page 5 (6) exceed it, so their partners 2 and 9 become 255.
  // Page 4 (3) does not exceed it, so page 7 is left as copied.
  ASSERT_EQ(table.ApplyPagePairs(record, map, 10, 5, out, 10), 0);
  const uint8_t want[10] = {0, 9, 255, 0, 3, 6, 0, 0, 0, 255};
  EXPECT_EQ(0, std::memcmp(out, want, 10));
  // Another kind: both lists are zeros, so only page 0's partner (page 0) can be hit.
  record[0] = 1;
  map[0] = 8;
  ASSERT_EQ(table.ApplyPagePairs(record, map, 10, 5, out, 10), 0);
  EXPECT_EQ(out[0], 255);
  EXPECT_EQ(out[9], 0);
  // A list length beyond 64 from the data file stays inside the record.
  record[0] = 2;
  record[193] = 200;
  EXPECT_EQ(table.ApplyPagePairs(record, map, 10, 5, out, 10), 0);
  // A zero map length or an output length of 257 is refused with -1.
  EXPECT_EQ(table.ApplyPagePairs(record, map, 0, 5, out, 10), -1);
  EXPECT_EQ(table.ApplyPagePairs(record, map, 10, 5, out, 257), -1);
}

TEST_F(StateTest, SectorCountAfterTheScan) {
  struct Row {
    uint8_t used;
    uint8_t count;
    uint32_t type, eccMode, spp;
  };
  // Each row starts from 8 sectors. Without a sector map, or with a list count of 0 or 17, the
  // value stays 8. Otherwise it becomes the count, doubled to 6 for ECC mode 4 except on
  // controller type 1.
  const Row rows[] = {{0, 3, 5, 2, 8}, {1, 3, 5, 2, 3}, {1, 3, 5, 4, 6},
                      {1, 3, 1, 4, 3}, {1, 0, 5, 2, 8}, {1, 17, 5, 2, 8}};
  for (const auto& r : rows) {
    PortRecord p{};
    p.sectorsPerPage = 8;
    p.sectorMapUsed = r.used;
    p.controllerType = r.type;
    p.eccMode = r.eccMode;
    table.SetSectorListCount(r.count);
    table.ApplySectorCount(&p);
    EXPECT_EQ(p.sectorsPerPage, r.spp) << int(r.used) << " " << int(r.count) << " " << r.type;
  }
}

TEST_F(StateTest, ThresholdTables) {
  PortRecord p{};
  // Base thresholds: mode 1 gives 4, modes 2 and 4 give 8, modes 3 and 5 give 15, and modes 0 and
  // 6 give 0.
  const uint32_t threshold[][2] = {{1, 4}, {2, 8}, {4, 8}, {3, 15}, {5, 15}, {0, 0}, {6, 0}};
  for (auto& t : threshold) {
    p.eccMode = t[0];
    table.SetErrorThreshold(&p);
    EXPECT_EQ(p.eccCnt, t[1]) << t[0];
  }
  struct Tune {
    uint32_t eccMode, eccCnt, fine, want;
  };
  // The tuned value is looked up by mode group, the current eccCnt and the fine-tuning step. It is
  // not derived arithmetically, so each row pins one table entry.
  const Tune tunes[] = {
      {2, 0, 3, 1},  {2, 1, 6, 7},   {4, 3, 1, 13}, {2, 8, 0, 15},  // row "other"
      {3, 1, 6, 1},  {5, 4, 0, 23},  {3, 3, 6, 17}, {5, 15, 2, 23},
      {2, 2, 7, 2},  // fine tuning out of range: unchanged
      {1, 9, 3, 9},  // mode 1: no tuning
  };
  for (const auto& t : tunes) {
    p.eccMode = t.eccMode;
    p.eccCnt = t.eccCnt;
    p.eccFineTuning = t.fine;
    table.TuneThresholdForScan(&p);
    EXPECT_EQ(p.eccCnt, t.want) << t.eccMode << " " << t.eccCnt << " " << t.fine;
  }
  // Keeping the last ECC skips the tuning of modes 2 and 4 only.
  p.eccMode = 2;
  p.eccCnt = 1;
  p.eccFineTuning = 6;
  p.keepLastEcc = 1;
  p.reserveBadBlockTable = 1;
  // Without the keep flags this input gives 7, as in the second tune row. With them set it stays
  // 1.
  table.TuneThresholdForScan(&p);
  EXPECT_EQ(p.eccCnt, 1u);
}

TEST_F(StateTest, ErrorLimitSearch) {
  // levelCounts falling by 10 at levels 2, 12 and 20, by 1 elsewhere.
  auto fill = [&] {
    uint32_t v = 200;
    for (int l = 0; l < 26; ++l) {
      table.levelCounts[l] = v;
      v -= (l == 2 || l == 12 || l == 20) ? 10 : 1;
    }
  };
  struct Row {
    uint32_t eccMode, eccCnt, eccStep, slope, ulp, want;
  };
  // The result is the last searched level whose count drops by at least eccSlope to the next
  // level. For example, in the first row count[12]-count[13] = 10 meets slope 10. If no drop
  // qualifies, eccCnt is unchanged.
  const Row rows[] = {
      {4, 8, 10, 10, 0, 12},   // levels 0..13
      {4, 8, 3, 10, 0, 2},     // levels 0..10
      {5, 15, 12, 10, 1, 21},  // levels 0..22
      {1, 30, 20, 10, 0, 20},  // uncapped mode: still inside the counts
      {2, 8, 10, 11, 0, 8},    // no drop reaches the slope
      {2, 8, 10, 0, 0, 13},    // slope 0: the last level searched
  };
  for (const auto& r : rows) {
    fill();
    PortRecord p{};
    p.eccMode = r.eccMode;
    p.eccCnt = r.eccCnt;
    p.eccStep = static_cast<uint8_t>(r.eccStep);
    p.eccSlope = r.slope;
    p.eccUlpSwitch = static_cast<uint8_t>(r.ulp);
    table.GetErrorLimit(&p);
    EXPECT_EQ(p.eccCnt, r.want) << r.eccMode << " " << r.eccCnt << "+" << r.eccStep;
  }
}

TEST_F(StateTest, TuningFromTheHistogramOfFlaggedPages) {
  PortRecord g = Geometry(1, 30, 4, 4);
  ASSERT_EQ(table.AllocTables(&g), 1);
  // 10 blocks each of worst 1, 3, 9; page 3 (flagged out) holds garbage.
  for (uint32_t b = 0; b < 30; ++b) {
    std::memset(table.scores[0][b], 0, 4);
    table.scores[0][b][b % 3] = b < 10 ? 1 : b < 20 ? 3 : 9;
    table.scores[0][b][3] = 40;
  }
  const uint8_t flags[256] = {0, 0, 0, 1};
  g.eccMode = 2;
  g.eccCnt = 5;
  g.eccStep = 6;
  g.eccSlope = 10;
  ASSERT_EQ(table.TuneThresholdFromHistogram(flags, &g), 0);
  // eccLimit keeps the threshold as it was before tuning.
  EXPECT_EQ(g.eccLimit, 5u);
  EXPECT_EQ(g.eccCnt, 8u);  // drops of 10 at levels 0, 2, 8: the last wins
  // levelCounts[l] counts blocks whose worst score exceeds l: 30 exceed 0, 10 exceed 8, and none
  // exceed 9.
  EXPECT_EQ(table.levelCounts[0], 30u);
  EXPECT_EQ(table.levelCounts[8], 10u);
  EXPECT_EQ(table.levelCounts[9], 0u);
  EXPECT_EQ(table.TuneThresholdFromHistogram(nullptr, &g), -1);
}

TEST_F(StateTest, ScanFirmwarePathTable) {
  struct Row {
    uint32_t type, cellGroup, optimize;
    int three;
    const char* path;
  };
  // An empty path means the controller and cell group have no scan firmware. The three-sector flag
  // only changes the type 1 row here.
  const Row rows[] = {
      {1, 0, 0, 1, "CFG\\KR3302\\PB\\3SECTORS\\SCAN.BIN"},
      {2, 5, 1, 0, "CFG\\KR3301\\SCTNORPAGES\\SCAN.BIN"},
      {3, 0, 0, 0, "CFG\\KR3302\\PB\\SCTNORPAGES\\SCAN.BIN"},
      {10, 1, 2, 0, "CFG\\KR3302\\PBEx\\SCTNORPAGES\\SCAN.BIN"},
      {4, 5, 0, 0, ""},
      {7, 2, 0, 0, "CFG\\KR3302\\PB\\SCTPNORPAGES\\SCAN.BIN"},
      {12, 0, 1, 0, "CFG\\KR3302\\PBEx\\SCTPNORPAGES\\SCAN.BIN"},
      {6, 5, 1, 0, "CFG\\KR3302\\PB\\SCTSTPNORPAGES\\SCAN.BIN"},
      {13, 0, 0, 0, ""},
  };
  for (const auto& r : rows) {
    PortRecord p{};
    p.controllerType = r.type;
    p.cellGroup = r.cellGroup;
    p.optimizeOption = r.optimize;
    EXPECT_STREQ(CBadTableImage_PB::ScanCodePath(&p, r.three), r.path) << r.type;
  }
}

TEST_F(StateTest, LoadScanCodeDownloadsTheChosenFile) {
  ScriptedDisks disks;
  platform::ScopedDisks scoped(disks);
  disks.AddLetter('E');
  std::vector<uint8_t> ram;
  // Data sent with opcode 0xA2 is stored, and opcode 0xA3 returns it. This lets the test read back
  // what was downloaded.
  disks.SetResponder([&](const ScriptedDisks::Sent& s) {
    if (s.cdb[0] == 0xA2) ram = s.data;
    if (s.cdb[0] == 0xA3) return ScriptedDisks::Ok(ram);
    return ScriptedDisks::Ok();
  });
  PortRecord p{};
  p.hDevice = disks.OpenLetter('E');
  p.controllerType = 5;
  EXPECT_EQ(table.LoadScanCode(&p, 0), -2);  // no file
  fs::create_directories(folder + "CFG/KR3302/PB/SCTPNORPAGES");
  // The file is created with '/' separators, while the chosen path uses '\\', and it is still
  // found.
  std::ofstream(folder + "CFG/KR3302/PB/SCTPNORPAGES/SCAN.BIN", std::ios::binary)
      << std::string(700, 'S');
  disks.ClearLog();
  EXPECT_EQ(table.LoadScanCode(&p, 0), 0);
  // A 700-byte file is sent as a 1024-byte transfer with the file bytes at its start.
  ASSERT_EQ(ram.size(), 1024u);
  EXPECT_EQ(ram[699], 'S');
  // A controller without scan firmware never reaches the device.
  disks.ClearLog();
  // Type 4 with cell group 5 gets an empty path, so -2 is returned before any command is sent.
  p.controllerType = 4;
  p.cellGroup = 5;
  EXPECT_EQ(table.LoadScanCode(&p, 0), -2);
  EXPECT_TRUE(disks.Log().empty());
}

TEST_F(StateTest, EccHistogramRangesAndInfo) {
  PortRecord g = Geometry(2, 50, 4, 4);
  ASSERT_EQ(table.AllocTables(&g), 1);
  // On chip 1, levels 0 to 6 repeat. Level 0 covers blocks 0, 7, …, 49, which is 8 blocks, and
  // level 6 covers 7 blocks.
  for (uint32_t b = 0; b < 50; ++b) table.blockStatus[1][b] = static_cast<uint8_t>(b % 7);
  table.blockStatus[0][4] = 0xFF;
  table.blockStatus[0][5] = 0x80;
  g.eccCnt = 30;  // clamped to 24: the count of level 24 is the info value
  const uint32_t info = 17;
  table.SetEccInfo(&info);
  // Both modes are checked. A final report runs its progress from 90 to 93, an intermediate one
  // from 94 to 97, and the last percentage is sent twice.
  for (int final : {1, 0}) {
    sink.Clear();
    EXPECT_EQ(table.ReportEccHistogram(&sink, &g, final), 1);
    const auto progress = sink.Messages(WM_PORT_PROGRESS);
    ASSERT_GE(progress.size(), 2u);
    const int base = final ? 90 : 94;
    EXPECT_EQ(progress.front().percent, base);
    EXPECT_EQ(progress.back().percent, base + 3);
    EXPECT_EQ(progress.back().percent, progress[progress.size() - 2].percent);
    const auto ecc = sink.Messages(WM_PORT_ECC);
    ASSERT_EQ(ecc.size(), 1u);
    EXPECT_EQ(ecc[0].slot, 2);
    // Counts are cumulative, each the number of blocks above that level. The 0xFF and 0x80 blocks
    // on chip 0 exceed every level, which adds 2 everywhere.
    EXPECT_EQ(ecc[0].ecc.counts[0], 2u + 50 - 8);  // 8 blocks of chip 1 are level 0
    EXPECT_EQ(ecc[0].ecc.counts[5], 2u + 7);
    EXPECT_EQ(ecc[0].ecc.counts[23], 2u);
    EXPECT_EQ(ecc[0].ecc.counts[24], 17u);
    // badBlockCount is the count at the clamped threshold, here the info value 17. With threshold
    // 5 it becomes counts[5] = 9.
    EXPECT_EQ(g.badBlockCount, 17u);
  }
  g.eccCnt = 5;
  // A null sink skips the messages but still sets badBlockCount.
  EXPECT_EQ(table.ReportEccHistogram(nullptr, &g, 1), 1);
  EXPECT_EQ(g.badBlockCount, 9u);
}

TEST_F(StateTest, BadBlockLogFormatNameAndNoOverwrite) {
  PortRecord g = Geometry(2, 20, 4, 4);
  ASSERT_EQ(table.AllocTables(&g), 1);
  for (uint32_t b = 0; b < 20; ++b) table.blockStatus[1][b] = static_cast<uint8_t>(b);
  table.blockStatus[0][0] = 0xFF;
  CopyTextField(g.flashName, "K9/GAG08:U0*M");
  CopyTextField(g.flashIdText, "EC D7 55?");
  g.driveLetter = 'F';
  table.WriteBadBlockLog(&g);
  EXPECT_FALSE(fs::exists(folder + "Log"));  // not asked for
  g.saveBadBlkTable = 1;
  table.WriteBadBlockLog(&g);
  // Two writes give two files, so a later log never replaces an earlier one.
  table.WriteBadBlockLog(&g);
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(folder + "Log")) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 2u);
  // name_YYYYMMDDhhmmss_F.txt with every part fixed-width.
  const std::string& n = names[0];
  // In the name, '/', ':', '*' and '?' become '_'. An underscore, a 14-digit timestamp and
  // "_<drive letter>.txt" follow.
  EXPECT_EQ(n.rfind("K9_GAG08_U0_MEC D7 55__", 0), 0u) << n;
  EXPECT_EQ(n.size(), std::string("K9_GAG08_U0_MEC D7 55__").size() + 14 + 6);
  EXPECT_EQ(n.substr(n.size() - 6), "_F.txt");

  std::ifstream in(folder + "Log/" + n, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  // Each chip gets a 1-based header line. Statuses follow as two hex digits plus three spaces,
  // with CRLF after every 16th entry and none after the last row.
  std::string want = "*****************Chip 1*****************\r\nFF   ";
  for (int b = 1; b < 20; ++b) want += b == 16 ? "\r\n00   " : "00   ";
  want += "*****************Chip 2*****************\r\n";
  for (int b = 0; b < 20; ++b) {
    char cell[8];
    std::snprintf(cell, sizeof cell, "%02X   ", b);
    want += cell;
    if (b == 15) want += "\r\n";
  }
  EXPECT_EQ(text.str(), want);

  // A "LOG" folder of another case is the same folder.
  fs::rename(folder + "Log", folder + "LOG");
  // The lookup ignores case, so the file goes into the existing "LOG" folder and no new "Log"
  // folder is created.
  table.WriteBadBlockLog(&g);
  EXPECT_FALSE(fs::exists(folder + "Log"));
  EXPECT_EQ(std::distance(fs::directory_iterator(folder + "LOG"), fs::directory_iterator()), 3);
}

}  // namespace
