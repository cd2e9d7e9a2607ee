// The sample scan of the page-model test: sector error buffers, the threshold
// search, and the scan of a block list on the device model.
#include <gtest/gtest.h>

#include "device/portmessages.h"
#include "scan/tests/plain_sample_reference.h"
#include "scan/tests/sector_test_support.h"

namespace {

using sectortest::DeviceState;
using sectortest::SectorErrors;
using sectortest::WorkingState;

class SampleTest : public WorkingState {};

TEST_F(SampleTest, ScoresFromSectorsTakeTheWorstSectorOfFlaggedInPages) {
  Make(2, 4, 4, 4, 6);
  for (uint32_t c = 0; c < 2; ++c)
    for (uint32_t b = 0; b < 4; ++b) std::memset(img->scores[c][b], 7, 6);
  SectorErrors errs(2, 2, 6, 4, 1);
  errs.At(0, 0, 1, 3) = 9;
  errs.At(1, 1, 2, 0) = 12;
  errs.At(1, 1, 3, 2) = 30;  // page 3 is flagged out
  std::vector<uint8_t> flags(256, 0);
  flags[3] = 1;
  ASSERT_EQ(img->ScoresFromSectors(&port, 2, flags.data(), errs.bytes.data(), 4), 0);
  EXPECT_EQ(std::vector<uint8_t>(img->scores[0][0], img->scores[0][0] + 6),
            (std::vector<uint8_t>{1, 9, 1, 0xFF, 0xFF, 0xFF}));  // pages 4, 5 past the block
  EXPECT_EQ(img->scores[1][1][2], 12);
  EXPECT_EQ(img->scores[1][1][3], 0xFF);
  EXPECT_EQ(img->scores[0][2][0], 7);  // rows past the samples untouched
  EXPECT_EQ(img->ScoresFromSectors(&port, 5, flags.data(), errs.bytes.data(), 4), -1);
}

TEST_F(SampleTest, DecodeSectorScoresUsesThePageKey) {
  Make(1, 4, 4, 2);
  for (uint32_t p = 0; p < 256; ++p) img->scanKey[p] = static_cast<uint8_t>(0x40 + p);
  SectorErrors errs(1, 2, 4, 2, 0);
  ASSERT_EQ(img->DecodeSectorScores(&port, 2, 2, errs.bytes.data()), 0);
  EXPECT_EQ(errs.At(0, 1, 3, 1), 0x43);
  EXPECT_EQ(errs.At(0, 0, 0, 0), 0x40);
}

TEST_F(SampleTest, FindBestThresholdTakesTheFirstLevelWithTheMostUsableSectors) {
  // Sector 3 scores e3 on every page, the others 2: below 2 nothing is
  // usable, from 2 three sectors (48), from e3 all four (64).
  struct Case {
    uint32_t eccMode, eccCnt, eccStep;
    uint8_t e3;
    uint32_t best;
  } cases[] = {
      {2, 8, 0, 6, 6},
      {2, 3, 1, 6, 2},    // limit 4 stops before 6
      {4, 8, 10, 15, 2},  // 18 capped at 14
      {1, 8, 10, 15, 15}, // mode 1 is not capped
      {5, 15, 12, 23, 23},
      {3, 15, 12, 24, 2}, // 27 capped at 23
  };
  for (const auto& c : cases) {
    Make(1, 8, 4, 4);
    port.eccMode = c.eccMode;
    port.eccCnt = c.eccCnt;
    port.eccStep = static_cast<uint8_t>(c.eccStep);
    SectorErrors errs(1, 4, 4, 4, 2);
    for (uint32_t i = 0; i < 4; ++i) errs.SectorOfSample(0, i, 3, c.e3);
    const std::vector<uint8_t> flags(256, 0);
    uint32_t best = 99;
    ASSERT_EQ(img->FindBestThreshold(&port, 4, errs.bytes.data(), 4, flags.data(), &best), 0);
    EXPECT_EQ(best, c.best) << c.eccMode << " " << c.eccCnt;
    EXPECT_EQ(port.eccCnt, c.eccCnt);
  }
}

TEST_F(SampleTest, FindBestThresholdAgreesWithEvaluatingEveryLevel) {
  // The search skips levels; it must still give the first level with the most
  // usable sectors, as evaluating every level from 0 to the limit gives (the
  // plain reference, which shares no code with the scan).
  struct Case {
    uint32_t chips, samples, pages, sectors, eccMode, eccCnt, eccStep;
    int spread;            // errors 0..spread-1, plus a weak sector 5
    uint32_t deadPermille;  // sectors reading 40
    bool adjust, flags;
  } cases[] = {
      {2, 4, 16, 16, 3, 15, 8, 13, 0, false, false},  // 16 sectors near the threshold
      {2, 4, 16, 16, 3, 15, 8, 13, 20, false, true},
      {1, 6, 12, 8, 4, 8, 6, 10, 10, false, false},   // halving rule, limit 14
      {1, 5, 8, 6, 1, 4, 3, 7, 30, true, true},       // adjustment on
      {1, 3, 8, 4, 1, 250, 20, 3, 0, false, false},   // limit far past any error value
      {2, 3, 8, 5, 1, 2, 2, 2, 0, false, false},      // few distinct values: wide ties
      {2, 8, 16, 16, 3, 15, 8, 13, 3, false, false},  // many patterns per level
      {4, 20, 12, 16, 3, 15, 8, 13, 3, false, true},  // units past a word of 64
  };
  uint32_t seed = 17;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 16;
  };
  for (const auto& c : cases) {
    Make(c.chips, std::max(8u, c.samples), c.pages, c.sectors);
    port.eccMode = c.eccMode;
    port.eccCnt = c.eccCnt;
    port.eccStep = static_cast<uint8_t>(c.eccStep);
    img->adjustSectorMap = c.adjust ? 1 : 0;
    SectorErrors errs(c.chips, c.samples, c.pages, c.sectors, 0);
    for (size_t k = 0; k < errs.bytes.size(); ++k) {
      uint32_t e = next() % c.spread + (k % c.sectors == 5 ? 8 : 0);
      if (next() % 1000 < c.deadPermille) e = 40;
      errs.bytes[k] = static_cast<uint8_t>(e);
    }
    std::vector<uint8_t> flags(256, 0);
    if (c.flags) flags[1] = flags[c.pages - 2] = 1;

    plainref::Sample sample(c.chips, c.samples, c.pages, c.sectors, errs.bytes.data(), flags.data(),
                            port.controllerType, c.eccMode);
    sample.adjust = c.adjust;
    const uint32_t expect = plainref::BestThreshold(sample, c.eccCnt, c.eccStep);
    port.eccCnt = c.eccCnt;
    uint32_t best = 999;
    ASSERT_EQ(img->FindBestThreshold(&port, c.samples, errs.bytes.data(), c.sectors, flags.data(),
                                     &best),
              0);
    EXPECT_EQ(best, expect) << c.sectors << " " << c.eccCnt;
    EXPECT_EQ(port.eccCnt, c.eccCnt);
  }
}

