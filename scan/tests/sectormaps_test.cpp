// Sector maps: statistics and pattern choice on sector error arrays the tests
// make, the list and its run measures, the mark helpers, the stepped run, and
// the device paths (sector writes with read-back, the two anchor searches).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "scan/tests/plain_sample_reference.h"
#include "scan/tests/sector_test_support.h"

namespace {

using sectortest::DeviceState;
using sectortest::SectorErrors;
using sectortest::WorkingState;

class SectorMapsTest : public WorkingState {};

TEST_F(SectorMapsTest, AdjustSectorMapMarksOutlierSectors) {
  // 2 samples, 4 pages, 4 sectors: sector 2 collects 5 errors per page, the
  // others 1, all under the threshold of 10.
  Make(1, 4, 4, 4);
  port.eccCnt = 10;
  SectorErrors errs(1, 2, 4, 4, 1);
  errs.SectorOfSample(0, 0, 2, 5);
  errs.SectorOfSample(0, 1, 2, 5);
  const std::vector<uint8_t> flags(256, 0);  // 256 pages in use for the allowance
  struct Case {
    int allowance;
    std::vector<uint8_t> mapIn;
    std::vector<uint8_t> mapOut;
  } cases[] = {
      // Allowance 0: any sum above the others' average is an outlier.
      {0, SectorMap({0, 1, 2, 3}), SectorMap({0, 1, 3})},
      // 16 above the average is well inside 1 x 256 pages.
      {1, SectorMap({0, 1, 2, 3}), SectorMap({0, 1, 2, 3})},
      // One used sector has no others to compare with: left as it came.
      {0, SectorMap({2}), SectorMap({2})},
  };
  for (const auto& c : cases) {
    img->settings.WriteInt("USER_CUSTOM", "ADJUST_SECTORMAP", c.allowance);
    std::vector<uint8_t> out(16, 0x55);
    uint32_t usable = 100;
    ASSERT_EQ(img->AdjustSectorMap(&port, 2, flags.data(), c.mapIn.data(), out.data(),
                                   errs.bytes.data(), 4, &usable),
              1);
    EXPECT_EQ(out, c.mapOut) << c.allowance;
    uint32_t zeros = 0;
    for (int s = 0; s < 4; ++s) zeros += c.mapOut[s] == 0;
    EXPECT_EQ(usable, 100 + zeros);  // grows, never reset
  }
  uint32_t usable = 0;
  std::vector<uint8_t> out(16);
  const auto in = SectorMap({0});
  EXPECT_EQ(img->AdjustSectorMap(&port, 65, flags.data(), in.data(), out.data(), errs.bytes.data(),
                                 4, &usable),
            -1);
  EXPECT_EQ(img->AdjustSectorMap(&port, 2, nullptr, in.data(), out.data(), errs.bytes.data(), 4,
                                 &usable),
            -1);
}

TEST_F(SectorMapsTest, AdjustSectorMapOnlyCountsGoodBlocks) {
  // Sample 1 has a used sector above the threshold: it is not a good block and
  // its sums do not count; the outlier of the one good block marks (1 x 8 > 1).
  Make(1, 4, 4, 4);
  port.eccCnt = 10;
  SectorErrors errs(1, 2, 4, 4, 1);
  errs.SectorOfSample(0, 0, 3, 6);
  errs.At(0, 1, 0, 0) = 50;
  img->settings.WriteInt("USER_CUSTOM", "ADJUST_SECTORMAP", 0);
  const std::vector<uint8_t> flags(256, 0);
  const auto in = SectorMap({0, 1, 2, 3});
  std::vector<uint8_t> out(16);
  uint32_t usable = 0;
  ASSERT_EQ(img->AdjustSectorMap(&port, 2, flags.data(), in.data(), out.data(), errs.bytes.data(),
                                 4, &usable),
            1);
  EXPECT_EQ(out, SectorMap({0, 1, 2}));
}

TEST_F(SectorMapsTest, PatternChoiceTakesTheBestPatternOrTheUnionOfTheTwoBest) {
  // Blocks lose sector 3 or sector 2 on every page; a clean block makes the
  // third pattern, and only then is the union of the two best tried.
  struct Case {
    std::vector<int> badSector;  // per sample, -1 = clean
    bool halving;
    std::vector<uint8_t> map;
    uint32_t figure;
  } cases[] = {
      // {3}: blocks 0, 3, 4 x 4 pages x 3 sectors = 36; {2}: 36 (found later);
      // union {2, 3}: 5 blocks x 4 pages x 2 sectors = 40 wins.
      {{3, 2, 2, 3, -1}, false, SectorMap({0, 1}), 40},
      // Two patterns only: no union, the first best stays (2 x 4 x 3).
      {{3, 2, 2, 3}, false, SectorMap({0, 1, 2}), 24},
      // One pattern; the halving rule doubles the usable sectors of the figure.
      {{3, 3}, true, SectorMap({0, 1, 2}), 2 * 4 * 3 * 2},
  };
  for (const auto& c : cases) {
    const uint32_t n = static_cast<uint32_t>(c.badSector.size());
    Make(1, 8, 4, 4);
    if (c.halving) port.eccMode = 4;
    SectorErrors errs(1, n, 4, 4, 0);
    for (uint32_t i = 0; i < n; ++i)
      if (c.badSector[i] >= 0) errs.SectorOfSample(0, i, c.badSector[i], 30);
    const std::vector<uint8_t> flags(256, 0);
    std::vector<uint8_t> map(16), pageMap(256);
    uint32_t count = 0, figure = 0;
    ASSERT_EQ(img->SelectSectorPattern(&port, n, errs.bytes.data(), 4, flags.data(), map.data(),
                                       &count, &figure, pageMap.data()),
              0);
    EXPECT_EQ(map, c.map);  // sectors past the page's 4 are never listed
    EXPECT_EQ(count, 16u);
    EXPECT_EQ(figure, c.figure);
    EXPECT_EQ(pageMap[0], 0);
    EXPECT_EQ(pageMap[4], 0xFF);
  }
}

TEST_F(SectorMapsTest, PatternChoiceAgreesWithRescoringTheRowsPerPattern) {
  // Noisy samples with many distinct patterns: the choice must be what
  // rescoring the rows by each pattern and choosing a page map there gives,
  // worked out by a plain reference that shares no code with the scan.
  struct Case {
    uint32_t chips, samples, pages, sectors, eccCnt, noisePermille;
  } cases[] = {{1, 6, 8, 4, 2, 300}, {2, 4, 16, 8, 3, 150}, {1, 8, 12, 6, 1, 500},
               {2, 3, 32, 16, 4, 80},
               // Many units: shared and nested page maps, ties between them.
               {2, 16, 6, 4, 1, 60}, {4, 16, 16, 16, 3, 120},
               // Units past one and two words of 64, and few pages lost.
               {4, 24, 12, 6, 1, 40}, {4, 40, 8, 5, 2, 150}, {4, 64, 6, 4, 2, 8}};
  uint32_t seed = 5;
  for (const auto& c : cases) {
    Make(c.chips, std::max(16u, c.samples), c.pages, c.sectors);
    port.eccCnt = c.eccCnt;
    SectorErrors errs(c.chips, c.samples, c.pages, c.sectors, 0);
    for (auto& e : errs.bytes) {
      seed = seed * 1103515245u + 12345u;
      e = ((seed >> 16) % 1000) < c.noisePermille ? 9 : static_cast<uint8_t>((seed >> 8) % 3);
    }
    std::vector<uint8_t> flags(256, 0);
    flags[1] = 1;
    std::vector<uint8_t> map(16), pageMap(256);
    uint32_t count = 0, figure = 0;
    ASSERT_EQ(img->SelectSectorPattern(&port, c.samples, errs.bytes.data(), c.sectors,
                                       flags.data(), map.data(), &count, &figure, pageMap.data()),
              0);

    // Reference: the choice written out plainly, on its own page-map choice.
    plainref::Sample sample(c.chips, c.samples, c.pages, c.sectors, errs.bytes.data(), flags.data(),
                            port.controllerType, port.eccMode);
    const plainref::SectorChoice chosen = plainref::ChooseSectors(sample, c.eccCnt);
    EXPECT_EQ(map, chosen.sectorMap) << c.sectors;
    EXPECT_EQ(figure, chosen.figure) << c.sectors;
    EXPECT_EQ(pageMap, chosen.pageMap) << c.sectors;
  }
}

TEST_F(SectorMapsTest, PatternPageMapTiesGoToTheMapFoundFirst) {
  // One sector per page; bad pages per sample. Both maps of a case have the
  // same figure, and the one of the earlier sample must win.
  struct Case {
    uint32_t pages;
    std::vector<std::vector<uint32_t>> badPages;  // per sample
    std::vector<uint32_t> map;
    uint32_t figure;
  } cases[] = {
      // {0, 1} x 1 block against {1, 2} x 1 block.
      {3, {{2}, {0}}, {0, 1}, 2},
      // {0, 1} on all 3 blocks (6) against the wider {0, 1, 2} on 2 (6).
      {4, {{2, 3}, {3}, {3}}, {0, 1}, 6},
  };
  for (const auto& c : cases) {
    const uint32_t n = static_cast<uint32_t>(c.badPages.size());
    Make(1, 4, c.pages, 1);
    SectorErrors errs(1, n, c.pages, 1, 0);
    for (uint32_t i = 0; i < n; ++i)
      for (uint32_t p : c.badPages[i]) errs.At(0, i, p, 0) = 30;
    const std::vector<uint8_t> flags(256, 0);
    std::vector<uint8_t> map(16), pageMap(256), refMap(256);
    uint32_t count = 0, figure = 0, good = 0, pages = 0;
    ASSERT_EQ(img->SelectSectorPattern(&port, n, errs.bytes.data(), 1, flags.data(), map.data(),
                                       &count, &figure, pageMap.data()),
              0);
    std::vector<uint8_t> expect(256, 0xFF);
    for (uint32_t p : c.map) expect[p] = 0;
    EXPECT_EQ(pageMap, expect) << c.pages;
    EXPECT_EQ(figure, c.figure);
    ASSERT_EQ(img->PageMapForPattern(&port, n, errs.bytes.data(), 1, flags.data(), map.data(),
                                     refMap.data(), &good, &pages),
              0);
    EXPECT_EQ(refMap, expect) << c.pages;
  }
}

TEST_F(SectorMapsTest, PatternChoiceRunsTheAdjustmentWhenSwitchedOn) {
  Make(1, 8, 4, 4);
  port.eccCnt = 10;
  SectorErrors errs(1, 2, 4, 4, 1);
  errs.SectorOfSample(0, 0, 1, 6);
  errs.SectorOfSample(0, 1, 1, 6);
  const std::vector<uint8_t> flags(256, 0);
  std::vector<uint8_t> map(16), pageMap(256);
  uint32_t count = 0, figure = 0;
  ASSERT_EQ(img->SelectSectorPattern(&port, 2, errs.bytes.data(), 4, flags.data(), map.data(),
                                     &count, &figure, pageMap.data()),
            0);
  EXPECT_EQ(map, SectorMap({0, 1, 2, 3}));
  img->adjustSectorMap = 1;
  img->settings.WriteInt("USER_CUSTOM", "ADJUST_SECTORMAP", 0);
  ASSERT_EQ(img->SelectSectorPattern(&port, 2, errs.bytes.data(), 4, flags.data(), map.data(),
                                     &count, &figure, pageMap.data()),
            0);
  EXPECT_EQ(map, SectorMap({0, 2, 3}));
  EXPECT_EQ(figure, 2u * 4 * 3);
}

TEST_F(SectorMapsTest, SelectSectorsByControllerType) {
  struct Case {
    uint32_t type;
    uint32_t eccMode;
    std::vector<uint8_t> map;
    int result;
    bool committed;
    uint8_t sector0Bad;
  } cases[] = {
      {5, 2, SectorMap({}), -2, false, 0},
      // Types 1 and 2 need sectors 0 and 1; the map is not taken.
      {1, 2, SectorMap({3}), -2, false, 1},
      {2, 2, SectorMap({0, 2, 3}), -2, false, 1},
      {1, 2, SectorMap({0, 1, 2, 3}), 0, true, 0},
      // Types outside 3..8, 11, 12 stop after taking the list.
      {9, 2, SectorMap({3}), 0, true, 0},
      // A leading run of 2, or a first sector below 3, needs no new layout.
      {7, 2, SectorMap({0, 1}), 0, true, 0},
      {7, 2, SectorMap({2, 3}), 0, true, 0},
      {5, 2, SectorMap({0, 1, 3}), 0, true, 0},
      // Under the halving rule a leading run of 1 counts 2.
      {4, 4, SectorMap({0, 2}), 0, true, 0},
  };
  for (const auto& c : cases) {
    Make(1, 16, 8, 4);
    port.controllerType = c.type;
    port.eccMode = c.eccMode;
    const std::vector<uint8_t> before(img->tableImage, img->tableImage + 1960);
    ASSERT_EQ(img->SelectSectors(nullptr, nullptr, c.map.data(), 16, &port), c.result) << c.type;
    EXPECT_EQ(port.sector0Bad, c.sector0Bad);
    EXPECT_EQ(port.sectorMapUsed, c.committed ? 1 : 0);
    EXPECT_EQ(port.sectorMapFirmware, c.committed ? 1 : 0);
    EXPECT_EQ(img->sectorFirmwareChanged, c.committed ? 1u : 0u);
    EXPECT_EQ(port.sectorLayoutRebuilt, 0);
    if (!c.committed) {
      EXPECT_EQ(std::vector<uint8_t>(img->tableImage, img->tableImage + 1960), before);
      continue;
    }
    std::vector<uint8_t> list;
    for (uint8_t s = 0; s < 16; ++s)
      if (c.map[s] == 0) list.push_back(s);
    EXPECT_EQ(img->tableImage[820], 1);
    EXPECT_EQ(img->SectorListCount(), list.size());
    EXPECT_EQ(std::vector<uint8_t>(img->SectorList(), img->SectorList() + list.size()), list);
  }
  std::vector<uint8_t> map(16, 0);
  EXPECT_EQ(img->SelectSectors(nullptr, nullptr, nullptr, 16, &port), -1);
  EXPECT_EQ(img->SelectSectors(nullptr, nullptr, map.data(), 0, &port), -1);
}

TEST_F(SectorMapsTest, SelectSectorsPutsEverythingBackWhenTheNewLayoutFails) {
  // No device answers: the anchor searches fail and nothing may stay changed.
  platform::ScriptedDisks none;
  platform::ScopedDisks scoped(none);
  for (uint32_t type : {3u, 7u}) {
    Make(1, 16, 8, 4);
    port.controllerType = type;
    port.eccMode = type == 7 ? 4 : 2;  // type 7: first sector 2 doubles to 4
    const std::vector<uint8_t> before(img->tableImage, img->tableImage + 1960);
    const auto map = SectorMap({2, 3});
    EXPECT_EQ(img->SelectSectors(nullptr, nullptr, map.data(), 16, &port), -3);
    EXPECT_EQ(std::vector<uint8_t>(img->tableImage, img->tableImage + 1960), before);
    EXPECT_EQ(port.sectorMapUsed, 0);
    EXPECT_EQ(port.sectorMapFirmware, 0);
    EXPECT_EQ(port.sectorLayoutRebuilt, 0);
    EXPECT_EQ(port.sectorsPerPage, 4u);
    EXPECT_EQ(img->sectorFirmwareChanged, 0u);
  }
}

TEST_F(SectorMapsTest, RunMeasuresOfTheList) {
  Make(1, 4, 8, 8);
  struct Case {
    std::vector<uint8_t> list;
    bool halving;
    uint32_t leading;
    int result;  // of LongestRunBelow8
    uint32_t first, length;
  } cases[] = {
      {{0, 1, 2, 3}, false, 4, 0, 0, 4},
      {{0, 1, 2, 3}, true, 8, 0, 0, 8},
      {{1, 2, 3}, false, 0, 0, 1, 3},
      // Runs 0-1, 3-5, 9-12: the longest starting below 8 is 3-5.
      {{0, 1, 3, 4, 5, 9, 10, 11, 12}, false, 2, 0, 3, 3},
      {{0, 1, 3, 4, 5, 9, 10, 11, 12}, true, 4, 0, 6, 6},
      // A tie goes to the first run.
      {{0, 1, 4, 5}, false, 2, 0, 0, 2},
      // 4 doubles to 8: no run starts below 8.
      {{4, 5}, true, 0, -3, 0, 0},
      {{}, false, 0, -3, 0, 0},
  };
  for (const auto& c : cases) {
    port.controllerType = 5;
    port.eccMode = c.halving ? 4 : 2;
    std::memset(img->SectorList(), 0, 16);
    std::copy(c.list.begin(), c.list.end(), img->SectorList());
    img->SetSectorListCount(static_cast<uint8_t>(c.list.size()));
    uint32_t leading = 99, first = 99, length = 99;
    ASSERT_EQ(img->LongestLeadingRun(&port, &leading), 0);
    EXPECT_EQ(leading, c.leading);
    ASSERT_EQ(img->LongestRunBelow8(&port, &first, &length), c.result);
    if (c.result == 0) {
      EXPECT_EQ(first, c.first);
      EXPECT_EQ(length, c.length);
    }
  }
  // A count from a broken image never reads past the 16 entries.
  img->SetSectorListCount(200);
  for (uint8_t s = 0; s < 16; ++s) img->SectorList()[s] = s;
  uint32_t leading = 0;
  ASSERT_EQ(img->LongestLeadingRun(&port, &leading), 0);
  EXPECT_EQ(leading, 16u);
}

TEST_F(SectorMapsTest, MarkListedPagesAndUnits) {
  const uint8_t list[] = {1, 3, 200};
  const uint8_t map[4] = {0, 0, 0, 7};
  uint8_t out[4] = {};
  ASSERT_EQ(img->MarkListedPages(list, 3, map, 4, out, 4), 0);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{0, 255, 0, 255}));
  EXPECT_EQ(img->MarkListedPages(list, 3, map, 4, out, 3), -2);
  EXPECT_EQ(img->MarkListedPages(nullptr, 3, map, 4, out, 4), -1);
  std::vector<uint8_t> big(300, 0), bigOut(256, 1);
  ASSERT_EQ(img->MarkListedPages(list, 3, big.data(), 300, bigOut.data(), 256), 0);
  EXPECT_EQ(bigOut[200], 255);
  EXPECT_EQ(bigOut[255], 0);

  const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  const uint8_t units[] = {1, 3, 9};
  uint8_t unitsOut[8] = {};
  ASSERT_EQ(img->MarkListedUnits(units, 3, data, 8, 2, unitsOut, 8), 0);
  EXPECT_EQ(std::vector<uint8_t>(unitsOut, unitsOut + 8),
            (std::vector<uint8_t>{1, 2, 0xFF, 0xFF, 5, 6, 0xFF, 0xFF}));
  uint8_t inPlace[6] = {1, 2, 3, 4, 5, 6};
  ASSERT_EQ(img->MarkListedUnits(units, 1, inPlace, 6, 3, inPlace, 6), 0);  // short last unit
  EXPECT_EQ(std::vector<uint8_t>(inPlace, inPlace + 6),
            (std::vector<uint8_t>{1, 2, 3, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(img->MarkListedUnits(units, 3, data, 8, 2, unitsOut, 7), -2);
  EXPECT_EQ(img->MarkListedUnits(units, 3, data, 8, 0, unitsOut, 8), -1);
}

TEST_F(SectorMapsTest, FindSteppedRun) {
  Make(1, 4, 16, 4);
  auto row = [](std::initializer_list<uint32_t> bad) {
    std::vector<uint8_t> r(16, 1);
    for (uint32_t p : bad) r[p] = 9;
    return r;
  };
  struct Case {
    std::vector<uint8_t> scores;
    uint32_t wanted;
    int result;
    uint32_t start, step;
  } cases[] = {
      {row({}), 4, 0, 0, 1},
      {row({2}), 4, 0, 3, 1},                       // moves past the failing page
      {row({0, 2, 4, 6, 8, 10, 12, 14}), 3, 0, 1, 2},  // no run at step 1
      {row({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}), 1, -2, 0, 0},
      {row({}), 17, -3, 0, 0},
      // Step 1 needs 6 in a row: none; step 2 from 0: 0, 2, ..., 10.
      {row({5, 11}), 6, 0, 0, 2},
  };
  for (const auto& c : cases) {
    uint32_t start = 99, step = 99;
    ASSERT_EQ(img->FindSteppedRun(&port, c.scores.data(), 16, c.wanted, &start, &step), c.result);
    if (c.result == 0) {
      EXPECT_EQ(start, c.start);
      EXPECT_EQ(step, c.step);
    }
  }
  // At most 10 starts per step: odd pages below 40 are bad, so step 1 gives
  // up after starts 0, 2, .., 18 and never reaches the pair at 40.
  std::vector<uint8_t> r(64, 1);
  for (uint32_t p = 1; p < 40; p += 2) r[p] = 9;
  uint32_t start = 0, step = 0;
  EXPECT_EQ(img->FindSteppedRun(&port, r.data(), 64, 2, &start, &step), 0);
  EXPECT_EQ(step, 2u);
  EXPECT_EQ(start, 0u);
}

TEST_F(SectorMapsTest, AnchorCandidatesPerControllerType) {
  std::vector<uint32_t> c(CBadTableImage_PB::kAnchorCandidates);
  const uint32_t n = CBadTableImage_PB::kAnchorCandidates;
  EXPECT_EQ(CBadTableImage_PB::MakeAnchorCandidates(1, nullptr, n), -1);
  EXPECT_EQ(CBadTableImage_PB::MakeAnchorCandidates(9, c.data(), n), -1);  // types 9, 10: own series
  EXPECT_EQ(CBadTableImage_PB::MakeAnchorCandidates(1, c.data(), n - 1), -2);
  ASSERT_EQ(CBadTableImage_PB::MakeAnchorCandidates(1, c.data(), n), 0);
  EXPECT_EQ(c[0], 31u);
  EXPECT_EQ(c[511], 16383u);
  EXPECT_EQ(c[512], 16447u);
  EXPECT_EQ(c[1024], 49279u);
  EXPECT_EQ(c[4095], 4177919u);
  ASSERT_EQ(CBadTableImage_PB::MakeAnchorCandidates(5, c.data(), n), 0);
  EXPECT_EQ(std::vector<uint32_t>(c.begin(), c.begin() + 4), (std::vector<uint32_t>{31, 62, 95, 126}));
  EXPECT_EQ(c[511], 16382u);
  EXPECT_EQ(c[512], 16447u);
  ASSERT_EQ(CBadTableImage_PB::MakeAnchorCandidates(11, c.data(), n), 0);
  EXPECT_EQ(std::vector<uint32_t>(c.begin(), c.begin() + 4), (std::vector<uint32_t>{2, 49, 96, 143}));
  EXPECT_EQ(c[512], 2u + 511 * 47 + 89);
}

TEST_F(SectorMapsTest, WriteSectorsVerifyRefusesBadArguments) {
  Make(2, 4, 8, 4);
  const std::vector<uint8_t> data(600, 1);
  struct Case {
    const uint8_t* data;
    uint32_t length;
    uint8_t chip;
    uint32_t first, sectors;
    int result;
  } cases[] = {
      {nullptr, 10, 0, 0, 0, -1},
      {data.data(), 0, 0, 0, 0, -1},
      {data.data(), 10, 2, 0, 0, -1},
      {data.data(), 10, 0, 4, 0, -1},
      {data.data(), 600, 0, 3, 0, -2},  // two sectors from sector 3 of 4
      {data.data(), 10, 0, 2, 3, -2},
  };
  for (const auto& c : cases)
    EXPECT_EQ(img->WriteSectorsVerify(&port, c.chip, 0, 5, c.data, c.length, c.first, c.sectors, 0),
              c.result);
}

// ---- on the device model ----------------------------------------------------

class SectorDeviceTest : public DeviceState {};

TEST_F(SectorDeviceTest, WriteSectorsVerifyAtBothStridesAndBothCommandPairs) {
  Attach(2, 8, 8, 4);
  std::vector<uint8_t> record(201);
  for (size_t i = 0; i < record.size(); ++i) record[i] = static_cast<uint8_t>(i * 7 + 1);
  struct Case {
    uint32_t type;
    uint8_t series;  // image byte 868
    uint32_t mode;
    uint32_t offset;
    uint8_t write, read;
  } cases[] = {
      {5, 0, 180, 2 * 556, 0xB4, 0xB3},
      {9, 1, 180, 2 * 528, 0xB4, 0xB3},
      {9, 0, 199, 2 * 556, 0xCA, 0xC9},
      {10, 3, 199, 2 * 528, 0xCA, 0xC9},
  };
  uint32_t page = 9;
  for (const auto& c : cases) {
    port.controllerType = c.type;
    img->tableImage[868] = c.series;
    disks.ClearLog();
    ASSERT_EQ(img->WriteSectorsVerify(&port, 1, page, page, record.data(), 201, 2, 1, c.mode), 0);
    const auto log = disks.Log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].cdb[0], c.write);
    EXPECT_EQ(log[1].cdb[0], c.read);
    // The chip: over the address of the sector pair, in byte 1 for 0xCA.
    EXPECT_EQ(log[0].cdb[c.write == 0xB4 ? 2 : 1], 1);
    if (c.write == 0xB4) {
      EXPECT_EQ(sectortest::SectorDevice::BE32(log[0].cdb.data() + 9), c.offset);
    }
    const auto& stored = dev.flash.at(sectortest::SectorDevice::PageKey(1, page));
    ASSERT_GE(stored.size(), c.offset + 201);
    EXPECT_TRUE(std::equal(record.begin(), record.end(), stored.begin() + c.offset)) << c.type;
    ++page;
  }
}

