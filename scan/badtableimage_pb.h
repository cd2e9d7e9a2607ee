#pragma once
#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "device/inifile.h"
#include "device/portrecord.h"
#include "device/vh128cmd_pb.h"

class PortMessageSink;

// What one production learns about the NAND flash of one device: the error
// byte of every page after the device-side scan, a status byte per block, the
// per-level bad-block counts, the page list and the working copy of the
// on-flash bad-block table. One object per production, owned by the worker.
//
// Operations return 0 on success, -1 for a bad argument, -2/-3 where a named
// step fails, and otherwise the source line of the failing step.
class CBadTableImage_PB : public CVH128CMD_PB {
 public:
  // Block status values.
  static constexpr uint8_t kStatusTaken = 0x80;
  static constexpr uint8_t kStatusAbove24 = 0x8F;
  static constexpr uint8_t kStatusReservedList = 0x90;
  static constexpr uint8_t kStatusSystem = 0xF0;
  static constexpr uint8_t kStatusBad = 0xFF;

  static constexpr uint32_t kTableImageBytes = 1960;
  static constexpr uint32_t kMaxPagesPerBlock = 256;
  static constexpr uint32_t kMaxChips = 4;
  static constexpr uint32_t kMaxBlocks = 0x10000;
  static constexpr uint32_t kLevelCount = 26;
  static constexpr uint32_t kMaxLevel = 24;  // highest index a threshold may take in levelCounts
  static constexpr uint8_t kAllChips = 0x8F;  // chip byte: act on every chip
  static constexpr uint32_t kTableVersion = 0x20091201;

  CBadTableImage_PB();
  ~CBadTableImage_PB() override;
  CBadTableImage_PB(const CBadTableImage_PB&) = delete;
  CBadTableImage_PB& operator=(const CBadTableImage_PB&) = delete;

  // ---- working state ----------------------------------------------------
  // scores[die][block][page]: one contiguous allocation of chips x blocks x
  // realPageOfBlock bytes, row (d, b) at ((d x blocks) + b) x realPageOfBlock.
  uint8_t*** scores = nullptr;
  uint8_t tableImage[kTableImageBytes];
  uint8_t pageList[256];
  uint16_t pageListLength = 0;
  uint8_t pageBuffers[10240];
  // blockStatus[die][block]: one contiguous allocation of chips x blocks.
  uint8_t** blockStatus = nullptr;
  uint32_t tableBlock = 0xFFFFFFFF;  // page address of the table image's first page
  uint8_t tableChip = 0xFF;
  uint32_t tableCopyBlock = 0xFFFFFFFF;  // first page of the table block itself
  uint8_t tableCopyChip = 0xFF;
  uint8_t reservedBlocks[256];
  uint32_t reservedCount = 0;
  uint8_t reservedDie = 0;
  uint32_t dieCount = 0;
  uint32_t eccInfo = 0;
  uint32_t levelCounts[kLevelCount];
  uint8_t scanKey[256];
  uint8_t modelPageMap[256];
  uint32_t sectorFirmwareChanged = 0;
  CIniFile settings;
  uint32_t adjustSectorMap = 0;
  std::vector<uint8_t> workBuffer;  // 8192 bytes
  uint32_t sampleSectors = 0;
  // Per-block skip flags of the block scan (blockOfChips bytes): 1 = the block
  // failed its first erase and gets no test write.
  std::vector<uint8_t> skipFlags;

  // Geometry the tables were allocated for (0 when none).
  uint32_t allocChips = 0;
  uint32_t allocBlocks = 0;
  uint32_t allocRowPages = 0;  // realPageOfBlock

  // ---- little-endian fields inside tableImage --------------------------
  uint32_t ImageU32(uint32_t offset) const {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | tableImage[offset + i];
    return v;
  }
  void SetImageU32(uint32_t offset, uint32_t v) {
    for (int i = 0; i < 4; ++i) tableImage[offset + i] = static_cast<uint8_t>(v >> (8 * i));
  }
  uint16_t ImageU16(uint32_t offset) const {
    return static_cast<uint16_t>(tableImage[offset] | (tableImage[offset + 1] << 8));
  }
  void SetImageU16(uint32_t offset, uint16_t v) {
    tableImage[offset] = static_cast<uint8_t>(v);
    tableImage[offset + 1] = static_cast<uint8_t>(v >> 8);
  }
  uint32_t TableVersion() const { return ImageU32(0); }
  uint32_t PageListAnchor() const { return ImageU32(540); }
  void SetPageListAnchor(uint32_t v) { SetImageU32(540, v); }
  uint32_t TableLocationWord() const { return ImageU32(544); }
  void SetTableLocationWord(uint32_t v) { SetImageU32(544, v); }
  uint32_t ModelFlag() const { return ImageU32(548); }
  void SetModelFlag(uint32_t v) { SetImageU32(548, v); }
  uint8_t* SectorList() { return tableImage + 821; }  // 16 bytes
  uint8_t SectorListCount() const { return tableImage[837]; }
  void SetSectorListCount(uint8_t n) { tableImage[837] = n; }

