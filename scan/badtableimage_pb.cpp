/*
 * Holds the scan's per-block state for a bad-block table. There are two tables, both sized from
 * the record's geometry by AllocTables and released by FreeTables or the destructor: a status
 * table with one byte per block of each chip, and a score table with one byte per page row of each
 * block. Each method that reads or marks these tables first calls TablesFit, so AllocTables must
 * already have run with a large enough geometry. NextGoodBlock and ReserveGoodBlock hand out the
 * first block at or below a threshold and mark it. CountBadBlocksWithMap judges blocks by their
 * scores, and the helpers report progress or send flash geometry.
 */
#include "scan/badtableimage_pb.h"

#include <algorithm>
#include <cstdio>
#include <new>

#include "device/portmessages.h"
#include "device/progressmsg.h"

namespace {
// Every part of the class reports under the one source name the window knows.
constexpr const char* kSourceName = "scan/badtableimage_pb.cpp";
}  // namespace

CBadTableImage_PB::CBadTableImage_PB() {
  std::memset(tableImage, 0xFF, sizeof tableImage);
  std::memset(pageList, 0, sizeof pageList);
  std::memset(pageBuffers, 0, sizeof pageBuffers);
  std::memset(reservedBlocks, 0, sizeof reservedBlocks);
  std::memset(levelCounts, 0, sizeof levelCounts);
  std::memset(scanKey, 0, sizeof scanKey);
  std::memset(modelPageMap, 0, sizeof modelPageMap);
  settings.SetPath("CFG\\Config.ini");
  int32_t adjust = 0;
  // The key always exists afterwards, so the site can find and change it;
  // written only when absent, as every production and detection comes here.
  if (!settings.GetInt("USER_CUSTOM", "ADJUST_SECTORMAP", 0, adjust))
    settings.WriteInt("USER_CUSTOM", "ADJUST_SECTORMAP", 0);
  // Any positive setting turns the adjustment on; zero, a negative value or a missing key leaves
  // it off.
  adjustSectorMap = adjust > 0 ? 1 : 0;
  workBuffer.assign(8192, 0);
}

CBadTableImage_PB::~CBadTableImage_PB() { FreeTables(); }

int CBadTableImage_PB::AllocTables(const PortRecord* geometry) {
  // The tables are freed first, so a rejected or failed call leaves none behind and TablesFit
  // fails afterwards.
  FreeTables();
  if (!geometry) return 0;
  const uint32_t chips = geometry->chipsNum;
  const uint32_t blocks = geometry->blockOfChips;
  const uint32_t rowPages = geometry->realPageOfBlock;
  const uint32_t pages = geometry->pageOfBlock;
  // Every page map, key and list is 256 bytes and the per-chip arrays of the
  // record hold 4 chips: a geometry outside that would overrun them later.
  if (chips == 0 || chips > kMaxChips || blocks == 0 || blocks > kMaxBlocks || pages == 0 ||
      pages > kMaxPagesPerBlock || rowPages > kMaxPagesPerBlock || rowPages < pages)
    return 0;
  try {
    // Statuses start at 0, the lowest level, so every block passes any threshold until it is
    // marked; scores start at 0xFF.
    statusStore_.assign(static_cast<size_t>(chips) * blocks, 0);
    statusDies_.resize(chips);
    scoreStore_.assign(static_cast<size_t>(chips) * blocks * rowPages, 0xFF);
    scoreRows_.resize(static_cast<size_t>(chips) * blocks);
    scoreDies_.resize(chips);
    skipFlags.assign(blocks, 0);
  } catch (const std::bad_alloc&) {
    FreeTables();
    return 0;
  }
  // The row pointers index one flat store: scores[d][b][p] is scoreStore_[(d * blocks + b) *
  // rowPages + p]. With 1024 blocks and 128 rows, scores[1][3] starts at byte (1024 + 3) * 128 =
  // 131456.
  for (uint32_t d = 0; d < chips; ++d) {
    statusDies_[d] = statusStore_.data() + static_cast<size_t>(d) * blocks;
    for (uint32_t b = 0; b < blocks; ++b)
      scoreRows_[static_cast<size_t>(d) * blocks + b] =
          scoreStore_.data() + (static_cast<size_t>(d) * blocks + b) * rowPages;
    scoreDies_[d] = scoreRows_.data() + static_cast<size_t>(d) * blocks;
  }
  // blockStatus and scores point into these vectors and stay valid only until the next AllocTables
  // or FreeTables.
  blockStatus = statusDies_.data();
  scores = scoreDies_.data();
  dieCount = chips;
  allocChips = chips;
  allocBlocks = blocks;
  allocRowPages = rowPages;
  std::memset(levelCounts, 0, sizeof levelCounts);
  return 1;
}

