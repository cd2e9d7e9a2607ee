/*
 * Converts the USER_CONFIG section of the settings file into a SettingsForm and back, and decides
 * which controls of the settings window are enabled or shown. LoadSettings fills the form from the
 * file and from the flash database's section list. ComputeControlStates derives every enable and
 * show state from the form alone, so the window can call it again after any edit. AcceptSettings
 * is the OK path: it refuses while a port is running, then runs the bound-edit, capacity, field
 * and reserved-name checks in that order, stopping at the first failure, and only then calls
 * WriteSettingsForm. The password and download-position helpers read and write single keys of the
 * same section.
 */
#include "app/settingsrules.h"

#include <cctype>
#include <cstring>
#include <vector>

#include "app/stringtable.h"
#include "control/workerthread.h"
#include "device/inifile.h"

namespace {

constexpr const char* kSection = "USER_CONFIG";
// 2u << 20 is 2,097,152 bytes. The list is one run of zero-terminated names, so the whole buffer
// must be able to hold every section name of a large database.
constexpr uint32_t kSectionListBytes = 2u << 20;  // the section list of the flash database
constexpr int64_t kCapacityMax = 99999;           // five-digit MB edits

// Row 0 is English and row 1 is Chinese; the row is chosen by indexing with IsChinese's bool. The
// position of each entry is the SCAN_LEVEL value stored for it, so both rows must keep the same
// order.
const char* const kScanModes[2][14] = {
    {"High Scan", "Quick Scan", "Erase Flash", "Low Scan 1", "Low Scan 2", "Low Scan 3",
     "Low Scan 10", "Low Scan 11", "Low Scan 12", "Low Scan 13", "Low Scan 14", "Original logo",
     "Low Scan 20", "Low Scan 21"},
    {"高格", "快格", "擦除", "低格1", "低格2", "低格3", "低格10", "低格11", "低格12", "低格13",
     "低格14", "原厂标志", "低格20", "低格21"}};

// Reads into a zeroed buffer of size bytes and returns it as a C string, so the result is cut at
// the first zero byte. Callers pass a larger size for long values such as the password.
std::string Text(CIniFile& ini, const char* key, const char* def, uint32_t size = 1024) {
  std::vector<char> buffer(size, 0);
  ini.GetString(kSection, key, def, buffer.data(), size);
  return buffer.data();
}

// value starts as def, so if GetInt leaves it untouched the default is returned.
int32_t Int(CIniFile& ini, const char* key, int32_t def = 0) {
  int32_t value = def;
  ini.GetInt(kSection, key, def, value);
  return value;
}

std::string Key(const char* stem, int n) { return stem + std::to_string(n); }

// A whole decimal number, optionally signed; nothing for an empty or bad text.
std::optional<int64_t> ParseDecimal(const std::string& text) {
  // Digits are only 0 to 9 with at most one leading sign; spaces, hex or a lone sign ("-") all
  // give nullopt. At most 12 digits are allowed, so value stays below 10^12 and cannot overflow
  // int64_t. Example: "+0042" gives 42, "-7" gives -7, and "4 2" gives nullopt.
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  if (i == text.size() || text.size() - i > 12) return std::nullopt;
  int64_t value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return negative ? -value : value;
}

// An edit bound to a number: its value, an empty or bad text counting as 0.
int64_t NumberOf(const std::string& text) { return ParseDecimal(text).value_or(0); }
// Normalises an edit before it is written: "007" is written as "7", while "12a" and "" are written
// as "0".
std::string Decimal(const std::string& text) { return std::to_string(NumberOf(text)); }

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

bool IsChinese(uint32_t langId) { return langId == kLangChinese; }

// Uses a string-table message in the window's language under the caption "Warning"; focusId names
// the control to select after the message, and 0 selects none.
SettingsMessage Warning(uint32_t stringId, uint32_t langId, int focusId = 0) {
  return {StringTable::Get(stringId, langId), "Warning", SettingsIcon::kError, focusId};
}

// The platform's own prompts of a bound edit whose value is out of range.
SettingsMessage RangePrompt(int64_t low, int64_t high, int focusId) {
  // Both bound prompts have an empty caption and plain English text, whatever the window's
  // language.
  return {"Please enter an integer between " + std::to_string(low) + " and " +
              std::to_string(high) + ".",
          "", SettingsIcon::kWarning, focusId};
}
SettingsMessage LengthPrompt(size_t limit, int focusId) {
  return {"Please enter no more than " + std::to_string(limit) + " characters.", "",
          SettingsIcon::kWarning, focusId};
}

// Used both for a failed settings write and for a failed password write.
SettingsMessage CannotWrite(CIniFile& config) {
  return {std::string("Cannot write ") + config.GetPath() + "!", "", SettingsIcon::kError, 0};
}

// Step 1 of OK: the edits bound with a range or a length. A value that breaks
// its bound stops OK here, before anything is written.
std::optional<SettingsMessage> CheckBoundEdits(const SettingsForm& f) {
  // Lengths are in bytes of the stored text, so a multibyte Chinese character counts for more than
  // one toward the limit.
  struct Length {
    const std::string& text;
    size_t limit;
    int id;
  };
  const Length lengths[] = {
      {f.vendorName, 8, kIdVendorName},     {f.productName, 16, kIdProductName},
      {f.loadLabel, 11, kIdLoadLabel},      {f.cdLabel, 11, kIdCdLabel},
      {f.part[0].label, 11, kIdPart1Label}, {f.part[1].label, 11, kIdPart2Label},
  };
  // A field the operator cannot reach now does not hold OK up.
  const ControlStates states = ComputeControlStates(f, kLangEnglish, 1);
  // A field whose control is disabled is not checked; a field with no entry in the map counts as
  // enabled.
  for (const Length& l : lengths)
    if (states.Enabled(l.id) && l.text.size() > l.limit) return LengthPrompt(l.limit, l.id);

  // An empty text passes only where emptyAllowed; any other text must parse and lie in 0..99999.
  // Example: "100000" and "-1" are both out of range.
  auto outOfRange = [](const std::string& text, bool emptyAllowed) {
    if (text.empty()) return !emptyAllowed;
    const auto v = ParseDecimal(text);
    return !v || *v < 0 || *v > kCapacityMax;
  };
  // The serial range is bound only while the operator can edit it ("Increase").
  if (f.snType == 2) {
    // For serial type 2, empty min and max edits pass here and are later written as "0" by
    // Decimal.
    if (outOfRange(f.snMin, true)) return RangePrompt(0, kCapacityMax, kIdSnMin);
    if (outOfRange(f.snMax, true)) return RangePrompt(0, kCapacityMax, kIdSnMax);
  }
  // Only an empty text is let through here; CheckPartition1Capacity later rejects it because it
  // reads as zero.
  if (f.part1CapCheck && outOfRange(f.part1Capacity, true))
    return RangePrompt(0, kCapacityMax, kIdPart1Capacity);
  if (f.fixCapEnable) {
    // The rows are checked top to bottom, and the first bad edit gets the focus; unchecked rows
    // are skipped even when they hold bad text.
    for (int n = 0; n < kFixedRows; ++n) {
      if (!f.rowEnabled[n]) continue;
      if (outOfRange(f.actualCapacity[n], false))
        return RangePrompt(0, kCapacityMax, kIdActualCapacity1 + n);
      if (outOfRange(f.fixCapacity[n], false))
        return RangePrompt(0, kCapacityMax, kIdFixCapacity1 + n);
    }
  }
  return std::nullopt;
}

// The fixed-capacity rows must run from the largest to the smallest: every
// later checked row is compared with the first checked row.
bool FixedRowsInOrder(const SettingsForm& f) {
  // The first checked row is the reference row. If no row is checked, any order is accepted.
  int first = -1;
  for (int n = 0; n < kFixedRows && first < 0; ++n)
    if (f.rowEnabled[n]) first = n;
  if (first < 0) return true;
  // A later fixed capacity must be smaller than the reference, but 0 is allowed. Example: with the
  // reference at 8000, a later row of 8000 fails, while 7000 or 0 passes.
  const int64_t fixed = NumberOf(f.fixCapacity[first]);
  for (int n = first + 1; n < kFixedRows; ++n) {
    const int64_t v = NumberOf(f.fixCapacity[n]);
    if (f.rowEnabled[n] && v >= fixed && v != 0) return false;
  }
  // Actual capacities have no zero exception. A later checked row must be strictly below the
  // reference row's actual capacity, so a later 0 passes only when the reference is above 0.
  const int64_t actual = NumberOf(f.actualCapacity[first]);
  for (int n = first + 1; n < kFixedRows; ++n)
    if (f.rowEnabled[n] && NumberOf(f.actualCapacity[n]) >= actual) return false;
  return true;
}

}  // namespace

