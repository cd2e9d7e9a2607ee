#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "device/inifile.h"
#include "device/portmessagesink.h"
#include "device/portrecord.h"
#include "firstfamily/cfgimage.h"
#include "firstfamily/formatimage.h"

// The first controller family's production object. Detection uses it to open
// a disk, read its firmware identification and flash ids, run the scan image
// from RAM and read back what the last production left; the rest of its
// production steps join this class with the first-family flow.
class COpDisk : public CCfgImage {
 public:
  static constexpr uint32_t kWorkBytes = 32768;
  static constexpr uint32_t kIdBytes = 100;     // the 0xA1 identification block
  static constexpr uint32_t kStatusBytes = 20;  // the 0xA5 status block

  // Binds the settings file and makes sure [USER_CUSTOM] A1_01 exists.
  COpDisk();
  ~COpDisk() override;

  // A drive letter, or below 'C' a physical drive number. kNoHandle on failure.
  Handle OpenDevice(int8_t letterOrNumber);
  void CloseDevice(Handle h);

  // The controller type 0..12 from the 0xA1 block (0 = not a disk of this
  // tool). idOut receives min(idLength, 100) bytes of the block as first read;
  // *romFlagOut is 1 only for the old KR3302 boot ROMs, whose 0xA5 selects a
  // chip by bit. A KR3308 boot ROM of 2010 gets the scan image downloaded and
  // run to tell version 2 from version 3.
  uint32_t IdentifyFirmware(Handle h, uint8_t* idOut, uint32_t idLength, uint32_t* romFlagOut);
  // 1 when the 0xA1 block begins with a signature this tool has known.
  int IsKnownFirmwareId(Handle h, uint32_t length);
  // The scan image a boot ROM must run before its version is known (the
  // KR3308 boot ROM of 2010), by the 0xA1 block it answered; nullptr when the
  // block alone tells the firmware.
  static const char* ScanImageToTell(const uint8_t* block);
  static constexpr const char* kScanBinPath = "CFG\\KR3302\\PB\\PNORPAGES\\SCAN.BIN";
  // 0xA5: the 20-byte status block of one chip (flash id in bytes 0..3);
  // type is not used. 1/0.
  int ReadFlashId(Handle h, uint8_t* buffer, uint32_t type, uint8_t select);
  // The parameter table of the last production into the record, through the
  // configuration object. 1 read and filled, 0 read failed.
  int ReadDeviceInfo(PortRecord* record);

  // Reads kScanBinPath into buffer (at most maxBytes).
  // 0 and the sector count; -1 no buffer, -3 cannot open, -4 larger than
  // maxBytes, -5 read error.
  int LoadScanBin(uint8_t* buffer, uint32_t maxBytes, uint32_t* outSectors);
  // Puts a loaded scan image into controller RAM and starts it. 1 when the
  // read-back matched (the image runs), 0 otherwise.
  int DownloadScanCode(Handle h, const uint8_t* image, uint32_t sectors, uint32_t ignored);

  // ---- The production flow (opdisk_flow.cpp) ----
  static constexpr int kSucceeded = 4000;
  static constexpr int kErrGetXRAMCode = 4001;
  static constexpr int kErrUpdateCode = 4002;
  static constexpr int kErrSetDeviceMode = 4003;
  static constexpr int kErrCreateImage = 4004;
  static constexpr int kErrGetBadTableImage = 4005;
  static constexpr int kErrInitUDiskParam = 4006;
  static constexpr int kErrSetFlashParam = 4007;
  static constexpr int kErrSetSerial = 4008;
  static constexpr int kErrFindCFGBlock = 4009;
  static constexpr int kErrWritePassword = 4010;
  static constexpr int kErrEncryptConfigtableHead = 4011;
  static constexpr int kErrPrintBadblockTable = 4012;
  static constexpr int kErrSetBadTBAddr = 4013;
  static constexpr int kErrFixCapacity = 4016;
  static constexpr int kErrSetDeviceParam = 4017;
  static constexpr int kErrSetXRAMCode = 4018;
  static constexpr int kErrSetBootConfig = 4020;
  static constexpr int kErrWriteCfg = 4021;
  static constexpr int kErrBuildGoodBlockMap = 4101;
  static constexpr int kErrWriteChipTables = 4102;