void CBadTableImage_PB::FreeTables() {
  scores = nullptr;
  blockStatus = nullptr;
  // Swapping with an empty vector releases the memory, which clear would keep.
  std::vector<uint8_t>().swap(scoreStore_);
  std::vector<uint8_t*>().swap(scoreRows_);
  std::vector<uint8_t**>().swap(scoreDies_);
  std::vector<uint8_t>().swap(statusStore_);
  std::vector<uint8_t*>().swap(statusDies_);
  std::vector<uint8_t>().swap(skipFlags);
  dieCount = 0;
  allocChips = allocBlocks = allocRowPages = 0;
}

bool CBadTableImage_PB::TablesFit(const PortRecord* port) const {
  // The port may use fewer chips or blocks than were allocated, but realPageOfBlock must match
  // exactly because it is the stride of every score row.
  return port && scores && blockStatus && port->chipsNum >= 1 && port->chipsNum <= allocChips &&
         port->blockOfChips >= 1 && port->blockOfChips <= allocBlocks &&
         port->realPageOfBlock == allocRowPages && port->pageOfBlock >= 1 &&
         port->pageOfBlock <= port->realPageOfBlock;
}

int CBadTableImage_PB::SendFlashParams(platform::DiskHandle handle, uint8_t b1, uint8_t b2,
                                       uint8_t b3, uint8_t b4, uint8_t b5, uint8_t b6) {
  return SetParamsEC(handle, b1, b2, b3, b4, b5, b6, 0, 0);
}

int CBadTableImage_PB::GetTableImage(uint8_t* out) {
  if (out) std::memcpy(out, tableImage, sizeof tableImage);
  return 0;
}

int CBadTableImage_PB::GetPageListAndAnchor(uint8_t* out, uint16_t* length, uint32_t* anchor) {
  if (!out) return -1;
  // At most 256 bytes are copied, yet the full pageListLength is reported.
  const uint16_t n = std::min<uint16_t>(pageListLength, 256);
  std::memcpy(out, pageList, n);
  if (length) *length = pageListLength;
  if (anchor) *anchor = PageListAnchor();
  return 0;
}

int CBadTableImage_PB::GetPageListLength(uint16_t* length) {
  if (length) *length = pageListLength;
  return 0;
}

int CBadTableImage_PB::GetTableLocation(uint8_t* chip, uint32_t* block) {
  if (chip) *chip = tableChip;
  if (block) *block = tableBlock;
  return 0;
}

void CBadTableImage_PB::SetEccInfo(const uint32_t* value) {
  if (value) eccInfo = *value;
}

int CBadTableImage_PB::NextGoodBlock(PortRecord* port, uint32_t* die, uint32_t* block) {
  if (!port || !die || !block) return -1;
  // Null arguments give -1; any other failure returns the source line as a nonzero code that shows
  // where the call stopped.
  if (!TablesFit(port)) return __LINE__;
  // Statuses above the last level are marks (taken, reserved, bad): a
  // threshold from a broken setting must not hand those out.
  const uint32_t threshold = std::min<uint32_t>(port->eccCnt, kMaxLevel);
  // The search is first fit, chip by chip and then block by block; marking the block as taken
  // makes the next call move past it.
  for (uint32_t d = 0; d < port->chipsNum; ++d)
    for (uint32_t b = 0; b < port->blockOfChips; ++b)
      if (blockStatus[d][b] <= threshold) {
        blockStatus[d][b] = kStatusTaken;
        *die = d;
        *block = b;
        return 0;
      }
  return __LINE__;
}

