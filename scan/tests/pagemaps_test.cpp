// Page-map selection, usable-page list, block levels, good-page marks and the
// good-block runs, on score arrays the tests make.
#include <gtest/gtest.h>

#include <memory>

#include "device/portmessages.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "scan/badtableimage_pb.h"
#include "scan/tests/scan_device_model.h"

namespace {

using Record = CBadTableImage_PB::PageMapRecord;

class PageMapsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::Paths::SetProgramDir(scantest::FreshFolder("pagemaps"));
    platform::SetWaitScale(0);
    img = std::make_unique<CBadTableImage_PB>();
  }
  void TearDown() override {
    img.reset();
    platform::Paths::SetProgramDir("");
  }
  // Every page of every block scores `fill` (0 = perfect).
  void Make(uint32_t chips, uint32_t blocks, uint32_t pages, uint32_t rowPages = 0,
            uint8_t fill = 0) {
    port = PortRecord{};
    port.chipsNum = chips;
    port.blockOfChips = blocks;
    port.pageOfBlock = pages;
    port.realPageOfBlock = rowPages ? rowPages : pages;
    port.sectorsPerPage = 4;
    port.eccCnt = 4;
    port.portIndex = 2;
    ASSERT_EQ(img->AllocTables(&port), 1);
    for (uint32_t d = 0; d < chips; ++d)
      for (uint32_t b = 0; b < blocks; ++b)
        std::memset(img->scores[d][b], fill, port.pageOfBlock);
  }
  static std::vector<uint8_t> MapOf(std::initializer_list<uint32_t> used, uint32_t pages = 256) {
    std::vector<uint8_t> m(256, 0xFF);
    for (uint32_t p : used)
      if (p < pages) m[p] = 0;
    return m;
  }
  static std::vector<uint8_t> MapOfRange(uint32_t from, uint32_t to) {
    std::vector<uint8_t> m(256, 0xFF);
    for (uint32_t p = from; p < to; ++p) m[p] = 0;
    return m;
  }
  std::vector<uint8_t> Map(const Record& r) { return std::vector<uint8_t>(r.map, r.map + 256); }

  PortRecord port{};
  std::unique_ptr<CBadTableImage_PB> img;
};

TEST_F(PageMapsTest, GroupsCountUsableBlocksAndRankByFigure) {
  // 8 pages, 4 blocks: two perfect blocks, one with page 7 bad, one with pages
  // 0..3 bad. The map of "page 7 bad" is usable on 3 blocks (the two perfect
  // ones too): 7 x 3 = 21 beats the full map's 8 x 2 = 16.
  Make(1, 4, 8);
  img->scores[0][1][7] = 9;
  img->scores[0][3][0] = img->scores[0][3][1] = img->scores[0][3][2] = img->scores[0][3][3] = 30;
  std::vector<Record> records;
  ASSERT_EQ(img->SelectPageMaps(nullptr, &port, 4, nullptr, records), 0);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(Map(records[0]), MapOfRange(0, 7));
  EXPECT_EQ(records[0].score, 21u);
  EXPECT_EQ(Map(records[1]), MapOfRange(0, 8));
  EXPECT_EQ(records[1].score, 16u);
  EXPECT_EQ(Map(records[2]), MapOfRange(4, 8));
  EXPECT_EQ(records[2].score, 12u);  // 4 pages x 3 blocks (block 1 lost page 7)
}

TEST_F(PageMapsTest, TiesGoToTheMapFoundFirstAndExclusionIsHonoured) {
  // Block 0 loses page 0, block 1 loses page 1: both maps have 7 pages on 1 block
  // each (the other block has the other page bad). Die 0 comes before die 1.
  Make(2, 2, 8);
  img->scores[0][0][0] = 10;  // die 0 block 0: page 0 bad
  img->scores[0][1][0] = 10;  // die 0 block 1: page 0 bad (same map)
  img->scores[1][0][1] = 10;  // die 1 block 0: page 1 bad
  img->scores[1][1][1] = 10;
  std::vector<Record> records;
  ASSERT_EQ(img->SelectPageMaps(nullptr, &port, 2, nullptr, records), 0);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].map[0], 0xFF);  // found first
  EXPECT_EQ(records[0].map[1], 0);
  EXPECT_EQ(records[1].map[1], 0xFF);

  // Excluding pages 0 and 1 makes every block the same group.
  records.clear();
  std::vector<uint8_t> exclusion(256, 0);
  exclusion[0] = exclusion[1] = 1;
  ASSERT_EQ(img->SelectPageMaps(nullptr, &port, 2, exclusion.data(), records), 0);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(Map(records[0]), MapOfRange(2, 8));
  EXPECT_EQ(records[0].score, 6u * 4);
}