// The threshold search skips a level only when no sector pattern there, nor
// the union of two, can reach the figure asked: a level whose figure (worked
// out plainly) reaches it must never be ruled out, and the ruling out must
// happen where the figure is far away.
TEST_F(SampleTest, FigureBoundNeverRulesOutAReachableLevel) {
  struct Case {
    uint32_t chips, samples, pages, sectors, eccMode;
    uint32_t deadPermille;
  } cases[] = {{2, 8, 16, 16, 3, 3}, {2, 6, 12, 8, 4, 10}, {1, 8, 16, 6, 1, 0}};
  uint32_t seed = 29;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 16;
  };
  uint32_t ruledOut = 0;
  for (const auto& c : cases) {
    Make(c.chips, 8, c.pages, c.sectors);
    port.eccMode = c.eccMode;
    SectorErrors errs(c.chips, c.samples, c.pages, c.sectors, 0);
    for (size_t k = 0; k < errs.bytes.size(); ++k) {
      uint32_t e = next() % 13 + (k % c.sectors == 5 ? 8 : 0);
      if (next() % 1000 < c.deadPermille) e = 40;
      errs.bytes[k] = static_cast<uint8_t>(e);
    }
    const std::vector<uint8_t> flags(256, 0);
    plainref::Sample sample(c.chips, c.samples, c.pages, c.sectors, errs.bytes.data(), flags.data(),
                            port.controllerType, c.eccMode);
    std::vector<uint64_t> figures;
    for (uint32_t t = 0; t <= 21; ++t) figures.push_back(plainref::ChooseSectors(sample, t).figure);
    const uint64_t top = *std::max_element(figures.begin(), figures.end());
    for (uint32_t t = 0; t <= 21; ++t) {
      port.eccCnt = t;
      for (uint64_t asked : {figures[t], figures[t] + 1, 2 * figures[t] + 1, top}) {
        const bool may = img->SampleFigureMayReach(&port, c.samples, errs.bytes.data(), c.sectors,
                                                   flags.data(), asked);
        if (figures[t] >= asked) {
          EXPECT_TRUE(may) << "level " << t << " figure " << figures[t];
        }
        ruledOut += !may;
      }
    }
  }
  EXPECT_GT(ruledOut, 20u);

  // Worked by hand: 4 units of one sector, unit i bad on page i only. Keeping
  // the sector, each unit has 7 pages and none holds another's: figure 7,
  // while the 28 good (unit, page) pairs alone would allow up to 28.
  Make(1, 8, 8, 1);
  SectorErrors one(1, 4, 8, 1, 0);
  for (uint32_t i = 0; i < 4; ++i) one.At(0, i, i, 0) = 9;
  const std::vector<uint8_t> all(256, 0);
  port.eccCnt = 4;
  port.eccMode = 1;
  EXPECT_TRUE(img->SampleFigureMayReach(&port, 4, one.bytes.data(), 1, all.data(), 7));
  for (uint64_t asked : {8u, 20u, 28u})
    EXPECT_FALSE(img->SampleFigureMayReach(&port, 4, one.bytes.data(), 1, all.data(), asked))
        << asked;
  EXPECT_FALSE(img->SampleFigureMayReach(&port, 4, one.bytes.data(), 1, all.data(), 29));
}

