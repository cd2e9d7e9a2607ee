// The scan passes' common frame, and the device-side passes: the controller
// programs its own test pattern into 16 blocks a command and reports one error
// value per page.
#include "firstfamily/badtableimage_passes.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <vector>

#include "device/byteorder.h"
#include "device/progressmsg.h"
#include "device/vendorcdb.h"
#include "firstfamily/badtableimage.h"

using passes::Kind;

bool CBadTableImage::StartPass(Pass& p, Handle h, PortRecord* g, PortMessageSink* hwnd,
                               uint32_t portIndex, uint32_t eccCnt) {
  // When the tables don't fit, every pass returns 0 before it touches the device.
  if (!TablesFit(g)) return false;
  p.h = h;
  p.g = g;
  p.hwnd = hwnd;
  p.portIndex = portIndex;
  p.eccCnt = eccCnt;
  p.chips = g->chipsNum;
  // The block count is capped at kRowBlocks, so the passes never index past a level row.
  p.blocks = std::min<uint32_t>(g->blockOfChips, kRowBlocks);
  p.pages = g->pageOfBlock;
  p.spp = g->sectorsPerPage;
  std::memset(histogram, 0, sizeof histogram);
  ClearPageCounts();
  return true;
}

void CBadTableImage::ClearPageCounts() {
  std::memset(pageBadCount, 0, sizeof pageBadCount);
  std::memset(pageGoodCount, 0, sizeof pageGoodCount);
}

void CBadTableImage::JudgePage(uint32_t chip, uint32_t block, uint32_t pageOfBlock, uint32_t page,
                               uint8_t v) {
  uint8_t& value = GetPageValues(chip, block, pageOfBlock)[page];
  value = std::max(value, v);
  uint8_t& level = *GetLevelRow(chip, block);
  level = std::max(level, v);
  // A value v counts the page as bad at every level below v and good at the rest. With v = 3 and
  // eight levels, it is bad at 0 to 2 and good at 3 to 7.
  for (uint32_t k = 0; k < kLevels; ++k) ++(k < v ? pageBadCount[k] : pageGoodCount[k]);
}

void CBadTableImage::JudgeBlock(const Pass& p, uint32_t chip, uint32_t block, uint32_t levels) {
  uint8_t& level = *GetLevelRow(chip, block);
  // A block at level 4 bumps entries 0 to 3, within levels and kLevels. If eccCnt is 5 it is then
  // cleared to 0, but it stays in the histogram.
  for (uint32_t k = 0; k < levels && k < kLevels && k < level; ++k) ++histogram[k];
  if (level < p.eccCnt) level = 0;
  p.g->badBlockCount = CountAtLimit(p.eccCnt);
}

// A block found bad counts once at every level, whatever its pages read.
void CBadTableImage::MarkPassBad(const Pass& p, uint32_t chip, uint32_t block) {
  BumpHistogram();
  MarkFoundBad(chip, block, p.pages);
  p.g->badBlockCount = CountAtLimit(p.eccCnt);
}

void CBadTableImage::PassProgress(const Pass& p, const std::string& text, int percent) const {
  // The message lives on the stack, so its address is only valid during Send.
  if (!p.hwnd) return;
  ProgressMsg msg;
  msg.text = text;
  msg.slot = static_cast<int32_t>(p.portIndex);
  msg.percent = percent;
  p.hwnd->Send(WM_PORT_PROGRESS, reinterpret_cast<uintptr_t>(&msg), 0);
}

std::string CBadTableImage::StarText(const Pass& p) const {
  return "*" + std::to_string(CountAtLimit(p.eccCnt));
}

std::string CBadTableImage::HistogramText(uint32_t entries, bool trailingBlank) const {
  std::string text = entries == kLevels ? "*" : "";
  char field[16];
  for (uint32_t k = 0; k < entries; ++k) {
    // The fields are four wide and separated by a space. Counts 12, 5 and 0 give "  12    5    0".
    // The "*" prefix appears only for a full kLevels.
    std::snprintf(field, sizeof field, k ? " %4u" : "%4u", histogram[k]);
    text += field;
  }
  if (trailingBlank) text += ' ';
  return text;
}

int CBadTableImage::ReadStatuses(const Pass& p, uint32_t chip, uint32_t block, uint32_t n,
                                 uint8_t* out) {
  // The count travels as one byte. Its callers pass at most kGroup blocks.
  return ReadBytes(p.h, p.First(block), static_cast<uint8_t>(n), static_cast<uint8_t>(chip), out) !=
                 0
             ? 1
             : 0;
}

