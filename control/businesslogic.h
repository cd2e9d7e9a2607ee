#pragma once
#include <cstdint>

#include "device/inifile.h"
#include "device/portmessagesink.h"
#include "device/portrecord.h"
#include "firstfamily/opdisk.h"

// Production control. Identification finishes what detection starts on a
// disk placed in a port slot: controller type, the scan image in RAM, the
// flash ids and their flash database entry, the flash geometry and what the
// disk's last production left. The production run and detection join this
// class with production control. It is the first family's production object
// as well, whose device steps identification uses.
class CBusinessLogic : public COpDisk {
 public:
  static constexpr uint32_t kFieldBytes = 128;  // flashName, flashIdText
  static constexpr int kChips = 4;

  // Binds the flash database working copy that the published FLASH_ID map
  // was built from.
  CBusinessLogic();
  ~CBusinessLogic() override;

  // The window every port message goes to; null sends nothing.
  static void SetMainWindow(PortMessageSink* window);
  static PortMessageSink* MainWindow();

  // Identifies the disk open in record->hDevice, whose firmware identification
  // gave idBlock (100 bytes) and typeCode. 1 ready; 0 not ready (a device or
  // file step failed, the flash is not in the database or has no geometry, or
  // the disk's tool version is too old); 2 flash id not recognised (the ids
  // were sent to the slot); -1 the disk is refused.
  int IdentifyDevice(const uint8_t* idBlock, PortRecord* record, uint32_t typeCode);

  // controllerFamily from controllerType: -1 for 0, 0 for 1/2, 1 for 3/4, 0 for 5..12.
  static void ControllerFamilyFromType(PortRecord* record);
  // The 0xA5 selector of a chip: 1 << chip for type 3 with chipMaskMode set,
  // else the chip number.
  static uint8_t ChipSelect(const PortRecord* record, int chip);
  // The section of a 4-byte flash id in the published FLASH_ID map: 1 with the
  // name in upper case in nameOut and the hex text in idTextOut (128 bytes
  // each); 0 when the id is empty or unknown (both untouched).
  static int LookupFlashName(const uint8_t* id, char* nameOut, char* idTextOut);
  // The hex text of a 4-byte id into out (128 bytes); out, or nullptr when the
  // text has fewer than four characters.
  static const char* FormatFlashIdHex(char* out, const uint8_t* id);
  // The geometry and flash keys of the section flashName, the scan and code
  // file names from the settings. 1; 0 when the section gives no geometry
  // (missing section, or no sectors per page, pages per block or blocks).
  int LoadFlashParams(PortRecord* record);
  // The tool version at byte 16 of the identification block: 0 when it is
  // 113 or later ("1.1.3"), -1 with fewer than two dots, -3 when older.
  static int CheckFirmwareVersion(const PortRecord* record, const uint8_t* idBlock);

  // Reads the SCAN.BIN of the record's controller type (at most maxBytes).
  // 0 and the sector count; -1 no buffer, -3 cannot open, -4 larger than
  // maxBytes, -5 read error.
  int LoadScanBin(PortRecord* record, uint8_t* buffer, uint32_t maxBytes, uint32_t* outSectors);
  // The SCAN.BIN path for a record, in the system's own form.
  static const char* ScanBinPath(const PortRecord* record);

 private:
  static constexpr const char* kConfig = "USER_CONFIG";
  static constexpr uint32_t kTextBuffer = 1024;   // settings texts are read into this first
  static constexpr uint32_t kSettingChars = 512;  // FLASH_NAME, SCAN_FILE, CODE_FILE

  // Everything identification and the read-back fill, back to what the
  // settings give, so that nothing of the slot's previous disk survives.
  void ResetIdentification(PortRecord* record);
  // FLASH_NAME of the settings into out (128 bytes, cut to fit).
  void ConfiguredFlashName(char* out);
  // Reads the four chips' status blocks; 0 when a read fails.
  int ReadAllFlashIds(PortRecord* record, uint8_t (*status)[kStatusBytes]);
  void SendUnknownIds(const PortRecord* record, uint8_t (*status)[kStatusBytes]);

  CIniFile flashDatabase;
};
