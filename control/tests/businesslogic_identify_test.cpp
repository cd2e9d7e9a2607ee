// Controller and flash identification on emulated disks, with a flash
// database and settings of the test's own.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "control/businesslogic.h"
#include "control/tests/identify_rig.h"
#include "emulator/faultplan.h"

namespace {

using namespace identifytest;

// Five sections. Two are complete flashes. NOGEOMETRY lacks BLOCK_OF_CHIPS. LOWERID's FLASH_ID is
// lower case, and USERPART has no FLASH_ID. Numbers such as CYCLETIME=11 are read as hex, and
// CAHCE_PROGRAM is spelled as the loader reads it.
const char* const kDatabase =
    "[K9F1G08U0B]\nFLASH_ID=ECF10095\nECC_MODE=2\nSECTOR_OF_PAGE=4\nPAGE_OF_BLOCK=64\n"
    "CYCLETIME=11\nCAHCE_PROGRAM=1\nCOPY_BACK=1\nBLOCK_OF_CHIPS=1024\nFLASH_TYPE=0\nCELL_TYPE=1\n"
    "REAL_PAGE_OF_BLOCK=64\nFC_CYCLE=12\nFC_FCRDSIM=0\nFC_FCUERDATCNT=0\nTYPE=0\nGTYPE=0\n"
    "TPTYPE=0\nBIT16=0\n"
    "[mlc8k]\nFLASH_ID=ECD514B6\nECC_MODE=4\nSECTOR_OF_PAGE=8\nPAGE_OF_BLOCK=128\nCYCLETIME=0A\n"
    "CAHCE_PROGRAM=10\nCOPY_BACK=0\nBLOCK_OF_CHIPS=4096\nFLASH_TYPE=2\nCELL_TYPE=0x103\n"
    "REAL_PAGE_OF_BLOCK=0\nFC_CYCLE=12\nFC_FCRDSIM=7\nFC_FCUERDATCNT=9\nTYPE=5\nGTYPE=2\n"
    "TPTYPE=0x1FF\nBIT16=1\n"
    "[NOGEOMETRY]\nFLASH_ID=98F18015\nSECTOR_OF_PAGE=4\nPAGE_OF_BLOCK=64\n"
    "[LOWERID]\nFLASH_ID=2c68044a\nSECTOR_OF_PAGE=4\nPAGE_OF_BLOCK=64\nBLOCK_OF_CHIPS=1024\n"
    "[USERPART]\nSECTOR_OF_PAGE=4\nPAGE_OF_BLOCK=64\nBLOCK_OF_CHIPS=1024\n";

// The id bytes each chip answers, in the order their section's FLASH_ID spells them.
const std::vector<uint8_t> kK9F = {0xEC, 0xF1, 0x00, 0x95};
const std::vector<uint8_t> kMlc = {0xEC, 0xD5, 0x14, 0xB6};

class Identify : public ::testing::Test {
 protected:
  // Each test gets its own flash database and settings naming SCAN.BIN and CODE.BIN. Slot 3 is the
  // one the window messages must name. badTableBlock starts as all ones, the value identification
  // resets it to.
  Identify() {
    rig.FlashDatabase(kDatabase);
    rig.Setting("USER_CONFIG", "SCAN_FILE", "SCAN.BIN");
    rig.Setting("USER_CONFIG", "CODE_FILE", "CODE.BIN");
    record.portIndex = 3;
    record.badTableBlock = 0xFFFFFFFFu;
  }
  IdentifyRig rig;
  PortRecord record{};
};

// Types 3 and 4 are family 1, types 0 and 13 have none (-1), and the other types listed are 0. The
// family is always overwritten, never kept from the 7 set before. Chip 2's select is its number,
// 2, except for type 3 with mask mode 1, which selects by bit: 1 << 2 = 4.
TEST(IdentifyHelpers, ChipSelectAndFamily) {
  struct Row {
    uint32_t type, mask;
    int8_t family;
    uint8_t select2;  // select value of chip 2
  } rows[] = {
      {0, 0, -1, 2}, {1, 1, 0, 2}, {2, 0, 0, 2}, {3, 0, 1, 2},  {3, 1, 1, 4},  {4, 1, 1, 2},
      {5, 1, 0, 2},  {8, 0, 0, 2}, {9, 1, 0, 2}, {11, 0, 0, 2}, {12, 1, 0, 2}, {13, 0, -1, 2},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.type);
    PortRecord record{};
    record.controllerType = r.type;
    record.chipMaskMode = r.mask;
    record.controllerFamily = 7;  // the slot's previous disk
    CBusinessLogic::ControllerFamilyFromType(&record);
    EXPECT_EQ(record.controllerFamily, r.family);
    EXPECT_EQ(CBusinessLogic::ChipSelect(&record, 2), r.select2);
  }
}

