#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "device/portrecord.h"

class CIniFile;

// The Settings, Password and Advance dialogs without their widgets: what each
// control holds, which controls are on, the checks of OK with their messages,
// and the keys of [USER_CONFIG] they load and write. The Qt dialogs only show
// this state and hand the operator's changes back.

// Control ids of the Settings dialog (the same in both layouts).
enum SettingId : int {
  kIdFlashType = 1035,
  kIdChipsNum = 1036,
  kIdScanMode = 1037,
  kIdEccCount = 1038,
  kIdDisableAutoDetect = 1039,
  kIdFactoryBadFlag = 1040,
  kIdReserveBadTable = 1041,
  kIdChannel = 1044,
  kIdSnType = 1045,
  kIdSnFixed = 1046,
  kIdSnMin = 1047,
  kIdSnMax = 1048,
  kIdVendorId = 1050,
  kIdVendorName = 1051,
  kIdProductId = 1052,
  kIdProductName = 1053,
  kIdLedIdle = 1054,
  kIdLedBusy = 1055,
  kIdDiskNormal = 1058,
  kIdDiskEncrypt = 1059,
  kIdDiskAutorun = 1060,
  kIdDiskReboot = 1061,
  kIdDiskCustom = 1062,
  kIdPassWord = 1063,
  kIdIsoFile = 1064,
  kIdRebootType = 1065,
  kIdSdCapacity = 1066,
  kIdCdCapacity = 1067,
  kIdBadBlockStress = 1068,
  kIdOptimize = 1069,
  kIdPartRate = 1070,
  kIdPart2Type = 1071,
  kIdPart1Type = 1072,
  kIdPart1Label = 1073,
  kIdPart2Label = 1074,
  kIdPart1ReadOnly = 1075,
  kIdPart2ReadOnly = 1076,
  kIdPart1FileCheck = 1077,
  kIdPart2FileCheck = 1078,
  kIdPart1FilePath = 1079,
  kIdPart2FilePath = 1080,
  kIdIsoBrowse = 1088,
  kIdBackupNum = 1089,
  kIdPart1Fat = 1090,
  kIdPart2Fat = 1091,
  kIdPart2Browse = 1092,
  kIdPart1Browse = 1093,
  kIdAdvance = 1094,
  kIdPopUpDisk = 1098,
  kIdAutoProduct = 1099,
  kIdBadBlockCheck = 1100,
  kIdFixCapEnable = 1101,
  kIdLoadLabel = 1102,
  kIdActualCapacity1 = 1103,
  kIdFixCapacity1 = 1111,
  kIdCdLabel = 1119,
  kIdSaveBadTable = 1120,
  kIdRateReadout1 = 1121,
  kIdRateReadout2 = 1122,
  kIdCacheSwitch = 1123,
  kIdPart1CapCheck = 1127,
  kIdPart1Capacity = 1128,
  kIdHighFormat = 1129,
  kIdAdvanceScan = 1130,
  kIdEncryptAreaLabel = 1131,
  kIdNormalAreaLabel = 1132,
  kIdPerMille1 = 1133,
  kIdPerMille2 = 1134,
  kIdRowBox1 = 1135,
  kIdLevelOption = 1143,
  kIdPriority = 1145,
  kIdKeepLastEcc = 1146,
  kIdEccFineTuning = 1147,
  kIdColorButton1 = 1152,
  kIdOk = 1,
};

constexpr int kFixedRows = 8;
constexpr uint32_t kDefaultFixColor = 8706351;  // 0x84D92F
constexpr int kPartRateMax = 1000;              // per mille

// The partition 1 and partition 2 controls of the slider rules.
extern const int kPartition1Controls[7];  // 1072, 1090, 1073, 1075, 1077, 1079, 1093
extern const int kPartition2Controls[7];  // 1071, 1091, 1074, 1076, 1078, 1080, 1092

struct PartitionForm {
  int32_t type = 0;  // "Removable", "Local"
  int32_t fat = 0;   // "Default", "FAT32"
  std::string label;
  bool readOnly = false;
  bool fileCheck = false;
  std::string filePath;
};