  // ---- tables and accessors ---------------------------------------------
  // 1 = allocated for the port's geometry; 0 = refused (geometry out of range)
  // or out of memory. The production turns 0 into -1000.
  int AllocTables(const PortRecord* geometry);
  void FreeTables();
  int SendFlashParams(platform::DiskHandle handle, uint8_t b1, uint8_t b2, uint8_t b3, uint8_t b4,
                      uint8_t b5, uint8_t b6);
  int GetTableImage(uint8_t* out);
  int GetPageListAndAnchor(uint8_t* out, uint16_t* length, uint32_t* anchor);
  int GetPageListLength(uint16_t* length);
  int GetTableLocation(uint8_t* chip, uint32_t* block);
  void SetEccInfo(const uint32_t* value);
  int NextGoodBlock(PortRecord* port, uint32_t* die, uint32_t* block);
  int ReserveGoodBlock(const PortRecord* geometry, uint32_t threshold, uint32_t* address);
  int CountBadBlocksWithMap(PortRecord* port, const uint8_t* map, uint32_t mapLength,
                            uint32_t* count);

  // ---- format modes and scan passes --------------------------------------
  int RunScan(PortMessageSink* hwnd, PortRecord* port);
  int FormatByMode(PortMessageSink* hwnd, PortRecord* port);
  int LowLevelFormat(PortRecord* port, PortMessageSink* hwnd, int finalPass);
  // 0xEC with the ECC mode and the scan options of the format mode. 0, or -2
  // when the device refused it: the scan passes go on regardless, but a write
  // of the system area or the table must not, since the mode it is read
  // back with would not be the one the boot ROM or the firmware reads.
  int SetFlashParams(PortRecord* port, uint8_t eccByte, uint8_t cacheFlag, uint8_t testFlag,
                     uint8_t busByte);
  int ScanAndCount(PortMessageSink* hwnd, PortRecord* port);
  int MarkerScan(PortMessageSink* hwnd, PortRecord* port);
  int QuickScan(PortMessageSink* hwnd, PortRecord* port);
  int StatusScan(PortRecord* port, PortMessageSink* hwnd);
  int ScanWithTestModel(PortMessageSink* hwnd, PortRecord* port);

  // ---- block scan ---------------------------------------------------------
  int ScanBlocks(PortMessageSink* hwnd, PortRecord* port, const uint8_t* pageFlags,
                 uint32_t flagCount, int oneSector);
  int SendScanKey(PortRecord* port, const uint8_t* pageFlags, uint32_t flagCount);
  int DecodeScanResults(PortRecord* port);
  // Defined with the sample scan. buffer: chips x sampleCount x
  // realPageOfBlock x sectors bytes.
  int DecodeSectorScores(PortRecord* port, uint32_t sampleCount, uint32_t sectors,
                         uint8_t* buffer);
  int ScoresFromSectors(PortRecord* port, uint32_t sampleCount, const uint8_t* pageFlags,
                        const uint8_t* buffer, uint32_t sectors);
  int WritePatternPass(PortMessageSink* hwnd, const uint8_t* pageFlags, PortRecord* port);
  int ReadPagePass(PortMessageSink* hwnd, const uint8_t* pageFlags, PortRecord* port);
  int TuneThresholdFromHistogram(const uint8_t* pageFlags, PortRecord* port);
  int ApplySectorCount(PortRecord* port);
  int ClearReservedMarks(PortRecord* port);
  int CountGoodWithMap(PortRecord* port, const uint8_t* pageMap, uint32_t mapLength,
                       uint32_t* goodBlocks, uint32_t* goodPages, uint32_t* mapPages);
  // record: a 194-byte GDATA record (kind at 0, lists at 1, 65, 129, length at 193).
  int ApplyPagePairs(const uint8_t* record, const uint8_t* map, uint32_t mapLength,
                     uint32_t threshold, uint8_t* out, uint32_t outLength);
  // Marks in copy (copyLength bytes) the partner of every listed page whose
  // map value (mapLength bytes) is above the threshold.
  int ApplyPagePairMap(const uint8_t* first, const uint8_t* partner, uint32_t listLength,
                       const uint8_t* map, uint32_t mapLength, uint32_t threshold,
                       uint8_t* copy, uint32_t copyLength);

  // ---- scan firmware and ECC limits ---------------------------------------
  int LoadScanCode(PortRecord* port, int threeSectors);
  // Relative path of the scan firmware for the port ("" = none).
  static const char* ScanCodePath(const PortRecord* port, int threeSectors);
  int SetErrorThreshold(PortRecord* port);
  int GetErrorLimit(PortRecord* port);
  void TuneThreshold15(PortRecord* port);
  void TuneThreshold23(PortRecord* port);
  // The threshold tuning that precedes a scan (by eccMode).
  void TuneThresholdForScan(PortRecord* port);

  // ---- histogram and log --------------------------------------------------
  int ReportEccHistogram(PortMessageSink* hwnd, PortRecord* port, int final);
  void WriteBadBlockLog(PortRecord* port);

  // ---- page-usage models --------------------------------------------------
  // MTDATA.bin: records of a model id (byte 0) and its page map (1..256);
  // GDATA.bin: records of a cell group (byte 0), three page lists of 64 bytes
  // at 1, 65 and 129 and their length at 193. Both files are scrambled.
  static constexpr uint32_t kMdRecordBytes = 257;
  static constexpr uint32_t kGDataRecordBytes = 194;
  static constexpr uint32_t kSampleBlocks = 32;
  // A loaded MTDATA record: the 257 unscrambled bytes and 7 zero bytes.
  using MdRecord = std::array<uint8_t, 264>;
  // The working record of one candidate model.
  struct ModelRecord {
    uint8_t id = 0;
    uint8_t pageMap[256] = {};  // 0 = page used
    uint32_t usablePages = 0;   // pages the map leaves in use, as the sample test counts them
    uint32_t mode = 0;          // test group of the mode-first strategy
    uint32_t requiredPercent = 80;
    uint32_t scoreA = 0;        // good pages of the sample with the page map
    uint32_t scoreB = 0;        // usable-sector figure of the sample with a sector map
    uint32_t flag = 0;          // modelFlag when chosen
    uint8_t sectorList[16] = {};  // sector map of the sample (0 = sector used)
    uint8_t sectorCount = 0;
    uint8_t sectorPageMap[256] = {};
  };
  using ModelMap = std::map<uint8_t, ModelRecord>;  // by id: ascending id order

