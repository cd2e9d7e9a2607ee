// The page-model test on emulated disks (strict protocol) whose seeded error
// profiles separate the models: the model each strategy picks, the paired-page
// and disturb checks, each retry and the three-sector fallback, and the format
// modes that choose or load a model, end to end.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "device/portmessages.h"
#include "emulator/nandarray.h"
#include "emulator/tests/scan_expectation.h"
#include "scan/tests/sector_test_support.h"

namespace {

namespace fs = std::filesystem;
using emulator::DiskConfig;

constexpr uint32_t kBlocks = 64, kPages = 32, kSpp = 4;
const char* const kScanFolder = "CFG/KR3302/PB/SCTPNORPAGES";
const char* const kThreeSectorFolder = "CFG/KR3302/PB/3SECTORS";

// The page map of a shipped model, from its pattern in cfg/modeldata.txt.
std::vector<uint8_t> ModelMap(const std::string& pattern) {
  std::vector<uint8_t> map(256);
  for (size_t p = 0; p < 256; ++p) map[p] = pattern[p % pattern.size()] == 'U' ? 0 : 0xFF;
  return map;
}

class ModelsOnDisk : public sectortest::EmulatorState {
 protected:
  void SetUp() override {
    const std::string shipped = platform::Paths::ProgramDir() + "ENCRYPT/MD/";
    EmulatorState::SetUp();
    fs::create_directories(folder + "ENCRYPT/MD");
    for (const char* f : {"MTDATA.bin", "GDATA.bin"})
      fs::copy_file(shipped + f, folder + "ENCRYPT/MD/" + f);
  }

  static DiskConfig Config(uint32_t chips = 1) {
    DiskConfig c = disktest::SmallConfig(5);
    c.chips = chips;
    c.blocksPerChip = kBlocks;
    c.pagesPerBlock = kPages;
    c.sectorsPerPage = kSpp;
    c.seed = 21;
    c.strictProtocol = true;  // a sector list where the map belongs is refused
    return c;
  }
  // MLC upper (odd) pages far past what any threshold of the search reaches.
  static DiskConfig Paired(uint32_t chips = 1) {
    DiskConfig c = Config(chips);
    c.errors.pairedPageWeakness = true;
    c.errors.pairedPageExtra = 20;
    return c;
  }

  void Start(const DiskConfig& c) {
    config = c;
    Boot(c);
    port.eccMode = 2;
    port.eccCnt = 8;
    port.eccStep = 6;  // the sample's threshold search reaches 14
    port.cellGroup = c.cellGroup;
    port.cycleTime = 1;
    ShipScanFile(kScanFolder);
    ShipScanFile("CFG/KR3302/PB/SCTSTPNORPAGES");
    ShipScanFile(kThreeSectorFolder, threeSectorImage);
    raw->log.clear();
  }

  // Commands of the run.
  std::vector<const sectortest::OneVirtualDisk::Sent*> Sent(uint8_t op) const {
    std::vector<const sectortest::OneVirtualDisk::Sent*> out;
    for (const auto& s : raw->log)
      if (s.cdb[0] == op) out.push_back(&s);
    return out;
  }
  // Models whose sample was scanned: a sample scan alone sets the cache flag
  // (0x20) in the scan options before its result reads.
  uint32_t SampleScans() const {
    uint32_t scans = 0;
    for (const auto* s : Sent(0xEC))
      if (s->cdb[7] & 0x20) ++scans;
    return scans;
  }
  std::vector<std::vector<uint8_t>> SectorMapsSent() const {
    std::vector<std::vector<uint8_t>> out;
    for (const auto* s : Sent(0xA2))
      if (s->cdb[1] == 'Z' && s->dataLen == 16) out.push_back(s->out);
    return out;
  }
  const sectortest::OneVirtualDisk::Sent* Last(uint8_t op) const {
    const auto all = Sent(op);
    return all.empty() ? nullptr : all.back();
  }

