#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "device/runhandlewatcher.h"
#include "platform/rawdisks.h"

class CIniFile;

// The window holds 27 records: 0..19 are the port slots shown, 20..25 are
// loaded like the slots and otherwise idle, 26 stays all zero.
constexpr int kPortRecordCount = 27;
constexpr int kLoadedRecordCount = 26;
constexpr int kSlotCount = 20;

// One area of the logical disk.
struct PortPartition {
  char label[20];      // volume label
  uint32_t partType;   // 0 local, 8 removable
  uint32_t fatType;    // 11 FAT32, 6 FAT16
  uint8_t fileCheck;   // copy the folder's files onto the area
  char filePath[512];  // source folder; entry 0 of an autorun disk: the ISO image
  uint8_t readOnly;
};

// Everything one production reads and writes, shared by the window and the
// port's worker (passed by address, never copied). Texts are zero-terminated
// byte strings, passed to the device unchanged.
struct PortRecord {
  char flashName[128];          // 1  flash database section name
  char flashIdText[128];        // 2  hex id shown after "ID:"
  uint32_t sectorsPerPage;      // 3  effective sectors per page
  uint32_t sectorOfPage;        // 4  SECTOR_OF_PAGE as the database gives it
  uint32_t pageOfBlock;         // 5  logical pages per block
  uint32_t blockOfChips;        // 6  blocks per chip
  uint32_t chipsNum;            // 7  chip enables found
  uint32_t cycleTime;           // 8  CYCLETIME
  uint8_t cacheProgram;         // 9  CAHCE_PROGRAM != 0 (10 counts as 0)
  uint8_t copyBack;             // 10 COPY_BACK != 0
  uint32_t planeMode;           // 11 plane mode code
  uint32_t flashType;           // 12 FLASH_TYPE
  uint8_t advanceScan;          // 13 ADVACE_SCAN != 0
  uint8_t chunnelNum;           // 14 CHUNNEL_NUM
  uint8_t halfPageMode;         // 15 first family: 0 off, 1 odd, 2 even pages
  uint32_t eccMode;             // 16 ECC_MODE
  uint32_t fcCycle;             // 17 FC_CYCLE
  uint32_t fcRdSim;             // 18 FC_FCRDSIM
  uint32_t fcUerDatCnt;         // 19 FC_FCUERDATCNT
  uint8_t cellType;             // 20 CELL_TYPE
  uint32_t realPageOfBlock;     // 21 physical pages per block (0 = pageOfBlock)
  uint8_t chipFirstRun[5];      // 22 per chip, entry chipsNum = total
  uint16_t chipUsableBlocks[5]; // 23 per chip, entry chipsNum = total
  char scanFile[64];            // 24 SCAN_FILE
  char codeFile[64];            // 25 CODE_FILE
  uint32_t deviceInfoRead;      // 26 parameter table read back from the device
  uint32_t badBlockCount;       // 27 bad blocks at the threshold after the scan
  uint32_t keptParam543;        // 28 parameter table byte 543, written back unchanged
  uint32_t optimizeOption;      // 29 OPTIMIZE_OPTION (or the device's)
  uint8_t bit16;                // 30 BIT16
  uint32_t cellGroup;           // 31 TYPE
  uint32_t gType;               // 32 GTYPE
  uint8_t tpType;               // 33 TPTYPE
  uint8_t reserveBadBlockTable; // 34 RESERVE_BAD_BLOCK_TABLE != 0
  uint32_t eccCnt;              // 35 ECC_CNT, error threshold per page
  uint32_t eccLimit;            // 36 limit chosen by the scan
  uint32_t scanLevel;           // 37 SCAN_LEVEL, the format mode
  uint8_t saveBadBlkTable;      // 38 SAVE_BADBLKTABLE != 0
  uint32_t createSnType;        // 39 CREATE_SN_TYPE
  char usbSerial[128];          // 40 USB_SN_FIXED (16 bytes used)
  uint32_t usbSnMin;            // 41 USB_SN_MIN
  uint32_t usbSnMax;            // 42 USB_SN_MAX
  int32_t serialCounter;        // 43 -1 = take the next shared counter value
  uint32_t diskType;            // 44 0 normal, 1 encrypted, 2 autorun CD-ROM, 3 boot
  uint32_t rebootType;          // 45 REBOOT_TYPE
  uint32_t sdCapacity;          // 46 MB: SD_CAPACITY or CD_CAPACITY
  PortPartition partitions[4];  // 47
  uint32_t isoSectors;          // 48 ISO image size in 512-byte sectors
  char passWord[512];           // 49 PASS_WORD
  uint32_t partRate;            // 50 PART_RATE, per mille of partition 1
  uint32_t part1Capacity;       // 51 PART1_CAPACITY, MB
  uint32_t part1CapacityCheck;  // 52 partition 1 given in MB
  char productName[128];        // 53 PRODUCT_NAME
  char vendorName[128];         // 54 VENDOR_NAME
  uint16_t productId;           // 55 USB PID
  uint16_t vendorId;            // 56 USB VID
  uint32_t backupNum;           // 57 BACKUP_NUM x 16
  uint32_t controllerType;      // 58 controller/firmware type 1..12
  int8_t controllerFamily;      // 59 0 types 1/2, 1 types 3/4, -1 none
  uint8_t ledIdleState;         // 60 LED_IDLE_STATE
  uint8_t ledBusyState;         // 61 LED_BUSY_STATE
  uint32_t badBlockCheck;       // 62 BAD_BLOCK_CHECK
  uint8_t badBlockStress;       // 63 BAD_BLOCK_STRESS, per cent
  uint32_t fixCapEnable;        // 64 FIX_CAP_ENABLE
  uint32_t fixCapEnableN[8];    // 65 FIX_CAP_ENABLE1..8 == 1
  uint32_t actualCapacityN[8];  // 66 ACTUAL_CAPACITY1..8
  uint32_t fixCapacityN[8];     // 67 FIX_CAPACITY1..8
  uint32_t fixColorN[8];        // 68 FIX_COLOR1..8 (0x00BBGGRR)
  uint32_t gradedCapacityMB;    // 69 chosen by the grading
  uint32_t gradeColor;          // 70 colour of the chosen grade
  uint8_t occupied;             // 71 the slot holds a detected disk
  char driveLetter;             // 72 ' ' none; below 'C' a physical drive number
  uint8_t running;              // 73 a worker runs on this slot
  uint8_t popUpDisk;            // 74 POP_UP_DISK != 0
  uint8_t ready;                // 75 identification succeeded
  platform::DiskHandle hDevice; // 76 -1 none open, 0 closed after a run or stop
  uint32_t portIndex;           // 77 slot number of the port messages
  uint32_t usedSectors;         // 78 sectors given to partitions
  uint32_t totalSectors;        // 79 usable sectors of the flash
  uint32_t elapsedMs;           // 80 duration of the last production
  uint32_t resultCode;          // 81 last result (4000 success)
  uint32_t fatCapacityMB;       // 82 logical capacity measured from the file system
  uint32_t defineBadBlkRule;    // 83 DEFINE_BADBLK_RULE
  uint32_t lastBadBlockCount;   // 84 read from the device
  uint32_t logicalSectors;      // 85 logical capacity in sectors
  uint8_t pageTidyStatus;       // 86 PAGE_TIDY_STATUS != 0
  uint8_t badTableChip;         // 87 chip of the bad-block table on the device
  uint32_t badTableBlock;       // 88 its block; all ones = none
  uint32_t capacityUnits;       // 89 area map working value
  uint32_t scanDataFix;         // 90 SCAN_DATA_FIX
  uint32_t passwordSector;      // 91 device address of the password sector
  uint32_t eccFineTuning;       // 92 ECC_FINE_TUNING
  uint32_t priorityOption;      // 93 PRIORITY_OPTION
  uint32_t levelOption;         // 94 LEVEL_OPTION
  int32_t pageModelId;          // 95 page-usage model, -1 before the scan chose one
  uint32_t scanPhase;           // 96 0 doing, 1 analysis
  uint32_t cacheSwitch;         // 97 CACHE_SWITCH == 1
  char toolVersion[8];          // 98 this tool's version text (not terminated at 8)
  char firmwareVersion[8];      // 99 device firmware version (not terminated at 8)
  int32_t lastScanMode;         // 100 scan mode of the last production
  uint8_t lastEcc;              // 101
  uint8_t lastOptimize;         // 102
  uint8_t lastPriority;         // 103
  uint8_t sectorMapUsed;        // 104 only some sectors of each page used
  uint8_t keepLastEcc;          // 105 KEEP_LAST_ECC
  uint8_t sectorLayoutRebuilt;  // 106
  uint32_t hasLastInfo;         // 107 last-production info available
  uint8_t sectorMapFirmware;    // 108 firmware from the sector-map folders
  uint32_t chipMaskMode;        // 109 chip selection mode kept by detection
  int32_t tableError;           // 110 -1015/-1016/-1017 when the table write failed
  uint8_t devSectorList[16];    // 111 usable sector numbers read from the device
  uint8_t devSectorCount;       // 112
  uint8_t devSectorMap;         // 113 the device already uses a sector map
  uint8_t alternateBlocks;      // 114 erase passes touch every second block
  uint8_t sector0Bad;           // 115
  uint8_t onePageSector;        // 116
  uint8_t sectorsPerPageCfg;    // 117 at most 16
  uint8_t devGeometrySectors;   // 118
  uint8_t formatCompare;        // 119 FORMAT_COMPARE
  uint8_t threeSectors;         // 120 three-sector firmware
  uint8_t lastEccMode;          // 121
  uint8_t eccUlpSwitch;         // 122 ECC_ULP_SWITCH
  uint8_t eccStep;              // 123 ECC_STEP
  uint32_t eccSlope;            // 124 ECC_SLOPE
  uint32_t present;             // 125 seen by the last detection pass
  char usbLocation[32];         // 126 USB hub location "%s_%d_%d"
  // USB_SN_FIXED as the settings give it (16 bytes, not terminated): the fixed
  // and counter serials are made from it, since detection puts a produced
  // disk's own serial into usbSerial.
  char usbSnFixed[16];

