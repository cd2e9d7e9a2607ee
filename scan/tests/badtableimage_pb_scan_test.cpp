// The block scan and the format modes against a scripted scan-firmware model.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "device/portmessages.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "scan/badtableimage_pb.h"
#include "scan/tests/scan_device_model.h"

namespace {

using platform::ScriptedDisks;
using scantest::MakePort;
using scantest::ScanDeviceModel;

std::vector<uint8_t> Bytes(std::initializer_list<int> v) {
  std::vector<uint8_t> out;
  for (int x : v) out.push_back(static_cast<uint8_t>(x));
  return out;
}

class ScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    disks.AddLetter('E');
    disks.SetResponder([this](const ScriptedDisks::Sent& s) { return model.Answer(s); });
  }
  // Geometry set on model first; then Start() opens the disk and allocates.
  void Start() {
    model.Resize();
    port = MakePort(model);
    port.hDevice = disks.OpenLetter('E');
    ASSERT_EQ(table.AllocTables(&port), 1);
  }
  std::vector<ScriptedDisks::Sent> Sent(uint8_t op) const {
    std::vector<ScriptedDisks::Sent> out;
    for (auto& s : disks.Log())
      if (s.cdb[0] == op) out.push_back(s);
    return out;
  }
  std::vector<int> Percents() const {
    std::vector<int> out;
    for (auto& m : sink.Messages(WM_PORT_PROGRESS)) out.push_back(m.percent);
    return out;
  }
  scantest::ProgramFolder programFolder;
  const std::string& folder = programFolder.path;
  ScriptedDisks disks;
  platform::ScopedDisks scoped{disks};
  ScanDeviceModel model;
  RecordingPortSink sink;
  PortRecord port{};
  CBadTableImage_PB table;
};

