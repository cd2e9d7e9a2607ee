// The scan steps of the code-image object and the password sector, on an
// emulated disk running scan code.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "device/portmessages.h"
#include "production/cfgimage_pb.h"
#include "production/tests/cfgimage_testutil.h"

namespace {

std::vector<uint8_t> Hex(const std::string& text) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
  return out;
}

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

}  // namespace