// A zero first or second id byte gives no text at all. Trailing zero bytes are dropped (EC D7 00
// 00 gives ECD7), while a zero followed by a non-zero byte is kept (ECF10095).
TEST(IdentifyHelpers, FlashIdHexAndVersion) {
  struct Hex {
    std::vector<uint8_t> id;
    const char* text;  // nullptr: none
  } hex[] = {
      {{0xEC, 0xF1, 0x00, 0x95}, "ECF10095"}, {{0xEC, 0xD7, 0x00, 0x00}, "ECD7"},
      {{0xEC, 0x00, 0x00, 0x95}, nullptr},    {{0x00, 0x00, 0xEC, 0xF1}, nullptr},
      {{0x2C, 0x68, 0x04, 0x00}, "2C6804"},
  };
  for (const Hex& h : hex) {
    char out[128];
    // Filling the buffer with 'x' makes a missing terminator show up in the compare.
    std::memset(out, 'x', sizeof out);
    const char* got = CBusinessLogic::FormatFlashIdHex(out, h.id.data());
    if (h.text) {
      EXPECT_STREQ(got, h.text);
    } else {
      EXPECT_EQ(got, nullptr);
    }
  }

  // 1.0.20 and 12.34.56 pass, while 1.1.2 and 0.9.9 give -3 like non-numeric text. A text without
  // three dot-separated parts, such as 113 or 2.0, gives -1.
  struct Version {
    const char* text;  // the 8 characters at byte 16
    int result;
  } versions[] = {
      {"1.1.2", -3}, {"1.1.3", 0},  {"1.1.5", 0},    {"113", -1},   {"1.0.20", 0},
      {"2.0", -1},   {"0.9.9", -3}, {"1.1.3abc", 0}, {"x.y.z", -3}, {"12.34.56", 0}, {" 1.1.3", 0},
  };
  for (const Version& v : versions) {
    SCOPED_TRACE(v.text);
    // The block is zero-filled, so short texts end inside the 8-byte field, while 12.34.56 fills
    // all 8 bytes.
    std::vector<uint8_t> id(100, 0);
    std::memcpy(id.data() + 16, v.text, std::strlen(v.text));
    EXPECT_EQ(CBusinessLogic::CheckFirmwareVersion(nullptr, id.data()), v.result);
  }
}

TEST_F(Identify, LookupGoesThroughThePublishedMap) {
  char name[128] = "untouched", text[128] = "untouched";
  const uint8_t lower[4] = {0x2C, 0x68, 0x04, 0x4A}, none[4] = {};
  // Lookups use upper-case hex, so a section stored as 2c68044a is never found.
  EXPECT_EQ(CBusinessLogic::LookupFlashName(lower, name, text), 0) << "stored in lower case";
  EXPECT_EQ(CBusinessLogic::LookupFlashName(none, name, text), 0)
      << "no id, whatever the empty key holds";
  // A miss leaves the caller's name buffer as it was.
  EXPECT_STREQ(name, "untouched");
  // A hit returns the section name upper-cased, so mlc8k comes back as MLC8K, along with the hex
  // id text.
  EXPECT_EQ(CBusinessLogic::LookupFlashName(kMlc.data(), name, text), 1);
  EXPECT_STREQ(name, "MLC8K");
  EXPECT_STREQ(text, "ECD514B6");
}

