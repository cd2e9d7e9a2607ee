// Sector maps: the sectors of every page that a flash with clustered sector
// errors may use, how they are chosen from the sample scan, and the layouts
// that a short leading run of usable sectors needs.
#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "scan/badtableimage_pb.h"

namespace {

constexpr uint32_t kMaxSectors = 16;
constexpr uint32_t kMaxSamples = 64;
constexpr uint32_t kSeriesLength = 512;
constexpr uint32_t kListFlag = 820;
constexpr uint32_t kListOffset = 821;
constexpr uint32_t kListCount = 837;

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

inline uint32_t Bits(uint64_t x) { return static_cast<uint32_t>(std::popcount(x)); }

// Bits of a sector mask, without the library call std::popcount makes where
// the processor's bit-count instruction is not assumed.
inline uint32_t MaskBits(uint32_t x) {
  x = x - ((x >> 1) & 0x55555555u);
  x = (x & 0x33333333u) + ((x >> 2) & 0x33333333u);
  x = (x + (x >> 4)) & 0x0F0F0F0Fu;
  return (x * 0x01010101u) >> 24;
}

// Four words at once: the compiler's vector type, one instruction where the
// processor has 256-bit vectors, two or four where it has not.
typedef uint64_t Words4 __attribute__((vector_size(32)));

// out = a & ~b, over n words (a multiple of 4).
inline void AndNotWords(uint64_t* out, const uint64_t* a, const uint64_t* b, size_t n) {
  for (size_t x = 0; x < n; x += 4) {
    Words4 va, vb;
    std::memcpy(&va, a + x, sizeof va);
    std::memcpy(&vb, b + x, sizeof vb);
    va &= ~vb;
    std::memcpy(out + x, &va, sizeof va);
  }
}

// out = a | b, over n words (a multiple of 4).
inline void OrWords(uint64_t* out, const uint64_t* a, const uint64_t* b, size_t n) {
  for (size_t x = 0; x < n; x += 4) {
    Words4 va, vb;
    std::memcpy(&va, a + x, sizeof va);
    std::memcpy(&vb, b + x, sizeof vb);
    va |= vb;
    std::memcpy(out + x, &va, sizeof va);
  }
}

// Bit s set = src[s] above the threshold, s < sectors.
inline uint32_t AboveMask(const uint8_t* src, uint32_t sectors, uint32_t threshold) {
  if (threshold >= 255) return 0;
#if defined(__SSE2__)
  if (sectors == 16 || sectors == 8) {
    // Unsigned bytes compared as signed ones, both moved down by 128.
    const __m128i bias = _mm_set1_epi8(static_cast<char>(0x80));
    const __m128i v = sectors == 16 ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(src))
                                    : _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src));
    const __m128i t = _mm_set1_epi8(static_cast<char>(threshold ^ 0x80));
    const uint32_t above =
        static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpgt_epi8(_mm_xor_si128(v, bias), t)));
    return above & ((1u << sectors) - 1);
  }
#endif
  uint32_t mask = 0;
  for (uint32_t s = 0; s < sectors; ++s) mask |= static_cast<uint32_t>(src[s] > threshold) << s;
  return mask;
}

// The page-map choices count bits and combine sets of 256 pages all the
// time. Where the compiler can, it builds them three times, with the
// processor's 256-bit vector instructions, with its bit-count instruction
// alone, and with neither, and the program takes the best one the processor
// has (not under ThreadSanitizer, whose runtime is not up yet when the choice
// is made at load time, nor with clang, which clones no templates).
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && !defined(__AVX2__) && \
    !defined(__SANITIZE_THREAD__)
#define BIT_COUNT_CLONES __attribute__((target_clones("avx2", "popcnt", "default")))
#else
#define BIT_COUNT_CLONES
#endif

// A set of up to 64, 128 or 256 units in one register where the processor
// has one that wide.
template <uint32_t Words>
struct UnitVec;
template <>
struct UnitVec<1> {
  typedef uint64_t type;
};
template <>
struct UnitVec<2> {
  typedef uint64_t type __attribute__((vector_size(16)));
};
template <>
struct UnitVec<4> {
  typedef uint64_t type __attribute__((vector_size(32)));
};
// References: vectors wider than the processor's registers are passed by
// value differently per target.
inline bool NoBits(const uint64_t& x) { return x == 0; }
inline bool NoBits(const UnitVec<2>::type& x) { return (x[0] | x[1]) == 0; }
inline bool NoBits(const UnitVec<4>::type& x) { return (x[0] | x[1] | x[2] | x[3]) == 0; }