void CBadTableImage::FillRandom(uint8_t* data, size_t bytes) {
  // Each byte takes the low eight bits of its own draw.
  for (size_t i = 0; i < bytes; ++i) data[i] = static_cast<uint8_t>(randNum.Draw());
}

namespace {

// The number of blocks one write or read command covers.
constexpr uint32_t kGroup = 16;
// The chip argument the commands use for every chip at once.
constexpr uint8_t kEveryChip = 0x8F;

}  // namespace

// Write phase: the pattern into every group of 16 blocks (every chip at once);
// read phase, chip by chip: the page values of a group, then the erase statuses
// of its blocks. A group never runs past the last block.
int CBadTableImage::GroupScan(const Pass& p, int kind) {
  // With 1000 blocks this gives 63 groups, and the last group holds 1000 - 992 = 8 blocks.
  const uint32_t groups = (p.blocks + kGroup - 1) / kGroup;
  std::vector<uint32_t> order(groups);
  if (kind == Kind::kShuffled)
    ShuffleIndices(order.data(), static_cast<int32_t>(groups));
  else
    std::iota(order.begin(), order.end(), 0u);
  const bool eight = kind == Kind::kEightPatterns;
  const int rounds = eight ? 8 : 1;
  std::vector<uint8_t> values(size_t{kGroup} * p.pages);
  std::vector<uint8_t> oddStatus(eight ? size_t{p.chips} * p.blocks : 0);  // over the rounds
  uint32_t seeds[4] = {};
  // Four seeds serve eight rounds. Rounds 0 and 1 use seeds[0] and its complement, rounds 2 and 3
  // use seeds[1], and so on.
  for (uint32_t& s : seeds) s = randNum.Draw() << 17 ^ randNum.Draw() << 2 ^ randNum.Draw();

  const bool three = kind == Kind::kThreePhases;
  std::vector<uint8_t> phaseOne(three ? size_t{p.chips} * p.blocks : 0);
  // The three-phase kind runs statuses and seeded reads in place of the write phase, which the
  // loop below skips.
  if (three && !MarkersAndSeededReads(p, phaseOne.data())) return 0;
  for (int round = 0; round < rounds; ++round) {
    const uint32_t seed = round & 1 ? ~seeds[round / 2] : seeds[round / 2];
    for (uint32_t pos = 0; pos < groups && !three; ++pos) {
      const uint32_t first = order[pos] * kGroup, n = std::min(kGroup, p.blocks - first);
      // Progress follows the position in the order, not the block index, so a shuffled order still
      // advances evenly. The write phase shows 5 to 50.
      const uint64_t reach = std::max<uint64_t>(uint64_t{pos} * kGroup + n, 64);
      PassProgress(
          p, StarText(p),
          static_cast<int>(std::min<uint64_t>(50, std::max<uint64_t>(5, reach * 50 / p.blocks))));
      const int ok = eight
                         ? WritePagesNoData(p.h, p.First(first), 0, nullptr, seed, kEveryChip, n, 1)
                         : WritePages(p.h, p.First(first), 0, nullptr, 0, kEveryChip, 0, n, 1);
      if (!ok) return 0;
    }
    for (uint32_t chip = 0; chip < p.chips; ++chip)
      for (uint32_t pos = 0; pos < groups; ++pos) {
        const uint32_t first = order[pos] * kGroup, n = std::min(kGroup, p.blocks - first);
        const uint64_t done = uint64_t{pos} * kGroup + n + uint64_t{chip} * p.blocks;
        const uint64_t all = uint64_t{p.blocks} * p.chips;
        PassProgress(
            p, StarText(p),
            static_cast<int>(three ? (2 * all + done) * 100 / (3 * all) : 50 + done * 50 / all));
        if (!ReadGroupValues(p, kind, chip, first, n, values.data())) return 0;
        uint8_t status[kGroup];
        if (!ReadStatuses(p, chip, first, n, status)) return 0;
        for (uint32_t i = 0; i < n; ++i) {
          const uint32_t block = first + i;
          const uint8_t* v = values.data() + size_t{i} * p.pages;
          // The shuffled kind clears the counts per block, so they reflect only the block just
          // read.
          if (kind == Kind::kShuffled) ClearPageCounts();
          if (eight) {
            // Eight rounds over one block: the worst value of each page counts once, at the end.
            uint8_t* page = GetPageValues(chip, block, p.pages);
            for (uint32_t k = 0; k < p.pages; ++k) page[k] = std::max(page[k], v[k]);
            // Odd statuses are kept across all eight rounds and judged only after the last one.
            if (status[i] & 1) oddStatus[size_t{chip} * p.blocks + block] = 1;
            continue;
          }
          for (uint32_t k = 0; k < p.pages; ++k) JudgePage(chip, block, p.pages, k, v[k]);
          if (status[i] & 1 || (three && phaseOne[size_t{chip} * p.blocks + block])) {
            MarkPassBad(p, chip, block);
          } else if (kind == Kind::kExactRead &&
                     std::any_of(v, v + p.pages, [&](uint8_t x) { return x > p.eccCnt; })) {
            *GetLevelRow(chip, block) = kFoundBad;
            BumpHistogram();
            p.g->badBlockCount = CountAtLimit(p.eccCnt);
          } else {
            JudgeBlock(p, chip, block);
          }
        }
      }
  }
  if (!eight) return 1;
  for (uint32_t chip = 0; chip < p.chips; ++chip)
    for (uint32_t block = 0; block < p.blocks; ++block) {
      // The worst values are copied before JudgePage raises that same array.
      std::vector<uint8_t> worst(GetPageValues(chip, block, p.pages),
                                 GetPageValues(chip, block, p.pages) + p.pages);
      for (uint32_t k = 0; k < p.pages; ++k) JudgePage(chip, block, p.pages, k, worst[k]);
      if (oddStatus[size_t{chip} * p.blocks + block])
        MarkPassBad(p, chip, block);
      else
        JudgeBlock(p, chip, block);
    }
  return 1;
}