TEST_F(Identify, FlashParametersFromTheDatabase) {
  std::strcpy(record.flashName, "K9F1G08U0B");
  record.planeMode = 255;
  record.badBlockCount = 9;
  // A 100-character CODE_FILE shows the copy stops at the 63 characters the field holds.
  rig.Setting("USER_CONFIG", "CODE_FILE", std::string(100, 'c'));
  CBusinessLogic logic;
  ASSERT_EQ(logic.LoadFlashParams(&record), 1);
  EXPECT_EQ(record.eccMode, 2u);
  EXPECT_EQ(record.sectorOfPage, 4u);
  EXPECT_EQ(record.sectorsPerPage, 4u);
  EXPECT_EQ(record.pageOfBlock, 64u);
  // CYCLETIME=11 is read as hex, giving 0x11.
  EXPECT_EQ(record.cycleTime, 0x11u);
  EXPECT_EQ(record.cacheProgram, 1);
  EXPECT_EQ(record.copyBack, 1);
  EXPECT_EQ(record.blockOfChips, 1024u);
  EXPECT_EQ(record.cellType, 1);
  EXPECT_EQ(record.realPageOfBlock, 64u);
  EXPECT_EQ(record.planeMode, 64u) << "plane mode 255 takes REAL_PAGE_OF_BLOCK";
  EXPECT_EQ(record.fcCycle, 0x12u);
  EXPECT_STREQ(record.scanFile, "SCAN.BIN");
  EXPECT_EQ(std::string(record.codeFile), std::string(63, 'c')) << "cut to the field";
  // The 9 set above is cleared by loading.
  EXPECT_EQ(record.badBlockCount, 0u);

  // The second flash has one extra channel, advanced scan and plane mode 255 set. It shows which
  // settings alter the database values.
  PortRecord mlc{};
  std::strcpy(mlc.flashName, "MLC8K");
  mlc.chunnelNum = 1;
  mlc.advanceScan = 1;
  mlc.planeMode = 255;
  ASSERT_EQ(logic.LoadFlashParams(&mlc), 1);
  EXPECT_EQ(mlc.eccMode, 3u) << "advanced scan";
  EXPECT_EQ(mlc.sectorOfPage, 8u);
  // 8 sectors per page times 2 for the channel setting gives 16.
  EXPECT_EQ(mlc.sectorsPerPage, 16u) << "doubled by the channel setting";
  EXPECT_EQ(mlc.cycleTime, 0x0Au);
  EXPECT_EQ(mlc.cacheProgram, 0) << "10 counts as 0";
  EXPECT_EQ(mlc.copyBack, 0);
  EXPECT_EQ(mlc.flashType, 2u);
  // Values wider than the field are cut: CELL_TYPE=0x103 gives 3, and TPTYPE=0x1FF below gives
  // 0xFF.
  EXPECT_EQ(mlc.cellType, 3);
  EXPECT_EQ(mlc.realPageOfBlock, 128u) << "0 means the logical pages";
  EXPECT_EQ(mlc.planeMode, 0u) << "the value as read";
  EXPECT_EQ(mlc.fcCycle, 0x22u);
  EXPECT_EQ(mlc.fcRdSim, 7u);
  EXPECT_EQ(mlc.fcUerDatCnt, 9u);
  // TYPE=5 becomes cell group 5, which is what makes ScanBinPath pick the ST folders.
  EXPECT_EQ(mlc.cellGroup, 5u);
  EXPECT_EQ(mlc.gType, 2u);
  EXPECT_EQ(mlc.tpType, 0xFF);
  EXPECT_EQ(mlc.bit16, 1);

  // A flash without geometry is never ready: no zero divisors downstream.
  for (const char* name : {"NOGEOMETRY", "NOSUCHPART", ""}) {
    SCOPED_TRACE(name);
    PortRecord r{};
    std::strcpy(r.flashName, name);
    // NOGEOMETRY lacks BLOCK_OF_CHIPS, and NOSUCHPART has no section at all; each gives 0.
    EXPECT_EQ(logic.LoadFlashParams(&r), 0);
  }
}