const int kPartition1Controls[7] = {kIdPart1Type,     kIdPart1Fat,       kIdPart1Label,
                                    kIdPart1ReadOnly, kIdPart1FileCheck, kIdPart1FilePath,
                                    kIdPart1Browse};
const int kPartition2Controls[7] = {kIdPart2Type,     kIdPart2Fat,       kIdPart2Label,
                                    kIdPart2ReadOnly, kIdPart2FileCheck, kIdPart2FilePath,
                                    kIdPart2Browse};

// An id that no rule has set counts as enabled, so a control without a rule is never turned off.
bool ControlStates::Enabled(int id) const {
  auto it = enabled.find(id);
  return it == enabled.end() || it->second;
}

// As for Enabled, an id with no entry counts as shown.
bool ControlStates::Visible(int id) const {
  auto it = visible.find(id);
  return it == visible.end() || it->second;
}

// Returns 1 or 0 rather than bool, matching the noPortRunning == 1 test in AcceptSettings. The
// loop stops at the first running port.
uint32_t NoPortRunning(const PortRecord* ports) {
  for (int i = 0; i < kLoadedRecordCount; ++i)
    if (IsPortRunning(ports[i])) return 0;  // workers clear it from their own threads
  return 1;
}

// The buffer is zero-filled, so an empty or failed read yields an empty list. Each name ends at
// its own zero byte, and the list ends at a zero where the next name would start. Sections whose
// names begin with "USER" (case-sensitive), such as USER_CONFIG, are left out of the list.
std::vector<std::string> FlashTypeList(CIniFile& flashDb) {
  std::vector<char> names(kSectionListBytes, 0);
  flashDb.GetSectionNames(names.data(), kSectionListBytes);
  std::vector<std::string> items;
  for (const char* name = names.data(); *name; name += std::strlen(name) + 1)
    if (std::strncmp(name, "USER", 4) != 0) items.emplace_back(name);
  return items;
}

