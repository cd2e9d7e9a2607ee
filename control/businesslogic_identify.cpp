// Controller and flash identification of a disk placed in a port slot.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "control/businesslogic.h"
#include "control/flashidmap.h"
#include "device/byteorder.h"
#include "device/progressmsg.h"
#include "platform/debuglog.h"

namespace {

constexpr uint32_t kModelIdAt = 735;  // code byte of the parameter table's model id
constexpr uint32_t kVersionAt = 16;   // tool version in the identification block

bool IsProductionType(uint32_t type) { return type != 0 && type <= 12 && type % 2 == 0; }

bool RunsScanImage(uint32_t type) {
  return type == 1 || type == 5 || type == 7 || type == 9 || type == 11;
}

}  // namespace

void CBusinessLogic::ControllerFamilyFromType(PortRecord* record) {
  const uint32_t type = record->controllerType;
  if (type == 1 || type == 2) {
    record->controllerFamily = 0;
  } else if (type == 3 || type == 4) {
    record->controllerFamily = 1;
  } else if (type >= 5 && type <= 12) {
    record->controllerFamily = 0;  // what a fresh record holds, never the slot's previous disk
  } else {
    record->controllerFamily = -1;
  }
}

uint8_t CBusinessLogic::ChipSelect(const PortRecord* record, int chip) {
  if (record->controllerType == 3 && record->chipMaskMode) return static_cast<uint8_t>(1 << chip);
  return static_cast<uint8_t>(chip);
}

int CBusinessLogic::LookupFlashName(const uint8_t* id, char* nameOut, char* idTextOut) {
  char text[2 * 4 + 1];
  CIniFile::BytesToHexString(id, 4, text);
  if (!text[0]) return 0;
  const auto map = FlashIdMap::Current();
  const std::string* section = map->Find(text);
  if (!section) return 0;
  CopyTextField(nameOut, kFieldBytes, section->c_str());
  for (char* c = nameOut; *c; ++c) *c = static_cast<char>(ToUpperAscii(static_cast<int8_t>(*c)));
  CopyTextField(idTextOut, kFieldBytes, text);
  return 1;
}

const char* CBusinessLogic::FormatFlashIdHex(char* out, const uint8_t* id) {
  std::memset(out, 0, kFieldBytes);
  CIniFile::BytesToHexString(id, 4, out);
  return std::strlen(out) >= 4 ? out : nullptr;
}

int CBusinessLogic::CheckFirmwareVersion(const PortRecord*, const uint8_t* idBlock) {
  const uint8_t* v = idBlock + kVersionAt;
  int dots = 0;
  char digits[9] = {};
  int n = 0;
  for (int i = 0; i < 8; ++i) {
    if (v[i] == '.') {
      ++dots;
    } else {
      digits[n++] = static_cast<char>(v[i]);
    }
  }
  if (dots < 2) return -1;
  // The joined text read as the C runtime reads a decimal number: "1.1.3" is 113.
  const long number = std::strtol(digits, nullptr, 10);
  return number < 113 ? -3 : 0;
}

void CBusinessLogic::ResetIdentification(PortRecord* record) {
  record->devSectorMap = 0;
  record->threeSectors = 0;
  record->lastEccMode = 0;
  std::memset(record->flashName, 0, sizeof record->flashName);
  std::memset(record->flashIdText, 0, sizeof record->flashIdText);
  record->deviceInfoRead = 0;
  record->hasLastInfo = 0;
  std::memset(record->firmwareVersion, 0, sizeof record->firmwareVersion);
  record->passwordSector = 0;
  record->keptParam543 = 0;
  record->badTableBlock = 0xFFFFFFFFu;
  record->badTableChip = 0;
  record->resultDirPages[0] = record->resultDirPages[1] = 0xFFFFFFFFu;
  std::memset(record->devSectorList, 0, sizeof record->devSectorList);
  record->devSectorCount = 0;
  record->lastScanMode = 0;
  record->lastEcc = 0;
  record->lastOptimize = 0;
  record->lastPriority = 0;
  record->lastBadBlockCount = 0;
  // The read-back may have replaced these with the previous disk's values.
  int32_t optimize = 0;
  settings.GetInt(kConfig, "OPTIMIZE_OPTION", 0, optimize);
  record->optimizeOption = static_cast<uint32_t>(optimize);
  // The serial as the settings loader gives it: none when the device's own
  // is kept (a fresh disk then gets a new one, never the previous disk's).
  std::vector<char> serial(kTextBuffer, 0);
  if (record->createSnType != 3)
    settings.GetString(kConfig, "USB_SN_FIXED", "", serial.data(), kTextBuffer);
  std::memcpy(record->usbSerial, serial.data(), 16);
}

void CBusinessLogic::ConfiguredFlashName(char* out) {
  std::vector<char> name(kTextBuffer, 0);
  settings.GetString(kConfig, "FLASH_NAME", "", name.data(), kSettingChars + 1);
  CopyTextField(out, kFieldBytes, name.data());
}

