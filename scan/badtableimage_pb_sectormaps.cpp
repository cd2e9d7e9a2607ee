// Sector maps: the sectors of every page that a flash with clustered sector
// errors may use, how they are chosen from the sample scan, and the layouts
// that a short leading run of usable sectors needs.
#include <algorithm>
#include <bit>
#include <cstdlib>

#include "scan/badtableimage_pb.h"

namespace {

constexpr uint32_t kMaxSectors = 16;
constexpr uint32_t kMaxSamples = 64;
constexpr uint32_t kSeriesLength = 512;
constexpr uint32_t kListFlag = 820;
constexpr uint32_t kListOffset = 821;
constexpr uint32_t kListCount = 837;
constexpr uint32_t kFirmwareFlag = 838;

size_t SectorIndex(uint32_t c, uint32_t i, uint32_t p, uint32_t s, uint32_t samples,
                   uint32_t rowPages, uint32_t sectors) {
  return ((static_cast<size_t>(c) * samples + i) * rowPages + p) * sectors + s;
}

// Sector mask of a pattern: bit s set = sector s not used.
void MaskToMap(uint32_t mask, uint32_t sectors, uint8_t* map) {
  for (uint32_t s = 0; s < kMaxSectors; ++s)
    map[s] = (s >= sectors || (mask >> s) & 1) ? 255 : 0;
}

uint32_t UsedSectors(const uint8_t* map, uint32_t sectors) {
  uint32_t n = 0;
  for (uint32_t s = 0; s < std::min(sectors, kMaxSectors); ++s)
    if (map[s] == 0) ++n;
  return n;
}

// Pages of a block as 256 bits.
struct PageSet {
  uint64_t w[4] = {0, 0, 0, 0};
  void Set(uint32_t p) { w[p >> 6] |= uint64_t{1} << (p & 63); }
  bool Has(uint32_t p) const { return (w[p >> 6] >> (p & 63)) & 1; }
  bool operator==(const PageSet& o) const {
    return w[0] == o.w[0] && w[1] == o.w[1] && w[2] == o.w[2] && w[3] == o.w[3];
  }
  bool SubsetOf(const PageSet& o) const {
    return (w[0] & ~o.w[0]) == 0 && (w[1] & ~o.w[1]) == 0 && (w[2] & ~o.w[2]) == 0 &&
           (w[3] & ~o.w[3]) == 0;
  }
  uint32_t Count() const {
    return static_cast<uint32_t>(std::popcount(w[0]) + std::popcount(w[1]) + std::popcount(w[2]) +
                                 std::popcount(w[3]));
  }
};
struct PageSetHash {
  size_t operator()(const PageSet& b) const {
    uint64_t h = 0x9E3779B97F4A7C15ULL;
    for (uint64_t x : b.w) h = (h ^ x) * 0xFF51AFD7ED558CCDULL;
    return static_cast<size_t>(h ^ (h >> 31));
  }
};

// The page-map choice for one sector pattern, on the sample's per-sector
// verdicts: bad[unit x sectors + s] = pages in use whose sector s is above the
// threshold. It gives what rescoring the rows by the kept sectors and
// choosing a page map there gives, without touching the rows, so that samples
// with thousands of distinct patterns stay fast.
struct PatternMaps {
  uint32_t units = 0, sectors = 0;
  std::vector<PageSet> bad;
  PageSet inUse;