// The sector masks (bit s = sector s) in an order in which neighbours keep the
// same lowest sectors: sorted on the kept sectors read from sector 0 down.
uint32_t KeptOrderKey(uint32_t keep, uint32_t sectors) {
  // The low `sectors` bits of keep read backwards.
  uint32_t x = keep & 0xFFFF;
  x = ((x >> 1) & 0x5555) | ((x & 0x5555) << 1);
  x = ((x >> 2) & 0x3333) | ((x & 0x3333) << 2);
  x = ((x >> 4) & 0x0F0F) | ((x & 0x0F0F) << 4);
  x = ((x >> 8) & 0x00FF) | ((x & 0x00FF) << 8);
  return x >> (kMaxSectors - sectors);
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
  uint32_t Count() const { return Bits(w[0]) + Bits(w[1]) + Bits(w[2]) + Bits(w[3]); }
};

// The sector mask of every page in use of a sample (bit s = sector s above the
// threshold), unit by unit (chip, then sample) and page by page.
template <class PerPage>
void ForEachPageMask(const PortRecord* port, uint32_t sampleCount, const uint8_t* sectorErrors,
                     uint32_t sectors, const uint8_t* pageFlags, PerPage perPage) {
  const uint32_t rowPages = port->realPageOfBlock;
  const uint32_t pages = std::min(port->pageOfBlock, rowPages);
  for (uint32_t c = 0; c < port->chipsNum; ++c)
    for (uint32_t i = 0; i < sampleCount; ++i)
      for (uint32_t p = 0; p < pages; ++p) {
        if (pageFlags[p] != 0) continue;
        const uint8_t* src = sectorErrors + SectorIndex(c, i, p, 0, sampleCount, rowPages, sectors);
        perPage(c * sampleCount + i, p, AboveMask(src, sectors, port->eccCnt));
      }
}

// The page-map choice for one sector pattern, on the sample's per-sector
// verdicts: bad[unit x sectors + s] = pages in use whose sector s is above the
// threshold. It gives what rescoring the rows by the kept sectors and
// choosing a page map there gives, without touching the rows, so that samples
// with thousands of distinct patterns stay fast.
struct PatternMaps {
  uint32_t units = 0, sectors = 0, unitWords = 0;
  std::vector<PageSet> bad;
  // badUnits[(s x 256 + p) x unitWords ..]: units whose page p has sector s
  // above the threshold.
  std::vector<uint64_t> badUnits;
  PageSet inUse;
  // othersOf[v x unitWords ..]: every unit but v.
  std::vector<uint64_t> othersOf;

  // The verdicts of a sample at a threshold; perPage sees the mask of every
  // page in use, in sample order.
  template <class PerPage>
  void Fill(const PortRecord* port, uint32_t sampleCount, const uint8_t* sectorErrors,
            uint32_t sectorCount, const uint8_t* pageFlags, PerPage perPage) {
    units = port->chipsNum * sampleCount;
    sectors = sectorCount;
    unitWords = (units + 63) / 64;
    othersOf.assign(size_t{units} * unitWords, 0);
    for (uint32_t v = 0; v < units; ++v)
      for (uint32_t u = 0; u < units; ++u)
        if (u != v) othersOf[size_t{v} * unitWords + u / 64] |= uint64_t{1} << (u % 64);
    bad.assign(static_cast<size_t>(units) * sectors, PageSet{});
    badUnits.assign(size_t{sectors} * 256 * unitWords, 0);
    for (uint32_t p = 0; p < std::min(port->pageOfBlock, port->realPageOfBlock); ++p)
      if (pageFlags[p] == 0) inUse.Set(p);
    ForEachPageMask(port, sampleCount, sectorErrors, sectors, pageFlags,
                    [&](uint32_t u, uint32_t p, uint32_t mask) {
                      for (uint32_t m = mask; m; m &= m - 1) {
                        const uint32_t s = static_cast<uint32_t>(std::countr_zero(m));
                        bad[u * sectors + s].Set(p);
                        badUnits[(size_t{s} * 256 + p) * unitWords + u / 64] |= uint64_t{1}
                                                                                << (u % 64);
                      }
                      perPage(mask);
                    });
  }