TEST_F(SampleTest, EvaluateSampleReportsAtTheBestLevelAndKeepsTheThreshold) {
  Make(1, 8, 8, 4);
  port.eccCnt = 3;
  port.eccStep = 10;
  port.eccMode = 1;
  SectorErrors errs(1, 4, 8, 4, 1);
  for (uint32_t i = 0; i < 4; ++i) errs.SectorOfSample(0, i, 0, 9);  // sector 0 weak everywhere
  for (uint32_t s = 0; s < 4; ++s) errs.At(0, 2, 7, s) = 50;          // page 7 of sample 2 dead
  std::vector<uint8_t> flags(256, 0);
  flags[6] = 1;  // page 6 is not in the model
  uint32_t a = 0, b = 0, usable = 0, count = 0;
  std::vector<uint8_t> list(16), map(256);
  ASSERT_EQ(img->EvaluateSample(&port, 4, errs.bytes.data(), 4, flags.data(), &a, &b, &usable,
                                list.data(), &count, map.data()),
            0);
  // Best level 9: all 4 sectors. Page map without pages 6, 7: 6 pages x 4 blocks.
  EXPECT_EQ(a, 6u * 4);
  EXPECT_EQ(b, 4u * 6 * 4);
  EXPECT_EQ(usable, 7u);
  EXPECT_EQ(list, SectorMap({0, 1, 2, 3}));
  EXPECT_EQ(count, 16u);
  EXPECT_EQ(map[5], 0);
  EXPECT_EQ(map[6], 0xFF);
  EXPECT_EQ(map[7], 0xFF);
  EXPECT_EQ(port.eccCnt, 3u);
  // The sample rows hold the page scores again, not the last pattern's.
  EXPECT_EQ(img->scores[0][0][0], 9);
}

TEST_F(SampleTest, EvaluateSampleAtGivesTheWholePageMapWithTheSectorFigure) {
  // Sector 0 of pages 2 and 3 is weak everywhere: whole pages keep only 0 and 1
  // (2 pages x 4 units), while leaving sector 0 out keeps all 4 pages.
  Make(1, 8, 4, 4);
  SectorErrors errs(1, 4, 4, 4, 1);
  for (uint32_t i = 0; i < 4; ++i) errs.At(0, i, 2, 0) = errs.At(0, i, 3, 0) = 9;
  const std::vector<uint8_t> flags(256, 0);
  uint32_t a = 0, b = 0, usable = 0, count = 0;
  std::vector<uint8_t> list(16), map(256);
  ASSERT_EQ(img->EvaluateSampleAt(&port, 4, errs.bytes.data(), 4, flags.data(), &a, &b, &usable,
                                  list.data(), &count, map.data()),
            0);
  EXPECT_EQ(a, 2u * 4);
  EXPECT_EQ(b, 4u * 4 * 3);
  EXPECT_EQ(list, SectorMap({1, 2, 3}));
  // The best map is the one score A counts, not the sector pattern's.
  std::vector<uint8_t> wholePages(256, 0xFF);
  wholePages[0] = wholePages[1] = 0;
  EXPECT_EQ(map, wholePages);
}

