#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "device/portmessagesink.h"
#include "device/portrecord.h"
#include "device/vh128cmd.h"
#include "firstfamily/randnum.h"

// The first family's bad-block bookkeeping: one error value per flash page
// (scanData) and one level byte per block (levelTable), turned into block
// levels and a histogram; the search for the configuration block and the
// reservation of good blocks; the bad-block table that goes into the
// configuration image. Detection uses one to read back the parameter table a
// produced disk keeps in its controller memory.
//
// "geometry" is the port record's flash block (sectorsPerPage, pageOfBlock,
// blockOfChips, chipsNum, planeMode); counts go back into the record. Steps
// return 1 or 0; every device command goes to the handle given or the
// record's hDevice.
class CBadTableImage : public CVH128CMD {
 public:
  static constexpr uint32_t kNone = 0xFFFFFFFFu;
  // Configuration pages probed: 8 groups of 512, the step doubling per group.
  static constexpr uint32_t kCandidatePages = 4096;
  // The read-back covers the FlashGeometry block (11 bytes at 561) and the
  // DeviceParamTable behind it.
  static constexpr uint32_t kReadBackAddress = 561;
  static constexpr uint16_t kReadBackSectors = 3;
  static constexpr uint32_t kGeometryBytes = 11;
  // The sector list the record keeps from a device.
  static constexpr uint8_t kMaxDevSectors = 16;

  // The tables: a row of 65536 level bytes and 2 MB of page values per chip.
  static constexpr uint32_t kMaxChips = 4;
  static constexpr uint32_t kRowBlocks = 65536;
  static constexpr uint32_t kRowPages = 2097152;
  static constexpr uint32_t kLevelTableBytes = kMaxChips * kRowBlocks;
  static constexpr uint32_t kScanDataBytes = kMaxChips * kRowPages;
  static constexpr uint32_t kLevels = 24;
  // Level byte: bit 7 = bad or taken for a system use; 239 = found bad by a
  // marker (above any limit, bit 7 clear).
  static constexpr uint8_t kTaken = 0x80;
  static constexpr uint8_t kFoundBad = 239;
  // Page values of 208 and more never raise a block's level.
  static constexpr uint8_t kUncountedValue = 208;

  // Stored scan results: units of 4 KB, a directory of 512 entries per chip.
  static constexpr uint32_t kUnitBytes = 4096;
  static constexpr uint32_t kRowEntries = kRowPages / kUnitBytes;
  static constexpr uint32_t kDirectoryEntries = kMaxChips * kRowEntries;
  static constexpr uint32_t kDirectoryTag = 0xEEEEEEEEu;
  static constexpr uint32_t kScanDataTag = 0xFFFFFFFFu;

  // The bad-block table inside the configuration image.
  static constexpr uint32_t kRecordsAt = 0x7000;
  static constexpr uint32_t kMaxRecords = 256;
  static constexpr uint32_t kBitmapAt = 0x7800;
  static constexpr uint32_t kBitmapChipBytes = 2048;
  static constexpr uint32_t kTableEnd = kBitmapAt + kMaxChips * kBitmapChipBytes;
  static constexpr uint32_t kTableChipBlocks = kBitmapChipBytes * 8;

  // Table bytes 156..161 of the last read-back (first-family steps only).
  struct ReadBackParams {
    uint8_t singleSectorPage = 0;
    uint8_t busWidth = 0;
    uint8_t eccModeUsed = 0;
    uint8_t fcCycle = 0;
    uint8_t fcRdSim = 0;
    uint8_t fcUerDatCnt = 0;
  };

  CBadTableImage();
  ~CBadTableImage() override;
  CBadTableImage(const CBadTableImage&) = delete;
  CBadTableImage& operator=(const CBadTableImage&) = delete;

  // ---- read-back (detection) ----
  // Reads FlashGeometry and DeviceParamTable from the controller memory of
  // record->hDevice into the record (and the table location and parameter
  // bytes into this object). 1 read and filled; 0 the read failed, the record
  // untouched.
  int ReadDeviceInfo(PortRecord* record);
  // Frees the level table and the scan data.
  void FreeTables();

  // BE32 at table byte 101 of the last read-back; kNone before one.
  uint32_t GetBadTableLocation() const { return badTableLocation; }
  const ReadBackParams& GetReadBackParams() const { return params; }
  uint32_t GetCandidatePage(uint32_t i) const {
    return i < kCandidatePages ? candidatePages[i] : kNone;
  }

