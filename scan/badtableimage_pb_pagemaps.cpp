// Page-map selection, the usable-page list, block levels, good-page marks and
// the good-block runs of the table.
#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <new>
#include <unordered_map>

#include "scan/badtableimage_pb.h"

namespace {

// A page map whose bytes are only 0 (used) or 0xFF (not used) fits in 256 bits;
// grouping and the usable-with test work on that form.
struct PageBits {
  // Bit p lives in word p>>6 at bit p&63, so page 70 is bit 6 of w[1]. Pages 0..255 are all the
  // set can hold.
  uint64_t w[4] = {0, 0, 0, 0};
  void Set(uint32_t p) { w[p >> 6] |= uint64_t{1} << (p & 63); }
  bool Has(uint32_t p) const { return (w[p >> 6] >> (p & 63)) & 1; }
  bool operator==(const PageBits& o) const {
    return w[0] == o.w[0] && w[1] == o.w[1] && w[2] == o.w[2] && w[3] == o.w[3];
  }
  // Every page of this map is also in o.
  bool SubsetOf(const PageBits& o) const {
    return (w[0] & ~o.w[0]) == 0 && (w[1] & ~o.w[1]) == 0 && (w[2] & ~o.w[2]) == 0 &&
           (w[3] & ~o.w[3]) == 0;
  }
  // Always writes 256 bytes, so the target must hold that many. Pages in the set become 0 (used)
  // and all others 0xFF.
  void ToMap(uint8_t* map) const {
    for (uint32_t p = 0; p < 256; ++p) map[p] = Has(p) ? 0 : 0xFF;
  }
};

struct PageBitsHash {
  // Folds the four words in order, so maps that compare equal hash equal, as the unordered_map
  // keyed by PageBits needs.
  size_t operator()(const PageBits& b) const {
    uint64_t h = 0x9E3779B97F4A7C15ULL;
    for (uint64_t x : b.w) {
      h ^= x + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2);
      h *= 0xFF51AFD7ED558CCDULL;
    }
    return static_cast<size_t>(h ^ (h >> 29));
  }
};

// One entry per distinct usable-page map met in the scan. produced is filled in step 1, count in
// step 3 and taken in step 4.
struct MapGroup {
  PageBits pages;
  // Number of pages in the map; the group's figure is goodPages times count.
  uint32_t goodPages = 0;
  uint32_t produced = 0;  // blocks whose own usable pages are exactly this map
  uint32_t count = 0;     // blocks usable with this map
  bool taken = false;
};

bool IsPlanePairMode(uint32_t planeMode) { return planeMode == 1 || planeMode == 2 || planeMode == 4; }
bool IsQuadMode(uint32_t planeMode) { return planeMode == 17 || planeMode == 34 || planeMode == 68; }

}  // namespace