  // XOR with the program's scramble table (at most 257 bytes); scrambling is
  // the same operation. 0, -1 for a missing buffer.
  static int UnscrambleMdChunk(const uint8_t* chunk, uint32_t length, uint8_t* out,
                               uint32_t* outLength);
  // The first record of each wanted id, in file order, from "ENCRYPT\MD\"
  // fileName. 0 when at least one matched.
  static int ReadMdFile(const char* fileName, const uint8_t* ids, uint32_t idCount,
                        std::vector<MdRecord>& records);
  // -1 for a missing buffer or a length below 1, else 0 (at most 194 bytes).
  static int UnscrambleGDataRecord(const uint8_t* in, const uint32_t* length, uint8_t* out);
  // The 194-byte GDATA record whose byte 0 is *index. The one reader of GDATA.bin.
  static int ReadGDataRecord(const uint32_t* index, uint8_t* out);
  // A working record from its MTDATA record and the model table.
  static void MakeModelRecord(const MdRecord& md, ModelRecord& out);
  // The 32 sample blocks: 8 groups of 4 consecutive blocks spread over a chip.
  static void MakeSampleBlocks(const PortRecord* port, uint32_t* out);

  // Chooses a page-usage model for format modes 4 and 5 and runs the full
  // scan with it. 0, -2 the model records cannot be prepared, or a failure.
  int TestPageModels(PortMessageSink* hwnd, PortRecord* port);
  // Capacity first (PRIORITY_OPTION 0) and mode groups first (1).
  int TestModelsByCapacity(PortMessageSink* hwnd, const uint32_t* sampleBlocks,
                           uint32_t sampleCount, ModelMap& models, PortRecord* port);
  int TestModelsByMode(PortMessageSink* hwnd, const uint32_t* sampleBlocks, uint32_t sampleCount,
                       ModelMap& models, PortRecord* port);
  // Format modes 7 to 10: the scan with a stored model's page map.
  int LoadModelsAndScan(PortMessageSink* hwnd, PortRecord* port);
  // The block scan with read tests in place of test writes (no caller in the
  // production flow).
  int ScanBlocksReadOnly(PortMessageSink* hwnd, PortRecord* port, const uint8_t* pageFlags,
                         uint32_t flagCount);

  // ---- model-test helpers -------------------------------------------------
  // The last attempt of the model test: one sector per page with the
  // three-sector firmware. -1 no window, -2 no model record, -4 firmware,
  // -5 sector map, else the scan's result.
  int ThreeSectorFallback(PortMessageSink* hwnd, PortRecord* port);
  // Lowers eccMode step by step until the sample's usable-sector figure
  // reaches target; out receives the sector map chosen there. 0, -1 missing
  // input, -1000 nothing to gain (no unused sector, no mode left; eccMode is
  // put back), -2 a sample scan failed (eccMode is put back).
  int RetryWithLowerEcc(PortMessageSink* hwnd, const uint32_t* blockList, uint32_t blockCount,
                        const uint8_t* pageFlags, uint32_t flagCount, const uint8_t* sectorMap,
                        uint32_t target, PortRecord* port, uint8_t* out);
  // eccCnt rescaled from the threshold scale of oldMode to that of newMode.
  static void RescaleThreshold(PortRecord* port, uint32_t oldMode, uint32_t newMode);
  // out = value when the first length entries of map hold fewer used sectors
  // than length (the sectors per page of the sample), else 0.
  static int ShortPageGuard(const uint8_t* map, uint32_t length, uint32_t value, uint32_t* out);
  // eccMode 3: out = index of the first unused entry after the first used one
  // (0 when none, and for other modes).
  static int SectorCountForEcc3(const uint8_t* map, uint32_t length, const PortRecord* port,
                                uint32_t* out);
  // Paired-page check: erasing block b + 1 must not push block b past 24.
  // Listed blocks of the given parity (0 odd, 1 even) on every chip, until 5
  // fail; result 1 when 5 failed. -1 bad input, -2 key, -3..-6 commands.
  int NeighbourBlockTest(PortRecord* port, const uint8_t* pageFlags, uint32_t flagCount,
                         const uint32_t* blockList, uint32_t blockCount, uint32_t parity,
                         uint32_t* result);
  // Program disturb: pages programmed one by one, the earlier ones read back
  // after each; result 1 when too many pages disturbed their predecessors.
  // -2 / -3 a program / read failed.
  int DisturbTest(PortMessageSink* hwnd, PortRecord* port, const uint32_t* blockList,
                  uint32_t blockCount, const uint8_t* pageFlags, uint32_t flagCount,
                  uint32_t* result);
  // Cell groups 2 and 5: the disturb test, then (no disturb found) the sample
  // and full scan with modelPageMap. result 1 = disturb found, nothing scanned.
  int ModelTestFinal(PortMessageSink* hwnd, const uint32_t* blockList, uint32_t blockCount,
                     PortRecord* port, uint32_t* result);
  // Model 5's whole-page figure against the first record's sector figure
  // (no caller in the production flow). 0, -1 no model 5, -2, -3.
  static int CompareWithModel5(const PortRecord* port, const std::vector<ModelRecord>& list,
                               uint32_t* out);
  // min(size, 256) bytes of a plan file; -1 missing arguments, -2 no file.
  static int ReadPlanFile(const char* path, uint8_t* buffer, uint32_t size);
  // The block scan keyed by "c:\Plan0.mod" (even blocks) and "c:\Plan1.mod"
  // (odd blocks), for debugging. No caller in the production flow.
  int ScanWithPlans(PortMessageSink* hwnd, PortRecord* port);
  // Capacities in MB with the even and with the odd blocks left out. The
  // scores are kept in a temporary file of this port meanwhile and are as
  // before on return. -1 no temporary file, -2 the scores could not be read back.
  int MeasureCapacities(PortRecord* port, uint32_t* capacity1, uint32_t* capacity2);
  int CapacityPass(PortRecord* port, uint32_t mode, uint32_t* goodBlocks, uint32_t* goodPages,
                   uint32_t* mapPages);