TEST_F(SectorDeviceTest, WriteSectorsVerifyFillsSkippedListedPagesAndReportsMismatch) {
  Attach(1, 8, 8, 4);
  img->SetModelFlag(1);
  img->pageList[0] = 1;
  img->pageList[1] = 3;
  img->pageListLength = 2;
  const std::vector<uint8_t> data(512, 0x5A);
  // Pages 8..12 of block 1: listed offsets 1 and 3 before the target get filler.
  ASSERT_EQ(img->WriteSectorsVerify(&port, 0, 8, 12, data.data(), 512, 0, 1, 180), 0);
  EXPECT_EQ(dev.flash.count(sectortest::SectorDevice::PageKey(0, 9)), 1u);
  EXPECT_EQ(dev.flash.count(sectortest::SectorDevice::PageKey(0, 11)), 1u);
  EXPECT_EQ(dev.flash.count(sectortest::SectorDevice::PageKey(0, 10)), 0u);
  EXPECT_EQ(disks.Log()[0].dataLen, 4u * 512);  // a whole page of filler

  img->SetModelFlag(0);
  dev.flipReadBack = true;
  img->scores[0][2][3] = 0;
  EXPECT_EQ(img->WriteSectorsVerify(&port, 0, 19, 19, data.data(), 512, 0, 1, 180), -8);
  EXPECT_EQ(img->scores[0][2][3], 255);
  dev.flipReadBack = false;

  struct Fail {
    uint8_t opcode;
    uint32_t mode;
    int result;
  } fails[] = {{0xB4, 180, -6}, {0xB3, 180, -7}, {0xCA, 199, -4}, {0xC9, 199, -5}};
  uint32_t page = 24;
  for (const auto& f : fails) {
    dev.failOpcode = f.opcode;
    dev.failAt = 1;
    dev.seen.clear();
    EXPECT_EQ(img->WriteSectorsVerify(&port, 0, page, page, data.data(), 512, 0, 1, f.mode),
              f.result);
    ++page;
  }
  img->SetModelFlag(1);
  dev.failOpcode = 0xB4;
  dev.failAt = 1;
  dev.seen.clear();
  EXPECT_EQ(img->WriteSectorsVerify(&port, 0, 40, 44, data.data(), 512, 0, 1, 180), -3);
}