// Appends up to five page maps to records, best figure first, and keeps any entries already there.
// A map's figure is its page count times the number of scanned blocks, over all dies, that are
// usable with it. Returns -1 on bad arguments and -2 when no block was grouped. Progress runs 0–40
// while grouping, 40–80 while counting and 80–90 while ranking.
int CBadTableImage_PB::SelectPageMaps(PortMessageSink* hwnd, PortRecord* port, uint32_t blockCount,
                                      const uint8_t* exclusion,
                                      std::vector<PageMapRecord>& records) {
  if (!port || blockCount == 0) return -1;
  if (!TablesFit(port) || blockCount > port->blockOfChips) return -1;
  const uint32_t dies = port->chipsNum;
  const uint32_t pages = port->pageOfBlock;
  const uint32_t threshold = port->eccCnt;
  const uint64_t percentBase = static_cast<uint64_t>(dies) * port->blockOfChips;

  // 1. Group the blocks by their usable pages, in order of first appearance.
  std::vector<MapGroup> groups;
  std::unordered_map<PageBits, uint32_t, PageBitsHash> index;
  for (uint32_t d = 0; d < dies; ++d) {
    for (uint32_t b = 0; b < blockCount; ++b) {
      const uint8_t* row = scores[d][b];
      PageBits bits;
      uint32_t good = 0;
      for (uint32_t p = 0; p < pages; ++p) {
        if (exclusion && exclusion[p]) continue;
        // A page counts as usable in a block when its score is at most eccCnt. Excluded pages are
        // never set, so every group's map holds only eligible pages.
        if (row[p] <= threshold) {
          bits.Set(p);
          ++good;
        }
      }
      // The new group's index is groups.size() before the push, so index values always point into
      // groups.
      auto [it, added] = index.try_emplace(bits, static_cast<uint32_t>(groups.size()));
      if (added) {
        MapGroup g;
        g.pages = bits;
        g.goodPages = good;
        groups.push_back(g);
      }
      ++groups[it->second].produced;
      if (hwnd)
        SendProgress(hwnd, port,
                     static_cast<int>((static_cast<uint64_t>(d) * port->blockOfChips + b) * 40 /
                                      percentBase));
    }
  }
  // With blockCount above zero every block joins a group, so this happens only when the port
  // reports no dies.
  if (groups.empty()) return -2;
  const uint32_t n = static_cast<uint32_t>(groups.size());

  // 3. Blocks usable with a map are exactly the blocks whose own map holds it,
  // so a group's count sums the producers of its supersets. A superset drops
  // only pages that the group lacks too: with few such pages their subsets are
  // looked up, otherwise the wider groups are compared. Groups are visited
  // widest first; one that cannot reach the fifth best figure so far is left
  // at 0 (it could never be ranked).
  PageBits eligible;
  for (uint32_t p = 0; p < pages; ++p)
    if (!(exclusion && exclusion[p])) eligible.Set(p);
  std::vector<uint32_t> order(n);
  for (uint32_t i = 0; i < n; ++i) order[i] = i;
  // Sorts widest first; the stable sort keeps first-appearance order among groups of equal width.
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    return groups[a].goodPages > groups[b].goodPages;
  });
  const uint64_t totalBlocks = static_cast<uint64_t>(dies) * blockCount;
  // Sums produced over every map that equals g plus a non-empty set of its missing eligible pages.
  // Each such map is looked up once, so no group is counted twice.
  auto countBySubsets = [&](const MapGroup& g) {
    uint32_t missing[32];
    uint32_t m = 0;
    for (uint32_t p = 0; p < pages; ++p)
      if (eligible.Has(p) && !g.pages.Has(p)) missing[m++] = p;
    // Gray code: each step gives one missing page back to the candidate map.
    PageBits candidate = g.pages;
    uint32_t count = g.produced;
    // Gray-code walk of 2^m − 1 steps. With missing pages p0 and p1: k=1 adds p0, k=2 adds p1 (map
    // g+p0+p1), and k=3 drops p0 (map g+p1), so all three supersets are covered.
    for (uint32_t k = 1; k < (1u << m); ++k) {
      const uint32_t bit = static_cast<uint32_t>(std::countr_zero(k));
      const uint32_t p = missing[bit];
      candidate.w[p >> 6] ^= uint64_t{1} << (p & 63);
      auto it = index.find(candidate);
      if (it != index.end()) count += groups[it->second].produced;
    }
    return count;
  };
  std::vector<uint64_t> best5;  // the five largest figures so far, ascending
  for (uint32_t k = 0; k < n; ++k) {
    MapGroup& g = groups[order[k]];
    // goodPages × totalBlocks bounds the figure from above, because count can't exceed the block
    // total. A group whose bound is under the smallest of five kept figures can't enter the top
    // five, so it keeps count 0. Using >= means ties are still counted.
    const bool mayRank =
        best5.size() < 5 || static_cast<uint64_t>(g.goodPages) * totalBlocks >= best5.front();
    if (mayRank && g.goodPages > 0) {
      uint32_t count = 0;
      // Excluded pages only lower the real number of missing eligible pages. So a value of at most
      // 20 here keeps m within the 32-entry array.
      const uint32_t missingPages = pages - g.goodPages;  // upper bound of the eligible ones
      // Lookups cost 2^missing against a scan of n groups. With 100 groups and 4 missing pages, 16
      // × 4 = 64 < 100, so the subsets are looked up.
      if (missingPages <= 20 && (uint64_t{1} << missingPages) * 4 < n) {
        count = countBySubsets(g);
      } else {
        for (uint32_t j = 0; j < n; ++j) {
          const MapGroup& h = groups[order[j]];
          // A superset has at least as many pages and order is widest first, so no later group can
          // contain g. g itself passes SubsetOf and adds its own producers.
          if (h.goodPages < g.goodPages) break;
          if (g.pages.SubsetOf(h.pages)) count += h.produced;
        }
      }
      g.count = count;
      const uint64_t figure = static_cast<uint64_t>(g.goodPages) * count;
      // best5 stays ascending by inserting at upper_bound. Once it holds five, only a figure
      // strictly above the smallest replaces that smallest one.
      if (best5.size() < 5) {
        best5.insert(std::upper_bound(best5.begin(), best5.end(), figure), figure);
      } else if (figure > best5.front()) {
        best5.erase(best5.begin());
        best5.insert(std::upper_bound(best5.begin(), best5.end(), figure), figure);
      }
    } else if (g.goodPages == 0) {
      // Its figure is still 0, so it is never ranked.
      g.count = static_cast<uint32_t>(totalBlocks);  // the empty map fits every block
    }
    if (hwnd) SendProgress(hwnd, port, static_cast<int>(40 + static_cast<uint64_t>(k + 1) * 40 / n));
  }

  // 4. Rank: the earliest group wins a tie, a figure of 0 is never taken.
  const uint32_t rounds = std::min<uint32_t>(n, 5);
  bool appended = false;
  // Each round takes the untaken group with the largest figure. The strict > keeps the lowest
  // index, the earliest appearance, on a tie. Because bestFigure starts at 0, groups with a figure
  // of 0 stay untaken.
  for (uint32_t r = 0; r < rounds; ++r) {
    uint64_t bestFigure = 0;
    int32_t best = -1;
    for (uint32_t i = 0; i < n; ++i) {
      if (groups[i].taken) continue;
      const uint64_t figure = static_cast<uint64_t>(groups[i].goodPages) * groups[i].count;
      if (figure > bestFigure) {
        bestFigure = figure;
        best = static_cast<int32_t>(i);
      }
    }
    if (best >= 0) {
      groups[best].taken = true;
      PageMapRecord rec;
      groups[best].pages.ToMap(rec.map);
      rec.score = static_cast<uint32_t>(bestFigure);
      records.push_back(rec);
      appended = true;
    }
    if (hwnd) SendProgress(hwnd, port, static_cast<int>(80 + (r + 1) * 10 / rounds));
  }
  // With no ranked map the caller still gets one record, with every page marked unused and score
  // 0, so records.front() exists after a return of 0.
  if (!appended) {
    PageMapRecord rec;
    std::memset(rec.map, 0xFF, sizeof rec.map);
    rec.score = 0;
    records.push_back(rec);
  }
  return 0;
}