  // ---- the table block on flash ---------------------------------------------
  // Location words: chip in bits 24..31, a block (or n x block + page index)
  // in bits 0..23.
  static uint32_t PackLocation(uint32_t chip, uint32_t value) {
    return chip << 24 | (value & 0xFFFFFFu);
  }
  static uint32_t LocationChip(uint32_t word) { return word >> 24; }
  static uint32_t LocationValue(uint32_t word) { return word & 0xFFFFFFu; }
  static constexpr uint32_t kStatusCopyWords = 6;  // words 844..867; 868 is the series byte
  static constexpr int32_t kTableErrorSystemPages = -1015;
  static constexpr int32_t kTableErrorStatusCopy = -1016;
  static constexpr int32_t kTableErrorImage = -1017;
  // Blocks of fewer than 32 pages keep the system pages, the status copy and
  // the image in blocks of their own (words 540, 844.., 840). Allocation: 0;
  // -1 disabled or no page list, -2 no good block left, -3 the parts do not
  // fit (a block's listed pages, the words from 844).
  int AllocTableBlocks(int enable, PortRecord* port);
  // Both writers: 0; -1 disabled or a bad argument; -2, -3, -4 when the
  // system pages, the status copy or the image fail (tableError -1015,
  // -1016, -1017).
  int WriteBadTable(int enable, PortRecord* port);
  // Blocks of 32 pages or more keep all three in the table block, one after
  // the other in page-list order.
  int WriteBadTableLargeBlocks(PortRecord* port, PortMessageSink* hwnd);
  // Writes length bytes (at most maxSectors sectors) at page of chip, reads
  // them back and compares compareLength bytes (0 = length). Mode 199 uses
  // 0xC7/0xC8, every other mode 0xB4/0xB3. With modelFlag 1 the listed pages
  // from firstPage up to page get filler first. 0; -1 bad argument, -2 a
  // pre-write, -3 the write, -4 the read failed, -5 the data differs (the page
  // then scores 0xFF).
  int WritePageVerified(PortRecord* port, const uint8_t* data, uint32_t length, uint8_t chip,
                        uint32_t maxSectors, uint32_t firstPage, uint32_t page, uint32_t mode,
                        uint32_t pagesPerBlock, uint32_t compareLength);

  // ---- boot records and system areas of controller types 1-4 and 9-10 ---
  static constexpr uint32_t kBootRecordBytes = 53;
  static constexpr uint32_t kSectorBootRecordBytes = 201;
  static constexpr uint32_t kLargeBootRecordBytes = 325;
  static constexpr uint32_t kSystemPageWords = 64;      // image 284.. and 564..
  static constexpr uint32_t kSectorRecordWords = 44;    // what the 201-byte record holds
  static constexpr uint32_t kSectorSeriesLength = 255;  // candidates per series, types 9, 10
  int BuildBootRecord(const PortRecord* port, const uint8_t* code, uint32_t sectorCount,
                      uint8_t* record);
  int BuildLargeBootRecord(const uint8_t* code, uint32_t sectorCount, uint8_t* record);
  int BuildSectorBootRecord(const uint8_t* code, uint32_t sectorCount, uint8_t* record);
  // Types 1 to 4. sectorCount: the code sectors loaded (types 1 and 2; the
  // others take the layout's count). code holds at least that many sectors.
  int WriteBootRecord(PortMessageSink* hwnd, PortRecord* port, uint32_t* sectorCount,
                      const uint8_t* code);
  int WriteAnchorSystemPages(PortMessageSink* hwnd, PortRecord* port, const uint8_t* code,
                             uint32_t sectorCount);
  int WriteSectorBootRecord(PortMessageSink* hwnd, PortRecord* port, const uint8_t* code);
  int WriteSectorSystemPages(PortMessageSink* hwnd, PortRecord* port, const uint8_t* code);