TEST_F(SectorDeviceTest, SectorMapAnchorForTypes5And3) {
  // 64-page blocks: candidates 31, 62 (block 0), 95, 126 (block 1), ...
  Attach(1, 32, 64, 4);
  port.controllerType = 5;
  dev.BadPage(0, 0, 31);
  dev.BadPage(0, 0, 62);
  ASSERT_EQ(img->FindSectorMapAnchor(nullptr, &port, nullptr, 3), 0);
  EXPECT_EQ(img->tableImage[262], 0);
  EXPECT_EQ(img->ImageU32(263), 1u);
  EXPECT_EQ(img->ImageU32(267), 95u);
  EXPECT_EQ(dev.erasedBlocks, (std::vector<uint32_t>{0, 1, 2, 3, 1, 2, 3, 4}));

  // Types 3 and 4 also need a stepped run in one of the next 3 blocks: block 1
  // has every odd page bad, so the run there is step 2 from page 0.
  Make(1, 32, 64, 4);
  dev.Resize();
  dev.erasedBlocks.clear();
  port.controllerType = 3;
  for (uint32_t p = 1; p < 64; p += 2) dev.BadPage(0, 1, p);
  for (uint32_t p = 0; p < 64; ++p) dev.BadPage(0, 2, p);
  ASSERT_EQ(img->FindSectorMapAnchor(nullptr, &port, nullptr, 4), 0);
  EXPECT_EQ(img->ImageU32(263), 0u);
  EXPECT_EQ(img->ImageU32(267), 31u);
  EXPECT_EQ(img->ImageU32(272), 1u);
  EXPECT_EQ(img->tableImage[282], 2);
  EXPECT_EQ(img->tableImage[281], 4);
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(img->ImageU32(284 + 4 * i), 64 + 2 * i);
}

