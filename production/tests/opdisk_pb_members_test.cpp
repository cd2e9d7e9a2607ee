// The members of the production flow that no step calls: firmware
// signatures, the download of a caller's image, the code image loaded and
// started, the scan parameters by channel, the production with the first
// page model, the tables given back, and the image descriptor's plane mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "device/inifile.h"
#include "device/portmessages.h"
#include "emulator/tests/disk_testutil.h"
#include "platform/clock.h"
#include "platform/scripteddisks.h"
#include "production/opdisk_pb.h"
#include "production/tests/cfgimage_testutil.h"
#include "scan/tests/sector_test_support.h"

namespace {

using platform::ScriptedDisks;

// A scripted disk whose identification block is `text` (the rest zeros).
class ScriptedId {
 public:
  ScriptedId() : scoped_(disks_) {
    platform::SetWaitScale(0);
    disks_.AddLetter('E');
    handle_ = disks_.OpenLetter('E');
  }
  ~ScriptedId() { platform::SetWaitScale(1.0); }
  void Answer(const std::string& text) {
    std::vector<uint8_t> block(100, 0);
    std::memcpy(block.data(), text.data(), std::min<size_t>(text.size(), 100));
    disks_.Queue(ScriptedDisks::Ok(block));
  }
  void Refuse() { disks_.Queue(ScriptedDisks::Sense(5, 0x20, 0)); }
  platform::DiskHandle handle() const { return handle_; }
  ScriptedDisks& disks() { return disks_; }

 private:
  ScriptedDisks disks_;
  platform::ScopedDisks scoped_;
  platform::DiskHandle handle_ = platform::kNoDisk;
};

TEST(OpDiskFirmware, SignaturesGiveTheirClassInTableOrder) {
  struct Case {
    const char* id;
    int cls;
    int known;  // compared over 20 bytes
  } cases[] = {
      {"Varnholme 20070501  v2", 2, 1},
      {"Varnholme 20090408xx", 2, 0},
      {"ABCDEFGHJ 20090501v1.00", 3, 1},
      {"ABCDEFGHJ 20080630v1.00", 1, 1},
      {"ABCDEFGHJ 20080630v1.05", 1, 1},  // the 20-character row
      {"Varnholme 20081125", 4, 0},
      {"Varnholme 20090121 UBSCAN", 2, 0},
      {"Varnholme 20090420 UBCODE", 1, 0},
      {"Varnholme 20081203-U", 2, 0},
      {"ABCDEFGHJ 20090501v0.98", 3, 1},
      {"Varnholme UDP GOOD 0620 U", 2, 0},
      {"Varnholme 20090410 UBCODE", 2, 0},
      {"Varnholme 20090924", 4, 0},
      {"HGFEDCBAKR3302V2", 4, 1},
      {"ABCDEFGUP 20091115v1.00", 5, 1},
      {"ABCDEFGUP 20100301v1.00", 0, 0},   // the newer KR3308 boot ROMs
      {"ABCDEFGHJ 20100315v1.00", 0, 1},   // known by its first nine characters only
      {"Varnholme 20090422 UBCOD", 0, 0},  // one short of the 25
      {"", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    ScriptedId disk;
    COpDisk_PB op;
    disk.Answer(c.id);
    EXPECT_EQ(op.IdentifyFirmware(disk.handle()), c.cls);
    disk.Answer(c.id);
    EXPECT_EQ(op.IsKnownFirmware(disk.handle(), 20) != 0, c.known != 0);
    const auto sent = disk.disks().Log();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].cdb[0], 0xA1);
    EXPECT_EQ(sent[0].dataLen, 100u);
  }
}

TEST(OpDiskFirmware, TheFirstSignatureIsComparedOverTheCallersLength) {
  ScriptedId disk;
  COpDisk_PB op;
  disk.Answer("Varnholme 20070501XY");
  EXPECT_EQ(op.IsKnownFirmware(disk.handle(), 18), 1);
  disk.Answer("Varnholme 20070501XY");
  EXPECT_EQ(op.IsKnownFirmware(disk.handle(), 20), 0);
  // An identification that cannot be read is no firmware at all.
  disk.Refuse();
  EXPECT_EQ(op.IsKnownFirmware(disk.handle(), 20), 0);
  disk.Refuse();
  EXPECT_EQ(op.IdentifyFirmware(disk.handle()), 0);
}