  // First family: what its scan and configuration steps keep per port.
  uint32_t eccHistogram[24];    // blocks whose level exceeds k, k = 0..23
  uint32_t eccLimitBadBlocks;   // blocks whose level exceeds eccCnt
  uint8_t flashOptionByte;      // parameter table +159 (no setting fills it: 0)
  uint32_t flashOptionWord;     // parameter table +168 (no setting fills it: 0)
  uint32_t codeCopySectors;     // sectors per page of the code copy last written
  // The two pages (chip << 24 | page) of the scan-result directory a produced
  // disk keeps (parameter table +485, +489); all ones = none.
  uint32_t resultDirPages[2];

  // The disk detection placed here, besides usbLocation: its storage device
  // number (-1 none) and the platform's id of its arrival. A run opens the
  // disk behind driveLetter only while it still has all three.
  int32_t deviceNumber;
  uint64_t diskId;
  // Set by a run that found another disk behind the slot's key than the one
  // identified: detection then places the slot's disk anew.
  uint8_t redetect;

  // Told of each handle the run opens for this record after the first (see
  // device/runhandlewatcher.h); null: nobody is.
  RunHandleWatcher* handleWatcher;
};

// Zero-fills all 27 records, then gives records 0..25 their idle values:
// portIndex = index, hDevice = -1, serialCounter = -1, badTableBlock and
// resultDirPages all ones (a zero would name block 0, page 0).
void InitPortRecords(PortRecord* ports);