TEST_F(SectorDeviceTest, SelectSectorsRebuildsTheLayoutOfAShortLeadingRun) {
  // Type 3, ECC mode 3, only sector 1 of 4 usable: the ECC-3 count gives 2
  // sectors for the search (not halved, it differs from 4), the small code
  // area then takes 2 sectors per page and 42 / 2 = 21 system pages.
  Attach(1, 32, 64, 4);
  port.controllerType = 3;
  port.eccMode = 3;
  const auto map = SectorMap({1});
  ASSERT_EQ(img->SelectSectors(nullptr, nullptr, map.data(), 16, &port), 0);
  EXPECT_EQ(port.sectorLayoutRebuilt, 1);
  EXPECT_EQ(port.sectorMapUsed, 1);
  EXPECT_EQ(port.sectorsPerPage, 4u);  // restored after the search
  EXPECT_EQ(img->SectorListCount(), 1);
  EXPECT_EQ(img->SectorList()[0], 1);
  const auto log = disks.Log();
  const auto b9 = std::find_if(log.begin(), log.end(), [](const auto& s) { return s.cdb[0] == 0xB9; });
  ASSERT_NE(b9, log.end());
  EXPECT_EQ(b9->cdb[1], 2);  // the search ran with the ECC-3 sector count
  EXPECT_EQ(img->tableImage[280], 2);
  EXPECT_EQ(img->tableImage[283], 42);
  EXPECT_EQ(img->tableImage[281], 21);
  EXPECT_EQ(img->ImageU32(267), 31u);  // anchor: the first candidate
  EXPECT_EQ(img->ImageU32(272), 1u);   // system block: the next one
}