// Scores the sample rows and picks the best page map, using pageFlags as the exclusion. Reports
// that map's figure, the count of unexcluded pages, and the sector pattern's figure and sectors.
// Ends by rescoring so that scores again hold page scores.
int CBadTableImage_PB::EvaluateSampleAt(PortRecord* port, uint32_t sampleCount,
                                        const uint8_t* sectorBuffer, uint32_t sectors,
                                        const uint8_t* pageFlags, uint32_t* scoreA,
                                        uint32_t* scoreB, uint32_t* usablePages,
                                        uint8_t* sectorList, uint32_t* sectorCount,
                                        uint8_t* bestMap) {
  if (!port || sampleCount == 0 || !sectorBuffer || sectors == 0 || !pageFlags || !scoreA ||
      !scoreB || !usablePages || !sectorList || !sectorCount || !bestMap)
    return -1;
  int rc = ScoresFromSectors(port, sampleCount, pageFlags, sectorBuffer, sectors);
  if (rc != 0) return rc;
  std::vector<PageMapRecord> records;
  // Passes no progress sink. Only the first sampleCount rows of each die are grouped.
  rc = SelectPageMaps(nullptr, port, sampleCount, pageFlags, records);
  if (rc != 0) return rc;

  const uint32_t pages = port->pageOfBlock;
  const uint8_t* map = records.front().map;
  uint32_t used = 0;
  for (uint32_t p = 0; p < pages; ++p)
    if (map[p] == 0) ++used;
  // A sample block is good when its worst score over the map's pages is within eccCnt, the same
  // test that defines a group's count. scoreA is used pages times good blocks, so the all-unused
  // fallback map gives 0.
  uint32_t good = 0;
  for (uint32_t d = 0; d < port->chipsNum; ++d)
    for (uint32_t i = 0; i < sampleCount; ++i) {
      const uint8_t* row = scores[d][i];
      uint32_t worst = 0;
      for (uint32_t p = 0; p < pages; ++p)
        if (map[p] == 0) worst = std::max<uint32_t>(worst, row[p]);
      if (worst <= port->eccCnt) ++good;
    }
  *scoreA = used * good;
  uint32_t usable = 0;
  for (uint32_t p = 0; p < pages; ++p)
    if (pageFlags[p] == 0) ++usable;
  *usablePages = usable;

  uint8_t sectorMap[16];
  uint8_t patternPageMap[256];
  uint32_t mapCount = 0, figure = 0;
  rc = SelectSectorPattern(port, sampleCount, sectorBuffer, sectors, pageFlags, sectorMap,
                           &mapCount, &figure, patternPageMap);
  // Any failure of the pattern search comes back as -2, whatever its own code.
  if (rc != 0) return -2;
  *scoreB = figure;
  std::memcpy(sectorList, sectorMap, sizeof sectorMap);
  *sectorCount = mapCount;
  std::memcpy(bestMap, map, 256);
  // The pattern search rescored the sample rows; put the page scores back.
  return ScoresFromSectors(port, sampleCount, pageFlags, sectorBuffer, sectors);
}

