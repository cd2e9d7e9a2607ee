// The scan passes on an emulated KR3301 with weak pages, factory-bad and
// grown-bad blocks, held against the seeded profile's own model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "device/portmessages.h"
#include "emulator/faultplan.h"
#include "emulator/nandarray.h"
#include "emulator/tests/scan_expectation.h"
#include "firstfamily/tests/firstfamily_testutil.h"
#include "firstfamily/tests/passes_testutil.h"

namespace {

using fftest::EmulatedDisk;
using fftest::Geometry;

constexpr uint32_t kChips = 2, kBlocks = 40, kPages = 16, kSpp = 4, kEcc = 4;

emulator::DiskConfig Config(bool weakPages) {
  emulator::DiskConfig c = fftest::FirstFamilyConfig(1, kChips, kBlocks, kPages, kSpp);
  c.seed = 7;
  c.errors.factoryBadBlocks = {5, 1u << 24 | 17};
  c.errors.grownBadBlocks = {22};
  if (weakPages) c.errors.weakPagePermille = 40;
  return c;
}

// What a pass must find: bad blocks (they do not erase) at 239 in every entry;
// other blocks at their worst page's value (ECC mode 3 of the KR3301's ROM,
// one-sector units), kept when at the limit or above.
struct Model {
  std::vector<uint8_t> levels;               // chip x blocks
  std::vector<std::vector<uint8_t>> values;  // per block, its pages
  uint32_t histogram[24] = {};
  // fromValues: the pass reads page values; else only the bad blocks count.
  explicit Model(const emulator::DiskConfig& c, bool fromValues = true) {
    emulator::NandArray nand(c);
    const uint32_t unit = benchtest::EccUnitSectors(c, 3);
    for (uint32_t chip = 0; chip < kChips; ++chip)
      for (uint32_t b = 0; b < kBlocks; ++b) {
        std::vector<uint8_t> v(kPages, 239);
        uint8_t level = 239;
        if (!benchtest::ProfileBad(nand, chip, b)) {
          level = 0;
          for (uint32_t p = 0; p < kPages && fromValues; ++p) {
            v[p] = benchtest::ExpectedPageScore(nand, kSpp, unit, chip, b, p);
            level = std::max(level, v[p]);
          }
        }
        for (uint32_t k = 0; k < 24 && k < level; ++k) ++histogram[k];
        levels.push_back(level < kEcc ? 0 : level);
        values.push_back(v);
      }
  }
};

class EmulatedPasses : public ::testing::Test {
 protected:
  void Run(bool weakPages, CBadTableImage::Handle* h) {
    disk_.reset();  // one bench at a time serves the platform
    disk_ = std::make_unique<EmulatedDisk>(Config(weakPages));
    *h = disk_->Open();
    ASSERT_GT(*h, 0);
    fftest::Probe probe;
    ASSERT_TRUE(fftest::RunScanCode(probe, *h, 1));
  }
  void ExpectModel(CBadTableImage& t, const PortRecord& g, const Model& m, bool values) {
    for (uint32_t chip = 0; chip < kChips; ++chip)
      for (uint32_t b = 0; b < kBlocks; ++b) {
        const size_t i = chip * kBlocks + b;
        EXPECT_EQ(*t.GetLevelRow(chip, b), m.levels[i]) << chip << "/" << b;
        if (!values) continue;
        const uint8_t* v = t.GetPageValues(chip, b, kPages);
        EXPECT_EQ(std::vector<uint8_t>(v, v + kPages), m.values[i]) << chip << "/" << b;
      }
    for (uint32_t k = 0; k < 24; ++k) EXPECT_EQ(t.GetHistogram(k), m.histogram[k]) << k;
    EXPECT_EQ(g.badBlockCount, m.histogram[kEcc]);
  }
  std::unique_ptr<EmulatedDisk> disk_;
};

TEST_F(EmulatedPasses, DeviceSidePassesFindTheProfile) {
  using PassFn = int (CBadTableImage::*)(CBadTableImage::Handle, PortRecord*, PortMessageSink*,
                                         uint32_t, uint32_t);
  const Model model(Config(true));
  ASSERT_GT(model.histogram[kEcc], 3u);  // weak pages beyond the bad blocks
  for (PassFn fn : {&CBadTableImage::ScanWithErrorData, &CBadTableImage::ScanThreePhases,
                    &CBadTableImage::ScanEightPatterns, &CBadTableImage::ScanWithErrorDataShuffled,
                    &CBadTableImage::ScanWithPageRead}) {
    CBadTableImage::Handle h = -1;
    Run(true, &h);
    PortRecord g = Geometry(kChips, kBlocks, kPages, kSpp);
    passtest::Table t(g);
    ASSERT_EQ((t.*fn)(h, &g, nullptr, 0, kEcc), 1);
    ExpectModel(t, g, model, true);
    EXPECT_EQ(disk_->Disk().Stats().checkConditions, 0u);
  }
}

// The random-page passes count levels in entries 0..7 only; a bad block
// counts at every level.
TEST_F(EmulatedPasses, RandomPagePassesCountTheFirstEightLevels) {
  using PassFn = int (CBadTableImage::*)(CBadTableImage::Handle, PortRecord*, PortMessageSink*,
                                         uint32_t, uint32_t);
  Model model(Config(true));
  const uint32_t bad = 3;
  for (uint32_t k = 8; k < 24; ++k) model.histogram[k] = bad;
  for (PassFn fn : {&CBadTableImage::ScanRandomPage, &CBadTableImage::ScanRandomPageTwoPass,
                    &CBadTableImage::ScanRandomPageSeeded, &CBadTableImage::ScanSeededNoData}) {
    CBadTableImage::Handle h = -1;
    Run(true, &h);
    PortRecord g = Geometry(kChips, kBlocks, kPages, kSpp);
    passtest::Table t(g);
    RecordingPortSink sink;
    ASSERT_EQ((t.*fn)(h, &g, &sink, 0, kEcc), 1);
    ExpectModel(t, g, model, true);
    char text[64];
    std::snprintf(text, sizeof text, "%4u %4u %4u %4u %4u %4u %4u %4u", model.histogram[0],
                  model.histogram[1], model.histogram[2], model.histogram[3], model.histogram[4],
                  model.histogram[5], model.histogram[6], model.histogram[7]);
    EXPECT_EQ(passtest::Progress(sink).back().text, text);
  }
}

// A block of 256 pages goes to the exact read in two halves of 128.
TEST_F(EmulatedPasses, ExactReadReadsLargeBlocksWhole) {
  disk_.reset();
  emulator::DiskConfig c = fftest::FirstFamilyConfig(1, 1, 16, 256, kSpp);
  c.seed = 3;
  c.errors.weakPagePermille = 20;
  disk_ = std::make_unique<EmulatedDisk>(c);
  const CBadTableImage::Handle h = disk_->Open();
  fftest::Probe probe;
  ASSERT_TRUE(fftest::RunScanCode(probe, h, 1));
  PortRecord g = Geometry(1, 16, 256, kSpp);
  passtest::Table t(g);
  ASSERT_EQ(t.ScanWithExactRead(h, &g, nullptr, 0, kEcc), 1);
  emulator::NandArray nand(c);
  const uint32_t unit = benchtest::EccUnitSectors(c, 3);
  uint32_t weakBlocks = 0;
  for (uint32_t b = 0; b < 16; ++b) {
    const uint8_t* v = t.GetPageValues(0, b, 256);
    uint8_t worst = 0;
    for (uint32_t p = 0; p < 256; ++p) {
      const uint8_t want = benchtest::ExpectedPageScore(nand, kSpp, unit, 0, b, p);
      ASSERT_EQ(v[p], want) << b << "/" << p;
      worst = std::max(worst, want);
    }
    // Past the limit: bad (239); else under it, 0.
    EXPECT_EQ(*t.GetLevelRow(0, b), worst > kEcc ? 239 : worst < kEcc ? 0 : worst) << b;
    weakBlocks += worst > kEcc;
  }
  EXPECT_GT(weakBlocks, 0u);
  EXPECT_EQ(t.GetHistogram(23), weakBlocks);
}

TEST_F(EmulatedPasses, MarkerPassesFindTheBadBlocks) {
  const Model model(Config(false), false);
  struct Case {
    const char* name;
    int (CBadTableImage::*fn)(CBadTableImage::Handle, PortRecord*, PortMessageSink*, uint32_t,
                              uint32_t);
    bool trailingBlank;
  } cases[] = {
      {"ScanMarkersOnly", &CBadTableImage::ScanMarkersOnly, true},
      {"ScanMarkersWithLevels", &CBadTableImage::ScanMarkersWithLevels, false},
      {"ScanFactoryMarks", &CBadTableImage::ScanFactoryMarks, false},
  };
  for (const Case& c : cases) {
    CBadTableImage::Handle h = -1;
    Run(false, &h);
    PortRecord g = Geometry(kChips, kBlocks, kPages, kSpp);
    passtest::Table t(g);
    RecordingPortSink sink;
    ASSERT_EQ((t.*c.fn)(h, &g, &sink, 3, kEcc), 1) << c.name;
    ExpectModel(t, g, model, false);
    const auto progress = passtest::Progress(sink);
    ASSERT_FALSE(progress.empty());
    // Three bad blocks at every level.
    std::string all = "*   3";
    for (int k = 1; k < 24; ++k) all += "    3";
    EXPECT_EQ(progress.back().text, c.trailingBlank ? all + " " : "*3") << c.name;
    EXPECT_EQ(progress.back().slot, 3);
    EXPECT_EQ(progress.back().percent, 100);
  }
}

TEST_F(EmulatedPasses, RandomOrderMarksTheBlockThatReadsWrong) {
  CBadTableImage::Handle h = -1;
  Run(false, &h);
  // Every read of block 9 comes back with a byte changed.
  emulator::Fault wrong;
  wrong.kind = emulator::Fault::Kind::kWrongData;
  wrong.opcode = 0xB3;
  wrong.address = 9 * kPages;
  wrong.corruptOffset = 1000;
  disk_->Disk().InjectFault(wrong);
  PortRecord g = Geometry(kChips, kBlocks, kPages, kSpp);
  passtest::Table t(g);
  ASSERT_EQ(t.ScanRandomOrder(h, &g, nullptr, 0, kEcc), 1);
  Model model(Config(false), false);
  // The read names its chip in byte 2: the fault's address is chip 0's block 9 only.
  model.levels[9] = 239;
  for (uint32_t k = 0; k < 24; ++k) ++model.histogram[k];
  ExpectModel(t, g, model, false);
}

}  // namespace

