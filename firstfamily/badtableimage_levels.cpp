// Block levels from page values, erase statuses and the scan results a
// produced disk stores.
#include <algorithm>
#include <cstring>

#include "firstfamily/badtableimage.h"

// Copies the two directory page addresses from the port, reads both directory pages into
// directory, then fills scanData one unit per directory entry. Any failed read returns 0 and
// leaves scanData partly filled.
int CBadTableImage::ReadScanResults(PortRecord* port, uint32_t* directory) {
  if (!port || !directory || !scanData) return 0;
  resultDirPages[0] = port->resultDirPages[0];
  resultDirPages[1] = port->resultDirPages[1];
  // The copied addresses stay stored even when one of them is kNone and nothing is read.
  if (resultDirPages[0] == kNone || resultDirPages[1] == kNone) return 0;
  const Handle h = port->hDevice;
  uint8_t* entries = reinterpret_cast<uint8_t*>(directory);
  for (int i = 0; i < 2; ++i) {
    const uint32_t page = resultDirPages[i];
    // The second directory page lands kUnitBytes after the first, so directory must hold two
    // units. The top byte of each page address goes in as the chip.
    if (!Read4K(h, page, kDirectoryTag, 1, entries + i * kUnitBytes, static_cast<uint8_t>(page >> 24)))
      return 0;
  }
  for (uint32_t i = 0; i < kDirectoryEntries; ++i) {
    uint8_t* unit = scanData.get() + uint64_t{i} * kUnitBytes;
    const uint32_t page = directory[i];
    // An entry whose top byte is 0xFF has no stored unit. Its unit is filled with 0xFF, so every
    // page value in it reads as the highest byte.
    if (page >> 24 == 0xFF) {
      std::memset(unit, 0xFF, kUnitBytes);
      continue;
    }
    if (!Read4K(h, page, kScanDataTag, 1, unit, static_cast<uint8_t>(page >> 24))) return 0;
  }
  return 1;
}

int CBadTableImage::LevelsFromDeviceScan(PortRecord* port, uint32_t* directory) {
  // The scan data is judged only when every read succeeded, because && stops at the first failure.
  return ReadScanResults(port, directory) && LevelsFromScanData(port->hDevice, port) ? 1 : 0;
}

namespace {

uint8_t HighestValue(const uint8_t* values, uint32_t pages) {
  // With zero pages the result is 0, so an empty range is never dereferenced.
  return pages ? *std::max_element(values, values + pages) : 0;
}

}  // namespace

int CBadTableImage::LevelsFromScanData(Handle, const PortRecord* g) {
  if (!TablesFit(g)) return 0;
  std::memset(histogram, 0, sizeof histogram);
  for (uint32_t c = 0; c < g->chipsNum; ++c)
    for (uint32_t b = 0; b < g->blockOfChips; ++b) {
      uint8_t& level = *GetLevelRow(c, b);
      // std::max only raises the level, so a level already set higher, such as kFoundBad,
      // survives. The histogram is cleared once before the walk and counts each block after it is
      // raised.
      level = std::max(level, HighestValue(GetPageValues(c, b, g->pageOfBlock), g->pageOfBlock));
      CountLevels(level);
    }
  return 1;
}

void CBadTableImage::MarkFoundBad(uint32_t chip, uint32_t block, uint32_t pageOfBlock) {
  *GetLevelRow(chip, block) = kFoundBad;
  // Both the level row and every page value carry kFoundBad.
  std::memset(GetPageValues(chip, block, pageOfBlock), kFoundBad, pageOfBlock);
}

// An odd status is a block the device could not erase: it is bad for good,
// also for ComputeBlockLevels, which judges from the page values.
int CBadTableImage::WalkWithStatus(Handle h, PortRecord* g, PortMessageSink* hwnd,
                                   uint32_t portIndex, uint32_t eccCnt, bool fromScanData) {
  // Each block gets one status byte, read from its first page. A status of 0 aborts the walk with
  // the rows already changed.
  if (!TablesFit(g)) return 0;
  std::memset(histogram, 0, sizeof histogram);
  const uint32_t blocks = g->blockOfChips;
  for (uint32_t c = 0; c < g->chipsNum; ++c)
    for (uint32_t b = 0; b < blocks; ++b) {
      uint8_t& level = *GetLevelRow(c, b);
      if (fromScanData)
        level = std::max(level, HighestValue(GetPageValues(c, b, g->pageOfBlock), g->pageOfBlock));
      // The address b * pageOfBlock is the block's first page on chip c. A null buffer means only
      // the returned status is used.
      const int32_t status = ReadBytes(h, b * g->pageOfBlock, 1, static_cast<uint8_t>(c), nullptr);
      if (status == 0) return 0;
      if (status & 1) MarkFoundBad(c, b, g->pageOfBlock);
      CountLevels(level);
      // The level is counted before it is cleared, so the histogram still holds blocks below
      // eccCnt. Only the table-keeping walk clears them.
      if (fromScanData && level < eccCnt) level = 0;
      g->badBlockCount = CountAtLimit(eccCnt);
      // Progress goes out every 64 blocks and never shows below 5. With 1024 blocks, b = 63 gives
      // 64 * 100 / 1024 = 6.
      if ((b & 63) == 63)
        SendProgress(hwnd, portIndex, eccCnt,
                     std::max<int>(5, static_cast<int>(uint64_t{b + 1} * 100 / blocks)));
    }
  return 1;
}