// Fills pageList with the page numbers whose map byte is 0, in ascending order, and stores the
// count in pageListLength and in the image. On an empty list it returns -1 and leaves the old list
// as it was.
int CBadTableImage_PB::BuildUsablePageList(PortMessageSink* hwnd, PortRecord* port,
                                           const uint8_t* map, uint32_t mapLength) {
  if (!port) return -1;
  // Zero means the whole block. limit stops at 256 because list entries are single bytes.
  if (mapLength == 0) mapLength = port->pageOfBlock;
  // Pages past the block's logical pages do not exist: never list them.
  const uint32_t limit = std::min<uint32_t>({mapLength, port->pageOfBlock, 256});
  uint8_t own[256];
  // At scan level 3 with a cell group, the given map is ignored. Blocks of up to 32 pages use
  // every page through the zeroed map. Larger ones use the best map chosen over all blocks of
  // every chip, with no exclusion.
  if (port->scanLevel == 3 && port->cellGroup != 0) {
    std::memset(own, 0, sizeof own);
    if (port->pageOfBlock > 32) {
      std::vector<PageMapRecord> records;
      const int rc = SelectPageMaps(hwnd, port, port->blockOfChips, nullptr, records);
      if (rc != 0) return rc;
      std::memcpy(own, records.front().map, sizeof own);
    }
    map = own;
  }
  if (!map) return -1;
  uint8_t list[256];
  uint32_t n = 0;
  for (uint32_t p = 0; p < limit; ++p)
    if (map[p] == 0) list[n++] = static_cast<uint8_t>(p);
  if (n == 0) return -1;
  std::memcpy(pageList, list, n);
  pageListLength = static_cast<uint16_t>(n);
  SetImageU16(4, pageListLength);
  return 0;
}

