/*
 * Loads the [USER_CONFIG] section of the settings file into the shared PortRecord array, and
 * copies text into fixed fields without ending in half a UTF-8 character. InitPortRecords sets the
 * idle values first. LoadUserConfig then reads each key once and copies it into records 0..25, or
 * only into the 20 shown slots for the level, priority and cache keys. After that it calls the
 * fixed-capacity and partition loaders and, depending on DISK_TYPE, the encrypted or autorun
 * loaders. Those later loaders overwrite partition entries that earlier ones wrote, so the order
 * of the calls decides the final layout.
 */
#include "device/portrecord.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "device/inifile.h"
#include "platform/codepage.h"
#include "platform/paths.h"

namespace {

constexpr const char* kSection = "USER_CONFIG";
constexpr uint32_t kTextBuffer = 1024;

// Every text key is read into a zeroed 1024-byte buffer first.
struct TextValue {
  char text[kTextBuffer] = {};
};

TextValue ReadText(CIniFile& ini, const char* key, const char* def = "") {
  TextValue v;
  ini.GetString(kSection, key, def, v.text, kTextBuffer);
  return v;
}

// GetInt sets v to def when the key is missing or empty, so the result is def in both cases.
int32_t ReadInt(CIniFile& ini, const char* key, int32_t def = 0) {
  int32_t v = def;
  ini.GetInt(kSection, key, def, v);
  return v;
}

template <typename F>
void ForRecords(PortRecord* ports, int count, F f) {
  for (int i = 0; i < count; ++i) f(ports[i]);
}

// Covers records 0..25 only; record 26 keeps the zeros that InitPortRecords gave it.
template <typename F>
void ForAll(PortRecord* ports, F f) {
  ForRecords(ports, kLoadedRecordCount, f);
}

// One PARTn_* group into entry e of every loaded record.
void LoadPartitionGroup(CIniFile& ini, PortRecord* ports, int n, int e) {
  // Builds the key names: n = 2 gives "PART2_TYPE", "PART2_FAT" and so on.
  auto key = [n](const char* suffix) { return "PART" + std::to_string(n) + suffix; };
  int32_t type = ReadInt(ini, key("_TYPE").c_str());
  int32_t fat = ReadInt(ini, key("_FAT").c_str());
  int32_t readOnly = ReadInt(ini, key("_READ_ONLY").c_str());
  TextValue label = ReadText(ini, key("_LABEL").c_str());
  int32_t fileCheck = ReadInt(ini, key("_FILE_CHECK").c_str());
  TextValue path = ReadText(ini, key("_FILE_PATH").c_str());
  ForAll(ports, [&](PortRecord& r) {
    PortPartition& p = r.partitions[e];
    // Any positive PARTn_TYPE gives 0 (local), while zero, a negative value or a missing key gives
    // 8 (removable). A positive _FAT gives 11 (FAT32), otherwise 6.
    p.partType = type > 0 ? 0 : 8;
    p.fatType = fat > 0 ? 11 : 6;
    p.readOnly = readOnly != 0;
    CopyTextField(p.label, label.text);
    p.fileCheck = fileCheck != 0;
    CopyTextField(p.filePath, path.text);
  });
}

void LoadPartRate(CIniFile& ini, PortRecord* ports) {
  // The value is cast to unsigned, so -1 is stored as 0xFFFFFFFF.
  uint32_t rate = static_cast<uint32_t>(ReadInt(ini, "PART_RATE"));
  ForAll(ports, [&](PortRecord& r) { r.partRate = rate; });
}

}  // namespace

// Counts bytes up to room. When the terminator lies within room+1 bytes, the whole text fits.
// Otherwise it steps back from text[room] over at most three continuation bytes to the lead byte
// of the character that crosses the limit. Example with room 4 and text "abc" followed by C3 A9:
// cut stops at 3 on the two-byte lead C3, and 3+2 > 4, so 3 bytes are kept.
size_t TextFitLength(const char* text, size_t room) {
  if (!text) return 0;
  size_t n = 0;
  while (n < room && text[n] != 0) ++n;
  if (n < room || text[n] == 0) return n;  // the whole text fits
  // Cut before a character whose continuation bytes (10xxxxxx) would not fit.
  auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  size_t cut = n;
  while (cut > 0 && n - cut < 3 && (byte(cut) & 0xC0) == 0x80) --cut;
  const uint8_t lead = byte(cut);
  const size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  // A cut that finds no lead byte able to reach past n (ASCII, another continuation byte, or a
  // byte of 0xF8 or above) falls back to cutting at room bytes.
  return cut < n && cut + length > n && lead < 0xF8 ? cut : n;  // not UTF-8 there: by bytes
}

