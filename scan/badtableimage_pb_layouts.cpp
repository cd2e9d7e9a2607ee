// System-area layouts of controller types 1 to 4 and 9 and 10: where the boot
// ROM finds the boot record, which pages hold the code, and the table block.
// The layouts run after MarkGoodPages: only listed pages of good blocks score
// at or under the threshold.
#include <algorithm>
#include <vector>

#include "scan/badtableimage_pb.h"

namespace {

constexpr uint32_t kSystemPages = 284;   // page addresses (or offsets) of the system pages
constexpr uint32_t kSectorWords = 564;   // types 9, 10: system page words
constexpr uint32_t kSeriesByte = 868;
constexpr uint32_t kMaxGroups = 4;
constexpr uint32_t kSectorSeries = 11;
constexpr uint32_t kSeriesSteps[kSectorSeries] = {37,  73,  131, 179,  277, 423,
                                                  547, 811, 1069, 1543, 2081};
constexpr uint8_t kSeriesSectors[8] = {0, 1, 2, 5, 6, 11, 14, 15};

// Usable positions of a window of m pages (m <= 64) starting at offset s.
using Mask = uint64_t;
Mask Full(uint32_t m) { return m >= 64 ? ~Mask{0} : (Mask{1} << m) - 1; }

// Thresholds past the last level are marks (taken, bad): never hand them out.
uint32_t Threshold(const PortRecord* port) {
  return std::min<uint32_t>(port->eccCnt, CBadTableImage_PB::kMaxLevel);
}

}  // namespace

// ---- the common part --------------------------------------------------------

int CBadTableImage_PB::BuildLayoutSingleBlock(PortMessageSink* hwnd, PortRecord* port) {
  if (!port || !TablesFit(port)) return -1;
  for (uint32_t at : {262u, 271u}) {
    const uint32_t chip = tableImage[at];
    const uint32_t block = ImageU32(at + 1);
    if (chip < port->chipsNum && block < port->blockOfChips) blockStatus[chip][block] = kStatusTaken;
  }
  return PlaceTableBlock(hwnd, port);
}

// ---- controller types 1 and 2 ----------------------------------------------

namespace {

// Masks of every window start s (s + m <= pageOfBlock) over the usable page
// offsets of the page list.
std::vector<Mask> WindowMasks(const CBadTableImage_PB& t, const PortRecord* port, uint32_t m) {
  bool usable[256] = {};
  for (uint32_t k = 0; k < std::min<uint32_t>(t.pageListLength, 256); ++k)
    if (t.pageList[k] < port->pageOfBlock) usable[t.pageList[k]] = true;
  std::vector<Mask> masks;
  for (uint32_t s = 0; s + m <= port->pageOfBlock; ++s) {
    Mask mask = 0;
    for (uint32_t j = 0; j < m; ++j)
      if (usable[s + j]) mask |= Mask{1} << j;
    masks.push_back(mask);
  }
  return masks;
}

// A window worth trying: its usable positions and its start.
struct Window {
  Mask mask;
  uint32_t start;
};

// The windows whose usable positions no other window's include, the first
// start of each; a cover made of others can take these in their place.
std::vector<Window> MaximalWindows(const std::vector<Mask>& masks) {
  std::vector<Window> kept;
  for (uint32_t s = 0; s < masks.size(); ++s) {
    const Mask m = masks[s];
    if (m == 0 || std::any_of(kept.begin(), kept.end(), [&](const Window& w) { return (m & ~w.mask) == 0; }))
      continue;
    std::erase_if(kept, [&](const Window& w) { return (w.mask & ~m) == 0; });
    kept.push_back({m, s});
  }
  std::sort(kept.begin(), kept.end(), [](const Window& a, const Window& b) { return a.start < b.start; });
  return kept;
}

// Depth-first: the first uncovered position must come from one of the next
// windows; the first cover found in start order wins.
bool Cover(const std::vector<Window>& windows, Mask covered, Mask full, uint32_t left,
           std::vector<uint32_t>& starts) {
  if (covered == full) return true;
  if (left == 0) return false;
  const uint32_t j = static_cast<uint32_t>(__builtin_ctzll(~covered & full));
  for (const Window& w : windows) {
    if (!((w.mask >> j) & 1)) continue;
    starts.push_back(w.start);
    if (Cover(windows, covered | w.mask, full, left - 1, starts)) return true;
    starts.pop_back();
  }
  return false;
}

}  // namespace