// Bytes of text (at most room) that end on a character boundary: the settings
// files are UTF-8, and a fixed field must never end in half a character.
size_t TextFitLength(const char* text, size_t room);

// Copies text into a field of size bytes, cut at a character boundary to at
// most size-1 bytes and zero-filled.
void CopyTextField(char* field, size_t size, const char* text);
template <size_t N>
void CopyTextField(char (&field)[N], const char* text) {
  CopyTextField(field, N, text);
}

// Raised when the ISO image of an autorun disk cannot be read; the window
// shows its warning box later. The settings still load.
using IsoWarningCallback = std::function<void()>;

// Reads [USER_CONFIG] of the settings file into records 0..25 of ports.
// Returns AUTO_PRODUCT, the window's auto-production switch.
uint32_t LoadUserConfig(CIniFile& config, PortRecord* ports, const IsoWarningCallback& isoWarning);

// The partition and grading loaders that LoadUserConfig calls.
void LoadFixedCapacityConfig(CIniFile& config, PortRecord* ports);
void LoadPartitionRates(CIniFile& config, PortRecord* ports);
void LoadPartitionConfig(CIniFile& config, PortRecord* ports);
void LoadCdromConfig(CIniFile& config, PortRecord* ports);
// ISO_FILE into entry 0 of record 0 with the image size; copied to 1..25.
void LoadIsoFile(CIniFile& config, PortRecord* ports, const IsoWarningCallback& isoWarning);

// The text after the title's first 'V' ("Dupler2_V1.1.5" -> "1.1.5") into
// toolVersion of slots 0..19, at most 8 bytes. Empty title: -1, records untouched.
int StoreToolVersion(PortRecord* ports, const std::string& title);