TEST_F(SectorDeviceTest, SectorMapAnchorFailures) {
  Attach(1, 32, 64, 4);
  port.controllerType = 6;
  // Every candidate page bad: 20 blocks are tried, then -9.
  for (uint32_t b = 0; b < 32; ++b) {
    dev.BadPage(0, b, 31);
    dev.BadPage(0, b, 62);
  }
  EXPECT_EQ(img->FindSectorMapAnchor(nullptr, &port, nullptr, 3), -9);
  EXPECT_EQ(dev.erasedBlocks.size(), 20u * 4);  // 20 distinct blocks, 4 scanned each

  struct Fail {
    uint8_t opcode;
    int result;
  } fails[] = {{0xB0, -5}, {0xB1, -6}, {0xE2, -7}};
  for (const auto& f : fails) {
    dev.failOpcode = f.opcode;
    dev.failAt = 1;
    dev.seen.clear();
    EXPECT_EQ(img->FindSectorMapAnchor(nullptr, &port, nullptr, 3), f.result);
  }
  dev.failOpcode = 0;
  // The first candidate, page 31 of 8-page blocks, lies in block 3: the 5th
  // block from the end of an 8-block chip is searched; the 4th from the end
  // (7 blocks) and the last (a chip of 4 blocks) are in the last 4: -8.
  for (const auto& [blocks, result] : {std::pair{8u, 0}, {7u, -8}, {4u, -8}}) {
    SCOPED_TRACE(blocks);
    Make(1, blocks, 8, 4);
    port.controllerType = 5;
    dev.blocks = blocks;
    dev.rowPages = dev.pages = 8;
    dev.Resize();
    dev.erasedBlocks.clear();
    EXPECT_EQ(img->FindSectorMapAnchor(nullptr, &port, nullptr, 3), result);
    const std::vector<uint32_t> scanned = result == 0 ? std::vector<uint32_t>{3, 4, 5, 6}
                                                      : std::vector<uint32_t>{};
    EXPECT_EQ(dev.erasedBlocks, scanned);
  }
  // Cell groups 2 and 5 need their GDATA record.
  port.cellGroup = 5;
  EXPECT_EQ(img->FindSectorMapAnchor(nullptr, &port, nullptr, 3), -1012);
}