void CopyTextField(char* field, size_t size, const char* text) {
  // A size of zero writes nothing, not even a terminator.
  if (size == 0) return;
  std::memset(field, 0, size);
  // A null text leaves the field all zero.
  if (!text) return;
  // Room is left for the terminator.
  std::memcpy(field, text, TextFitLength(text, size - 1));
}

void InitPortRecords(PortRecord* ports) {
  // All 27 records are zeroed first, so any field not set below starts at 0.
  std::memset(static_cast<void*>(ports), 0, sizeof(PortRecord) * kPortRecordCount);
  for (int i = 0; i < kLoadedRecordCount; ++i) {
    PortRecord& r = ports[i];
    r.portIndex = static_cast<uint32_t>(i);
    r.hDevice = platform::kNoDisk;
    r.deviceNumber = -1;
    r.serialCounter = -1;
    r.running = 0;
    r.occupied = 0;
    // All ones means "no table"; a zero would name block 0.
    r.badTableBlock = 0xFFFFFFFFu;
    r.resultDirPages[0] = r.resultDirPages[1] = 0xFFFFFFFFu;
  }
}

void LoadFixedCapacityConfig(CIniFile& ini, PortRecord* ports) {
  for (int k = 1; k <= 8; ++k) {
    int32_t v = ReadInt(ini, ("ACTUAL_CAPACITY" + std::to_string(k)).c_str());
    ForAll(ports, [&](PortRecord& r) { r.actualCapacityN[k - 1] = static_cast<uint32_t>(v); });
  }
  for (int k = 1; k <= 8; ++k) {
    int32_t cap = ReadInt(ini, ("FIX_CAPACITY" + std::to_string(k)).c_str());
    // 0x84D92F is used when FIX_COLORk is missing or empty.
    uint32_t colour = ini.GetUIntValue(kSection, ("FIX_COLOR" + std::to_string(k)).c_str(), 0x84D92F);
    ForAll(ports, [&](PortRecord& r) {
      r.fixCapacityN[k - 1] = static_cast<uint32_t>(cap);
      r.fixColorN[k - 1] = colour;
    });
  }
  int32_t enable = ReadInt(ini, "FIX_CAP_ENABLE");
  int32_t save = ReadInt(ini, "SAVE_BADBLKTABLE");
  ForAll(ports, [&](PortRecord& r) {
    r.fixCapEnable = static_cast<uint32_t>(enable);
    r.saveBadBlkTable = save != 0;
  });
  for (int k = 1; k <= 8; ++k) {
    int32_t v = ReadInt(ini, ("FIX_CAP_ENABLE" + std::to_string(k)).c_str());
    // Only exactly 1 enables a grade; 2 counts as off. FIX_CAP_ENABLE itself is stored as its raw
    // value.
    ForAll(ports, [&](PortRecord& r) { r.fixCapEnableN[k - 1] = v == 1; });
  }
}

// PART1 goes to entry 0 and PART2 to entry 1. The encrypted and autorun loaders later rearrange
// these entries.
void LoadPartitionRates(CIniFile& ini, PortRecord* ports) {
  LoadPartitionGroup(ini, ports, 1, 0);
  LoadPartitionGroup(ini, ports, 2, 1);
  LoadPartRate(ini, ports);
}

// The whole characters at the start of text whose form in the disks' code
// page takes at most `room` bytes, within `limit` bytes of UTF-8; *codeBytes
// gets the size of that form.
size_t CodePageFitLength(const char* text, size_t room, size_t limit, size_t* codeBytes) {
  // Grows the prefix one whole character at a time and converts the whole prefix each round. It
  // stops at the first character whose addition exceeds limit UTF-8 bytes or room code-page bytes,
  // so n always stays on a character boundary.
  size_t n = 0;
  *codeBytes = 0;
  while (text[n] != 0) {
    const uint8_t lead = static_cast<uint8_t>(text[n]);
    size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    // A byte that no UTF-8 lead can be is counted as one character.
    if (lead >= 0xF8) length = 1;  // not UTF-8: one byte, written as '_'
    size_t next = n;
    while (next < n + length && text[next] != 0) ++next;
    // Keeps the copied UTF-8 bytes within the label field; the caller passes 19 for a 20-byte
    // label.
    if (next > limit) break;
    const size_t bytes =
        platform::CodePageFromUtf8(std::string(text, next), platform::kDiskCodePage, room + 4)
            .size();
    if (bytes > room) break;
    n = next;
    *codeBytes = bytes;
  }
  return n;
}