  // ---- set-up and access ----
  // totalBlocks and both tables, zeroed. 0 for a geometry the tables cannot
  // hold: 1..4 chips, 1..65536 blocks of at most 2 MB of pages a chip, and
  // sectors and pages a page and a block.
  int Init(const PortRecord* geometry);
  int AllocTables();
  // Family 1 probes one page lower at every odd-indexed candidate; the
  // lowering is applied once, however often this is called.
  void AdjustCandidatePages(int8_t familyByte);
  // The first bytes of a table (at most its size); 0 without tables.
  int CopyLevelTable(uint8_t* dest, uint32_t bytes) const;
  int CopyScanData(uint8_t* dest, uint32_t bytes) const;
  uint32_t GetLevelTableSectors() const { return levelTableSectors; }
  // The level byte of a block; null without tables or outside them.
  uint8_t* GetLevelRow(uint32_t chip, uint32_t block);
  // The page values of a block; null without tables or outside them.
  const uint8_t* GetPageValues(uint32_t chip, uint32_t block, uint32_t pageOfBlock) const;
  uint8_t* GetPageValues(uint32_t chip, uint32_t block, uint32_t pageOfBlock);
  // histogram[k], totalBlocks - histogram[k]; all ones for k >= 24.
  uint32_t GetHistogram(uint32_t k) const;
  uint32_t GetGoodAtLevel(uint32_t k) const;
  uint32_t GetPassHistogram(uint32_t k) const { return k < kLevels ? passHistogram[k] : kNone; }
  void BumpHistogram();
  uint32_t GetTotalBlocks() const { return totalBlocks; }
  uint32_t GetCfgPageInBlock() const { return cfgPageInBlock; }
  uint32_t GetCfgAddress() const { return cfgAddress; }
  uint32_t GetCfgBlock() const { return cfgBlock; }
  uint32_t GetSecondPageAddress() const { return secondPageAddress; }
  uint32_t GetSecondBlock() const { return secondBlock; }
  uint32_t GetSpareWord() const { return spareWord; }
  uint32_t GetOldCfgFirstPage() const { return oldCfgFirstPage; }
  uint32_t GetOldCfgAddress() const { return oldCfgAddress; }
  uint32_t GetOldPasswordPage() const { return oldPasswordPage; }
  uint32_t GetOldRunStart() const { return oldRunStart; }
  uint8_t GetOldRunLength() const { return oldRunLength; }
  uint32_t GetOldSecondPage() const { return oldSecondPage; }
  uint32_t GetResultDirPage(int i) const { return i == 0 || i == 1 ? resultDirPages[i] : kNone; }
  // Usable blocks of each chip as the last BuildTableImage counted them,
  // unclipped (the record's 16-bit field saturates); entry chipsNum = total.
  uint32_t GetChipUsableBlocksWide(uint32_t i) const { return i < 5 ? chipUsableBlocksWide[i] : 0; }
  // 0xEC with the six bytes (CDB bytes 1..6 = b1, b2, b4, b5, b3, b6).
  int SetScanParams(Handle h, uint8_t b1, uint8_t b2, uint8_t b3, uint8_t b4, uint8_t b5,
                    uint8_t b6);
  // Operations of the object that do nothing.
  int EmptyStep() const { return 1; }
  int EmptyCheck() const { return 0; }
  uint32_t EmptyLimit() const { return 0xFFFF; }

