// The system-area layouts of controller types 3 and 4: the anchor page of the
// boot record and one copy of the code, its pages a fixed step apart from a
// start page, in blocks of their own on one die. The layouts run after
// MarkGoodPages (only listed pages of good blocks score at or under the
// threshold).
#include <algorithm>

#include "scan/badtableimage_pb.h"

namespace {

constexpr uint32_t kSystemPages = 284;
constexpr uint32_t kMaxRestarts = 2;

uint32_t Threshold(const PortRecord* port) {
  return std::min<uint32_t>(port->eccCnt, CBadTableImage_PB::kMaxLevel);
}

bool Listed(const uint8_t* list, uint32_t length, uint32_t page) {
  return !list || std::find(list, list + length, page) != list + length;
}

// PlaceCodeCopy and its list form: the first page from firstOffset on.
int CodeCopy(const CBadTableImage_PB& t, uint32_t die, uint32_t threshold, uint32_t rowPages,
             uint32_t window, uint32_t block, uint32_t span, uint32_t pages, uint32_t step,
             const uint8_t* list, uint32_t length, uint32_t firstOffset, uint32_t* start) {
  // The copy stays inside the die's blocks and the rows its scores have.
  if (!start || die >= t.allocChips || rowPages != t.allocRowPages || window > rowPages ||
      span == 0 || block >= t.allocBlocks || span > t.allocBlocks - block || pages == 0 ||
      step == 0)
    return -1;
  auto good = [&](uint64_t offset) {
    const uint32_t b = block + static_cast<uint32_t>(offset / rowPages);
    const uint32_t p = static_cast<uint32_t>(offset % rowPages);
    return Listed(list, length, p) && t.scores[die][b][p] <= threshold;
  };
  auto nextStart = [&](uint32_t from) {
    while (from < window && !good(from)) ++from;
    return from;
  };
  uint32_t s = nextStart(firstOffset);
  if (s >= window) return __LINE__;
  for (uint32_t b = block + 1; b < block + span; ++b)
    if (t.blockStatus[die][b] > threshold) return __LINE__;
  const uint64_t end = static_cast<uint64_t>(span) * rowPages;
  for (uint32_t restarts = 0;;) {
    uint32_t i = 1;
    for (; i < pages; ++i) {
      const uint64_t offset = s + static_cast<uint64_t>(i) * step;
      if (offset >= end) return __LINE__;
      if (!good(offset)) break;
    }
    if (i == pages) {
      *start = block * rowPages + s;
      return 0;
    }
    // A bad page: again from the next good start of the first block.
    if (++restarts > kMaxRestarts) return __LINE__;
    s = nextStart(s + 1);
    if (s >= window) return __LINE__;
  }
}

}  // namespace

int CBadTableImage_PB::PlaceCodeCopy(uint32_t die, uint32_t threshold, uint32_t pagesPerBlock,
                                     uint32_t window, uint32_t block, uint32_t span,
                                     uint32_t pages, uint32_t step, uint32_t* start) {
  return CodeCopy(*this, die, threshold, pagesPerBlock, window, block, span, pages, step, nullptr,
                  0, 0, start);
}

int CBadTableImage_PB::PlaceCodeCopyInList(uint32_t die, uint32_t threshold,
                                           uint32_t pagesPerBlock, uint32_t window,
                                           uint32_t block, uint32_t span, uint32_t pages,
                                           uint32_t step, const uint8_t* list, uint32_t length,
                                           uint32_t* start) {
  if (!list) return -1;
  return CodeCopy(*this, die, threshold, pagesPerBlock, window, block, span, pages, step, list,
                  length, 2, start);
}