TEST(OpDiskFirmware, BootRomsOfTheEmulatedModels) {
  struct Case {
    uint32_t type;
    const char* model;
    int cls, known;
  } cases[] = {{3, "KR3302", 3, 1}, {7, "KR3308", 0, 0}, {5, "KR3308", 5, 1}};
  for (const Case& c : cases) {
    emulator::DiskConfig config = cfgtest::SmallKR3302();
    config.model = c.model;
    config.controllerType = c.type;
    cfgtest::EmulatedDisk disk(config);
    COpDisk_PB op;
    EXPECT_EQ(op.IdentifyFirmware(disk.handle()), c.cls) << c.type;
    EXPECT_EQ(op.IsKnownFirmware(disk.handle(), 20), c.known) << c.type;
  }
}

// ---- downloads ---------------------------------------------------------------

std::vector<uint8_t> MarkedScanImage(uint32_t sectors) {
  std::vector<uint8_t> image = disktest::ScanImage("HGFEDCBAKR3302V2", sectors);
  image[560] = 1;
  std::memset(image.data() + 572 + 89, 8, 4);  // read-only marks
  return image;
}

TEST(OpDiskDownloadImage, SendsTheCopyAsTheCodeBufferWouldBeAndStartsIt) {
  cfgtest::EmulatedDisk disk(cfgtest::SmallKR3302());
  COpDisk_PB op;
  const std::vector<uint8_t> image = MarkedScanImage(40);
  const std::vector<uint8_t> kept = image;
  ASSERT_EQ(op.DownloadImage(disk.handle(), image.data(), 40), 1);
  EXPECT_EQ(image, kept) << "the caller's data stays as it was";
  // The controller holds the image with byte 560 and the marks cleared, and
  // runs it: its identification is the scan image's signature.
  std::vector<uint8_t> ram(40 * 512);
  ASSERT_TRUE(disktest::In(disk.disk(), disktest::Cdb(0xA3).Le16(7, 40), ram).Good());
  std::vector<uint8_t> want = image;
  want[560] = 0;
  std::memset(want.data() + 572 + 89, 0, 4);
  EXPECT_EQ(ram, want);
  EXPECT_EQ(op.IdentifyFirmware(disk.handle()), 4);
}

TEST(OpDiskDownloadImage, ARefusedSizeOrAReadBackThatDiffersStartsNothing) {
  cfgtest::EmulatedDisk disk(cfgtest::SmallKR3302());
  COpDisk_PB op;
  const std::vector<uint8_t> image = MarkedScanImage(65);
  EXPECT_EQ(op.DownloadImage(disk.handle(), image.data(), 0), 0);
  EXPECT_EQ(op.DownloadImage(disk.handle(), image.data(), 65), 0) << "past the controller's RAM";
  EXPECT_EQ(op.DownloadImage(disk.handle(), nullptr, 8), 0);
  EXPECT_EQ(disk.disk().Stats().perOpcode[0xA2], 0u);

  emulator::Fault flip;
  flip.kind = emulator::Fault::Kind::kWrongData;
  flip.opcode = 0xA3;
  flip.nth = 1;
  flip.corruptOffset = 1000;
  disk.disk().InjectFault(flip);
  EXPECT_EQ(op.DownloadImage(disk.handle(), image.data(), 40), 0);
  // Still the boot ROM of type 9, which has no class; the image would be 4.
  EXPECT_EQ(op.IdentifyFirmware(disk.handle()), 0);
}

class LoadAndRun : public ::testing::Test {
 protected:
  void SetUp() override {
    settings.SetPath("CFG\\Config.ini");
    settings.WriteString("USER_CONFIG", "CODE_FILE", "CODE.BIN");
    r.controllerType = 3;
    r.controllerFamily = 1;
    r.sectorsPerPageCfg = 4;
    r.pageOfBlock = 64;
    std::strcpy(r.codeFile, "code.bin");
  }
  cfgtest::ProgramFolder folder;
  CIniFile settings;
  PortRecord r{};
};