int CBadTableImage_PB::ChooseSystemPageGroups(PortRecord* port, uint32_t m) {
  if (!port || m == 0 || m > port->pageOfBlock || m > kSystemPageWords) return -1;
  const std::vector<Window> windows = MaximalWindows(WindowMasks(*this, port, m));
  Mask all = 0;
  for (const Window& w : windows) all |= w.mask;
  if (all != Full(m)) return -1;  // a position no window has usable
  const uint32_t most = std::min(kMaxGroups, kSystemPageWords / m);
  for (uint32_t groups = 2; groups <= most; ++groups) {
    std::vector<uint32_t> starts;
    if (!Cover(windows, 0, Full(m), groups, starts)) continue;
    std::sort(starts.begin(), starts.end());
    tableImage[282] = static_cast<uint8_t>(starts.size());
    for (uint32_t g = 0; g < starts.size(); ++g)
      for (uint32_t j = 0; j < m; ++j) SetImageU32(kSystemPages + 4 * (g * m + j), starts[g] + j);
    return 0;
  }
  return -1;
}

int CBadTableImage_PB::FindSystemGroups(PortRecord* port, uint32_t m) {
  if (!port || m < 2 || m > port->pageOfBlock || 2 * m > kSystemPageWords) return -1;
  // Two windows, the first usable over the first half of the positions, the
  // second over the rest: each half lies in a run of usable pages.
  const std::vector<Mask> masks = WindowMasks(*this, port, m);
  const uint32_t half = (m + 1) / 2;
  const Mask first = Full(half), second = Full(m) & ~first;
  for (uint32_t a = 0; a < masks.size(); ++a) {
    if ((masks[a] & first) != first) continue;
    for (uint32_t b = 0; b < masks.size(); ++b) {
      if ((masks[b] & second) != second) continue;
      tableImage[282] = 2;
      for (uint32_t j = 0; j < m; ++j) {
        SetImageU32(kSystemPages + 4 * j, a + j);
        SetImageU32(kSystemPages + 4 * (m + j), b + j);
      }
      return 0;
    }
  }
  return -1;
}

int CBadTableImage_PB::ChooseSystemGroupsFromRuns(PortRecord* port, uint32_t m) {
  if (!port || m == 0) return -1;
  struct Run {
    uint32_t first, length;
  };
  std::vector<Run> runs;
  const uint32_t n = std::min<uint32_t>(pageListLength, 256);
  for (uint32_t k = 0; k < n;) {
    uint32_t e = k + 1;
    while (e < n && pageList[e] == pageList[e - 1] + 1) ++e;
    if (e - k >= 2) runs.push_back({pageList[k], e - k});
    k = e;
  }
  std::stable_sort(runs.begin(), runs.end(),
                   [](const Run& a, const Run& b) { return a.length > b.length; });
  uint32_t groups = 0, sum = 0;
  while (groups < std::min<size_t>(runs.size(), kMaxGroups) && (groups < 2 || sum < m))
    sum += runs[groups++].length;
  if (groups < 2 || sum < m || groups * m > kSystemPageWords) return -1;
  // Group g starts where run g's pages land at the positions after the runs
  // before it; a group that would start before the block or end past its
  // pages has no place.
  uint32_t before = 0;
  std::vector<uint32_t> starts;
  for (uint32_t g = 0; g < groups; ++g) {
    if (runs[g].first < before || runs[g].first - before + m > port->pageOfBlock) return -1;
    starts.push_back(runs[g].first - before);
    before += runs[g].length;
  }
  tableImage[282] = static_cast<uint8_t>(groups);
  for (uint32_t g = 0; g < groups; ++g)
    for (uint32_t j = 0; j < m; ++j) SetImageU32(kSystemPages + 4 * (g * m + j), starts[g] + j);
  return 0;
}