  // keep: bit s set = sector s kept. Returns the chosen map (empty = the
  // all-unused fallback), the units usable with it and its page count.
  void Choose(uint32_t keep, PageSet& map, uint32_t& goodUnits, uint32_t& mapPages) {
    // Group the units by the pages they keep, in order of first appearance.
    uint32_t slotCount = 16;
    while (slotCount < 2 * units) slotCount *= 2;
    slots.assign(slotCount, 0);
    groups.clear();
    produced.clear();
    pagesOf.clear();
    for (uint32_t u = 0; u < units; ++u) {
      PageSet g = inUse;
      const PageSet* row = bad.data() + static_cast<size_t>(u) * sectors;
      for (uint32_t s = 0; s < sectors; ++s)
        if ((keep >> s) & 1)
          for (int k = 0; k < 4; ++k) g.w[k] &= ~row[s].w[k];
      uint32_t at = static_cast<uint32_t>(PageSetHash{}(g)) & (slotCount - 1);
      while (slots[at] != 0 && !(groups[slots[at] - 1] == g)) at = (at + 1) & (slotCount - 1);
      if (slots[at] == 0) {
        groups.push_back(g);
        produced.push_back(0);
        pagesOf.push_back(g.Count());
        slots[at] = static_cast<uint32_t>(groups.size());
      }
      ++produced[slots[at] - 1];
    }
    const uint32_t n = static_cast<uint32_t>(groups.size());
    // Widest first, in list order within a width; atLeast[k] = units whose
    // map is at least as wide as that of order[k] (a bound on its count).
    uint32_t byWidth[258] = {};
    for (uint32_t i = 0; i < n; ++i) ++byWidth[256 - pagesOf[i] + 1];
    for (uint32_t w = 1; w < 258; ++w) byWidth[w] += byWidth[w - 1];
    order.resize(n);
    for (uint32_t i = 0; i < n; ++i) order[byWidth[256 - pagesOf[i]]++] = i;
    atLeast.resize(n);
    for (uint32_t k = 0, sum = 0; k < n;) {
      uint32_t e = k;
      while (e < n && pagesOf[order[e]] == pagesOf[order[k]]) sum += produced[order[e++]];
      for (; k < e; ++k) atLeast[k] = sum;
    }
    // The largest pages x usable units; the earliest map wins a tie; 0 never.
    uint64_t bestFigure = 0;
    int64_t best = -1;
    uint32_t bestCount = 0;
    for (uint32_t k = 0; k < n; ++k) {
      const uint32_t g = order[k];
      if (pagesOf[g] == 0) break;
      if (static_cast<uint64_t>(pagesOf[g]) * units < bestFigure) break;
      const uint64_t most = static_cast<uint64_t>(pagesOf[g]) * atLeast[k];
      if (most < bestFigure || (most == bestFigure && g > best)) continue;
      // Supersets of a distinct map are strictly wider.
      uint32_t count = produced[g];
      for (uint32_t j = 0; j < n && pagesOf[order[j]] > pagesOf[g]; ++j)
        if (groups[g].SubsetOf(groups[order[j]])) count += produced[order[j]];
      const uint64_t figure = static_cast<uint64_t>(pagesOf[g]) * count;
      if (figure > bestFigure || (figure == bestFigure && figure > 0 && g < best)) {
        bestFigure = figure;
        best = g;
        bestCount = count;
      }
    }
    if (best < 0) {
      map = PageSet{};
      mapPages = 0;
      goodUnits = units;  // no page to fail
      return;
    }
    map = groups[best];
    mapPages = pagesOf[best];
    goodUnits = bestCount;
  }

 private:
  // Scratch, reused from pattern to pattern.
  std::vector<uint32_t> slots;  // open-addressed group index + 1
  std::vector<PageSet> groups;
  std::vector<uint32_t> produced, pagesOf, order, atLeast;
};

bool IsType(uint32_t type, std::initializer_list<uint32_t> types) {
  return std::find(types.begin(), types.end(), type) != types.end();
}

}  // namespace

int CBadTableImage_PB::SectorCountForEcc3(const uint8_t* map, uint32_t length,
                                          const PortRecord* port, uint32_t* out) {
  if (!map || !port || !out) return -1;
  uint32_t k = 0;
  if (port->eccMode == 3) {
    while (k < length && map[k] != 0) ++k;
    while (k < length && map[k] == 0) ++k;
  }
  *out = k < length ? k : 0;
  return 0;
}

bool CBadTableImage_PB::HalvingRule(const PortRecord* port) {
  return port->controllerType != 1 && port->controllerType != 2 && port->eccMode >= 4;
}

int CBadTableImage_PB::MakeAnchorCandidates(uint32_t controllerType, uint32_t* out,
                                            uint32_t capacity) {
  static constexpr uint32_t kSteps712[8] = {47, 89, 139, 283, 571, 1151, 2297, 4603};
  if (!out || !IsType(controllerType, {1, 2, 3, 4, 5, 6, 7, 8, 11, 12})) return -1;
  if (capacity < kAnchorCandidates) return -2;
  const bool late = IsType(controllerType, {7, 8, 11, 12});
  uint32_t a = late ? 2 : 31;
  for (uint32_t i = 0; i < kAnchorCandidates; ++i) {
    if (i > 0) a += late ? kSteps712[i / kSeriesLength] : (32u << (i / kSeriesLength));
    out[i] = a;
  }
  if (IsType(controllerType, {3, 4, 5, 6}))
    for (uint32_t i = 1; i < kAnchorCandidates; i += 2) out[i] -= 1;
  return 0;
}

int CBadTableImage_PB::CodeGeometrySmall(PortRecord* port, uint32_t* pages,
                                         const uint32_t* deviceSectors) {
  if (!port || !pages) return -1;
  const bool given = deviceSectors && *deviceSectors != 0;
  const uint32_t s = given ? *deviceSectors : port->sectorsPerPage;
  uint32_t code = 42;
  uint32_t S = 0;
  if (port->controllerType == 1 || port->controllerType == 2) {
    S = (s >= 1 && s <= 3) ? s : 4;
  } else {
    const uint32_t band = s < 4 ? 1 : s <= 7 ? 3 : s <= 9 ? 6 : 10;
    if (port->threeSectors == 1) {
      code = 28;
      S = band;
    } else if (port->eccMode == 3 && given && s < 4) {
      S = 2;
    } else {
      S = band;
      if (band == 10) code = 40;
    }
  }
  // The last page may be short: the whole code is always placed.
  *pages = (code + S - 1) / S;
  tableImage[280] = static_cast<uint8_t>(S);
  tableImage[283] = static_cast<uint8_t>(code);
  return 0;
}