  // keep: bit s set = sector s kept. Every unit's kept pages are a candidate
  // map, usable on the units whose kept pages hold all of it; the largest
  // pages x usable units wins, the earliest unit on a tie, never 0 (then the
  // all-unused fallback: empty map, every unit usable). Figures below floor
  // are not needed: false when none reaches it, else the choice.
  bool Choose(uint32_t keep, uint64_t floor, PageSet& map, uint32_t& goodUnits,
              uint32_t& mapPages) {
    // Unit sets of a known width let the compiler keep them in registers.
    switch (unitWords) {
      case 1:
        return ChooseIn<1>(keep, floor, map, goodUnits, mapPages);
      case 2:
        return ChooseIn<2>(keep, floor, map, goodUnits, mapPages);
      case 4:
        return ChooseIn<4>(keep, floor, map, goodUnits, mapPages);
      default:
        return ChooseIn<0>(keep, floor, map, goodUnits, mapPages);
    }
  }

 private:
  // Choose with unit sets of Words words (0: unitWords, known at run time).
  template <uint32_t Words>
  BIT_COUNT_CLONES bool ChooseIn(uint32_t keep, uint64_t floor, PageSet& map, uint32_t& goodUnits,
                                 uint32_t& mapPages) {
    KeptPages(keep);
    // atLeast[w] = units at least w pages wide (a narrower unit cannot hold a
    // map of w pages), so w x atLeast[w] bounds the figure of a unit w wide.
    uint32_t atLeast[258];
    std::copy(ofWidth + narrowest, ofWidth + widest + 2, atLeast + narrowest);
    for (uint32_t w = widest; w-- > narrowest;) atLeast[w] += atLeast[w + 1];

    uint64_t bestFigure = 0;
    int64_t best = -1;
    uint32_t bestCount = 0;
    // Where a unit loses few pages (under an eighth of them), going through
    // the pages of a map excludes other units slowly: compare sets instead.
    const bool pairwise = kept * 8 > uint64_t{7} * units * inUse.Count();

    // Units settled before the search: those whose bound stays under the
    // floor, and those alone (no other unit keeps all of their pages), whose
    // figure is their width. At low thresholds nearly every unit is alone,
    // and a few of its pages show it (each excludes the units that lose it),
    // far more cheaply than the search below, which then only goes through
    // the units left open (all of them where unit sets have no fixed width).
    uint64_t open[Words ? Words : 1] = {};
    uint32_t unsettled = units;
    if constexpr (Words != 0) {
      unsettled = 0;
      using Vec = typename UnitVec<Words>::type;
      for (uint32_t v = 0; v < units; ++v) {
        const uint64_t w = pagesOf[v];
        if (w == 0 || w * atLeast[w] < floor) continue;  // can never matter
        if (pairwise) {
          open[v / 64] |= uint64_t{1} << (v % 64);
          ++unsettled;
          continue;
        }
        // left: the other units that keep every page of v gone through.
        Vec left;
        std::memcpy(&left, othersOf.data() + size_t{v} * Words, sizeof left);
        auto count = [&] {
          uint64_t leftWords[Words];
          std::memcpy(leftWords, &left, sizeof leftWords);
          uint32_t n = 1;  // v itself
          for (uint32_t x = 0; x < Words; ++x) n += Bits(leftWords[x]);
          return n;
        };
        auto matters = [&](uint64_t f) {
          return f >= floor && (f > bestFigure || (f == bestFigure && v < best));
        };
        // Alone after a few pages, mostly; a unit held by others is counted
        // to the end (a narrower unit holds none), unless its count can no
        // longer matter. A figure under target cannot; where v needs three
        // units or more (v among them) to reach it, the count itself is
        // watched: it mostly drops too low after a page or two.
        const uint64_t target = std::max(floor, bestFigure);
        const bool watchCount = target > 2 * w;
        bool alone = false, out = false;
        for (uint32_t q = 0, k = 0; q < 4 && !alone && !out; ++q)
          for (uint64_t bits = sets[v].w[q]; bits; bits &= bits - 1) {
            Vec b;
            std::memcpy(&b, unitsOut + (q * 64 + std::countr_zero(bits)) * Words, sizeof b);
            left &= ~b;
            if (watchCount) {
              if (w * count() < target) {
                out = true;
                break;
              }
            } else if (NoBits(left)) {
              alone = true;
              break;
            } else if (++k % 16 == 0 && !matters(w * count())) {
              out = true;
              break;
            }
          }
        if (out) continue;
        const uint32_t n = count();
        if (matters(w * n)) {
          bestFigure = w * n;
          best = v;
          bestCount = n;
        }
      }
    }
    if (unsettled != 0) Search<Words>(floor, atLeast, pairwise, open, bestFigure, best, bestCount);
    if (best < 0) {
      map = PageSet{};
      mapPages = 0;
      goodUnits = units;  // no page to fail
      return floor == 0;
    }
    map = sets[best];
    mapPages = pagesOf[best];
    goodUnits = bestCount;
    return true;
  }