void LoadPartitionConfig(CIniFile& ini, PortRecord* ports) {
  TextValue label = ReadText(ini, "LOAD_LABEL", "0");
  // FAT labels have 11 bytes in the code page the disks are read with: only
  // those go over the start of the PART1 label, cut at a character boundary.
  // The rest of the 11 become zeros; a label whose UTF-8 form is longer than
  // 11 bytes, or whose code-page form is shorter, is closed by a zero, so the
  // tail of the PART1 label never joins it.
  size_t codeBytes = 0;
  // LOAD_LABEL defaults to "0" when the key is missing or empty.
  const size_t n = CodePageFitLength(label.text, 11, sizeof(PortPartition::label) - 1, &codeBytes);
  // Example: "DATA" gives n = 4 and codeBytes = 4. Since 4 < 11, n+1 = 5 and the maximum with 11
  // is 11, so bytes 4..10 become zero before the four letters are copied.
  const size_t cleared = std::max<size_t>(11, codeBytes < 11 ? n + 1 : n);
  ForAll(ports, [&](PortRecord& r) {
    std::memset(r.partitions[0].label, 0, cleared);
    std::memcpy(r.partitions[0].label, label.text, n);
  });
  // Entry 0 keeps the PART1 settings from LoadPartitionRates apart from its label. PART2 goes to
  // entry 1 again, and PART1 now also goes to entry 2.
  LoadPartitionGroup(ini, ports, 2, 1);
  LoadPartitionGroup(ini, ports, 1, 2);
  LoadPartRate(ini, ports);
}

void LoadCdromConfig(CIniFile& ini, PortRecord* ports) {
  TextValue label = ReadText(ini, "CD_LABEL");
  // CD_LABEL replaces the whole label of entry 0. The file path LoadIsoFile put there is left as
  // it was.
  ForAll(ports, [&](PortRecord& r) { CopyTextField(r.partitions[0].label, label.text); });
  LoadPartitionGroup(ini, ports, 1, 1);
  LoadPartitionGroup(ini, ports, 2, 2);
  int32_t cd = ReadInt(ini, "CD_CAPACITY");
  ForAll(ports, [&](PortRecord& r) { r.sdCapacity = static_cast<uint32_t>(cd); });
  LoadPartRate(ini, ports);
  // When PART_RATE is 0, PART2 replaces PART1 in entry 1 as well.
  if (ports[0].partRate == 0) LoadPartitionGroup(ini, ports, 2, 1);
}

void LoadIsoFile(CIniFile& ini, PortRecord* ports, const IsoWarningCallback& isoWarning) {
  TextValue iso = ReadText(ini, "ISO_FILE");
  // Relative names are under the program's folder; store the path as this
  // machine names it, so production opens the same file.
  std::string path = platform::Paths::Resolve(iso.text);
  PortRecord& r0 = ports[0];
  // The path is cut to 511 bytes at a character boundary, and the existence check uses that cut
  // path.
  CopyTextField(r0.partitions[0].filePath, path.c_str());

  uint32_t sectors = 0;
  bool ok = false;
  std::error_code ec;
  if (std::filesystem::is_regular_file(r0.partitions[0].filePath, ec)) {
    std::ifstream file(r0.partitions[0].filePath, std::ios::binary);
    if (file) {
      uint64_t length = std::filesystem::file_size(r0.partitions[0].filePath, ec);
      if (!ec) {
        // Rounds up to whole 512-byte sectors: 1,000,000 bytes gives (1,000,000 + 511) / 512 =
        // 1954.
        sectors = static_cast<uint32_t>((length + 511) / 512);
        ok = true;
      }
    }
  }
  r0.isoSectors = sectors;
  // Raised when the path is not a regular file, cannot be opened, or has no readable size.
  // isoSectors stays 0, and the path is copied to all records anyway.
  if (!ok && isoWarning) isoWarning();
  for (int i = 1; i < kLoadedRecordCount; ++i) {
    ports[i].isoSectors = r0.isoSectors;
    std::memcpy(ports[i].partitions[0].filePath, r0.partitions[0].filePath,
                sizeof r0.partitions[0].filePath);
  }
}