  uint8_t Expected(uint32_t chip, uint32_t block, uint32_t page, uint32_t eccMode) const {
    const emulator::NandArray nand(config);
    return benchtest::ExpectedPageScore(nand, config.sectorsPerPage,
                                        benchtest::EccUnitSectors(config, eccMode), chip, block, page);
  }
  // The full scan ran with this page map: left-out pages report nothing, the
  // others what the profile gives (every other block only, with alternate
  // blocks).
  void ExpectScannedWith(const std::vector<uint8_t>& map, bool alternate = false) const {
    const emulator::NandArray nand(config);
    const uint32_t unit = benchtest::EccUnitSectors(config, port.eccMode);
    for (uint32_t c = 0; c < config.chips; ++c)
      for (uint32_t b = 0; b < kBlocks; ++b)
        for (uint32_t p = 0; p < kPages; ++p) {
          const bool untested = map[p] != 0 || (alternate && b % 2 == 1);
          ASSERT_EQ(img->scores[c][b][p],
                    untested ? 0xFF
                             : benchtest::ExpectedPageScore(nand, config.sectorsPerPage, unit, c, b, p))
              << "chip " << c << " block " << b << " page " << p;
        }
  }

  // The geometry a scan sends first: the checks and the read-only scan run
  // after one and do not send it themselves.
  void SendGeometry() {
    ASSERT_EQ(img->SetFlashParam(port.hDevice, uint8_t(config.sectorsPerPage), kPages,
                                 uint16_t(config.blocksPerChip), 1, 0, 0, 0, 0, 1, kPages, 0),
              1);
  }