  // Code pages P and sectors per code page S of the small controllers' system
  // area (image 280 = S, 283 = code sectors). deviceSectors: the sectors a page
  // may take when the caller knows them (null or 0: sectorsPerPage).
  int CodeGeometrySmall(PortRecord* port, uint32_t* pages, const uint32_t* deviceSectors);
  // Layouts: 0; -1 no anchor (types 9 and 10: -2, -3, -4 for the system
  // block, its pages and the table block); else the failing step's line.
  int BuildLayoutAnchor(PortMessageSink* hwnd, PortRecord* port);
  int BuildLayoutSingleBlock(PortMessageSink* hwnd, PortRecord* port);
  int BuildLayoutSectors(PortMessageSink* hwnd, PortRecord* port);
  // System groups of types 1 and 2: m consecutive pages each, on chip 0,
  // together giving a usable page at every position 0..m-1.
  int FindSystemGroups(PortRecord* port, uint32_t m);
  int ChooseSystemPageGroups(PortRecord* port, uint32_t m);
  int ChooseSystemGroupsFromRuns(PortRecord* port, uint32_t m);
  // start: the page word of the first page to try (SectorPageWord).
  int PlaceSectorSystemPages(PortRecord* port, uint32_t start, uint32_t count,
                             uint32_t firstSector);
  // Types 9 and 10: the anchor candidates, 11 series of 255 (returns their
  // number; addresses may be null), the sector of candidate index i (from
  // number 16 of a series the boot ROM's table, before it 0: the ROM tries
  // every sector up to 14 there), and the page word of a page of a chip as
  // the system page words and the boot ROM count it (pages over all chips).
  static uint32_t SectorSeriesCandidates(uint32_t* addresses);
  static uint32_t SectorSeriesSector(uint32_t index);
  static uint32_t SectorPageWord(const PortRecord* port, uint32_t chip, uint32_t page);

  // ---- the table build and the layouts of controller types 3-8, 11, 12 ------
  // Clears the image (unless the sector-map selection already laid the
  // system area out), runs the layout of the port's controller type and adds
  // the model copies of cell groups 2 and 5. 0, or the layout's failure.
  int BuildBadTable(PortMessageSink* hwnd, PortRecord* port);
  // Types 5..8, 11, 12; Paired with a paired-page model of cell group 2 or 5.
  // Types 3 and 4: DataAreas with such a model, Copies otherwise. 0; -2 no
  // anchor page; -3 no sector run below 8; else the failing step's line.
  int BuildLayoutStandard(PortMessageSink* hwnd, PortRecord* port);
  int BuildLayoutPaired(PortMessageSink* hwnd, PortRecord* port);
  int BuildLayoutDataAreas(PortMessageSink* hwnd, PortRecord* port);
  int BuildLayoutCopies(PortMessageSink* hwnd, PortRecord* port);

  // Up to three page lists of a cell group's GDATA record that may hold system
  // data, by the page-usage model (count 0: the model has none).
  struct CandidateLists {
    uint8_t list[3][64];
    uint32_t count = 0;
    uint32_t length = 0;  // entries of each list
  };
  // 0, or the GDATA reader's failure.
  static int ModelPageLists(const PortRecord* port, CandidateLists* out);

  // The anchor: the first candidate of the controller type (lowest threshold,
  // then chip, then candidate order) whose page and block are usable. Its
  // page address counts from its chip's first page. next: the page after the
  // anchor's neighbour, as a location (chip << 24 | page). 0, -2 none.
  int FindAnchorPage(PortRecord* port, uint32_t* next);
  // The same with each page offset in list; the block status is not tested.
  int PlaceAnchorWithList(PortRecord* port, const uint8_t* list, uint32_t length, uint32_t* next);
  // Types 3 and 4: the types 5 and 6 candidates, page offset in list.
  int PlaceAnchorInList(PortRecord* port, const uint8_t* list, uint32_t length, uint32_t* next);
  // The boot record's copy: the first usable page from start (a location) on,
  // into the copy word (image 552). 0, or a failure when none is left.
  int FindCopyLocation(PortRecord* port, uint32_t start, uint32_t sectorMapValue);
  int PlaceCopyWithList(PortRecord* port, uint32_t start, uint32_t sectorMapValue,
                        const uint8_t* list, uint32_t length);
  // The 42-sector code of types 5..8, 11, 12 in pages of S sectors (image
  // 280, 283); deviceSectors as for CodeGeometrySmall.
  int CodePageGeometry(PortRecord* port, uint32_t* pages, const uint32_t* deviceSectors);
  // count code pages (1..64) from start (a location) on: page addresses at
  // image 284, code-page words at 564. Nothing is marked when too few are left.
  int PlaceCodePages(PortRecord* port, uint32_t start, uint32_t sectorMapValue, uint32_t count);
  int PlaceCodePagesWithList(PortRecord* port, uint32_t start, uint32_t sectorMapValue,
                             uint32_t count, const uint8_t* list, uint32_t length);
  // Types 3 and 4: pages code pages `step` apart in blocks block .. block +
  // span - 1 of die (all inside the die), each scoring at most threshold;
  // start receives the first page's address. 0, or a failure.
  int PlaceCodeCopy(uint32_t die, uint32_t threshold, uint32_t pagesPerBlock, uint32_t window,
                    uint32_t block, uint32_t span, uint32_t pages, uint32_t step,
                    uint32_t* start);
  // The same from page offset 2 on, every page's offset in list.
  int PlaceCodeCopyInList(uint32_t die, uint32_t threshold, uint32_t pagesPerBlock,
                          uint32_t window, uint32_t block, uint32_t span, uint32_t pages,
                          uint32_t step, const uint8_t* list, uint32_t length, uint32_t* start);