TEST_F(SampleTest, FailedEvaluationsReportNothing) {
  Make(1, 4, 4, 4);
  SectorErrors errs(1, 8, 4, 4, 0);
  const std::vector<uint8_t> flags(256, 0);
  uint32_t a = 5, b = 5, usable = 0, count = 0, best = 0;
  std::vector<uint8_t> list(16), map(256);
  // 8 samples do not fit the 4 rows of the score array.
  EXPECT_NE(img->EvaluateSample(&port, 8, errs.bytes.data(), 4, flags.data(), &a, &b, &usable,
                                list.data(), &count, map.data()),
            0);
  EXPECT_EQ(a, 0u);
  EXPECT_EQ(b, 0u);
  EXPECT_EQ(img->FindBestThreshold(&port, 8, errs.bytes.data(), 4, flags.data(), &best), -2);
  EXPECT_EQ(port.eccCnt, 4u);
  EXPECT_EQ(img->EvaluateSampleAt(&port, 4, errs.bytes.data(), 4, flags.data(), &a, &b, &usable,
                                  nullptr, &count, map.data()),
            -1);
}

class SampleScanTest : public DeviceState {};

TEST_F(SampleScanTest, ScansTheListedBlocksSectorBySector) {
  Attach(2, 16, 8, 8);
  port.eccMode = 4;  // halving rule: 4 sectors per page are read
  port.eccCnt = 4;
  // Sector 1 of every page of listed blocks 3 and 9 on chip 1 and of block 5
  // on chip 0 is weak.
  for (uint32_t p = 0; p < 8; ++p) dev.Err(1, 3, p, 1) = dev.Err(1, 9, p, 1) = dev.Err(0, 5, p, 1) = 20;
  const uint32_t blocks[] = {3, 5, 9, 12};
  const std::vector<uint8_t> flags(256, 0);
  RecordingPortSink sink;
  uint32_t a = 0, b = 0, usable = 0, count = 0;
  std::vector<uint8_t> list(16), map(256);
  ASSERT_EQ(img->ScanSampleBlocks(&sink, &port, blocks, 4, flags.data(), 256, &a, &b, &usable,
                                  list.data(), &count, map.data()),
            0);
  EXPECT_EQ(img->sampleSectors, 4u);
  // Leaving sector 1 out keeps all 8 units (8 x 8 pages x 3 sectors, doubled
  // by the halving rule) against 5 units with all 4 sectors (5 x 8 x 4).
  EXPECT_EQ(list, SectorMap({0, 2, 3}));
  EXPECT_EQ(b, 8u * 8 * 3 * 2);
  EXPECT_EQ(a, 8u * 5);  // whole pages: 5 of the 8 sample units are good
  EXPECT_EQ(usable, 8u);
  // Per unit: sample row 2 of chip 1 is block 9, scored from its sectors.
  EXPECT_EQ(img->scores[1][2][0], 20);
  EXPECT_EQ(img->scores[1][1][0], 0);
  EXPECT_EQ(img->scores[0][1][0], 20);
  EXPECT_EQ(img->scores[0][0][0], 0);

  const auto log = disks.Log();
  std::vector<uint8_t> ops;
  for (const auto& s : log) ops.push_back(s.cdb[0]);
  const std::vector<uint8_t> expected = {0xB9, 0xEC, 0xB0, 0xB0, 0xB0, 0xB0, 0xA2, 0xA3,
                                         0xB1, 0xB1, 0xB1, 0xB1, 0xEC, 0xE2, 0xE2, 0xE2,
                                         0xE2, 0xE2, 0xE2, 0xE2, 0xE2};
  EXPECT_EQ(ops, expected);
  EXPECT_EQ(log[0].cdb[1], 8);              // 0xB9 with the full sectors per page
  EXPECT_EQ(log[13].cdb[6], 0);             // chip of the first read
  EXPECT_EQ(log[17].cdb[6], 1);
  EXPECT_EQ(sectortest::SectorDevice::BE32(log[15].cdb.data() + 2), 9u * 8);
  EXPECT_EQ(log[13].dataLen, 8u * 4);
  const auto progress = sink.Messages(WM_PORT_PROGRESS);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().percent, 40 + 7 * 35 / 8);
}