// Matching ignores case. An exact match wins first; failing that, the first item that begins with
// the name is taken.
int32_t FindFlashItem(const std::vector<std::string>& items, const std::string& name) {
  // An empty name would begin every item: it selects nothing.
  if (name.empty() || items.empty()) return -1;
  const std::string wanted = Upper(name);
  for (size_t i = 0; i < items.size(); ++i)
    if (Upper(items[i]) == wanted) return static_cast<int32_t>(i);
  // The prefix scan begins at index 1 and wraps, so index 0 is tried last. Example: with n = 3,
  // the order is 1, 2, 0.
  const size_t n = items.size();
  for (size_t k = 1; k <= n; ++k) {
    const size_t i = k % n;
    if (Upper(items[i]).compare(0, wanted.size(), wanted) == 0) return static_cast<int32_t>(i);
  }
  return -1;
}

// The position of each entry is the index stored for that list, so entries must keep their order.
// The flash list is left empty here because its items come from FlashTypeList.
std::vector<std::string> SettingListItems(int id, uint32_t langId) {
  const bool zh = IsChinese(langId);
  auto count = [](int from, int to) {
    std::vector<std::string> v;
    for (int i = from; i <= to; ++i) v.push_back(std::to_string(i));
    return v;
  };
  const char* def = zh ? "默认" : "Default";
  switch (id) {
    case kIdFlashType:
      return {};
    case kIdChipsNum:
      return count(1, 4);
    case kIdChannel:
      return count(1, 2);
    case kIdScanMode:
      return {std::begin(kScanModes[zh]), std::end(kScanModes[zh])};
    case kIdEccCount:
      return count(0, 24);
    case kIdLedIdle:
    case kIdLedBusy:
      if (zh) return {"长亮", "快闪", "正常闪", "慢闪", "长灭"};
      return {"On", "Quick Flash", "Normal Flash", "Slow Flash", "Off"};
    case kIdRebootType:
      return {"ZIP", "HDD", "ZIP63"};
    case kIdOptimize:
      return {def, zh ? "容量优化1" : "Capacity 1"};
    case kIdLevelOption:
      if (zh) return {def, "级别1", "级别2", "级别3", "级别4"};
      return {def, "Level 1", "Level 2", "Level 3", "Level 4"};
    case kIdPriority:
      return {def, zh ? "开卡率优先" : "Open card rate"};
    case kIdEccFineTuning:
      return {def, "A", "B", "C", "D", "E", "F"};
    case kIdSnType:
      if (zh) return {"自动", "固定", "递增", "保留"};
      return {"Auto", "Fixed", "Increase", "Reserve"};
    case kIdHighFormat:
      if (zh) return {"原厂FLASH", "使用过FLASH"};
      return {"New FLASH", "Old FLASH"};
    case kIdBackupNum:
      return {"0", "16", "32", "64", "128"};
    case kIdPart1Type:
    case kIdPart2Type:
      if (zh) return {"可移动盘", "本地盘"};
      return {"Removable", "Local"};
    case kIdPart1Fat:
    case kIdPart2Fat:
      return {def, "FAT32"};
    default:
      return {};
  }
}