// Everything the Settings dialog's controls hold. Lists hold the selected
// index (-1 = none), edits their text as typed.
struct SettingsForm {
  std::vector<std::string> flashList;  // list 1035
  int32_t flashIndex = -1;
  int32_t chipsIndex = 0;
  int32_t channelIndex = 0;
  bool disableAutoDetect = true;  // 1039
  int32_t scanLevel = 0;
  int32_t eccCount = 0;
  bool keepLastEcc = false;
  bool reserveBadTable = false;
  bool advanceScan = false;  // hidden
  std::string vendorId, vendorName, productId, productName;
  int32_t ledIdle = 0, ledBusy = 0;
  int32_t diskType = 0;  // 0..4 by the checked radio button
  std::string loadLabel = "0";
  std::string cdLabel;
  int32_t rebootType = 0;
  std::string passWord, isoFile;
  std::string sdCapacity;  // hidden
  std::string cdCapacity;  // hidden
  int32_t optimize = 0, levelOption = 0, priority = 0, eccFineTuning = 0;
  bool cacheSwitch = false;
  bool saveBadTable = false;
  int32_t snType = 0;
  std::string snFixed, snMin, snMax;
  bool autoProduct = false, popUpDisk = false;
  int32_t highFormat = 0;
  bool badBlockCheck = false;  // hidden
  std::string badBlockStress;  // hidden
  int32_t backupNum = 0;       // hidden
  PartitionForm part[2];
  int32_t partRate = 0;  // slider 0..1000
  bool part1CapCheck = false;
  std::string part1Capacity;
  bool fixCapEnable = false;
  bool rowEnabled[kFixedRows] = {};
  std::string actualCapacity[kFixedRows];
  std::string fixCapacity[kFixedRows];
  uint32_t fixColor[kFixedRows] = {};
  int32_t fixCapRate = 0;  // FIX_CAP_RATE, percent; read, never written
};

// Which controls are enabled and shown. Ids without a rule are enabled and shown.
struct ControlStates {
  std::map<int, bool> enabled;
  std::map<int, bool> visible;
  bool Enabled(int id) const;
  bool Visible(int id) const;
};

enum class SettingsIcon { kNone, kWarning, kError };

struct SettingsMessage {
  std::string text;
  std::string caption;  // "" = the application's title
  SettingsIcon icon = SettingsIcon::kNone;
  int focusId = 0;  // control that gets the focus, 0 = none
};

struct SettingsOkResult {
  bool accepted = false;                  // every key written; the dialog closes with IDOK
  bool portRunning = false;               // refused because a port runs now
  std::vector<SettingsMessage> messages;  // in the order they are shown
};

// 1 when none of the records 0..25 runs: the Settings dialog's okEnabled.
uint32_t NoPortRunning(const PortRecord* ports);

// The flash database's sections offered in list 1035: every name whose first
// four bytes are not "USER", in file order.
std::vector<std::string> FlashTypeList(CIniFile& flashDb);
// The item a stored flash name selects: the item equal to it (letter case
// ignored), else the first item after item 0 (wrapping round) that begins with
// it; -1 for an empty name or no match.
int32_t FindFlashItem(const std::vector<std::string>& items, const std::string& name);

// The items of a drop-down list of the Settings dialog in the dialog's language.
std::vector<std::string> SettingListItems(int id, uint32_t langId);

// Opening: every control from [USER_CONFIG]. currentFlashName is the flash name
// of record 0, selected instead of FLASH_NAME while automatic detection is on.
SettingsForm LoadSettings(CIniFile& config, CIniFile& flashDb, const std::string& currentFlashName);

// The enable and show rules for the form's state.
ControlStates ComputeControlStates(const SettingsForm& form, uint32_t langId, uint32_t okEnabled);

// A disk-type radio button was checked: "Encrypt Disk" sets both partition
// types back to index 0.
void SelectDiskType(SettingsForm& form, int32_t diskType);

// A VID/PID text change: the message when a character is not a hex digit
// (the field is then emptied), nothing when the text is fine.
std::optional<SettingsMessage> CheckHexField(const std::string& text, uint32_t langId);
// The message for a name that holds a reserved word, nothing when it is free.
std::optional<SettingsMessage> CheckReservedName(const std::string& name);

// OK: the checks in their order and, when all pass, every key written.
// noPortRunning is checked again here, since a port may have started after the
// dialog opened. Nothing is written unless every check passes; AdjustActual-
// Capacities may raise the actual-capacity edits of the form before that.
SettingsOkResult AcceptSettings(SettingsForm& form, CIniFile& config, uint32_t langId,
                                uint32_t noPortRunning);
// Writes every key the dialog owns, in the dialog's order. The count of
// writes that failed (0 = the file holds the form).
int WriteSettingsForm(const SettingsForm& form, CIniFile& config);

// Password dialog.
struct PasswordOutcome {
  bool accepted = false;
  std::optional<SettingsMessage> message;
};
PasswordOutcome CheckSettingsPassword(CIniFile& config, const std::string& password,
                                      bool changeMode, const std::string& newPassword,
                                      const std::string& confirmPassword, uint32_t langId);

// Advance dialog: DOWNLOAD_POS1 ("Insert Disk") and DOWNLOAD_POS2 ("Scan Disk").
struct DownloadPositions {
  bool insertDisk = false;
  bool scanDisk = false;
};
DownloadPositions LoadDownloadPositions(CIniFile& config);
bool SaveDownloadPositions(CIniFile& config, const DownloadPositions& positions);
