// The first family's table object: its candidate pages, the geometries it
// takes, block levels from page values and from erase statuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "device/portmessages.h"
#include "emulator/nandarray.h"
#include "firstfamily/tests/firstfamily_testutil.h"

namespace {

using namespace fftest;
using platform::ScriptedDisks;

TEST(FirstFamilyCandidates, StepDoublesEvery512AndFamilyOneLowersOddEntriesOnce) {
  CBadTableImage t;
  EXPECT_EQ(t.GetCandidatePage(0), 31u);
  EXPECT_EQ(t.GetCandidatePage(1), 63u);
  EXPECT_EQ(t.GetCandidatePage(511), 31u + 511 * 32);
  EXPECT_EQ(t.GetCandidatePage(512), 31u + 511 * 32 + 64);
  EXPECT_EQ(t.GetCandidatePage(513), 31u + 511 * 32 + 128);
  // 511 steps of 32, then 512 each of 64, 128, ..., 4096.
  EXPECT_EQ(t.GetCandidatePage(4095), 31u + 511 * 32 + 512 * (64 + 128 + 256 + 512 + 1024 + 2048 + 4096));
  EXPECT_EQ(t.GetCandidatePage(4096), CBadTableImage::kNone);

  t.AdjustCandidatePages(0);
  EXPECT_EQ(t.GetCandidatePage(1), 63u);
  t.AdjustCandidatePages(1);
  t.AdjustCandidatePages(1);
  EXPECT_EQ(t.GetCandidatePage(0), 31u);
  EXPECT_EQ(t.GetCandidatePage(1), 62u);
  EXPECT_EQ(t.GetCandidatePage(512), 31u + 511 * 32 + 64);
  EXPECT_EQ(t.GetCandidatePage(4095), 4177918u);
}

TEST(FirstFamilyInit, TakesOnlyGeometriesTheTablesHold) {
  struct Case {
    uint32_t chips, blocks, pages, spp;
    int result;
  } cases[] = {
      {4, 65536, 32, 4, 1},  {1, 16384, 128, 8, 1}, {1, 1, 1, 1, 1},
      {0, 1024, 64, 4, 0},   {5, 1024, 64, 4, 0},   {1, 0, 64, 4, 0},
      {1, 65537, 1, 4, 0},   {1, 1024, 0, 4, 0},    {1, 1024, 64, 0, 0},
      {1, 65536, 64, 4, 0},  // 4 M pages a chip, twice the table's row
      {2, 16385, 128, 4, 0},
  };
  for (const Case& c : cases) {
    CBadTableImage t;
    const PortRecord g = Geometry(c.chips, c.blocks, c.pages, c.spp);
    EXPECT_EQ(t.Init(&g), c.result) << c.chips << "x" << c.blocks << "x" << c.pages;
    if (c.result) {
      EXPECT_EQ(t.GetLevelTableSectors(), 512u);
      EXPECT_EQ(t.GetTotalBlocks(), c.chips * c.blocks);
      EXPECT_EQ(*t.GetLevelRow(c.chips - 1, c.blocks - 1), 0);
    } else {
      EXPECT_EQ(t.GetLevelRow(0, 0), nullptr);
    }
  }
  CBadTableImage t;
  EXPECT_EQ(t.GetHistogram(0), 0u);
  t.BumpHistogram();
  t.BumpHistogram();
  EXPECT_EQ(t.GetHistogram(23), 2u);
  EXPECT_EQ(t.GetHistogram(24), CBadTableImage::kNone);
  EXPECT_EQ(t.GetGoodAtLevel(24), CBadTableImage::kNone);
  EXPECT_EQ(t.EmptyStep(), 1);
  EXPECT_EQ(t.EmptyCheck(), 0);
  EXPECT_EQ(t.EmptyLimit(), 0xFFFFu);
}

class Levels : public ::testing::Test {
 protected:
  void Make(uint32_t chips, uint32_t blocks, uint32_t pages) {
    g = Geometry(chips, blocks, pages);
    ASSERT_EQ(t.Init(&g), 1);
  }
  void SetPages(uint32_t chip, uint32_t block, std::initializer_list<std::pair<uint32_t, uint8_t>> runs) {
    uint8_t* v = t.GetPageValues(chip, block, g.pageOfBlock);
    uint32_t at = 0;
    for (auto [count, value] : runs) {
      std::memset(v + at, value, count);
      at += count;
    }
  }
  uint8_t Level(uint32_t chip, uint32_t block) { return *t.GetLevelRow(chip, block); }