int CBadTableImage_PB::AdjustSectorMap(PortRecord* port, uint32_t sampleCount,
                                       const uint8_t* pageFlags, const uint8_t* mapIn,
                                       uint8_t* mapOut, const uint8_t* sectorErrors,
                                       uint32_t sectors, uint32_t* usableCount) {
  if (!port || !pageFlags || !mapIn || !mapOut || !sectorErrors || !usableCount) return -1;
  if (sampleCount == 0 || sampleCount > kMaxSamples || sectors == 0 || sectors > kMaxSectors)
    return -1;
  std::memmove(mapOut, mapIn, kMaxSectors);
  const uint32_t rowPages = port->realPageOfBlock;
  const uint32_t pages = std::min(port->pageOfBlock, rowPages);
  const uint32_t threshold = port->eccCnt;

  uint64_t sum[kMaxSamples][kMaxSectors] = {};
  uint32_t goodBlocks = 0;
  for (uint32_t c = 0; c < port->chipsNum; ++c)
    for (uint32_t i = 0; i < sampleCount; ++i) {
      bool good = true;
      for (uint32_t p = 0; p < pages && good; ++p) {
        if (pageFlags[p] != 0) continue;
        for (uint32_t s = 0; s < sectors; ++s)
          if (mapIn[s] == 0 &&
              sectorErrors[SectorIndex(c, i, p, s, sampleCount, rowPages, sectors)] > threshold) {
            good = false;
            break;
          }
      }
      if (!good) continue;
      ++goodBlocks;
      for (uint32_t p = 0; p < pages; ++p) {
        if (pageFlags[p] != 0) continue;
        for (uint32_t s = 0; s < sectors; ++s)
          if (mapIn[s] == 0)
            sum[i][s] += sectorErrors[SectorIndex(c, i, p, s, sampleCount, rowPages, sectors)];
      }
    }

  int32_t allowance = 0;
  settings.GetInt("USER_CUSTOM", "ADJUST_SECTORMAP", 0, allowance);
  uint32_t pagesInUse = 0;
  for (uint32_t p = 0; p < 256; ++p)
    if (pageFlags[p] == 0) ++pagesInUse;
  const int64_t margin = static_cast<int64_t>(allowance) * pagesInUse;

  uint32_t used = 0;
  for (uint32_t s = 0; s < sectors; ++s)
    if (mapIn[s] == 0) ++used;
  uint32_t marks[kMaxSectors] = {};
  // With one used sector there is no "others" to compare against.
  if (used >= 2) {
    for (uint32_t i = 0; i < sampleCount; ++i) {
      uint64_t total = 0, largest = 0;
      for (uint32_t s = 0; s < sectors; ++s)
        if (mapIn[s] == 0) {
          total += sum[i][s];
          largest = std::max(largest, sum[i][s]);
        }
      const int64_t average = static_cast<int64_t>((total - largest) / (used - 1));
      for (uint32_t s = 0; s < sectors; ++s) {
        if (mapIn[s] != 0) continue;
        const int64_t value = static_cast<int64_t>(sum[i][s]);
        if (value > average && value - average > margin) ++marks[s];
      }
    }
  }
  for (uint32_t s = 0; s < sectors; ++s)
    if (static_cast<uint64_t>(marks[s]) * 8 > goodBlocks) mapOut[s] = 255;
  *usableCount += UsedSectors(mapOut, sectors);
  return 1;
}

int CBadTableImage_PB::PageMapForPattern(PortRecord* port, uint32_t sampleCount,
                                         const uint8_t* sectorErrors, uint32_t sectors,
                                         const uint8_t* pageFlags, const uint8_t* pattern,
                                         uint8_t* pageMap, uint32_t* goodBlocks,
                                         uint32_t* mapPages) {
  if (!port || !sectorErrors || !pageFlags || !pattern || !pageMap || !goodBlocks || !mapPages)
    return -1;
  if (sampleCount == 0 || sectors == 0 || sectors > kMaxSectors) return -1;
  if (!TablesFit(port) || sampleCount > port->blockOfChips) return -1;
  const uint32_t rowPages = port->realPageOfBlock;
  const uint32_t pages = port->pageOfBlock;
  for (uint32_t c = 0; c < port->chipsNum; ++c)
    for (uint32_t i = 0; i < sampleCount; ++i) {
      uint8_t* row = scores[c][i];
      std::memset(row, 0xFF, rowPages);
      const uint8_t* src = sectorErrors + SectorIndex(c, i, 0, 0, sampleCount, rowPages, sectors);
      for (uint32_t p = 0; p < pages; ++p) {
        if (pageFlags[p] != 0) continue;
        uint8_t worst = 0;
        for (uint32_t s = 0; s < sectors; ++s)
          if (pattern[s] == 0) worst = std::max(worst, src[p * sectors + s]);
        row[p] = worst;
      }
    }
  std::vector<PageMapRecord> records;
  const int rc = SelectPageMaps(nullptr, port, sampleCount, pageFlags, records);
  if (rc != 0) return rc;
  const uint8_t* map = records.front().map;
  uint32_t used = 0;
  for (uint32_t p = 0; p < pages; ++p)
    if (map[p] == 0) ++used;
  uint32_t good = 0;
  for (uint32_t c = 0; c < port->chipsNum; ++c)
    for (uint32_t i = 0; i < sampleCount; ++i) {
      const uint8_t* row = scores[c][i];
      uint32_t worst = 0;
      for (uint32_t p = 0; p < pages; ++p)
        if (map[p] == 0) worst = std::max<uint32_t>(worst, row[p]);
      if (worst <= port->eccCnt) ++good;
    }
  std::memcpy(pageMap, map, 256);
  *goodBlocks = good;
  *mapPages = used;
  return 0;
}