TEST_F(PageMapsTest, AtMostFiveRecordsAndTheAllBadFallback) {
  Make(1, 7, 8);
  for (uint32_t b = 0; b < 7; ++b) img->scores[0][b][b] = 20;  // 7 distinct maps
  std::vector<Record> records;
  ASSERT_EQ(img->SelectPageMaps(nullptr, &port, 7, nullptr, records), 0);
  EXPECT_EQ(records.size(), 5u);

  Make(1, 3, 8, 0, 0xFF);  // nothing usable anywhere
  records.clear();
  ASSERT_EQ(img->SelectPageMaps(nullptr, &port, 3, nullptr, records), 0);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(Map(records[0]), std::vector<uint8_t>(256, 0xFF));
  EXPECT_EQ(records[0].score, 0u);
}

// The selection as the rules state it, block by block and map by map.
std::vector<Record> ReferenceSelect(CBadTableImage_PB& img, const PortRecord& port,
                                    uint32_t blockCount, const uint8_t* exclusion) {
  struct Group {
    std::vector<uint8_t> map;
    uint32_t good = 0, count = 0;
    bool taken = false;
  };
  std::vector<Group> groups;
  for (uint32_t d = 0; d < port.chipsNum; ++d)
    for (uint32_t b = 0; b < blockCount; ++b) {
      Group g;
      g.map.assign(256, 0xFF);
      for (uint32_t p = 0; p < port.pageOfBlock; ++p)
        if (!(exclusion && exclusion[p]) && img.scores[d][b][p] <= port.eccCnt) {
          g.map[p] = 0;
          ++g.good;
        }
      bool found = false;
      for (const auto& h : groups) found = found || h.map == g.map;
      if (!found) groups.push_back(g);
    }
  for (auto& g : groups)
    for (uint32_t d = 0; d < port.chipsNum; ++d)
      for (uint32_t b = 0; b < blockCount; ++b) {
        uint32_t worst = 0;
        for (uint32_t p = 0; p < port.pageOfBlock; ++p)
          if (g.map[p] == 0) worst = std::max<uint32_t>(worst, img.scores[d][b][p]);
        if (worst <= port.eccCnt) ++g.count;
      }
  std::vector<Record> out;
  for (size_t r = 0; r < std::min<size_t>(groups.size(), 5); ++r) {
    uint64_t best = 0;
    Group* pick = nullptr;
    for (auto& g : groups)
      if (!g.taken && uint64_t(g.good) * g.count > best) {
        best = uint64_t(g.good) * g.count;
        pick = &g;
      }
    if (!pick) continue;
    pick->taken = true;
    Record rec;
    std::copy(pick->map.begin(), pick->map.end(), rec.map);
    rec.score = static_cast<uint32_t>(best);
    out.push_back(rec);
  }
  if (out.empty()) {
    Record rec;
    std::memset(rec.map, 0xFF, 256);
    rec.score = 0;
    out.push_back(rec);
  }
  return out;
}