// Raises each block's status to the worst score over the listed pages below realPageOfBlock, and
// tallies levelCounts. It reads pageList, which BuildUsablePageList fills. Progress runs 80–90.
int CBadTableImage_PB::ComputeBlockLevels(PortMessageSink* hwnd, PortRecord* port) {
  if (!port || !TablesFit(port)) return -1;
  const uint32_t dies = port->chipsNum;
  const uint32_t blocks = port->blockOfChips;
  const uint32_t listed = std::min<uint32_t>(pageListLength, 256);
  // With a reserved table the stored status is kept and can only rise through the max below.
  // Otherwise every status starts from 0.
  if (!port->reserveBadBlockTable)
    for (uint32_t d = 0; d < dies; ++d) std::memset(blockStatus[d], 0, blocks);
  std::memset(levelCounts, 0, sizeof levelCounts);
  const uint64_t total = static_cast<uint64_t>(dies) * blocks;
  for (uint32_t d = 0; d < dies; ++d) {
    for (uint32_t b = 0; b < blocks; ++b) {
      const uint8_t* row = scores[d][b];
      uint32_t worst = 0;
      for (uint32_t k = 0; k < listed; ++k)
        if (pageList[k] < port->realPageOfBlock) worst = std::max<uint32_t>(worst, row[pageList[k]]);
      uint32_t status = std::max<uint32_t>(blockStatus[d][b], worst);
      const uint32_t levels = std::min<uint32_t>(status, kMaxLevel);
      // levelCounts[l] counts blocks whose status exceeds l. A status of 3 adds one to levels 0, 1
      // and 2; a status above kMaxLevel adds to all kMaxLevel levels.
      for (uint32_t l = 0; l < levels; ++l) ++levelCounts[l];
      // The tally above used the real status; only the stored byte is replaced by the marker.
      if (status > kMaxLevel) status = kStatusAbove24;
      blockStatus[d][b] = static_cast<uint8_t>(status);
      if (hwnd)
        SendProgress(hwnd, port,
                     static_cast<int>(80 + (static_cast<uint64_t>(d) * blocks + b) * 10 / total));
    }
  }
  port->badBlockCount = CountAtThreshold(port);
  if (hwnd) SendProgress(hwnd, port, 90);
  if (port->scanLevel == 5) GetErrorLimit(port);
  ReportEccHistogram(hwnd, port, 1);
  return 0;
}

// Turns every score row into a pass mark: listed pages of blocks within eccCnt become 0, and all
// other pages up to realPageOfBlock become 0xFF. The raw scores are lost; SaveScanResults can keep
// a copy for RestoreScanResults.
int CBadTableImage_PB::MarkGoodPages(PortMessageSink* hwnd, PortRecord* port) {
  if (!port || !TablesFit(port)) return -1;
  const uint32_t listed = std::min<uint32_t>(pageListLength, 256);
  for (uint32_t d = 0; d < port->chipsNum; ++d)
    for (uint32_t b = 0; b < port->blockOfChips; ++b) {
      uint8_t* row = scores[d][b];
      // The whole row is set first, so unlisted pages and over-threshold blocks read 0xFF.
      std::memset(row, 0xFF, port->realPageOfBlock);
      if (blockStatus[d][b] <= port->eccCnt)
        for (uint32_t k = 0; k < listed; ++k)
          if (pageList[k] < port->realPageOfBlock) row[pageList[k]] = 0;
    }
  ReportEccHistogram(hwnd, port, 1);
  return 0;
}