  // ---- the model copies of cell groups 2 and 5 (types 5..8, 11, 12) --------
  static constexpr uint32_t kModelCopies = 3;
  static constexpr uint32_t kModelCopiesAt = 869;    // three records of 270 bytes
  static constexpr uint32_t kModelCopyBytes = 270;
  static constexpr uint32_t kModelCopyCount = 1949;  // copies placed
  // Places the model copies when the layout leaves room for them. 0 nothing
  // to do or placed; -1 the model has no candidate list; else the last
  // placement's failure (no copies then).
  int FinishSectorMap(PortRecord* port);
  // Up to `copies` anchors on listed pages, each with a second boot location
  // and a block of system pages. 0 with two or more complete copies; -1 no
  // candidates; -2 no anchor; -3 no sector run or no block; -4 fewer than
  // two complete copies. Only a success leaves marks and copy records.
  int PlaceModelSystemArea(PortRecord* port, const uint8_t* list, uint32_t length,
                           uint32_t copies);
  // The 325-byte record of model copy `copy` (code: sectorCount sectors).
  int BuildModelBootRecord(const uint8_t* code, uint32_t sectorCount, uint32_t copy,
                           uint8_t* record);
  // -1 not enabled or no code; 0 nothing placed or everything written; -2.
  int WriteModelSystemTables(int enable, PortRecord* port, const uint8_t* code);
  int WriteModelBootRecords(PortRecord* port, const uint8_t* code);
  int WriteModelSystemPages(PortRecord* port, const uint8_t* code);

  // ---- the system area on flash ------------------------------------------------
  // Types 5..8, 11, 12: the 325-byte record at the anchor and at its copy. 0;
  // -1 / -2 the record's page or sector write failed; else the failing line.
  int WriteLargeBootRecord(PortMessageSink* hwnd, PortRecord* port, const uint8_t* code);
  // The code pages of types 3 and 4 and of types 5..8, 11, 12. 0 or a failure.
  int WriteCodePages(PortRecord* port, const uint8_t* code);
  int WriteCodePagesLarge(PortRecord* port, const uint8_t* code);
  // The boot record and the code of the port's controller type. 0, or a
  // failure with tableError -1013 (record) or -1014 (code pages).
  // sectorCount: the code sectors loaded (types 1 and 2 write that many).
  int WriteSystemTables(PortMessageSink* hwnd, PortRecord* port, uint32_t* sectorCount,
                        const uint8_t* code);
  static constexpr int32_t kTableErrorBootRecord = -1013;
  static constexpr int32_t kTableErrorCodePages = -1014;

  // ---- reload of a table an earlier production left -------------------------
  // 0; -1 the device's sector map cannot be sent; else the line where the
  // table proved unreadable (reported). A failure changes nothing.
  int LoadExistingBadTable(PortRecord* port, PortMessageSink* hwnd);
  int ReadTableArea(PortMessageSink* hwnd, PortRecord* port, uint32_t chip, uint32_t block,
                    uint32_t firstIndex);
  int SendDeviceSectorMap(PortRecord* port);
  // Format mode 13: the table through the boot record of the last
  // production. 0; -1 no window, -3 a controller command failed, -4 no boot
  // record, -5 its code (and the parameter table in it) unreadable, -6 the
  // table it names cannot be loaded.
  int LoadTableFromOldConfig(PortMessageSink* hwnd, PortRecord* port);

  // --- page maps, block levels, sector maps, sample scan: begin ---
  // One ranked page map: map (0 = page used) and good pages x usable blocks.
  struct PageMapRecord {
    uint8_t map[256];
    uint32_t score;
  };
  // A group record of GroupPageBitmaps: page count (LE16) at 0, map at 2, 0xFF after.
  static constexpr uint32_t kPageGroupBytes = 264;
  // Sector stride on flash for WriteSectorsVerify (528 for the types 9-10 series).
  static constexpr uint32_t kSectorStride = 556;
  static constexpr uint32_t kSectorStride528 = 528;
  static constexpr uint32_t kAnchorCandidates = 4096;

  // Up to 5 records appended best first: 0; -1 no blocks or tables; -2 no map.
  int SelectPageMaps(PortMessageSink* hwnd, PortRecord* port, uint32_t blockCount,
                     const uint8_t* exclusion, std::vector<PageMapRecord>& records);
  // The sample evaluation at the current eccCnt. sectorBuffer as for
  // DecodeSectorScores; sectorList receives the 16-byte sector map, sectorCount 16,
  // bestMap the best page map of the whole pages (the one scoreA counts).
  // -1 bad argument, -2 the sector evaluation failed.
  int EvaluateSampleAt(PortRecord* port, uint32_t sampleCount, const uint8_t* sectorBuffer,
                       uint32_t sectors, const uint8_t* pageFlags, uint32_t* scoreA,
                       uint32_t* scoreB, uint32_t* usablePages, uint8_t* sectorList,
                       uint32_t* sectorCount, uint8_t* bestMap);
  // mapLength 0 = pageOfBlock. -1 when the list would be empty (nothing changed).
  int BuildUsablePageList(PortMessageSink* hwnd, PortRecord* port, const uint8_t* map,
                          uint32_t mapLength);
  int ComputeBlockLevels(PortMessageSink* hwnd, PortRecord* port);
  int MarkGoodPages(PortMessageSink* hwnd, PortRecord* port);
  // Run list in page buffer 0, unit bitmaps in buffers 1..4; returns the usable count.
  uint32_t BuildGoodBlockRuns(PortRecord* port);
  // Per-chip usable blocks as BuildGoodBlockRuns counted them, unclipped (the
  // record's 16-bit field saturates on large devices); entry chipsNum = total.
  uint32_t chipUsableBlocksWide[5] = {0, 0, 0, 0, 0};
  // blockGroups[d x blockCount + b] = group number; groups: kPageGroupBytes each.
  int GroupPageBitmaps(PortRecord* port, uint32_t blockCount, std::vector<uint32_t>& blockGroups,
                       std::vector<uint8_t>& groups);
  // A copy of the scores and block statuses as the scan left them, so that a
  // retry of the table preparation starts from them again (MarkGoodPages and
  // the layouts rewrite both). Restore: 0, -1 no tables, -2 no copy of them.
  int SaveScanResults();
  int RestoreScanResults();

