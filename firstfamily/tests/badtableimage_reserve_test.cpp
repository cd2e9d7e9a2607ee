// The configuration block and the other blocks the configuration image takes.
#include <gtest/gtest.h>

#include "firstfamily/tests/firstfamily_testutil.h"

namespace {

using namespace fftest;
using platform::ScriptedDisks;

class Reserve : public ::testing::Test {
 protected:
  void SetUp() override {
    g = Geometry(2, 256, 64);
    g.hDevice = dev.handle;
    ASSERT_EQ(t.Init(&g), 1);
    Answer(CBadTableImage::kNone);
  }
  // The device's 0xBA answer, in host order.
  void Answer(uint32_t page) {
    dev.Disks().SetResponder([page](const ScriptedDisks::Sent& s) {
      if (s.cdb[0] != 0xBA) return ScriptedDisks::Sense(5, 0x20, 0);
      return ScriptedDisks::Ok({uint8_t(page), uint8_t(page >> 8), uint8_t(page >> 16), uint8_t(page >> 24)});
    });
  }
  uint8_t& Level(uint32_t chip, uint32_t block) { return *t.GetLevelRow(chip, block); }

  UnitDevice dev;
  CBadTableImage t;
  PortRecord g{};
};

// Candidates of family 1 (every odd-indexed one lowered): 31, 62, 95, 126,
// 159, 190 ... in blocks of 64 pages.
TEST_F(Reserve, ConfigBlocksFromTheCandidates) {
  t.AdjustCandidatePages(1);
  struct Case {
    uint8_t halfPageMode;
    uint32_t pageInBlock, block, second;
  } cases[] = {
      {0, 31, 0, 1},  // candidate 0; the second is block j for the first index j from 0
      {1, 31, 1, 2},  // from index 2 (95): odd pages; the next odd candidate in another block: 159
      {2, 62, 1, 2},  // index 3 (126): even pages; then 190
  };
  for (const Case& c : cases) {
    FillPages(t, g, 0);
    g.halfPageMode = c.halfPageMode;
    ASSERT_EQ(t.FindConfigBlocks(g.hDevice, &g, 0), 1) << int(c.halfPageMode);
    EXPECT_EQ(t.GetCfgPageInBlock(), c.pageInBlock);
    EXPECT_EQ(t.GetCfgAddress(), c.block * 64);
    EXPECT_EQ(t.GetCfgBlock(), c.block);
    EXPECT_EQ(t.GetSecondPageAddress(), c.second * 64);
    EXPECT_EQ(t.GetSecondBlock(), c.second);
    EXPECT_EQ(Level(0, c.block), 0x80);
    EXPECT_EQ(Level(0, c.second), 0x80);
  }
}

TEST_F(Reserve, ConfigBlocksSkipWorseBlocksAndChips) {
  FillPages(t, g, 0);
  for (uint32_t b = 0; b < 256; ++b) Level(0, b) = 3;  // chip 0 too bad for level 1
  Level(1, 0) = 1;
  Level(1, 1) = 2;
  ASSERT_EQ(t.FindConfigBlocks(g.hDevice, &g, 1), 1);
  EXPECT_EQ(t.GetCfgAddress(), 1u << 24);  // chip 1, block 0
  EXPECT_EQ(t.GetSecondBlock(), 2u);       // block 1 is worse than level 1
  EXPECT_EQ(Level(1, 0), 0x81);
  EXPECT_EQ(Level(1, 2), 0x80);

  // Family 0 candidates are all on odd pages: even pages find nothing.
  CBadTableImage fresh;
  ASSERT_EQ(fresh.Init(&g), 1);
  g.halfPageMode = 2;
  EXPECT_EQ(fresh.FindConfigBlocks(g.hDevice, &g, 0), 0);
  EXPECT_EQ(fresh.GetCfgAddress(), CBadTableImage::kNone);
  EXPECT_EQ(*fresh.GetLevelRow(0, 1), 0);
}

// The device's answer in block 5 (page 351 = candidate 10) takes block 5 and,
// by the candidates' rule, block 10 for the code copy.
TEST_F(Reserve, ConfigBlockWhereTheDeviceFoundIt) {
  FillPages(t, g, 0);
  Answer(1u << 24 | 351);
  ASSERT_EQ(t.FindConfigBlocks(g.hDevice, &g, 0), 1);
  EXPECT_EQ(t.GetCfgPageInBlock(), 31u);
  EXPECT_EQ(t.GetCfgAddress(), 320u);  // without the chip
  EXPECT_EQ(t.GetCfgBlock(), 5u);
  EXPECT_EQ(t.GetSecondBlock(), 10u);
  EXPECT_EQ(t.GetSecondPageAddress(), 640u);
  EXPECT_EQ(Level(0, 5), 0x80);
  EXPECT_EQ(Level(0, 10), 0x80);
  ASSERT_EQ(dev.Sent(0xBA).size(), 1u);
  std::vector<uint8_t> ba(16, 0);
  ba[0] = 0xBA;
  EXPECT_EQ(dev.Sent(0xBA)[0].cdb, ba);
  EXPECT_EQ(dev.Sent(0xBA)[0].dataLen, 4u);

  // Without a block for the code copy the answer is dropped, block 5 given
  // back, and the candidates decide.
  FillPages(t, g, 0);
  for (uint32_t b = 0; b < 256; ++b) Level(0, b) = b == 5 ? 0 : 9;
  for (uint32_t b = 0; b < 256; ++b) Level(1, b) = 9;
  Level(1, 4) = 0;
  EXPECT_EQ(t.FindConfigBlocks(g.hDevice, &g, 0), 0);
  EXPECT_EQ(Level(0, 5), 0);
  EXPECT_EQ(t.GetCfgAddress(), CBadTableImage::kNone);
}

TEST_F(Reserve, GoodBlockAndGoodRun) {
  FillPages(t, g, 0);
  for (uint32_t b = 0; b < 256; ++b) Level(0, b) = Level(1, b) = 5;
  Level(1, 3) = 1;
  EXPECT_EQ(t.ReserveGoodBlock(&g, 0), CBadTableImage::kNone);
  EXPECT_EQ(t.ReserveGoodBlock(&g, 1), 1u << 24 | 3 * 64);
  EXPECT_EQ(Level(1, 3), 0x81);
  EXPECT_EQ(t.ReserveGoodBlock(&g, 1), CBadTableImage::kNone);  // taken

  // The best run is 2 (blocks 2, 3 and 6, 7 on chip 0): asked for 3, the
  // first run of 2 is taken and the call fails.
  uint8_t param[512] = {};
  for (uint32_t b : {2u, 3u, 6u, 7u}) Level(0, b) = 0;
  EXPECT_EQ(t.ReserveGoodRun(3, &g, 0, param, 0), 0);
  EXPECT_EQ(param[152], 2);
  EXPECT_EQ(Be32(param + 148), 2u * 64);
  EXPECT_EQ(Level(0, 2), 0x80);
  EXPECT_EQ(Level(0, 3), 0x80);
  EXPECT_EQ(Level(0, 6), 0);

  // Plane pairs count the run in pairs; a run on chip 1 carries its chip.
  for (uint32_t b = 40; b < 44; ++b) Level(1, b) = 0;
  g.planeMode = 1;
  EXPECT_EQ(t.ReserveGoodRun(4, &g, 0, param, 0), 1);
  EXPECT_EQ(param[152], 2);
  EXPECT_EQ(Be32(param + 148), 1u << 24 | 40 * 64);
  EXPECT_EQ(t.ReserveGoodRun(0, &g, 0, param, 0), 1);
  EXPECT_EQ(param[152], 0);
}

}  // namespace