// The first two phases of ScanThreePhases: the erase status of every block
// (odd ones noted in oddStatus), then the device's seeded read test over
// every page, 128 pages a command.
int CBadTableImage::MarkersAndSeededReads(const Pass& p, uint8_t* oddStatus) {
  const uint64_t all = uint64_t{p.blocks} * p.chips;
  for (uint32_t chip = 0; chip < p.chips; ++chip)
    for (uint32_t first = 0; first < p.blocks; first += kGroup) {
      const uint32_t n = std::min(kGroup, p.blocks - first);
      // The status phase fills the first third of the progress and the seeded reads the second.
      // GroupScan's read phase covers the rest.
      PassProgress(p, StarText(p),
                   static_cast<int>((uint64_t{chip} * p.blocks + first + n) * 100 / (3 * all)));
      uint8_t status[kGroup];
      if (!ReadStatuses(p, chip, first, n, status)) return 0;
      for (uint32_t i = 0; i < n; ++i)
        if (status[i] & 1) oddStatus[size_t{chip} * p.blocks + first + i] = 1;
    }
  constexpr uint32_t kUnits = 128;
  std::vector<uint8_t> scratch(size_t{kUnits} * 512);
  const uint64_t chipPages = uint64_t{p.blocks} * p.pages;
  for (uint32_t chip = 0; chip < p.chips; ++chip)
    for (uint64_t at = 0; at < chipPages; at += kUnits) {
      // Pages are counted from the chip's start. With 1024 blocks of 256 pages that is 262144
      // pages, or 2048 commands, and only the last can be shorter.
      const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(kUnits, chipPages - at));
      const uint64_t done = all + uint64_t{chip} * p.blocks + (at + count) / p.pages;
      PassProgress(p, StarText(p), static_cast<int>(done * 100 / (3 * all)));
      if (!ReadPagesSeeded(p.h, static_cast<uint32_t>(at), static_cast<uint8_t>(chip),
                           scratch.data(), static_cast<uint16_t>(count), kEveryChip, 0))
        return 0;
    }
  return 1;
}

