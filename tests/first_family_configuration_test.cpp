// A first-family configuration written on emulated KR3302 and KR3301 disks
// by the configuration image's steps, in the flow's order: after a re-plug
// the boot ROM boots the code copy its record names, and identification
// takes the disk for production firmware (type 4 or 2) and reads back the
// table that was written.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/flashdatabase.h"
#include "control/tests/identify_rig.h"
#include "firstfamily/cfgimage.h"
#include "platform/clock.h"

namespace {

using namespace identifytest;
using emulator::ControllerState;

class FirstFamilyConfiguration : public ::testing::Test {
 protected:
  FirstFamilyConfiguration() {
    platform::SetWaitScale(0);
    rig.LinkImages();
    rig.Setting("USER_CONFIG", "SCAN_FILE", "SCAN.BIN");
    rig.Setting("USER_CONFIG", "CODE_FILE", "CODE.BIN");
    rig.Setting("USER_CONFIG", "FLASH_NAME", "K9F1G08U0B");
    const std::string copy = rig.Root() + "VHflash.tmp";
    // Converts the shipped flash database into VHflash.tmp in the rig's root; 1 is success, and
    // the rig then publishes that copy.
    EXPECT_EQ(ConvertFlashDatabase((rig.Runtime() + "CFG/Flash.vh").c_str(), copy.c_str()), 1);
    rig.PublishDatabase(copy);
  }

  // The steps of the configuration flow, each of which must succeed.
  void Configure(PortRecord& r, CCfgImage& cfg) {
    CIniFile settings((rig.Root() + "CFG/Config.ini").c_str());
    const platform::DiskHandle h = r.hDevice;
    const uint32_t type = r.controllerType;
    // An advanced scan forces ECC mode 3; otherwise the record's own mode is used.
    const uint8_t ecc = r.advanceScan ? 3 : uint8_t(r.eccMode);
    // The first image is fetched and downloaded to RAM before the bad table is read; the call with
    // 1 comes after, and SetXRAMCode later places that image in the configuration.
    ASSERT_EQ(cfg.GetXRAMCode(&settings, 0, type, &r), 1);
    ASSERT_EQ(cfg.DownloadXRAMToRAM(h, r.controllerFamily), 1);
    // Only family 1 (the KR3302 row) sets the device mode before the image is built.
    if (r.controllerFamily == 1) {
      ASSERT_EQ(cfg.SetDeviceMode(h, &r, uint8_t(r.fcUerDatCnt), ecc, uint8_t(r.fcCycle), r.chunnelNum, 0), 1);
    }
    ASSERT_EQ(cfg.CreateImage(&r), 1);
    ASSERT_EQ(cfg.GetBadTableImage(&rig.Sink(), &r), 1);
    ASSERT_EQ(cfg.GetXRAMCode(&settings, 1, type, &r), 1);
    ASSERT_EQ(cfg.InitUDiskParam(), 1);
    ASSERT_EQ(cfg.SetFlashParam(&r), 1);
    ASSERT_EQ(cfg.SetSerialNumber(&r), 1);
    ASSERT_EQ(cfg.FindCFGBlock(h, &r, r.eccCnt), 1);
    ASSERT_EQ(cfg.ReservePasswordBlock(&r, r.eccCnt), 1);
    ASSERT_EQ(cfg.EncryptConfigtableHead(), 1);
    ASSERT_EQ(cfg.SetBadTBAddr(r.halfPageMode), 1);
    ASSERT_EQ(cfg.BuildGoodBlockMap(&r), 1);
    ASSERT_EQ(cfg.SetCapacity(&r), 1);
    ASSERT_EQ(cfg.ApplyCapacityLimit(&r), 1);
    ASSERT_EQ(cfg.SetPartitionLayout(&r), 1);
    ASSERT_EQ(cfg.SetXRAMCode(), 1);
    ASSERT_EQ(cfg.SetBootConfig(cfg.GetCodeSectors(), r.halfPageMode), 1);
    ASSERT_EQ(cfg.WriteCfg(&rig.Sink(), &r), 1);
    ASSERT_EQ(cfg.WriteChipTables(&r), 1);
    ASSERT_EQ(cfg.FreeImage(), 1);
  }

