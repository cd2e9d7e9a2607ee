/*
 * Tests the settings dialog's rules without a window. Each test writes Config.ini and a flash
 * database into a temporary folder, loads them into a SettingsForm with LoadSettings, changes
 * fields, and lets AcceptSettings check and write the form back; the file text is then compared
 * byte for byte. SetUp writes the flash database before every test. Config rewrites Config.ini and
 * binds the config CIniFile to it again, so a test calls Config or ValidForm before it loads.
 * Control states, the hex and reserved-name checks and the flash name lookup are tested as free
 * functions on a default form.
 */
#include "app/settingsrules.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/stringtable.h"
#include "app/tests/tempdir.h"
#include "device/inifile.h"

namespace {

// Reads in binary so line endings are compared exactly as stored; a file that cannot be opened
// gives an empty string.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The default output mode truncates, so the file holds exactly the given text.
void WriteFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A flash database with a per-site section that must not be offered, a
// section "USE" that must, and names sharing a prefix.
constexpr const char* kFlashDb =
    "[K9F2G08]\nFLASH_ID=ECDA\n[USER_SETTINGS]\nX=1\n[K9F2G08U0A]\nFLASH_ID=ECDA10\n"
    "[USE]\nFLASH_ID=01\n[H27UAG8T2A]\nFLASH_ID=ADD5\n";

// Every key the dialog owns, none at its default, in the order the dialog
// writes them.
constexpr const char* kRichConfig =
    "[USER_CONFIG]\n"
    "CHUNNEL_NUM=1\nAUTO_DETECT_FLASH=0\nFLASH_NAME=K9F2G08U0A\nSCAN_LEVEL=3\n"
    "LED_IDLE_STATE=2\nLED_BUSY_STATE=4\nVENDOR_ID=abCD\nPRODUCT_ID=0951\n"
    "VENDOR_NAME=Acme\nPRODUCT_NAME=Flash Stick 16\nECC_CNT=12\nOPTIMIZE_OPTION=1\n"
    "CHIPS_NUM=3\nCREATE_SN_TYPE=2\nUSB_SN_FIXED=SN2026\nUSB_SN_MAX=99999\nUSB_SN_MIN=17\n"
    "PASS_WORD=secret\nSD_CAPACITY=64\nDISK_TYPE=1\nBACKUP_NUM=3\n"
    "RESERVE_BAD_BLOCK_TABLE=1\nADVACE_SCAN=1\nPOP_UP_DISK=1\nAUTO_PRODUCT=1\n"
    "ISO_FILE=AUTORUN\\X.ISO\nBAD_BLOCK_CHECK=1\nBAD_BLOCK_STRESS=40\n"
    "ACTUAL_CAPACITY1=7000\nACTUAL_CAPACITY2=3500\nACTUAL_CAPACITY3=1800\nACTUAL_CAPACITY4=900\n"
    "ACTUAL_CAPACITY5=400\nACTUAL_CAPACITY6=200\nACTUAL_CAPACITY7=100\nACTUAL_CAPACITY8=50\n"
    "FIX_CAPACITY1=8000\nFIX_CAPACITY2=4000\nFIX_CAPACITY3=2000\nFIX_CAPACITY4=1000\n"
    "FIX_CAPACITY5=512\nFIX_CAPACITY6=256\nFIX_CAPACITY7=128\nFIX_CAPACITY8=64\n"
    "FIX_COLOR1=255\nFIX_COLOR2=65280\nFIX_COLOR3=16711680\nFIX_COLOR4=4294967295\n"
    "FIX_COLOR5=1\nFIX_COLOR6=2\nFIX_COLOR7=3\nFIX_COLOR8=8706351\n"
    "FIX_CAP_ENABLE=1\nKEEP_LAST_ECC=1\nCACHE_SWITCH=1\n"
    "FIX_CAP_ENABLE1=1\nFIX_CAP_ENABLE2=1\nFIX_CAP_ENABLE3=1\nFIX_CAP_ENABLE4=0\n"
    "FIX_CAP_ENABLE5=1\nFIX_CAP_ENABLE6=0\nFIX_CAP_ENABLE7=1\nFIX_CAP_ENABLE8=1\n"
    "SAVE_BADBLKTABLE=1\n"
    "PART1_TYPE=1\nPART1_FAT=1\nPART1_READ_ONLY=1\nPART1_LABEL=BOOT\nPART1_FILE_CHECK=1\n"
    "PART1_FILE_PATH=/srv/files/\nPART2_TYPE=1\nPART2_FAT=0\nPART2_READ_ONLY=1\n"
    "PART2_LABEL=DATA\nPART2_FILE_CHECK=1\nPART2_FILE_PATH=DATA\\\nPART_RATE=250\n"
    "LOAD_LABEL=LOGON\nCD_LABEL=CDROM\nCD_CAPACITY=-5\nREBOOT_TYPE=2\nPART1_CAPACITY=600\n"
    "PART1_CAPACITY_CHECK=1\nHIGH_FORMAT_OPTION=1\nLEVEL_OPTION=4\nPRIORITY_OPTION=1\n"
    "ECC_FINE_TUNING=6\n"
    "FIX_CAP_RATE=50\nDUPLER_PASSWORD=pw\nDOWNLOAD_POS1=1\n";

// Holds the temporary folder and two CIniFile objects bound to files in it. dir is declared before
// config and flashDb, so it outlives them.
class SettingsTest : public ::testing::Test {
 protected:
  // SetPath returns nonzero on success; every test relies on the database sections below, so a
  // failed bind stops the test.
  void SetUp() override {
    WriteFile(dir / "Flash.ini", kFlashDb);
    ASSERT_NE(flashDb.SetPath((dir / "Flash.ini").c_str()), 0);
  }
  // Replaces Config.ini completely, so keys from an earlier case never leak into the next.
  void Config(const std::string& text) {
    WriteFile(dir / "Config.ini", text);
    ASSERT_NE(config.SetPath((dir / "Config.ini").c_str()), 0);
  }
  // Raw bytes, used to prove that a refused OK wrote nothing and that a round trip changed
  // nothing.
  std::string ConfigText() const { return ReadFile(dir / "Config.ini"); }
  // The "<missing>" default tells a key that is absent apart from one stored empty; values longer
  // than the 1024-byte buffer would be cut.
  std::string Key(const char* key) {
    char buffer[1024];
    config.GetString("USER_CONFIG", key, "<missing>", buffer, sizeof buffer);
    return buffer;
  }
  // A form that passes every check of OK.
  SettingsForm ValidForm() {
    // Four-digit hex IDs, names within their length limits and a flash name from the database.
    // Every other key is absent, so the remaining fields take their load defaults.
    Config(
        "[USER_CONFIG]\nVENDOR_ID=1234\nPRODUCT_ID=5678\nVENDOR_NAME=Acme\n"
        "PRODUCT_NAME=Stick\nFLASH_NAME=K9F2G08\n");
    return LoadSettings(config, flashDb, "");
  }