int CBadTableImage_PB::ReserveGoodBlock(const PortRecord* geometry, uint32_t threshold,
                                        uint32_t* address) {
  if (!geometry || !address) return -1;
  if (!TablesFit(geometry)) return __LINE__;
  const uint32_t limit = std::min<uint32_t>(threshold, kMaxLevel);
  for (uint32_t d = 0; d < geometry->chipsNum; ++d)
    for (uint32_t b = 0; b < geometry->blockOfChips; ++b)
      if (blockStatus[d][b] <= limit) {
        blockStatus[d][b] = kStatusSystem;
        *address = b * geometry->realPageOfBlock + (d << 24);
        return 0;
      }
  return __LINE__;
}

int CBadTableImage_PB::CountBadBlocksWithMap(PortRecord* port, const uint8_t* map,
                                             uint32_t mapLength, uint32_t* count) {
  if (!port || !map || !count) return -1;
  if (!TablesFit(port)) return __LINE__;
  // Only pages that the map marks 0 count, and only up to the shorter of the map and the row. With
  // map {0,1,0}, scores {3,9,5} and eccCnt 4, the worst score is 5, so the block counts as bad.
  const uint32_t pages = std::min(mapLength, port->realPageOfBlock);
  uint32_t bad = 0;
  for (uint32_t d = 0; d < port->chipsNum; ++d)
    for (uint32_t b = 0; b < port->blockOfChips; ++b) {
      const uint8_t* row = scores[d][b];
      uint32_t worst = 0;
      for (uint32_t p = 0; p < pages; ++p)
        if (map[p] == 0) worst = std::max<uint32_t>(worst, row[p]);
      if (worst > port->eccCnt) ++bad;
    }
  *count = bad;
  return 0;
}

// ---- shared helpers of the passes ------------------------------------------

uint32_t CBadTableImage_PB::CountAtThreshold(const PortRecord* port) const {
  // When levelCounts has been filled through AddLevels, this entry is the number of values above
  // eccCnt, with the index clamped into the array.
  return levelCounts[std::min<uint32_t>(port->eccCnt, kMaxLevel)];
}

void CBadTableImage_PB::AddLevels(uint32_t* counts, uint32_t value) const {
  // A value v raises counts[0] through counts[min(v, 24) - 1], so counts[l] ends up as the number
  // of values above l; a value of 3 raises levels 0, 1 and 2.
  for (uint32_t l = 0; l < 24; ++l)
    if (value > l) ++counts[l];
}

void CBadTableImage_PB::SendProgress(PortMessageSink* hwnd, const PortRecord* port, int percent) {
  if (!hwnd) return;
  char text[16];
  // The progress text is '*' followed by the count at the current threshold.
  std::snprintf(text, sizeof text, "*%u", CountAtThreshold(port));
  ProgressMsg msg;
  msg.text = text;
  msg.slot = static_cast<int32_t>(port->portIndex);
  msg.percent = percent;
  hwnd->Send(WM_PORT_PROGRESS, reinterpret_cast<uintptr_t>(&msg), 0);
}

void CBadTableImage_PB::ReportFailure(PortMessageSink* hwnd, const PortRecord* port, int line) {
  ReportErrorLocation(hwnd, static_cast<int>(port->portIndex), kSourceName, line);
}

// 2 for a 16-bit bus, 1 otherwise.
uint8_t CBadTableImage_PB::BusByte(const PortRecord* port) { return port->bit16 > 0 ? 2 : 1; }

int CBadTableImage_PB::SendGeometry(const PortRecord* port, uint8_t sectorsPerPage) {
  // Cell type 3 sends the real pages per block as the last count; other types send pageOfBlock.
  const uint32_t pagesPerBlock = port->cellType == 3 ? port->realPageOfBlock : port->pageOfBlock;
  return SetFlashParam(port->hDevice, sectorsPerPage, static_cast<uint16_t>(port->pageOfBlock),
                       static_cast<uint16_t>(port->blockOfChips),
                       static_cast<uint8_t>(port->cycleTime), port->copyBack, port->cacheProgram, 0,
                       0, 1, static_cast<uint16_t>(pagesPerBlock), 0);
}
