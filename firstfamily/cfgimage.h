#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "device/portmessagesink.h"
#include "device/portrecord.h"
#include "firstfamily/badtableimage.h"
#include "firstfamily/xramimage.h"

class CIniFile;

// The first family's configuration image: the controller code with its
// FlashGeometry block (code byte 561) and DeviceParamTable (code byte 572),
// the image of one flash block that the configuration area is written from,
// and the zone tables and stored scan results a device starts its mapping
// from. All level and table work goes through the member table object.
//
// Steps return 1 or 0. "geometry" is the port record's flash block, as the
// table object takes it; writes go to the record's hDevice.
class CCfgImage : public CBadTableImage, public CXRAMImage {
 public:
  static constexpr uint32_t kCodeBytes = 32768;
  static constexpr uint32_t kGeometryAt = 561;
  static constexpr uint32_t kParamTableAt = 572;
  // The code inside the image: from image byte 2048, at most 39 sectors.
  static constexpr uint32_t kImageCodeAt = 2048;
  static constexpr uint32_t kImageCodeSectors = 39;
  // One page of the image: 2048 bytes (4 sectors) for page k of the block.
  static constexpr uint32_t kImagePageBytes = 2048;
  // The pages the page writers address: up to 30, and 2 x 30 - 14 + 1 with
  // half pages; the boot record at page cfgPageInBlock.
  static constexpr uint32_t kMinBlockPages = 32;
  static constexpr uint32_t kMinHalfPageBlockPages = 48;
  static constexpr uint32_t kBootRecordBytes = 53;
  static constexpr uint32_t kGuids = 17;
  static constexpr uint32_t kParamRamBytes = 501;  // laid over controller RAM by family 0

  // Zones: up to 4096 blocks of one chip each, 16 in all.
  static constexpr uint32_t kMaxZones = 16;
  static constexpr uint32_t kZoneBlocks = 4096;
  static constexpr uint32_t kZoneTableBytes = 2425;
  static constexpr uint32_t kZoneEntries = 401;    // good pages a zone table lists
  static constexpr uint32_t kFillEntries = 385;    // of them erased units, the rest bad fill
  static constexpr uint32_t kZoneBlockNumbers = 63;
  static constexpr uint32_t kZoneGoodBlocks = 100;
  static constexpr uint32_t kZoneBufferBytes = 65536;  // per zone of pageBitmaps and badFill
  static constexpr uint32_t kZonePageOffsets = 16;
  static constexpr uint32_t kMaxZonePages = 128;   // pages a block may have for the bitmaps
  static constexpr uint32_t kZoneTableTag = 0xAAAAAAAAu;
  static constexpr uint32_t kPageMapTag = 0xDDDDDDDDu;
  static constexpr uint32_t kErasedTag = 0xCCCCCCCCu;
  static constexpr uint32_t kBadFillTag = 0xBBBBBBBBu;

  CCfgImage();
  ~CCfgImage() override;

  // The member table object's read-back: 1 read and filled, 0 read failed.
  int ReadDeviceInfo(PortRecord* record);
  const CBadTableImage& TableObject() const { return badTable; }
  CBadTableImage& TableObject() { return badTable; }

  // The image of one configuration block: pageOfBlock x 8 sectors, zeroed.
  // 0 for a geometry the block cannot hold: fewer than 32 pages (48 with half
  // pages); family 0 writes image pages as runs of 32 pages of 4 sectors, so
  // it needs 4 sectors a page and whole runs; family 1 writes 4-sector image
  // pages into pages of 4 sectors or more, or works sector by sector.
  int CreateImage(const PortRecord* geometry);
  // The member table's buffers, the zone state and the image. 1.
  int FreeImage();
  // The code the image carries back into the code buffer (the inverse of
  // placing it there). 0 without an image.
  int CopyCodeFromImage();
  // Parameter table bytes 89..92 (area read-only flags) := 0. 1.
  int ClearAreaFlags();
  // The code buffer into controller RAM and started: byte 560 cleared, the
  // results of the single commands ignored except the read-back compare, the
  // firmware identification read at the end. 1 when the read-back matched.
  int DownloadXRAMToRAM(Handle h, int8_t family);
  // The same without clearing byte 560 and without the identification; any
  // command that fails fails it.
  int DownloadXRAMChecked(Handle h, int8_t family);

  // The zone tables and the parameter fields they start from, and the scan
  // results stored on the flash (with their directory). 1/0; the zone
  // buffers are freed when it fails.
  int BuildGoodBlockMap(PortRecord* port);
  // The zone tables and their companions written zone by zone; family 1 then
  // loads the code with the new parameters. The zone buffers are freed on
  // every exit. 1/0 (0 also when the run was stopped meanwhile).
  int WriteChipTables(PortRecord* port);
  // The two 1 MB zone buffers (page bitmaps and bad fill). 1.
  int FreeZoneTables();

