#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "device/inifile.h"
#include "device/portmessagesink.h"
#include "device/portrecord.h"
#include "firstfamily/opdisk.h"
#include "production/opdisk_pb.h"

// Production control. Detection finds the disks that are not placed yet,
// gives each one of the 20 port slots by where it is plugged, and notices
// disks that went away. Identification finishes what detection starts on a
// disk placed in a port slot: controller type, the scan image in RAM, the
// flash ids and their flash database entry, the flash geometry and what the
// disk's last production left. The production run joins this class with
// production control. It is the first family's production object as well,
// whose device steps detection and identification use.
//
// Detection runs on the window thread only, on the window's own object: its
// location maps and interface count live in that object, and the workers'
// objects never touch theirs. Each production worker builds an object of its
// own on the heap and runs one production with it (Run).
class CBusinessLogic : public COpDisk {
 public:
  static constexpr uint32_t kFieldBytes = 128;  // flashName, flashIdText
  static constexpr int kChips = 4;

  // Binds the flash database working copy that the published FLASH_ID map
  // was built from.
  CBusinessLogic();
  ~CBusinessLogic() override;

  // ---- The production run (businesslogic_run.cpp) ----
  // Results of a run besides the codes of the production flow.
  static constexpr int32_t kRunSucceeded = 4000;
  static constexpr int32_t kModeFailed = 200;        // format mode 11 or 13 failed
  static constexpr int32_t kNoMemory = -1000;        // no memory or no thread for the run
  static constexpr int32_t kFlashRefused = -1020;    // cell group 5 on a KR3302

  // What a worker thread runs: RunPB.
  int Run(PortRecord* record);
  // One second-family production of the placed disk of record, reported to
  // the window with WM_PORT_RESULT (and on success WM_PORT_PROGRESS "*<bad
  // blocks>" at 100 % before it). 1 succeeded or the record was not ready,
  // 0 failed. The result message is the run's last word on the record:
  // running is clear and hDevice 0 (or untouched for -1020) when it goes.
  int RunPB(PortRecord* record);
  // The same for the first family, on the first-family production object:
  // the configuration flow, then the areas (or, for an erase-only run, an
  // eject). No part of the program starts it.
  int RunNonPB(PortRecord* record);
  // Ends a run with a result and nothing more: running cleared, then
  // WM_PORT_RESULT for the record's slot.
  static void SendRunResult(PortRecord* record, int32_t result);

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

  // ---- Without a caller in the program ----
  // The older image loader (businesslogic_images.cpp): the scan (kind 0,
  // SCAN_FILE) or code image (kind 1, CODE_FILE) of controller types 1..10
  // into buffer (32 768 bytes). The name always comes from the settings;
  // types 3..10 take a folder under CFG\KR3302\PB\ by sectors per page, pages
  // per block and cell group, never a sector-map folder. Sectors loaded
  // (1..52), 0 on any failure.
  uint32_t LoadImageFile(uint8_t* buffer, int kind, uint32_t controllerType, PortRecord* record);
  // Its path in the system's own form; "" when there is none.
  static std::string ImageFilePath(const PortRecord* record, CIniFile* settings, int kind,
                                   uint32_t controllerType);
  // Presets (businesslogic_presets.cpp): format mode 0 on the kept table with
  // its last ECC threshold, then PresetWholeDisk; one normal area of the
  // whole disk. Both return 0.
  int PresetKeepTable(PortRecord* record);
  int PresetWholeDisk(PortRecord* record);

  // ---- Detection and slot assignment (businesslogic_detect*.cpp) ----
  // A port record's driveLetter holds a drive letter 'C'..'Z', a physical
  // drive number below 'C' after physical-drive detection, or ' ' (none).

  // The window's location mode (its PORT_SORT): 0 "Not Location", 1 "1 by 1
  // Port Location", 2 "4 Ports Hub Location".
  int locationMode = 0;
  // Disk interfaces the last physical-drive pass saw; -1 (Refresh) makes the
  // next pass walk.
  int lastInterfaceCount = -1;
  // The last detection pass left a disk unplaced that a later pass may place.
  bool DiskWaiting() const { return walkAgain; }