namespace {

// The groups chosen as page offsets (image 282, 284..) each go to a good
// block of chip 0 of their own whose pages are usable wherever the group
// counts on them. The offsets become page addresses.
bool RebaseGroups(CBadTableImage_PB& t, const PortRecord* port, uint32_t m,
                  const bool* listed) {
  const uint32_t groups = t.tableImage[282];
  const uint32_t rowPages = port->realPageOfBlock;
  const uint32_t threshold = Threshold(port);
  std::vector<uint32_t> blocks;
  std::vector<uint8_t> before;
  for (uint32_t g = 0; g < groups; ++g) {
    const uint32_t start = t.ImageU32(kSystemPages + 4 * g * m);
    bool placed = false;
    for (uint32_t b = 0; b < port->blockOfChips && !placed; ++b) {
      if (t.blockStatus[0][b] > threshold) continue;
      bool fits = true;
      for (uint32_t j = 0; j < m && fits; ++j)
        fits = !listed[start + j] || t.scores[0][b][start + j] <= threshold;
      if (!fits) continue;
      before.push_back(t.blockStatus[0][b]);
      t.blockStatus[0][b] = CBadTableImage_PB::kStatusTaken;
      blocks.push_back(b);
      placed = true;
    }
    if (!placed) {
      for (size_t k = 0; k < blocks.size(); ++k) t.blockStatus[0][blocks[k]] = before[k];
      return false;
    }
  }
  for (uint32_t g = 0; g < groups; ++g)
    for (uint32_t j = 0; j < m; ++j) {
      const uint32_t at = kSystemPages + 4 * (g * m + j);
      t.SetImageU32(at, blocks[g] * rowPages + t.ImageU32(at));
    }
  return true;
}

}  // namespace

int CBadTableImage_PB::BuildLayoutAnchor(PortMessageSink* hwnd, PortRecord* port) {
  if (!port || !TablesFit(port)) return -1;
  const uint32_t rowPages = port->realPageOfBlock;
  const uint32_t blocks = port->blockOfChips;
  const uint32_t threshold = Threshold(port);

  std::vector<uint32_t> candidates(kAnchorCandidates);
  MakeAnchorCandidates(1, candidates.data(), kAnchorCandidates);
  bool found = false;
  for (uint32_t t = 0; t <= threshold && !found; ++t)
    for (uint32_t c = 0; c < port->chipsNum && !found; ++c)
      for (uint32_t a : candidates) {
        // The boot ROM reads the candidate at this block of each chip; the
        // address kept is the page of that chip.
        const uint32_t block = (a / rowPages) % blocks;
        const uint32_t page = a % rowPages;
        if (scores[c][block][page] > t) continue;
        tableImage[262] = static_cast<uint8_t>(c);
        SetImageU32(263, block);
        SetImageU32(267, block * rowPages + page);
        blockStatus[c][block] = kStatusTaken;
        found = true;
        break;
      }
  if (!found) {
    ReportFailure(hwnd, port, __LINE__);
    return -1;
  }

  uint32_t run = 0;
  if (port->sectorMapUsed == 1) LongestLeadingRun(port, &run);
  uint32_t m = 0;
  CodeGeometrySmall(port, &m, run ? &run : nullptr);
  if (m == 0 || m > port->pageOfBlock || tableImage[280] > port->sectorsPerPage) {
    ReportFailure(hwnd, port, __LINE__);
    return __LINE__;
  }
  tableImage[281] = static_cast<uint8_t>(m);

  // One block holding m usable pages in a row, the first in block order.
  bool placed = false;
  for (uint32_t b = 0; b < blocks && !placed; ++b) {
    if (blockStatus[0][b] > threshold) continue;
    for (uint32_t s = 0; s + m <= port->pageOfBlock && !placed; ++s) {
      uint32_t j = 0;
      while (j < m && scores[0][b][s + j] <= threshold) ++j;
      if (j < m) continue;
      blockStatus[0][b] = kStatusTaken;
      tableImage[282] = 1;
      for (j = 0; j < m; ++j) SetImageU32(kSystemPages + 4 * j, b * rowPages + s + j);
      placed = true;
    }
  }
  // Else groups that cover each other's unusable pages, each in a block of
  // its own: two halves first, then two to four groups.
  if (!placed) {
    bool listed[256] = {};
    for (uint32_t k = 0; k < std::min<uint32_t>(pageListLength, 256); ++k)
      if (pageList[k] < port->pageOfBlock) listed[pageList[k]] = true;
    placed = (FindSystemGroups(port, m) == 0 && RebaseGroups(*this, port, m, listed)) ||
             (ChooseSystemPageGroups(port, m) == 0 && RebaseGroups(*this, port, m, listed));
  }
  if (!placed) {
    ReportFailure(hwnd, port, __LINE__);
    return __LINE__;
  }
  return PlaceTableBlock(hwnd, port);
}