  // The configuration steps in their order on the configuration object: 4000,
  // or the code of the first step that failed (its image is then left for
  // FreeConfigImage).
  int BuildConfigImage(PortMessageSink* hwnd, PortRecord* record, CIniFile* settingsFile);
  // For a disk that keeps its table (or its serial): reset, so that the
  // firmware boots its configuration, and the kept table read back. 1/0.
  int RestartAndReadDeviceInfo(PortRecord* record);
  int FreeConfigImage();
  int FreeFormatImage();
  // Each flow step that succeeded, by its name; nothing else follows from it.
  void SetStepHook(std::function<void(const char*)> hook) { stepHook = std::move(hook); }

  // ---- Disk writing (opdisk_disks.cpp) ----
  static constexpr int kErrSetDiskOffset = 5001;
  static constexpr int kErrChangeDiskPos = 5002;
  static constexpr int kErrWriteFileSys = 5003;
  static constexpr int kErrWriteCDROM = 5004;
  static constexpr int kErrCreateToolDisk = 5005;
  static constexpr int kErrCopyBootFile = 5006;
  static constexpr int kErrFullWriteData = 5008;

  // The file systems and files of every area by disk type. 4000 or 5001..5008.
  int WriteDisks(PortMessageSink* hwnd, PortRecord* record);
  // Sectors of each FAT image by the flash and the FAT types of the entries.
  static uint32_t ImageSectorsFor(const PortRecord* record);
  // The image from sector 0 of the presented area in chunks of 128 sectors,
  // each read back and compared, never past areaSectors; then 0xB8. 1/0.
  int WriteFileSys(PortMessageSink* hwnd, Handle h, uint32_t portIndex, uint32_t areaSectors);
  // The tool disk: a FAT16 image with PASSWORD.EXE when the program has one. 1/0.
  int CreateToolDisk(PortMessageSink* hwnd, Handle h, uint32_t portIndex, uint32_t areaSectors,
                     const PortPartition* label);
  static uint32_t ToolDiskImageSectors(uint32_t areaSectors);
  // The ISO of entry 0 into area 0, its label over the Joliet name. 1/0.
  int WriteCDROM(PortMessageSink* hwnd, PortRecord* record);
  // IO.SYS, COMMAND.COM and MSDOS.SYS of CFG\BOOT into the image's root. 1/0.
  int CopyBootFile();
  // The folder of entry i onto the area the disk presents for it. 1/0.
  int CopyPartitionFiles(PortMessageSink* hwnd, Handle h, uint32_t index, PortRecord* record);
  // Every file and folder of source into destination ("X:\"), counted in
  // copiedBytes. 1/0.
  int CopyFolder(const std::string& source, const std::string& destination);
  uint32_t CopiedBytes() const { return copiedBytes; }

  // ---- End of a run (Eject is the command set's) ----
  // 0xF0 with byte 1 = p. 1/0.
  int CmdF0(Handle h, uint8_t p);
  // The system's removal of the disk behind a drive letter or number.
  bool RunRemoveDrive(int8_t letterOrNumber, CIniFile* settingsFile);

  CCfgImage& ConfigObject() { return cfg; }
  CFormatImage& FormatImage() { return formatImage; }

  // The reading shared by the SCAN.BIN loaders, for a path of this machine.
  static int ReadScanBin(const char* path, uint8_t* buffer, uint32_t maxBytes,
                         uint32_t* outSectors);

 protected:
  CCfgImage cfg;  // the configuration object every first-family step runs on
  CFormatImage formatImage;
  CIniFile settings;  // CFG\Config.ini
  uint32_t copiedBytes = 0;

 private:
  void Step(const char* name) {
    if (stepHook) stepHook(name);
  }
  // Area i placed at its start and presented: 0, 5001 or 5002.
  int OpenArea(Handle h, uint32_t area);
  // Area i opened, an image built with entry e and written: 0 or the code.
  int FormatArea(PortMessageSink* hwnd, PortRecord* r, uint32_t area, uint32_t entry,
                 uint32_t imageSectors);
  // The second family's code for a folder that could not be copied.
  int CopyFilesTo(PortMessageSink* hwnd, PortRecord* r, uint32_t index);
  // The device opened again by drive letter into the record, the record's
  // handle watcher told. Only the disk detection placed in the record is
  // opened: false (and no handle) when another disk, or none, is behind the
  // letter now; true otherwise, also when the open failed.
  bool ReopenDevice(PortRecord* r);
  // CopyFolder onto the record's disk: each shell copy only while the disk
  // behind the letter is still the one placed in the record.
  int CopyFolderOnto(const std::string& source, const std::string& destination, PortRecord* r);

  std::function<void(const char*)> stepHook;
};