// Auto detection: the first chip that answers names the flash, the chips the
// database knows are counted, and the geometry follows.
TEST_F(Identify, AutomaticFlashDetection) {
  rig.LinkImages();
  // Three chips, each answering the K9F1G08U0B id.
  const int d = rig.AddDisk(Disk("KR3302", 9, kK9F, 3));
  const auto got = rig.Detect(d, record);
  ASSERT_EQ(got.type, 9u);
  EXPECT_EQ(got.result, 1);
  EXPECT_EQ(record.controllerType, 9u);
  EXPECT_EQ(record.controllerFamily, 0);
  EXPECT_STREQ(record.flashName, "K9F1G08U0B");
  EXPECT_STREQ(record.flashIdText, "ECF10095");
  // All three chips answer a known id, so all three are counted.
  EXPECT_EQ(record.chipsNum, 3u);
  EXPECT_EQ(record.sectorsPerPage, 4u);
  EXPECT_EQ(record.sectorsPerPageCfg, 4);
  EXPECT_EQ(record.devGeometrySectors, 4);
  // A fresh disk holds no production table, so nothing was read back.
  EXPECT_EQ(record.deviceInfoRead, 0u);
  // Identification leaves the disk running the scan image it downloaded.
  EXPECT_EQ(rig.Disk(d).State(), emulator::ControllerState::kScan);
  // Exactly one page-sectors message goes out, for slot 3 and with the 4 sectors per page.
  const auto sent = rig.Sink().Messages(WM_PORT_PAGE_SECTORS);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].slot, 3);
  EXPECT_EQ(sent[0].value, 4);
}

TEST_F(Identify, FourChipsOfWhichTwoAreKnown) {
  rig.LinkImages();
  // Chip 0 answers zeros, chip 1 the K9F id, chip 2 an unknown id and chip 3 the MLC id. Chips 1
  // and 3 are known, even though they are different flashes.
  std::vector<uint8_t> ids = {0, 0, 0, 0};
  ids.insert(ids.end(), kK9F.begin(), kK9F.end());
  ids.insert(ids.end(), {0x11, 0x22, 0x33, 0x44});
  ids.insert(ids.end(), kMlc.begin(), kMlc.end());
  const int d = rig.AddDisk(Disk("KR3302", 3, ids, 4));
  const auto got = rig.Detect(d, record);
  ASSERT_EQ(got.type, 3u);
  EXPECT_EQ(got.romFlag, 1u) << "the old ROM selects chips by bit";
  EXPECT_EQ(got.result, 1);
  EXPECT_EQ(record.chipsNum, 2u);
  EXPECT_STREQ(record.flashName, "K9F1G08U0B") << "the lowest known chip names the flash";
}

TEST_F(Identify, UnknownFlashShowsTheIds) {
  rig.LinkImages();
  // Two chips: one answers an id no section holds, and the other a zero second byte, which gives
  // no hex text.
  std::vector<uint8_t> ids = {0x11, 0x22, 0x33, 0x44, 0xEC, 0x00, 0x00, 0x00};
  const int d = rig.AddDisk(Disk("KR3301", 1, ids, 2));
  std::strcpy(record.flashName, "K9F1G08U0B");  // the slot's previous disk
  const auto got = rig.Detect(d, record);
  ASSERT_EQ(got.type, 1u);
  EXPECT_EQ(got.result, 2);
  // The previous disk's flash name is cleared, not left standing.
  EXPECT_STREQ(record.flashName, "");
  const auto sent = rig.Sink().Messages(WM_PORT_PROGRESS);
  ASSERT_EQ(sent.size(), 1u);
  // The progress line lists four ids even for two chips; ID2 and ID3 show zeros.
  EXPECT_EQ(sent[0].text, "ID0= 0x11223344 ID1= 0xEC000000 ID2= 0x00000000 ID3= 0x00000000");
  EXPECT_EQ(sent[0].slot, 3);
  EXPECT_EQ(sent[0].percent, 0);
  // An unknown flash sends no page-sectors message.
  EXPECT_EQ(rig.Sink().Count(WM_PORT_PAGE_SECTORS), 0u);
}