class SectorAnchor712Test : public DeviceState {
 protected:
  void Prepare(uint32_t sectors, uint32_t eccMode) {
    Attach(1, 64, 64, sectors);
    port.controllerType = 7;
    port.eccMode = eccMode;
    SetList({2, 3});
    const std::string path = folder + "CFG/KR3302/PB/SCTPNORPAGES";
    std::filesystem::create_directories(path);
    std::ofstream(path + "/SCAN.BIN", std::ios::binary) << std::string(1024, '\x5A');
  }
};

TEST_F(SectorAnchor712Test, AnchorIsTheFirstCandidateWhoseSectorJMod3IsGood) {
  // 4 sectors per page, no halving. Candidates 2, 49 (block 0), 96, 143 (block 2)...
  // Candidate 0: page 2, sector 0 bad; candidate 1: page 49, sector 1 good.
  Prepare(4, 2);
  dev.Err(0, 0, 2, 0) = 30;
  ASSERT_EQ(img->FindSectorAnchor712(nullptr, &port, nullptr), 0);
  EXPECT_EQ(img->ImageU32(263), 0u);
  EXPECT_EQ(img->ImageU32(267), 49u | 1u << 30);
  EXPECT_EQ(dev.started, 1u);                                   // scan firmware loaded
  EXPECT_EQ(dev.sectorMap, SectorMap({2, 3}));                  // list sent as a map
  const auto ops = Opcodes();
  const auto firstE2 = std::find(ops.begin(), ops.end(), 0xE2);
  ASSERT_NE(firstE2, ops.end());
  // The scan key goes last before the block loop.
  EXPECT_EQ(std::count(ops.begin(), firstE2, 0xB1), 1);
}

