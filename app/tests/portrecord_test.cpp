/*
 * Tests how port records are initialised and then filled from the [USER_CONFIG] section of a
 * settings file. LoaderTest writes key/value pairs to a temporary Config.ini and opens it with
 * CIniFile. It passes the file to LoadUserConfig with freshly initialised records and a callback
 * that counts warnings; LoadUserConfig returns what AUTO_PRODUCT was read as. The cases cover
 * numeric conversions, texts cut at byte limits and UTF-8 boundaries, and the three disk types
 * with their partition layouts. They also cover ISO sizing, the window's warning box,
 * StoreToolVersion and the shipped sample settings.
 */
#include "device/portrecord.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "app/portdisplay.h"
#include "app/tests/tempdir.h"
#include "device/inifile.h"
#include "platform/paths.h"

namespace {

// A settings file written from key/value pairs of [USER_CONFIG], read back
// through the loader into freshly initialised records.
class LoaderTest : public ::testing::Test {
 protected:
  LoaderTest() { InitPortRecords(ports); }
  // Clears the program folder, so a test that points it at its temporary folder cannot affect
  // relative ISO paths in later tests.
  ~LoaderTest() override { platform::Paths::SetProgramDir(""); }

  void Write(const std::vector<std::pair<std::string, std::string>>& keys) {
    std::ofstream f(dir / "Config.ini");
    f << "[USER_CONFIG]\n";
    for (const auto& [k, v] : keys) f << k << "=" << v << "\n";
  }

  uint32_t Load(const std::vector<std::pair<std::string, std::string>>& keys) {
    Write(keys);
    CIniFile ini;
    EXPECT_NE(ini.SetPath((dir / "Config.ini").c_str()), 0);
    // SetPath must succeed before loading. Each warning the loader raises increments warnings.
    return LoadUserConfig(ini, ports, [this] { ++warnings; });
  }

  TempDir dir;
  PortRecord ports[kPortRecordCount];
  int warnings = 0;
};

}  // namespace

TEST(PortRecords, InitialValues) {
  PortRecord ports[kPortRecordCount];
  // Filling with 0x5A first proves that each checked field is written by InitPortRecords rather
  // than left over.
  std::memset(static_cast<void*>(ports), 0x5A, sizeof ports);
  InitPortRecords(ports);
  for (int i = 0; i < kLoadedRecordCount; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ports[i].portIndex, static_cast<uint32_t>(i));
    EXPECT_EQ(ports[i].hDevice, -1);
    EXPECT_EQ(ports[i].serialCounter, -1);
    EXPECT_EQ(ports[i].running, 0);
    EXPECT_EQ(ports[i].occupied, 0);
    EXPECT_EQ(ports[i].usbSerial[0], 0);
    EXPECT_EQ(ports[i].flashName[0], 0);
    // All ones names no table block; zero would be block 0.
    EXPECT_EQ(ports[i].badTableBlock, 0xFFFFFFFFu);
  }
  // Record 26, past the loaded ones, must come out as all zero bytes.
  PortRecord zero{};
  EXPECT_EQ(std::memcmp(&ports[26], &zero, sizeof zero), 0);
}

TEST_F(LoaderTest, EmptySectionGivesDefaults) {
  EXPECT_EQ(Load({}), 0u);
  for (int i = 0; i < kLoadedRecordCount; ++i) {
    SCOPED_TRACE(i);
    const PortRecord& r = ports[i];
    EXPECT_EQ(r.vendorId, 0x1234);
    EXPECT_EQ(r.productId, 0x1234);
    EXPECT_STREQ(r.vendorName, "");
    EXPECT_STREQ(r.productName, "");
    EXPECT_EQ(r.diskType, 0u);
    for (int k = 0; k < 8; ++k) EXPECT_EQ(r.fixColorN[k], 0x84D92Fu);
    for (int e = 0; e < 2; ++e) {
      EXPECT_EQ(r.partitions[e].partType, 8u);
      EXPECT_EQ(r.partitions[e].fatType, 6u);
    }
    EXPECT_EQ(r.partRate, 0u);
    EXPECT_EQ(r.isoSectors, 0u);
  }
  EXPECT_EQ(warnings, 0);
  EXPECT_EQ(ports[26].vendorId, 0);  // the spare record stays untouched
}

