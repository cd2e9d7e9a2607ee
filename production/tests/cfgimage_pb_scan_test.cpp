// The scan steps of the code-image object and the password sector, on an
// emulated disk running scan code.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "device/portmessages.h"
#include "platform/scripteddisks.h"
#include "production/cfgimage_pb.h"
#include "production/tests/cfgimage_testutil.h"

namespace {

using cfgtest::Hex;

emulator::DiskConfig TwoChips() {
  emulator::DiskConfig c = cfgtest::SmallKR3302();
  c.chips = 2;
  c.blocksPerChip = 32;
  c.pagesPerBlock = 16;
  return c;
}

class ScanSteps : public ::testing::Test {
 protected:
  void SetUp() override {
    bench = std::make_unique<cfgtest::EmulatedDisk>(TwoChips());
    cfg = std::make_unique<CCfgImage_PB>();
    r = PortRecord{};
    r.hDevice = bench->handle();
    r.portIndex = 2;
    r.controllerType = 9;
    r.chipsNum = 2;
    r.blockOfChips = 32;
    r.pageOfBlock = 16;
    r.realPageOfBlock = 16;
    r.sectorsPerPage = 4;
    r.sectorsPerPageCfg = 4;
    r.eccMode = 2;
    r.eccCnt = 8;
    ASSERT_EQ(cfg->AllocTables(&r), 1);
  }
  // Scan code into the controller's RAM and running.
  void StartScanCode() {
    std::memset(cfg->code, 0, sizeof cfg->code);
    std::memcpy(cfg->code, "KR33 SCAN IMAGE", 15);
    std::memcpy(cfg->code + 735, "HGFEDCBAKR3302V2", 16);
    cfg->loadedSectors = 40;
    ASSERT_EQ(cfg->DownloadCode(r.hDevice, 1), 1);
    ASSERT_EQ(bench->disk().State(), emulator::ControllerState::kScan);
  }
  std::vector<uint8_t> ReadSector(uint32_t address) {
    std::vector<uint8_t> sector(512, 0xEE);
    EXPECT_EQ(cfg->ReadSectors(r.hDevice, address, sector.data(), 1, 0, 0, 0, 0), 1);
    return sector;
  }

  std::unique_ptr<cfgtest::EmulatedDisk> bench;
  std::unique_ptr<CCfgImage_PB> cfg;
  PortRecord r{};
  RecordingPortSink sink;
};

TEST_F(ScanSteps, ScanFlashKeepsTheScansResultsForEveryTablePreparation) {
  // Logical reads and writes cannot be switched off while no code runs:
  // nothing is scanned.
  EXPECT_NE(cfg->ScanFlash(&sink, &r), 0);
  EXPECT_EQ(cfg->RestoreScanResults(), -2);

  StartScanCode();
  r.scanLevel = 2;  // erase status of every block
  ASSERT_EQ(cfg->ScanFlash(&sink, &r), 0);
  const std::vector<uint8_t> status(cfg->blockStatus[0], cfg->blockStatus[0] + 64);
  cfg->blockStatus[1][5] = CBadTableImage_PB::kStatusTaken;
  cfg->scores[0][3][2] = 0x77;
  ASSERT_EQ(cfg->RestoreScanResults(), 0);
  EXPECT_EQ(std::vector<uint8_t>(cfg->blockStatus[0], cfg->blockStatus[0] + 64), status);
  EXPECT_EQ(cfg->scores[0][3][2], 0xFF);

  // A scan that fails reports its place under this object's source name.
  bench->disk().ClearFaults();
  emulator::Fault fail;
  fail.opcode = 0xB0;
  bench->disk().InjectFault(fail);
  EXPECT_NE(cfg->ScanFlash(&sink, &r), 0);
  const auto errors = sink.Messages(WM_PORT_ERROR_TEXT);
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.back().text.rfind("cfgimage_pb ", 0), 0u) << errors.back().text;
  EXPECT_EQ(errors.back().slot, 2);
}

TEST_F(ScanSteps, ScanParametersAndForwarders) {
  StartScanCode();
  r.fcRdSim = 0x33;
  EXPECT_EQ(cfg->SendScanParams(r.hDevice, &r, 0x44, 3, 0x22, 1, 0), 1);
  EXPECT_EQ(cfg->SendScanParams(0, &r, 0x44, 3, 0x22, 0, 0), 0);

  // With format mode 5 the chosen limit becomes the threshold.
  std::vector<CBadTableImage_PB::PageMapRecord> maps;
  for (uint32_t c = 0; c < 2; ++c)
    for (uint32_t b = 0; b < 32; ++b) std::memset(cfg->scores[c][b], 1, 16);
  r.scanLevel = 5;
  r.eccLimit = 13;
  EXPECT_EQ(cfg->SelectPageMaps(nullptr, &r, 32, nullptr, maps), 0);
  EXPECT_EQ(r.eccCnt, 13u);
  EXPECT_EQ(maps.front().score, 16u * 64);
  r.scanLevel = 4;
  r.eccCnt = 8;
  cfg->SelectPageMaps(nullptr, &r, 32, nullptr, maps);
  EXPECT_EQ(r.eccCnt, 8u);

  cfg->ReportEccHistogram(&sink, &r);
  EXPECT_EQ(sink.Count(WM_PORT_ECC), 1u);
}