TEST_F(SectorAnchor712Test, CellGroupPagesOfTheGdataListAreLeftOut) {
  Prepare(4, 2);
  port.cellGroup = 2;
  EXPECT_EQ(img->FindSectorAnchor712(nullptr, &port, nullptr), -1012);
  // The record of the port's own cell group is the one read.
  sectortest::WriteModelFile(folder, "GDATA.bin",
                             {sectortest::GDataRecord(5, {}), sectortest::GDataRecord(2, {2})});
  ASSERT_EQ(img->FindSectorAnchor712(nullptr, &port, nullptr), 0);  // page 2: candidate 0 left out
  EXPECT_EQ(img->ImageU32(267), 49u | 1u << 30);
  port.cellGroup = 5;  // its own scan firmware
  std::filesystem::create_directories(folder + "CFG/KR3302/PB/SCTSTPNORPAGES");
  std::filesystem::copy_file(folder + "CFG/KR3302/PB/SCTPNORPAGES/SCAN.BIN",
                             folder + "CFG/KR3302/PB/SCTSTPNORPAGES/SCAN.BIN",
                             std::filesystem::copy_options::overwrite_existing);
  ASSERT_EQ(img->FindSectorAnchor712(nullptr, &port, nullptr), 0);
  EXPECT_EQ(img->ImageU32(267), 2u) << "cell group 5 leaves no page out";
  port.cellGroup = 2;
  // A broken length reads at most the list.
  sectortest::WriteModelFile(folder, "GDATA.bin", {sectortest::GDataRecord(2, {2}, 250)});
  ASSERT_EQ(img->FindSectorAnchor712(nullptr, &port, nullptr), 0);
}