TEST_F(LoaderTest, ConversionsOfEveryKind) {
  // Each key probes one conversion, checked on record 25, the last loaded one. Out-of-range
  // switches fall to 0 or 1, ids are read as hex, some values keep only their low byte, and a
  // negative count wraps to unsigned.
  uint32_t autoProduct = Load({{"CACHE_SWITCH", "2"},
                               {"FIX_CAP_ENABLE3", "5"},
                               {"FIX_CAP_ENABLE4", "1"},
                               {"RESERVE_BAD_BLOCK_TABLE", "5"},
                               {"BACKUP_NUM", "2"},
                               {"VENDOR_ID", "090C"},
                               {"PRODUCT_ID", "1000"},
                               {"CHUNNEL_NUM", "0x101"},
                               {"LED_BUSY_STATE", "3"},
                               {"ECC_CNT", "-1"},
                               {"FIX_COLOR2", "255"},
                               {"ACTUAL_CAPACITY8", "7800"},
                               {"FIX_CAPACITY8", "7600"},
                               {"SAVE_BADBLKTABLE", "9"},
                               {"PAGE_TIDY_STATUS", "-3"},
                               {"ECC_STEP", "258"},
                               {"ECC_SLOPE", "17"},
                               {"PART1_TYPE", "1"},
                               {"PART1_FAT", "1"},
                               {"PART1_READ_ONLY", "7"},
                               {"PART1_FILE_CHECK", "1"},
                               {"PART2_TYPE", "-1"},
                               {"PART_RATE", "600"},
                               {"AUTO_PRODUCT", "1"}});
  EXPECT_EQ(autoProduct, 1u);
  const PortRecord& r = ports[25];
  // CACHE_SWITCH 2 and FIX_CAP_ENABLE3 5 both end as 0, while RESERVE_BAD_BLOCK_TABLE 5 ends as 1.
  // A numbered key N lands at index N-1.
  EXPECT_EQ(r.cacheSwitch, 0u);
  EXPECT_EQ(r.fixCapEnableN[2], 0u);
  EXPECT_EQ(r.fixCapEnableN[3], 1u);
  EXPECT_EQ(r.reserveBadBlockTable, 1);
  // BACKUP_NUM 2 is stored as 32.
  EXPECT_EQ(r.backupNum, 32u);
  // "090C" is read as hexadecimal.
  EXPECT_EQ(r.vendorId, 0x090C);
  EXPECT_EQ(r.productId, 0x1000);
  EXPECT_EQ(r.chunnelNum, 1);  // low byte of 0x101
  EXPECT_EQ(r.ledBusyState, 3);
  // ECC_CNT -1 is kept as the unsigned 0xFFFFFFFF.
  EXPECT_EQ(r.eccCnt, 0xFFFFFFFFu);
  EXPECT_EQ(r.fixColorN[1], 255u);
  EXPECT_EQ(r.fixColorN[0], 0x84D92Fu);
  EXPECT_EQ(r.actualCapacityN[7], 7800u);
  EXPECT_EQ(r.fixCapacityN[7], 7600u);
  EXPECT_EQ(r.saveBadBlkTable, 1);
  // PAGE_TIDY_STATUS -3 and SAVE_BADBLKTABLE 9 both become 1. ECC_STEP 258, which is 0x102, keeps
  // its low byte 2.
  EXPECT_EQ(r.pageTidyStatus, 1);
  EXPECT_EQ(r.eccStep, 2);
  EXPECT_EQ(r.eccSlope, 17u);
  // PART1_TYPE 1 stores partType 0 and PART1_FAT 1 stores fatType 11. PART2_TYPE -1 leaves entry 1
  // at the default 8.
  EXPECT_EQ(r.partitions[0].partType, 0u);
  EXPECT_EQ(r.partitions[0].fatType, 11u);
  EXPECT_EQ(r.partitions[0].readOnly, 1);
  EXPECT_EQ(r.partitions[0].fileCheck, 1);
  EXPECT_EQ(r.partitions[1].partType, 8u);
  EXPECT_EQ(r.partRate, 600u);
}