// The page values of n blocks from first on one chip, P bytes a block.
int CBadTableImage::ReadGroupValues(const Pass& p, int kind, uint32_t chip, uint32_t first,
                                    uint32_t n, uint8_t* values) {
  const uint8_t c = static_cast<uint8_t>(chip);
  if (kind == Kind::kPageRead) {
    for (uint32_t i = 0; i < n; ++i)
      if (!ReadPageValues(p, chip, first + i, values + size_t{i} * p.pages)) return 0;
    return 1;
  }
  if (kind == Kind::kExactRead) {
    // The exact read's length is one byte: a block of 256 pages goes in two
    // halves (256 would travel as 0), larger ones in as many parts as needed.
    const uint32_t parts = (p.pages + 254) / 255, part = (p.pages + parts - 1) / parts;
    for (uint32_t i = 0; i < n; ++i)
      for (uint32_t at = 0; at < p.pages; at += part) {
        const uint32_t len = std::min(part, p.pages - at);
        if (!ReadDataExact(p.h, p.First(first + i) + at, static_cast<uint8_t>(len),
                           values + size_t{i} * p.pages + at, c))
          return 0;
      }
    return 1;
  }
  // As many blocks a read as its 16-bit length holds.
  if (p.pages > 0xFFFF) return 0;
  // With 256 pages a block, one read holds 0xFFFF / 256 = 255 blocks, so a group of 16 goes in a
  // single 4096-byte read.
  const uint32_t step = std::min(n, 0xFFFFu / p.pages);
  std::vector<uint8_t> padded(vendorcdb::WholeSectors(size_t{step} * p.pages));
  for (uint32_t i = 0; i < n; i += step) {
    const uint32_t len = std::min(step, n - i) * p.pages;
    if (!ReadDataPadded(p.h, p.First(first + i), static_cast<uint16_t>(len), padded.data(), c))
      return 0;
    // The buffer is rounded up to whole sectors, but only len bytes are copied out.
    std::memcpy(values + size_t{i} * p.pages, padded.data(), len);
  }
  return 1;
}

// 0xB2 answers the values of the block's pages from the page it names, up to 512.
int CBadTableImage::ReadPageValues(const Pass& p, uint32_t chip, uint32_t block, uint8_t* values) {
  uint8_t page[512];
  // Blocks of more than 512 pages are read in parts, each starting at page at of the block.
  for (uint32_t at = 0; at < p.pages; at += sizeof page) {
    if (!ReadPage(p.h, p.First(block) + at, static_cast<uint8_t>(chip), page,
                  static_cast<uint8_t>(chip)))
      return 0;
    std::memcpy(values + at, page, std::min<uint32_t>(sizeof page, p.pages - at));
  }
  return 1;
}

// Each pass fills a Pass with StartPass and then returns the body's result, which may use p.
#define DUPLER_PASS(name, body)                                                                \
  int CBadTableImage::name(Handle h, PortRecord* g, PortMessageSink* hwnd, uint32_t portIndex, \
                           uint32_t eccCnt) {                                                  \
    Pass p;                                                                                    \
    if (!StartPass(p, h, g, hwnd, portIndex, eccCnt)) return 0;                                \
    return body;                                                                               \
  }

DUPLER_PASS(ScanWithErrorData, GroupScan(p, Kind::kErrorData))
DUPLER_PASS(ScanWithErrorDataShuffled, GroupScan(p, Kind::kShuffled))
DUPLER_PASS(ScanWithPageRead, GroupScan(p, Kind::kPageRead))
DUPLER_PASS(ScanWithExactRead, GroupScan(p, Kind::kExactRead))
DUPLER_PASS(ScanEightPatterns, GroupScan(p, Kind::kEightPatterns))
DUPLER_PASS(ScanThreePhases, GroupScan(p, Kind::kThreePhases))
DUPLER_PASS(ScanRandomPage, RandomPageScan(p, Kind::kRandomPage))
DUPLER_PASS(ScanRandomPageTwoPass, RandomPageScan(p, Kind::kTwoPass))
DUPLER_PASS(ScanRandomPageSeeded, RandomPageScan(p, Kind::kSeeded))
DUPLER_PASS(ScanSeededNoData, RandomPageScan(p, Kind::kSeededNoData))
DUPLER_PASS(ScanModePattern, RandomPageScan(p, Kind::kModePattern))
DUPLER_PASS(ScanFactoryMarks, FactoryMarks(p))
DUPLER_PASS(ScanMarkersOnly, MarkerScan(p, Kind::kMarkersOnly))
DUPLER_PASS(ScanMarkersWithLevels, MarkerScan(p, Kind::kMarkersWithLevels))
DUPLER_PASS(ScanRandomOrder, RandomOrder(p))
DUPLER_PASS(ScanCopyPairs, MarkerScan(p, Kind::kMarkersWithLevels) && CopyPairs(p) ? 1 : 0)
DUPLER_PASS(TestBlocksWithDumps, BlocksWithDumps(p))
DUPLER_PASS(FindMismatch, MismatchSearch(p))

#undef DUPLER_PASS