  // The search over the units not settled: widest first, unit order within a
  // width, each counted on the units at least as wide until it is sure not
  // to beat the best.
  template <uint32_t Words>
  BIT_COUNT_CLONES void Search(uint64_t floor, const uint32_t* atLeast, bool pairwise,
                               const uint64_t* open, uint64_t& bestFigure, int64_t& best,
                               uint32_t& bestCount) {
    const uint32_t nw = Words ? Words : unitWords;
    auto badOf = [&](uint32_t p) { return unitsOut + size_t{p} * nw; };
    order.resize(units);
    {
      uint32_t next[258];
      for (uint32_t w = narrowest; w <= widest; ++w) next[w] = atLeast[w + 1];
      for (uint32_t u = 0; u < units; ++u) order[next[pagesOf[u]]++] = u;
    }
    uint64_t needWidth = 0, needFloor = 0, needBefore = 0, needAfter = 0;
    int64_t needBest = -2;
    // A figure f of unit v matters when it reaches the floor and beats the best.
    auto matters = [&](uint64_t f, uint32_t v) {
      return f > 0 && f >= floor && (f > bestFigure || (f == bestFigure && v < best));
    };
    // wide: the units at least as wide as the current one, the only ones
    // that can hold its map; left: those of them not yet excluded.
    uint64_t wideStore[4], leftStore[4];
    if (!Words) {
      wide.assign(nw, 0);
      left.resize(nw);
    } else {
      std::fill(wideStore, wideStore + Words, 0);
    }
    uint64_t* const wideSet = Words ? wideStore : wide.data();
    uint64_t* const leftSet = Words ? leftStore : left.data();
    for (uint32_t k = 0, groupEnd = 0; k < units; ++k) {
      const uint32_t v = order[k];
      const uint64_t w = pagesOf[v];
      if (w == 0 || !matters(w * units, 0)) break;  // nor can any narrower unit
      for (; groupEnd < atLeast[w]; ++groupEnd)
        wideSet[order[groupEnd] / 64] |= uint64_t{1} << (order[groupEnd] % 64);
      if (Words && !((open[v / 64] >> (v % 64)) & 1)) continue;
      // The fewest units that make v's figure matter (the same for a width
      // until the best changes, but for the tie with the best's own unit).
      if (w != needWidth || best != needBest) {
        needWidth = w;
        needBest = best;
        needFloor = std::max<uint64_t>(1, (floor + w - 1) / w);
        needBefore = needAfter = needFloor;
        if (best >= 0) {
          needBefore = std::max(needFloor, (bestFigure + w - 1) / w);
          needAfter = std::max(needFloor, bestFigure / w + 1);
        }
      }
      const uint64_t need = v < best ? needBefore : needAfter;
      if (need > atLeast[w]) continue;
      const bool needTwo = need > 1, needThree = need > 2;
      // Its count: those not excluded by a page of its map (v never is, so
      // one bit left means v alone).
      std::copy(wideSet, wideSet + nw, leftSet);
      auto count = [&] {
        uint32_t n = 0;
        for (uint32_t x = 0; x < nw; ++x) n += Bits(leftSet[x]);
        return n;
      };
      // v itself is never excluded: alone when only its own bit is left.
      const uint32_t vWord = v / 64;
      const uint64_t vBit = uint64_t{1} << (v % 64);
      auto alone = [&] {
        uint64_t other = leftSet[vWord] ^ vBit;
        for (uint32_t x = 0; x < nw; ++x)
          if (x != vWord) other |= leftSet[x];
        return other == 0;
      };
      bool out = false, single = false;
      uint32_t paired = 0;  // when the units are compared one by one
      const uint32_t candidates = atLeast[w];
      if (pairwise || w > 4 * candidates) {
        // Pages rarely lost, or few units as wide as v: compare with each.
        for (uint32_t j = 0; j < candidates && !out; ++j) {
          if (sets[v].SubsetOf(sets[order[j]]))
            ++paired;
          else
            out = paired + (candidates - j - 1) < need;
        }
        single = true;  // no page to go through
      }
      for (int q = 0; q < 4 && !out && !single; ++q)
        for (uint64_t bits = sets[v].w[q]; bits; bits &= bits - 1) {
          const uint64_t* b = badOf(static_cast<uint32_t>(q * 64 + std::countr_zero(bits)));
          for (uint32_t x = 0; x < nw; ++x) leftSet[x] &= ~b[x];
          if (alone()) {
            single = true;
            out = needTwo;
            break;
          }
          if (needThree && count() < need) {
            out = true;
            break;
          }
        }
      if (out) continue;
      const uint32_t most = paired ? paired : single ? 1 : count();
      if (most < need) continue;
      bestFigure = w * most;
      best = v;
      bestCount = most;
    }
  }