namespace {

// The emulated disk answers every command of every pass in this family's
// forms: each pass runs to its end without a refusal, and finds the bad blocks.
TEST_F(EmulatedPasses, EveryPassRunsOnTheDisk) {
  using PassFn = int (CBadTableImage::*)(CBadTableImage::Handle, PortRecord*, PortMessageSink*,
                                         uint32_t, uint32_t);
  const std::pair<const char*, PassFn> passes[] = {
      {"ScanWithExactRead", &CBadTableImage::ScanWithExactRead},
      {"ScanRandomPage", &CBadTableImage::ScanRandomPage},
      {"ScanRandomPageTwoPass", &CBadTableImage::ScanRandomPageTwoPass},
      {"ScanRandomPageSeeded", &CBadTableImage::ScanRandomPageSeeded},
      {"ScanSeededNoData", &CBadTableImage::ScanSeededNoData},
      {"ScanModePattern", &CBadTableImage::ScanModePattern},
      {"ScanCopyPairs", &CBadTableImage::ScanCopyPairs},
      {"TestBlocksWithDumps", &CBadTableImage::TestBlocksWithDumps},
      {"FindMismatch", &CBadTableImage::FindMismatch},
  };
  for (const auto& [name, fn] : passes) {
    fftest::ScopedFolder folder("emulated_passes");
    CBadTableImage::Handle h = -1;
    Run(false, &h);
    PortRecord g = Geometry(kChips, kBlocks, kPages, kSpp);
    passtest::Table t(g);
    ASSERT_EQ((t.*fn)(h, &g, nullptr, 0, kEcc), 1) << name;
    EXPECT_EQ(disk_->Disk().Stats().checkConditions, 0u) << name;
    const bool judges =
        std::string(name) != "TestBlocksWithDumps" && std::string(name) != "FindMismatch";
    if (judges) {
      EXPECT_EQ(*t.GetLevelRow(0, 5), 239) << name;
      EXPECT_EQ(*t.GetLevelRow(1, 17), 239) << name;
      EXPECT_EQ(*t.GetLevelRow(0, 22), 239) << name;
      EXPECT_EQ(t.GetHistogram(23), 3u) << name;
    }
    // Nothing differed: no dump.
    EXPECT_FALSE(std::filesystem::exists(folder.Path() + "LOG")) << name;
  }
}

}  // namespace