TEST_F(ScanTest, ScanBlocksSendsTheExactCommandsAndDecodesTheKey) {
  model.chips = 2;
  model.blocks = 2;
  model.rowPages = 8;
  model.pages = 6;
  Start();
  for (uint32_t c = 0; c < 2; ++c)
    for (uint32_t b = 0; b < 2; ++b)
      for (uint32_t p = 0; p < 6; ++p) model.Err(c, b, p) = static_cast<uint8_t>(c * 10 + b * 4 + p);
  port.fcCycle = 0x11;
  port.fcRdSim = 0x22;
  port.fcUerDatCnt = 0x33;
  uint8_t flags[256] = {};
  flags[2] = 1;  // page 2 is left out: it reports 0xFF

  ASSERT_EQ(table.ScanBlocks(&sink, &port, flags, 256, 0), 0);

  std::vector<uint8_t> ops;
  for (auto& s : disks.Log()) ops.push_back(s.cdb[0]);
  EXPECT_EQ(ops, Bytes({0xB9, 0xEC, 0xB0, 0xB0, 0xA2, 0xA3, 0xB1, 0xB1, 0xE2, 0xE2, 0xE2, 0xE2,
                        0xB0, 0xB0}));
  const auto log = disks.Log();
  EXPECT_EQ(log[0].cdb, Bytes({0xB9, 4, 0, 6, 2, 0, 0, 0, 0, 0, 2, 0, 8, 0, 0, 0}));
  EXPECT_EQ(log[1].cdb, Bytes({0xEC, 2, 0x11, 0x22, 0x33, 0, 1, 0x80, 0, 0, 0, 0}));
  EXPECT_EQ(log[3].cdb, Bytes({0xB0, 1, 0, 0, 0, 8, 0x8F, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(log[3].dataLen, 1u);
  EXPECT_EQ(log[4].cdb, Bytes({0xA2, 'Z', 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}));
  ASSERT_EQ(log[4].data.size(), 256u);
  EXPECT_EQ(log[5].cdb, Bytes({0xA3, 'Z', 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}));
  // 0xB1: random byte 8 and seed 13..15 vary; the rest is fixed.
  std::vector<uint8_t> b1 = log[7].cdb;
  b1[8] = b1[13] = b1[14] = b1[15] = 0;
  EXPECT_EQ(b1, Bytes({0xB1, 1, 0, 0, 0, 8, 0x8F, 0, 0, 0xAB, 0xAB, 5, 0, 0, 0, 0}));
  EXPECT_EQ(log[7].dataLen, 0u);
  EXPECT_EQ(log[10].cdb, Bytes({0xE2, 0, 0, 0, 0, 0, 1, 0, 6, 0xAB, 0xAB, 0, 0, 0, 0, 0}));
  EXPECT_EQ(log[11].cdb, Bytes({0xE2, 0, 0, 0, 0, 8, 1, 0, 6, 0xAB, 0xAB, 0, 0, 0, 0, 0}));

  // The key: flag bit 7 where the page is left out, 7 random bits elsewhere.
  for (int p = 0; p < 256; ++p) {
    EXPECT_EQ(table.scanKey[p], log[4].data[p]);
    EXPECT_EQ(table.scanKey[p] >> 7, p == 2 ? 1 : 0) << p;
  }
  for (uint32_t c = 0; c < 2; ++c)
    for (uint32_t b = 0; b < 2; ++b) {
      for (uint32_t p = 0; p < 6; ++p)
        EXPECT_EQ(table.scores[c][b][p], p == 2 ? 0xFF : model.Err(c, b, p)) << c << b << p;
      for (uint32_t p = 6; p < 8; ++p) EXPECT_EQ(table.scores[c][b][p], 0xFF);  // never filled
    }

  // Pass 1 after every block, passes 2 and 3 when the percent rises, pass 4
  // after every block; the text is the bad-block count at the threshold.
  EXPECT_EQ(Percents(), (std::vector<int>{0, 2, 5, 22, 40, 48, 57, 66, 75, 77}));
  for (auto& m : sink.Messages(WM_PORT_PROGRESS)) {
    EXPECT_EQ(m.text, "*0");
    EXPECT_EQ(m.slot, 3);
  }
}

TEST_F(ScanTest, KeyLengthByControllerType) {
  Start();
  uint8_t flags[256] = {};
  for (uint32_t type = 1; type <= 12; ++type) {
    disks.ClearLog();
    port.controllerType = type;
    ASSERT_EQ(table.SendScanKey(&port, flags, 100), 0);
    const auto sent = Sent(0xA2);
    ASSERT_EQ(sent.size(), 1u);
    const uint32_t want = type <= 2 ? 512 : 100;
    EXPECT_EQ(sent[0].data.size(), want) << type;
    EXPECT_EQ(sent[0].cdb[4], want >> 8);
    EXPECT_EQ(sent[0].cdb[5], want & 0xFF);
    for (uint32_t i = 100; i < sent[0].data.size(); ++i) EXPECT_EQ(sent[0].data[i], 0);
  }
  EXPECT_EQ(table.SendScanKey(&port, flags, 0), -1);
  EXPECT_EQ(table.SendScanKey(&port, flags, 257), -1);  // longer than the key
  EXPECT_EQ(table.SendScanKey(&port, nullptr, 256), -1);
  model.corruptKey = true;
  EXPECT_EQ(table.SendScanKey(&port, flags, 256), -2);
}

TEST_F(ScanTest, FailedEraseSkipsOnlyTheTestWriteAndFlagsDoNotCarryOver) {
  model.blocks = 6;
  Start();
  model.eraseFails[1] = true;
  uint8_t flags[256] = {};
  port.alternateBlocks = 1;
  ASSERT_EQ(table.ScanBlocks(&sink, &port, flags, 256, 0), 0);
  std::vector<uint32_t> written;
  for (auto& s : Sent(0xB1)) written.push_back(s.cdb[5] / 8);
  EXPECT_EQ(written, (std::vector<uint32_t>{0, 2, 4}));
  EXPECT_EQ(table.skipFlags[1], 1);  // odd block, never met by the alternate pass

  // The next scan tests every block but the one whose erase fails now.
  disks.ClearLog();
  model.eraseFails[1] = false;
  model.eraseFails[4] = true;
  port.alternateBlocks = 0;
  ASSERT_EQ(table.ScanBlocks(&sink, &port, flags, 256, 0), 0);
  written.clear();
  for (auto& s : Sent(0xB1)) written.push_back(s.cdb[5] / 8);
  EXPECT_EQ(written, (std::vector<uint32_t>{0, 1, 2, 3, 5}));
  EXPECT_EQ(Sent(0xE2).size(), 6u);  // every block is still read
  EXPECT_EQ(table.scores[0][4][0], 0xFF);  // untested: stale / no result
}

// A caller may give fewer flags than a block has pages: the passes that read
// a flag per page take the rest as pages in use and read nothing past them.
TEST_F(ScanTest, FewerFlagsThanPages) {
  model.blocks = 8;
  model.sectors = 16;
  Start();
  for (uint32_t b = 0; b < 3; ++b) model.Err(0, b, 6) = static_cast<uint8_t>(20 + b);
  port.scanLevel = 5;  // ends with the tuning over the flagged-in pages
  port.levelOption = 3;
  port.eccStep = 30;
  port.eccSlope = 1;
  std::unique_ptr<uint8_t[]> flags(new uint8_t[2]{0, 1});
  ASSERT_EQ(table.ScanBlocks(&sink, &port, flags.get(), 2, 0), 0);
  EXPECT_EQ(Sent(0xA2)[0].data.size(), 2u);
  EXPECT_EQ(table.scores[0][1][1], 0xFF);  // flagged out
  EXPECT_EQ(table.scores[0][1][6], 21);
  EXPECT_EQ(model.patternSectors, 7u * 128);  // 8 blocks x 7 pages in use x 16 sectors
  EXPECT_EQ(table.levelCounts[20], 2u);       // page 6 counts for the tuning
}

// Sector k of the pattern stream is seed + k x step, lane by lane; values
// worked out by hand from the first eight lanes of the firmware's tables.
TEST_F(ScanTest, PatternStreamIsSeedPlusStepPerSector) {
  model.blocks = 8;
  model.sectors = 3;  // 126 sectors per write
  Start();
  uint8_t flags[256] = {};
  ASSERT_EQ(table.WritePatternPass(&sink, flags, &port), 0);
  std::vector<uint8_t> stream;
  for (const auto& s : Sent(0xB1)) {
    EXPECT_EQ(s.data.size(), 126u * 512);
    stream.insert(stream.end(), s.data.begin(), s.data.end());
  }
  ASSERT_EQ(stream.size(), 2u * 126 * 512);  // 8 blocks x 8 pages x 3 sectors = 192
  auto lane = [&](uint32_t k, uint32_t i) {
    uint64_t v = 0;
    for (int b = 7; b >= 0; --b) v = (v << 8) | stream[k * 512 + i * 8 + b];
    return v;
  };
  const struct {
    uint32_t sector, lane;
    uint64_t value;
  } pins[] = {{0, 0, 0},
              {0, 7, 0x04E33BED0C5DC5E1ULL},
              {1, 0, 0x200},
              {5, 1, 0xA0000009611ULL},
              {126, 3, 0x0298760F0CFA5401ULL},  // first sector of the second write
              {200, 7, 0x08E43BD6A73B35E1ULL},  // the step wraps past 2^64
              {251, 6, 0x54BED5C7D402C330ULL}};
  for (const auto& p : pins) EXPECT_EQ(lane(p.sector, p.lane), p.value) << p.sector << "/" << p.lane;
  for (uint32_t k : {0u, 1u, 251u})
    for (uint32_t i = 8; i < 64; ++i) EXPECT_EQ(lane(k, i), 0u) << k << "/" << i;
}

TEST_F(ScanTest, ScanBlocksArgumentsAndOneSector) {
  Start();
  uint8_t flags[256] = {};
  EXPECT_NE(table.ScanBlocks(nullptr, &port, flags, 256, 0), 0);
  EXPECT_NE(table.ScanBlocks(&sink, &port, nullptr, 256, 0), 0);
  EXPECT_NE(table.ScanBlocks(&sink, &port, flags, 0, 0), 0);
  EXPECT_TRUE(disks.Log().empty());
  ASSERT_EQ(table.ScanBlocks(&sink, &port, flags, 256, 1), 0);
  EXPECT_EQ(disks.Log()[0].cdb[1], 1);  // one sector per page
}

struct FailCase {
  uint8_t opcode;
  uint32_t at;
  bool reported;
};

TEST_F(ScanTest, ScanBlocksCommandFailures) {
  const FailCase cases[] = {
      {0xB9, 1, true}, {0xB0, 2, true},  {0xB1, 1, true},
      {0xE2, 3, true}, {0xB0, 5, true},  // pass 4
  };
  for (const auto& fc : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << int(fc.opcode) << " #" << fc.at);
    model = ScanDeviceModel();
    Start();
    sink.Clear();
    model.failOpcode = fc.opcode;
    model.failAt = fc.at;
    uint8_t flags[256] = {};
    EXPECT_GT(table.ScanBlocks(&sink, &port, flags, 256, 0), 0);
    const auto errors = sink.Messages(WM_PORT_ERROR_TEXT);
    ASSERT_EQ(errors.size(), fc.reported ? 1u : 0u);
    EXPECT_EQ(errors[0].text.rfind("量产失败!", 0), 0u);
    EXPECT_EQ(errors[0].slot, 3);
  }
  // A key that does not read back ends the scan without a report.
  model = ScanDeviceModel();
  Start();
  sink.Clear();
  model.corruptKey = true;
  uint8_t flags[256] = {};
  EXPECT_EQ(table.ScanBlocks(&sink, &port, flags, 256, 0), -2);
  EXPECT_EQ(sink.Count(WM_PORT_ERROR_TEXT), 0u);
}

// A device that vanishes at any command ends every scan with a failure; only
// the unchecked 0xEC may fail unnoticed.
TEST_F(ScanTest, EveryCommandFailingEndsTheScanWithAFailure) {
  model.chips = 2;
  model.blocks = 3;
  for (uint32_t level : {3u, 12u, 0u, 1u, 2u, 11u}) {
    for (uint32_t n = 1;; ++n) {
      SCOPED_TRACE(testing::Message() << "mode " << level << " command " << n);
      model = ScanDeviceModel();
      model.chips = 2;
      model.blocks = 3;
      Start();
      std::filesystem::create_directories(folder + "c");
      std::ofstream(folder + "c/TestModel.mod", std::ios::binary) << std::string(8, '\0');
      port.scanLevel = level;
      model.vanishAt = n;
      disks.ClearLog();
      const int r = level == 11 ? table.ScanAndCount(&sink, &port) : table.RunScan(&sink, &port);
      if (model.commands < n) {  // the whole scan ran before command n
        EXPECT_EQ(r, 0);
        break;
      }
      const uint8_t failed = disks.Log()[n - 1].cdb[0];
      if (failed == 0xEC) {
        EXPECT_EQ(r, 0);
      } else {
        EXPECT_NE(r, 0) << std::hex << int(failed);
      }
    }
  }
}

TEST_F(ScanTest, PatternPassStreamsSeedPlusStep) {
  model.blocks = 3;
  model.pages = model.rowPages = 8;
  for (uint32_t spp : {3u, 16u}) {
    SCOPED_TRACE(spp);
    model.sectors = spp;
    Start();
    disks.ClearLog();
    sink.Clear();
    port.levelOption = 3;
    uint8_t flags[256] = {};
    flags[0] = flags[7] = 1;  // 6 pages in use
    ASSERT_EQ(table.ScanBlocks(&sink, &port, flags, 256, 0), 0);
    const uint32_t perWrite = spp == 3 ? 126 : 128;
    const uint32_t total = 3 * 6 * spp;
    const auto writes = Sent(0xB1);
    ASSERT_EQ(writes.size(), (total + perWrite - 1) / perWrite);
    EXPECT_EQ(writes[0].cdb, Bytes({0xB1, 1, 0, 0, 0, 0, 0x8F, 0, perWrite == 126 ? 126 : 128, 0,
                                    0, 0, 0, 0, 0, 0}));
    // Sector k, lane i = seed[i] + k * step[i].
    auto lane = [&](uint32_t k, int i) {
      const auto& d = writes[k / perWrite].data;
      uint64_t v = 0;
      for (int b = 7; b >= 0; --b) v = (v << 8) | d[(k % perWrite) * 512 + i * 8 + b];
      return v;
    };
    EXPECT_EQ(lane(0, 0), 0u);
    EXPECT_EQ(lane(1, 0), 0x200u);
    EXPECT_EQ(lane(5, 7), 0x04E33BED0C5DC5E1ULL + 5 * 0x814CCE145E36DE00ULL);
    EXPECT_EQ(lane(3, 2), 0x0000001100000110ULL + 3 * 0x00003C000001C200ULL);
    // The 0xEC before the stream repeats the scan's option record.
    EXPECT_EQ(Sent(0xEC).size(), 2u);
    EXPECT_EQ(table.scores[0][2][1], model.Err(0, 2, 1));
  }
}

TEST_F(ScanTest, ReadPagePassReadsPageMajor) {
  model.blocks = 2;
  model.pages = 3;
  model.rowPages = 4;
  Start();
  port.levelOption = 4;
  uint8_t flags[256] = {};
  ASSERT_EQ(table.ScanBlocks(&sink, &port, flags, 256, 0), 0);
  std::vector<uint32_t> addresses;
  for (auto& s : Sent(0xC4)) addresses.push_back(ScanDeviceModel::BE32(s.cdb.data() + 2));
  EXPECT_EQ(addresses, (std::vector<uint32_t>{0, 4, 1, 5, 2, 6}));
  std::vector<uint8_t> c4 = Sent(0xC4)[3].cdb;  // page 1 of block 1; seed bytes vary
  c4[13] = c4[14] = c4[15] = 0;
  EXPECT_EQ(c4, Bytes({0xC4, 0, 0, 0, 0, 5, 0x8F, 0, 1, 0xAB, 0xAB, 0, 0, 0, 0, 0}));
  const auto ec = Sent(0xEC);
  ASSERT_EQ(ec.size(), 2u);
  EXPECT_EQ(ec[1].cdb[7], 0x80);  // cacheFlag 16 is not the per-sector switch
  EXPECT_TRUE(Sent(0xB1).empty());

  model.failOpcode = 0xC4;
  model.failAt = 1;
  model.seen.clear();
  EXPECT_EQ(table.ScanBlocks(&sink, &port, flags, 256, 0), -2);
  EXPECT_EQ(table.ReadPagePass(nullptr, flags, &port), -1);
}

// 0xEC bytes 1..8 for the option record (bus, testFlag, cacheFlag, ecc).
struct EcCase {
  uint32_t scanLevel, levelOption, cellGroup;
  uint8_t testFlag, cacheFlag;
  uint32_t pageOfBlock, spcCfg;
  std::vector<uint8_t> bytes;
};

TEST_F(ScanTest, SetFlashParamsModeByteTable) {
  Start();
  port.fcCycle = 0x1FF;  // low byte only
  port.fcRdSim = 7;
  port.fcUerDatCnt = 9;
  port.scanDataFix = 0x5A;
  const EcCase cases[] = {
      {3, 0, 0, 1, 0, 64, 4, {2, 0xFF, 7, 9, 0, 1, 0x80, 0}},
      {3, 0, 2, 1, 0, 64, 4, {2, 0xFF, 7, 9, 0, 1, 0x81, 0}},
      {5, 1, 0, 1, 0, 64, 4, {2, 0xFF, 7, 9, 0, 1, 0x92, 0x5A}},
      {7, 2, 0, 1, 1, 64, 4, {2, 0xFF, 7, 9, 0, 1, 0xB3, 0}},
      {13, 3, 0, 1, 0, 64, 4, {2, 0xFF, 7, 9, 0, 1, 0x94, 0}},
      {3, 3, 0, 0, 0, 64, 4, {2, 0xFF, 7, 9, 0, 1, 0x81, 0}},
      {6, 4, 2, 1, 16, 64, 4, {2, 0xFF, 7, 9, 0, 1, 0x80, 0}},
      {0, 0, 0, 1, 0, 4, 4, {1, 0xFF, 7, 9, 0, 1, 0x80, 0}},   // 4 pages: ecc 1
      {11, 0, 0, 1, 0, 64, 1, {1, 0xFF, 7, 9, 0, 1, 0x80, 0}},  // 1 sector: ecc 1
  };
  for (const auto& c : cases) {
    disks.ClearLog();
    port.scanLevel = c.scanLevel;
    port.levelOption = c.levelOption;
    port.cellGroup = c.cellGroup;
    port.pageOfBlock = c.pageOfBlock;
    port.sectorsPerPageCfg = static_cast<uint8_t>(c.spcCfg);
    EXPECT_EQ(table.SetFlashParams(&port, 2, c.cacheFlag, c.testFlag, 1), 0);
    const auto ec = Sent(0xEC);
    ASSERT_EQ(ec.size(), 1u);
    EXPECT_EQ(ec[0].cdb.size(), 12u);
    EXPECT_EQ(std::vector<uint8_t>(ec[0].cdb.begin() + 1, ec[0].cdb.begin() + 9), c.bytes)
        << c.scanLevel << "/" << c.levelOption;
  }
  // SendFlashParams hands its six bytes to 0xEC as arguments: the device sees
  // the third in byte 5 and the fourth and fifth in bytes 3 and 4.
  disks.ClearLog();
  EXPECT_EQ(table.SendFlashParams(port.hDevice, 1, 2, 3, 4, 5, 6), 1);
  EXPECT_EQ(Sent(0xEC)[0].cdb, Bytes({0xEC, 1, 2, 4, 5, 3, 6, 0, 0, 0, 0, 0}));
}

TEST_F(ScanTest, LowLevelFormatUsesAZeroFlagKeyAndOptionalLastPass) {
  model.blocks = 3;
  Start();
  for (uint32_t b = 0; b < 3; ++b) model.Err(0, b, 5) = static_cast<uint8_t>(b + 1);
  ASSERT_EQ(table.LowLevelFormat(&port, &sink, 1), 0);
  const auto key = Sent(0xA2);
  ASSERT_EQ(key.size(), 1u);
  for (uint8_t k : key[0].data) EXPECT_LT(k, 128);
  EXPECT_EQ(Sent(0xB0).size(), 6u);
  EXPECT_EQ(table.scores[0][2][5], 3);
  EXPECT_EQ(Percents().back(), 78);

  disks.ClearLog();
  ASSERT_EQ(table.LowLevelFormat(&port, &sink, 0), 0);
  EXPECT_EQ(Sent(0xB0).size(), 3u);
}

// Marker bytes by gType: where the factory marker sits and which blocks the
// scan must call bad.
struct MarkerCase {
  uint32_t gType;
  uint32_t column;   // with 4 sectors per page
  uint8_t badValue;  // marker byte of a factory-bad block
  uint8_t goodValue; // marker byte of a good block
  uint16_t length;
};

TEST_F(ScanTest, MarkerScanByGType) {
  const MarkerCase cases[] = {
      {0, 2048, 0x00, 0xFF, 1},  {1, 2048, 0x00, 0xFF, 1}, {2, 2053, 0x00, 0xFF, 1},
      {3, 0, 0x00, 0xFF, 1},     {4, 2048, 0x00, 0xFF, 1}, {5, 2048, 0x00, 0xFF, 217},
      {9, 2048, 0x00, 0xFF, 1},  {10, 2048, 0x00, 0xFF, 217}, {11, 2053, 0x00, 0xFF, 1},
      {13, 4096, 0x00, 0xFF, 1}, {7, 2048, 0xFF, 0x00, 1},  // other: good reads 0x00
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gType);
    model = ScanDeviceModel();
    model.chips = 2;
    model.blocks = 12;
    Start();
    disks.ClearLog();
    sink.Clear();
    port.gType = c.gType;
    for (uint32_t ch = 0; ch < 2; ++ch)
      for (uint32_t b = 0; b < 12; ++b) model.MarkFactoryBad(ch, b, c.column, c.goodValue);
    model.MarkFactoryBad(0, 3, c.column, c.badValue);
    model.MarkFactoryBad(1, 11, c.column, c.badValue);
    port.eccCnt = 0;
    ASSERT_EQ(table.MarkerScan(&sink, &port), 0);
    for (uint32_t ch = 0; ch < 2; ++ch)
      for (uint32_t b = 0; b < 12; ++b)
        EXPECT_EQ(table.blockStatus[ch][b], (ch == 0 && b == 3) || (ch == 1 && b == 11) ? 0x80 : 0)
            << ch << "/" << b;
    EXPECT_EQ(port.badBlockCount, 2u);
    EXPECT_EQ(table.levelCounts[23], 2u);
    EXPECT_EQ(Sent(0xAF)[0].dataLen, c.length);
    EXPECT_EQ(Sent(0xB0).size(), 12u);  // 22 good blocks: erase pass
  }
}

TEST_F(ScanTest, MarkerScanReadsSecondPageOnlyAfterTheFirstPassed) {
  model.blocks = 4;
  Start();
  port.gType = 0;  // first, then second page
  model.spare[ScanDeviceModel::SpareKey(0, 0, 2048)] = 0x00;      // block 0: first page bad
  model.spare[ScanDeviceModel::SpareKey(0, 8 + 1, 2048)] = 0x00;  // block 1: second page bad
  ASSERT_EQ(table.MarkerScan(&sink, &port), 0);
  EXPECT_EQ(table.blockStatus[0][0], 0x80);
  EXPECT_EQ(table.blockStatus[0][1], 0x80);
  EXPECT_EQ(table.blockStatus[0][2], 0);
  EXPECT_EQ(Sent(0xAF).size(), 7u);
  // Block 2, second page on chip 0: column 2048, one byte.
  EXPECT_EQ(Sent(0xAF)[4].cdb, Bytes({0xAF, 0, 0, 0, 0, 17, 0, 0, 1, 0, 0, 8, 0, 0, 0, 0}));
  EXPECT_TRUE(Sent(0xB0).empty());  // fewer than 10 good blocks: no erase pass
  EXPECT_EQ(sink.Messages(WM_PORT_PROGRESS).back().text, "*2");
}

TEST_F(ScanTest, QuickScanModeOneReadsBackTheWholePage) {
  // 2 KB pages, and 8 KB pages on two channels: 32 sectors read back whole.
  // Every page read back holds one programmed byte, the second past 8 KB.
  struct Case {
    uint32_t chips, blocks, sectors, programmedByte;
  } cases[] = {{2, 3, 4, 100}, {1, 2, 32, 12000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sectors);
    model = ScanDeviceModel();
    model.chips = c.chips;
    model.blocks = c.blocks;
    model.sectors = c.sectors;
    Start();
    disks.ClearLog();
    port.scanLevel = 1;
    port.eccCnt = 0;
    model.pageData.assign(c.sectors * 512, 0xFF);
    model.pageData[c.programmedByte] = 0xFE;
    ASSERT_EQ(table.QuickScan(&sink, &port), 0);
    for (uint32_t d = 0; d < c.chips; ++d)
      for (uint32_t b = 0; b < c.blocks; ++b) EXPECT_EQ(table.blockStatus[d][b], 0xFF);
    const auto reads = Sent(0xB3);
    ASSERT_EQ(reads.size(), c.chips * c.blocks);
    const auto& last = reads.back();  // last block of the last chip: page (blocks - 1) x 8
    EXPECT_EQ(last.cdb, Bytes({0xB3, 0, int(c.chips - 1), 0, 0, int((c.blocks - 1) * 8), 0, 0,
                               int(c.sectors), 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(last.dataLen, c.sectors * 512);
    EXPECT_EQ(Sent(0xB0).back().cdb[6], c.chips - 1);  // chip d in the chip byte
    EXPECT_EQ(port.badBlockCount, c.chips * c.blocks);
    model.pageData.clear();
    ASSERT_EQ(table.QuickScan(&sink, &port), 0);
    EXPECT_EQ(port.badBlockCount, 0u);
  }

  // After a reload of the old table, a grown bad block stays bad.
  port.reserveBadBlockTable = 1;
  table.blockStatus[0][1] = 0xFF;
  table.blockStatus[0][0] = 5;
  ASSERT_EQ(table.QuickScan(&sink, &port), 0);
  EXPECT_EQ(table.blockStatus[0][1], 0xFF);
  EXPECT_EQ(table.blockStatus[0][0], 5);
  EXPECT_EQ(port.badBlockCount, 2u);

  // Mode 13 adds to the count it already holds, less 4, never below 0.
  port.scanLevel = 13;
  port.badBlockCount = 1;
  ASSERT_EQ(table.QuickScan(&sink, &port), 0);
  EXPECT_EQ(port.badBlockCount, 0u);
  port.badBlockCount = 7;
  ASSERT_EQ(table.QuickScan(&sink, &port), 0);
  EXPECT_EQ(port.badBlockCount, 5u);

  // A failed read-back is -2, after the erase of its block; nothing more is sent.
  port.scanLevel = 1;
  port.reserveBadBlockTable = 0;
  disks.ClearLog();
  model.failOpcode = 0xB3;
  model.failAt = model.seen[0xB3] + 2;
  EXPECT_EQ(table.QuickScan(&sink, &port), -2);
  EXPECT_EQ(Sent(0xB3).size(), 2u);
  EXPECT_EQ(disks.Log().back().cdb[0], 0xB3);

  // A block whose erase failed and whose page then does not read is bad;
  // the scan goes on to the end.
  disks.ClearLog();
  model.eraseFails[1] = true;
  model.failAt = model.seen[0xB3] + 2;
  ASSERT_EQ(table.QuickScan(&sink, &port), 0);
  EXPECT_EQ(table.blockStatus[0][1], 0xFF);
  EXPECT_EQ(table.blockStatus[0][0], 0);
  EXPECT_EQ(Sent(0xB3).size(), 2u);
  EXPECT_EQ(port.badBlockCount, 1u);
}

TEST_F(ScanTest, StatusScanCountsBitZeroAndReaches100) {
  model.chips = 2;
  model.blocks = 5;
  Start();
  model.eraseFails[1] = true;  // every chip
  port.eccCnt = 30;            // past the histogram: clamped
  ASSERT_EQ(table.StatusScan(&port, &sink), 0);
  EXPECT_EQ(port.badBlockCount, 0u);  // index 24 of the local histogram is never counted
  port.eccCnt = 3;
  sink.Clear();
  ASSERT_EQ(table.StatusScan(&port, &sink), 0);
  EXPECT_EQ(port.badBlockCount, 2u);
  const auto progress = sink.Messages(WM_PORT_PROGRESS);
  EXPECT_EQ(progress.back().percent, 100);
  EXPECT_EQ(progress[progress.size() - 2].percent, 100);
  EXPECT_EQ(progress.back().text, "*2");
  const auto ecc = sink.Messages(WM_PORT_ECC);
  ASSERT_EQ(ecc.size(), 1u);
  EXPECT_EQ(ecc[0].ecc.counts[0], 2u);
  EXPECT_EQ(ecc[0].ecc.counts[23], 2u);
  EXPECT_EQ(ecc[0].ecc.counts[24], 0u);
}

TEST_F(ScanTest, ScanAndCountHistogramFromTheErrorTable) {
  model.chips = 2;
  model.blocks = 4;
  Start();
  // Worst page per block: chip 0: 0, 3, 9, 30; chip 1: 1, 1, 2, 8.
  const uint8_t worst[2][4] = {{0, 3, 9, 30}, {1, 1, 2, 8}};
  for (uint32_t c = 0; c < 2; ++c)
    for (uint32_t b = 0; b < 4; ++b) model.Err(c, b, b % 8) = worst[c][b];
  port.eccCnt = 8;
  ASSERT_EQ(table.ScanAndCount(&sink, &port), 0);
  EXPECT_EQ(port.badBlockCount, 2u);
  const auto ecc = sink.Messages(WM_PORT_ECC);
  ASSERT_EQ(ecc.size(), 1u);
  for (uint32_t l = 0; l < 24; ++l) {
    uint32_t want = 0;
    for (auto& row : worst)
      for (uint8_t w : row) want += w > l;
    EXPECT_EQ(ecc[0].ecc.counts[l], want) << l;
  }
  // Good blocks are erased once more, bad ones left alone; no closing pass.
  EXPECT_EQ(Sent(0xB0).size(), 4u + 6u);
}

TEST_F(ScanTest, TestModelFileIsZeroFilledAndMissingFails) {
  Start();
  EXPECT_NE(table.ScanWithTestModel(&sink, &port), 0);
  EXPECT_TRUE(disks.Log().empty());
  std::filesystem::create_directories(folder + "c");
  std::ofstream(folder + "c/TestModel.mod", std::ios::binary) << std::string(3, '\x01');
  srand(7);
  ASSERT_EQ(table.ScanWithTestModel(&sink, &port), 0);
  for (int p = 0; p < 256; ++p) EXPECT_EQ(table.scanKey[p] >> 7, p < 3 ? 1 : 0) << p;
}

TEST_F(ScanTest, RunScanResetsAndDispatches) {
  model.blocks = 12;
  Start();
  EXPECT_EQ(table.RunScan(nullptr, &port), -1);
  for (uint32_t level : {11u, 13u, 21u}) {
    port.scanLevel = level;
    EXPECT_EQ(table.RunScan(&sink, &port), -1) << level;
  }
  // One sector per page forces ECC mode 1 before the parameters go out.
  disks.ClearLog();
  port.scanLevel = 2;
  port.sectorsPerPage = 1;
  port.tableError = -1015;
  port.alternateBlocks = 1;
  ASSERT_EQ(table.RunScan(&sink, &port), 0);
  EXPECT_EQ(port.eccMode, 1u);
  EXPECT_EQ(port.onePageSector, 1);
  EXPECT_EQ(port.tableError, 0);
  EXPECT_EQ(port.alternateBlocks, 0);
  EXPECT_EQ(port.pageModelId, -1);
  EXPECT_EQ(table.ModelFlag(), 1u);
  EXPECT_EQ(Sent(0xEC)[0].cdb[1], 1);

  struct Mode {
    uint32_t level;
    uint8_t reserve;
    int result;  // 0, or kFails
    bool sendsB9;
  };
  // The program folder holds no model data, so the model modes fail reading
  // it; keeping the table of a disk that never had one fails too.
  constexpr int kFails = 1;
  const Mode modes[] = {{0, 0, 0, true},  {1, 0, 0, true},  {2, 0, 0, true},
                        {3, 0, 0, true},  {6, 0, 0, true},  {12, 0, 0, true},
                        {0, 1, kFails, true},
                        {3, 1, kFails, false},
                        {4, 0, kFails, false},
                        {5, 0, kFails, true},
                        {8, 0, kFails, false}};
  std::filesystem::create_directories(folder + "c");
  std::ofstream(folder + "c/TestModel.mod", std::ios::binary) << std::string(256, '\0');
  for (const auto& m : modes) {
    SCOPED_TRACE(testing::Message() << m.level << " reserve " << int(m.reserve));
    port = MakePort(model);
    port.hDevice = disks.OpenLetter('E');
    port.scanLevel = m.level;
    port.reserveBadBlockTable = m.reserve;
    disks.ClearLog();
    ASSERT_EQ(port.badTableBlock, 0xFFFFFFFFu);
    const int result = table.RunScan(&sink, &port);
    if (m.result == kFails) {
      EXPECT_NE(result, 0);
    } else {
      EXPECT_EQ(result, m.result);
    }
    EXPECT_EQ(!Sent(0xB9).empty(), m.sendsB9);
    if (m.level == 6) {
      EXPECT_EQ(port.pageModelId, 5);
    }
    if (m.level == 4 || m.level == 5) {
      EXPECT_EQ(port.scanPhase, 1u);
    }
  }
}

}  // namespace