  // Pages each unit keeps when only the sectors of keep count (into sets,
  // pagesOf and the figures of their widths), and the units each page is
  // lost on (unitsOut). Level l + 1 holds both after sectors 0..l; a pattern
  // that keeps the same lowest sectors as the one before starts from their
  // level, so callers going through patterns by KeptOrderKey redo only a
  // sector or two.
  BIT_COUNT_CLONES void KeptPages(uint32_t keep) {
    if (levels.empty()) {
      levels.assign(size_t{sectors + 1} * units, inUse);
      pageLevels.assign(size_t{sectors + 1} * 256 * unitWords, 0);
      from.assign(sectors + 1, 0);
      levelWidths.assign(size_t{sectors + 1} * units, 0);
      levelFigures.assign(sectors + 1, WidthFigures{});
      validTo = 0;
    }
    // The level that stands for the whole pattern: after its last kept sector.
    const uint32_t last = keep ? 32 - static_cast<uint32_t>(std::countl_zero(keep)) : 0;
    const uint32_t same =
        validTo == 0 ? 0 : static_cast<uint32_t>(std::countr_zero(keep ^ lastKeep));
    for (uint32_t l = std::min({same, validTo, sectors}); l < sectors; ++l) {
      if (!((keep >> l) & 1)) {
        from[l + 1] = from[l];
        continue;
      }
      const PageSet* in = levels.data() + size_t{from[l]} * units;
      PageSet* out = levels.data() + size_t{l + 1} * units;
      if (l + 1 == last) {
        // The pattern's own level: its widths are counted on the way.
        uint32_t* widths = levelWidths.data() + size_t{l + 1} * units;
        for (uint32_t u = 0; u < units; ++u) {
          AndNotWords(out[u].w, in[u].w, bad[static_cast<size_t>(u) * sectors + l].w, 4);
          widths[u] = out[u].Count();
        }
        CountWidths(l + 1);
      } else {
        for (uint32_t u = 0; u < units; ++u)
          AndNotWords(out[u].w, in[u].w, bad[static_cast<size_t>(u) * sectors + l].w, 4);
        levelFigures[l + 1].valid = false;
      }
      const size_t words = size_t{256} * unitWords;
      const uint64_t* pin = pageLevels.data() + from[l] * words;
      const uint64_t* add = badUnits.data() + l * words;
      uint64_t* pout = pageLevels.data() + (l + 1) * words;
      OrWords(pout, pin, add, words);
      from[l + 1] = l + 1;
    }
    lastKeep = keep;
    validTo = sectors;
    const uint32_t level = from[sectors];
    sets = levels.data() + size_t{level} * units;
    unitsOut = pageLevels.data() + size_t{level} * 256 * unitWords;
    pagesOf = levelWidths.data() + size_t{level} * units;
    if (!levelFigures[level].valid) {
      uint32_t* widths = levelWidths.data() + size_t{level} * units;
      for (uint32_t u = 0; u < units; ++u) widths[u] = sets[u].Count();
      CountWidths(level);
    }
    const WidthFigures& figures = levelFigures[level];
    ofWidth = figures.ofWidth;
    narrowest = figures.narrowest;
    widest = figures.widest;
    kept = figures.kept;
  }