TEST_F(LoadAndRun, LoadsTheCodeImageAndStartsIt) {
  cfgtest::EmulatedDisk disk(cfgtest::SmallKR3302());
  r.hDevice = disk.handle();
  COpDisk_PB op;
  EXPECT_EQ(op.LoadAndRunCode(&r, &settings), 4001) << "no code image";
  EXPECT_EQ(disk.disk().Stats().perOpcode[0xA2], 0u);

  const auto image = disktest::ProductionImage({{0, 4096}}, "KR3302V1COE", 42);
  folder.Put("CFG/KR3302/PB/NORPAGES/code.bin", image);
  emulator::Fault flip;
  flip.kind = emulator::Fault::Kind::kWrongData;
  flip.opcode = 0xA3;
  flip.nth = 1;
  disk.disk().InjectFault(flip);
  EXPECT_EQ(op.LoadAndRunCode(&r, &settings), 4002);

  ASSERT_EQ(op.LoadAndRunCode(&r, &settings), 4000);
  EXPECT_EQ(op.loadedSectors, 42u);
  // The production code presents its area: READ CAPACITY gives 4096 sectors.
  std::vector<uint8_t> capacity(8);
  ASSERT_TRUE(disktest::In(disk.disk(), disktest::Cdb(0x25, 10), capacity).Good());
  EXPECT_EQ(cfgtest::Be32(capacity.data()), 4095u);
}

TEST(OpDiskModeParams, OnlyTheChannelByteIsGiven) {
  ScriptedId disk;
  COpDisk_PB op;
  PortRecord r{};
  r.fcRdSim = 0x33;
  r.fcCycle = 0x22;
  r.fcUerDatCnt = 0x44;
  r.eccMode = 5;
  ASSERT_EQ(op.SendModeParams(disk.handle(), &r, 1), 1);
  ASSERT_EQ(op.SendModeParams(disk.handle(), &r, 2), 1);
  const auto sent = disk.disks().Log();
  ASSERT_EQ(sent.size(), 2u);
  // Bytes 1..8: ECC 0, cycle 0, the read setting, 0, user data count 0, the
  // bus byte (3 for one channel, else 1), 0, 0.
  EXPECT_EQ(sent[0].cdb, (std::vector<uint8_t>{0xEC, 0, 0, 0x33, 0, 0, 3, 0, 0, 0, 0, 0}));
  EXPECT_EQ(sent[1].cdb[6], 1);
  EXPECT_EQ(sent[0].dataLen, 0u);
}

TEST(OpDiskVendorMembers, StatusAndResetReachTheDisk) {
  ScriptedId disk;
  COpDisk_PB op;
  uint8_t status[20] = {};
  std::vector<uint8_t> answer(20, 0);
  answer[1] = 0x42;
  disk.disks().Queue(ScriptedDisks::Ok(answer));
  ASSERT_EQ(op.ReadDeviceStatus(disk.handle(), status, 0, 2), 1);
  EXPECT_EQ(status[1], 0x42);
  // The reset takes no condition: neither a kept table nor a kept serial.
  PortRecord r{};
  r.hDevice = disk.handle();
  ASSERT_EQ(op.ResetController(&r), 1);
  const auto sent = disk.disks().Log();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].cdb[0], 0xA5);
  EXPECT_EQ(sent[0].cdb[1], 2);
  EXPECT_EQ(sent[0].dataLen, 20u);
  std::vector<uint8_t> reset(16, 0);
  reset[0] = 0xA4;
  EXPECT_EQ(sent[1].cdb, reset);
  disk.disks().Queue(ScriptedDisks::Sense(5, 0x24, 0));
  EXPECT_EQ(op.ResetController(&r), 0);
}

// ---- the production with the first model ------------------------------------------

class FirstModel : public ::testing::Test {
 protected:
  void SetUp() override {
    r.portIndex = 1;
    r.hDevice = platform::kNoDisk;  // the table writing fails: -1010
    r.controllerType = 7;
    r.chipsNum = 1;
    r.blockOfChips = 64;
    r.pageOfBlock = r.realPageOfBlock = 32;
    r.sectorsPerPage = 4;
    r.sectorsPerPageCfg = 4;
    r.eccMode = 3;
    r.eccCnt = 8;
    r.pageModelId = 5;
    r.partRate = 1000;
    r.partitions[0].fatType = 11;
    ASSERT_EQ(op.AllocTables(&r), 1);
    for (uint32_t b = 0; b < 64; ++b) std::memset(op.scores[0][b], 0, 32);
    ASSERT_EQ(op.SaveScanResults(), 0);
    // Model 5 of this folder leaves pages 1 and 3 out.
    std::vector<uint8_t> model5(257, 0);
    model5[0] = 5;
    model5[1 + 1] = model5[1 + 3] = 0xFF;
    std::vector<uint8_t> model7(257, 0);
    model7[0] = 7;
    sectortest::WriteModelFile(folder.root(), "MTDATA.bin", {model7, model5});
  }
  cfgtest::ProgramFolder folder;
  COpDisk_PB op;
  PortRecord r{};
  RecordingPortSink sink;
};