int CBadTableImage::LevelsKeepingTable(Handle h, PortRecord* g, PortMessageSink* hwnd,
                                       uint32_t portIndex, uint32_t eccCnt) {
  return WalkWithStatus(h, g, hwnd, portIndex, eccCnt, true);
}

int CBadTableImage::ReadBlockMarkers(Handle h, PortRecord* g, PortMessageSink* hwnd,
                                     uint32_t portIndex, uint32_t eccCnt) {
  return WalkWithStatus(h, g, hwnd, portIndex, eccCnt, false);
}

int CBadTableImage::ScanFlash(Handle, PortRecord*, PortMessageSink*, uint32_t, uint32_t) {
  return 0;
}

int CBadTableImage::ReportScanDone(Handle, uint32_t, const PortRecord*, PortMessageSink* hwnd,
                                   uint32_t portIndex, uint32_t eccCnt) {
  SendProgress(hwnd, portIndex, eccCnt, 100);
  return 1;
}

int CBadTableImage::ComputeBlockLevels(const PortRecord* port, uint32_t rule, uint32_t eccCnt) {
  if (!TablesFit(port)) return 0;
  const uint32_t pages = port->pageOfBlock;
  // The rule sets how many pages must be good. Rule 1 needs half, 2 a quarter, 3 an eighth, and
  // any other value all pages. With 256 pages and rule 2, 64 good pages are needed, and 63 set
  // kTaken.
  const uint32_t required = rule == 1 ? pages >> 1 : rule == 2 ? pages >> 2 : rule == 3 ? pages >> 3
                                                                                        : pages;
  for (uint32_t c = 0; c < port->chipsNum; ++c)
    for (uint32_t b = 0; b < port->blockOfChips; ++b) {
      const uint8_t* values = GetPageValues(c, b, pages);
      uint8_t level = 0;
      uint32_t good = 0;
      for (uint32_t p = 0; p < pages; ++p) {
        // Values at or above kUncountedValue never raise the level, but they are still tested
        // against eccCnt for the good count.
        if (values[p] < kUncountedValue) level = std::max(level, values[p]);
        if (values[p] <= eccCnt) ++good;
      }
      *GetLevelRow(c, b) = static_cast<uint8_t>(level | (good < required ? kTaken : 0));
    }
  return 1;
}

namespace {

bool PlanePairs(uint32_t planeMode) { return planeMode == 1 || planeMode == 2 || planeMode == 4; }

}  // namespace

// Bad blocks (bit 7) count at no level.
int CBadTableImage::CountPassLevels(const PortRecord* port) {
  if (!TablesFit(port)) return 0;
  std::memset(passHistogram, 0, sizeof passHistogram);
  const bool pairs = PlanePairs(port->planeMode);
  auto count = [&](uint8_t level) {
    // The counts are cumulative. A block at level 3 adds one to entries 3 through 7, so entry k
    // holds the blocks at level k or lower. Levels of 8 and above add nothing.
    for (uint32_t k = level; k < 8; ++k) ++passHistogram[k];
  };
  for (uint32_t c = 0; c < port->chipsNum; ++c) {
    const uint8_t* row = GetLevelRow(c, 0);
    if (!pairs) {
      for (uint32_t b = 0; b < port->blockOfChips; ++b) count(row[b]);
      continue;
    }
    // Each pair counts at its worse block, and the doubling below turns pairs back into blocks.
    // With an odd block count, the last block is never counted.
    for (uint32_t i = 0; i < port->blockOfChips / 2; ++i) count(std::max(row[2 * i], row[2 * i + 1]));
  }
  if (pairs)
    for (uint32_t& n : passHistogram) n *= 2;
  return 1;
}

// The sum saturates: two bad blocks (bit 7 each) must not add up to a good one.
int CBadTableImage::MergePlaneLevels(const PortRecord* g) {
  if (!TablesFit(g)) return 0;
  // Two chips merge chip 0 with chip 1. Four chips merge 0 with 2 and 1 with 3. Any other chip
  // count merges nothing.
  const uint32_t pairs[2][2] = {{0, g->chipsNum == 4 ? 2u : 1u}, {1, 3}};
  const uint32_t count = g->chipsNum == 2 ? 1 : g->chipsNum == 4 ? 2 : 0;
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t* a = GetLevelRow(pairs[i][0], 0);
    uint8_t* b = GetLevelRow(pairs[i][1], 0);
    for (uint32_t k = 0; k < g->blockOfChips; ++k) {
      if (!a[k] && !b[k]) continue;
      // Levels 3 and 4 become 7 in both rows. Two levels of 0x80 become 0xFF, not 0x00.
      a[k] = b[k] = static_cast<uint8_t>(std::min(a[k] + b[k], 0xFF));
    }
  }
  return 1;
}

int CBadTableImage::CheckBadBlockStress(const PortRecord* port) const {
  if (!port) return 0;
  if (port->badBlockCheck == 0) return 1;
  // The stress value is a percent of all blocks. A value of 2 with 4096 blocks gives 8192 / 100 =
  // 81. The 64-bit product cannot overflow.
  const uint64_t limit = uint64_t{port->badBlockStress} * totalBlocks / 100;
  return CountAtLimit(port->eccCnt) <= limit ? 1 : 0;
}