TEST_F(PageMapsTest, AgreesWithTheRulesOnRandomScans) {
  // Few pages and many blocks make many groups with few missing pages (their
  // subsets are looked up); more pages and weak ones make wide scans.
  struct Case {
    uint32_t chips, blocks, pages, weakPermille;
    bool exclude;
  } cases[] = {{2, 300, 8, 150, false}, {1, 400, 12, 60, true}, {4, 64, 64, 30, false},
               {1, 200, 256, 5, true}, {2, 100, 16, 500, false}};
  uint32_t seed = 1;
  for (const auto& c : cases) {
    Make(c.chips, c.blocks, c.pages);
    uint32_t state = seed++;
    auto next = [&] {
      state = state * 1103515245u + 12345u;
      return (state >> 16) % 1000;
    };
    for (uint32_t d = 0; d < c.chips; ++d)
      for (uint32_t b = 0; b < c.blocks; ++b)
        for (uint32_t p = 0; p < c.pages; ++p)
          img->scores[d][b][p] = next() < c.weakPermille ? 9 : static_cast<uint8_t>(next() % 5);
    std::vector<uint8_t> exclusion(256, 0);
    if (c.exclude) exclusion[3] = exclusion[c.pages - 1] = 1;
    const uint8_t* ex = c.exclude ? exclusion.data() : nullptr;
    std::vector<Record> records;
    ASSERT_EQ(img->SelectPageMaps(nullptr, &port, c.blocks, ex, records), 0);
    const auto expect = ReferenceSelect(*img, port, c.blocks, ex);
    ASSERT_EQ(records.size(), expect.size()) << c.pages;
    for (size_t r = 0; r < expect.size(); ++r) {
      EXPECT_EQ(records[r].score, expect[r].score) << c.pages << " " << r;
      EXPECT_EQ(Map(records[r]), Map(expect[r])) << c.pages << " " << r;
    }
  }
}

TEST_F(PageMapsTest, SelectPageMapsRefusesBadArguments) {
  Make(1, 4, 8);
  std::vector<Record> records;
  EXPECT_EQ(img->SelectPageMaps(nullptr, &port, 0, nullptr, records), -1);
  EXPECT_EQ(img->SelectPageMaps(nullptr, &port, 5, nullptr, records), -1);  // past the rows
  img->FreeTables();
  EXPECT_EQ(img->SelectPageMaps(nullptr, &port, 4, nullptr, records), -1);
  EXPECT_TRUE(records.empty());
}

TEST_F(PageMapsTest, ProgressRisesThroughItsThreeRanges) {
  Make(1, 4, 8);
  img->scores[0][2][3] = 9;
  RecordingPortSink sink;
  std::vector<Record> records;
  ASSERT_EQ(img->SelectPageMaps(&sink, &port, 4, nullptr, records), 0);
  const auto msgs = sink.Messages(WM_PORT_PROGRESS);
  // 4 blocks, 2 groups, 2 rounds.
  ASSERT_EQ(msgs.size(), 8u);
  std::vector<int> percents;
  for (const auto& m : msgs) percents.push_back(m.percent);
  EXPECT_EQ(percents, (std::vector<int>{0, 10, 20, 30, 60, 80, 85, 90}));
  EXPECT_EQ(msgs[0].slot, 2);
  EXPECT_EQ(msgs[0].text, "*0");
}

TEST_F(PageMapsTest, UsablePageList) {
  Make(1, 4, 64);
  struct Case {
    std::vector<uint8_t> map;
    uint32_t length;
    int result;
    std::vector<uint8_t> list;
  } cases[] = {
      {MapOf({0, 1, 5, 63}), 64, 0, {0, 1, 5, 63}},
      {MapOf({0, 1, 5, 63}), 6, 0, {0, 1, 5}},
      // No length: the block's pages; pages past them are never listed.
      {std::vector<uint8_t>(256, 0), 0, 0, {}},
      {std::vector<uint8_t>(256, 0), 256, 0, {}},
      {std::vector<uint8_t>(256, 0xFF), 64, -1, {}},
  };
  for (auto& c : cases) {
    img->pageListLength = 77;
    const int rc = img->BuildUsablePageList(nullptr, &port, c.map.data(), c.length);
    ASSERT_EQ(rc, c.result);
    if (rc != 0) {
      EXPECT_EQ(img->pageListLength, 77);  // unchanged on failure
      continue;
    }
    std::vector<uint8_t> expect = c.list;
    if (expect.empty())
      for (uint32_t p = 0; p < 64; ++p) expect.push_back(static_cast<uint8_t>(p));
    EXPECT_EQ(std::vector<uint8_t>(img->pageList, img->pageList + img->pageListLength), expect);
    EXPECT_EQ(img->ImageU16(4), expect.size());
  }
}

