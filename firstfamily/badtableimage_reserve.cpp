// The configuration block, its code copy and the other blocks the
// configuration image takes for itself.
#include <algorithm>
#include <vector>

#include "firstfamily/badtableimage.h"

namespace {

bool PlanePairs(uint32_t planeMode) { return planeMode == 1 || planeMode == 2 || planeMode == 4; }

// Half-page mode 1 keeps the configuration on odd pages, mode 2 on even ones.
bool ParityFits(uint8_t halfPageMode, uint32_t pageInBlock) {
  if (halfPageMode == 1) return pageInBlock % 2 == 1;
  if (halfPageMode == 2) return pageInBlock % 2 == 0;
  return true;
}

// Where a candidate lies on a chip. Candidates run past small chips; they
// wrap as the boot ROM wraps them (a chip of any block count, not only of a
// power of two).
struct CandidateSpot {
  uint32_t page, block, pageInBlock;
};

CandidateSpot Spot(uint32_t candidate, const PortRecord* g) {
  const uint64_t chipPages = uint64_t{g->blockOfChips} * g->pageOfBlock;
  const uint32_t page = static_cast<uint32_t>(candidate % chipPages);
  return {page, page / g->pageOfBlock, page % g->pageOfBlock};
}

constexpr uint32_t kNoBlock = 0xFFFFFFFFu;

// The block of the code copy for a configuration block found at candidate
// `index` of one chip: with half-page mode the block of the next candidate
// that fits, else block j for the first index j from `index` on whose block j
// is good enough; never the configuration block itself. Built once per chip
// from the levels as they are before the search takes anything.
class SecondBlocks {
 public:
  SecondBlocks(const uint8_t* row, const uint32_t* candidates, uint32_t indices,
               const PortRecord* g, uint32_t maxLevel)
      : half_(g->halfPageMode != 0), next_((half_ ? indices : g->blockOfChips) + 1, kNoBlock) {
    if (half_) {
      blocks_.resize(indices);
      for (uint32_t j = indices; j-- > 0;) {
        const CandidateSpot s = Spot(candidates[j], g);
        blocks_[j] = s.block;
        const bool fits = row[s.block] <= maxLevel && ParityFits(g->halfPageMode, s.pageInBlock);
        next_[j] = fits ? j : next_[j + 1];
      }
    } else {
      for (uint32_t b = g->blockOfChips; b-- > 0;) next_[b] = row[b] <= maxLevel ? b : next_[b + 1];
    }
  }

  uint32_t For(uint32_t index, uint32_t first) const {
    if (half_) {
      for (uint32_t j = next_[index + 1]; j != kNoBlock; j = next_[j + 1])
        if (blocks_[j] != first) return blocks_[j];
      return kNoBlock;
    }
    const uint32_t b = next_[index];
    return b == first ? next_[first + 1] : b;
  }

 private:
  bool half_;
  std::vector<uint32_t> next_;    // first fitting candidate (or block) from here on
  std::vector<uint32_t> blocks_;  // half-page mode: the block of each candidate
};

}  // namespace

void CBadTableImage::TakeSecondBlock(uint32_t chip, uint32_t block, uint32_t pageOfBlock) {
  secondPageAddress = block * pageOfBlock;
  secondBlock = block;
  *GetLevelRow(chip, block) |= kTaken;
}

int CBadTableImage::FindConfigBlocks(Handle h, const PortRecord* g, uint32_t maxLevel) {
  if (!TablesFit(g)) return 0;
  const uint32_t P = g->pageOfBlock;
  const uint32_t indices = std::min(g->blockOfChips, kCandidatePages);

  // 1. The block where the boot ROM found the configuration at power-on. It
  // needs its code-copy block as well; without one the candidates decide.
  const uint32_t answer = ReadValue32(h);
  if (answer != kNone) {
    const uint32_t wanted = (answer & 0xFFFFFF) / P;
    for (uint32_t i = 0; i < indices; ++i) {
      if (candidatePages[i] / P != wanted) continue;
      const CandidateSpot s = Spot(candidatePages[i], g);
      const SecondBlocks seconds(GetLevelRow(0, 0), candidatePages.data(), indices, g, maxLevel);
      uint8_t& level = *GetLevelRow(0, s.block);
      const uint8_t before = level;
      level = kTaken;
      const uint32_t second = seconds.For(i, s.block);
      if (second == kNone) {
        level = before;
        break;
      }
      cfgPageInBlock = s.pageInBlock;
      cfgAddress = s.block * P;
      cfgBlock = s.block;
      TakeSecondBlock(0, second, P);
      return 1;
    }
  }

  // 2. The candidates, chip by chip.
  for (uint32_t c = 0; c < g->chipsNum; ++c) {
    const SecondBlocks seconds(GetLevelRow(c, 0), candidatePages.data(), indices, g, maxLevel);
    for (uint32_t i = g->halfPageMode ? 2 : 0; i < indices; ++i) {
      const CandidateSpot s = Spot(candidatePages[i], g);
      uint8_t& level = *GetLevelRow(c, s.block);
      if (level > maxLevel) continue;
      if (g->halfPageMode && (i % 4 < 2 || !ParityFits(g->halfPageMode, s.pageInBlock))) continue;
      const uint32_t second = seconds.For(i, s.block);
      if (second == kNone) continue;
      level |= kTaken;
      cfgPageInBlock = s.pageInBlock;
      cfgAddress = c << 24 | s.block * P;
      cfgBlock = s.block;
      TakeSecondBlock(c, second, P);
      return 1;
    }
  }
  cfgAddress = kNone;
  return 0;
}

uint32_t CBadTableImage::ReserveGoodBlock(const PortRecord* g, uint32_t maxLevel) {
  if (!TablesFit(g)) return kNone;
  for (uint32_t c = 0; c < g->chipsNum; ++c)
    for (uint32_t b = 0; b < g->blockOfChips; ++b) {
      uint8_t& level = *GetLevelRow(c, b);
      if (level > maxLevel) continue;
      level |= kTaken;
      return b * g->pageOfBlock + (c << 24);
    }
  return kNone;
}

bool CBadTableImage::TakeRun(uint32_t n, const PortRecord* g, uint8_t* paramTable,
                             uint32_t maxLevel) {
  for (uint32_t c = 0; c < g->chipsNum; ++c) {
    uint32_t run = 0;
    for (uint32_t b = 0; b < g->blockOfChips; ++b) {
      run = *GetLevelRow(c, b) <= maxLevel ? run + 1 : 0;
      if (run < n) continue;
      const uint32_t first = b + 1 - n;
      StoreBE32(paramTable + 148, first * g->pageOfBlock + (c << 24));
      paramTable[152] = static_cast<uint8_t>(PlanePairs(g->planeMode) ? n / 2 : n);
      for (uint32_t k = first; k <= b; ++k) *GetLevelRow(c, k) |= kTaken;
      return true;
    }
  }
  return false;
}

int CBadTableImage::ReserveGoodRun(uint32_t n, const PortRecord* g, uint32_t, uint8_t* paramTable,
                                   uint32_t maxLevel) {
  if (!paramTable || (n && !TablesFit(g))) return 0;
  // The longest run there is, down to none; only the run asked for succeeds.
  for (uint32_t len = n; len > 0; --len)
    if (TakeRun(len, g, paramTable, maxLevel)) return len == n ? 1 : 0;
  paramTable[152] = 0;
  return n == 0 ? 1 : 0;
}