int CBadTableImage_PB::SelectSectorPattern(PortRecord* port, uint32_t sampleCount,
                                           const uint8_t* sectorErrors, uint32_t sectors,
                                           const uint8_t* pageFlags, uint8_t* sectorMap,
                                           uint32_t* mapCount, uint32_t* figure,
                                           uint8_t* pageMap) {
  if (!port || !sectorErrors || !pageFlags || !sectorMap || !mapCount || !figure || !pageMap)
    return -1;
  if (sampleCount == 0 || sectors == 0 || sectors > kMaxSectors) return -1;
  const uint32_t rowPages = port->realPageOfBlock;
  const uint32_t pages = std::min(port->pageOfBlock, rowPages);

  // Distinct per-page patterns of sectors above the threshold, first seen
  // first, and the per-sector verdicts that the page-map choices work on.
  std::vector<uint32_t> masks;
  std::vector<bool> seen(size_t{1} << sectors, false);
  PatternMaps maps;
  maps.units = port->chipsNum * sampleCount;
  maps.sectors = sectors;
  maps.bad.assign(static_cast<size_t>(maps.units) * sectors, PageSet{});
  for (uint32_t p = 0; p < pages; ++p)
    if (pageFlags[p] == 0) maps.inUse.Set(p);
  for (uint32_t c = 0; c < port->chipsNum; ++c)
    for (uint32_t i = 0; i < sampleCount; ++i)
      for (uint32_t p = 0; p < pages; ++p) {
        if (pageFlags[p] != 0) continue;
        const uint8_t* src = sectorErrors + SectorIndex(c, i, p, 0, sampleCount, rowPages, sectors);
        uint32_t mask = 0;
        for (uint32_t s = 0; s < sectors; ++s)
          if (src[s] > port->eccCnt) {
            mask |= 1u << s;
            maps.bad[(c * sampleCount + i) * sectors + s].Set(p);
          }
        if (!seen[mask]) {
          seen[mask] = true;
          masks.push_back(mask);
        }
      }

  *mapCount = kMaxSectors;
  if (masks.empty()) {
    std::memset(sectorMap, 255, kMaxSectors);
    std::memset(pageMap, 0xFF, 256);
    *figure = 0;
    return 0;
  }

  struct Candidate {
    uint32_t mask;
    uint64_t value;
    uint32_t goodBlocks;
    uint32_t mapPages;
    PageSet pages;
  };
  const uint32_t all = (1u << sectors) - 1;
  auto evaluate = [&](uint32_t mask, Candidate& out) {
    out.mask = mask;
    maps.Choose(all & ~mask, out.pages, out.goodBlocks, out.mapPages);
    out.value = static_cast<uint64_t>(out.goodBlocks) * out.mapPages *
                static_cast<uint32_t>(sectors - std::popcount(mask & all));
  };
  std::vector<Candidate> candidates(masks.size());
  for (size_t k = 0; k < masks.size(); ++k)
    evaluate(masks[k], candidates[k]);
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.value > b.value; });

  const Candidate* chosen = &candidates[0];
  Candidate combined;
  if (candidates.size() >= 3) {
    evaluate(candidates[0].mask | candidates[1].mask, combined);
    if (combined.value > candidates[0].value) chosen = &combined;
  }

  uint8_t map[kMaxSectors];
  MaskToMap(chosen->mask, sectors, map);
  uint32_t usable = UsedSectors(map, sectors);
  if (adjustSectorMap) {
    uint8_t adjusted[kMaxSectors];
    uint32_t count = 0;
    if (AdjustSectorMap(port, sampleCount, pageFlags, map, adjusted, sectorErrors, sectors,
                        &count) == 1) {
      std::memcpy(map, adjusted, sizeof map);
      usable = count;
    }
  }
  if (HalvingRule(port)) usable *= 2;
  const uint64_t value = static_cast<uint64_t>(chosen->goodBlocks) * chosen->mapPages * usable;
  std::memcpy(sectorMap, map, kMaxSectors);
  for (uint32_t p = 0; p < 256; ++p) pageMap[p] = chosen->pages.Has(p) ? 0 : 0xFF;
  *figure = static_cast<uint32_t>(std::min<uint64_t>(value, UINT32_MAX));
  return 0;
}