TEST_F(PageMapsTest, UsablePageListOfAModelTrialUsesItsOwnMap) {
  // Format mode 3 with a cell group: the caller's map is ignored; on blocks
  // of more than 32 pages the best map of the scan is taken.
  Make(1, 4, 64);
  for (uint32_t b = 0; b < 4; ++b) img->scores[0][b][10] = 20;
  port.scanLevel = 3;
  port.cellGroup = 2;
  const auto callerMap = MapOf({1});
  ASSERT_EQ(img->BuildUsablePageList(nullptr, &port, callerMap.data(), 64), 0);
  EXPECT_EQ(img->pageListLength, 63);
  EXPECT_EQ(img->pageList[10], 11);

  Make(1, 4, 32);  // 32 pages: every page
  port.scanLevel = 3;
  port.cellGroup = 1;
  img->scores[0][0][10] = 20;
  ASSERT_EQ(img->BuildUsablePageList(nullptr, &port, callerMap.data(), 32), 0);
  EXPECT_EQ(img->pageListLength, 32);
}

TEST_F(PageMapsTest, BlockLevelsFromTheListedPages) {
  Make(1, 4, 8);
  const auto map = MapOf({0, 1, 2, 3});
  ASSERT_EQ(img->BuildUsablePageList(nullptr, &port, map.data(), 8), 0);
  img->scores[0][0][2] = 3;
  img->scores[0][1][5] = 40;   // not a listed page
  img->scores[0][2][1] = 30;   // above 24
  img->scores[0][3][0] = 24;
  img->blockStatus[0][1] = 0xFF;  // cleared first: the table is not kept
  RecordingPortSink sink;
  ASSERT_EQ(img->ComputeBlockLevels(&sink, &port), 0);
  EXPECT_EQ(img->blockStatus[0][0], 3);
  EXPECT_EQ(img->blockStatus[0][1], 0);
  EXPECT_EQ(img->blockStatus[0][2], CBadTableImage_PB::kStatusAbove24);
  EXPECT_EQ(img->blockStatus[0][3], 24);
  // Level L counts blocks above L: 3 for L < 3, then the two worst up to 23.
  EXPECT_EQ(img->levelCounts[0], 3u);
  EXPECT_EQ(img->levelCounts[2], 3u);
  EXPECT_EQ(img->levelCounts[3], 2u);
  EXPECT_EQ(img->levelCounts[23], 2u);
  EXPECT_EQ(img->levelCounts[24], img->eccInfo);
  EXPECT_EQ(port.badBlockCount, 2u);  // eccCnt 4
  EXPECT_EQ(sink.Count(WM_PORT_ECC), 1u);

  // A kept table: statuses stay and only rise.
  port.reserveBadBlockTable = 1;
  img->blockStatus[0][1] = 7;
  ASSERT_EQ(img->ComputeBlockLevels(nullptr, &port), 0);
  EXPECT_EQ(img->blockStatus[0][1], 7);
  EXPECT_EQ(img->blockStatus[0][0], 3);
}

TEST_F(PageMapsTest, GoodPageMarksLeaveOnlyListedPagesOfGoodBlocks) {
  Make(2, 2, 8, 10);
  const auto map = MapOf({1, 3});
  ASSERT_EQ(img->BuildUsablePageList(nullptr, &port, map.data(), 8), 0);
  img->blockStatus[1][0] = 9;  // above eccCnt 4
  img->blockStatus[0][1] = 4;
  ASSERT_EQ(img->MarkGoodPages(nullptr, &port), 0);
  for (uint32_t d = 0; d < 2; ++d)
    for (uint32_t b = 0; b < 2; ++b)
      for (uint32_t p = 0; p < 10; ++p) {
        const bool usable = img->blockStatus[d][b] <= 4 && (p == 1 || p == 3);
        EXPECT_EQ(img->scores[d][b][p], usable ? 0 : 0xFF) << d << " " << b << " " << p;
      }
}