  TempDir dir;
  CIniFile config, flashDb;
};

// Runs from the program's folder, so the relative path reaches the shipped settings file. The
// empty check keeps a missing file from passing trivially as an empty round trip.
TEST_F(SettingsTest, LoadThenWriteKeepsEveryKeyByteForByte) {
  for (const std::string& text : {ReadFile("CFG/Config.ini"), std::string(kRichConfig)}) {
    ASSERT_FALSE(text.empty());
    Config(text);
    SettingsForm form = LoadSettings(config, flashDb, "");
    EXPECT_EQ(WriteSettingsForm(form, config), 0);
    EXPECT_EQ(ConfigText(), text);
  }
}

// flashIndex is 1 because FlashTypeList drops USER_SETTINGS, making K9F2G08U0A the second item.
// The last argument 1 means no port is running, so the unchanged form is accepted and written back
// to the same bytes.
TEST_F(SettingsTest, RichConfigPassesOkUnchanged) {
  Config(kRichConfig);
  SettingsForm form = LoadSettings(config, flashDb, "");
  EXPECT_EQ(form.flashIndex, 1);
  EXPECT_TRUE(form.disableAutoDetect);  // AUTO_DETECT_FLASH=0
  const SettingsOkResult r = AcceptSettings(form, config, kLangEnglish, 1);
  EXPECT_TRUE(r.accepted);
  EXPECT_EQ(ConfigText(), kRichConfig);
}

// With no keys the form carries defaults, and writing it creates keys. An empty serial minimum is
// written as "0", while FIX_CAP_RATE is read but never written.
TEST_F(SettingsTest, EmptySectionLoadsTheDefaults) {
  Config("");
  SettingsForm form = LoadSettings(config, flashDb, "");
  EXPECT_EQ(form.flashIndex, -1);
  EXPECT_TRUE(form.disableAutoDetect);  // AUTO_DETECT_FLASH 0
  EXPECT_EQ(form.loadLabel, "0");
  EXPECT_EQ(form.actualCapacity[7], "0");
  EXPECT_EQ(form.fixCapacity[0], "0");
  EXPECT_EQ(form.fixColor[3], 8706351u);
  EXPECT_EQ(form.snMin, "");
  EXPECT_EQ(WriteSettingsForm(form, config), 0);
  EXPECT_EQ(Key("FLASH_NAME"), "");
  EXPECT_EQ(Key("AUTO_DETECT_FLASH"), "0");
  EXPECT_EQ(Key("FIX_COLOR8"), "8706351");
  EXPECT_EQ(Key("USB_SN_MIN"), "0");
  EXPECT_EQ(Key("USB_SN_FIXED"), "<missing>");  // "Auto" leaves it
  EXPECT_EQ(Key("FIX_CAP_RATE"), "<missing>");  // never written
}

// The flags differ in how they read stored values. KEEP_LAST_ECC, CACHE_SWITCH and FIX_CAP_ENABLEn
// count as checked only when equal to 1, so 2 and 5 read as off. RESERVE_BAD_BLOCK_TABLE counts
// any nonzero value, so 5 reads as on.
TEST_F(SettingsTest, StoredValuesMapToControls) {
  Config(
      "[USER_CONFIG]\nDISK_TYPE=7\nKEEP_LAST_ECC=2\nRESERVE_BAD_BLOCK_TABLE=5\n"
      "CACHE_SWITCH=2\nFIX_CAP_ENABLE3=5\nFIX_CAP_ENABLE4=1\nCD_LABEL=ABCDEFGHIJKLMNOPQRST\n");
  SettingsForm form = LoadSettings(config, flashDb, "");
  EXPECT_EQ(form.diskType, 0);  // outside 0..4: "Normal Disk"
  EXPECT_FALSE(form.keepLastEcc);
  EXPECT_TRUE(form.reserveBadTable);
  EXPECT_FALSE(form.cacheSwitch);
  EXPECT_FALSE(form.rowEnabled[2]);
  EXPECT_TRUE(form.rowEnabled[3]);
  EXPECT_EQ(form.cdLabel, "ABCDEFGHIJKLMNO");  // read with room for 15
}

// Sections keep their file order. USER_SETTINGS is left out, but USE, which is a prefix of it,
// stays, so the exclusion is by whole name.
TEST_F(SettingsTest, FlashListLeavesOutUserSections) {
  EXPECT_EQ(FlashTypeList(flashDb),
            (std::vector<std::string>{"K9F2G08", "K9F2G08U0A", "USE", "H27UAG8T2A"}));
}

// The lookup ignores letter case. An exact name wins wherever it stands; otherwise the first item
// that starts with the name is taken, searching from item 1 onward and wrapping round.
TEST(FindFlashItem, ExactNameFirstThenPrefixAfterTheFirstItem) {
  const std::vector<std::string> items = {"K9F2G08", "K9F2G08U0A", "USE", "H27UAG8T2A"};
  struct Case {
    const char* name;
    int32_t index;
  } cases[] = {
      {"", -1},           // empty selects nothing (it would begin every item)
      {"K9F2G08", 0},     // equal to item 0: not the later item with that prefix
      {"k9f2g08u0a", 1},  // letter case ignored
      {"k9f2", 1},        // prefix: the search starts after item 0
      {"H27", 3},        {"K9F1", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(FindFlashItem(items, c.name), c.index) << c.name;
  // With one item the search after item 0 comes back to it, so "K9F" still selects index 0.
  EXPECT_EQ(FindFlashItem({"K9F2G08"}, "K9F"), 0);  // wraps round to item 0
}

// While AUTO_DETECT_FLASH is 1, a detected name found in the list wins (H27UAG8T2A is index 3). An
// empty or unknown detected name falls back to FLASH_NAME, USE at index 2. With detection off,
// FLASH_NAME wins even when a known flash was detected.
TEST_F(SettingsTest, DetectedFlashIsSelectedWhileAutoDetectIsOn) {
  Config("[USER_CONFIG]\nAUTO_DETECT_FLASH=1\nFLASH_NAME=USE\n");
  EXPECT_EQ(LoadSettings(config, flashDb, "H27UAG8T2A").flashIndex, 3);
  EXPECT_EQ(LoadSettings(config, flashDb, "").flashIndex, 2);
  EXPECT_EQ(LoadSettings(config, flashDb, "TC58NVG0").flashIndex, 2);
  Config("[USER_CONFIG]\nAUTO_DETECT_FLASH=0\nFLASH_NAME=USE\n");
  EXPECT_EQ(LoadSettings(config, flashDb, "H27UAG8T2A").flashIndex, 2);
}

// Each case changes a default form and names controls that must be enabled (on) or disabled (off).
// Controls it does not name are not checked.
TEST(ControlStates, EnableRules) {
  struct Case {
    const char* what;
    void (*set)(SettingsForm&);
    std::vector<int> on, off;
  };
  const Case cases[] = {
      {"auto detect on",
       [](SettingsForm& f) { f.disableAutoDetect = false; },
       {},
       {kIdFlashType, kIdChipsNum}},
      {"high scan, keep ECC, reserve table",
       [](SettingsForm& f) { f.reserveBadTable = f.keepLastEcc = true; },
       {kIdKeepLastEcc, kIdHighFormat},
       {kIdEccCount}},
      {"quick scan, keep ECC, reserve table",
       [](SettingsForm& f) {
         // Scan level 1 reverses the default-level case: the ECC count is enabled, and keep-ECC
         // and high format are disabled.
         f.scanLevel = 1;
         f.reserveBadTable = f.keepLastEcc = true;
       },
       {kIdEccCount},
       {kIdKeepLastEcc, kIdHighFormat}},
      {"no reserved table",
       [](SettingsForm& f) { f.keepLastEcc = true; },
       {kIdEccCount},
       {kIdKeepLastEcc}},
      {"serial auto", [](SettingsForm& f) { f.snType = 0; }, {}, {kIdSnFixed, kIdSnMin, kIdSnMax}},
      {"serial fixed", [](SettingsForm& f) { f.snType = 1; }, {kIdSnFixed}, {kIdSnMin, kIdSnMax}},
      {"serial increase",
       [](SettingsForm& f) { f.snType = 2; },
       {kIdSnFixed, kIdSnMin, kIdSnMax},
       {}},
      {"serial reserve",
       [](SettingsForm& f) { f.snType = 3; },
       {},
       {kIdSnFixed, kIdSnMin, kIdSnMax}},
      {"normal disk",
       [](SettingsForm& f) { f.diskType = 0; },
       {kIdPart1Type, kIdPart2Type},
       {kIdIsoFile, kIdIsoBrowse, kIdPassWord, kIdLoadLabel, kIdCdLabel, kIdRebootType}},
      {"encrypt disk",
       [](SettingsForm& f) { f.diskType = 1; },
       {kIdPassWord, kIdLoadLabel, kIdSdCapacity},
       {kIdIsoFile, kIdCdLabel, kIdRebootType}},
      {"autorun disk",
       [](SettingsForm& f) { f.diskType = 2; },
       {kIdIsoFile, kIdIsoBrowse, kIdCdLabel, kIdCdCapacity},
       {kIdPassWord, kIdRebootType}},
      {"reboot disk ZIP",
       [](SettingsForm& f) { f.diskType = 3; },
       {kIdRebootType, kIdPart1Label},
       {kIdIsoFile, kIdPassWord}},
      {"reboot disk HDD",
       [](SettingsForm& f) {
         // rebootType 1 (HDD) on a reboot disk disables every partition 1 control but leaves
         // partition 2 enabled. The same value on a normal disk, two cases below, disables
         // nothing.
         f.diskType = 3;
         f.rebootType = 1;
       },
       {kIdRebootType, kIdPart2Type},
       {kIdPart1Type, kIdPart1Fat, kIdPart1Label, kIdPart1ReadOnly, kIdPart1FileCheck}},
      {"HDD on a normal disk", [](SettingsForm& f) { f.rebootType = 1; }, {kIdPart1Label}, {}},
      {"slider at 0",
       [](SettingsForm& f) { f.partRate = 0; },
       {kIdPart2Type, kIdPart2Fat, kIdPart2Label, kIdPart2ReadOnly, kIdPart2FileCheck, kIdPartRate},
       {kIdPart1Type, kIdPart1Fat, kIdPart1Label, kIdPart1ReadOnly, kIdPart1FileCheck,
        kIdPart1Capacity}},
      {"slider at 1000",
       [](SettingsForm& f) { f.partRate = 1000; },
       {kIdPart1Type, kIdPart1Label},
       {kIdPart2Type, kIdPart2Fat, kIdPart2Label, kIdPart2ReadOnly, kIdPart2FileCheck}},
      {"slider at 1000, encrypt disk",
       [](SettingsForm& f) {
         // The encrypt disk type disables the partition 2 type even though the slider at 1000
         // would otherwise enable partition 1 only.
         f.partRate = 1000;
         f.diskType = 1;
       },
       {},
       {kIdPart2Type}},
      {"partition 1 in MB",
       [](SettingsForm& f) {
         // Setting partition 1 in MB disables the rate slider and keeps both partitions enabled
         // whatever the slider says.
         f.partRate = 1000;
         f.part1CapCheck = true;
       },
       {kIdPart1Capacity, kIdPart1Type, kIdPart2Type, kIdPart2Label},
       {kIdPartRate}},
      {"partition 1 in MB, slider 0",
       [](SettingsForm& f) {
         // With the slider at 0 and MB set, partition 1 stays enabled, so the MB setting overrides
         // the slider here too.
         f.partRate = 0;
         f.part1CapCheck = true;
       },
       {kIdPart1Type, kIdPart2Type},
       {}},
      {"copy boxes off",
       [](SettingsForm&) {},
       {},
       {kIdPart1FilePath, kIdPart1Browse, kIdPart2FilePath, kIdPart2Browse}},
      {"copy boxes on",
       [](SettingsForm& f) { f.part[0].fileCheck = f.part[1].fileCheck = true; },
       {kIdPart1FilePath, kIdPart1Browse, kIdPart2FilePath, kIdPart2Browse},
       {}},
      {"copy box on, partition gone",
       [](SettingsForm& f) {
         // The copy path follows its box only while its partition exists; at rate 0 partition 1 is
         // gone, so path and browse stay disabled.
         f.part[0].fileCheck = true;
         f.partRate = 0;
       },
       {},
       {kIdPart1FilePath, kIdPart1Browse}},
      {"fixed capacity off",
       [](SettingsForm& f) { f.rowEnabled[0] = true; },
       {},
       {kIdRowBox1, kIdRowBox1 + 7, kIdActualCapacity1, kIdFixCapacity1}},
      {"fixed capacity on, row 1 checked",
       [](SettingsForm& f) { f.fixCapEnable = f.rowEnabled[0] = true; },
       {kIdRowBox1, kIdRowBox1 + 1, kIdActualCapacity1, kIdFixCapacity1},
       {kIdActualCapacity1 + 1, kIdFixCapacity1 + 1}},
      {"stress box", [](SettingsForm& f) { f.badBlockCheck = true; }, {kIdBadBlockStress}, {}},
  };
  // partRate 500 puts the slider mid-way so both partitions exist unless a case moves it.
  // kIdRowBox1 + 7 and kIdActualCapacity1 + 1 address the eighth row box and the second row's
  // actual capacity, since row ids are consecutive.
  for (const Case& c : cases) {
    SettingsForm form;
    form.partRate = 500;
    c.set(form);
    // The last argument is NoPortRunning's value; 1 means idle, and it enables OK.
    const ControlStates s = ComputeControlStates(form, kLangEnglish, 1);
    for (int id : c.on) EXPECT_TRUE(s.Enabled(id)) << c.what << ": " << id;
    for (int id : c.off) EXPECT_FALSE(s.Enabled(id)) << c.what << ": " << id;
  }
}

TEST(ControlStates, ShownControlsAndOk) {
  SettingsForm form;
  form.diskType = 1;
  // With a port running (0), OK is disabled, while the other controls are still computed.
  ControlStates s = ComputeControlStates(form, kLangEnglish, 0);
  EXPECT_FALSE(s.Enabled(kIdOk));
  EXPECT_TRUE(s.Visible(kIdEncryptAreaLabel));
  EXPECT_TRUE(s.Visible(kIdPartRate));
  EXPECT_FALSE(s.Visible(kIdCacheSwitch));  // Chinese layout only
  for (int id : {kIdAdvanceScan, kIdSdCapacity, kIdCdCapacity, kIdBadBlockCheck, kIdBadBlockStress,
                 kIdBackupNum, kIdDiskCustom, kIdAdvance})
    EXPECT_FALSE(s.Visible(id)) << id;

  form.part1CapCheck = true;
  // Both the language and part1CapCheck change in this call; together they enable OK, show the
  // cache switch and hide every rate control and area label.
  s = ComputeControlStates(form, kLangChinese, 1);
  EXPECT_TRUE(s.Enabled(kIdOk));
  EXPECT_TRUE(s.Visible(kIdCacheSwitch));
  for (int id : {kIdPartRate, kIdRateReadout1, kIdRateReadout2, kIdPerMille1, kIdPerMille2,
                 kIdEncryptAreaLabel, kIdNormalAreaLabel})
    EXPECT_FALSE(s.Visible(id)) << id;
}

// Choosing autorun (2) keeps the partition types. Choosing encrypt (1) resets both to 0 besides
// setting diskType.
TEST(SelectDiskType, EncryptResetsThePartitionTypes) {
  SettingsForm form;
  form.part[0].type = form.part[1].type = 1;
  SelectDiskType(form, 2);
  EXPECT_EQ(form.part[0].type, 1);
  SelectDiskType(form, 1);
  EXPECT_EQ(form.diskType, 1);
  EXPECT_EQ(form.part[0].type, 0);
  EXPECT_EQ(form.part[1].type, 0);
}

// No message means the text is accepted. An empty field passes because length is checked
// separately by AcceptSettings (four characters for PID and VID).
TEST(CheckHexField, NonHexCharacterIsRefused) {
  for (const char* ok : {"", "12ab", "12AB", "0951"})
    EXPECT_FALSE(CheckHexField(ok, kLangEnglish)) << ok;
  for (const char* bad : {"12g4", "12 4", "x"}) {
    auto m = CheckHexField(bad, kLangEnglish);
    ASSERT_TRUE(m) << bad;
    EXPECT_EQ(m->text, "Please input Hex number(0-9, A-F)!");
    EXPECT_EQ(m->caption, "Warning");
    EXPECT_EQ(m->icon, SettingsIcon::kError);
  }
  EXPECT_EQ(CheckHexField("g", kLangChinese)->text, "请输入16进制数（0-9, A-F）!");
}

// The message quotes the word as it appears in the input. Some words match as substrings in any
// letter case ("avarnholmeb"); others only in their listed case, so "vh" and "ostrevant" pass.
// When several words occur, the reserved list's order picks the one reported.
TEST(CheckReservedName, FirstWordFoundOpensTheMessage) {
  struct Case {
    const char* name;
    const char* message;  // nullptr = accepted
  } cases[] = {
      {"XVHY", "\"VH\"是保留字, 请输入其它字符."},
      {"vh", nullptr},
      {"MyVarnholme", "\"Varnholme\"是保留字, 请输入其它字符."},
      {"avarnholmeb", "\"varnholme\"是保留字, 请输入其它字符."},
      {"VarnHolme", "\"VarnHolme\"是保留字, 请输入其它字符."},
      {"Ostrevant VH", "\"VH\"是保留字, 请输入其它字符."},  // list order, not position
      {"盘瓦霍", "\"瓦霍\"是保留字, 请输入其它字符."},
      {"欧特", "\"欧特\"是保留字, 请输入其它字符."},
      {"Ostrevant", "\"Ostrevant\"是保留字, 请输入其它字符."},
      {"ostrevant", nullptr},
  };
  // An empty optional means accepted; otherwise exactly the expected text must come back with an
  // empty caption.
  for (const Case& c : cases) {
    auto m = CheckReservedName(c.name);
    if (!c.message) {
      EXPECT_FALSE(m) << c.name;
      continue;
    }
    ASSERT_TRUE(m) << c.name;
    EXPECT_EQ(m->text, c.message);
    EXPECT_EQ(m->caption, "");  // the application's title
  }
}

// Each case breaks one field of an otherwise valid form. OK must refuse with exactly one message
// whose focus id points at the field, and Config.ini must be unchanged. The "PID before VID" case
// shows PID is checked first.
TEST_F(SettingsTest, EachFailedCheckStopsOkAndWritesNothing) {
  struct Case {
    const char* what;
    void (*set)(SettingsForm&);
    const char* text;
    int focus;
  };
  const Case cases[] = {
      {"PID", [](SettingsForm& f) { f.productId = "123"; }, "PID must 4 chars!", kIdProductId},
      {"VID", [](SettingsForm& f) { f.vendorId = "12345"; }, "VID must 4 chars!", kIdVendorId},
      {"vendor name", [](SettingsForm& f) { f.vendorName = ""; }, "VNAME must not Null!",
       kIdVendorName},
      {"product name", [](SettingsForm& f) { f.productName = ""; }, "PNAME must not Null!",
       kIdProductName},
      {"PID before VID", [](SettingsForm& f) { f.productId = f.vendorId = ""; },
       "PID must 4 chars!", kIdProductId},
      {"partition 1 of 0 MB",
       [](SettingsForm& f) {
         f.part1CapCheck = true;
         f.part1Capacity = "0";
       },
       "Capacity of Parttition 1 (1  ~  MAX size)  is out of range  !", kIdPart1Capacity},
      {"reserved vendor name", [](SettingsForm& f) { f.vendorName = "XVHY"; },
       "\"VH\"是保留字, 请输入其它字符.", kIdVendorName},
      {"reserved product name", [](SettingsForm& f) { f.productName = "Ostrevant"; },
       "\"Ostrevant\"是保留字, 请输入其它字符.", kIdProductName},
      {"vendor name of 9", [](SettingsForm& f) { f.vendorName = "ABCDEFGHI"; },
       "Please enter no more than 8 characters.", kIdVendorName},
      {"product name of 17", [](SettingsForm& f) { f.productName = std::string(17, 'P'); },
       "Please enter no more than 16 characters.", kIdProductName},
      {"label of 12", [](SettingsForm& f) { f.part[1].label = "ABCDEFGHIJKL"; },
       "Please enter no more than 11 characters.", kIdPart2Label},
      {"serial max",
       [](SettingsForm& f) {
         f.snType = 2;
         f.snMax = "100000";
       },
       "Please enter an integer between 0 and 99999.", kIdSnMax},
      {"serial min",
       [](SettingsForm& f) {
         f.snType = 2;
         f.snMin = "1a";
       },
       "Please enter an integer between 0 and 99999.", kIdSnMin},
      {"fixed capacity text",
       [](SettingsForm& f) {
         f.fixCapEnable = f.rowEnabled[1] = true;
         f.fixCapacity[1] = "-1";
       },
       "Please enter an integer between 0 and 99999.", kIdFixCapacity1 + 1},
  };
  // ValidForm rewrites Config.ini, so before is that fresh text, not the previous case's.
  for (const Case& c : cases) {
    SettingsForm form = ValidForm();
    const std::string before = ConfigText();
    c.set(form);
    const SettingsOkResult r = AcceptSettings(form, config, kLangEnglish, 1);
    EXPECT_FALSE(r.accepted) << c.what;
    ASSERT_EQ(r.messages.size(), 1u) << c.what;
    EXPECT_EQ(r.messages[0].text, c.text) << c.what;
    EXPECT_EQ(r.messages[0].focusId, c.focus) << c.what;
    EXPECT_EQ(ConfigText(), before) << c.what;
  }
}

// Only the message text is translated; caption and icon are the same as in English.
TEST_F(SettingsTest, ValidationMessagesInChinese) {
  SettingsForm form = ValidForm();
  form.vendorName = "";
  SettingsOkResult r = AcceptSettings(form, config, kLangChinese, 1);
  ASSERT_EQ(r.messages.size(), 1u);
  EXPECT_EQ(r.messages[0].text, "VNAME不能为空！");
  EXPECT_EQ(r.messages[0].caption, "Warning");
  EXPECT_EQ(r.messages[0].icon, SettingsIcon::kError);
}

// Checks skip fields that are disabled. A fixed serial (type 1) ignores the serial minimum and
// maximum, and the empty maximum is written as "0". The logon label is checked only on an encrypt
// disk, so the same form fails once diskType becomes 1, with focus on the label.
TEST_F(SettingsTest, FieldsOutOfReachDoNotHoldOkUp) {
  SettingsForm form = ValidForm();
  form.snType = 1;
  form.snMax = "";
  form.snMin = "123456";
  form.loadLabel = "LONGER THAN 11";  // a normal disk has no logon area
  EXPECT_TRUE(AcceptSettings(form, config, kLangEnglish, 1).accepted);
  EXPECT_EQ(Key("USB_SN_MAX"), "0");
  EXPECT_EQ(Key("LOAD_LABEL"), "LONGER THAN 11");
  SelectDiskType(form, 1);
  const SettingsOkResult r = AcceptSettings(form, config, kLangEnglish, 1);
  EXPECT_FALSE(r.accepted);
  ASSERT_EQ(r.messages.size(), 1u);
  EXPECT_EQ(r.messages[0].focusId, kIdLoadLabel);
}

// Every later checked row is compared with the first checked row. It fails when its fixed capacity
// is nonzero and not below the first row's, or when its actual capacity is not below the first
// row's actual one. Example: first row 8000/7000, second row 2000/7000 fails because 7000 >= 7000.
TEST_F(SettingsTest, FixedRowsAreComparedWithTheFirstCheckedRow) {
  struct Case {
    std::vector<std::pair<int, int>> rows;  // fixed, actual of rows 1.. (all checked)
    bool accepted;
  } cases[] = {
      {{{8000, 7000}, {2000, 1800}, {4000, 3500}}, true},
      {{{8000, 7000}, {8000, 6000}}, false},
      {{{0, 0}, {0, 0}}, false},  // fixed 0 passes, actual 0 >= 0 does not
      {{{8000, 7000}, {0, 100}}, true},
      {{{8000, 7000}, {2000, 7000}}, false},
  };
  for (const Case& c : cases) {
    SettingsForm form = ValidForm();
    form.fixCapEnable = true;
    for (size_t n = 0; n < c.rows.size(); ++n) {
      form.rowEnabled[n] = true;
      form.fixCapacity[n] = std::to_string(c.rows[n].first);
      form.actualCapacity[n] = std::to_string(c.rows[n].second);
    }
    const SettingsOkResult r = AcceptSettings(form, config, kLangEnglish, 1);
    EXPECT_EQ(r.accepted, c.accepted) << c.rows.size() << " rows, first " << c.rows[0].first;
    if (!c.accepted) {
      ASSERT_EQ(r.messages.size(), 1u);
      EXPECT_EQ(r.messages[0].text, "In fixed capacity setting,  Actual Capacity %d >= %d !");
    }
  }
  // Unchecked rows and an unchecked table are not compared.
  SettingsForm form = ValidForm();
  form.fixCapEnable = true;
  form.rowEnabled[0] = true;
  form.fixCapacity[0] = form.fixCapacity[1] = "8000";
  EXPECT_TRUE(AcceptSettings(form, config, kLangEnglish, 1).accepted);
  form.rowEnabled[1] = true;
  form.fixCapEnable = false;
  EXPECT_TRUE(AcceptSettings(form, config, kLangEnglish, 1).accepted);
}

// Each actual capacity is raised to rate percent of its fixed capacity in integer arithmetic,
// unless already higher. Example: 4000 x 92 / 100 = 3680 replaces 3000, while 3700 stays. Rate 0
// leaves the value as entered. The raised value goes to both the file and the form.
TEST_F(SettingsTest, ActualCapacitiesRaisedToTheRateOfTheFixedOnes) {
  struct Case {
    int32_t rate;
    const char* fixed;
    const char* actual;
    const char* written;
  } cases[] = {
      {92, "4000", "3000", "3680"},
      {92, "4000", "3700", "3700"},  // already above
      {29, "100", "0", "29"},        // 100 x 0.29 in binary floating point would give 28
      {0, "4000", "10", "10"},       // FIX_CAP_RATE missing
  };
  for (const Case& c : cases) {
    SettingsForm form = ValidForm();
    form.fixCapEnable = true;
    form.fixCapRate = c.rate;
    form.rowEnabled[0] = true;
    form.fixCapacity[0] = c.fixed;
    form.actualCapacity[0] = c.actual;
    form.fixCapacity[5] = "1000";  // unchecked rows are raised too
    ASSERT_TRUE(AcceptSettings(form, config, kLangEnglish, 1).accepted);
    EXPECT_EQ(Key("ACTUAL_CAPACITY1"), c.written) << c.rate << " " << c.fixed;
    EXPECT_EQ(form.actualCapacity[0], c.written);
    EXPECT_EQ(Key("ACTUAL_CAPACITY6"), std::to_string(1000 * c.rate / 100));
  }
}

// A partition 1 size above the first fixed capacity (5000 against 4000) yields one message but
// does not stop OK, and the size is saved as entered.
TEST_F(SettingsTest, Partition1AboveTheFirstFixedCapacityOnlyWarns) {
  SettingsForm form = ValidForm();
  form.fixCapEnable = true;
  form.fixCapacity[0] = "4000";
  form.part1CapCheck = true;
  form.part1Capacity = "5000";
  const SettingsOkResult r = AcceptSettings(form, config, kLangEnglish, 1);
  EXPECT_TRUE(r.accepted);
  ASSERT_EQ(r.messages.size(), 1u);
  EXPECT_EQ(r.messages[0].text, "Capacity of Parttition 1 is out of range ! ");
  EXPECT_EQ(r.messages[0].focusId, kIdPart1Capacity);
  EXPECT_EQ(Key("PART1_CAPACITY"), "5000");
}

// Serial type 0 leaves the stored USB_SN_FIXED untouched, types 1 and 2 store the entered text,
// and type 3 stores the same 16 letters whatever was entered.
TEST_F(SettingsTest, SerialTypeDecidesTheFixedSerial) {
  struct Case {
    int32_t type;
    const char* written;
  } cases[] = {{0, "OLD"}, {1, "NEW"}, {2, "NEW"}, {3, "ABCDEFGHIJKLMNOP"}};
  for (const Case& c : cases) {
    SettingsForm form = ValidForm();
    config.WriteString("USER_CONFIG", "USB_SN_FIXED", "OLD");
    form.snType = c.type;
    form.snFixed = "NEW";
    ASSERT_TRUE(AcceptSettings(form, config, kLangEnglish, 1).accepted);
    EXPECT_EQ(Key("USB_SN_FIXED"), c.written) << c.type;
  }
}

// NoPortRunning returns 1 when no port runs. Records 0 to 25 are scanned, so a running flag at
// index 26 is ignored while one at 25 counts. Passing its 0 to AcceptSettings refuses OK, sets
// portRunning and writes nothing.
TEST_F(SettingsTest, OkRefusedWhileAPortRuns) {
  PortRecord ports[kPortRecordCount];
  std::memset(ports, 0, sizeof ports);
  EXPECT_EQ(NoPortRunning(ports), 1u);
  ports[26].running = 1;  // the spare record is never looked at
  EXPECT_EQ(NoPortRunning(ports), 1u);
  ports[25].running = 1;
  EXPECT_EQ(NoPortRunning(ports), 0u);

  SettingsForm form = ValidForm();
  const std::string before = ConfigText();
  form.vendorName = "Changed";
  const SettingsOkResult r = AcceptSettings(form, config, kLangEnglish, NoPortRunning(ports));
  EXPECT_FALSE(r.accepted);
  EXPECT_TRUE(r.portRunning);
  EXPECT_EQ(ConfigText(), before);
}

// The path was bound while the file existed; a folder now stands in its place, so writing fails.
// AcceptSettings then refuses with one error message.
TEST_F(SettingsTest, UnwritableFileIsNotReportedAsSaved) {
  SettingsForm form = ValidForm();
  CIniFile missing;
  ASSERT_NE(missing.SetPath((dir / "Config.ini").c_str()), 0);
  std::filesystem::remove(dir / "Config.ini");
  std::filesystem::create_directory(dir / "Config.ini");  // a folder where the file was
  const SettingsOkResult r = AcceptSettings(form, missing, kLangEnglish, 1);
  EXPECT_FALSE(r.accepted);
  ASSERT_EQ(r.messages.size(), 1u);
  EXPECT_EQ(r.messages[0].icon, SettingsIcon::kError);
}

// Message 113 means the entered password is wrong and 114 that the two new entries differ. A
// missing DUPLER_PASSWORD key behaves as an empty password. A change only happens after the old
// password matches, and an empty new pair is an accepted change.
TEST_F(SettingsTest, PasswordFlows) {
  struct Case {
    const char* stored;  // nullptr = no key
    const char* entered;
    bool change;
    const char* newPw;
    const char* confirm;
    uint32_t messageId;  // 0 = accepted
    const char* storedAfter;
  } cases[] = {
      {nullptr, "", false, "", "", 0, "<missing>"},
      {nullptr, "x", false, "", "", 113, "<missing>"},
      {"Pass", "pass", false, "", "", 113, "Pass"},  // case-sensitive
      {"Pass", "Pass", false, "", "", 0, "Pass"},
      {"Pass", "Pass", true, "New1", "New1", 0, "New1"},
      {"Pass", "Pass", true, "New1", "New2", 114, "Pass"},
      {"Pass", "wrong", true, "New1", "New1", 113, "Pass"},  // stays whatever the new entries
      {"Pass", "Pass", true, "", "", 0, ""},                 // empty password from now on
      {"", "", false, "", "", 0, ""},
  };
  for (uint32_t lang : {kLangEnglish, kLangChinese}) {
    for (const Case& c : cases) {
      // A null stored value writes an empty file, so the key is absent rather than empty.
      Config(c.stored ? std::string("[USER_CONFIG]\nDUPLER_PASSWORD=") + c.stored + "\n" : "");
      const PasswordOutcome out =
          CheckSettingsPassword(config, c.entered, c.change, c.newPw, c.confirm, lang);
      EXPECT_EQ(out.accepted, c.messageId == 0) << c.entered;
      if (c.messageId) {
        ASSERT_TRUE(out.message);
        EXPECT_EQ(out.message->text, StringTable::Get(c.messageId, lang));
        EXPECT_EQ(out.message->caption, "Error");
        EXPECT_EQ(out.message->icon, SettingsIcon::kError);
      }
      EXPECT_EQ(Key("DUPLER_PASSWORD"), c.storedAfter) << c.entered;
    }
  }
  EXPECT_STREQ(StringTable::Get(114, kLangChinese), "两次输入新密码不一样");
}

// The password change must be written at once; when the file cannot be written it is refused with
// an error instead of being accepted.
TEST_F(SettingsTest, NewPasswordThatCannotBeWrittenIsRefused) {
  Config("");
  std::filesystem::remove(dir / "Config.ini");
  std::filesystem::create_directory(dir / "Config.ini");  // a folder where the file was
  const PasswordOutcome out = CheckSettingsPassword(config, "", true, "new", "new", kLangEnglish);
  EXPECT_FALSE(out.accepted);
  ASSERT_TRUE(out.message);
  EXPECT_EQ(out.message->icon, SettingsIcon::kError);
}

// A missing DOWNLOAD_POSn key reads as false and any nonzero value as true (7 here). Saving writes
// 1 for each true flag, so DOWNLOAD_POS2 goes from 7 to 1.
TEST_F(SettingsTest, DownloadPositionsRoundTrip) {
  Config("");
  DownloadPositions p = LoadDownloadPositions(config);
  EXPECT_FALSE(p.insertDisk);
  EXPECT_FALSE(p.scanDisk);
  Config("[USER_CONFIG]\nDOWNLOAD_POS1=0\nDOWNLOAD_POS2=7\n");
  p = LoadDownloadPositions(config);
  EXPECT_FALSE(p.insertDisk);
  EXPECT_TRUE(p.scanDisk);
  p.insertDisk = true;
  ASSERT_TRUE(SaveDownloadPositions(config, p));
  EXPECT_EQ(Key("DOWNLOAD_POS1"), "1");
  EXPECT_EQ(Key("DOWNLOAD_POS2"), "1");
}

}  // namespace