  IdentifyRig rig;
};

TEST_F(FirstFamilyConfiguration, BootsAfterAReplugAndIdentifiesAsProductionFirmware) {
  const struct {
    const char* model;
    int rom;
    uint32_t produced;
    int8_t family;
  } disks[] = {{"KR3302", 3, 4, 1}, {"KR3301", 1, 2, 0}};
  for (const auto& row : disks) {
    SCOPED_TRACE(row.model);
    emulator::DiskConfig config = Disk(row.model, row.rom, {0xEC, 0xF1, 0x00, 0x95});
    // 1024 blocks of 64 pages, with block 200 bad from the factory for the bad table to record.
    config.blocksPerChip = 1024;
    config.pagesPerBlock = 64;
    config.errors.factoryBadBlocks = {200};
    const int d = rig.AddDisk(config);

    PortRecord r{};
    r.reserveBadBlockTable = 1;
    r.createSnType = 1;
    // Copies exactly 16 characters with no terminator; the same 16 bytes are read back as the USB
    // serial after the re-plug.
    std::memcpy(r.usbSnFixed, "FIRSTFAMILY00025", 16);
    r.eccCnt = 4;
    r.partRate = 500;
    for (auto& part : r.partitions) part.partType = 8;
    const auto found = rig.Detect(d, r);
    ASSERT_EQ(found.type, uint32_t(row.rom));
    ASSERT_EQ(found.result, 1);
    ASSERT_EQ(r.controllerFamily, row.family);

    r.hDevice = platform::Disks().OpenLetter(rig.Bench().LetterOf(d));
    CCfgImage cfg;
    Configure(r, cfg);
    // An ASSERT inside Configure only leaves Configure, so the test checks for a fatal failure
    // here and stops.
    if (::testing::Test::HasFatalFailure()) return;
    // The absolute page of the configuration record: the block's address plus the page within it,
    // which the device must report after booting.
    const uint32_t cfgPage = cfg.TableObject().GetCfgAddress() + cfg.TableObject().GetCfgPageInBlock();
    const uint32_t areaEnd0 = cfg.GetAreaEnd(0), areaStart1 = cfg.GetAreaStart(1);
    EXPECT_GT(areaEnd0, 0u);
    // Area 1 begins where area 0 ends, so the two areas touch with no gap between them.
    EXPECT_EQ(areaStart1, areaEnd0);
    // The handle is closed before the re-plug, which drops the old connection.
    platform::Disks().Close(r.hDevice);

    rig.Replug(d);
    EXPECT_EQ(rig.Disk(d).State(), ControllerState::kProdFlash);
    PortRecord again{};
    const auto produced = rig.Detect(d, again);
    EXPECT_EQ(produced.type, row.produced);
    EXPECT_EQ(produced.result, 1);
    EXPECT_EQ(again.deviceInfoRead, 1u);
    EXPECT_EQ(std::string(again.usbSerial, 16), "FIRSTFAMILY00025");
    EXPECT_NE(again.resultDirPages[0], CBadTableImage::kNone);  // its stored scan results

    // The device names the page of the record it booted, and its table holds
    // the areas that were laid out.
    CCfgImage reader;
    const platform::DiskHandle h = platform::Disks().OpenLetter(rig.Bench().LetterOf(d));
    EXPECT_EQ(reader.ReadValue32(h), cfgPage);
    std::vector<uint8_t> table(3 * 512);
    ASSERT_EQ(reader.ReadDeviceMemory(h, table.data(), 3, 561), 1);
    // The table begins 11 bytes into what was read, and its fields are big-endian 32-bit values:
    // if areaEnd0 were 0x12000, t[73..76] would hold 00 01 1F FF.
    const uint8_t* t = table.data() + 11;
    EXPECT_EQ(table[4], 4);  // FlashGeometry: sectors per page
    EXPECT_EQ(uint32_t(t[73]) << 24 | t[74] << 16 | t[75] << 8 | t[76], areaEnd0 - 1);
    EXPECT_EQ(uint32_t(t[61]) << 24 | t[62] << 16 | t[63] << 8 | t[64], areaStart1);
    platform::Disks().Close(h);
    rig.Unplug(d);
  }
}

}  // namespace