  CBadTableImage t;
  PortRecord g{};
};

// Rule 2 with 64 pages wants 16 pages at or under the limit; values of 208
// and more never raise a level, but are bad pages all the same.
TEST_F(Levels, ComputeBlockLevelsJudgesGoodPagesByTheRule) {
  Make(1, 6, 64);
  SetPages(0, 0, {{15, 3}, {49, 10}});   // 15 good: bad
  SetPages(0, 1, {{16, 2}, {48, 9}});    // 16 good: level 9
  SetPages(0, 2, {{62, 1}, {1, 208}, {1, 5}});
  SetPages(0, 3, {{15, 0}, {49, 208}});  // 208 never counts as level, nor as good
  SetPages(0, 4, {{63, 0}, {1, 207}});   // 207 counts: past 127 the block is bad
  SetPages(0, 5, {{64, 4}});
  ASSERT_EQ(t.ComputeBlockLevels(&g, 2, 4), 1);
  EXPECT_EQ(Level(0, 0), 0x80 | 10);
  EXPECT_EQ(Level(0, 1), 9);
  EXPECT_EQ(Level(0, 2), 5);
  EXPECT_EQ(Level(0, 3), 0x80);
  EXPECT_EQ(Level(0, 4), 207);
  EXPECT_EQ(Level(0, 5), 4);
  // The other rules: half, an eighth, every page.
  struct Rule {
    uint32_t rule;
    uint8_t block1, block5;
  } rules[] = {{1, 0x80 | 9, 4}, {3, 9, 4}, {0, 0x80 | 9, 4}, {7, 0x80 | 9, 4}};
  for (const Rule& r : rules) {
    ASSERT_EQ(t.ComputeBlockLevels(&g, r.rule, 4), 1);
    EXPECT_EQ(Level(0, 1), r.block1) << r.rule;
    EXPECT_EQ(Level(0, 5), r.block5) << r.rule;
  }
  ASSERT_EQ(t.ComputeBlockLevels(&g, 0, 3), 1);
  EXPECT_EQ(Level(0, 5), 0x80 | 4);
}

TEST_F(Levels, FromScanDataRaisesLevelsAndCountsThem) {
  Make(2, 4, 8);
  SetPages(0, 1, {{7, 0}, {1, 3}});
  SetPages(0, 2, {{8, 30}});
  SetPages(1, 3, {{1, 0xFF}});  // a page never read
  *t.GetLevelRow(1, 0) = 9;     // a level is raised, never lowered
  ASSERT_EQ(t.LevelsFromScanData(platform::kNoDisk, &g), 1);
  EXPECT_EQ(Level(0, 1), 3);
  EXPECT_EQ(Level(0, 2), 30);
  EXPECT_EQ(Level(1, 0), 9);
  EXPECT_EQ(Level(1, 3), 0xFF);
  // histogram[k]: blocks whose level exceeds k.
  EXPECT_EQ(t.GetHistogram(0), 4u);
  EXPECT_EQ(t.GetHistogram(2), 4u);
  EXPECT_EQ(t.GetHistogram(3), 3u);
  EXPECT_EQ(t.GetHistogram(9), 2u);
  EXPECT_EQ(t.GetHistogram(23), 2u);
  EXPECT_EQ(t.GetGoodAtLevel(9), 6u);
}

// Planes on two chips: levels add up, saturating, so two bad blocks stay bad.
TEST_F(Levels, MergePlaneLevelsSaturates) {
  Make(2, 4, 8);
  const uint8_t a[] = {0, 3, 0x80, 0xF0}, b[] = {0, 4, 0x80, 0x20};
  for (uint32_t k = 0; k < 4; ++k) {
    *t.GetLevelRow(0, k) = a[k];
    *t.GetLevelRow(1, k) = b[k];
  }
  ASSERT_EQ(t.MergePlaneLevels(&g), 1);
  const uint8_t want[] = {0, 7, 0xFF, 0xFF};
  for (uint32_t k = 0; k < 4; ++k) {
    EXPECT_EQ(Level(0, k), want[k]) << k;
    EXPECT_EQ(Level(1, k), want[k]) << k;
  }

  Make(4, 2, 8);
  *t.GetLevelRow(0, 0) = 1;
  *t.GetLevelRow(2, 0) = 2;
  *t.GetLevelRow(1, 1) = 5;
  ASSERT_EQ(t.MergePlaneLevels(&g), 1);
  EXPECT_EQ(Level(0, 0), 3);
  EXPECT_EQ(Level(2, 0), 3);
  EXPECT_EQ(Level(1, 0), 0);
  EXPECT_EQ(Level(1, 1), 5);
  EXPECT_EQ(Level(3, 1), 5);

  Make(3, 2, 8);
  *t.GetLevelRow(0, 0) = 1;
  ASSERT_EQ(t.MergePlaneLevels(&g), 1);
  EXPECT_EQ(Level(1, 0), 0);
}

TEST_F(Levels, CountPassLevelsByBlockOrByPlanePair) {
  Make(1, 6, 8);
  const uint8_t levels[] = {0, 2, 7, 8, 0x80, 1};
  for (uint32_t k = 0; k < 6; ++k) *t.GetLevelRow(0, k) = levels[k];
  ASSERT_EQ(t.CountPassLevels(&g), 1);
  const uint32_t single[8] = {1, 2, 3, 3, 3, 3, 3, 4};
  for (uint32_t k = 0; k < 8; ++k) EXPECT_EQ(t.GetPassHistogram(k), single[k]) << k;

  g.planeMode = 2;  // pairs (0, 2) -> 2, (7, 8) -> 8, (0x80, 1): neither at level 7 or under
  ASSERT_EQ(t.CountPassLevels(&g), 1);
  const uint32_t pairs[8] = {0, 0, 2, 2, 2, 2, 2, 2};
  for (uint32_t k = 0; k < 8; ++k) EXPECT_EQ(t.GetPassHistogram(k), pairs[k]) << k;
}

TEST_F(Levels, BadBlockStressIsAShareOfAllBlocks) {
  Make(1, 1000, 8);
  for (uint32_t b = 0; b < 50; ++b) SetPages(0, b, {{1, 10}});
  ASSERT_EQ(t.LevelsFromScanData(platform::kNoDisk, &g), 1);
  ASSERT_EQ(t.GetHistogram(4), 50u);
  g.badBlockCheck = 1;
  g.badBlockStress = 5;  // 50 of 1000 may be bad
  EXPECT_EQ(t.CheckBadBlockStress(&g), 1);
  g.badBlockStress = 4;
  EXPECT_EQ(t.CheckBadBlockStress(&g), 0);
  g.badBlockCheck = 0;
  EXPECT_EQ(t.CheckBadBlockStress(&g), 1);
}

// The erase statuses of a scripted disk: an odd one makes its block bad, a
// zero one or a failed command ends the pass.
TEST_F(Levels, StatusWalkOnAScriptedDisk) {
  UnitDevice dev;
  Make(1, 128, 8);
  g.hDevice = dev.handle;
  SetPages(0, 10, {{8, 6}});
  dev.Disks().SetResponder([](const ScriptedDisks::Sent& s) {
    const uint32_t block = Be32(s.cdb.data() + 2) / 8;
    return ScriptedDisks::Ok({static_cast<uint8_t>(block == 3 || block == 100 ? 0xF1 : 0xE0)});
  });
  RecordingPortSink sink;
  ASSERT_EQ(t.ReadBlockMarkers(g.hDevice, &g, &sink, 7, 4), 1);
  EXPECT_EQ(Level(0, 3), CBadTableImage::kFoundBad);
  EXPECT_EQ(Level(0, 100), CBadTableImage::kFoundBad);
  EXPECT_EQ(Level(0, 10), 0);  // page values do not count here
  EXPECT_EQ(t.GetPageValues(0, 3, 8)[5], CBadTableImage::kFoundBad);
  EXPECT_EQ(g.badBlockCount, 2u);
  ASSERT_EQ(sink.Count(WM_PORT_PROGRESS), 2u);
  EXPECT_EQ(sink.Messages(WM_PORT_PROGRESS)[0].percent, 50);
  EXPECT_EQ(sink.Messages(WM_PORT_PROGRESS)[1].text, "*2");
  EXPECT_EQ(sink.Messages(WM_PORT_PROGRESS)[1].slot, 7);
  // Each B0 at its block's first page on chip 0, one byte.
  const auto sent = dev.Sent(0xB0);
  ASSERT_EQ(sent.size(), 128u);
  EXPECT_EQ(Be32(sent[5].cdb.data() + 2), 40u);
  EXPECT_EQ(sent[5].cdb[1], 1);
  EXPECT_EQ(sent[5].dataLen, 1u);

  dev.Disks().SetResponder([](const ScriptedDisks::Sent& s) {
    return ScriptedDisks::Ok({static_cast<uint8_t>(Be32(s.cdb.data() + 2) == 8 * 20 ? 0x00 : 0xE0)});
  });
  EXPECT_EQ(t.LevelsKeepingTable(g.hDevice, &g, nullptr, 0, 4), 0);
  dev.Disks().SetResponder([](const ScriptedDisks::Sent&) { return ScriptedDisks::TransportFailure(); });
  EXPECT_EQ(t.ReadBlockMarkers(g.hDevice, &g, nullptr, 0, 4), 0);
}

// A keep-table pass on an emulated disk: exactly the blocks the device cannot
// erase (its listed and its seeded bad blocks, as the disk's own model of its
// profile says) are bad, and stay bad for the level rule, which judges page
// values.
TEST(FirstFamilyKeepTable, BlocksTheDiskCannotEraseAreBad) {
  emulator::DiskConfig c = FirstFamilyConfig(3, 2, 256, 64, 4);
  c.errors.factoryBadBlocks = {5, 1u << 24 | 200};
  c.errors.grownBadBlocks = {77};
  c.errors.factoryBadPermille = 15;
  c.errors.grownBadPermille = 10;
  c.seed = 41;
  const emulator::NandArray model(c);
  EmulatedDisk rig(c);
  Probe p;
  const platform::DiskHandle h = rig.Open();
  ASSERT_TRUE(RunScanCode(p, h, 3));

  CBadTableImage& t = p.Table();
  PortRecord g = Geometry(2, 256, 64);
  g.hDevice = h;
  ASSERT_EQ(t.Init(&g), 1);
  FillPages(t, g, 2);
  for (uint32_t b : {30u, 31u}) t.GetPageValues(1, b, 64)[9] = 7;
  RecordingPortSink sink;
  ASSERT_EQ(t.LevelsKeepingTable(h, &g, &sink, 3, 4), 1);
  uint32_t bad = 0, badFirstQuarter = 0;
  for (uint32_t chip = 0; chip < 2; ++chip)
    for (uint32_t b = 0; b < 256; ++b) {
      const bool isBad = model.FactoryBad(chip, b) || model.GrownBad(chip, b);
      const bool high = chip == 1 && (b == 30 || b == 31);
      bad += isBad || high;
      badFirstQuarter += chip == 0 && b < 64 && isBad;
      EXPECT_EQ(*t.GetLevelRow(chip, b), isBad ? 239 : high ? 7 : 0) << chip << ":" << b;
    }
  ASSERT_TRUE(model.FactoryBad(0, 5) && model.GrownBad(0, 77) && model.FactoryBad(1, 200));
  ASSERT_GT(bad, 5u);  // the rates add blocks of their own
  EXPECT_EQ(g.badBlockCount, bad);
  EXPECT_EQ(t.GetHistogram(4), bad);
  const auto progress = sink.Messages(WM_PORT_PROGRESS);
  ASSERT_EQ(progress.size(), 8u);  // blocks 63, 127, 191, 255 of each chip
  const int percents[] = {25, 50, 75, 100, 25, 50, 75, 100};
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(progress[i].percent, percents[i]) << i;
  EXPECT_EQ(progress[0].text, "*" + std::to_string(badFirstQuarter));
  EXPECT_EQ(progress[7].text, "*" + std::to_string(bad));

  ASSERT_EQ(t.ComputeBlockLevels(&g, 1, 4), 1);
  EXPECT_EQ(*t.GetLevelRow(0, 5), 0x80);  // 239 pages: no level, no good page
  EXPECT_EQ(*t.GetLevelRow(1, 200), 0x80);
  EXPECT_EQ(*t.GetLevelRow(1, 30), model.FactoryBad(1, 30) || model.GrownBad(1, 30) ? 0x80 : 7);
}

}  // namespace