namespace {

// Rows of the fixed-capacity table: their boxes, then the two edits and the
// colour of each row.
void LoadFixedCapacityEnables(CIniFile& config, SettingsForm& f) {
  // FIX_CAP_ENABLE turns the whole table on. Only a row key of exactly 1 checks a row, so other
  // values read as unchecked.
  f.fixCapEnable = Int(config, "FIX_CAP_ENABLE") != 0;
  for (int n = 0; n < kFixedRows; ++n)
    f.rowEnabled[n] = Int(config, Key("FIX_CAP_ENABLE", n + 1).c_str()) == 1;
  for (int n = 0; n < kFixedRows; ++n) {
    // An absent capacity key reads as "0", which CheckBoundEdits accepts for a checked row.
    f.actualCapacity[n] = Text(config, Key("ACTUAL_CAPACITY", n + 1).c_str(), "0");
    f.fixCapacity[n] = Text(config, Key("FIX_CAPACITY", n + 1).c_str(), "0");
  }
  f.fixCapRate = Int(config, "FIX_CAP_RATE");
  for (int n = 0; n < kFixedRows; ++n)
    f.fixColor[n] =
        config.GetUIntValue(kSection, Key("FIX_COLOR", n + 1).c_str(), kDefaultFixColor);
}

void LoadPartitionSettings(CIniFile& config, SettingsForm& f) {
  for (int p = 0; p < 2; ++p) {
    const std::string stem = "PART" + std::to_string(p + 1) + "_";
    PartitionForm& part = f.part[p];
    part.type = Int(config, (stem + "TYPE").c_str());
    part.fat = Int(config, (stem + "FAT").c_str());
    part.readOnly = Int(config, (stem + "READ_ONLY").c_str()) != 0;
    part.label = Text(config, (stem + "LABEL").c_str(), "");
    part.fileCheck = Int(config, (stem + "FILE_CHECK").c_str()) != 0;
    part.filePath = Text(config, (stem + "FILE_PATH").c_str(), "");
  }
  f.partRate = Int(config, "PART_RATE");
}

void LoadLevelOptions(CIniFile& config, SettingsForm& f) {
  f.levelOption = Int(config, "LEVEL_OPTION");
  f.priority = Int(config, "PRIORITY_OPTION");
  f.eccFineTuning = Int(config, "ECC_FINE_TUNING");
}

}  // namespace

// A saved FLASH_NAME that the list does not hold leaves flashIndex at -1. WriteSettingsForm then
// writes an empty FLASH_NAME unless the operator picks a flash.
SettingsForm LoadSettings(CIniFile& config, CIniFile& flashDb,
                          const std::string& currentFlashName) {
  SettingsForm f;
  f.flashList = FlashTypeList(flashDb);
  f.flashIndex = FindFlashItem(f.flashList, Text(config, "FLASH_NAME", ""));
  f.channelIndex = Int(config, "CHUNNEL_NUM");
  // The form stores the reverse of the key: a stored 0 means detection is off and the flash choice
  // is enabled.
  f.disableAutoDetect = Int(config, "AUTO_DETECT_FLASH") == 0;
  if (!f.disableAutoDetect && !currentFlashName.empty()) {
    // A detected name the list does not know leaves FLASH_NAME's selection.
    const int32_t detected = FindFlashItem(f.flashList, currentFlashName);
    if (detected >= 0) f.flashIndex = detected;
  }
  f.scanLevel = Int(config, "SCAN_LEVEL");
  f.ledIdle = Int(config, "LED_IDLE_STATE");
  f.ledBusy = Int(config, "LED_BUSY_STATE");
  f.vendorName = Text(config, "VENDOR_NAME", "");
  f.productName = Text(config, "PRODUCT_NAME", "");
  f.vendorId = Text(config, "VENDOR_ID", "");
  f.productId = Text(config, "PRODUCT_ID", "");
  f.eccCount = Int(config, "ECC_CNT");
  f.optimize = Int(config, "OPTIMIZE_OPTION");
  f.chipsIndex = Int(config, "CHIPS_NUM");
  f.snType = Int(config, "CREATE_SN_TYPE");
  f.snFixed = Text(config, "USB_SN_FIXED", "");
  f.snMax = Text(config, "USB_SN_MAX", "");
  f.snMin = Text(config, "USB_SN_MIN", "");
  f.passWord = Text(config, "PASS_WORD", "");
  f.sdCapacity = Text(config, "SD_CAPACITY", "");
  f.isoFile = Text(config, "ISO_FILE", "");
  const int32_t diskType = Int(config, "DISK_TYPE");
  // Any stored value outside 0..4 falls back to type 0.
  f.diskType = diskType >= 0 && diskType <= 4 ? diskType : 0;
  f.backupNum = Int(config, "BACKUP_NUM");
  f.keepLastEcc = Int(config, "KEEP_LAST_ECC") == 1;
  f.reserveBadTable = Int(config, "RESERVE_BAD_BLOCK_TABLE") != 0;
  f.advanceScan = Int(config, "ADVACE_SCAN") != 0;
  f.popUpDisk = Int(config, "POP_UP_DISK") != 0;
  f.autoProduct = Int(config, "AUTO_PRODUCT") != 0;
  f.badBlockCheck = Int(config, "BAD_BLOCK_CHECK") != 0;
  // Numeric keys shown in edits are turned into text here; Decimal turns them back when they are
  // written.
  f.badBlockStress = std::to_string(Int(config, "BAD_BLOCK_STRESS"));
  LoadFixedCapacityEnables(config, f);
  LoadPartitionSettings(config, f);
  f.loadLabel = Text(config, "LOAD_LABEL", "0");
  // CD_LABEL is read into a 16-byte buffer, so a longer stored value comes back cut.
  f.cdLabel = Text(config, "CD_LABEL", "", 16);
  f.cdCapacity = std::to_string(Int(config, "CD_CAPACITY"));
  f.saveBadTable = Int(config, "SAVE_BADBLKTABLE") != 0;
  f.rebootType = Int(config, "REBOOT_TYPE");
  f.part1Capacity = std::to_string(Int(config, "PART1_CAPACITY"));
  f.part1CapCheck = Int(config, "PART1_CAPACITY_CHECK") != 0;
  f.highFormat = Int(config, "HIGH_FORMAT_OPTION");
  f.cacheSwitch = Int(config, "CACHE_SWITCH") == 1;
  LoadLevelOptions(config, f);
  return f;
}