  // The figures of the widths of a level (levelWidths holds them).
  void CountWidths(uint32_t level) {
    const uint32_t* widths = levelWidths.data() + size_t{level} * units;
    WidthFigures& f = levelFigures[level];
    std::fill(f.ofWidth, f.ofWidth + 258, 0);
    f.narrowest = 256;
    f.widest = 0;
    f.kept = 0;
    for (uint32_t u = 0; u < units; ++u) {
      const uint32_t w = widths[u];
      ++f.ofWidth[w];
      f.narrowest = std::min(f.narrowest, w);
      f.widest = std::max(f.widest, w);
      f.kept += w;
    }
    f.valid = true;
  }

  // Scratch, reused from pattern to pattern.
  std::vector<PageSet> levels;       // (level, unit)
  std::vector<uint64_t> pageLevels;  // (level, page, unit word)
  std::vector<uint32_t> from;        // the level whose sets stand for each level
  uint32_t lastKeep = 0, validTo = 0;
  const PageSet* sets = nullptr;       // by unit, for the pattern of the last KeptPages
  const uint64_t* unitsOut = nullptr;  // by page, for the same pattern
  // Widths of the units at each level, and their figures: units of each
  // width, the narrowest and widest, all kept pages (valid: they stand for
  // the level as it is).
  struct WidthFigures {
    uint32_t ofWidth[258] = {}, narrowest = 0, widest = 0;
    uint64_t kept = 0;
    bool valid = false;
  };
  std::vector<uint32_t> levelWidths;
  std::vector<WidthFigures> levelFigures;
  // The same, for the pattern of the last KeptPages.
  const uint32_t* pagesOf = nullptr;
  const uint32_t* ofWidth = nullptr;
  uint32_t narrowest = 0, widest = 0;
  uint64_t kept = 0;
  std::vector<uint32_t> order;
  std::vector<uint64_t> wide, left;
};