TEST_F(Identify, MultiChipFlagRefusesTheDisk) {
  rig.LinkImages();
  for (const char* mode : {"1", "0"}) {
    SCOPED_TRACE(mode);
    rig.Setting("USER_CONFIG", "AUTO_DETECT_FLASH", mode);
    rig.Setting("USER_CONFIG", "FLASH_NAME", "K9F1G08U0B");
    auto config = Disk("KR3308", 11, kK9F);
    config.multiChipFlag = 1;
    // A new disk each round keeps one mode's run from affecting the other's.
    const int d = rig.AddDisk(config);
    const size_t lines = rig.DebugLines().size();
    EXPECT_EQ(rig.Detect(d, record).result, -1);
    // The line count taken before the run keeps an earlier round's line from being taken for this
    // one's.
    const bool logged = rig.DebugLines().size() > lines &&
                        rig.DebugLines().back() == "--------------Multi  1----------------\r\n";
    EXPECT_EQ(logged, mode[0] == '1');
  }
}

TEST_F(Identify, ConfiguredFlash) {
  rig.LinkImages();
  rig.Setting("USER_CONFIG", "AUTO_DETECT_FLASH", "0");
  rig.Setting("USER_CONFIG", "FLASH_NAME", "mlc8k");
  rig.Setting("USER_CONFIG", "CHIPS_NUM", "1");
  const int d = rig.AddDisk(Disk("KR3308", 5, {0x11, 0x22, 0x33, 0x44}, 4));
  const auto got = rig.Detect(d, record);
  ASSERT_EQ(got.type, 5u);
  EXPECT_EQ(got.result, 1) << "the disk's ids do not matter";
  // The configured name is kept as written, lower case included, unlike the automatic path's
  // MLC8K.
  EXPECT_STREQ(record.flashName, "mlc8k");
  EXPECT_STREQ(record.flashIdText, "");
  EXPECT_EQ(record.chipsNum, 2u) << "CHIPS_NUM + 1, whatever the disk holds";
  // SECTOR_OF_PAGE=8 is not doubled, since the fixture's record has chunnelNum 0.
  EXPECT_EQ(record.sectorsPerPage, 8u);
  EXPECT_EQ(record.cellGroup, 5u);

  // A configured flash without geometry, or without a section, gives 0 as automatic detection
  // does.
  for (const char* name : {"NOGEOMETRY", "NOSUCHPART"}) {
    rig.Setting("USER_CONFIG", "FLASH_NAME", name);
    EXPECT_EQ(rig.Detect(d, record).result, 0) << name;
  }
}

// The manual path reads chip 0 with select 1 on a type 3 disk whatever its
// select mode; the automatic path follows the mode. A KR3302 v1 running scan
// code (not its boot ROM) selects by number, so select 1 is its chip 1.
TEST_F(Identify, Type3SelectsAsEachPathSays) {
  rig.LinkImages();
  rig.Setting("USER_CONFIG", "FLASH_NAME", "K9F1G08U0B");
  auto config = Disk("KR3302", 3, kK9F);
  config.multiChipFlag = 1;
  const int d = rig.AddDisk(config);
  // The disk now runs scan code rather than its boot ROM, so it selects chips by number.
  rig.RunScanImage(d, 3);
  rig.Setting("USER_CONFIG", "AUTO_DETECT_FLASH", "1");
  auto got = rig.Detect(d, record);
  ASSERT_EQ(got.type, 3u);
  // romFlag 0 matches that: selection by number, not by bit.
  EXPECT_EQ(got.romFlag, 0u);
  EXPECT_EQ(got.result, -1) << "chip 0 read by number carries the flag";
  rig.Setting("USER_CONFIG", "AUTO_DETECT_FLASH", "0");
  EXPECT_EQ(rig.Detect(d, record).result, 1) << "select 1 reads chip 1, which has no flag";
}

// The scan folder depends on the cell group: it must come from this disk's
// settings, never from the slot's previous disk.
TEST_F(Identify, ScanFolderDoesNotDependOnTheSlotHistory) {
  const int d = rig.AddDisk(Disk("KR3302", 9, kMlc));
  // Only the NORPAGES image is present, so a run that picked an ST folder fails.
  rig.CopyImage("CFG/KR3302/PB/NORPAGES/SCAN.BIN");
  record.cellGroup = 5;  // left by a previous disk
  EXPECT_EQ(rig.Detect(d, record).result, 1) << "automatic detection starts from group 0";
  EXPECT_EQ(record.cellGroup, 5u) << "then takes the flash's group";

  rig.Setting("USER_CONFIG", "AUTO_DETECT_FLASH", "0");
  rig.Setting("USER_CONFIG", "FLASH_NAME", "K9F1G08U0B");
  record.cellGroup = 5;
  EXPECT_EQ(rig.Detect(d, record).result, 1) << "group 0 of the configured flash";

  rig.Setting("USER_CONFIG", "FLASH_NAME", "MLC8K");
  record.cellGroup = 0;
  EXPECT_EQ(rig.Detect(d, record).result, 0) << "group 5: there is no ST scan image here";
  // Once the ST image exists, the group-5 flash becomes ready.
  rig.CopyImage("CFG/KR3302/PB/STNORPAGES/SCAN.BIN");
  EXPECT_EQ(rig.Detect(d, record).result, 1);
}