int CBadTableImage_PB::SelectSectors(PortMessageSink* hwnd, const uint8_t* pageFlags,
                                     const uint8_t* sectorMap, uint32_t count, PortRecord* port) {
  if (!sectorMap || count == 0 || !port) return -1;
  uint8_t list[kMaxSectors];
  uint32_t n = 0;
  for (uint32_t s = 0; s < std::min(count, kMaxSectors); ++s)
    if (sectorMap[s] == 0) list[n++] = static_cast<uint8_t>(s);
  if (n == 0) return -2;
  uint32_t leading = 0;
  while (leading < n && list[leading] == leading) ++leading;
  const uint32_t type = port->controllerType;
  if (leading < 2 && (type == 1 || type == 2)) {
    port->sector0Bad = 1;
    return -2;
  }

  // Commit; the rebuilt layouts below read the list from the image. Any
  // failure after this point puts everything back.
  uint8_t imageBefore[kTableImageBytes];
  std::memcpy(imageBefore, tableImage, sizeof imageBefore);
  const uint8_t usedBefore = port->sectorMapUsed;
  const uint8_t firmwareBefore = port->sectorMapFirmware;
  const uint8_t rebuiltBefore = port->sectorLayoutRebuilt;
  const uint32_t changedBefore = sectorFirmwareChanged;
  auto rollBack = [&] {
    std::memcpy(tableImage, imageBefore, sizeof imageBefore);
    port->sectorMapUsed = usedBefore;
    port->sectorMapFirmware = firmwareBefore;
    port->sectorLayoutRebuilt = rebuiltBefore;
    sectorFirmwareChanged = changedBefore;
  };
  std::memset(tableImage + kListOffset, 0, kMaxSectors);
  std::memcpy(tableImage + kListOffset, list, n);
  tableImage[kListCount] = static_cast<uint8_t>(n);
  tableImage[kListFlag] = 1;
  port->sectorMapUsed = 1;
  port->sectorMapFirmware = 1;
  sectorFirmwareChanged = 1;
  if (HalvingRule(port)) leading *= 2;

  if (!IsType(type, {3, 4, 5, 6, 7, 8, 11, 12})) return 0;
  if (leading < 2 && IsType(type, {3, 4, 5, 6})) {
    const uint32_t kept = port->sectorsPerPage;
    uint32_t c = kept;
    uint32_t forEcc3 = 0;
    SectorCountForEcc3(sectorMap, std::min(count, kMaxSectors), port, &forEcc3);
    if (forEcc3 != 0) c = forEcc3;
    port->sectorsPerPage = c;
    if (c == kept) c /= 2;
    uint32_t pages = 0;
    CodeGeometrySmall(port, &pages, &c);
    const int rc = FindSectorMapAnchor(hwnd, port, pageFlags, pages);
    port->sectorsPerPage = kept;
    if (rc != 0) {
      rollBack();
      return -3;
    }
    port->sectorLayoutRebuilt = 1;
    return 0;
  }
  const uint32_t first = HalvingRule(port) ? list[0] * 2u : list[0];
  if (leading >= 2 || first < 3) return 0;
  if (IsType(type, {7, 8, 11, 12})) {
    if (FindSectorAnchor712(hwnd, port, pageFlags) != 0) {
      rollBack();
      return -3;
    }
    port->sectorLayoutRebuilt = 1;
  }
  return 0;
}

int CBadTableImage_PB::LongestLeadingRun(PortRecord* port, uint32_t* out) {
  if (!port || !out) return -1;
  const uint32_t n = std::min<uint32_t>(tableImage[kListCount], kMaxSectors);
  const uint8_t* list = tableImage + kListOffset;
  uint32_t k = 0;
  while (k < n && list[k] == k) ++k;
  *out = HalvingRule(port) ? k * 2 : k;
  return 0;
}

int CBadTableImage_PB::LongestRunBelow8(PortRecord* port, uint32_t* firstSector,
                                        uint32_t* length) {
  if (!port || !firstSector || !length) return -1;
  const uint32_t n = std::min<uint32_t>(tableImage[kListCount], kMaxSectors);
  const uint8_t* list = tableImage + kListOffset;
  const uint32_t scale = HalvingRule(port) ? 2 : 1;
  uint32_t bestFirst = 0, bestLength = 0;
  for (uint32_t k = 0; k < n;) {
    uint32_t e = k + 1;
    while (e < n && list[e] == list[e - 1] + 1) ++e;
    if (list[k] * scale < 8 && e - k > bestLength) {
      bestFirst = list[k];
      bestLength = e - k;
    }
    k = e;
  }
  if (bestLength == 0) return -3;
  *firstSector = bestFirst * scale;
  *length = bestLength * scale;
  return 0;
}