namespace {

// Pages and sectors per page of the code copy (image 280, 283); with a sector
// map the pages take the leading run of its sectors. False when the image's
// words or the page cannot hold it.
bool CopyGeometry(CBadTableImage_PB& t, PortRecord* port, uint32_t* pages) {
  uint32_t run = 0;
  if (port->sectorMapUsed == 1) t.LongestLeadingRun(port, &run);
  t.CodeGeometrySmall(port, pages, run ? &run : nullptr);
  return *pages != 0 && *pages <= CBadTableImage_PB::kSystemPageWords &&
         t.tableImage[280] <= port->sectorsPerPage;
}

// Steps and spans of one code copy: for each die and good block the steps
// firstStep..10, a span never past the die's last block. The first copy
// placed fixes image 271, 281, 282 and the page addresses; its blocks are
// taken.
template <class Place>
bool PlaceCopy(CBadTableImage_PB& t, const PortRecord* port, uint32_t pages, uint32_t firstStep,
               Place place) {
  const uint32_t threshold = Threshold(port);
  const uint32_t window = port->pageOfBlock;
  const uint32_t rowPages = port->realPageOfBlock;
  for (uint32_t d = 0; d < port->chipsNum; ++d)
    for (uint32_t b = 0; b < port->blockOfChips; ++b) {
      if (t.blockStatus[d][b] > threshold) continue;
      for (uint32_t k = firstStep; k <= 10; ++k) {
        const uint32_t span = pages * k <= window ? 1 : (pages * k + window - 1) / window;
        if (span > port->blockOfChips - b) continue;
        uint32_t start = 0;
        if (place(d, threshold, rowPages, window, b, span, pages, k, &start) != 0) continue;
        t.tableImage[271] = static_cast<uint8_t>(d);
        t.tableImage[281] = static_cast<uint8_t>(pages);
        t.tableImage[282] = static_cast<uint8_t>(k);
        for (uint32_t i = 0; i < pages; ++i) t.SetImageU32(kSystemPages + 4 * i, start + i * k);
        for (uint32_t j = 0; j < span; ++j) t.blockStatus[d][b + j] = CBadTableImage_PB::kStatusTaken;
        return true;
      }
    }
  return false;
}

// Copies (lists null) and DataAreas: the anchor and the code copy try the
// lists in turn; report(line) tells the window where a step failed.
template <class Report>
int CopyLayout(CBadTableImage_PB& t, PortRecord* port,
               const CBadTableImage_PB::CandidateLists* lists, Report report) {
  const uint32_t count = lists ? lists->count : 1;
  auto listOf = [&](uint32_t k) { return lists ? lists->list[k] : nullptr; };
  const uint32_t length = lists ? lists->length : 0;
  uint32_t next = 0;
  bool anchored = false;
  // Types 3 and 4 look where types 5 and 6 do.
  for (uint32_t k = 0; k < count && !anchored; ++k)
    anchored = (lists ? t.PlaceAnchorInList(port, listOf(k), length, &next)
                      : t.FindAnchorPage(port, &next)) == 0;
  if (!anchored) {
    report(__LINE__);
    return -2;
  }
  uint32_t pages = 0;
  if (!CopyGeometry(t, port, &pages)) {
    report(__LINE__);
    return __LINE__;
  }
  bool placed = false;
  for (uint32_t k = 0; k < count && !placed; ++k)
    placed = PlaceCopy(t, port, pages, lists ? 3 : 1,
                       [&](uint32_t d, uint32_t th, uint32_t R, uint32_t W, uint32_t b, uint32_t n,
                           uint32_t P, uint32_t step, uint32_t* start) {
                         return lists ? t.PlaceCodeCopyInList(d, th, R, W, b, n, P, step,
                                                              listOf(k), length, start)
                                      : t.PlaceCodeCopy(d, th, R, W, b, n, P, step, start);
                       });
  if (!placed) {
    report(__LINE__);
    return __LINE__;
  }
  return 0;
}

}  // namespace

int CBadTableImage_PB::BuildLayoutCopies(PortMessageSink* hwnd, PortRecord* port) {
  if (!port || !TablesFit(port)) return -1;
  const int rc =
      CopyLayout(*this, port, nullptr, [&](int line) { ReportFailure(hwnd, port, line); });
  return rc != 0 ? rc : PlaceTableBlock(hwnd, port);
}

int CBadTableImage_PB::BuildLayoutDataAreas(PortMessageSink* hwnd, PortRecord* port) {
  if (!port || !TablesFit(port)) return -1;
  CandidateLists lists;
  if (const int rc = PairedModelLists(hwnd, port, &lists); rc != 0) return rc;
  const int rc =
      CopyLayout(*this, port, &lists, [&](int line) { ReportFailure(hwnd, port, line); });
  return rc != 0 ? rc : PlaceTableBlock(hwnd, port);
}