// ---- controller types 9 and 10 ----------------------------------------------

namespace {

// The sector of series candidate number k: from 16 on the boot ROM's table;
// before it 0 (the ROM tries every sector there).
uint32_t SeriesSector(uint32_t k) { return k < 16 ? 0 : kSeriesSectors[k & 7]; }

}  // namespace

uint32_t CBadTableImage_PB::SectorSeriesCandidates(uint32_t* addresses) {
  uint32_t a = 0, i = 0;
  for (uint32_t s = 0; s < kSectorSeries; ++s)
    for (uint32_t k = 0; k < kSectorSeriesLength; ++k, a += kSeriesSteps[s]) {
      if (addresses) addresses[i] = a;
      ++i;
    }
  return i;
}

uint32_t CBadTableImage_PB::SectorSeriesSector(uint32_t index) {
  return SeriesSector(index % kSectorSeriesLength);
}

uint32_t CBadTableImage_PB::SectorPageWord(const PortRecord* port, uint32_t chip, uint32_t page) {
  return chip * port->blockOfChips * port->realPageOfBlock + page;
}

int CBadTableImage_PB::PlaceSectorSystemPages(PortRecord* port, uint32_t start, uint32_t count,
                                              uint32_t firstSector) {
  if (!port || !TablesFit(port)) return -1;
  const uint32_t rowPages = port->realPageOfBlock;
  const uint32_t chipPages = port->blockOfChips * rowPages;
  const uint32_t S = tableImage[280];
  const uint32_t code = tableImage[283];
  if (count == 0 || count > kSectorRecordWords || S == 0 || S > 15 || firstSector > 15) return -1;
  const uint32_t threshold = Threshold(port);
  // The words name pages by their address alone: the whole area stays on the
  // chip it starts on, in blocks it takes for itself.
  const uint32_t chip = start / chipPages;
  if (chip >= port->chipsNum) return -3;
  std::vector<bool> own(port->blockOfChips, false);
  own[(start % chipPages) / rowPages] = true;
  uint32_t placed = 0;
  for (uint32_t page = start % chipPages; page < chipPages && placed < count; ++page) {
    const uint32_t block = page / rowPages, offset = page % rowPages;
    if (offset >= port->pageOfBlock || scores[chip][block][offset] > threshold) continue;
    if (!own[block] && blockStatus[chip][block] > threshold) continue;
    own[block] = true;
    blockStatus[chip][block] = kStatusTaken;
    scores[chip][block][offset] = kStatusTaken;
    const uint32_t used = placed + 1 == count && code % S ? code % S : S;
    const uint32_t address = SectorPageWord(port, chip, page);
    SetImageU32(kSystemPages + 4 * placed, address);
    SetImageU32(kSectorWords + 4 * placed, address | used << 24 | firstSector << 28);
    ++placed;
  }
  return placed == count ? 0 : -3;
}