// Splits each chip's good units into runs and writes 8-byte run records into the first 2048 bytes
// of pageBuffers. Writes one good-unit bitmap per chip into the following 2048-byte buffers and
// fills the per-chip usable-block and first-run fields. Returns the usable count in units.
uint32_t CBadTableImage_PB::BuildGoodBlockRuns(PortRecord* port) {
  if (!port || !TablesFit(port)) return 0;
  constexpr uint32_t kWindowGood = 256;
  constexpr uint32_t kMinSpan = 7;
  constexpr uint32_t kRunBytes = 8;
  constexpr uint32_t kBufferBytes = 2048;
  // A chip's first-run index and the total travel to the firmware in one
  // byte each: the list stops at 255 runs, and the blocks of any further run
  // are neither listed nor counted as usable.
  constexpr uint32_t kMaxRuns = 255;
  static_assert(kMaxRuns * kRunBytes <= kBufferBytes);
  constexpr uint32_t kBitmapUnits = kBufferBytes * 8;

  const uint32_t planeMode = port->planeMode;
  const bool pairs = IsPlanePairMode(planeMode);
  // In plane-pair and quad modes a unit spans 2 or 4 blocks; factor turns unit counts back into
  // blocks.
  const uint32_t units = pairs ? port->blockOfChips / 2
                         : IsQuadMode(planeMode) ? port->blockOfChips / 4
                                                 : port->blockOfChips;
  const uint32_t factor = pairs ? 2 : IsQuadMode(planeMode) ? 4 : 1;
  const uint32_t threshold = port->eccCnt;
  const uint32_t dies = std::min<uint32_t>(port->chipsNum, kMaxChips);

  // Clears the four chip bitmaps that follow the run area, since bits below are only ever set.
  std::memset(pageBuffers + kBufferBytes, 0, 4 * kBufferBytes);
  auto good = [&](uint32_t d, uint32_t u) {
    // In plane-pair mode a unit is good only when both of its blocks are within eccCnt.
    if (pairs) return blockStatus[d][2 * u] <= threshold && blockStatus[d][2 * u + 1] <= threshold;
    return blockStatus[d][u] <= threshold;
  };

  uint32_t runs = 0;
  uint64_t usable = 0;
  bool counting = true;  // the usable walk stops at the first short run
  bool firstCounted = true;
  // Called before each chip and once after the last. Entry d therefore holds the totals reached
  // before chip d: the usable blocks of earlier chips and the index of chip d's first run. Entry
  // dies holds the final totals.
  auto setChip = [&](uint32_t index) {
    const uint64_t blocks = usable * factor;
    chipUsableBlocksWide[index] = static_cast<uint32_t>(
        std::min<uint64_t>(blocks, std::numeric_limits<uint32_t>::max()));
    // The record's field is narrower than a 4-chip device can need: saturate.
    using Field = std::remove_reference_t<decltype(port->chipUsableBlocks[0])>;
    port->chipUsableBlocks[index] =
        static_cast<Field>(std::min<uint64_t>(blocks, std::numeric_limits<Field>::max()));
    port->chipFirstRun[index] = static_cast<uint8_t>(runs);
  };

  for (uint32_t d = 0; d < dies; ++d) {
    setChip(d);
    uint8_t* bitmap = pageBuffers + (d + 1) * kBufferBytes;
    // Units past 16384 get no bitmap bit but are still scanned for runs.
    for (uint32_t u = 0; u < units && u < kBitmapUnits; ++u)
      if (good(d, u)) bitmap[u / 8] |= static_cast<uint8_t>(1u << (u % 8));

    uint32_t u = 0;
    while (u < units) {
      uint32_t count = 0;
      int64_t start = -1;
      uint32_t end = u;
      // Takes units until 256 good ones are counted or the chip ends. start is the first good
      // unit, so leading bad units stay outside the run. A chip of 600 good units gives windows
      // 0–256, 256–512 and 512–600.
      while (end < units && count < kWindowGood) {
        if (good(d, end)) {
          if (start < 0) start = end;
          ++count;
        }
        ++end;
      }
      u = end;
      // A window with no good unit, or spanning fewer than 7 units from its first good one, makes
      // no run.
      if (count == 0 || end - static_cast<uint32_t>(start) < kMinSpan) continue;
      if (runs >= kMaxRuns) continue;  // the run list is full
      uint8_t* rec = pageBuffers + runs * kRunBytes;
      const uint32_t span = end - static_cast<uint32_t>(start);
      // Start and span are stored big-endian in two bytes each, followed by the chip number.
      rec[0] = static_cast<uint8_t>(start >> 8);
      rec[1] = static_cast<uint8_t>(start);
      rec[2] = static_cast<uint8_t>(span >> 8);
      rec[3] = static_cast<uint8_t>(span);
      rec[4] = static_cast<uint8_t>(d);
      ++runs;
      // The first counted run loses 7 units and each later one loses 5, so the 600-unit chip above
      // gives 249 + 251 + 83 = 583. A run with fewer than 7 good units stops counting for that run
      // and every later run, on this chip and the ones after it.
      if (counting) {
        if (count >= kMinSpan) {
          usable += firstCounted ? count - 7 : count - 5;
          firstCounted = false;
        } else {
          counting = false;
        }
      }
    }
  }
  setChip(dies);
  // Returned in units; only setChip multiplies by factor.
  return static_cast<uint32_t>(std::min<uint64_t>(usable, std::numeric_limits<uint32_t>::max()));
}