  // ---- levels and scan results ----
  // The scan results a produced disk stores: the two directory pages
  // (record->resultDirPages, 0xE1 tag 0xEEEEEEEE) into directory (2048
  // entries), then each entry's 4 KB unit (tag 0xFFFFFFFF) into the scan data;
  // entries with the top byte 0xFF leave their unit 0xFF. 0 without directory
  // pages (nothing sent), without tables, or at the first failed read.
  int ReadScanResults(PortRecord* port, uint32_t* directory);
  int LevelsFromDeviceScan(PortRecord* port, uint32_t* directory);
  // Each block's level raised to its highest page value; the histogram anew.
  int LevelsFromScanData(Handle h, const PortRecord* geometry);
  // As LevelsFromScanData, with each block's erase status (0xB0): an odd one
  // makes the block bad (level and page values 239), 0 fails; levels below
  // eccCnt become 0; badBlockCount follows the histogram. Progress "*%d" at
  // every 64th block.
  int LevelsKeepingTable(Handle h, PortRecord* geometry, PortMessageSink* hwnd, uint32_t portIndex,
                         uint32_t eccCnt);
  // The scan of a device without a kept table: this family has none (0).
  int ScanFlash(Handle h, PortRecord* geometry, PortMessageSink* hwnd, uint32_t portIndex,
                uint32_t eccCnt);
  int ReportScanDone(Handle h, uint32_t scanLevel, const PortRecord* geometry,
                     PortMessageSink* hwnd, uint32_t portIndex, uint32_t eccCnt);
  // Level = highest page value below 208; bit 7 when fewer pages than the
  // rule asks are at most eccCnt (rule 1, 2, 3: half, a quarter, an eighth;
  // else all).
  int ComputeBlockLevels(const PortRecord* port, uint32_t rule, uint32_t eccCnt);
  // passHistogram[k] = blocks (or plane pairs, counted twice) of level <= k, k < 8.
  int CountPassLevels(const PortRecord* port);
  // Two or four chips worked as planes: the levels of a chip pair add up
  // (saturating) and both keep the sum.
  int MergePlaneLevels(const PortRecord* geometry);
  // Every block's erase status (0xB0): odd = bad; histogram and badBlockCount.
  int ReadBlockMarkers(Handle h, PortRecord* geometry, PortMessageSink* hwnd, uint32_t portIndex,
                       uint32_t eccCnt);
  // 1 when the bad blocks at eccCnt are within BAD_BLOCK_STRESS per cent.
  int CheckBadBlockStress(const PortRecord* port) const;

  // ---- a configuration left on the device ----
  // The first boot record at a candidate page, chip by chip: *firstPage = the
  // first page of its block when below 0x10000, else kNone (also when there is
  // none). 1 searched; 0 a read failed.
  int FindOldBootRecord(PortRecord* port, uint32_t* firstPage);
  // The old configuration's addresses and, with reserveBadBlockTable, its
  // good-block bitmap as levels (0 good, 239 not). 1/0.
  int LoadOldConfig(PortRecord* port);

  // ---- reservation and the table ----
  // The configuration block (the device's 0xBA answer first, else the
  // candidates) and the block of the code copy, both taken (bit 7). 1/0.
  int FindConfigBlocks(Handle h, const PortRecord* geometry, uint32_t maxLevel);
  // The first block of level <= maxLevel, taken; its page address (chip in
  // the top byte) or kNone.
  uint32_t ReserveGoodBlock(const PortRecord* geometry, uint32_t maxLevel);
  // n consecutive blocks of level <= maxLevel on one chip, taken; parameter
  // table +148 (BE32 first page) and +152 (length, halved for plane pairs).
  // Without such a run the longest shorter one is taken and the result is 0.
  int ReserveGoodRun(uint32_t n, const PortRecord* geometry, uint32_t spare, uint8_t* paramTable,
                     uint32_t maxLevel);
  // Run records at 0x7000 and the good-block bitmap at 0x7800 of an image of
  // imageBytes; the usable blocks (0 when the image or a chip is too large
  // for the table). Fills chipFirstRun and chipUsableBlocks of the record.
  uint32_t BuildTableImage(uint8_t* image, uint32_t imageBytes, PortRecord* port);
  // "LOG\BadBlkTable_<time>.txt": the level byte of every block. 1/0.
  int WriteTableLog(uint32_t spare, const PortRecord* geometry);