TEST_F(LoaderTest, SlotOnlyKeysAndSerialType3) {
  // The presets show which records each key reaches. LEVEL_OPTION, PRIORITY_OPTION and
  // CACHE_SWITCH reach only records below kSlotCount, while CREATE_SN_TYPE reaches every loaded
  // record. With serial type 3 the USB_SN keys are not applied at all.
  for (int i = 0; i < kLoadedRecordCount; ++i) {
    ports[i].levelOption = 9;
    ports[i].priorityOption = 9;
    ports[i].cacheSwitch = 9;
    ports[i].usbSnMin = 11;
    ports[i].usbSnMax = 22;
    std::strcpy(ports[i].usbSerial, "KEEP");
  }
  Load({{"LEVEL_OPTION", "3"},
        {"PRIORITY_OPTION", "1"},
        {"CACHE_SWITCH", "1"},
        {"CREATE_SN_TYPE", "3"},
        {"USB_SN_MIN", "5"},
        {"USB_SN_MAX", "6"},
        {"USB_SN_FIXED", "ABC"}});
  for (int i = 0; i < kLoadedRecordCount; ++i) {
    SCOPED_TRACE(i);
    bool slot = i < kSlotCount;
    EXPECT_EQ(ports[i].levelOption, slot ? 3u : 9u);
    EXPECT_EQ(ports[i].priorityOption, slot ? 1u : 9u);
    EXPECT_EQ(ports[i].cacheSwitch, slot ? 1u : 9u);
    EXPECT_EQ(ports[i].createSnType, 3u);
    EXPECT_EQ(ports[i].usbSnMin, 11u);
    EXPECT_EQ(ports[i].usbSnMax, 22u);
    EXPECT_STREQ(ports[i].usbSerial, "KEEP");
  }

  // With serial type 1 the minimum, maximum and fixed serial are read, and usbSerial takes the
  // first 16 bytes of the 20-byte text.
  Load({{"CREATE_SN_TYPE", "1"}, {"USB_SN_MIN", "5"}, {"USB_SN_MAX", "6"}, {"USB_SN_FIXED", "ABCDEFGHIJKLMNOPQRST"}});
  EXPECT_EQ(ports[3].usbSnMin, 5u);
  EXPECT_EQ(ports[3].usbSnMax, 6u);
  EXPECT_STREQ(ports[3].usbSerial, "ABCDEFGHIJKLMNOP");  // first 16 bytes
  // The settings' own copy, which detection never replaces.
  EXPECT_EQ(std::string(ports[3].usbSnFixed, 16), "ABCDEFGHIJKLMNOP");
}

// Texts longer than their fields keep a terminator: a later "%s" stops inside.
TEST_F(LoaderTest, LongTextsAreCutWithTheirTerminator) {
  // 1000 bytes overflow every field. Names keep 127, the password and file path keep 511, and the
  // label keeps 19, each followed by a zero.
  std::string longText(1000, 'x');
  Load({{"VENDOR_NAME", longText},
        {"PRODUCT_NAME", longText},
        {"PASS_WORD", longText},
        {"PART1_LABEL", longText},
        {"PART2_FILE_PATH", longText}});
  const PortRecord& r = ports[7];
  EXPECT_EQ(std::string(r.vendorName), std::string(127, 'x'));
  EXPECT_EQ(std::string(r.productName), std::string(127, 'x'));
  EXPECT_EQ(std::string(r.passWord), std::string(511, 'x'));
  EXPECT_EQ(std::string(r.partitions[0].label), std::string(19, 'x'));
  EXPECT_EQ(std::string(r.partitions[1].filePath), std::string(511, 'x'));

  Load({{"VENDOR_NAME", "Dupler"}});
  EXPECT_STREQ(ports[7].vendorName, "Dupler");  // shorter text clears the tail
  EXPECT_EQ(ports[7].vendorName[100], 0);
}

