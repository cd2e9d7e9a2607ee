// CIniFile on an arbitrary settings file: every key the settings loaders ask
// for is read as a number, a hex number and a text; then a number written
// back through each writer must read back as written.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "device/inifile.h"
#include "platform/fuzz/fuzzinput.h"

namespace {

struct Key {
  const char* section;
  const char* name;
};

// What the settings loaders, identification and the scan read.
constexpr Key kKeys[] = {
    {"USER_CONFIG", "LEVEL_OPTION"}, {"USER_CONFIG", "PRIORITY_OPTION"},
    {"USER_CONFIG", "CACHE_SWITCH"}, {"USER_CONFIG", "CHUNNEL_NUM"},
    {"USER_CONFIG", "SCAN_LEVEL"}, {"USER_CONFIG", "VENDOR_ID"},
    {"USER_CONFIG", "PRODUCT_ID"}, {"USER_CONFIG", "VENDOR_NAME"},
    {"USER_CONFIG", "PRODUCT_NAME"}, {"USER_CONFIG", "LED_IDLE_STATE"},
    {"USER_CONFIG", "LED_BUSY_STATE"}, {"USER_CONFIG", "ECC_CNT"},
    {"USER_CONFIG", "BACKUP_NUM"}, {"USER_CONFIG", "RESERVE_BAD_BLOCK_TABLE"},
    {"USER_CONFIG", "ADVACE_SCAN"}, {"USER_CONFIG", "POP_UP_DISK"},
    {"USER_CONFIG", "AUTO_PRODUCT"}, {"USER_CONFIG", "DISK_TYPE"},
    {"USER_CONFIG", "SD_CAPACITY"}, {"USER_CONFIG", "OPTIMIZE_OPTION"},
    {"USER_CONFIG", "CREATE_SN_TYPE"}, {"USER_CONFIG", "USB_SN_MAX"},
    {"USER_CONFIG", "USB_SN_FIXED"}, {"USER_CONFIG", "USB_SN_MIN"},
    {"USER_CONFIG", "PASS_WORD"}, {"USER_CONFIG", "BAD_BLOCK_CHECK"},
    {"USER_CONFIG", "BAD_BLOCK_STRESS"}, {"USER_CONFIG", "ACTUAL_CAPACITY1"},
    {"USER_CONFIG", "FIX_CAPACITY8"}, {"USER_CONFIG", "FIX_COLOR1"},
    {"USER_CONFIG", "FIX_CAP_ENABLE"}, {"USER_CONFIG", "FIX_CAP_ENABLE3"},
    {"USER_CONFIG", "SAVE_BADBLKTABLE"}, {"USER_CONFIG", "PART_RATE"},
    {"USER_CONFIG", "PART1_TYPE"}, {"USER_CONFIG", "PART1_FAT"},
    {"USER_CONFIG", "PART1_READ_ONLY"}, {"USER_CONFIG", "PART1_LABEL"},
    {"USER_CONFIG", "PART1_FILE_CHECK"}, {"USER_CONFIG", "PART2_FILE_PATH"},
    {"USER_CONFIG", "LOAD_LABEL"}, {"USER_CONFIG", "CD_LABEL"},
    {"USER_CONFIG", "CD_CAPACITY"}, {"USER_CONFIG", "ISO_FILE"},
    {"USER_CONFIG", "REBOOT_TYPE"}, {"USER_CONFIG", "PART1_CAPACITY_CHECK"},
    {"USER_CONFIG", "PART1_CAPACITY"}, {"USER_CONFIG", "DEFINE_BADBLK_RULE"},
    {"USER_CONFIG", "PAGE_TIDY_STATUS"}, {"USER_CONFIG", "SCAN_DATA_FIX"},
    {"USER_CONFIG", "KEEP_LAST_ECC"}, {"USER_CONFIG", "FORMAT_COMPARE"},
    {"USER_CONFIG", "ECC_FINE_TUNING"}, {"USER_CONFIG", "ECC_ULP_SWITCH"},
    {"USER_CONFIG", "ECC_STEP"}, {"USER_CONFIG", "ECC_SLOPE"},
    {"USER_CONFIG", "AUTO_DETECT_FLASH"}, {"USER_CONFIG", "FLASH_NAME"},
    {"USER_CONFIG", "CHIPS_NUM"}, {"USER_CONFIG", "SCAN_FILE"},
    {"USER_CONFIG", "CODE_FILE"}, {"USER_CUSTOM", "A1_01"},
    {"USER_CUSTOM", "ADJUST_SECTORMAP"}, {"HUB_FIXED", "PORT_SORT"},
};
constexpr size_t kKeyCount = sizeof kKeys / sizeof kKeys[0];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const Key& written = kKeys[in.Byte() % kKeyCount];
  const uint32_t value = in.U32();
  const uint32_t small = in.Range(1, 40);
  fuzz::WriteFile("CFG/Config.ini", in.Rest());

  CIniFile ini;
  FUZZ_REQUIRE(ini.SetPath("CFG\\Config.ini") == 1);
  for (const Key& k : kKeys) {
    int32_t i = 0;
    uint32_t u = 0, h = 0;
    ini.GetInt(k.section, k.name, -7, i);
    ini.GetUInt(k.section, k.name, 7, u);
    ini.GetHexUInt(k.section, k.name, 7, h);
    std::vector<char> text(1024, 'x');
    const uint32_t n = ini.GetString(k.section, k.name, "", text.data(), 1024);
    FUZZ_REQUIRE(n < 1024 && text[n] == 0);
    // The hex helpers on the text as the callers use them: a bounded byte
    // buffer, and the text of the bytes again.
    std::vector<uint8_t> bytes(small);
    uint32_t count = 0;
    CIniFile::HexStringToBytes(text.data(), bytes.data(), count, small);
    FUZZ_REQUIRE(count <= small);
    std::vector<char> hex(2 * count + 1);
    CIniFile::BytesToHexString(bytes.data(), count, hex.data());
  }
  char section[64];
  ini.FindSectionByKeyValue("FLASH_ID", "98DA", "NONE", section, sizeof section);
  FUZZ_REQUIRE(std::memchr(section, 0, sizeof section) != nullptr);

  // Write back: each writer's text reads back as the value written.
  const int32_t signedValue = static_cast<int32_t>(value);
  int32_t i = 0;
  uint32_t u = 0;
  FUZZ_REQUIRE(ini.WriteInt(written.section, written.name, signedValue) == 1);
  FUZZ_REQUIRE(ini.GetInt(written.section, written.name, 0, i) == 1 && i == signedValue);
  FUZZ_REQUIRE(ini.WriteUInt(written.section, written.name, value) == 1);
  FUZZ_REQUIRE(ini.GetUInt(written.section, written.name, 0, u) == 1 && u == value);
  // "%X" reads back as the digit pairs it holds (an odd last digit is a high
  // nibble by design: "ABC" reads 0xABC0).
  FUZZ_REQUIRE(ini.WriteHex(written.section, written.name, value) == 1);
  char hex[16];
  std::snprintf(hex, sizeof hex, "%X", value);
  const uint32_t expected = std::strlen(hex) % 2 ? value << 4 : value;
  FUZZ_REQUIRE(ini.GetHexUInt(written.section, written.name, 0, u) == 1 && u == expected);
  return 0;
}