  DiskConfig config;
  RecordingPortSink sink;
  std::vector<uint8_t> threeSectorImage = disktest::ScanImage("HGFEDCBAKR3308V1", 6);
};

// Which model each strategy picks on clean and on paired-page flash.
TEST_F(ModelsOnDisk, EachStrategyPicksTheModelTheProfileImplies) {
  struct Case {
    const char* what;
    bool paired;
    uint32_t chips, priority;
    uint8_t model;
    const char* pattern;
    uint32_t sampleScans;
  } cases[] = {
      // Capacity first: every page beats any part of them.
      {"clean, capacity first", false, 1, 0, 5, "U", 7},
      // The lower pages alone: model 5's best map and model 1 tie; the lower id wins.
      {"paired, capacity first", true, 1, 0, 1, "U-", 7},
      // Mode groups first: model 5 passes its 80 % at once.
      {"clean, mode first", false, 1, 1, 5, "U", 1},
      // Model 5 keeps 50 % of its pages; 10 and 11 (mode 1) too few; model 1 all.
      {"paired, mode first", true, 1, 1, 1, "U-", 5},
      // The same on two chips: the share divides by every chip's samples, or
      // model 5 would pass at "100 %".
      {"paired, mode first, two chips", true, 2, 1, 1, "U-", 5},
      // A setting past the two strategies takes the default one.
      {"paired, priority 2", true, 1, 2, 1, "U-", 7},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Start(k.paired ? Paired(k.chips) : Config(k.chips));
    port.priorityOption = k.priority;
    port.pageModelId = -1;
    ASSERT_EQ(img->TestPageModels(&sink, &port), 0);
    EXPECT_EQ(port.pageModelId, k.model);
    EXPECT_EQ(img->ModelFlag(), k.model == 5 ? 1u : 0u) << "model 5 asks for paired-page pre-writes";
    EXPECT_EQ(SampleScans(), k.sampleScans);
    EXPECT_EQ(port.alternateBlocks, 0);
    EXPECT_EQ(port.eccMode, 2u);
    EXPECT_EQ(port.sectorsPerPage, kSpp);
    ExpectScannedWith(ModelMap(k.pattern));
    EXPECT_TRUE(SectorMapsSent().empty());
  }
}

// Erasing an odd block's neighbour pushes the even blocks past 24: the model
// test then scans every second block only.
TEST_F(ModelsOnDisk, NeighbourDisturbTurnsOnAlternateBlocks) {
  DiskConfig c = Config();
  c.errors.neighbourDisturbPermille = 1000;
  Start(c);
  ASSERT_EQ(img->TestPageModels(&sink, &port), 0);
  EXPECT_EQ(port.pageModelId, 5);
  EXPECT_EQ(port.alternateBlocks, 1);
  ExpectScannedWith(ModelMap("U"), true);
}

// Sector 3 fails on every page: no whole page is usable, the sector list of
// model 5 (every page, three sectors) wins, goes to the device as a map after
// the firmware reload, and the full scan measures the three sectors only.
// Under ECC units of two sectors (mode 4) the retry at mode 3 keeps sector 2.
TEST_F(ModelsOnDisk, ClusteredBadSectorsTakeTheSectorRoute) {
  for (uint32_t eccMode : {2u, 4u}) {
    SCOPED_TRACE(eccMode);
    DiskConfig c = Config();
    c.errors.weakSectorPositions = {3};
    Start(c);
    port.eccMode = eccMode;
    const size_t downloads = Sent(0xA4).size();
    ASSERT_EQ(img->TestPageModels(&sink, &port), 0);
    EXPECT_EQ(port.pageModelId, 5);
    EXPECT_EQ(port.eccMode, eccMode == 4 ? 3u : 2u);
    EXPECT_EQ(port.sectorMapUsed, 1);
    EXPECT_EQ(img->SectorListCount(), 3);
    EXPECT_EQ(std::vector<uint8_t>(img->SectorList(), img->SectorList() + 4),
              (std::vector<uint8_t>{0, 1, 2, 0}));
    EXPECT_EQ(port.sectorsPerPage, 3u) << "the scan takes the list's count";
    std::vector<uint8_t> map(16, 0xFF);
    map[0] = map[1] = map[2] = 0;
    EXPECT_EQ(SectorMapsSent(), std::vector<std::vector<uint8_t>>{map});
    EXPECT_GT(Sent(0xA4).size(), downloads) << "the scan firmware was loaded again";
    const auto last = Last(0xB9);
    ASSERT_TRUE(last);
    for (uint32_t b = 0; b < kBlocks; ++b)
      for (uint32_t p = 0; p < kPages; ++p) ASSERT_LE(img->scores[0][b][p], 3) << b << "/" << p;
  }
}

// Every sector shows 15 to 18 bit errors: past the threshold search of ECC
// mode 2 (14), within that of mode 3 (eccStep + eccCnt = 18). The first
// attempt finds nothing; the second, at mode 3 with one sector fewer, takes
// model 5.
TEST_F(ModelsOnDisk, SecondAttemptLowersTheEccModeAndTheSectors) {
  DiskConfig c = Config();
  c.errors.baseErrorsMin = 15;
  c.errors.baseErrorsMax = 18;
  Start(c);
  port.eccStep = 10;
  ASSERT_EQ(img->TestPageModels(&sink, &port), 0);
  EXPECT_EQ(port.pageModelId, 5);
  EXPECT_EQ(port.eccMode, 3u);
  EXPECT_EQ(port.sectorsPerPage, 3u);
  EXPECT_EQ(port.eccCnt, 8u);
  EXPECT_EQ(port.alternateBlocks, 0);
  EXPECT_EQ(SampleScans(), 14u) << "seven models, twice";
  EXPECT_EQ(Last(0xB9)->cdb[1], 3) << "the full scan's sectors per page";
  EXPECT_EQ(Last(0xEC)->cdb[1], 3) << "and its ECC mode";
  EXPECT_EQ(Sent(0xEC).front()->cdb[1], 2);
}

// Two failing result reads end the first two attempts; the third, with every
// second block, takes the model of the clean profile.
TEST_F(ModelsOnDisk, ThirdAttemptScansAlternateBlocks) {
  Start(Config());
  for (uint32_t nth : {1u, 2u}) {
    emulator::Fault f;
    f.opcode = 0xE2;
    f.nth = nth;
    f.sense = emulator::sense::kUncorrectable;
    disk->InjectFault(f);
  }
  ASSERT_EQ(img->TestPageModels(&sink, &port), 0);
  EXPECT_EQ(port.pageModelId, 5);
  EXPECT_EQ(port.alternateBlocks, 1);
  EXPECT_EQ(port.eccMode, 2u) << "put back after the second attempt";
  EXPECT_EQ(port.sectorsPerPage, kSpp);
  EXPECT_GE(sink.Count(WM_PORT_ERROR_TEXT), 2u) << "each failed read is reported";
  ExpectScannedWith(ModelMap("U"), true);
}

// Nothing passes: the three-sector fallback scans with cell group 0's model
// 10 and sector 0 alone. With one sector per page there is no second attempt
// and no page of no sectors.
TEST_F(ModelsOnDisk, ThreeSectorFallback) {
  for (uint32_t spp : {4u, 1u}) {
    SCOPED_TRACE(spp);
    DiskConfig c = Config();
    c.sectorsPerPage = spp;
    c.errors.weakPagePermille = 1000;
    c.errors.weakPageErrors = 40;
    Start(c);
    port.scanLevel = 4;
    ASSERT_EQ(img->RunScan(&sink, &port), 0);
    EXPECT_EQ(port.pageModelId, -1) << "the fallback names no model";
    EXPECT_EQ(img->ModelFlag(), 0u);
    EXPECT_EQ(port.threeSectors, 1);
    EXPECT_EQ(port.sectorMapUsed, 1);
    EXPECT_EQ(port.sectorMapFirmware, 1);
    EXPECT_EQ(port.eccMode, 3u);
    EXPECT_EQ(port.alternateBlocks, 0);
    EXPECT_EQ(port.sectorsPerPage, 1u);
    EXPECT_EQ(img->SectorListCount(), 1);
    EXPECT_EQ(img->SectorList()[0], 0);
    EXPECT_EQ(img->tableImage[820], 1);
    std::vector<uint8_t> map(16, 0xFF);
    map[0] = 0;
    EXPECT_EQ(SectorMapsSent().back(), map);
    EXPECT_EQ(SampleScans(), spp == 1 ? 7u : 21u);
    // The three-sector firmware runs the scan, told one sector fewer.
    const sectortest::OneVirtualDisk::Sent* download = nullptr;
    for (const auto* s : Sent(0xA2))
      if (s->cdb[1] != 'Z' && s->cdb[7]) download = s;
    ASSERT_TRUE(download);
    EXPECT_EQ(download->out, threeSectorImage);
    EXPECT_EQ(Last(0xB9)->cdb[1], spp == 1 ? 1 : 3);
    const auto model10 = ModelMap("UU-U");
    for (uint32_t b = 0; b < kBlocks; ++b)
      for (uint32_t p = 0; p < kPages; ++p) {
        if (model10[p]) {
          ASSERT_EQ(img->scores[0][b][p], 0xFF) << b << "/" << p;
        } else {
          ASSERT_GE(img->scores[0][b][p], 40) << b << "/" << p;
        }
      }
  }
}

// Cell groups 2 and 5 first look for program disturb on 8 sample blocks.
// Without it, model 5's map goes straight to the sample and the full scan,
// and no model is chosen: the page model stays unset (so the table takes the
// standard layout) and modelFlag stays as the scan set it. With it, the model
// test runs. On flash that every program disturbs only the top pages of a
// block stay good, and model 5 (every page) keeps most of them.
TEST_F(ModelsOnDisk, CellGroupPreTest) {
  DiskConfig c = Config();
  c.cellGroup = 2;
  Start(c);
  port.pageModelId = -1;
  img->SetModelFlag(0);  // not what the scan leaves (1): shows that nothing sets it
  ASSERT_EQ(img->TestPageModels(&sink, &port), 0);
  EXPECT_EQ(port.pageModelId, -1);
  EXPECT_EQ(img->ModelFlag(), 0u);
  EXPECT_EQ(SampleScans(), 1u);
  EXPECT_EQ(Sent(0xCA).size(), 8u * kPages);
  EXPECT_EQ(Sent(0xC9).size(), 8u * kPages * (kPages + 1) / 2);
  ExpectScannedWith(ModelMap("U"));

  c.errors.programDisturbPermille = 1000;
  Start(c);
  img->SetModelFlag(0);
  ASSERT_EQ(img->TestPageModels(&sink, &port), 0);
  EXPECT_LT(Sent(0xCA).size(), 8u * kPages) << "ends once the disturb is plain";
  EXPECT_EQ(SampleScans(), 5u) << "the model test of cell group 2's five models";
  EXPECT_EQ(port.pageModelId, 5);
  EXPECT_EQ(img->ModelFlag(), 1u);
}

// Mode groups first on cell group 2 paired flash: mode 0 (model 5) keeps 50 %,
// mode 1 (models 7, 8) keeps 16 of its 24 pages of 32 each, short of 75 %:
// model 5 passes on the cell group's 50 % rule.
TEST_F(ModelsOnDisk, CellGroup2TakesModel5AtHalfItsPages) {
  DiskConfig c = Paired(2);
  c.cellGroup = 2;
  Start(c);
  const uint8_t ids[] = {5, 7, 8, 6, 13};
  std::vector<CBadTableImage_PB::MdRecord> md;
  ASSERT_EQ(CBadTableImage_PB::ReadMdFile("MTDATA.bin", ids, 5, md), 0);
  CBadTableImage_PB::ModelMap models;
  for (const auto& r : md) CBadTableImage_PB::MakeModelRecord(r, models[r[0]]);
  uint32_t samples[32];
  CBadTableImage_PB::MakeSampleBlocks(&port, samples);
  ASSERT_EQ(img->TestModelsByMode(&sink, samples, 32, models, &port), 0);
  EXPECT_EQ(port.pageModelId, 5);
  EXPECT_EQ(SampleScans(), 3u);
  EXPECT_EQ(models[7].usablePages, 24u);  // UU-U over 32 pages
  EXPECT_EQ(models[7].scoreA, 16u * 64);  // its lower pages 4k and 4k + 1
  EXPECT_EQ(models[5].scoreA, 16u * 64);
}

TEST_F(ModelsOnDisk, FormatModesChooseOrLoadTheirModel) {
  struct Case {
    uint32_t scanLevel, cellGroup, priority;
    uint8_t model;
    uint32_t flag;
    const char* pattern;
  } cases[] = {
      {4, 0, 0, 5, 1, "U"},
      {5, 0, 1, 5, 1, "U"},
      {7, 2, 0, 7, 1, "UU-U"},
      {8, 2, 0, 8, 1, "UUU-UU-U"},
      {9, 2, 0, 6, 0, "UU--UU------"},
      {10, 2, 0, 13, 0, "----UU--UU--"},
      {10, 1, 0, 14, 0, "--UU"},  // cell group 1 stores two models: the last is taken
      {7, 0, 0, 10, 0, "UU-U"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << k.scanLevel << " group " << k.cellGroup);
    DiskConfig c = Config();
    c.cellGroup = k.cellGroup;
    Start(c);
    port.scanLevel = k.scanLevel;
    port.priorityOption = k.priority;
    port.eccFineTuning = 7;  // keep the threshold as set
    ASSERT_EQ(img->RunScan(&sink, &port), 0);
    EXPECT_EQ(port.pageModelId, k.model);
    EXPECT_EQ(img->ModelFlag(), k.flag);
    EXPECT_EQ(port.scanPhase, 0u);
    ExpectScannedWith(ModelMap(k.pattern));
    EXPECT_EQ(SampleScans(), k.scanLevel <= 5 ? (k.priority ? 1u : 7u) : 0u);
  }
}

// The checks on their own: a result flag by the profile, failure codes by
// the failing command.
TEST_F(ModelsOnDisk, NeighbourAndDisturbChecks) {
  const uint8_t flags[256] = {};
  const uint32_t blocks[] = {4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  for (bool prone : {false, true}) {
    SCOPED_TRACE(prone);
    DiskConfig c = Config(2);
    c.errors.neighbourDisturbPermille = prone ? 1000 : 0;
    Start(c);
    SendGeometry();
    uint32_t result = 7;
    ASSERT_EQ(img->NeighbourBlockTest(&port, flags, 256, blocks, 12, 1, &result), 0);
    EXPECT_EQ(result, prone ? 1u : 0u);
    for (const auto* s : Sent(0xB1)) EXPECT_EQ(s->cdb[5] / kPages % 2, 0) << "even blocks only";
    EXPECT_EQ(Sent(0xB1).size(), prone ? 5u : 12u) << "until five failed";

    c.errors.neighbourDisturbPermille = 0;
    c.errors.programDisturbPermille = prone ? 1000 : 0;
    Start(c);
    result = 7;
    ASSERT_EQ(img->DisturbTest(&sink, &port, blocks, 8, flags, 256, &result), 0);
    EXPECT_EQ(result, prone ? 1u : 0u);
    // Each program adds 8 to every page below it: past the limit of 5
    // disturbed pages within the first few pages of the first block.
    if (prone) {
      EXPECT_LE(Sent(0xCA).size(), 6u);
    } else {
      EXPECT_EQ(Sent(0xCA).size(), 2u * 8 * kPages);
    }
  }
  struct Fail {
    uint8_t opcode;
    uint32_t nth;
    bool disturb;
    int result;
  } fails[] = {{0xB0, 1, false, -3}, {0xB1, 1, false, -4}, {0xE2, 1, false, -5},
               {0xB0, 2, false, -6}, {0xE2, 2, false, -6}, {0xA2, 1, false, -2},
               {0xCA, 3, true, -2},  {0xC9, 3, true, -3}};
  for (const Fail& f : fails) {
    SCOPED_TRACE(testing::Message() << std::hex << int(f.opcode) << " " << f.nth);
    Start(Config());
    SendGeometry();
    emulator::Fault fault;
    fault.opcode = f.opcode;
    fault.nth = f.nth;
    disk->InjectFault(fault);
    uint32_t result = 0;
    EXPECT_EQ(f.disturb ? img->DisturbTest(&sink, &port, blocks, 8, flags, 256, &result)
                        : img->NeighbourBlockTest(&port, flags, 256, blocks, 12, 1, &result),
              f.result);
  }
}

// The retry tries every mode above its floor, from the start (5 counts as
// 4), and puts the mode back when none reaches the target; a mode that does
// rescales the threshold.
TEST_F(ModelsOnDisk, RetryWithLowerEccModes) {
  uint8_t map[16];  // sector 1 (unit 1 of a halved page) unused
  std::memset(map, 0, sizeof map);
  map[1] = 255;
  const uint8_t flags[256] = {};
  uint32_t samples[32];
  struct Case {
    uint32_t eccMode;
    uint8_t threeSectors;
    std::vector<uint8_t> tried;
  } cases[] = {{5, 1, {3, 2, 1}}, {5, 0, {3}}, {4, 0, {3}}, {3, 0, {}}, {2, 1, {1}}};
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.eccMode << " " << int(k.threeSectors));
    Start(Config());
    CBadTableImage_PB::MakeSampleBlocks(&port, samples);
    port.eccMode = k.eccMode;
    port.threeSectors = k.threeSectors;
    uint8_t out[16];
    EXPECT_EQ(img->RetryWithLowerEcc(&sink, samples, 32, flags, 256, map, UINT32_MAX, &port, out),
              -1000);
    EXPECT_EQ(port.eccMode, k.eccMode);
    std::vector<uint8_t> tried;
    for (const auto* s : Sent(0xEC))
      if (s->cdb[7] & 0x20) tried.push_back(s->cdb[1]);  // the sample's result reads
    EXPECT_EQ(tried, k.tried);
  }
  Start(Config());
  port.eccMode = 3;
  port.threeSectors = 1;
  port.eccCnt = 15;
  uint8_t out[16];
  ASSERT_EQ(img->RetryWithLowerEcc(&sink, samples, 32, flags, 256, map, 1, &port, out), 0);
  EXPECT_EQ(port.eccMode, 2u);
  EXPECT_EQ(port.eccCnt, 8u);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{0, 0, 0, 0}));
  const uint8_t allUsed[16] = {};
  EXPECT_EQ(img->RetryWithLowerEcc(&sink, samples, 32, flags, 256, allUsed, 1, &port, out), -1000);
}

