// Passes that judge blocks by their factory markers, their erase statuses and
// host data written and read back.
#include <algorithm>
#include <cstring>
#include <vector>

#include "device/byteorder.h"
#include "firstfamily/badtableimage.h"
#include "firstfamily/badtableimage_passes.h"

using passes::Kind;

int CBadTableImage::WriteBlockData(const Pass& p, uint32_t chip, uint32_t block,
                                   const uint8_t* data, uint32_t sectors) {
  const uint8_t c = static_cast<uint8_t>(chip);
  return WriteSectors(p.h, p.First(block), data, static_cast<uint16_t>(sectors), 0, c, c, 0);
}

int CBadTableImage::ReadBlockData(const Pass& p, uint32_t chip, uint32_t block, uint8_t* data,
                                  uint32_t sectors, bool b5) {
  const uint8_t c = static_cast<uint8_t>(chip);
  const uint16_t n = static_cast<uint16_t>(sectors);
  return b5 ? ReadSectorsB5(p.h, p.First(block), data, n, 0, c, c, 0)
            : ReadSectorsOnChip(p.h, p.First(block), data, n, 0, 0, c, 0, 0, c);
}

namespace {

// A page read with its spare (spp data sectors, then the spare as one more):
// a factory marker shows as a byte other than 0xFF in the first 64 bytes of
// sector i + 1, i < spp.
bool Marked(const uint8_t* page, uint32_t spp) {
  for (uint32_t i = 0; i < spp; ++i) {
    const uint8_t* at = page + size_t{i + 1} * 512;
    if (std::any_of(at, at + 64, [](uint8_t b) { return b != 0xFF; })) return true;
  }
  return false;
}

}  // namespace

// Blocks of level 0 are judged by their factory markers on the first and last
// page; blocks already bad stay bad. Each block then gets its erase status.
int CBadTableImage::FactoryMarks(const Pass& p) {
  std::vector<uint8_t> page(size_t{p.spp + 1} * 512);
  const uint16_t sectors = static_cast<uint16_t>(p.spp + 1);
  for (uint32_t chip = 0; chip < p.chips; ++chip)
    for (uint32_t block = 0; block < p.blocks; ++block) {
      const uint8_t c = static_cast<uint8_t>(chip);
      uint8_t& level = *GetLevelRow(chip, block);
      bool bad = level != 0;
      for (uint32_t at : {p.First(block), p.First(block) + p.pages - 1}) {
        if (bad) break;
        if (!ReadSectorsOnChip(p.h, at, page.data(), sectors, 0, 0, c, 0, 0, c)) return 0;
        bad = Marked(page.data(), p.spp);
      }
      uint8_t status = 0;
      if (!ReadStatuses(p, chip, block, 1, &status)) return 0;
      if (bad || status & 1) {
        MarkPassBad(p, chip, block);
      } else {
        for (uint32_t k = 0; k < p.pages; ++k) JudgePage(chip, block, p.pages, k, 0);
        JudgeBlock(p, chip, block);
      }
      PassProgress(p, StarText(p), std::max(5, p.Percent(chip, block + 1)));
    }
  return 1;
}

// Only blocks of level 0 are asked for their erase status; an odd one, or a
// level already set, makes the block bad.
int CBadTableImage::MarkerScan(const Pass& p, int kind) {
  const bool withLevels = kind == Kind::kMarkersWithLevels;
  for (uint32_t chip = 0; chip < p.chips; ++chip)
    for (uint32_t block = 0; block < p.blocks; ++block) {
      uint8_t& level = *GetLevelRow(chip, block);
      bool bad = level != 0;
      if (!bad) {
        uint8_t status = 0;
        if (!ReadStatuses(p, chip, block, 1, &status)) return 0;
        bad = status & 1;
      }
      if (bad) {
        // An odd marker gives every page 239. A block with a level of its own
        // keeps it, and its pages, when only the markers are read.
        if (withLevels || level == 0) {
          for (uint32_t k = 0; k < p.pages; ++k) JudgePage(chip, block, p.pages, k, kFoundBad);
          level = kFoundBad;
        }
        BumpHistogram();
      }
      if (withLevels && level < p.eccCnt) level = 0;
      p.g->badBlockCount = CountAtLimit(p.eccCnt);
      // The markers-only pass counts its percent over each chip on its own.
      if (withLevels)
        PassProgress(p, StarText(p), p.Percent(chip, block + 1));
      else
        PassProgress(p, HistogramText(kLevels, true),
                     static_cast<int>(uint64_t{block + 1} * 100 / p.blocks));
    }
  return 1;
}