uint32_t LoadUserConfig(CIniFile& ini, PortRecord* ports, const IsoWarningCallback& isoWarning) {
  // slots stops at record 19, while all goes on to record 25.
  auto slots = [&](auto f) { ForRecords(ports, kSlotCount, f); };
  auto all = [&](auto f) { ForAll(ports, f); };
  auto u32 = [&](const char* key, int32_t def = 0) { return static_cast<uint32_t>(ReadInt(ini, key, def)); };
  auto u8 = [&](const char* key) { return static_cast<uint8_t>(ReadInt(ini, key)); };
  auto flag = [&](const char* key) { return static_cast<uint8_t>(ReadInt(ini, key) != 0); };

  uint32_t level = u32("LEVEL_OPTION");
  slots([&](PortRecord& r) { r.levelOption = level; });
  uint32_t priority = u32("PRIORITY_OPTION");
  slots([&](PortRecord& r) { r.priorityOption = priority; });
  // Only exactly 1 turns the cache on.
  uint32_t cache = ReadInt(ini, "CACHE_SWITCH") == 1;
  slots([&](PortRecord& r) { r.cacheSwitch = cache; });

  uint8_t chunnel = u8("CHUNNEL_NUM");
  all([&](PortRecord& r) { r.chunnelNum = chunnel; });
  uint32_t scanLevel = u32("SCAN_LEVEL");
  all([&](PortRecord& r) { r.scanLevel = scanLevel; });
  // 0x1234 applies when the key is missing. The cast keeps only the low 16 bits of larger values.
  uint32_t vid = 0x1234, pid = 0x1234;
  ini.GetHexUInt(kSection, "VENDOR_ID", 0x1234, vid);
  all([&](PortRecord& r) { r.vendorId = static_cast<uint16_t>(vid); });
  ini.GetHexUInt(kSection, "PRODUCT_ID", 0x1234, pid);
  all([&](PortRecord& r) { r.productId = static_cast<uint16_t>(pid); });
  TextValue vendor = ReadText(ini, "VENDOR_NAME");
  all([&](PortRecord& r) { CopyTextField(r.vendorName, vendor.text); });
  TextValue product = ReadText(ini, "PRODUCT_NAME");
  all([&](PortRecord& r) { CopyTextField(r.productName, product.text); });
  uint8_t ledIdle = u8("LED_IDLE_STATE");
  all([&](PortRecord& r) { r.ledIdleState = ledIdle; });
  uint8_t ledBusy = u8("LED_BUSY_STATE");
  all([&](PortRecord& r) { r.ledBusyState = ledBusy; });
  uint32_t eccCnt = u32("ECC_CNT");
  all([&](PortRecord& r) { r.eccCnt = eccCnt; });
  // The file gives the count in units of 16: 3 is stored as 48.
  uint32_t backup = u32("BACKUP_NUM") * 16;
  all([&](PortRecord& r) { r.backupNum = backup; });
  uint8_t reserve = flag("RESERVE_BAD_BLOCK_TABLE");
  all([&](PortRecord& r) { r.reserveBadBlockTable = reserve; });
  uint8_t advance = flag("ADVACE_SCAN");
  all([&](PortRecord& r) { r.advanceScan = advance; });
  uint8_t popUp = flag("POP_UP_DISK");
  all([&](PortRecord& r) { r.popUpDisk = popUp; });
  // Read here but not stored in the records; it becomes the return value.
  uint32_t autoProduct = u32("AUTO_PRODUCT");
  uint32_t diskType = u32("DISK_TYPE");
  all([&](PortRecord& r) { r.diskType = diskType; });
  // SD_CAPACITY is read only for encrypted disks. For autorun disks, CD_CAPACITY later fills
  // sdCapacity.
  if (ports[0].diskType == 1) {
    uint32_t sd = u32("SD_CAPACITY");
    all([&](PortRecord& r) { r.sdCapacity = sd; });
  }
  uint32_t optimize = u32("OPTIMIZE_OPTION");
  all([&](PortRecord& r) { r.optimizeOption = optimize; });
  uint32_t snType = u32("CREATE_SN_TYPE");
  all([&](PortRecord& r) { r.createSnType = snType; });
  // With CREATE_SN_TYPE 3 the serial keys are not read, and the four serial fields keep their
  // earlier values.
  if (snType != 3) {
    uint32_t snMax = u32("USB_SN_MAX");
    all([&](PortRecord& r) { r.usbSnMax = snMax; });
    TextValue fixed = ReadText(ini, "USB_SN_FIXED");
    all([&](PortRecord& r) {
      // Copies exactly 16 bytes of the zeroed buffer. A shorter value is zero-padded, and a longer
      // one is cut by bytes with no terminator.
      std::memcpy(r.usbSerial, fixed.text, 16);
      std::memcpy(r.usbSnFixed, fixed.text, 16);
    });
    uint32_t snMin = u32("USB_SN_MIN");
    all([&](PortRecord& r) { r.usbSnMin = snMin; });
  }
  TextValue password = ReadText(ini, "PASS_WORD");
  all([&](PortRecord& r) { CopyTextField(r.passWord, password.text); });
  uint32_t badCheck = u32("BAD_BLOCK_CHECK");
  all([&](PortRecord& r) { r.badBlockCheck = badCheck; });
  uint8_t stress = u8("BAD_BLOCK_STRESS");
  all([&](PortRecord& r) { r.badBlockStress = stress; });

  // For autorun disks the ISO path is loaded before the CD settings. LoadCdromConfig writes
  // partition entries 1 and 2 and only the label of entry 0, so the image path survives.
  LoadFixedCapacityConfig(ini, ports);
  LoadPartitionRates(ini, ports);
  if (ports[0].diskType == 1) {
    LoadPartitionConfig(ini, ports);
  } else if (ports[0].diskType == 2) {
    LoadIsoFile(ini, ports, isoWarning);
    LoadCdromConfig(ini, ports);
  }

  uint32_t reboot = u32("REBOOT_TYPE");
  all([&](PortRecord& r) { r.rebootType = reboot; });
  uint32_t capCheck = u32("PART1_CAPACITY_CHECK");
  all([&](PortRecord& r) { r.part1CapacityCheck = capCheck; });
  uint32_t cap = u32("PART1_CAPACITY");
  all([&](PortRecord& r) { r.part1Capacity = cap; });
  uint32_t rule = u32("DEFINE_BADBLK_RULE");
  all([&](PortRecord& r) { r.defineBadBlkRule = rule; });
  uint8_t tidy = flag("PAGE_TIDY_STATUS");
  all([&](PortRecord& r) { r.pageTidyStatus = tidy; });
  uint32_t fix = u32("SCAN_DATA_FIX");
  all([&](PortRecord& r) { r.scanDataFix = fix; });
  uint8_t keep = u8("KEEP_LAST_ECC");
  all([&](PortRecord& r) { r.keepLastEcc = keep; });
  uint8_t compare = u8("FORMAT_COMPARE");
  all([&](PortRecord& r) { r.formatCompare = compare; });
  uint32_t tuning = u32("ECC_FINE_TUNING");
  all([&](PortRecord& r) { r.eccFineTuning = tuning; });
  uint8_t ulp = u8("ECC_ULP_SWITCH");
  all([&](PortRecord& r) { r.eccUlpSwitch = ulp; });
  uint8_t step = u8("ECC_STEP");
  all([&](PortRecord& r) { r.eccStep = step; });
  uint32_t slope = u32("ECC_SLOPE");
  all([&](PortRecord& r) { r.eccSlope = slope; });
  return autoProduct;
}

int StoreToolVersion(PortRecord* ports, const std::string& title) {
  // Any non-empty title returns 0, and a title without 'V' clears toolVersion to zeros.
  if (title.empty()) return -1;
  size_t v = title.find('V');
  std::string version = v == std::string::npos ? std::string() : title.substr(v + 1);
  // Only slots 0..19 are written. A version of 8 bytes or more fills the field with no terminator.
  for (int i = 0; i < kSlotCount; ++i) {
    std::memset(ports[i].toolVersion, 0, sizeof ports[i].toolVersion);
    std::memcpy(ports[i].toolVersion, version.data(),
                std::min(version.size(), sizeof ports[i].toolVersion));
  }
  return 0;
}