namespace {

// Each call overwrites any earlier entry for the same id. Later rules therefore win, and the order
// of the calls in ComputeControlStates and its helpers matters.
void On(ControlStates& s, int id, bool v) { s.enabled[id] = v; }
void Show(ControlStates& s, int id, bool v) { s.visible[id] = v; }

void EnableFlashChoice(const SettingsForm& f, ControlStates& s) {
  On(s, kIdFlashType, f.disableAutoDetect);
  On(s, kIdChipsNum, f.disableAutoDetect);
}

// Scan mode, 1041 and 1146: the ECC list is off while the last production's
// ECC value is reused.
void UpdateEccCountControl(const SettingsForm& f, ControlStates& s) {
  // The ECC list is off only when high scan, keep-last-ECC and the reserved bad-block table are
  // all set. The keep-last box itself needs only the first and the third.
  const bool highScan = f.scanLevel == 0;
  On(s, kIdKeepLastEcc, highScan && f.reserveBadTable);
  On(s, kIdEccCount, !(highScan && f.keepLastEcc && f.reserveBadTable));
  On(s, kIdHighFormat, highScan);
}

void UpdateFixedCapacityControls(const SettingsForm& f, ControlStates& s) {
  // With the table off, every row box and edit is disabled. With it on, a row's edits follow that
  // row's box.
  for (int n = 0; n < kFixedRows; ++n) {
    On(s, kIdRowBox1 + n, f.fixCapEnable);
    On(s, kIdActualCapacity1 + n, f.fixCapEnable && f.rowEnabled[n]);
    On(s, kIdFixCapacity1 + n, f.fixCapEnable && f.rowEnabled[n]);
  }
}

// Disk type 1 enables the password, load label and SD capacity; type 2 enables the ISO file and CD
// fields; type 3 enables the reboot type. Type 0 or 4 enables none of these.
void UpdateDiskTypeControls(const SettingsForm& f, ControlStates& s) {
  const int dt = f.diskType;
  On(s, kIdIsoFile, dt == 2);
  On(s, kIdIsoBrowse, dt == 2);
  On(s, kIdPassWord, dt == 1);
  On(s, kIdLoadLabel, dt == 1);
  On(s, kIdSdCapacity, dt == 1);
  On(s, kIdCdLabel, dt == 2);
  On(s, kIdCdCapacity, dt == 2);
  On(s, kIdRebootType, dt == 3);
  On(s, kIdSnFixed, f.snType == 1 || f.snType == 2);
  On(s, kIdSnMin, f.snType == 2);
  On(s, kIdSnMax, f.snType == 2);
}

// The slider gives partition 1 the share p per mille, so p = 0 leaves no
// partition 1 and p = 1000 no partition 2, unless partition 1 is given in MB
// (1127), which needs both. Stands for both slider rules (the slider's own and
// the one of 1127), which meet in this one state.
void UpdatePartitionRateControls(const SettingsForm& f, ControlStates& s) {
  // Example: partRate 0 with part1CapCheck unset turns partition 1 off and leaves partition 2 on.
  // With part1CapCheck set, both stay on.
  const int p = f.partRate;
  bool part1 = f.part1CapCheck || p != 0;
  const bool part2 = f.part1CapCheck || p != kPartRateMax;
  // A boot disk of type "HDD" takes partition 1 for itself.
  if (f.diskType == 3 && f.rebootType == 1) part1 = false;
  for (int id : kPartition1Controls) On(s, id, part1);
  for (int id : kPartition2Controls) On(s, id, part2);
  // A folder is chosen only for a partition that takes files.
  On(s, kIdPart1FilePath, part1 && f.part[0].fileCheck);
  On(s, kIdPart1Browse, part1 && f.part[0].fileCheck);
  On(s, kIdPart2FilePath, part2 && f.part[1].fileCheck);
  On(s, kIdPart2Browse, part2 && f.part[1].fileCheck);

  On(s, kIdPart1Capacity, f.part1CapCheck);
  On(s, kIdPartRate, !f.part1CapCheck);
  // While the capacity in MB is used, the slider and its readouts are hidden, not just disabled.
  for (int id : {kIdPartRate, kIdRateReadout1, kIdRateReadout2, kIdPerMille1, kIdPerMille2})
    Show(s, id, !f.part1CapCheck);
  Show(s, kIdEncryptAreaLabel, f.diskType == 1 && !f.part1CapCheck);
  Show(s, kIdNormalAreaLabel, f.diskType == 1 && !f.part1CapCheck);
}

}  // namespace

