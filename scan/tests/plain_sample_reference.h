#pragma once
// The sample evaluation written out as plainly as it is described, slow on
// purpose and sharing no code with the scan: the page-map choice on page
// scores, the sector-pattern choice with its union and adjustment, and the
// threshold search over it. Tests compare the fast code against it.
#include <algorithm>
#include <cstdint>
#include <vector>

namespace plainref {

struct Sample {
  Sample(uint32_t chips_, uint32_t samples_, uint32_t pages_, uint32_t sectors_,
         const uint8_t* errors_, const uint8_t* flags_, uint32_t controllerType_, uint32_t eccMode_)
      : chips(chips_),
        samples(samples_),
        rowPages(pages_),
        pages(pages_),
        sectors(sectors_),
        errors(errors_),
        flags(flags_),
        controllerType(controllerType_),
        eccMode(eccMode_) {}

  uint32_t chips = 0, samples = 0, rowPages = 0, pages = 0, sectors = 0;
  const uint8_t* errors = nullptr;  // (chip, sample, page, sector), rowPages pages per row
  const uint8_t* flags = nullptr;   // 256 page flags, 0 = page in use
  uint32_t controllerType = 5, eccMode = 2;
  bool adjust = false;    // the working state's adjustSectorMap
  int32_t allowance = 0;  // ADJUST_SECTORMAP