TEST_F(FirstModel, TakesModel5UnlessTheOldTableIsKept) {
  struct Case {
    uint8_t keep;
    uint32_t scanLevel;
    uint16_t pages;  // the usable-page list the model left
  } cases[] = {{0, 6, 30}, {0, 0, 30}, {1, 3, 30}};
  for (const Case& c : cases) {
    r.reserveBadBlockTable = c.keep;
    r.scanLevel = c.scanLevel;
    op.pageListLength = 0;
    EXPECT_EQ(op.ProduceWithFirstModel(&sink, &r), COpDisk_PB::kErrWriteTables);
    EXPECT_EQ(op.pageListLength, c.pages) << int(c.keep) << "/" << c.scanLevel;
  }
}

TEST_F(FirstModel, AKeptTableNeedsNoModelData) {
  std::filesystem::remove(folder.root() + "ENCRYPT/MD/MTDATA.bin");
  r.reserveBadBlockTable = 0;
  r.scanLevel = 6;
  EXPECT_EQ(op.ProduceWithFirstModel(&sink, &r), COpDisk_PB::kErrModelData);
  r.reserveBadBlockTable = 1;
  r.scanLevel = 3;
  EXPECT_EQ(op.ProduceWithFirstModel(&sink, &r), COpDisk_PB::kErrModelData);
  // Format mode 0 on its kept table: the map is all zeros and the table the
  // one reloaded (its page list untouched).
  r.scanLevel = 0;
  for (uint8_t p = 0; p < 32; ++p) op.pageList[p] = p;
  op.pageListLength = 32;
  EXPECT_EQ(op.ProduceWithFirstModel(&sink, &r), COpDisk_PB::kErrWriteTables);
  EXPECT_EQ(op.pageListLength, 32u);
}

TEST(OpDiskTables, ReleasedTablesCanBeTakenAgain) {
  COpDisk_PB op;
  PortRecord r{};
  r.chipsNum = 1;
  r.blockOfChips = 64;
  r.pageOfBlock = r.realPageOfBlock = 32;
  ASSERT_EQ(op.AllocTables(&r), 1);
  ASSERT_NE(op.scores, nullptr);
  EXPECT_EQ(op.ReleaseTables(), 1);
  EXPECT_EQ(op.scores, nullptr);
  EXPECT_EQ(op.ReleaseTables(), 1) << "twice is harmless";
}

// ---- the image descriptor -----------------------------------------------------

TEST(CfgDescriptor, PlaneModeForParamsDropsWithMoreThanOnePercentBad) {
  CCfgImage_PB cfg;
  EXPECT_EQ(cfg.GetDescriptorValue(), -1);
  EXPECT_EQ(cfg.descriptor.capacity, 0);
  EXPECT_EQ(cfg.descriptor.planeModeForParams, 0);
  PortRecord r{};
  struct Case {
    int32_t capacity;
    uint32_t planeMode, bad;
    int32_t want;
  } cases[] = {
      {4000, 2, 40, 2},                       // 1 %: kept
      {4000, 2, 41, 0},                       // above 1 %
      {0, 4, 1, 0},                           // nothing counted yet: any bad block is too many
      {0, 4, 0, 4},       {4000, 0, 400, 0},  // no plane mode to keep
      {4099, 17, 40, 17},                     // 4099 / 100 = 40
  };
  for (const Case& c : cases) {
    cfg.descriptor.capacity = c.capacity;
    r.planeMode = c.planeMode;
    r.badBlockCount = c.bad;
    ASSERT_EQ(cfg.SetPlaneModeForParams(&r), 1);
    EXPECT_EQ(cfg.descriptor.planeModeForParams, c.want) << c.capacity << "/" << c.bad;
  }
  EXPECT_EQ(cfg.SetPlaneModeForParams(nullptr), 0);
}

}  // namespace