int CBadTableImage_PB::BuildLayoutSectors(PortMessageSink* hwnd, PortRecord* port) {
  if (!port || !TablesFit(port)) return -1;
  const uint32_t rowPages = port->realPageOfBlock;
  const uint32_t blocks = port->blockOfChips;
  const uint32_t threshold = Threshold(port);
  const bool halving = HalvingRule(port);
  const bool mapped = port->sectorMapUsed == 1;
  const uint32_t listed = std::min<uint32_t>(SectorListCount(), 16);
  const uint8_t* list = SectorList();
  auto usableUnit = [&](uint32_t unit) { return std::find(list, list + listed, unit) != list + listed; };

  // The anchor goes where the boot ROM looks: from number 16 of a series
  // at the table's sector, which the sector map must keep; before it at the
  // first usable sector (sector 0 without a map), which the ROM tries too.
  std::vector<uint32_t> candidates(SectorSeriesCandidates(nullptr));
  SectorSeriesCandidates(candidates.data());
  const uint32_t highest = halving ? 7 : 14;
  bool found = false;
  for (uint32_t i = 0; i < candidates.size() && !found; ++i) {
    const uint32_t a = candidates[i];
    const uint32_t chip = a / rowPages / blocks;
    if (chip >= port->chipsNum) break;  // the candidates only grow
    const uint32_t block = a / rowPages % blocks, page = a % rowPages;
    uint32_t sector = SectorSeriesSector(i);
    bool sectorOk = true;
    if (i % kSectorSeriesLength < 16) {
      if (mapped) {
        sectorOk = listed > 0 && list[0] < highest;
        sector = halving ? list[0] * 2u : list[0];
      }
    } else if (mapped) {
      sectorOk = usableUnit(halving ? sector / 2 : sector);
    }
    sectorOk = sectorOk && sector < port->sectorsPerPage;
    if (!sectorOk || scores[chip][block][page] > threshold) continue;
    tableImage[262] = static_cast<uint8_t>(chip);
    SetImageU32(263, block);
    SetImageU32(267, sector << 24 | a);
    tableImage[kSeriesByte] = static_cast<uint8_t>(i / kSectorSeriesLength);
    blockStatus[chip][block] = kStatusTaken;
    found = true;
  }
  if (!found) return -1;

  // With a sector map the system pages use the longest run of usable sectors.
  uint32_t first = 0, run = 0;
  if (mapped) {
    for (uint32_t k = 0; k < listed;) {
      uint32_t e = k + 1;
      while (e < listed && list[e] == list[e - 1] + 1) ++e;
      if (e - k > run) {
        first = list[k];
        run = e - k;
      }
      k = e;
    }
    if (halving) {
      first *= 2;
      run *= 2;
    }
  }
  uint32_t pages = 0;
  CodeGeometrySmall(port, &pages, run ? &run : nullptr);
  const uint32_t S = tableImage[280];
  if (S > (run ? run : port->sectorsPerPage) || first + S > port->sectorsPerPage) return -2;
  uint32_t die = 0, block = 0;
  if (NextGoodBlock(port, &die, &block) != 0) return -2;
  if (PlaceSectorSystemPages(port, SectorPageWord(port, die, block * rowPages), pages, first) != 0)
    return -3;
  tableImage[271] = static_cast<uint8_t>(die);
  tableImage[281] = static_cast<uint8_t>(pages);
  return PlaceTableBlock(hwnd, port) == 0 ? 0 : -4;
}