  // Physical-drive detection: walks the physical drive numbers when the count
  // of disk interfaces grew (or a disk was left waiting at the last walk),
  // removes by location when it fell. Returns 1.
  int DetectNewDevices(PortRecord* ports);
  // Drive-letter detection: every present letter that no slot holds. Returns 1.
  int ScanAllDrives(PortRecord* ports);
  // Removal by drive letter: slots whose letter E..Z is gone.
  void CheckRemovedDrives(PortRecord* ports);
  // Removal by location: slots whose disk is no longer where it was placed.
  void DropVanishedPorts(PortRecord* ports);
  // The first slot 0..19 that is occupied with this letter (or number), else -1.
  static int FindSlotByLetter(const PortRecord* ports, int letter);
  // Free: no disk in it (not occupied, no drive letter left) and no worker
  // alive on it.
  static bool IsFreeSlot(const PortRecord& record);
  // The slot for a disk by the location mode, or -1; locationOut (32 bytes,
  // cleared by the caller) receives the disk's location text.
  int AssignSlot(int letter, PortRecord* ports, char* locationOut);
  // The count of disk interfaces present.
  static int EnumDiskInterfaces();

  // The mode-1 map and [HUB_FIXED] HUB_FIXED_i = "location\slot".
  void SaveFixedLocations();
  void LoadFixedLocations();
  void ClearFixedLocations();

  // Display lines of a placed disk, sent to the window.
  int ShowCapacityInfo(PortRecord* record, int slot);
  int ShowVersionInfo(const uint8_t* idBlock, PortRecord* record, int slot);
  static int GetScanModeText(const PortRecord* record, std::string* modeText, std::string* eccText);
  // The banner of a removed disk (its logical MB; "0" after an erase).
  static int ShowCount(PortRecord* record, int slot);
  // Clears a slot's progress line; 0 for a slot outside 0..19.
  static int ResetProgress(PortRecord* record, int slot);
  // Data capacity in MB of the FAT volume on the disk open in handle; 0 when
  // there is none or it cannot be read.
  uint32_t GetFatCapacityMB(int letter, Handle handle);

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

  // Detection (businesslogic_detect*.cpp).
  // Identifies the firmware of a disk open in h and gives it a slot; h is
  // closed in every case.
  enum class Placing { kPlaced, kNotOurs, kNoSlot, kRefused };
  // The storage device number and arrival id of the disk behind a key.
  struct Seen {
    int deviceNumber;
    uint64_t diskId;
  };
  static Seen SeeDisk(int key);
  Placing PlaceDisk(PortRecord* ports, int key, Handle h, const Seen& seen);
  // Empties the slots whose run found another disk behind their key than
  // the one identified, so that the walk places that disk anew. True when
  // one was.
  bool ReleaseSwappedSlots(PortRecord* ports);
  // Clears a slot whose disk has gone; a live worker's handle is closed and
  // hDevice left to it.
  static void ReleaseSlot(PortRecord* record, int slot, bool byLetter);
  int AssignSlotUnlocated(int letter, PortRecord* ports, char* locationOut);
  int AssignSlotByPort(int letter, PortRecord* ports, char* locationOut);
  int AssignSlotHub4(int letter, PortRecord* ports, char* locationOut);
  // Modes 0 and 1: the slot the map keeps for the disk's location when it is
  // free, else the first free one, which the map keeps from then on.
  static int AssignFromMap(std::map<std::string, int>& map, int letter, PortRecord* ports,
                           char* locationOut);
  static int FirstFreeSlot(const PortRecord* ports);

  CIniFile flashDatabase;
  // The first family's production flow, which RunNonPB takes (on the heap:
  // its tables and images are large).
  std::unique_ptr<COpDisk> firstFamily = std::make_unique<COpDisk>();
  // The second family's production flow every run takes.
  COpDisk_PB production;
  // Location text -> slot, one map per mode. Mode 1's is the one saved.
  std::map<std::string, int> unlocatedSlots;
  std::map<std::string, int> fixedSlots;
  std::map<std::string, int> hubSlots;
  // The last walk left a disk unplaced that may be placed later (it could
  // not be opened, or no slot was free).
  bool walkAgain = false;
};