TEST_F(ScanSteps, PasswordSectorOnTheReservedBlock) {
  StartScanCode();
  // Chip 0 has no good block left: the password block is the first of chip 1.
  std::memset(cfg->blockStatus[0], CBadTableImage_PB::kStatusBad, 32);
  ASSERT_EQ(cfg->ReservePasswordBlock(&r), 0);
  EXPECT_EQ(r.passwordSector, 1u << 24);
  EXPECT_EQ(cfg->blockStatus[1][0], CBadTableImage_PB::kStatusSystem);
  r.passwordSector |= 3 * 16;  // the first page of block 3 of chip 1
  std::memcpy(r.passWord, "Secret-Pass-0123456789AB and more", 34);
  ASSERT_EQ(cfg->WriteEncryptedSector(r.hDevice, &r), 1);
  // Bytes 0..23: the password under its own first 16 bytes (worked out
  // independently, see the cipher's tests); the rest zero.
  const auto sector = ReadSector(r.passwordSector);
  EXPECT_EQ(std::vector<uint8_t>(sector.begin(), sector.begin() + 24),
            Hex("54ACE24218194C8A651C29CCDEC3A51517218D081173F7A2"));
  EXPECT_EQ(std::vector<uint8_t>(sector.begin() + 24, sector.end()), std::vector<uint8_t>(488, 0));

  // An empty password still writes its sector.
  std::memset(r.passWord, 0, sizeof r.passWord);
  r.passwordSector = 4 * 16;
  ASSERT_EQ(cfg->WriteEncryptedSector(r.hDevice, &r), 1);
  const auto empty = ReadSector(r.passwordSector);
  EXPECT_EQ(std::vector<uint8_t>(empty.begin(), empty.begin() + 24),
            Hex("5CDC63E65BC03C645CDC63E65BC03C645CDC63E65BC03C64"));

  // No block left, or a disk that is gone: the step fails.
  std::memset(cfg->blockStatus[1], CBadTableImage_PB::kStatusBad, 32);
  r.passwordSector = 0x1234;
  EXPECT_NE(cfg->ReservePasswordBlock(&r), 0);
  EXPECT_EQ(r.passwordSector, 0x1234u);
  r.passwordSector = 5 * 16;
  EXPECT_EQ(cfg->WriteEncryptedSector(0, &r), 0);
}

// The CDBs as they leave the host, against a scripted disk that echoes the
// code download back.
TEST(CfgImageWire, CommandsAsSent) {
  platform::ScriptedDisks disks;
  disks.AddLetter('E');
  platform::ScopedDisks scoped(disks);
  platform::SetWaitScale(0);
  std::vector<uint8_t> ram;
  disks.SetResponder([&](const platform::ScriptedDisks::Sent& sent) {
    if (sent.cdb[0] == 0xA2) ram = sent.data;
    if (sent.cdb[0] == 0xA3) return platform::ScriptedDisks::Ok(ram);
    return platform::ScriptedDisks::Ok();
  });
  const auto h = disks.OpenLetter('E');
  CCfgImage_PB cfg;
  PortRecord r{};
  r.hDevice = h;
  r.fcRdSim = 0x33;
  r.fcCycle = 0x22;
  r.fcUerDatCnt = 0x44;
  r.eccMode = 2;
  r.passwordSector = (1u << 24) | 0x1230;
  using Cdb = std::vector<uint8_t>;
  auto cdbs = [&] {
    std::vector<Cdb> out;
    for (const auto& sent : disks.Log()) out.push_back(sent.cdb);
    disks.ClearLog();
    return out;
  };

  EXPECT_EQ(cfg.SendScanParams(h, &r, 0x44, 3, 0x22, 1, 0), 1);
  EXPECT_EQ(cdbs(), (std::vector<Cdb>{{0xEC, 3, 0x22, 0x33, 0x44, 0, 3, 0, 0, 0, 0, 0}}));

  cfg.loadedSectors = 3;
  cfg.code[560] = 1;
  ASSERT_EQ(cfg.DownloadCode(h, 1), 1);
  Cdb prepare(16, 0), load(12, 0), start(16, 0), id(12, 0);
  prepare[0] = 0xA4;
  prepare[14] = 5;
  load[0] = 0xA2;
  load[7] = 3;
  Cdb readBack = load;
  readBack[0] = 0xA3;
  start[0] = 0xA4;
  start[8] = 1;
  id[0] = 0xA1;
  EXPECT_EQ(cdbs(), (std::vector<Cdb>{prepare, load, readBack, start, id}));
  EXPECT_EQ(ram.size(), 3u * 512);
  EXPECT_EQ(ram[560], 0);

  ASSERT_EQ(cfg.PatchDeviceMemory(&r), 1);
  Cdb memory(16, 0);
  memory[0] = 0xA3;
  memory[4] = 0x02;  // 572 big-endian at 2..5
  memory[5] = 0x3C;
  memory[7] = 1;  // one sector, little-endian at 7..8
  Cdb write = memory;
  write[0] = 0xA2;
  EXPECT_EQ(cdbs(), (std::vector<Cdb>{memory, write}));

  ASSERT_EQ(cfg.WriteEncryptedSector(h, &r), 1);
  const auto sent = disks.Log();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].cdb[0], 0xEC);
  EXPECT_EQ(sent[0].cdb[1], 2);  // the production's ECC mode
  EXPECT_EQ(sent[1].cdb, (Cdb{0xB4, 0, 0x01, 0x00, 0x12, 0x30, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(sent[1].dataLen, 512u);
  disks.ClearLog();

  uint8_t serial[16];
  ASSERT_EQ(cfg.ReadDeviceSerial(h, serial), 1);
  EXPECT_EQ(cdbs(), (std::vector<Cdb>{memory}));
}

}  // namespace