TEST_F(PageMapsTest, SavedScanResultsComeBackForEachAttempt) {
  Make(1, 4, 8);
  img->scores[0][1][2] = 6;
  img->blockStatus[0][3] = 0xFF;
  EXPECT_EQ(img->RestoreScanResults(), -2);  // nothing saved yet
  ASSERT_EQ(img->SaveScanResults(), 0);
  const auto map = MapOf({0, 1, 2});
  ASSERT_EQ(img->BuildUsablePageList(nullptr, &port, map.data(), 8), 0);
  ASSERT_EQ(img->ComputeBlockLevels(nullptr, &port), 0);
  ASSERT_EQ(img->MarkGoodPages(nullptr, &port), 0);
  EXPECT_NE(img->scores[0][1][2], 6);
  ASSERT_EQ(img->RestoreScanResults(), 0);
  EXPECT_EQ(img->scores[0][1][2], 6);
  EXPECT_EQ(img->scores[0][0][7], 0);
  EXPECT_EQ(img->blockStatus[0][3], 0xFF);
  EXPECT_EQ(img->blockStatus[0][1], 0);
}

class GoodBlockRunsTest : public PageMapsTest {
 protected:
  void Setup(uint32_t chips, uint32_t blocks, uint32_t planeMode) {
    Make(chips, blocks, 4);
    port.planeMode = planeMode;
    port.eccCnt = 2;
  }
  struct Run {
    uint32_t start, span, die;
  };
  std::vector<Run> Runs(uint32_t n) {
    std::vector<Run> out;
    for (uint32_t r = 0; r < n; ++r) {
      const uint8_t* p = img->pageBuffers + 8 * r;
      out.push_back({uint32_t(p[0] << 8 | p[1]), uint32_t(p[2] << 8 | p[3]), p[4]});
    }
    return out;
  }
  bool Bit(uint32_t die, uint32_t unit) {
    return (img->pageBuffers[2048 * (die + 1) + unit / 8] >> (unit % 8)) & 1;
  }
};

TEST_F(GoodBlockRunsTest, WindowsOf256GoodUnitsAndTheUsableCount) {
  // 600 blocks, all good except 0..2 and 300: windows start at the first good
  // unit, hold 256 good units, and the rest of the die forms a third window.
  Setup(1, 600, 0);
  for (uint32_t b : {0u, 1u, 2u, 300u}) img->blockStatus[0][b] = 9;
  const uint32_t usable = img->BuildGoodBlockRuns(&port);
  const auto runs = Runs(3);
  EXPECT_EQ(runs[0].start, 3u);
  EXPECT_EQ(runs[0].span, 256u);
  EXPECT_EQ(runs[1].start, 259u);
  EXPECT_EQ(runs[1].span, 257u);  // holds block 300
  EXPECT_EQ(runs[2].start, 516u);
  EXPECT_EQ(runs[2].span, 84u);
  EXPECT_EQ(usable, (256u - 7) + (256 - 5) + (84 - 5));
  EXPECT_EQ(port.chipFirstRun[0], 0);
  EXPECT_EQ(port.chipFirstRun[1], 3);
  EXPECT_EQ(port.chipUsableBlocks[0], 0);
  EXPECT_EQ(port.chipUsableBlocks[1], usable);
  EXPECT_FALSE(Bit(0, 2));
  EXPECT_TRUE(Bit(0, 3));
  EXPECT_FALSE(Bit(0, 300));
}

TEST_F(GoodBlockRunsTest, PlaneModesPickTheirUnits) {
  struct Case {
    uint32_t planeMode;
    uint32_t units;   // span of the single window on a die of 64 good blocks
    uint32_t factor;  // blocks per counted unit in the record
  } cases[] = {{0, 64, 1}, {1, 32, 2}, {2, 32, 2}, {4, 32, 2}, {17, 16, 4}, {68, 16, 4}};
  for (const auto& c : cases) {
    Setup(2, 64, c.planeMode);
    const uint32_t usable = img->BuildGoodBlockRuns(&port);
    const auto runs = Runs(2);
    EXPECT_EQ(runs[0].span, c.units) << c.planeMode;
    EXPECT_EQ(runs[1].die, 1u);
    EXPECT_EQ(usable, (c.units - 7) + (c.units - 5)) << c.planeMode;
    EXPECT_EQ(port.chipUsableBlocks[1], (c.units - 7) * c.factor);
    EXPECT_EQ(port.chipUsableBlocks[2], usable * c.factor);
  }
  // A pair is good only when both blocks are.
  Setup(1, 64, 1);
  img->blockStatus[0][1] = 3;
  img->BuildGoodBlockRuns(&port);
  EXPECT_FALSE(Bit(0, 0));
  EXPECT_TRUE(Bit(0, 1));
  EXPECT_EQ(Runs(1)[0].start, 1u);
}