// Random data over the first pageOfBlock sectors of every block, the blocks
// of each group of 256 in a drawn order; then every block read back and
// compared. A block that reads back otherwise is bad (239).
int CBadTableImage::RandomOrder(const Pass& p) {
  const uint32_t sectors = p.pages;
  std::vector<uint8_t> pattern(size_t{sectors} * 512), back(pattern.size());
  std::vector<uint8_t> odd(size_t{p.chips} * p.blocks);
  FillRandom(pattern.data(), pattern.size());
  uint32_t written = 0;
  for (uint32_t chip = 0; chip < p.chips; ++chip)
    for (uint32_t first = 0; first < p.blocks; first += 256) {
      const uint32_t n = std::min(256u, p.blocks - first);
      uint8_t order[256];
      if (!randNum.RandomPermutation(0, n, order)) return 0;
      for (uint32_t k = 0; k < n; ++k) {
        const uint32_t block = first + order[k];
        PassProgress(p, "Writing Data...", p.Percent(0, ++written));
        uint8_t status = 0;
        if (!ReadStatuses(p, chip, block, 1, &status)) return 0;
        // A block that does not erase takes no data: it is bad already.
        if (status & 1) {
          odd[size_t{chip} * p.blocks + block] = 1;
          continue;
        }
        if (!WriteBlockData(p, chip, block, pattern.data(), sectors)) return 0;
      }
    }
  for (uint32_t chip = 0; chip < p.chips; ++chip)
    for (uint32_t block = 0; block < p.blocks; ++block) {
      if (odd[size_t{chip} * p.blocks + block]) {
        MarkPassBad(p, chip, block);
      } else {
        if (!ReadBlockData(p, chip, block, back.data(), sectors)) return 0;
        if (back != pattern) {
          BumpHistogram();
          *GetLevelRow(chip, block) = kFoundBad;
          p.g->badBlockCount = CountAtLimit(p.eccCnt);
        } else {
          JudgeBlock(p, chip, block);
        }
      }
      PassProgress(p, HistogramText(kLevels, false), p.Percent(chip, block + 1));
    }
  return 1;
}

// Good blocks in pairs, drawn by ShuffleIndices: random data into the first,
// read back (0xB3), copied into the second and read back there (0xB5).
int CBadTableImage::CopyPairs(const Pass& p) {
  const uint32_t sectors = std::min(p.spp * p.pages, 64u);
  std::vector<uint8_t> pattern(size_t{sectors} * 512), copy(pattern.size()), back(pattern.size());
  FillRandom(pattern.data(), pattern.size());
  for (uint32_t chip = 0; chip < p.chips; ++chip) {
    std::vector<uint32_t> good;
    for (uint32_t block = 0; block < p.blocks; ++block)
      if (*GetLevelRow(chip, block) == 0) good.push_back(block);
    std::vector<uint32_t> order(good.size());
    ShuffleIndices(order.data(), static_cast<int32_t>(order.size()));
    for (size_t i = 0; i + 1 < order.size(); i += 2) {
      const uint32_t from = good[order[i]], to = good[order[i + 1]];
      uint8_t statusFrom = 0, statusTo = 0;
      if (!ReadStatuses(p, chip, from, 1, &statusFrom) || !ReadStatuses(p, chip, to, 1, &statusTo))
        return 0;
      if (statusFrom & 1) MarkPassBad(p, chip, from);
      if (statusTo & 1) MarkPassBad(p, chip, to);
      if ((statusFrom | statusTo) & 1) continue;
      if (!WriteBlockData(p, chip, from, pattern.data(), sectors) ||
          !ReadBlockData(p, chip, from, copy.data(), sectors))
        return 0;
      if (copy != pattern) {
        MarkPassBad(p, chip, from);
        continue;
      }
      if (!WriteBlockData(p, chip, to, copy.data(), sectors) ||
          !ReadBlockData(p, chip, to, back.data(), sectors, true))
        return 0;
      if (back != pattern) MarkPassBad(p, chip, to);
      PassProgress(p, StarText(p),
                   p.Percent(chip, static_cast<uint32_t>((i + 2) * p.blocks / order.size())));
    }
  }
  return 1;
}