TEST_F(SectorAnchor712Test, HalvedPagesOfTwoSectorsNeverReadSectorTwo) {
  // 4 sectors halved to 2: candidates with j mod 3 = 2 are skipped (sector 2
  // of a two-sector page would be the next page's sector 0).
  Prepare(4, 4);
  dev.sectors = 4;
  // Candidate 0 (page 2, sector 0) and 1 (page 49, sector 1) bad; candidate 2
  // is page 96 = block 1 page 32 with j mod 3 = 2: skipped even though page 33's
  // sector 0 (what a wrong read would see) is good. Candidate 3 (143 = block 2
  // page 15, sector 0) wins.
  dev.Err(0, 0, 2, 0) = 30;
  dev.Err(0, 0, 49, 1) = 30;
  ASSERT_EQ(img->FindSectorAnchor712(nullptr, &port, nullptr), 0);
  EXPECT_EQ(img->ImageU32(263), 2u);
  EXPECT_EQ(img->ImageU32(267), 143u);
}

TEST_F(SectorAnchor712Test, FailuresOfTheSearch) {
  Prepare(4, 2);
  for (uint32_t b = 0; b < 64; ++b)
    for (uint32_t p = 0; p < 64; ++p) dev.BadPage(0, b, p);
  // Candidates past 255 never qualify: the search stops there.
  EXPECT_EQ(img->FindSectorAnchor712(nullptr, &port, nullptr), -10);
  EXPECT_EQ(dev.erasedBlocks.size(), 256u);
  struct Fail {
    uint8_t opcode;
    uint32_t at;
    int result;
  } fails[] = {{0xB9, 1, -2}, {0xA2, 3, -3}, {0xB0, 1, -4}, {0xB1, 1, -5}, {0xE2, 1, -6}};
  for (const auto& f : fails) {
    dev.failOpcode = f.opcode;
    dev.failAt = f.at;
    dev.seen.clear();
    EXPECT_EQ(img->FindSectorAnchor712(nullptr, &port, nullptr), f.result) << int(f.opcode);
  }
}

}  // namespace

namespace {

class SectorEmulatorTest : public sectortest::EmulatorState {};

TEST_F(SectorEmulatorTest, SectorWritesReadBackAtTheirColumn) {
  // A KR3302 v2 disk: the 528-byte layout is its own.
  auto config = disktest::SmallConfig(9);
  Boot(config);
  port.controllerType = 5;
  // The callers of the writer send the boot-record scan options first.
  ASSERT_TRUE(disktest::Ecc(*disk, 3).Good());
  std::vector<uint8_t> record(201);
  for (size_t i = 0; i < record.size(); ++i) record[i] = static_cast<uint8_t>(i ^ 0x5A);
  // Both command pairs at both strides, at sector 1 of pages on chip 1.
  ASSERT_EQ(img->WriteSectorsVerify(&port, 1, 33, 33, record.data(), 201, 1, 1, 180), 0);
  ASSERT_EQ(img->WriteSectorsVerify(&port, 1, 34, 34, record.data(), 201, 1, 1, 199), 0);
  port.controllerType = 9;
  img->tableImage[868] = 1;  // the 528-byte series
  ASSERT_EQ(img->WriteSectorsVerify(&port, 1, 35, 35, record.data(), 201, 1, 1, 180), 0);
  ASSERT_EQ(img->WriteSectorsVerify(&port, 1, 36, 36, record.data(), 201, 1, 1, 199), 0);
  // The page is programmed once: a second write of it fails and says so.
  EXPECT_NE(img->WriteSectorsVerify(&port, 1, 33, 33, record.data(), 201, 1, 1, 180), 0);
}

TEST_F(SectorEmulatorTest, Anchor712SkipsPlacedBadBlocksAndUnlistedSectors) {
  auto config = disktest::SmallConfig(7);
  // Candidate 2 (96 = block 6 page 0) would take sector 2; block 6 is placed
  // bad, so candidate 5 (237 = block 14 page 13, sector 2) is the anchor.
  config.errors.grownBadBlocks = {0u << 24 | 6};
  Boot(config);
  port.eccMode = 2;
  SetList({2, 3});
  ShipScanFile("CFG/KR3302/PB/SCTPNORPAGES");
  ASSERT_EQ(img->FindSectorAnchor712(nullptr, &port, nullptr), 0);
  EXPECT_EQ(img->tableImage[262], 0);
  EXPECT_EQ(img->ImageU32(263), 14u);
  EXPECT_EQ(img->ImageU32(267), 237u | 2u << 30);
}

TEST_F(SectorEmulatorTest, SectorMapAnchorFindsASteppedSystemRun) {
  auto config = disktest::SmallConfig(3);
  // Candidates 31 (block 1 page 15) and 62 (block 3 page 14): block 1 is bad,
  // so the anchor is block 3; of blocks 4..6 the first good one holds the run.
  config.errors.grownBadBlocks = {0u << 24 | 1, 0u << 24 | 4};
  Boot(config);
  port.eccCnt = 6;
  ASSERT_EQ(img->FindSectorMapAnchor(nullptr, &port, nullptr, 5), 0);
  EXPECT_EQ(img->ImageU32(263), 3u);
  EXPECT_EQ(img->ImageU32(267), 62u);
  EXPECT_EQ(img->ImageU32(272), 5u);
  EXPECT_EQ(img->tableImage[281], 5);
  EXPECT_EQ(img->tableImage[282], 1);
  EXPECT_EQ(img->ImageU32(284), 5u * 16);
}

}  // namespace