// langId affects only the cache switch's visibility. okEnabled must be exactly 1 for OK to be
// enabled. CheckBoundEdits calls this with fixed values for both.
ControlStates ComputeControlStates(const SettingsForm& f, uint32_t langId, uint32_t okEnabled) {
  ControlStates s;
  EnableFlashChoice(f, s);
  UpdateEccCountControl(f, s);
  UpdateFixedCapacityControls(f, s);
  UpdateDiskTypeControls(f, s);
  UpdatePartitionRateControls(f, s);
  // The bad-block stress edit is enabled by its box but is hidden below, like the other listed
  // controls, because Show runs later.
  On(s, kIdBadBlockStress, f.badBlockCheck);
  On(s, kIdFactoryBadFlag, false);
  Show(s, kIdCacheSwitch, IsChinese(langId));
  // Controls of the template that keep their keys but are never shown.
  for (int id : {kIdAdvanceScan, kIdSdCapacity, kIdCdCapacity, kIdBadBlockCheck, kIdBadBlockStress,
                 kIdBackupNum, kIdDiskCustom, kIdAdvance})
    Show(s, id, false);
  // OK is disabled unless the caller passes exactly 1.
  On(s, kIdOk, okEnabled == 1);
  return s;
}

// Disk type 1 forces both partitions to list index 0; other types leave the partition types as
// they are.
void SelectDiskType(SettingsForm& form, int32_t diskType) {
  form.diskType = diskType;
  if (diskType == 1) form.part[0].type = form.part[1].type = 0;
}

std::optional<SettingsMessage> CheckHexField(const std::string& text, uint32_t langId) {
  // Only the first 31 characters are checked, in either case; an empty text passes.
  const std::string upper = Upper(text.substr(0, 31));
  for (char c : upper)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return Warning(115, langId);
  return std::nullopt;
}

std::optional<SettingsMessage> CheckReservedName(const std::string& name) {
  // The search is case-sensitive, and the first word of the list found anywhere in the name is the
  // one named. The message has no caption or icon, and its focus is 0 until AcceptSettings sets
  // it.
  static const char* const kWords[] = {"VH",   "Varnholme", "varnholme", "VarnHolme",
                                       "瓦霍", "欧特",      "Ostrevant"};
  for (const char* word : kWords)
    if (name.find(word) != std::string::npos)
      return SettingsMessage{"\"" + std::string(word) + "\"是保留字, 请输入其它字符.", "",
                             SettingsIcon::kNone, 0};
  return std::nullopt;
}

namespace {

std::optional<SettingsMessage> CheckPartition1Capacity(const SettingsForm& f) {
  // An empty or unparsable capacity reads as 0 and is rejected here, even though CheckBoundEdits
  // let it pass.
  if (f.part1CapCheck && NumberOf(f.part1Capacity) == 0)
    return SettingsMessage{"Capacity of Parttition 1 (1  ~  MAX size)  is out of range  !", "",
                           SettingsIcon::kWarning, kIdPart1Capacity};
  return std::nullopt;
}

std::optional<SettingsMessage> ValidateSettings(const SettingsForm& f, uint32_t langId) {
  // Only the first failing check is reported, in this order. IDs must be exactly 4 bytes long;
  // their hex content is checked separately by CheckHexField.
  if (f.productId.size() != 4) return Warning(116, langId, kIdProductId);
  if (f.vendorId.size() != 4) return Warning(117, langId, kIdVendorId);
  if (f.vendorName.empty()) return Warning(119, langId, kIdVendorName);
  if (f.productName.empty()) return Warning(118, langId, kIdProductName);
  if (f.fixCapEnable && !FixedRowsInOrder(f)) return Warning(123, langId);
  return std::nullopt;
}

// Raises each actual capacity to the share FIX_CAP_RATE of its fixed
// capacity; the warning about partition 1 lets saving go on.
std::optional<SettingsMessage> AdjustActualCapacities(SettingsForm& f) {
  // Every row is adjusted, checked or not; an actual capacity is only ever raised, never lowered.
  if (!f.fixCapEnable) return std::nullopt;
  for (int n = 0; n < kFixedRows; ++n) {
    // FIX_CAP_RATE is a whole percent: the product is taken exactly, so no
    // megabyte is lost to a rounded binary fraction.
    const int64_t floor = NumberOf(f.fixCapacity[n]) * f.fixCapRate / 100;
    // Example: fixed 4000 at rate 95 gives a floor of 3800, so an actual of "3700" becomes "3800"
    // and "3900" is kept.
    if (NumberOf(f.actualCapacity[n]) < floor) f.actualCapacity[n] = std::to_string(floor);
  }
  // Partition 1 is compared with the first row's fixed capacity, whether or not that row is
  // checked. The message is added to the result but saving continues.
  if (f.part1CapCheck && NumberOf(f.part1Capacity) > NumberOf(f.fixCapacity[0]))
    return SettingsMessage{"Capacity of Parttition 1 is out of range ! ", "",
                           SettingsIcon::kWarning, kIdPart1Capacity};
  return std::nullopt;
}

}  // namespace