int CBadTableImage_PB::MarkListedPages(const uint8_t* list, uint32_t listCount,
                                       const uint8_t* mapIn, uint32_t count, uint8_t* out,
                                       uint32_t outSize) {
  if (!list || !mapIn || !out) return -1;
  const uint32_t n = std::min<uint32_t>(count, 256);
  if (outSize < n) return -2;
  std::memmove(out, mapIn, n);
  for (uint32_t k = 0; k < listCount; ++k)
    if (list[k] < n) out[list[k]] = 255;
  return 0;
}

int CBadTableImage_PB::MarkListedUnits(const uint8_t* list, uint32_t listCount,
                                       const uint8_t* data, uint32_t length, uint32_t unit,
                                       uint8_t* out, uint32_t outSize) {
  if (!list || !data || !out || length == 0 || unit == 0) return -1;
  if (outSize < length) return -2;
  std::memmove(out, data, length);
  for (uint32_t k = 0; k < listCount; ++k) {
    const uint64_t at = static_cast<uint64_t>(list[k]) * unit;
    if (at >= length) continue;
    std::memset(out + at, 0xFF, static_cast<size_t>(std::min<uint64_t>(unit, length - at)));
  }
  return 0;
}

int CBadTableImage_PB::FindSteppedRun(PortRecord* port, const uint8_t* rowScores,
                                      uint32_t length, uint32_t wanted, uint32_t* start,
                                      uint32_t* step) {
  if (!port || !rowScores || !start || !step || length == 0 || wanted == 0) return -1;
  const uint32_t threshold = port->eccCnt;
  auto good = [&](uint64_t p) { return p < length && rowScores[p] <= threshold; };
  auto nextGood = [&](uint64_t from) {
    while (from < length && rowScores[from] > threshold) ++from;
    return from;
  };
  if (nextGood(0) >= length) return -2;
  for (uint32_t r = 1; r <= 9; ++r) {
    uint64_t s = nextGood(0);
    for (int tries = 0; tries < 10 && s < length; ++tries) {
      uint32_t k = 1;
      while (k < wanted && good(s + static_cast<uint64_t>(k) * r)) ++k;
      if (k == wanted) {
        *start = static_cast<uint32_t>(s);
        *step = r;
        return 0;
      }
      const uint64_t failing = s + static_cast<uint64_t>(k) * r;
      if (failing >= length) break;  // later starts run out of pages too
      s = nextGood(failing + 1);
    }
  }
  return -3;
}

int CBadTableImage_PB::WriteSectorsVerify(PortRecord* port, uint8_t chip, uint32_t rangeStart,
                                          uint32_t target, const uint8_t* data, uint32_t length,
                                          uint32_t firstSector, uint32_t sectors, uint32_t mode) {
  if (!port || !data || length == 0 || chip >= port->chipsNum ||
      firstSector >= port->sectorsPerPageCfg)
    return -1;
  const uint32_t pageSectors = std::min<uint32_t>(port->sectorsPerPageCfg, kMaxSectors);
  const bool narrow =
      (port->controllerType == 9 || port->controllerType == 10) && (tableImage[868] & 1);
  const uint32_t stride = narrow ? kSectorStride528 : kSectorStride;
  const uint32_t needed = std::max<uint32_t>(sectors, (length + 511) / 512);
  if (firstSector + needed > pageSectors) return -2;
  const uint32_t offset = firstSector * stride;
  if (offset + length > pageSectors * stride) return -2;

  // The page is programmed once, from its first byte: the sectors before the
  // data and the unused pages before it carry random filler.
  uint8_t filler[8192];
  RandomFiller(filler);
  const platform::DiskHandle h = port->hDevice;
  const uint32_t chipWord = static_cast<uint32_t>(chip) << 24;
  const uint32_t rowPages = port->realPageOfBlock ? port->realPageOfBlock : port->pageOfBlock;
  if (ModelFlag() == 1 && target > rangeStart && rowPages != 0) {
    const uint32_t listed = std::min<uint32_t>(pageListLength, 256);
    for (uint32_t q = rangeStart; q < target; ++q) {
      const uint32_t inBlock = q % rowPages;
      if (std::find(pageList, pageList + listed, inBlock) == pageList + listed) continue;
      if (!WriteSectors(h, chipWord | q, filler, static_cast<uint16_t>(pageSectors), 0, 0, 0, 0))
        return -3;
    }
  }

  // Page buffers of its own: the shared page buffers hold the run list and
  // bitmaps that the parameter table still needs.
  std::vector<uint8_t> back;
  uint32_t compareAt = 0;
  if (mode == 199) {
    // This pair programs a page from its first byte: the page image carries
    // filler up to the data.
    const uint32_t transfer = (offset + length + 511) / 512;
    std::vector<uint8_t> page(transfer * 512, 0);
    std::memcpy(page.data(), filler, std::min<size_t>(page.size(), sizeof filler));
    std::memcpy(page.data() + offset, data, length);
    back.assign(page.size(), 0);
    if (!WritePagesCA(h, target, chip, page.data(), static_cast<uint16_t>(transfer), 0, 0, 0, 0))
      return -4;
    if (!ReadDataC9(h, target, static_cast<uint16_t>(back.size()), back.data(), chip)) return -5;
    compareAt = offset;
  } else {
    // The sector pair takes the byte column in its value field.
    std::vector<uint8_t> sectorsOut(needed * 512, 0);
    std::memcpy(sectorsOut.data(), filler, std::min<size_t>(sectorsOut.size(), sizeof filler));
    std::memcpy(sectorsOut.data(), data, length);
    back.assign(sectorsOut.size(), 0);
    if (!WriteSectors(h, chipWord | target, sectorsOut.data(), static_cast<uint16_t>(needed), 0, 0,
                      0, offset))
      return -6;
    if (!ReadSectors(h, chipWord | target, back.data(), static_cast<uint16_t>(needed), 0, 0, 0,
                     offset))
      return -7;
  }
  if (std::memcmp(back.data() + compareAt, data, length) != 0) {
    if (TablesFit(port)) {
      const uint32_t block = target / rowPages;
      if (block < port->blockOfChips) scores[chip][block][target % rowPages] = 255;
    }
    return -8;
  }
  return 0;
}