  // ---- sample scan ----
  // Scans the listed blocks and evaluates them (EvaluateSample). blockList holds
  // block numbers of each chip.
  int ScanSampleBlocks(PortMessageSink* hwnd, PortRecord* port, const uint32_t* blockList,
                       uint32_t blockCount, const uint8_t* pageFlags, uint32_t flagCount,
                       uint32_t* outA, uint32_t* outB, uint32_t* usablePages,
                       uint8_t* sectorList, uint32_t* sectorCount, uint8_t* bestMap);
  int EvaluateSample(PortRecord* port, uint32_t sampleCount, const uint8_t* sectorBuffer,
                     uint32_t sectors, const uint8_t* pageFlags, uint32_t* outA, uint32_t* outB,
                     uint32_t* usablePages, uint8_t* sectorList, uint32_t* sectorCount,
                     uint8_t* bestMap);
  // The first threshold 0..limit with the largest usable-sector figure; eccCnt
  // is restored. -2 when an evaluation fails.
  int FindBestThreshold(PortRecord* port, uint32_t sampleCount, const uint8_t* sectorBuffer,
                        uint32_t sectors, const uint8_t* pageFlags, uint32_t* threshold);
  // False only when no sector pattern of the sample at the current eccCnt (nor
  // the union of two) can give a usable-sector figure of at least `figure`.
  bool SampleFigureMayReach(PortRecord* port, uint32_t sampleCount, const uint8_t* sectorErrors,
                            uint32_t sectors, const uint8_t* pageFlags, uint64_t figure);

  // ---- sector maps ----
  // Halving rule: a page holds twice the sectors that the sector list counts.
  static bool HalvingRule(const PortRecord* port);
  int AdjustSectorMap(PortRecord* port, uint32_t sampleCount, const uint8_t* pageFlags,
                      const uint8_t* mapIn, uint8_t* mapOut, const uint8_t* sectorErrors,
                      uint32_t sectors, uint32_t* usableCount);
  // The sector map of the sample (16 bytes, 0 = used; sectors past the page
  // are never used), mapCount 16, the usable-sector figure and the page map
  // chosen with it. -1 bad argument.
  int SelectSectorPattern(PortRecord* port, uint32_t sampleCount, const uint8_t* sectorErrors,
                          uint32_t sectors, const uint8_t* pageFlags, uint8_t* sectorMap,
                          uint32_t* mapCount, uint32_t* figure, uint8_t* pageMap);
  // Rescores the sample rows by the sectors that pattern keeps and picks the
  // best page map; goodBlocks and mapPages for it.
  int PageMapForPattern(PortRecord* port, uint32_t sampleCount, const uint8_t* sectorErrors,
                        uint32_t sectors, const uint8_t* pageFlags, const uint8_t* pattern,
                        uint8_t* pageMap, uint32_t* goodBlocks, uint32_t* mapPages);
  // Takes a 16-byte sector map (0 = used) into the table image and the record;
  // nothing is changed unless it succeeds. pageFlags (256, null = all pages)
  // key the anchor searches of the rebuilt layouts.
  int SelectSectors(PortMessageSink* hwnd, const uint8_t* pageFlags, const uint8_t* sectorMap,
                    uint32_t count, PortRecord* port);
  int LongestLeadingRun(PortRecord* port, uint32_t* out);
  int LongestRunBelow8(PortRecord* port, uint32_t* firstSector, uint32_t* length);
  int MarkListedPages(const uint8_t* list, uint32_t listCount, const uint8_t* mapIn,
                      uint32_t count, uint8_t* out, uint32_t outSize);
  int MarkListedUnits(const uint8_t* list, uint32_t listCount, const uint8_t* data,
                      uint32_t length, uint32_t unit, uint8_t* out, uint32_t outSize);
  int FindSteppedRun(PortRecord* port, const uint8_t* rowScores, uint32_t length,
                     uint32_t wanted, uint32_t* start, uint32_t* step);
  // Writes length bytes at sector firstSector of page target on chip (byte
  // column firstSector x stride of the raw page) and reads them back. 0xB4/0xB3
  // carry the column in their value field and the chip over the address; mode
  // 199 (0xCA/0xC9) programs the page image from its first byte, filler before
  // the data. sectors: the sectors the data may take (0 = as many as it needs).
  int WriteSectorsVerify(PortRecord* port, uint8_t chip, uint32_t rangeStart, uint32_t target,
                         const uint8_t* data, uint32_t length, uint32_t firstSector,
                         uint32_t sectors, uint32_t mode);
  // The kAnchorCandidates anchor candidates of controller types 1 to 8, 11
  // and 12. 0; -1 without an output or for a type without a sequence, -2 for
  // a capacity below kAnchorCandidates.
  static int MakeAnchorCandidates(uint32_t controllerType, uint32_t* out, uint32_t capacity);
  // wantedPages: the system pages to place (types 3 and 4). 0 or -5..-9, -1012.
  int FindSectorMapAnchor(PortMessageSink* hwnd, PortRecord* port, const uint8_t* pageFlags,
                          uint32_t wantedPages);
  // Cell groups 2 and 5 leave out the pages of their GDATA record's list at 1
  // (-1012 without the record).
  int FindSectorAnchor712(PortMessageSink* hwnd, PortRecord* port, const uint8_t* pageFlags);