// The debugging scans: plans by block parity, and read tests without 0xB9.
TEST_F(ModelsOnDisk, PlanAndReadOnlyScans) {
  Start(Config());
  platform::Paths::SetDriveRoot(folder);
  std::ofstream(folder + "Plan0.mod", std::ios::binary) << std::string("\0\1", 2);
  ASSERT_EQ(img->ScanWithPlans(&sink, &port), 0);
  for (uint32_t b = 0; b < kBlocks; ++b)
    for (uint32_t p = 0; p < 3; ++p) {
      const bool left = p == 1 && b % 2 == 0;  // Plan1 is missing: odd blocks use every page
      ASSERT_EQ(img->scores[0][b][p], left ? 0xFF : Expected(0, b, p, 2)) << b << "/" << p;
    }
  platform::Paths::SetDriveRoot("");

  Start(Config());
  SendGeometry();
  raw->log.clear();
  std::vector<uint8_t> flags(256, 0);
  flags[2] = 1;
  ASSERT_EQ(img->ScanBlocksReadOnly(&sink, &port, flags.data(), 256), 0);
  EXPECT_TRUE(Sent(0xB9).empty());
  EXPECT_TRUE(Sent(0xB1).empty());
  EXPECT_EQ(Sent(0xC4).size(), kBlocks * kPages);
  ExpectScannedWith(flags);
}

// A disk that vanishes in the middle of the model test: a failure, no hang.
TEST_F(ModelsOnDisk, DiskVanishingMidTestFails) {
  Start(Config());
  emulator::Fault f;
  f.kind = emulator::Fault::Kind::kVanish;
  f.opcode = 0xE2;
  f.nth = 20;
  disk->InjectFault(f);
  EXPECT_EQ(img->TestPageModels(&sink, &port), -4) << "the fallback stops at its firmware download";
  EXPECT_EQ(port.pageModelId, 0);
}

}  // namespace