int CBadTableImage_PB::FindSectorMapAnchor(PortMessageSink* hwnd, PortRecord* port,
                                           const uint8_t* pageFlags, uint32_t wantedPages) {
  if (!port) return -1;
  const uint32_t type = port->controllerType;
  if (!IsType(type, {3, 4, 5, 6, 7, 8, 11, 12})) return -1;
  const uint32_t rowPages = port->realPageOfBlock;
  const uint32_t pages = port->pageOfBlock;
  const uint32_t blocks = port->blockOfChips;
  const bool needsSystem = type == 3 || type == 4;
  // 64 system page addresses fit the image before the page-list anchor.
  if (rowPages == 0 || pages == 0 || pages > rowPages || rowPages > 256 || blocks < 5 ||
      port->chipsNum == 0 || (needsSystem && (wantedPages == 0 || wantedPages > 64)))
    return -1;

  std::vector<uint32_t> candidates(kAnchorCandidates);
  MakeAnchorCandidates(type, candidates.data(), kAnchorCandidates);
  uint8_t flags[256] = {};
  if (pageFlags) std::memcpy(flags, pageFlags, sizeof flags);
  const bool gdata = port->cellGroup == 2 || port->cellGroup == 5;
  uint8_t gdataRecord[kGDataRecordBytes];
  if (gdata && ReadGDataRecord(&port->cellGroup, gdataRecord) != 0) return -1012;
  if (SendScanKey(port, flags, 256) != 0) return __LINE__;
  const platform::DiskHandle h = port->hDevice;
  if (!SendGeometry(port, static_cast<uint8_t>(port->sectorsPerPage))) {
    ReportFailure(hwnd, port, __LINE__);
    return __LINE__;
  }
  SetFlashParams(port, static_cast<uint8_t>(port->eccMode), 0, 0, BusByte(port));

  struct Scanned {
    uint32_t block;  // over all chips
    uint8_t rows[4][256];
  };
  std::vector<Scanned> scanned;
  for (uint32_t k = 0; k < kAnchorCandidates; ++k) {
    const uint32_t a = candidates[k];
    const uint32_t global = a / rowPages;
    const uint32_t chip = global / blocks;
    const uint32_t block = global % blocks;
    if (chip >= port->chipsNum) break;
    if (block + 4 > blocks) return -8;
    auto it = std::find_if(scanned.begin(), scanned.end(),
                           [&](const Scanned& s) { return s.block == global; });
    if (it == scanned.end()) {
      if (scanned.size() == 20) break;
      Scanned s;
      s.block = global;
      for (uint32_t j = 0; j < 4; ++j) {
        const uint32_t address = (block + j) * rowPages;
        std::memset(s.rows[j], 0xFF, sizeof s.rows[j]);
        if (!ReadBytes(h, address, 1, kAllChips, nullptr)) return -5;
        if (!WritePages(h, address, 1, nullptr, 0, kAllChips, 0, 1, 0)) return -6;
        if (!ReadDataExact(h, address, static_cast<uint16_t>(pages), s.rows[j],
                           static_cast<uint8_t>(chip)))
          return -7;
        for (uint32_t p = 0; p < pages; ++p) s.rows[j][p] ^= scanKey[p];
        if (gdata)
          MarkListedPages(gdataRecord + 1, std::min<uint32_t>(gdataRecord[193], 64),
                          s.rows[j], pages, s.rows[j], sizeof s.rows[j]);
      }
      scanned.push_back(s);
      it = scanned.end() - 1;
    }
    const uint32_t page = a % rowPages;
    if (page >= pages || it->rows[0][page] > port->eccCnt) continue;
    const uint32_t word = a - chip * blocks * rowPages;
    if (!needsSystem) {
      tableImage[262] = static_cast<uint8_t>(chip);
      SetImageU32(263, block);
      SetImageU32(267, word);
      return 0;
    }
    for (uint32_t j = 1; j < 4; ++j) {
      uint32_t start = 0, step = 0;
      if (FindSteppedRun(port, it->rows[j], pages, wantedPages, &start, &step) != 0) continue;
      tableImage[262] = static_cast<uint8_t>(chip);
      SetImageU32(263, block);
      SetImageU32(267, word);
      tableImage[271] = static_cast<uint8_t>(chip);
      SetImageU32(272, block + j);
      tableImage[281] = static_cast<uint8_t>(wantedPages);
      tableImage[282] = static_cast<uint8_t>(step);
      for (uint32_t i = 0; i < wantedPages; ++i)
        SetImageU32(284 + 4 * i, i * step + start + (block + j) * rowPages);
      return 0;
    }
  }
  return -9;
}