 private:
  std::vector<uint8_t> savedScores_;
  std::vector<uint8_t> savedStatus_;

 public:
  // --- page maps, block levels, sector maps, sample scan: end ---

 protected:
  // Shared by the passes: progress "*%d" with levelCounts at the (clamped)
  // threshold, the error-location report, the level count of one value.
  void SendProgress(PortMessageSink* hwnd, const PortRecord* port, int percent);
  void ReportFailure(PortMessageSink* hwnd, const PortRecord* port, int line);
  uint32_t CountAtThreshold(const PortRecord* port) const;
  void AddLevels(uint32_t* counts, uint32_t value) const;
  // Pass 3 of the block scan and the low-level format: the per-page results of
  // every chip, decoded with the key. Pass 4: the closing erase of every block.
  int ReadResultPass(PortMessageSink* hwnd, PortRecord* port);
  int ClosingErasePass(PortMessageSink* hwnd, PortRecord* port);
  // 0xB0 on every block (every chip), progress firstPercent .. + 5.
  int ErasePass(PortMessageSink* hwnd, PortRecord* port, int firstPercent);
  // The 0xB9 geometry every pass sends first (sectors per page as given).
  int SendGeometry(const PortRecord* port, uint8_t sectorsPerPage);
  static uint8_t BusByte(const PortRecord* port);
  // True when the tables are allocated and the port's geometry fits them.
  bool TablesFit(const PortRecord* port) const;
  // Slope search over levelCounts up to the port's (capped) limit.
  uint32_t LimitSearch(const PortRecord* port) const;
  // 8192 bytes of random filler: 4096 draws of rand(), low byte first.
  static void RandomFiller(uint8_t* out);
  // Bytes of one page (sectorsPerPage x 512) and the pages the status copy
  // takes (one status byte per block of every chip).
  static uint32_t PageBytes(const PortRecord* port);
  static uint32_t StatusCopyPages(const PortRecord* port);
  // The table block that ends every layout: its locations in the working state
  // and the image. Blocks of fewer than 32 pages take AllocTableBlocks.
  int PlaceTableBlock(PortMessageSink* hwnd, PortRecord* port);
  // Loads the scan firmware again and sends the sector map of the image's
  // usable-sector list (0 = used, 0xFF = not). 0, -4 firmware, -5 map.
  int ReloadScanCodeWithMap(PortRecord* port, int threeSectors);
  // The sector route of the model test: a lower ECC mode when the sample
  // still reaches target there (sectorMap is replaced then), the list into
  // the table image, and the firmware and map again when the list changed.
  int TakeSectorMap(PortMessageSink* hwnd, const uint32_t* sampleBlocks, uint32_t sampleCount,
                    const uint8_t* pageFlags, uint8_t* sectorMap, uint32_t target,
                    PortRecord* port);
  // Steps both model-test strategies take: the sample scan of one model,
  // the paired-page check (-2 when it fails; alternateBlocks 1 when it finds
  // disturb), the full scan with a chosen model, and the choice between the
  // best whole-page model and the best sector list.
  int ScanSampleOfModel(PortMessageSink* hwnd, const uint32_t* sampleBlocks, uint32_t sampleCount,
                        ModelRecord& model, PortRecord* port);
  int PairedPageCheck(const uint32_t* sampleBlocks, uint32_t sampleCount,
                      const ModelRecord& model, PortRecord* port);
  int ScanWithModel(PortMessageSink* hwnd, const ModelRecord& model, PortRecord* port);
  int ChooseByFigures(PortMessageSink* hwnd, const uint32_t* sampleBlocks, uint32_t sampleCount,
                      ModelMap& models, ModelRecord* bestA, PortRecord* port);
  // One page of a system-area write. Each block the write uses is erased
  // once, before its first page; a block's pages are taken in ascending
  // order, and the filler before a page starts after the page written last
  // in its block. sector < 0: the data from the page's first byte
  // (WritePageVerified); else from that sector (WriteSectorsVerify). 0, the
  // writer's failure, or a line when the erase fails.
  int WriteSystemPage(PortRecord* port, uint32_t chip, uint32_t page, const uint8_t* data,
                      uint32_t length, int sector);
  // The lists of a paired-page model (Paired and DataAreas layouts): 0, or
  // a reported failure when the model's cell group has none.
  int PairedModelLists(PortMessageSink* hwnd, PortRecord* port, CandidateLists* lists);

 private:
  // chip << 24 | block -> the first page not yet written in this system-area write.
  std::map<uint32_t, uint32_t> systemBlocks_;
  std::vector<uint8_t> scoreStore_;
  std::vector<uint8_t*> scoreRows_;
  std::vector<uint8_t**> scoreDies_;
  std::vector<uint8_t> statusStore_;
  std::vector<uint8_t*> statusDies_;
};