// Gives each (chip, block) among the first blockCount blocks the index of its usable-page group.
// Appends one kPageGroupBytes entry per new group: the page count as two little-endian bytes, then
// the 256-byte map, padded with 0xFF. Indices follow first appearance, chip by chip, and no
// exclusion applies.
int CBadTableImage_PB::GroupPageBitmaps(PortRecord* port, uint32_t blockCount,
                                        std::vector<uint32_t>& blockGroups,
                                        std::vector<uint8_t>& groups) {
  if (!port || blockCount == 0) return -1;
  if (!TablesFit(port) || blockCount > port->blockOfChips) return -1;
  const uint32_t rowPages = port->realPageOfBlock;
  blockGroups.assign(static_cast<size_t>(port->chipsNum) * blockCount, 0);
  groups.clear();
  std::unordered_map<PageBits, uint32_t, PageBitsHash> index;
  for (uint32_t d = 0; d < port->chipsNum; ++d)
    for (uint32_t b = 0; b < blockCount; ++b) {
      // With 260 pages per row, only pages 0..255 are tested.
      PageBits bits;
      uint32_t good = 0;
      // Whole bytes of the bitmap only, as the capacity measure counts them.
      for (uint32_t p = 0; p < rowPages / 8 * 8; ++p)
        if (scores[d][b][p] <= port->eccCnt) {
          bits.Set(p);
          ++good;
        }
      // index.size() is read before the insertion, so a new group gets the next free number.
      auto [it, added] = index.try_emplace(bits, static_cast<uint32_t>(index.size()));
      if (added) {
        const size_t at = groups.size();
        groups.resize(at + kPageGroupBytes, 0xFF);
        groups[at] = static_cast<uint8_t>(good);
        groups[at + 1] = static_cast<uint8_t>(good >> 8);
        bits.ToMap(groups.data() + at + 2);
      }
      blockGroups[static_cast<size_t>(d) * blockCount + b] = it->second;
    }
  return 0;
}

// Copies every allocated score row and status byte, reading each table as one contiguous range
// from its first row. A later call replaces the copy.
int CBadTableImage_PB::SaveScanResults() {
  if (!scores || !blockStatus) return -1;
  const size_t rows = static_cast<size_t>(allocChips) * allocBlocks;
  savedScores_.assign(scores[0][0], scores[0][0] + rows * allocRowPages);
  savedStatus_.assign(blockStatus[0], blockStatus[0] + rows);
  return 0;
}

// Writes the saved copy back over the tables. Returns -1 without tables, and -2 when the copy's
// size differs from the current allocation, which leaves the tables untouched.
int CBadTableImage_PB::RestoreScanResults() {
  if (!scores || !blockStatus) return -1;
  const size_t rows = static_cast<size_t>(allocChips) * allocBlocks;
  // A copy from another geometry (tables allocated again since) is no copy.
  if (savedScores_.size() != rows * allocRowPages || savedStatus_.size() != rows) return -2;
  std::memcpy(scores[0][0], savedScores_.data(), savedScores_.size());
  std::memcpy(blockStatus[0], savedStatus_.data(), savedStatus_.size());
  return 0;
}