// Sums over subsets, a sector at a time: v[m] becomes the sum of v over the
// subsets of m (n a power of 2).
BIT_COUNT_CLONES void SubsetSums(uint32_t* v, size_t n) {
  typedef uint32_t Sums8 __attribute__((vector_size(32)));
  for (size_t step = 1; step < n; step *= 2)
    for (size_t base = 0; base < n; base += 2 * step) {
      size_t i = base;
      for (; i + 8 <= base + step; i += 8) {
        Sums8 low, high;
        std::memcpy(&low, v + i, sizeof low);
        std::memcpy(&high, v + i + step, sizeof high);
        high += low;
        std::memcpy(v + i + step, &high, sizeof high);
      }
      for (; i < base + step; ++i) v[i + step] += v[i];
    }
}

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

  // Distinct per-page patterns of sectors above the threshold, first seen
  // first, and the per-sector verdicts that the page-map choices work on.
  std::vector<uint32_t> masks;
  std::vector<bool> seen(size_t{1} << sectors, false);
  PatternMaps maps;
  maps.Fill(port, sampleCount, sectorErrors, sectors, pageFlags, [&](uint32_t mask) {
    if (!seen[mask]) {
      seen[mask] = true;
      masks.push_back(mask);
    }
  });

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
  // floor: the smallest value worth knowing exactly; false below it.
  auto evaluate = [&](uint32_t mask, uint64_t floor, Candidate& out) {
    const uint32_t usable = sectors - MaskBits(mask & all);
    out.mask = mask;
    out.value = 0;
    if (usable == 0) {  // nothing kept: worth 0 whatever the map
      if (floor > 0) return false;
      return maps.Choose(all & ~mask, 0, out.pages, out.goodBlocks, out.mapPages);
    }
    if (!maps.Choose(all & ~mask, (floor + usable - 1) / usable, out.pages, out.goodBlocks,
                     out.mapPages))
      return false;
    out.value = static_cast<uint64_t>(out.goodBlocks) * out.mapPages * usable;
    return out.value >= floor;
  };
  // The two most valuable patterns, the earlier one on a tie. A pattern that
  // cannot reach the second stops its page-map choice early; going through
  // them by KeptOrderKey lets each start from the sets of the one before.
  std::vector<uint64_t> byKept(masks.size());  // order key above, index below
  for (uint32_t k = 0; k < byKept.size(); ++k)
    byKept[k] = uint64_t{KeptOrderKey(all & ~masks[k], sectors)} << 32 | k;
  std::sort(byKept.begin(), byKept.end());
  Candidate best[2];
  uint32_t bestIndex[2] = {0, 0};
  uint32_t found = 0;
  for (uint64_t keyed : byKept) {
    const uint32_t k = static_cast<uint32_t>(keyed);
    Candidate c;
    if (!evaluate(masks[k], found < 2 ? 0 : best[1].value, c)) continue;
    auto ahead = [&](uint32_t slot) {
      return c.value > best[slot].value || (c.value == best[slot].value && k < bestIndex[slot]);
    };
    if (found == 0 || ahead(0)) {
      best[1] = best[0];
      bestIndex[1] = bestIndex[0];
      best[0] = c;
      bestIndex[0] = k;
    } else if (found == 1 || ahead(1)) {
      best[1] = c;
      bestIndex[1] = k;
    } else {
      continue;
    }
    found = std::min<uint32_t>(found + 1, 2);
  }

  const Candidate* chosen = &best[0];
  Candidate combined;
  if (masks.size() >= 3) {
    evaluate(best[0].mask | best[1].mask, 0, combined);
    if (combined.value > best[0].value) chosen = &combined;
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

bool CBadTableImage_PB::SampleFigureMayReach(PortRecord* port, uint32_t sampleCount,
                                             const uint8_t* sectorErrors, uint32_t sectors,
                                             const uint8_t* pageFlags, uint64_t figure) {
  if (!port || !sectorErrors || !pageFlags || sampleCount == 0 || sectors == 0 ||
      sectors > kMaxSectors || !TablesFit(port) || sampleCount > port->blockOfChips)
    return true;  // the evaluation itself reports what is wrong
  // within[m]: (unit, page) pairs whose sectors above the threshold all lie in
  // m. A pattern that leaves out the sectors of m keeps at most that many
  // good pages over all units, so its figure is at most within[m] x its
  // usable sectors; the union of two patterns is such a pattern too.
  std::vector<uint32_t> within(size_t{1} << sectors, 0);
  uint32_t patterns = 0;
  ForEachPageMask(port, sampleCount, sectorErrors, sectors, pageFlags,
                  [&](uint32_t, uint32_t, uint32_t mask) {
                    patterns += within[mask] == 0;
                    ++within[mask];
                  });
  SubsetSums(within.data(), within.size());
  const uint32_t all = (1u << sectors) - 1;
  const uint32_t scale = HalvingRule(port) ? 2 : 1;
  auto usableOf = [&](uint32_t m) { return uint64_t{sectors - MaskBits(m)} * scale; };
  // Where that bound reaches the figure, the pattern's own page-map choice
  // decides (the adjustment only takes sectors away). When those patterns
  // outnumber the sample's own, evaluating the sample is the cheaper answer.
  uint32_t reaching = 0;
  for (uint32_t m = 0; m < within.size() && reaching < patterns; ++m)
    reaching += usableOf(m) != 0 && within[m] * usableOf(m) >= figure;
  if (reaching == 0) return false;
  if (reaching >= patterns) return true;
  PatternMaps maps;
  maps.Fill(port, sampleCount, sectorErrors, sectors, pageFlags, [](uint32_t) {});
  for (uint32_t key = 0; key < within.size(); ++key) {
    const uint32_t keep = KeptOrderKey(key, sectors);  // the key read backwards
    const uint32_t m = all & ~keep;
    const uint64_t usable = usableOf(m);
    if (usable == 0 || within[m] * usable < figure) continue;
    PageSet map;
    uint32_t goodUnits = 0, mapPages = 0;
    if (maps.Choose(keep, (figure + usable - 1) / usable, map, goodUnits, mapPages)) return true;
  }
  return false;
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
  if (rowPages == 0 || pages == 0 || pages > rowPages || rowPages > 256 || blocks == 0 ||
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
    if (block + 4 >= blocks) return -8;  // in the last 4 blocks of its chip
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