  // ---- scan passes (badtableimage_passes*.cpp) ----
  // The family's catalogue of host-driven scans and debugging tests; no
  // production step runs them. Each fills scanData, the levels and the
  // histogram of the blocks of every chip (at most 65536 a chip) and keeps
  // badBlockCount at histogram[eccCnt]; 1 done, 0 at the first failed command
  // or a 0 erase status. Progress goes to hwnd when given.
  //
  // Device-side patterns, 16 blocks a command, error values read back:
  int ScanWithErrorData(Handle h, PortRecord* geometry, PortMessageSink* hwnd, uint32_t portIndex,
                        uint32_t eccCnt);
  int ScanWithErrorDataShuffled(Handle h, PortRecord* geometry, PortMessageSink* hwnd,
                                uint32_t portIndex, uint32_t eccCnt);
  int ScanWithPageRead(Handle h, PortRecord* geometry, PortMessageSink* hwnd, uint32_t portIndex,
                       uint32_t eccCnt);
  int ScanWithExactRead(Handle h, PortRecord* geometry, PortMessageSink* hwnd, uint32_t portIndex,
                        uint32_t eccCnt);
  int ScanThreePhases(Handle h, PortRecord* geometry, PortMessageSink* hwnd, uint32_t portIndex,
                      uint32_t eccCnt);
  int ScanEightPatterns(Handle h, PortRecord* geometry, PortMessageSink* hwnd, uint32_t portIndex,
                        uint32_t eccCnt);
  // Random pages, block by block (levels counted in entries 0..7):
  int ScanRandomPage(Handle h, PortRecord* geometry, PortMessageSink* hwnd, uint32_t portIndex,
                     uint32_t eccCnt);
  int ScanRandomPageTwoPass(Handle h, PortRecord* geometry, PortMessageSink* hwnd,
                            uint32_t portIndex, uint32_t eccCnt);
  int ScanRandomPageSeeded(Handle h, PortRecord* geometry, PortMessageSink* hwnd,
                           uint32_t portIndex, uint32_t eccCnt);
  int ScanSeededNoData(Handle h, PortRecord* geometry, PortMessageSink* hwnd, uint32_t portIndex,
                       uint32_t eccCnt);
  int ScanModePattern(Handle h, PortRecord* geometry, PortMessageSink* hwnd, uint32_t portIndex,
                      uint32_t eccCnt);
  // Factory markers, erase statuses and host data:
  int ScanFactoryMarks(Handle h, PortRecord* geometry, PortMessageSink* hwnd, uint32_t portIndex,
                       uint32_t eccCnt);
  int ScanMarkersOnly(Handle h, PortRecord* geometry, PortMessageSink* hwnd, uint32_t portIndex,
                      uint32_t eccCnt);
  int ScanMarkersWithLevels(Handle h, PortRecord* geometry, PortMessageSink* hwnd,
                            uint32_t portIndex, uint32_t eccCnt);
  int ScanRandomOrder(Handle h, PortRecord* geometry, PortMessageSink* hwnd, uint32_t portIndex,
                      uint32_t eccCnt);
  int ScanCopyPairs(Handle h, PortRecord* geometry, PortMessageSink* hwnd, uint32_t portIndex,
                    uint32_t eccCnt);
  // Debugging tests: their finding goes to the operator as a notice and to
  // dump files; they return 1 when the flash answered.
  int TestBlocksWithDumps(Handle h, PortRecord* geometry, PortMessageSink* hwnd,
                          uint32_t portIndex, uint32_t eccCnt);
  int FindMismatch(Handle h, PortRecord* geometry, PortMessageSink* hwnd, uint32_t portIndex,
                   uint32_t eccCnt);
  void ClearPageCounts();
  // "LOG\<time>_ReadData.bin" (isRead) or "..._WriteData.bin": sectors x 512
  // bytes of data. 1/0.
  int DumpBlockData(const uint8_t* data, uint32_t sectors, bool isRead);
  uint32_t GetPageBadCount(uint32_t k) const { return k < kLevels ? pageBadCount[k] : kNone; }
  uint32_t GetPageGoodCount(uint32_t k) const { return k < kLevels ? pageGoodCount[k] : kNone; }
  // Seed and mode marker of ScanRandomPageSeeded.
  void SetPassSeed(uint32_t seed, uint8_t marker) {
    passSeed = seed;
    passMarker = marker;
  }