// The settings are UTF-8: a cut never leaves half a character in a field.
TEST_F(LoaderTest, LongTextsAreCutAtACharacterBoundary) {
  auto times = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  const std::string zhong = "\xE4\xB8\xAD";          // 3 bytes
  const std::string smile = "\xF0\x9F\x98\x80";      // 4 bytes
  Load({{"VENDOR_NAME", times(zhong, 50)},              // 127 bytes of room: 42 characters
        {"PRODUCT_NAME", "x" + times(smile, 40)},       // 1 + 4 x 31 = 125
        {"PASS_WORD", "ab" + times(zhong, 200)},        // 2 + 3 x 169 = 509 of 511
        {"PART1_LABEL", times(zhong, 10)},              // 19 bytes of room: 6 characters
        {"PART2_FILE_PATH", times("/" + zhong, 200)}}); // 4 x 127 = 508, then "/" = 509
  const PortRecord& r = ports[4];
  EXPECT_EQ(std::string(r.vendorName), times(zhong, 42));
  EXPECT_EQ(std::string(r.productName), "x" + times(smile, 31));
  EXPECT_EQ(std::string(r.passWord), "ab" + times(zhong, 169));
  EXPECT_EQ(std::string(r.partitions[0].label), times(zhong, 6));
  EXPECT_EQ(std::string(r.partitions[1].filePath), times("/" + zhong, 127) + "/");

  // LOAD_LABEL's 11 bytes, in code page 936 where each of these characters
  // takes 2, over the PART1 label: five characters (15 bytes of UTF-8), closed
  // by a zero before the label's tail.
  Load({{"DISK_TYPE", "1"}, {"LOAD_LABEL", times(zhong, 6)}, {"PART1_LABEL", "ABCDEFGHIJKLMNOPQRS"}});
  EXPECT_EQ(std::string(ports[0].partitions[0].label, 19), times(zhong, 5) + '\0' + "QRS");
  // Three of them and two letters: 11 bytes of UTF-8 but 8 of the code page,
  // so a zero at byte 11 keeps the tail's "L" out of the label.
  Load({{"DISK_TYPE", "1"}, {"LOAD_LABEL", times(zhong, 3) + "AB"}, {"PART1_LABEL", "ABCDEFGHIJKLMNOPQRS"}});
  EXPECT_EQ(std::string(ports[0].partitions[0].label, 19), times(zhong, 3) + "AB" + '\0' + "MNOPQRS");
  // CD_LABEL, 20 bytes: six characters.
  Load({{"DISK_TYPE", "2"}, {"CD_LABEL", times(zhong, 9)}});
  EXPECT_EQ(std::string(ports[0].partitions[0].label), times(zhong, 6));

  // Bytes that are not UTF-8 are cut by bytes; a text that fits is never cut.
  EXPECT_EQ(TextFitLength("a\x80\x80\x80\x80" "b", 3), 3u);
  EXPECT_EQ(TextFitLength("\x80\x80", 1), 1u);
  EXPECT_EQ(TextFitLength("ab\xE4\xB8\xAD", 5), 5u);
  EXPECT_EQ(TextFitLength("ab\xE4\xB8\xAD", 4), 2u);
  EXPECT_EQ(TextFitLength(nullptr, 4), 0u);
}

TEST_F(LoaderTest, EncryptedDiskBranch) {
  // Disk type 1 reads SD_CAPACITY and rearranges the partitions. Entry 1 takes the PART2 group and
  // entry 2 the PART1 label and path, while entry 0 keeps the rest of PART1 under the LOAD_LABEL
  // text.
  Load({{"DISK_TYPE", "1"},
        {"SD_CAPACITY", "64"},
        {"PART1_LABEL", "PUBLIC_DISK_AREA"},
        {"PART1_FAT", "1"},
        {"PART1_FILE_PATH", "/p1"},
        {"PART2_LABEL", "SECRET"},
        {"PART2_FILE_PATH", "/p2"},
        {"PART_RATE", "250"}});
  const PortRecord& r = ports[12];
  EXPECT_EQ(r.diskType, 1u);
  EXPECT_EQ(r.sdCapacity, 64u);
  // LOAD_LABEL missing: "0" and its terminator over the start, the tail of the
  // PART1 label stays behind the terminator.
  EXPECT_STREQ(r.partitions[0].label, "0");
  // "PUBLIC_DISK_AREA" from index 11 is "_AREA", left after the zero that follows "0".
  EXPECT_EQ(std::string(r.partitions[0].label + 11), "_AREA");
  EXPECT_EQ(r.partitions[0].fatType, 11u);  // entry 0 keeps the PART1 group
  EXPECT_STREQ(r.partitions[1].label, "SECRET");
  EXPECT_STREQ(r.partitions[1].filePath, "/p2");
  EXPECT_STREQ(r.partitions[2].label, "PUBLIC_DISK_AREA");
  EXPECT_STREQ(r.partitions[2].filePath, "/p1");
  EXPECT_EQ(r.partRate, 250u);

  // A LOAD_LABEL cut to its 11 bytes fills them all and writes no zero. The 19 bytes therefore
  // read "LOGONLABEL_" followed by PART1's bytes 11 to 18, "LMNOPQRS".
  Load({{"DISK_TYPE", "1"}, {"LOAD_LABEL", "LOGONLABEL_TOO_LONG"}, {"PART1_LABEL", "ABCDEFGHIJKLMNOPQRS"}});
  EXPECT_EQ(std::string(ports[0].partitions[0].label, 19), "LOGONLABEL_LMNOPQRS");

  // SD_CAPACITY is read for the encrypted disk only.
  for (PortRecord& p : ports) p.sdCapacity = 77;
  Load({{"DISK_TYPE", "0"}, {"SD_CAPACITY", "128"}});
  EXPECT_EQ(ports[0].sdCapacity, 77u);
}