TEST_F(SampleScanTest, AlternateBlocksAndFailures) {
  Attach(1, 16, 8, 4);
  const uint32_t blocks[] = {1, 2, 3, 4, 5};
  const std::vector<uint8_t> flags(256, 0);
  RecordingPortSink sink;
  uint32_t a = 0, b = 0, usable = 0, count = 0;
  std::vector<uint8_t> list(16), map(256);
  auto run = [&](const uint32_t* list_, uint32_t n) {
    return img->ScanSampleBlocks(&sink, &port, list_, n, flags.data(), 256, &a, &b, &usable,
                                 list.data(), &count, map.data());
  };
  port.alternateBlocks = 1;
  ASSERT_EQ(run(blocks, 5), 0);
  EXPECT_EQ(dev.erasedBlocks, (std::vector<uint32_t>{1, 3, 5}));
  port.alternateBlocks = 0;

  // Listed blocks outside the chip and lists longer than the rows: refused
  // before any command.
  disks.ClearLog();
  const uint32_t outside[] = {1, 16};
  EXPECT_EQ(run(outside, 2), -1);
  EXPECT_EQ(run(blocks, 0), -1);
  EXPECT_TRUE(disks.Log().empty());

  for (uint8_t op : {0xB9, 0xB0, 0xB1, 0xE2}) {
    dev.failOpcode = op;
    dev.failAt = 1;
    dev.seen.clear();
    sink.Clear();
    a = b = 7;
    EXPECT_NE(run(blocks, 5), 0) << int(op);
    EXPECT_EQ(sink.Count(WM_PORT_ERROR_TEXT), 1u) << int(op);
  }
  dev.failOpcode = 0;
  // A scan key that does not read back ends the scan without a report.
  dev.failOpcode = 0xA2;
  dev.failAt = 1;
  dev.seen.clear();
  dev.key.clear();
  sink.Clear();
  EXPECT_NE(run(blocks, 5), 0);
  EXPECT_EQ(sink.Count(WM_PORT_ERROR_TEXT), 0u);

  // More sectors per page than a sample page can describe: reported, and
  // nothing is read into the sample buffer.
  dev.failOpcode = 0;
  port.sectorsPerPage = 40;
  disks.ClearLog();
  sink.Clear();
  EXPECT_NE(run(blocks, 5), 0);
  EXPECT_EQ(sink.Count(WM_PORT_ERROR_TEXT), 1u);
  const auto ops = Opcodes();
  EXPECT_EQ(std::count(ops.begin(), ops.end(), 0xE2), 0);
}

}  // namespace

namespace {

class SampleEmulatorTest : public sectortest::EmulatorState {};

TEST_F(SampleEmulatorTest, SectorTwoFailingEverywhereIsLeftOutOfTheMap) {
  auto config = disktest::SmallConfig();  // 2 chips x 64 blocks x 16 pages x 4 sectors
  config.errors.weakSectorPositions = {2};
  config.errors.grownBadBlocks = {1u << 24 | 12};  // sample unit (chip 1, block 12) is bad
  Boot(config);
  port.eccCnt = 4;
  const uint32_t blocks[] = {4, 12, 20, 28};
  const std::vector<uint8_t> flags(256, 0);
  RecordingPortSink sink;
  uint32_t a = 9, b = 0, usable = 0, count = 0;
  std::vector<uint8_t> list(16), map(256);
  ASSERT_EQ(img->ScanSampleBlocks(&sink, &port, blocks, 4, flags.data(), 256, &a, &b, &usable,
                                  list.data(), &count, map.data()),
            0);
  EXPECT_EQ(list, SectorMap({0, 1, 3}));
  // 7 good units x 16 pages x 3 sectors; whole pages all carry sector 2.
  EXPECT_EQ(b, 7u * 16 * 3);
  EXPECT_EQ(a, 0u);
  EXPECT_EQ(usable, 16u);
  // Per unit: the bad block's sample row reads 0xFF, a good one its base errors.
  EXPECT_EQ(img->scores[1][1][5], 0xFF);
  EXPECT_EQ(img->scores[1][0][5], 0xFF);  // sector 2 is part of every whole page
  EXPECT_EQ(sink.Count(WM_PORT_ERROR_TEXT), 0u);
}

}  // namespace
