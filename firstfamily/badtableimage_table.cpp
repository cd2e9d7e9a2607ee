// The bad-block table inside the configuration image, and its log file.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "firstfamily/badtableimage.h"
#include "platform/logfiles.h"

namespace {

// Blocks a table unit stands for: plane modes 1, 2, 4 judge blocks in pairs
// (2i, 2i + 1); 17, 34, 68 use the first quarter of a chip, whose blocks count
// four times.
uint32_t TableUnitBlocks(uint32_t planeMode) {
  if (planeMode == 1 || planeMode == 2 || planeMode == 4) return 2;
  if (planeMode == 17 || planeMode == 34 || planeMode == 68) return 4;
  return 1;
}

}  // namespace

// Runs of up to 256 good units (blocks, or pairs) on one chip, worse ones
// walked over; the records stop at 256, where the bitmap begins, and a chip
// whose units the bitmap cannot hold fails the table.
uint32_t CBadTableImage::BuildTableImage(uint8_t* image, uint32_t imageBytes, PortRecord* port) {
  if (!image || imageBytes < kTableEnd || !TablesFit(port)) return 0;
  const uint32_t unit = TableUnitBlocks(port->planeMode);
  const uint32_t units = port->blockOfChips / unit;
  if (units > kTableChipBlocks) return 0;
  const uint32_t limit = port->eccCnt;
  auto good = [&](uint32_t chip, uint32_t i) {
    const uint8_t* row = GetLevelRow(chip, 0);
    return unit == 2 ? row[2 * i] <= limit && row[2 * i + 1] <= limit : row[i] <= limit;
  };

  std::memset(image + kRecordsAt, 0, kBitmapAt - kRecordsAt);
  std::memset(image + kBitmapAt, 0, kTableEnd - kBitmapAt);
  uint32_t records = 0;
  uint64_t usable = 0;
  bool counting = true;
  for (uint32_t c = 0; c <= port->chipsNum; ++c) {
    port->chipFirstRun[c] = static_cast<uint8_t>(std::min<uint32_t>(records, 0xFF));
    chipUsableBlocksWide[c] = static_cast<uint32_t>(usable * unit);
    port->chipUsableBlocks[c] = static_cast<uint16_t>(std::min<uint32_t>(chipUsableBlocksWide[c], 0xFFFF));
    if (c == port->chipsNum) break;
    uint8_t* bitmap = image + kBitmapAt + c * kBitmapChipBytes;
    uint32_t i = 0;
    while (true) {
      while (i < units && !good(c, i)) ++i;
      if (i >= units) break;
      const uint32_t first = i;
      uint32_t last = i, count = 0;
      for (; i < units && count < 256; ++i) {
        if (!good(c, i)) continue;
        bitmap[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
        ++count;
        last = i;
      }
      const uint32_t span = last - first + 1;
      if (span < 3 || records == kMaxRecords) continue;
      uint8_t* record = image + kRecordsAt + records * 8;
      StoreBE16(record, first);
      StoreBE16(record + 2, span);
      record[4] = static_cast<uint8_t>(c);
      ++records;
      if (counting && count < 3) counting = false;
      if (counting) usable += count - 2;
    }
  }
  return static_cast<uint32_t>(usable);
}

// Two ports may finish in the same second: a log never replaces another.
int CBadTableImage::WriteTableLog(uint32_t, const PortRecord* g) {
  if (!TablesFit(g)) return 0;
  const std::tm local = platform::LogFiles::LocalNow();
  char when[32];
  std::strftime(when, sizeof when, "%y-%m-%d %H-%M-%S", &local);
  std::FILE* f = platform::LogFiles::Create("LOG\\", std::string("BadBlkTable_") + when, ".txt");
  if (!f) return 0;
  for (uint32_t c = 0; c < g->chipsNum; ++c) {
    std::fprintf(f, " ******** Bad Block Table of Chip %u  ******** \r\n", c + 1);
    const uint8_t* row = GetLevelRow(c, 0);
    for (uint32_t b = 0; b < g->blockOfChips; ++b) {
      std::fprintf(f, "%02X   ", row[b]);
      if ((b + 1) % 16 == 0) std::fputs("\r\n", f);
    }
  }
  return std::fclose(f) == 0 ? 1 : 0;
}