  uint32_t Units() const { return chips * samples; }
  uint8_t Error(uint32_t unit, uint32_t p, uint32_t s) const {
    return errors[(static_cast<size_t>(unit) * rowPages + p) * sectors + s];
  }
  bool InUse(uint32_t p) const { return p < pages && flags[p] == 0; }
  bool Halving() const { return controllerType != 1 && controllerType != 2 && eccMode >= 4; }
};

// The first record of the page-map selection: the distinct maps of the units
// in order of first appearance, each counted as the units whose worst score
// over its pages is within the threshold; the largest pages x count wins,
// the earliest on a tie, never a product of 0 (then the all-unused map).
inline std::vector<uint8_t> BestPageMap(const std::vector<std::vector<uint8_t>>& scores,
                                        uint32_t pages, const uint8_t* exclusion,
                                        uint32_t threshold) {
  std::vector<std::vector<uint8_t>> maps;
  for (const auto& row : scores) {
    std::vector<uint8_t> map(256, 0xFF);
    for (uint32_t p = 0; p < pages; ++p)
      if (!exclusion[p] && row[p] <= threshold) map[p] = 0;
    if (std::find(maps.begin(), maps.end(), map) == maps.end()) maps.push_back(map);
  }
  std::vector<uint8_t> best(256, 0xFF);
  uint64_t bestFigure = 0;
  for (const auto& map : maps) {
    uint32_t used = 0, count = 0;
    for (uint32_t p = 0; p < 256; ++p) used += map[p] == 0;
    for (const auto& row : scores) {
      uint32_t worst = 0;
      for (uint32_t p = 0; p < pages; ++p)
        if (map[p] == 0) worst = std::max<uint32_t>(worst, row[p]);
      count += worst <= threshold;
    }
    if (uint64_t{used} * count > bestFigure) {
      bestFigure = uint64_t{used} * count;
      best = map;
    }
  }
  return best;
}

struct PatternResult {
  std::vector<uint8_t> pattern, pageMap;  // 16 sector bytes (0 = used), 256 page bytes
  uint32_t good = 0, mapPages = 0;        // units usable with the map, its pages
  uint64_t value = 0;                     // good x mapPages x usable sectors
};

// One sector pattern: every page in use scored by its worst kept sector,
// pages out of use at 0xFF, then the best page map and its good units.
inline PatternResult EvaluatePattern(const Sample& s, const std::vector<uint8_t>& pattern,
                                     uint32_t threshold) {
  std::vector<std::vector<uint8_t>> scores;
  for (uint32_t u = 0; u < s.Units(); ++u) {
    std::vector<uint8_t> row(s.rowPages, 0xFF);
    for (uint32_t p = 0; p < s.pages; ++p) {
      if (!s.InUse(p)) continue;
      uint8_t worst = 0;
      for (uint32_t k = 0; k < s.sectors; ++k)
        if (pattern[k] == 0) worst = std::max(worst, s.Error(u, p, k));
      row[p] = worst;
    }
    scores.push_back(row);
  }
  PatternResult r;
  r.pattern = pattern;
  r.pageMap = BestPageMap(scores, s.pages, s.flags, threshold);
  uint32_t usable = 0;
  for (uint32_t p = 0; p < s.pages; ++p) r.mapPages += r.pageMap[p] == 0;
  for (const auto& row : scores) {
    uint32_t worst = 0;
    for (uint32_t p = 0; p < s.pages; ++p)
      if (r.pageMap[p] == 0) worst = std::max<uint32_t>(worst, row[p]);
    r.good += worst <= threshold;
  }
  for (uint32_t k = 0; k < s.sectors; ++k) usable += pattern[k] == 0;
  r.value = uint64_t{r.good} * r.mapPages * usable;
  return r;
}

// The user adjustment: a used sector whose error sum over the good blocks of a
// sample stands out from the average of the others by more than the
// allowance per page in use gets a mark; more marks x 8 than good blocks drop it.
inline std::vector<uint8_t> Adjust(const Sample& s, const std::vector<uint8_t>& mapIn,
                                   uint32_t threshold, uint32_t* usable) {
  std::vector<uint8_t> out = mapIn;
  std::vector<std::vector<uint64_t>> sum(s.samples, std::vector<uint64_t>(16, 0));
  uint32_t goodBlocks = 0;
  for (uint32_t c = 0; c < s.chips; ++c)
    for (uint32_t i = 0; i < s.samples; ++i) {
      const uint32_t u = c * s.samples + i;
      bool good = true;
      for (uint32_t p = 0; p < s.pages; ++p)
        for (uint32_t k = 0; k < s.sectors; ++k)
          if (s.InUse(p) && mapIn[k] == 0 && s.Error(u, p, k) > threshold) good = false;
      if (!good) continue;
      ++goodBlocks;
      for (uint32_t p = 0; p < s.pages; ++p)
        for (uint32_t k = 0; k < s.sectors; ++k)
          if (s.InUse(p) && mapIn[k] == 0) sum[i][k] += s.Error(u, p, k);
    }
  uint32_t used = 0, pagesInUse = 0;
  for (uint32_t k = 0; k < s.sectors; ++k) used += mapIn[k] == 0;
  for (uint32_t p = 0; p < 256; ++p) pagesInUse += s.flags[p] == 0;
  std::vector<uint32_t> marks(16, 0);
  for (uint32_t i = 0; i < s.samples && used > 1; ++i) {
    uint64_t total = 0, largest = 0;
    for (uint32_t k = 0; k < s.sectors; ++k)
      if (mapIn[k] == 0) {
        total += sum[i][k];
        largest = std::max(largest, sum[i][k]);
      }
    const int64_t average = static_cast<int64_t>((total - largest) / (used - 1));
    for (uint32_t k = 0; k < s.sectors; ++k) {
      const int64_t v = static_cast<int64_t>(sum[i][k]);
      if (mapIn[k] == 0 && v > average && v - average > int64_t{s.allowance} * pagesInUse)
        ++marks[k];
    }
  }
  *usable = 0;
  for (uint32_t k = 0; k < s.sectors; ++k) {
    if (uint64_t{marks[k]} * 8 > goodBlocks) out[k] = 255;
    *usable += out[k] == 0;
  }
  return out;
}

struct SectorChoice {
  std::vector<uint8_t> sectorMap, pageMap;
  uint64_t figure = 0;
};

// The sector pattern of the sample at a threshold: the distinct patterns of
// the pages in use, first seen first, ranked by value (stable); the union of
// the two best replaces the best when it is worth more and there are three
// or more; then the adjustment, and the halving rule doubles the sectors.
inline SectorChoice ChooseSectors(const Sample& s, uint32_t threshold) {
  std::vector<PatternResult> ranked;
  for (uint32_t u = 0; u < s.Units(); ++u)
    for (uint32_t p = 0; p < s.pages; ++p) {
      if (!s.InUse(p)) continue;
      std::vector<uint8_t> pattern(16, 255);
      for (uint32_t k = 0; k < s.sectors; ++k) pattern[k] = s.Error(u, p, k) > threshold ? 255 : 0;
      bool known = false;
      for (const auto& r : ranked) known = known || r.pattern == pattern;
      if (!known) ranked.push_back(EvaluatePattern(s, pattern, threshold));
    }
  SectorChoice out;
  if (ranked.empty()) {
    out.sectorMap.assign(16, 255);
    out.pageMap.assign(256, 0xFF);
    return out;
  }
  std::stable_sort(
      ranked.begin(), ranked.end(),
      [](const PatternResult& a, const PatternResult& b) { return a.value > b.value; });
  PatternResult chosen = ranked[0];
  if (ranked.size() >= 3) {
    std::vector<uint8_t> both(16);
    for (int k = 0; k < 16; ++k) both[k] = ranked[0].pattern[k] | ranked[1].pattern[k];
    const PatternResult u = EvaluatePattern(s, both, threshold);
    if (u.value > chosen.value) chosen = u;
  }
  uint32_t usable = 0;
  for (uint32_t k = 0; k < s.sectors; ++k) usable += chosen.pattern[k] == 0;
  out.sectorMap = chosen.pattern;
  if (s.adjust) out.sectorMap = Adjust(s, chosen.pattern, threshold, &usable);
  if (s.Halving()) usable *= 2;
  out.pageMap = chosen.pageMap;
  out.figure = uint64_t{chosen.good} * chosen.mapPages * usable;
  return out;
}

// The threshold search: every level from 0 to the limit, the first with the
// largest figure.
inline uint32_t BestThreshold(const Sample& s, uint32_t eccCnt, uint32_t eccStep) {
  uint32_t limit = eccStep + eccCnt;
  if ((s.eccMode == 2 || s.eccMode == 4) && limit > 14) limit = 14;
  if ((s.eccMode == 3 || s.eccMode == 5) && limit >= 24) limit = 23;
  uint32_t best = 0;
  uint64_t bestFigure = 0;
  for (uint32_t t = 0; t <= limit; ++t) {
    const uint64_t figure = ChooseSectors(s, t).figure;
    if (t == 0 || figure > bestFigure) {
      best = t;
      bestFigure = figure;
    }
  }
  return best;
}

}  // namespace plainref