// Nothing of the slot's previous disk survives identification.
TEST_F(Identify, ResetsWhatThePreviousDiskLeft) {
  rig.LinkImages();
  rig.Setting("USER_CONFIG", "USB_SN_FIXED", "FIXEDSERIAL00001XYZ");
  rig.Setting("USER_CONFIG", "OPTIMIZE_OPTION", "0");
  // Fills every field identification must reset, so that both runs below start from the same stale
  // record.
  auto previous = [](PortRecord& r) {
    r.deviceInfoRead = 1;
    r.hasLastInfo = 1;
    std::memcpy(r.usbSerial, "OLDDISKSERIAL123", 16);
    r.badTableBlock = 77;
    r.badTableChip = 2;
    r.passwordSector = 0x1234;
    r.keptParam543 = 9;
    r.lastScanMode = -5;
    r.lastEcc = 7;
    r.lastOptimize = 1;
    r.lastPriority = 1;
    r.lastBadBlockCount = 30;
    r.resultDirPages[0] = r.resultDirPages[1] = 5;
    r.devSectorMap = 1;
    r.devSectorCount = 4;
    std::memset(r.devSectorList, 0xAA, 16);
    r.threeSectors = 1;
    r.lastEccMode = 4;
    r.optimizeOption = 1;
    r.controllerFamily = 1;
    std::memcpy(r.firmwareVersion, "9.9.9.99", 8);
    std::strcpy(r.flashIdText, "OLDID");
  };
  previous(record);
  const int d = rig.AddDisk(Disk("KR3308", 7, kK9F));
  const auto got = rig.Detect(d, record);
  ASSERT_EQ(got.type, 7u);
  EXPECT_EQ(got.result, 1);
  EXPECT_EQ(record.deviceInfoRead, 0u);
  EXPECT_EQ(record.hasLastInfo, 0u);
  // USB_SN_FIXED has 19 characters, and the 16-byte serial keeps the first 16.
  EXPECT_EQ(std::string(record.usbSerial, 16), "FIXEDSERIAL00001");
  EXPECT_EQ(record.badTableBlock, 0xFFFFFFFFu);
  EXPECT_EQ(record.badTableChip, 0);
  EXPECT_EQ(record.passwordSector, 0u);
  EXPECT_EQ(record.keptParam543, 0u);
  EXPECT_EQ(record.lastScanMode, 0);
  EXPECT_EQ(record.lastEcc, 0);
  EXPECT_EQ(record.lastOptimize, 0);
  EXPECT_EQ(record.lastPriority, 0);
  EXPECT_EQ(record.lastBadBlockCount, 0u);
  // The result directory pages reset to all ones, not to 0.
  EXPECT_EQ(record.resultDirPages[0], 0xFFFFFFFFu);
  EXPECT_EQ(record.resultDirPages[1], 0xFFFFFFFFu);
  EXPECT_EQ(record.devSectorMap, 0);
  EXPECT_EQ(record.devSectorCount, 0);
  EXPECT_EQ(record.devSectorList[5], 0);
  EXPECT_EQ(record.threeSectors, 0);
  EXPECT_EQ(record.lastEccMode, 0);
  EXPECT_EQ(record.optimizeOption, 0u);
  EXPECT_EQ(record.controllerFamily, 0) << "type 7";
  EXPECT_EQ(std::string(record.firmwareVersion, 8), std::string(8, '\0'));
  // The id text now comes from this disk's chip.
  EXPECT_STREQ(record.flashIdText, "ECF10095");

  // Also when identification fails early.
  previous(record);
  // The flash id command (0xA5) fails, so detection stops before any flash is named.
  rig.Disk(d).InjectFault({emulator::Fault::Kind::kFail, 0xA5});
  EXPECT_EQ(rig.Detect(d, record).result, 0);
  // The stale fields are reset all the same: the reset does not wait for a successful flash read.
  EXPECT_EQ(record.hasLastInfo, 0u);
  EXPECT_EQ(record.badTableBlock, 0xFFFFFFFFu);
  EXPECT_EQ(std::string(record.usbSerial, 16), "FIXEDSERIAL00001");
  EXPECT_STREQ(record.flashName, "");
}