TEST_F(LoaderTest, AutorunCdromBranchAndIsoSize) {
  std::ofstream(dir / "disk.iso", std::ios::binary) << std::string(1000000, 'i');
  // Disk type 2 puts the ISO path and CD_LABEL, cut to 19 bytes, into entry 0, and shifts PART1
  // and PART2 to entries 1 and 2. It also reads CD_CAPACITY into sdCapacity, the same for every
  // loaded record.
  Load({{"DISK_TYPE", "2"},
        {"ISO_FILE", (dir / "disk.iso").string()},
        {"CD_LABEL", "AUTORUN_CD_LABEL_TOO_LONG"},
        {"CD_CAPACITY", "100"},
        {"PART1_LABEL", "ONE"},
        {"PART2_LABEL", "TWO"},
        {"PART_RATE", "500"}});
  EXPECT_EQ(warnings, 0);
  for (int i = 0; i < kLoadedRecordCount; ++i) {
    SCOPED_TRACE(i);
    const PortRecord& r = ports[i];
    // 1,000,000 bytes is 1953.125 sectors of 512 bytes, counted up to 1954.
    EXPECT_EQ(r.isoSectors, 1954u);
    EXPECT_EQ(std::string(r.partitions[0].filePath), (dir / "disk.iso").string());
    EXPECT_EQ(std::string(r.partitions[0].label), "AUTORUN_CD_LABEL_TO");
    EXPECT_STREQ(r.partitions[1].label, "ONE");
    EXPECT_STREQ(r.partitions[2].label, "TWO");
    EXPECT_EQ(r.sdCapacity, 100u);
  }

  // PART_RATE 0 reads the PART2 group into entry 1 again.
  Load({{"DISK_TYPE", "2"}, {"ISO_FILE", (dir / "disk.iso").string()}, {"PART1_LABEL", "ONE"}, {"PART2_LABEL", "TWO"}});
  EXPECT_STREQ(ports[4].partitions[1].label, "TWO");
  EXPECT_STREQ(ports[4].partitions[2].label, "TWO");
}

TEST_F(LoaderTest, IsoPathsRelativeMissingAndEmpty) {
  platform::Paths::SetProgramDir(dir.path().string() + "/");
  std::filesystem::create_directories(dir / "CFG" / "ISO");
  std::ofstream(dir / "CFG" / "ISO" / "a.iso", std::ios::binary) << std::string(513, 'i');

  // A relative path with backslashes resolves under the program folder and is stored in full. 513
  // bytes is one byte past a sector, so it counts as 2.
  Load({{"DISK_TYPE", "2"}, {"ISO_FILE", "CFG\\ISO\\a.iso"}});
  EXPECT_EQ(warnings, 0);
  EXPECT_EQ(ports[0].isoSectors, 2u);
  EXPECT_EQ(std::string(ports[0].partitions[0].filePath), (dir / "CFG" / "ISO" / "a.iso").string());

  struct Case {
    const char* name;
    std::string iso;
  } cases[] = {{"missing", (dir / "none.iso").string()}, {"empty key", ""}, {"a folder", dir.path().string()}};
  // A missing file, an empty key and a folder each raise exactly one warning and leave isoSectors
  // at 0 on the first and last loaded records.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    warnings = 0;
    Load({{"DISK_TYPE", "2"}, {"ISO_FILE", c.iso}});
    EXPECT_EQ(warnings, 1);
    EXPECT_EQ(ports[0].isoSectors, 0u);
    EXPECT_EQ(ports[25].isoSectors, 0u);
  }
  // No warning and no ISO step for the other disk types.
  warnings = 0;
  Load({{"DISK_TYPE", "0"}, {"ISO_FILE", "none.iso"}});
  EXPECT_EQ(warnings, 0);
}

// The window's side of the loader: AUTO_PRODUCT and the warning box text.
TEST_F(LoaderTest, WindowRaisesIsoWarningInItsLanguage) {
  Write({{"DISK_TYPE", "2"}, {"ISO_FILE", (dir / "none.iso").string()}, {"AUTO_PRODUCT", "1"}});
  CIniFile ini;
  ASSERT_NE(ini.SetPath((dir / "Config.ini").c_str()), 0);
  // Each language id gets its own PortDisplay. 2052 must show the Chinese text and 1033 the
  // English one, both captioned "Warning", and AUTO_PRODUCT still reaches autoProduct.
  for (uint32_t lang : {2052u, 1033u}) {
    PortDisplay display(ports);
    display.langId = lang;
    std::vector<std::pair<std::string, std::string>> boxes;
    display.warningBox = [&](const std::string& text, const std::string& caption) { boxes.emplace_back(text, caption); };
    display.LoadUserConfig(ini);
    EXPECT_EQ(display.autoProduct, 1u);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].second, "Warning");
    EXPECT_EQ(boxes[0].first, lang == 2052 ? "读取ISO文件失败，请确认ISO文件配置正确！"
                                           : "Reading ISO is failure,Checking ISO's configuration files is corrct");
  }
}