  // ---- code ----
  // codeBuffer cleared, the scan file (which 0) or the production code file
  // (which 1) loaded into it; 1 when more than 2 sectors came in.
  int GetXRAMCode(CIniFile* source, int which, uint32_t controllerType, const PortRecord* geometry);
  // 0xEC through the table object: ECC mode b, fcCycle c, fcRdSim, fcUerDatCnt
  // a, e, and the bus (3 when d, the channel count, is 1, else 1).
  int SetDeviceMode(Handle h, const PortRecord* port, uint8_t a, uint8_t b, uint8_t c, uint8_t d,
                    uint8_t e);

  // ---- scan and reserved blocks ----
  // The scan step: 0xB7, 0xB9 and the tables; with a kept table the stored
  // results (family 0, type 4) or the logic switched off; the levels from the
  // erase statuses (a device without a kept table has no scan in this family:
  // 0); the ECC histogram into the record and to the window. 1/0.
  int GetBadTableImage(PortMessageSink* hwnd, PortRecord* port);
  // FindConfigBlocks with levels 0, 1, ... up to maxLevelLimit; on success
  // table +172 names the code copy found. 1/0.
  int FindCFGBlock(Handle h, const PortRecord* geometry, uint32_t maxLevelLimit);
  // A good block for the password sector: passwordSectorAddress and table
  // +144 (BE32). 0 when none is left.
  int ReservePasswordBlock(const PortRecord* geometry, uint32_t maxLevel);
  // n consecutive good blocks into table +148 and +152 (ReserveGoodRun).
  int FindExBuffer(uint32_t n, const PortRecord* geometry, uint32_t spare, uint32_t maxLevel);
  // The bad-block table log. 1/0.
  int PrintBadblockTable(const PortRecord* port);
  // The table object's histogram and the count at the ECC limit (eccCnt, or
  // entry 23 beyond it) into the record's first-family fields.
  void CopyHistogramToPort(PortRecord* port) const;

  // ---- parameter table ----
  // Area fields cleared (types 8). 1.
  int InitUDiskParam();
  // FlashGeometry and the flash, identity and LED fields of the table. 1.
  int SetFlashParam(const PortRecord* port);
  // Table +113..128 by createSnType: 0 a random serial; 1 USB_SN_FIXED; 2
  // USB_SN_FIXED's first 8 characters and "%08X" of usbSnMin + the counter;
  // 3 the disk's own serial (a random one, kept in usbSerial, for a disk that
  // brought none); others 16 zero bytes. 0 when no random serial can be made
  // or the counter is past USB_SN_MAX.
  int SetSerialNumber(PortRecord* port);
  // Whether the counter form has a serial for this index: usbSnMin + index
  // at most usbSnMax.
  static bool CounterSerialFits(const PortRecord& port, uint32_t index);
  // capacity (sectors, from BuildGoodBlockMap) into blocks, never more than
  // the flash holds; totalSectors, +73 and +105. 0 for no capacity.
  int SetCapacity(PortRecord* port);
  // The bad-block table into the image and the capacity from it (no caller
  // in the flow). 0 for no capacity.
  int SetTableAndCapacity(PortRecord* port);
  // The first fixed-capacity row the disk reaches, never above what the
  // flash holds: capacity and +153 (host order; 0 when none applies), and
  // gradedCapacityMB. 0 when no block is left.
  int ApplyCapacityLimit(PortRecord* port);
  // +101 := the table page (cfgAddress + 14, + 1 for half-page mode 1). 0
  // without a configuration block.
  int SetBadTBAddr(uint8_t halfPage);
  // The area map of the user sectors (capacity blocks) and the chip fields.
  // 0 when the settings give no map that fits the disk.
  int SetPartitionLayout(PortRecord* port);

  // ---- the image ----
  // min(codeSectors, 39) sectors of code at image byte 2048. 0 without image.
  int SetXRAMCode();
  // 17 random GUIDs at image bytes 0..271, then bytes 16..263 enciphered under
  // bytes 0..15 into 264..511. 0 without image, GUID or cipher.
  int EncryptConfigtableHead();
  // The 53-byte boot record at page cfgPageInBlock of the image. 0 without
  // image or configuration blocks.
  int SetBootConfig(uint32_t n, uint8_t halfPage);
  // Fills record[0..52] (the image's layout) from its fields.
  static void BuildBootRecord(uint8_t* record, const uint8_t* code, uint32_t codeSectors,
                              uint32_t copyPage, uint8_t copyPages, uint8_t copySectorsPerPage,
                              uint8_t copyStep);
  // The level rows into the image (no caller in the flow), each inside it.
  int CopyLevelsToImage(const PortRecord* geometry);

  // ---- writing the configuration ----
  // The image to the configuration block, the code copy, the password sector
  // and (family 0) the table into controller RAM; the logic switched off
  // while the blocks are written. 1/0.
  int WriteCfg(PortMessageSink* hwnd, PortRecord* port);
  // Family 1: the image pages by sectors a page (1, 4, 8, other). 1/0.
  int WriteCfgPages(PortRecord* port);
  // Family 1: the code, 3 sectors a page, in the second block. 1/0.
  int WriteCodeCopy(PortRecord* port);
  // PASS_WORD enciphered into one sector at passwordSectorAddress. 1/0.
  int WritePasswordSector(PortRecord* port);
  // Family 0: the first 501 table bytes over the table in controller RAM
  // (read-only marks of the areas cleared first). 1/0.
  int WriteParamsToRAM(Handle h, const PortRecord* port);

