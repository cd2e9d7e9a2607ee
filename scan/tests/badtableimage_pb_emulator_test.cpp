// Scans of emulated disks: what the host decides must be what the disk's
// seeded error profile implies.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "device/portmessages.h"
#include "emulator/bench.h"
#include "emulator/nandarray.h"
#include "emulator/tests/scan_expectation.h"
#include "emulator/usebench.h"
#include "emulator/virtualdisk.h"
#include "scan/badtableimage_pb.h"
#include "scan/tests/scan_device_model.h"

namespace {

using emulator::DiskConfig;
using emulator::NandArray;

struct Case {
  const char* name;
  uint32_t controllerType;  // host side 1..12; the disk's boot ROM is the odd type of its model
  uint32_t scanLevel;
  uint32_t levelOption;
  uint32_t gType;
  uint32_t eccMode;
  uint32_t spp;
};

const char* ModelOf(uint32_t type) {
  if (type <= 2) return "KR3301";
  if (type == 3 || type == 4 || type == 9 || type == 10) return "KR3302";
  return "KR3308";
}

const char* SignatureOf(uint32_t type) {
  if (type <= 2) return "HGFEDCBAKR3301V1";
  if (type == 3 || type == 4 || type == 9 || type == 10) return "HGFEDCBAKR3302V2";
  return "HGFEDCBAKR3308V1";
}

class EmulatedScan : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    const Case& c = GetParam();
    config.model = ModelOf(c.controllerType);
    config.controllerType = static_cast<int>(c.controllerType % 2 ? c.controllerType : c.controllerType - 1);
    config.flashId = {0xEC, 0xD7, 0x55, 0xB6};
    config.chips = 2;
    config.blocksPerChip = 24;
    config.pagesPerBlock = 16;
    config.sectorsPerPage = c.spp;
    config.gType = c.gType;
    config.seed = 77;
    config.errors.factoryBadBlocks = {3, (1u << 24) | 10};
    config.errors.grownBadBlocks = {7};
    config.errors.weakPagePermille = 60;
    config.errors.baseErrorsMax = 3;
    hub = bench.AddRootHub(4);
    disk = bench.AddDisk(config);
    ASSERT_TRUE(bench.Plug(disk, hub, 1));
    platform::UseBench(bench);

    // A scan image of the disk's model in the layout folder the scan loads from.
    port = PortRecord{};
    port.controllerType = c.controllerType;
    port.hDevice = platform::Disks().OpenLetter(bench.LetterOf(disk));
    std::string image(40 * 512, '\0');
    image.replace(0, 15, "KR33 SCAN IMAGE");
    image.replace(735, 16, SignatureOf(c.controllerType));
    const std::string relative = CBadTableImage_PB::ScanCodePath(&port, 0);
    ASSERT_FALSE(relative.empty());
    const std::string path = platform::Paths::Resolve(relative);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << image;
    table = std::make_unique<CBadTableImage_PB>();
    ASSERT_EQ(table->LoadScanCode(&port, 0), 0);