int CBadTableImage_PB::FindSectorAnchor712(PortMessageSink* hwnd, PortRecord* port,
                                           const uint8_t* pageFlags) {
  (void)hwnd;
  if (!port) return -1;
  const uint32_t rowPages = port->realPageOfBlock;
  const uint32_t pages = port->pageOfBlock;
  const uint32_t blocks = port->blockOfChips;
  if (rowPages == 0 || pages == 0 || pages > rowPages || rowPages > 256 || blocks == 0) return -1;
  uint32_t sectors = port->sectorsPerPage;
  if (HalvingRule(port)) sectors /= 2;
  if (sectors == 0 || sectors > kMaxSectors) return -1;

  std::vector<uint32_t> candidates(kAnchorCandidates);
  MakeAnchorCandidates(7, candidates.data(), kAnchorCandidates);
  uint8_t flags[256] = {};
  if (pageFlags) std::memcpy(flags, pageFlags, sizeof flags);
  const platform::DiskHandle h = port->hDevice;

  if (LoadScanCode(port, 0) != 0) return __LINE__;
  uint8_t map[kMaxSectors];
  std::memset(map, 0xFF, sizeof map);
  for (uint32_t k = 0; k < std::min<uint32_t>(tableImage[kListCount], kMaxSectors); ++k)
    if (tableImage[kListOffset + k] < kMaxSectors) map[tableImage[kListOffset + k]] = 0;
  const uint32_t mapLength = kMaxSectors;
  if (SendShortBlockVerified(h, map, &mapLength) != 0) return __LINE__;
  const bool gdata = port->cellGroup == 2 || port->cellGroup == 5;
  uint8_t gdataRecord[kGDataRecordBytes];
  if (gdata && ReadGDataRecord(&port->cellGroup, gdataRecord) != 0) return -1012;
  if (!SendGeometry(port, static_cast<uint8_t>(port->sectorsPerPage))) return -2;
  const uint8_t bus = port->bit16 ? 2 : 1;
  SetFlashParams(port, static_cast<uint8_t>(port->eccMode), 0, 0, bus);
  if (SendScanKey(port, flags, 256) != 0) return -3;

  std::vector<uint8_t> buffer(static_cast<size_t>(pages) * sectors);
  // Only candidates 0..255 can become the anchor: the search ends there.
  for (uint32_t i = 0; i < 256; ++i) {
    const uint32_t block = (candidates[i] / rowPages) % blocks;
    const uint32_t chip = block / blocks;
    const uint32_t address = block * rowPages;
    if (!ReadBytes(h, address, 1, kAllChips, nullptr)) return -4;
    SetFlashParams(port, static_cast<uint8_t>(port->eccMode), 0, 0, bus);
    if (!WritePages(h, address, 1, nullptr, 0, kAllChips, 0, 1, 0)) return -5;
    SetFlashParams(port, static_cast<uint8_t>(port->eccMode), 1, 0, bus);
    std::fill(buffer.begin(), buffer.end(), 0xFF);
    if (!ReadDataExact(h, address, static_cast<uint16_t>(buffer.size()), buffer.data(),
                       static_cast<uint8_t>(chip)))
      return -6;
    for (uint32_t p = 0; p < pages; ++p)
      for (uint32_t s = 0; s < sectors; ++s) buffer[p * sectors + s] ^= scanKey[p];
    if (gdata &&
        MarkListedUnits(gdataRecord + 1, std::min<uint32_t>(gdataRecord[193], 64),
                        buffer.data(), static_cast<uint32_t>(buffer.size()), sectors,
                        buffer.data(), static_cast<uint32_t>(buffer.size())) != 0)
      return -8;
    for (uint32_t j = i; j < 256 && (candidates[j] / rowPages) % blocks == block; ++j) {
      const uint32_t page = candidates[j] % rowPages;
      const uint32_t sector = j % 3;
      // A page of fewer than 3 sectors has no sector j mod 3 for every j.
      if (page >= pages || sector >= sectors) continue;
      if (buffer[page * sectors + sector] > port->eccCnt) continue;
      tableImage[262] = static_cast<uint8_t>(chip);
      SetImageU32(263, block);
      SetImageU32(267, candidates[j] | sector << 30);
      return 0;
    }
  }
  return -10;
}