  // ---- accessors ----
  uint32_t GetPasswordSectorAddress() const { return passwordSectorAddress; }
  uint32_t GetCodeSectors() const { return codeSectors; }
  uint32_t GetCapacity() const { return capacity; }
  uint32_t GetAreaStart(uint32_t i) const;
  // The area's size (last sector + 1; 0 for an area that is not there).
  uint32_t GetAreaEnd(uint32_t i) const;
  uint32_t GetGoodBlocksAtLevel2() const { return badTable.GetGoodAtLevel(2); }
  // Area 0 (1) placed at its start (0xBC) and presented (0xBF from 0xFF). 1/0.
  int SetDiskArea0(Handle h);
  int SetDiskArea1(Handle h);

  // ---- without a caller in the flow ----
  // A random serial into usbSerial. 1/0.
  int MakeRandomSerial(PortRecord* port);
  // The 16 serial bytes of the table in controller RAM. 1/0.
  int ReadDeviceSerial(Handle h, uint8_t* out16);
  // 0xB9 with the plane mode for the parameters (doubling on); family 1 then
  // downloads the image's code again. 1/0.
  int SendFlashParamsAndCode(Handle h, PortRecord* port);
  // planeModeForParams: the plane mode, or 0 when more than 1 % of the
  // capacity is bad at the ECC limit. 1.
  int SetPlaneModeForParams(const PortRecord* port);
  // 0xB9 as the scan step sends it, then the levels from the stored results.
  int ReadFlashParamsAndScan(PortRecord* port);
  // The code into "LOG\<time>_FlyCodeData<index>.bin". 1/0.
  int DumpFlyCodeData(int index);
  uint32_t GetPlaneModeForParams() const { return planeModeForParams; }
  // The step the object has without a body.
  int EmptyCfgStep() const { return 1; }
  // Per chip a row of 512 pages where its scan results are kept; all ones =
  // none. Allocated on first use.
  uint32_t* ScanDirectory();

 protected:
  struct DownloadOptions {
    bool clearByte560;  // in the copy sent
    bool checkEach;     // any failed command fails the download
    bool readInfo;      // 0xA1 once the code runs
  };
  // Prepare, download, read back and compare, start: the one download of
  // code into controller RAM (1 to 64 sectors). 1 when it runs.
  int DownloadCode(Handle h, const uint8_t* code, uint32_t sectors, DownloadOptions options);

  // 0xB9 with the record's geometry and timing, byte 6 = 0.
  int SendFlashGeometry(Handle h, const PortRecord* port, uint8_t planeFlag, uint8_t doubling);
  // Where the page writers put things.
  uint8_t CfgChip() const { return static_cast<uint8_t>(badTable.GetCfgAddress() >> 24); }
  uint32_t CfgPage(uint32_t page) const;  // page of the configuration block, chip in the top byte
  uint32_t SecondPage(uint32_t page) const;  // page of the code-copy block, likewise
  uint8_t EccModeOf(const PortRecord* port) const;
  // n sectors from data at a page on the configuration chip (0xB4); with
  // verify, read back and compared (a difference switches the logic back on).
  int WritePage(Handle h, uint32_t address, const uint8_t* data, uint16_t sectors, bool verify);
  int WritePages1(PortRecord* port);
  int WritePagesOf4(PortRecord* port, bool check, bool verify, bool halfOffsetPage0);
  int WriteFamily0(PortRecord* port);
  // The user sectors of the area map: capacity blocks of pageOfBlock x
  // sectorsPerPage sectors (halved for scanLevel 21).
  static uint64_t AreaBlockSectors(const PortRecord* port);

  CBadTableImage badTable;
  CXRAMImage xram;
  std::vector<uint8_t> codeBuffer;
  uint8_t* geometry;    // codeBuffer + 561
  uint8_t* paramTable;  // codeBuffer + 572
  std::unique_ptr<uint8_t[]> image;
  uint32_t imageSectors = 0;
  uint32_t capacity = 0;
  uint32_t passwordSectorAddress = kNone;
  uint32_t planeModeForParams = 0;
  uint32_t codeSectors = 0;
  // What CreateImage was given: the code-copy layout of the boot record
  // follows the family's page writer.
  uint32_t imageSectorsPerPage = 0;
  // Zone state, on the heap while a production needs it.
  std::unique_ptr<uint8_t[]> workPage;         // 4096
  std::unique_ptr<uint8_t[]> zoneTables;       // kMaxZones x kZoneTableBytes
  std::unique_ptr<uint8_t[]> pageBitmaps;      // kMaxZones x kZoneBufferBytes
  std::unique_ptr<uint8_t[]> badFill;          // kMaxZones x kZoneBufferBytes
  uint8_t zonePageOffsets[kMaxZones][kZonePageOffsets] = {};
  std::vector<uint32_t> scanDirectory;         // 4096 entries
};