    port.sectorsPerPage = c.spp;
    port.sectorsPerPageCfg = static_cast<uint8_t>(c.spp);
    port.pageOfBlock = 16;
    port.realPageOfBlock = 16;
    port.blockOfChips = 24;
    port.chipsNum = 2;
    port.cycleTime = 1;
    port.eccMode = c.eccMode;
    port.eccCnt = 8;
    port.scanLevel = c.scanLevel;
    port.levelOption = c.levelOption;
    port.gType = c.gType;
    port.portIndex = 1;
    port.badTableBlock = 0xFFFFFFFF;
    ASSERT_EQ(table->AllocTables(&port), 1);
  }
  void TearDown() override { platform::UseSystem(); }

  uint8_t Expected(uint32_t chip, uint32_t block, uint32_t page) const {
    return benchtest::ExpectedPageScore(nand, config.sectorsPerPage,
                                        benchtest::EccUnitSectors(config, port.eccMode), chip,
                                        block, page);
  }
  bool Bad(uint32_t chip, uint32_t block) const { return benchtest::ProfileBad(nand, chip, block); }
  // The block scan erases a block on every chip at once and leaves its test
  // out when any chip fails; the low-level format tests every block.
  bool Untested(uint32_t c, uint32_t b) const {
    return port.scanLevel == 12 ? Bad(0, b) || Bad(1, b) : Bad(c, b);
  }
  void ExpectScores() {
    for (uint32_t c = 0; c < 2; ++c)
      for (uint32_t b = 0; b < 24; ++b)
        for (uint32_t p = 0; p < 16; ++p)
          ASSERT_EQ(table->scores[c][b][p],
                    Untested(c, b) || (port.scanLevel == 12 && p == 3) ? 0xFF : Expected(c, b, p))
              << "chip " << c << " block " << b << " page " << p;
  }
  uint32_t WorstOf(uint32_t c, uint32_t b) const {
    return benchtest::ExpectedBlockWorst(nand, config.sectorsPerPage,
                                         benchtest::EccUnitSectors(config, port.eccMode), 16, c, b);
  }
  bool MarkerBad(uint32_t c, uint32_t b) const {
    // Column 0 (gType 3) also sees the stuck bits of a grown-bad block.
    return GetParam().gType == 3 ? Bad(c, b) : nand.FactoryBad(c, b);
  }

  // The progress messages of the mode as its passes give them: (percent, the
  // count shown after "*"). A pass sends after every block or when its own
  // percent rises; the count is the bad blocks found so far, or 0 where the
  // pass counts nothing.
  std::vector<std::pair<int, uint32_t>> ExpectedProgress() const {
    const Case& c = GetParam();
    const int B = 24, D = 2, total = B * D;
    std::vector<std::pair<int, uint32_t>> out;
    int last = -1;
    auto rising = [&](int percent, uint32_t shown) {
      if (percent > last) out.push_back({percent, shown});
      last = std::max(last, percent);
    };
    auto every = [&](int percent, uint32_t shown) {
      out.push_back({percent, shown});
      last = percent;
    };
    uint32_t bad = 0, good = 0;
    switch (c.scanLevel) {
      case 0:  // markers 0..80, then the erase pass 80..90 with 10 good blocks or more
        for (int d = 0; d < D; ++d)
          for (int b = 0; b < B; ++b) {
            MarkerBad(d, b) ? ++bad : ++good;
            rising((d * B + b) * 80 / total, bad);
          }
        if (good >= 10)
          for (int b = 0; b < B; ++b) rising(80 + b * 10 / B, bad);
        every(std::max(last, 0), bad);
        return out;
      case 1:  // erase and read back 0..90, then the count once more
        for (int d = 0; d < D; ++d)
          for (int b = 0; b < B; ++b) rising((d * B + b) * 90 / total, bad += Bad(d, b));
        every(std::max(last, 0), bad);
        return out;
      case 2:  // erase status 0..100, the last block at 100, then the count once more
        for (int d = 0; d < D; ++d)
          for (int b = 0; b < B; ++b) rising((d * B + b + 1) * 100 / total, bad += Bad(d, b));
        every(last, bad);
        return out;
      default:  // 3, 6, 11 (low-level format) and 12 (block scan)
        break;
    }
    for (int b = 0; b < B; ++b) every(b * 5 / B, 0);  // pass 1
    last = -1;
    if (c.levelOption == 3 && c.scanLevel != 12) {  // pattern stream of every page in use
      const int sectors = B * 16 * static_cast<int>(c.spp);
      const int perWrite = 128 / static_cast<int>(c.spp) * static_cast<int>(c.spp);
      for (int written = perWrite;; written += perWrite) {
        rising(5 + std::min(written, sectors) * 35 / sectors, 0);
        if (written >= sectors) break;
      }
    } else if (c.levelOption == 4 && c.scanLevel != 12) {  // page by page
      for (int p = 0; p < 16; ++p)
        for (int b = 0; b < B; ++b) rising(5 + (p * B + b) * 35 / (B * 16), 0);
    } else {
      for (int b = 0; b < B; ++b) rising(5 + b * 35 / B, 0);
    }
    last = -1;
    for (int d = 0; d < D; ++d)
      for (int b = 0; b < B; ++b) rising(40 + (d * B + b) * 35 / total, 0);  // pass 3
    if (c.scanLevel == 11) {  // the count per block, 80..100
      for (int d = 0; d < D; ++d)
        for (int b = 0; b < B; ++b) {
          bad += WorstOf(d, b) > port.eccCnt;
          every(80 + (d * B + b) * 20 / total, bad);
        }
      return out;
    }
    for (int b = 0; b < B; ++b) every(75 + b * 5 / B, 0);  // pass 4
    return out;
  }

  scantest::ProgramFolder programFolder;
  emulator::Bench bench;
  DiskConfig config;
  int hub = 0, disk = 0;
  NandArray nand{[this] { return config; }()};
  PortRecord port{};
  std::unique_ptr<CBadTableImage_PB> table;
  RecordingPortSink sink;
};