 protected:
  // Big-endian fields of the tables and records, at any alignment.
  static uint32_t LoadBE32(const uint8_t* p);
  static void StoreBE32(uint8_t* p, uint32_t value);
  static void StoreBE16(uint8_t* p, uint32_t value);
  // The stored scan results of one chip: 4 KB units, the last one partial.
  static uint32_t UnitsPerChip(const PortRecord* geometry);
  static bool GeometryFits(const PortRecord* geometry);
  bool TablesFit(const PortRecord* geometry) const;
  uint32_t CountAtLimit(uint32_t eccCnt) const;
  void CountLevels(uint8_t level);
  // An odd 0xB0 status: the block is bad as a marker makes it.
  void MarkFoundBad(uint32_t chip, uint32_t block, uint32_t pageOfBlock);
  // Shared by LevelsKeepingTable and ReadBlockMarkers: per block the erase
  // status, then levels, histogram and progress.
  int WalkWithStatus(Handle h, PortRecord* geometry, PortMessageSink* hwnd, uint32_t portIndex,
                     uint32_t eccCnt, bool fromScanData);
  void SendProgress(PortMessageSink* hwnd, uint32_t portIndex, uint32_t eccCnt, int percent) const;
  void TakeSecondBlock(uint32_t chip, uint32_t block, uint32_t pageOfBlock);
  bool TakeRun(uint32_t n, const PortRecord* geometry, uint8_t* paramTable, uint32_t maxLevel);

  // The scan passes' frame (badtableimage_passes.cpp).
  struct Pass;
  bool StartPass(Pass& p, Handle h, PortRecord* g, PortMessageSink* hwnd, uint32_t portIndex,
                 uint32_t eccCnt);
  void JudgePage(uint32_t chip, uint32_t block, uint32_t pageOfBlock, uint32_t page, uint8_t v);
  void JudgeBlock(const Pass& p, uint32_t chip, uint32_t block, uint32_t levels = kLevels);
  void MarkPassBad(const Pass& p, uint32_t chip, uint32_t block);
  void PassProgress(const Pass& p, const std::string& text, int percent) const;
  std::string StarText(const Pass& p) const;
  std::string HistogramText(uint32_t entries, bool trailingBlank) const;
  int GroupScan(const Pass& p, int kind);
  int ReadGroupValues(const Pass& p, int kind, uint32_t chip, uint32_t first, uint32_t n,
                      uint8_t* values);
  int ReadPageValues(const Pass& p, uint32_t chip, uint32_t block, uint8_t* values);
  int MarkersAndSeededReads(const Pass& p, uint8_t* oddStatus);
  int RandomPageScan(const Pass& p, int kind);
  int FactoryMarks(const Pass& p);
  int MarkerScan(const Pass& p, int kind);
  int RandomOrder(const Pass& p);
  int CopyPairs(const Pass& p);
  int BlocksWithDumps(const Pass& p);
  int MismatchSearch(const Pass& p);
  // Erase statuses of n blocks from block (chip): 0 failed or a 0 status.
  int ReadStatuses(const Pass& p, uint32_t chip, uint32_t block, uint32_t n, uint8_t* out);
  // Host data over the first sectors of a block and back.
  int WriteBlockData(const Pass& p, uint32_t chip, uint32_t block, const uint8_t* data,
                     uint32_t sectors);
  int ReadBlockData(const Pass& p, uint32_t chip, uint32_t block, uint8_t* data, uint32_t sectors,
                    bool b5 = false);
  void FillRandom(uint8_t* data, size_t bytes);

  CRandNum randNum;
  uint32_t passSeed = 0x12345678u;
  uint8_t passMarker = 0;

  std::unique_ptr<uint8_t[]> levelTable;  // kLevelTableBytes
  std::unique_ptr<uint8_t[]> scanData;    // kScanDataBytes
  uint32_t levelTableSectors = 0;
  uint32_t histogram[kLevels] = {};
  uint32_t passHistogram[kLevels] = {};
  uint32_t pageBadCount[kLevels] = {};
  uint32_t pageGoodCount[kLevels] = {};
  uint32_t totalBlocks = 0;
  uint32_t cfgPageInBlock = 0;
  uint32_t cfgAddress = 0;
  uint32_t cfgBlock = kNone;
  uint32_t oldCfgFirstPage = kNone;
  uint32_t spareWord = 0;  // no operation writes it
  uint32_t secondPageAddress = kNone;
  uint32_t secondBlock = kNone;
  uint32_t oldCfgAddress = kNone;
  uint32_t oldPasswordPage = kNone;
  uint32_t oldRunStart = kNone;
  uint8_t oldRunLength = 0;
  uint32_t oldSecondPage = kNone;
  uint32_t resultDirPages[2] = {kNone, kNone};
  std::vector<uint32_t> candidatePages;
  bool candidatesLowered = false;
  uint32_t chipUsableBlocksWide[5] = {};
  uint32_t badTableLocation = kNone;
  ReadBackParams params;
};