SettingsOkResult AcceptSettings(SettingsForm& f, CIniFile& config, uint32_t langId,
                                uint32_t noPortRunning) {
  SettingsOkResult result;
  // While a port is running, the form is neither checked nor written, and no message is added.
  if (noPortRunning != 1) {
    result.portRunning = true;
    return result;
  }
  // Adds the message and returns a copy of the result, so no later step runs.
  auto stop = [&result](SettingsMessage m) {
    result.messages.push_back(std::move(m));
    return result;
  };

  if (auto m = CheckBoundEdits(f)) return stop(*m);
  if (auto m = CheckPartition1Capacity(f)) return stop(*m);
  if (auto m = ValidateSettings(f, langId)) return stop(*m);
  // This step changes f before the names are checked, so a rejected name still leaves the adjusted
  // capacities in the form, though none reach the file.
  if (auto m = AdjustActualCapacities(f)) result.messages.push_back(*m);

  // Names are checked before the first key is written, so a rejected name
  // never leaves a half-saved file behind.
  if (auto m = CheckReservedName(f.vendorName)) {
    m->focusId = kIdVendorName;
    return stop(*m);
  }
  if (auto m = CheckReservedName(f.productName)) {
    m->focusId = kIdProductName;
    return stop(*m);
  }

  // Any failed key makes the whole OK fail, yet keys written before or after the failure stay in
  // the file.
  if (WriteSettingsForm(f, config) != 0) return stop(CannotWrite(config));
  result.accepted = true;
  return result;
}

namespace {

// Writes of one OK, counting the ones that fail.
struct KeyWriter {
  // Holds a reference to the settings file, so it must not outlive it. failed counts the
  // WriteString calls that returned false.
  CIniFile& config;
  int failed = 0;
  void Text(const std::string& key, const std::string& value) {
    if (!config.WriteString(kSection, key.c_str(), value.c_str())) ++failed;
  }
  void Number(const std::string& key, int64_t value) { Text(key, std::to_string(value)); }
};

// The cache switch and the fixed-capacity rows, 1 or 0.
void WriteFlag(const SettingsForm& f, KeyWriter& w) {
  // Only exact 1 or 0 is written, matching the == 1 test in LoadSettings.
  w.Number("CACHE_SWITCH", f.cacheSwitch ? 1 : 0);
  for (int n = 0; n < kFixedRows; ++n)
    w.Number(Key("FIX_CAP_ENABLE", n + 1), f.rowEnabled[n] ? 1 : 0);
}

void SavePartitionSettings(const SettingsForm& f, KeyWriter& w) {
  for (int p = 0; p < 2; ++p) {
    const std::string stem = "PART" + std::to_string(p + 1) + "_";
    const PartitionForm& part = f.part[p];
    w.Number(stem + "TYPE", part.type);
    w.Number(stem + "FAT", part.fat);
    w.Number(stem + "READ_ONLY", part.readOnly);
    w.Text(stem + "LABEL", part.label);
    w.Number(stem + "FILE_CHECK", part.fileCheck);
    w.Text(stem + "FILE_PATH", part.filePath);
  }
  w.Number("PART_RATE", f.partRate);
}

}  // namespace