int CBusinessLogic::ReadAllFlashIds(PortRecord* record, uint8_t (*status)[kStatusBytes]) {
  for (int chip = 0; chip < kChips; ++chip) {
    std::memset(status[chip], 0, kStatusBytes);
    if (!ReadFlashId(record->hDevice, status[chip], record->controllerType,
                     ChipSelect(record, chip)))
      return 0;
  }
  return 1;
}

void CBusinessLogic::SendUnknownIds(const PortRecord* record, uint8_t (*status)[kStatusBytes]) {
  std::string text;
  for (int chip = 0; chip < kChips; ++chip) {
    char hex[kFieldBytes];
    const uint8_t* id = status[chip];
    if (!FormatFlashIdHex(hex, id)) {
      // Too short to name a part: show the four bytes as read.
      std::snprintf(hex, sizeof hex, "%02X%02X%02X%02X", id[0], id[1], id[2], id[3]);
    }
    text += (chip ? " ID" : "ID") + std::to_string(chip) + "= 0x" + hex;
  }
  PortMessageSink* window = MainWindow();
  if (!window) return;
  ProgressMsg msg;
  msg.text = text;
  msg.slot = static_cast<int32_t>(record->portIndex);
  msg.percent = 0;
  window->Send(WM_PORT_PROGRESS, reinterpret_cast<uintptr_t>(&msg), 0);
}

int CBusinessLogic::IdentifyDevice(const uint8_t* idBlock, PortRecord* record, uint32_t typeCode) {
  ResetIdentification(record);
  int32_t autoDetect = 0;
  settings.GetInt(kConfig, "AUTO_DETECT_FLASH", 0, autoDetect);

  record->controllerType = typeCode;
  ControllerFamilyFromType(record);

  if (RunsScanImage(typeCode)) {
    // The scan folder depends on the cell group, which only the flash tells:
    // with a configured flash take its group, else start from group 0.
    int32_t group = 0;
    if (autoDetect == 0) {
      char name[kFieldBytes];
      ConfiguredFlashName(name);
      flashDatabase.GetInt(name, "TYPE", 0, group);
    }
    record->cellGroup = static_cast<uint32_t>(group);

    std::vector<uint8_t> image(kWorkBytes, 0);
    uint32_t sectors = 0;
    if (LoadScanBin(record, image.data(), kWorkBytes, &sectors) != 0) return 0;
    if (typeCode == 7) std::memcpy(image.data() + kModelIdAt, "HGFEDCBAKR3308V2", 16);
    if (typeCode == 9) std::memcpy(image.data() + kModelIdAt, "HGFEDCBAKR3302V2", 16);
    if (!DownloadScanCode(record->hDevice, image.data(), sectors, 0)) return 0;
  }

  uint8_t status[kChips][kStatusBytes] = {};
  if (autoDetect != 0) {
    if (!ReadAllFlashIds(record, status)) return 0;
    if (status[0][7]) {
      platform::DebugOutput("--------------Multi  1----------------\r\n");
      return -1;
    }
    // The first chip that answers an id names the flash. (A retry on chip 1
    // once ran only on a name the slot's previous disk had left.)
    int found = 0;
    for (int chip = 0; chip < kChips; ++chip) {
      if (!status[chip][0]) continue;
      found = LookupFlashName(status[chip], record->flashName, record->flashIdText);
      break;
    }
    if (!found) {
      SendUnknownIds(record, status);
      return 2;
    }
    // Count the chips the database knows; the lowest one names the flash.
    record->chipsNum = 0;
    for (int chip = kChips - 1; chip >= 0; --chip) {
      uint8_t again[kStatusBytes] = {};
      if (!ReadFlashId(record->hDevice, again, record->controllerType, ChipSelect(record, chip)))
        return 0;
      if (LookupFlashName(again, record->flashName, record->flashIdText)) ++record->chipsNum;
    }
  } else {
    const uint8_t select = typeCode == 3 ? 1 : 0;
    if (!ReadFlashId(record->hDevice, status[0], typeCode, select)) return 0;
    if (status[0][7]) return -1;
    ConfiguredFlashName(record->flashName);
    int32_t chips = 0;
    settings.GetInt(kConfig, "CHIPS_NUM", 0, chips);
    record->chipsNum = static_cast<uint32_t>(chips + 1);
  }

  if (!LoadFlashParams(record)) return 0;
  record->sectorsPerPageCfg = static_cast<uint8_t>(record->sectorsPerPage);
  record->devGeometrySectors = static_cast<uint8_t>(record->sectorsPerPage);

  if (IsProductionType(typeCode)) {
    if (!ReadDeviceInfo(record)) {
      record->deviceInfoRead = 0;
    } else {
      if (CheckFirmwareVersion(record, idBlock) != 0) return 0;
      record->hasLastInfo = 1;
    }
    std::memcpy(record->firmwareVersion, idBlock + kVersionAt, sizeof record->firmwareVersion);
  }

  if (PortMessageSink* window = MainWindow())
    window->Send(WM_PORT_PAGE_SECTORS, record->portIndex,
                 static_cast<intptr_t>(record->sectorsPerPage));
  return 1;
}