TEST_F(Identify, DeviceAndFileFailuresMeanNotReady) {
  rig.LinkImages();
  using Kind = emulator::Fault::Kind;
  struct Case {
    const char* what;
    emulator::Fault fault;
  } cases[] = {
      {"first flash id", {Kind::kFail, 0xA5, -1, 1}},
      {"flash id of the second round", {Kind::kFail, 0xA5, -1, 6}},
      {"scan image does not read back", {Kind::kWrongData, 0xA3, -1, 1, {}, 700}},
      {"download refused", {Kind::kFail, 0xA2, -1, 1}},
  };
  // A new disk for each case keeps one case's fault from reaching the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int d = rig.AddDisk(Disk("KR3302", 9, kK9F));
    rig.Disk(d).InjectFault(c.fault);
    EXPECT_EQ(rig.Detect(d, record).result, 0);
  }
  const int d = rig.AddDisk(Disk("KR3301", 1, kK9F));
  // ScanBinPath puts type 1's scan image under CFG\KR3301.
  std::filesystem::remove(rig.Root() + "CFG/KR3301");
  EXPECT_EQ(rig.Detect(d, record).result, 0) << "no scan image";
}

// A disk with production firmware: the last production's table is read back
// and the disk's tool version must be recent enough.
TEST_F(Identify, ProductionFirmwareReadBackAndVersion) {
  rig.LinkImages();
  const int d = rig.AddDisk(Disk("KR3302", 3, kK9F));
  auto image = rig.Image("CFG/KR3302/PB/NORPAGES/CODE.BIN");
  ProducedValues values;
  // The produced table is written into the CODE.BIN image, and producing the disk with it makes it
  // answer as type 4.
  FillProducedTable(image, 4, values);
  rig.Produce(d, image);

  auto got = rig.Detect(d, record);
  ASSERT_EQ(got.type, 4u);
  EXPECT_EQ(got.result, 1);
  // Type 4 is family 1, as the helper rows above give.
  EXPECT_EQ(record.controllerFamily, 1);
  EXPECT_EQ(record.deviceInfoRead, 1u);
  EXPECT_EQ(record.hasLastInfo, 1u);
  // The version is 1.1.5, zero-padded to 8 bytes.
  EXPECT_EQ(std::string(record.firmwareVersion, 8), std::string("1.1.5\0\0\0", 8));
  EXPECT_EQ(record.lastBadBlockCount, 17u);

  // The read-back fails: not known, still ready.
  rig.Disk(d).InjectFault({emulator::Fault::Kind::kFail, 0xA3, 561, 1});
  got = rig.Detect(d, record);
  EXPECT_EQ(got.result, 1);
  EXPECT_EQ(record.deviceInfoRead, 0u);
  EXPECT_EQ(record.hasLastInfo, 0u);
  EXPECT_EQ(record.lastBadBlockCount, 0u);
  // The version survives the failed table read, while the table's own figures are cleared.
  EXPECT_EQ(std::string(record.firmwareVersion, 8), std::string("1.1.5\0\0\0", 8));

  // Produced by a tool older than 1.1.3: not ready.
  std::strcpy(values.toolVersion, "1.1.2");
  FillProducedTable(image, 4, values);
  rig.Produce(d, image);
  got = rig.Detect(d, record);
  EXPECT_EQ(got.result, 0);
  EXPECT_EQ(record.hasLastInfo, 0u);
  // The table itself was read, so deviceInfoRead is 1 while hasLastInfo stays 0.
  EXPECT_EQ(record.deviceInfoRead, 1u);
}

}  // namespace