// Keeps writing after a failure and returns the number of keys that failed; 0 means every key was
// written.
int WriteSettingsForm(const SettingsForm& f, CIniFile& config) {
  KeyWriter w{config};
  auto str = [&w](const std::string& key, const std::string& value) { w.Text(key, value); };
  auto num = [&w](const std::string& key, int64_t value) { w.Number(key, value); };

  num("CHUNNEL_NUM", f.channelIndex);
  // Stores the reverse of disableAutoDetect, matching LoadSettings.
  num("AUTO_DETECT_FLASH", f.disableAutoDetect ? 0 : 1);
  // An index of -1 or one outside the list writes an empty FLASH_NAME rather than reading past the
  // list.
  const bool selected =
      f.flashIndex >= 0 && f.flashIndex < static_cast<int32_t>(f.flashList.size());
  str("FLASH_NAME", selected ? f.flashList[f.flashIndex] : "");
  num("SCAN_LEVEL", f.scanLevel);
  num("LED_IDLE_STATE", f.ledIdle);
  num("LED_BUSY_STATE", f.ledBusy);
  str("VENDOR_ID", f.vendorId);
  str("PRODUCT_ID", f.productId);
  str("VENDOR_NAME", f.vendorName);
  str("PRODUCT_NAME", f.productName);
  num("ECC_CNT", f.eccCount);
  num("OPTIMIZE_OPTION", f.optimize);
  num("CHIPS_NUM", f.chipsIndex);
  num("CREATE_SN_TYPE", f.snType);
  // Types 1 and 2 write the operator's text. Type 3 writes "ABCDEFGHIJKLMNOP", the 16 letters from
  // 'A'. Type 0 leaves the stored key as it is.
  if (f.snType == 1 || f.snType == 2) {
    str("USB_SN_FIXED", f.snFixed);
  } else if (f.snType == 3) {
    std::string letters;
    for (int i = 0; i < 16; ++i) letters += static_cast<char>('A' + i);
    str("USB_SN_FIXED", letters);
  }
  // The serial bounds are always written through Decimal, even for types that cannot edit them, so
  // bad text is stored as "0".
  str("USB_SN_MAX", Decimal(f.snMax));
  str("USB_SN_MIN", Decimal(f.snMin));
  str("PASS_WORD", f.passWord);
  str("SD_CAPACITY", f.sdCapacity);
  num("DISK_TYPE", f.diskType);
  num("BACKUP_NUM", f.backupNum);
  num("RESERVE_BAD_BLOCK_TABLE", f.reserveBadTable);
  num("ADVACE_SCAN", f.advanceScan);
  num("POP_UP_DISK", f.popUpDisk);
  num("AUTO_PRODUCT", f.autoProduct);
  str("ISO_FILE", f.isoFile);
  num("BAD_BLOCK_CHECK", f.badBlockCheck);
  str("BAD_BLOCK_STRESS", Decimal(f.badBlockStress));
  for (int n = 0; n < kFixedRows; ++n) str(Key("ACTUAL_CAPACITY", n + 1), f.actualCapacity[n]);
  for (int n = 0; n < kFixedRows; ++n) str(Key("FIX_CAPACITY", n + 1), f.fixCapacity[n]);

  for (int n = 0; n < kFixedRows; ++n) num(Key("FIX_COLOR", n + 1), f.fixColor[n]);
  // The table switch is written here, and the per-row boxes go through WriteFlag under their own
  // numbered keys.
  num("FIX_CAP_ENABLE", f.fixCapEnable);
  num("KEEP_LAST_ECC", f.keepLastEcc);
  WriteFlag(f, w);
  num("SAVE_BADBLKTABLE", f.saveBadTable);

  SavePartitionSettings(f, w);

  str("LOAD_LABEL", f.loadLabel);
  str("CD_LABEL", f.cdLabel);
  str("CD_CAPACITY", Decimal(f.cdCapacity));
  num("REBOOT_TYPE", f.rebootType);
  str("PART1_CAPACITY", Decimal(f.part1Capacity));
  num("PART1_CAPACITY_CHECK", f.part1CapCheck);
  num("HIGH_FORMAT_OPTION", f.highFormat);
  num("LEVEL_OPTION", f.levelOption);
  num("PRIORITY_OPTION", f.priority);
  num("ECC_FINE_TUNING", f.eccFineTuning);
  return w.failed;
}

PasswordOutcome CheckSettingsPassword(CIniFile& config, const std::string& password,
                                      bool changeMode, const std::string& newPassword,
                                      const std::string& confirmPassword, uint32_t langId) {
  PasswordOutcome out;
  // The stored password is read with a 1025-byte buffer, so the comparison is against at most what
  // fits in it. A mismatch stops the check before any change is made.
  if (password != Text(config, "DUPLER_PASSWORD", "", 1025)) {
    out.message = SettingsMessage{StringTable::Get(113, langId), "Error", SettingsIcon::kError, 0};
    return out;
  }
  if (changeMode) {
    // The new password is written only when both new entries match and the old password was right.
    if (newPassword != confirmPassword) {
      out.message =
          SettingsMessage{StringTable::Get(114, langId), "Error", SettingsIcon::kError, 0};
      return out;
    }
    // A new password that did not reach the file must not look changed.
    if (!config.WriteString(kSection, "DUPLER_PASSWORD", newPassword.c_str())) {
      out.message = CannotWrite(config);
      return out;
    }
  }
  out.accepted = true;
  return out;
}

DownloadPositions LoadDownloadPositions(CIniFile& config) {
  return {Int(config, "DOWNLOAD_POS1") != 0, Int(config, "DOWNLOAD_POS2") != 0};
}

bool SaveDownloadPositions(CIniFile& config, const DownloadPositions& positions) {
  // Both writes are made before the results are combined, so a failed first write does not skip
  // the second. The result is true only if both succeed.
  const bool a = config.WriteInt(kSection, "DOWNLOAD_POS1", positions.insertDisk ? 1 : 0) != 0;
  const bool b = config.WriteInt(kSection, "DOWNLOAD_POS2", positions.scanDisk ? 1 : 0) != 0;
  return a && b;
}