// The version is the text after the first 'V', at most 8 bytes, written to slot records only. A
// title without a 'V' gives an empty version, while an empty title returns -1 and writes nothing.
TEST(StoreToolVersion, TextAfterFirstV) {
  struct Case {
    std::string title;
    int result;
    std::string version;
  } cases[] = {
      {"Dupler2_V1.1.5", 0, "1.1.5"},
      {"Dupler_V1.1.5", 0, "1.1.5"},
      {"Dupler2_1.1.5", 0, ""},
      {"AV123456789", 0, "12345678"},  // at most 8 bytes
      {"", -1, "untouched"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    PortRecord ports[kPortRecordCount];
    InitPortRecords(ports);
    for (int i = 0; i < kLoadedRecordCount; ++i) std::memcpy(ports[i].toolVersion, "untouche", 8);
    EXPECT_EQ(StoreToolVersion(ports, c.title), c.result);
    std::string expected = c.result == 0 ? c.version : "untouche";
    // The 8-byte field may hold no terminator, so it is read through strnlen bounded by 8.
    EXPECT_EQ(std::string(ports[0].toolVersion, strnlen(ports[0].toolVersion, 8)), expected);
    EXPECT_EQ(std::string(ports[19].toolVersion, strnlen(ports[19].toolVersion, 8)), expected);
    EXPECT_EQ(std::string(ports[20].toolVersion, 8), "untouche");  // slots only
  }
}

// The sample settings beside the program: a first run makes one FAT32 area over
// the whole disk with a normal scan and no pop-up, without any warning.
TEST_F(LoaderTest, ShippedSettingsAreAFirstRunDefault) {
  // Needs the sample CFG/Config.ini under the working folder. The test copies it, so the sample
  // itself is never changed.
  ASSERT_TRUE(std::filesystem::exists("CFG/Config.ini")) << "run from the program folder";
  std::filesystem::copy_file("CFG/Config.ini", dir / "Config.ini", std::filesystem::copy_options::overwrite_existing);
  CIniFile ini;
  ASSERT_NE(ini.SetPath((dir / "Config.ini").c_str()), 0);
  EXPECT_EQ(LoadUserConfig(ini, ports, [this] { ++warnings; }), 0u);
  EXPECT_EQ(warnings, 0);
  const PortRecord& r = ports[0];
  EXPECT_EQ(r.diskType, 0u);
  EXPECT_EQ(r.scanLevel, 0u);
  EXPECT_EQ(r.popUpDisk, 0);
  EXPECT_EQ(r.partRate, 1000u);
  EXPECT_EQ(r.partitions[0].fatType, 11u);
  EXPECT_EQ(r.partitions[0].partType, 8u);
  EXPECT_EQ(r.fixCapEnable, 0u);
  EXPECT_EQ(r.fixColorN[7], 0x84D92Fu);
  EXPECT_NE(r.vendorName[0], 0);
  EXPECT_NE(r.productName[0], 0);
  EXPECT_LE(std::strlen(r.vendorName), 8u);
  EXPECT_LE(std::strlen(r.productName), 16u);

  // Every key the settings dialog and the loader know is present.
  for (const char* key : {"AUTO_DETECT_FLASH", "FLASH_NAME", "CHIPS_NUM", "SCAN_FILE", "CODE_FILE", "PHY_DISK",
                          "REV_VERSION", "DUPLER_PASSWORD", "HIGH_FORMAT_OPTION", "FIX_CAP_RATE", "ISO_FILE",
                          "CD_LABEL", "LOAD_LABEL", "PART2_FILE_PATH", "ECC_SLOPE", "DOWNLOAD_POS2"}) {
    // A key absent from the file leaves the default "unset" in the buffer, so any other result
    // shows the key is present.
    char buffer[8] = "unset";
    ini.GetString("USER_CONFIG", key, "unset", buffer, sizeof buffer);
    EXPECT_STRNE(buffer, "unset") << key;
  }
}