TEST_P(EmulatedScan, HostSeesTheSeededProfile) {
  const Case& c = GetParam();
  nand = NandArray(config);
  // The profile must hold blocks the host has to call bad.
  ASSERT_TRUE(Bad(0, 3) && Bad(1, 10) && Bad(0, 7) && !Bad(1, 7));

  if (c.scanLevel == 12) {  // the test model leaves page 3 out
    std::filesystem::create_directories(programFolder.path + "c");
    std::ofstream(programFolder.path + "c/TestModel.mod", std::ios::binary)
        << std::string("\0\0\0\1", 4);
  }
  const int result = c.scanLevel == 11 ? table->ScanAndCount(&sink, &port)
                                       : table->RunScan(&sink, &port);
  ASSERT_EQ(result, 0);
  switch (c.scanLevel) {
    case 0: {  // factory markers; column 0 (gType 3) also sees the stuck bits of a grown-bad block
      const bool dataColumn = c.gType == 3;
      for (uint32_t ch = 0; ch < 2; ++ch)
        for (uint32_t b = 0; b < 24; ++b)
          EXPECT_EQ(table->blockStatus[ch][b],
                    (dataColumn ? Bad(ch, b) : nand.FactoryBad(ch, b)) ? 0x80 : 0)
              << ch << "/" << b;
      EXPECT_EQ(port.badBlockCount, dataColumn ? 3u : 2u);
      break;
    }
    case 1:  // erase, then the first page must read erased
    case 2:  // erase status
      for (uint32_t ch = 0; ch < 2; ++ch)
        for (uint32_t b = 0; b < 24; ++b) {
          if (c.scanLevel == 1) {
            EXPECT_EQ(table->blockStatus[ch][b], Bad(ch, b) ? 0xFF : 0);
          }
        }
      EXPECT_EQ(port.badBlockCount, 3u);
      if (c.scanLevel == 2) {  // every level counts the three blocks that fail their erase
        const auto ecc = sink.Messages(WM_PORT_ECC);
        ASSERT_EQ(ecc.size(), 1u);
        for (uint32_t l = 0; l < 24; ++l) EXPECT_EQ(ecc[0].ecc.counts[l], 3u) << "level " << l;
      }
      break;
    case 11: {
      ExpectScores();
      const auto ecc = sink.Messages(WM_PORT_ECC);
      ASSERT_EQ(ecc.size(), 1u);
      for (uint32_t l = 0; l < 24; ++l) {
        uint32_t want = 0;
        for (uint32_t ch = 0; ch < 2; ++ch)
          for (uint32_t b = 0; b < 24; ++b) want += WorstOf(ch, b) > l;
        EXPECT_EQ(ecc[0].ecc.counts[l], want) << "level " << l;
        if (l == port.eccCnt) {
          EXPECT_EQ(port.badBlockCount, want);
        }
      }
      break;
    }
    default:  // 3, 6, 12: the block scan
      ExpectScores();
      break;
  }
  // Progress arrives, as "*<bad blocks>", for this port's slot, with the
  // percents and counts the mode's passes give.
  const auto progress = sink.Messages(WM_PORT_PROGRESS);
  const auto want = ExpectedProgress();
  ASSERT_EQ(progress.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(progress[i].slot, 1);
    EXPECT_EQ(progress[i].percent, want[i].first) << "message " << i;
    EXPECT_EQ(progress[i].text, "*" + std::to_string(want[i].second)) << "message " << i;
  }
  if (c.scanLevel <= 2 || c.scanLevel == 11) {
    EXPECT_EQ(progress.back().text, "*" + std::to_string(port.badBlockCount));
  }
  EXPECT_EQ(sink.Count(WM_PORT_ERROR_TEXT), 0u);
}

std::vector<Case> Cases() {
  std::vector<Case> out = {
      {"mode3_opt0", 5, 3, 0, 0, 2, 4},   {"mode3_opt1", 5, 3, 1, 0, 2, 4},
      {"mode3_opt2", 5, 3, 2, 0, 2, 4},   {"mode3_opt3", 5, 3, 3, 0, 2, 4},
      {"mode3_opt4", 5, 3, 4, 0, 2, 4},   {"mode6", 7, 6, 0, 0, 3, 4},
      {"mode11", 9, 11, 0, 0, 2, 4},      {"mode11_ecc4", 11, 11, 0, 0, 4, 4},
      {"mode1", 5, 1, 0, 0, 2, 4},        {"mode2", 3, 2, 0, 0, 2, 4},
      {"mode12", 5, 12, 0, 0, 2, 4},
  };
  // Every marker rule of the factory bad-block scan.
  for (uint32_t g : {0u, 1u, 2u, 3u, 4u, 5u, 9u, 10u, 11u, 13u, 7u})
    out.push_back({"", 5, 0, 0, g, 2, g == 13 ? 8u : 4u});
  // Every controller type through the block scan (key of 512 bytes for 1 and 2).
  for (uint32_t t = 1; t <= 12; ++t) out.push_back({"", t, 3, 0, 0, 4, 4});
  return out;
}

std::string CaseName(const testing::TestParamInfo<Case>& info) {
  const Case& c = info.param;
  if (c.name[0]) return c.name;
  return "mode" + std::to_string(c.scanLevel) + "_gtype" + std::to_string(c.gType) + "_type" +
         std::to_string(c.controllerType);
}

INSTANTIATE_TEST_SUITE_P(Sweep, EmulatedScan, testing::ValuesIn(Cases()), CaseName);

}  // namespace