TEST_F(GoodBlockRunsTest, ShortWindowsAreDroppedAndStopTheCount) {
  Setup(1, 300, 0);
  // Good: 0..255 (window 1), then only blocks 290 and 299 (span 10, 2 good).
  for (uint32_t b = 256; b < 300; ++b) img->blockStatus[0][b] = 9;
  img->blockStatus[0][290] = 0;
  img->blockStatus[0][299] = 0;
  EXPECT_EQ(img->BuildGoodBlockRuns(&port), 256u - 7);
  EXPECT_EQ(port.chipFirstRun[1], 2);  // kept, but counts no blocks

  Setup(1, 300, 0);
  for (uint32_t b = 256; b < 300; ++b) img->blockStatus[0][b] = 9;
  img->blockStatus[0][296] = 0;  // span 4: dropped
  EXPECT_EQ(img->BuildGoodBlockRuns(&port), 256u - 7);
  EXPECT_EQ(port.chipFirstRun[1], 1);
}

TEST_F(GoodBlockRunsTest, LargeDevicesStayInsideTheirBuffersAndCountWide) {
  // 4 dies x 65536 blocks in pairs: 32768 units per die, twice what a bitmap
  // buffer holds; 128 windows per die, 512 in all, twice the run list.
  Setup(4, 65536, 1);
  uint8_t** const status = img->blockStatus;  // the member after the page buffers
  const uint32_t usable = img->BuildGoodBlockRuns(&port);
  EXPECT_EQ(img->blockStatus, status);
  EXPECT_TRUE(Bit(3, 16383));
  EXPECT_EQ(port.chipFirstRun[1], 128);
  EXPECT_EQ(port.chipFirstRun[2], 255);  // chip 2 starts past the full list
  EXPECT_EQ(port.chipFirstRun[3], 255);
  // The list stops at 255 runs, so every index and the total fit their byte;
  // the blocks of the windows past it are not counted.
  EXPECT_EQ(port.chipFirstRun[4], 255);
  EXPECT_EQ(Runs(255)[254].die, 1u);
  EXPECT_EQ(Runs(255)[254].start, 126u * 256);  // window 127 of chip 1 is left out
  EXPECT_EQ(usable, (256u - 7) + 254 * (256 - 5));
  EXPECT_EQ(img->chipUsableBlocksWide[2], usable * 2);
  EXPECT_EQ(img->chipUsableBlocksWide[4], usable * 2);
  EXPECT_EQ(port.chipUsableBlocks[4], 0xFFFF);  // saturated, never wrapped
}

TEST_F(PageMapsTest, GroupPageBitmapsNumbersDistinctBlocks) {
  Make(1, 3, 8, 16);
  for (uint32_t b = 0; b < 3; ++b) std::memset(img->scores[0][b], 0, 16);
  img->scores[0][1][9] = 30;
  std::vector<uint32_t> blockGroups;
  std::vector<uint8_t> groups;
  ASSERT_EQ(img->GroupPageBitmaps(&port, 3, blockGroups, groups), 0);
  EXPECT_EQ(blockGroups, (std::vector<uint32_t>{0, 1, 0}));
  ASSERT_EQ(groups.size(), 2u * CBadTableImage_PB::kPageGroupBytes);
  EXPECT_EQ(groups[0], 16);
  EXPECT_EQ(groups[CBadTableImage_PB::kPageGroupBytes], 15);
  EXPECT_EQ(groups[CBadTableImage_PB::kPageGroupBytes + 2 + 9], 0xFF);
  EXPECT_EQ(groups[CBadTableImage_PB::kPageGroupBytes - 1], 0xFF);
}

}  // namespace
