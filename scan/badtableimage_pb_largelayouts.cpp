// The table build and the system-area layouts of controller types 5 to 8, 11
// and 12: the anchor page of the boot record, its copy, the code pages and
// the table block. The layouts run after MarkGoodPages: only listed pages of
// good blocks score at or under the threshold. Every page address counts from
// its chip's first page; a location carries the chip in its top byte.
#include <algorithm>
#include <vector>

#include "scan/badtableimage_pb.h"

namespace {

// Image offset of the system page addresses: code page i writes its page address as a 4-byte word
// at 284 + 4 * i.
constexpr uint32_t kSystemPages = 284;
// Image offset of the packed code page words, one 4-byte word per code page at 564 + 4 * i, next
// to the plain address at kSystemPages.
constexpr uint32_t kCodeWords = 564;
// Image word for the copy location, packed as page | chip << 24 | sectorMapValue << 28.
constexpr uint32_t kCopyWord = 552;
// Image word set to the anchor address plus one; PlaceCopyWithList moves it to the copy page minus
// 5 when the copy lies more than 15 pages further on.
constexpr uint32_t kAfterAnchor = 556;
// Image word that receives the first page address of the block NextGoodBlock returns.
constexpr uint32_t kCodeBlock = 560;
// Code sectors spread over the code pages: at 3 sectors a page that is (42 + 2) / 3 = 14 pages.
constexpr uint32_t kLargeCodeSectors = 42;
constexpr uint8_t kTaken = CBadTableImage_PB::kStatusTaken;

// eccCnt is capped at kMaxLevel so that no search accepts a score above the last level, where the
// marks such as kTaken lie.
uint32_t Threshold(const PortRecord* port) {
  return std::min<uint32_t>(port->eccCnt, CBadTableImage_PB::kMaxLevel);
}

// A null list admits every offset. Otherwise the offset must equal one of the first length bytes,
// so an offset above 255 never matches.
bool Listed(const uint8_t* list, uint32_t length, uint32_t page) {
  return !list || std::find(list, list + length, page) != list + length;
}

// Types whose boot ROM reads the record at sector (candidate number mod 3).
bool SectorAnchor(uint32_t type) { return type == 7 || type == 8 || type == 11 || type == 12; }

// Paired models are the page models that ModelPageLists has lists for, and only in cell groups 2
// and 5.
bool PairedModel(const PortRecord* port) {
  const int32_t m = port->pageModelId;
  return (port->cellGroup == 2 || port->cellGroup == 5) &&
         (m == 5 || m == 7 || m == 8 || m == 19 || m == 20);
}

// Visits the usable pages (listed, below pageOfBlock, scoring at most
// threshold) from the location start on, chip after chip, until visit
// returns false.
template <class Visit>
void WalkPages(const CBadTableImage_PB& t, const PortRecord* port, uint32_t start,
               const uint8_t* list, uint32_t length, uint32_t threshold, Visit visit) {
  // A row holds realPageOfBlock pages, but only offsets below pageOfBlock are used.
  const uint32_t rowPages = port->realPageOfBlock;
  const uint32_t chipPages = port->blockOfChips * rowPages;
  // The start location's chip is walked from its page on, and each later chip from page 0. For
  // example, PackLocation(1, 130) visits chip 1 from page 130, then chip 2 from page 0.
  for (uint32_t c = CBadTableImage_PB::LocationChip(start); c < port->chipsNum; ++c) {
    const uint32_t from = c == CBadTableImage_PB::LocationChip(start)
                              ? CBadTableImage_PB::LocationValue(start)
                              : 0;
    for (uint32_t p = from; p < chipPages; ++p) {
      const uint32_t offset = p % rowPages;
      if (offset >= port->pageOfBlock || !Listed(list, length, offset) ||
          t.scores[c][p / rowPages][offset] > threshold)
        continue;
      // A false return ends the whole walk, including the later chips.
      if (!visit(c, p)) return;
    }
  }
}

}  // namespace

// ---- the dispatch ------------------------------------------------------------

int CBadTableImage_PB::BuildBadTable(PortMessageSink* hwnd, PortRecord* port) {
  if (!hwnd || !port || !TablesFit(port)) return -1;
  // On a rebuilt layout the image is kept as it stands, because LargeLayout reads the anchor the
  // sector-map search left at 262, 263 and 267.
  if (port->sectorLayoutRebuilt != 1) {
    // A fresh image; the model flag and the sector list outlive it.
    const uint32_t flag = ModelFlag();
    // The model flag and the 17 sector-list bytes are saved before the image is filled with 0xFF,
    // then written back.
    uint8_t sectors[17];
    std::memcpy(sectors, SectorList(), sizeof sectors);
    std::memset(tableImage, 0xFF, sizeof tableImage);
    SetModelFlag(flag);
    std::memcpy(SectorList(), sectors, sizeof sectors);
  }
  tableImage[839] = 1;

  int rc = 0;
  switch (port->controllerType) {
    case 1: case 2:
      rc = BuildLayoutAnchor(hwnd, port);
      break;
    case 3: case 4:
      // Types 3 and 4 are checked in order: a rebuilt layout first, then a paired model, else the
      // copies layout.
      rc = port->sectorLayoutRebuilt == 1 ? BuildLayoutSingleBlock(hwnd, port)
           : PairedModel(port)            ? BuildLayoutDataAreas(hwnd, port)
                                          : BuildLayoutCopies(hwnd, port);
      break;
    case 5: case 6: case 7: case 8: case 11: case 12:
      rc = PairedModel(port) ? BuildLayoutPaired(hwnd, port) : BuildLayoutStandard(hwnd, port);
      break;
    case 9: case 10:
      rc = BuildLayoutSectors(hwnd, port);
      break;
    default:
      // An unknown type is reported, and the failing line number itself is returned as the error
      // code.
      ReportFailure(hwnd, port, __LINE__);
      return __LINE__;
  }
  // A layout's error code goes back unchanged; byte 838 and the sector map are written only after
  // a layout succeeds.
  if (rc != 0) return rc;
  tableImage[838] = port->sectorMapFirmware;
  // The model copies are extra boot places: without them the layout stands.
  FinishSectorMap(port);
  return 0;
}

int CBadTableImage_PB::ModelPageLists(const PortRecord* port, CandidateLists* out) {
  if (!port || !out) return -1;
  // Both counts are zeroed first, so a failed record read leaves no lists behind.
  out->count = 0;
  out->length = 0;
  uint8_t record[kGDataRecordBytes];
  const int rc = ReadGDataRecord(&port->cellGroup, record);
  if (rc != 0) return rc;
  std::vector<uint32_t> at;
  // Each model names the record offsets of its 64-byte lists. For example, model 7 copies bytes
  // 1..64 and 65..128, which gives count 2.
  switch (port->pageModelId) {
    case 5: at = {1, 65, 129}; break;
    case 7: case 19: at = {1, 65}; break;
    case 8: case 20: at = {65, 129}; break;
    default: break;
  }
  // One length serves every list and is capped at 64, the size of each list.
  out->length = std::min<uint32_t>(record[193], 64);
  for (uint32_t k = 0; k < at.size(); ++k) std::memcpy(out->list[k], record + at[k], 64);
  out->count = static_cast<uint32_t>(at.size());
  return 0;
}

int CBadTableImage_PB::PairedModelLists(PortMessageSink* hwnd, PortRecord* port,
                                        CandidateLists* lists) {
  const int rc = ModelPageLists(port, lists);
  // Success needs both a good read and at least one list; a model outside the switch reads fine
  // but is reported with the line as its code.
  if (rc == 0 && lists->count > 0) return 0;
  ReportFailure(hwnd, port, __LINE__);
  return rc != 0 ? rc : __LINE__;
}

// ---- anchor, copy and code pages -----------------------------------------------

namespace {

// The anchor search every layout of types 3 to 8, 11 and 12 shares:
// candidates of candidateType, the record's sector bits by the port's type.
int SearchAnchor(CBadTableImage_PB& t, PortRecord* port, uint32_t candidateType,
                 const uint8_t* list, uint32_t length, bool testBlock, uint32_t* next) {
  std::vector<uint32_t> candidates(CBadTableImage_PB::kAnchorCandidates);
  if (!next ||
      CBadTableImage_PB::MakeAnchorCandidates(candidateType, candidates.data(),
                                              CBadTableImage_PB::kAnchorCandidates) != 0)
    return -1;
  const uint32_t rowPages = port->realPageOfBlock;
  const bool sectorBits = SectorAnchor(port->controllerType);
  // The threshold is the outer loop, so every chip and candidate is tried at score 0 before any
  // score 1 is accepted. Within a threshold, chip 0 and the earliest candidate come first.
  for (uint32_t th = 0; th <= Threshold(port); ++th)
    for (uint32_t c = 0; c < port->chipsNum; ++c)
      for (uint32_t i = 0; i < candidates.size(); ++i) {
        // A candidate is a page number folded into the chip's geometry. For example, with 256-page
        // rows and 1024 blocks, 70000 gives block 273, page 112.
        const uint32_t block = (candidates[i] / rowPages) % port->blockOfChips;
        const uint32_t page = candidates[i] % rowPages;
        // The record of these types goes to sector i mod 3: the page must have it.
        if (page >= port->pageOfBlock || !Listed(list, length, page) ||
            t.scores[c][block][page] > th || (testBlock && t.blockStatus[c][block] > th) ||
            (sectorBits && i % 3 >= port->sectorsPerPageCfg))
          continue;
        const uint32_t address = block * rowPages + page;
        t.tableImage[262] = static_cast<uint8_t>(c);
        t.SetImageU32(263, block);
        // The top two bits carry the sector: i = 5 sets sector 2, which is bit 31.
        t.SetImageU32(267, address | (sectorBits ? (i % 3) << 30 : 0));
        t.blockStatus[c][block] = kTaken;
        t.scores[c][block][page] = kTaken;
        // The next search starts two pages past the anchor on the same chip. If that runs past the
        // chip's pages, WalkPages goes on at the next chip.
        t.SetImageU32(kAfterAnchor, address + 1);
        *next = CBadTableImage_PB::PackLocation(c, address + 2);
        return 0;
      }
  // -2 means no candidate passed at any threshold up to the cap.
  return -2;
}

}  // namespace

int CBadTableImage_PB::FindAnchorPage(PortRecord* port, uint32_t* next) {
  if (!port || !TablesFit(port)) return -1;
  // Uses the port's own candidates with no list, and also rejects blocks whose status is over the
  // threshold.
  return SearchAnchor(*this, port, port->controllerType, nullptr, 0, true, next);
}

int CBadTableImage_PB::PlaceAnchorWithList(PortRecord* port, const uint8_t* list,
                                           uint32_t length, uint32_t* next) {
  if (!port || !list || !TablesFit(port)) return -1;
  // With a list, the block status is not tested, only the page score.
  return SearchAnchor(*this, port, port->controllerType, list, length, false, next);
}

int CBadTableImage_PB::PlaceAnchorInList(PortRecord* port, const uint8_t* list, uint32_t length,
                                         uint32_t* next) {
  if (!port || !list || !TablesFit(port)) return -1;
  // Always uses the candidates of type 5, with both the list and the block status tested.
  return SearchAnchor(*this, port, 5, list, length, true, next);
}

int CBadTableImage_PB::FindCopyLocation(PortRecord* port, uint32_t start, uint32_t sectorMapValue) {
  return PlaceCopyWithList(port, start, sectorMapValue, nullptr, 0);
}

int CBadTableImage_PB::PlaceCopyWithList(PortRecord* port, uint32_t start, uint32_t sectorMapValue,
                                         const uint8_t* list, uint32_t length) {
  // The sector map value has only four bits, 28 to 31, in the copy word.
  if (!port || !TablesFit(port) || sectorMapValue > 15) return -1;
  const uint32_t rowPages = port->realPageOfBlock;
  // Thresholds rise one at a time, so the lowest-scoring usable page after start wins.
  for (uint32_t th = 0; th <= Threshold(port); ++th) {
    bool found = false;
    WalkPages(*this, port, start, list, length, th, [&](uint32_t c, uint32_t p) {
      SetImageU32(kCopyWord, p | c << 24 | sectorMapValue << 28);
      if (p > ImageU32(kAfterAnchor) + 15) SetImageU32(kAfterAnchor, p - 5);
      scores[c][p / rowPages][p % rowPages] = kTaken;
      blockStatus[c][p / rowPages] = kTaken;
      found = true;
      return false;
    });
    if (found) return 0;
  }
  return __LINE__;
}

int CBadTableImage_PB::CodePageGeometry(PortRecord* port, uint32_t* pages,
                                        const uint32_t* deviceSectors) {
  if (!port || !pages) return -1;
  // A nonzero device sector count overrides the port's sectorsPerPage.
  const uint32_t s = deviceSectors && *deviceSectors ? *deviceSectors : port->sectorsPerPage;
  // Sectors per page are bucketed: s = 8 gives S = 6 and (42 + 5) / 6 = 7 code pages; s = 16 gives
  // S = 7 and 6 pages.
  const uint32_t S = s < 4 ? 1 : s <= 7 ? 3 : s <= 9 ? 6 : 7;
  *pages = (kLargeCodeSectors + S - 1) / S;
  tableImage[280] = static_cast<uint8_t>(S);
  tableImage[283] = static_cast<uint8_t>(kLargeCodeSectors);
  return 0;
}

int CBadTableImage_PB::PlaceCodePages(PortRecord* port, uint32_t start, uint32_t sectorMapValue,
                                      uint32_t count) {
  return PlaceCodePagesWithList(port, start, sectorMapValue, count, nullptr, 0);
}

int CBadTableImage_PB::PlaceCodePagesWithList(PortRecord* port, uint32_t start,
                                              uint32_t sectorMapValue, uint32_t count,
                                              const uint8_t* list, uint32_t length) {
  // S comes from image byte 280, so CodePageGeometry must run first; a zero there is rejected.
  const uint32_t S = tableImage[280];
  if (!port || !TablesFit(port) || count == 0 || count > kSystemPageWords || S == 0 || S > 7 ||
      sectorMapValue > 7)
    return -1;
  struct Place {
    uint32_t chip, page;
  };
  std::vector<Place> found;
  // Pages are collected in walk order at the full threshold, not lowest score first as with the
  // copy.
  WalkPages(*this, port, start, list, length, Threshold(port), [&](uint32_t c, uint32_t p) {
    found.push_back({c, p});
    return found.size() < count;
  });
  // If too few pages are found, nothing is written or marked.
  if (found.size() < count) return __LINE__;
  const uint32_t rowPages = port->realPageOfBlock;
  const uint32_t tail = tableImage[283] % S;
  for (uint32_t i = 0; i < count; ++i) {
    const Place& at = found[i];
    // The last page takes what is left of the code.
    const uint32_t used = i + 1 == count && tail ? tail : S;
    SetImageU32(kSystemPages + 4 * i, at.page);
    SetImageU32(kCodeWords + 4 * i, at.page | used << 29 | sectorMapValue << 26 | at.chip << 24);
    scores[at.chip][at.page / rowPages][at.page % rowPages] = kTaken;
    blockStatus[at.chip][at.page / rowPages] = kTaken;
  }
  return 0;
}

// ---- the layouts -----------------------------------------------------------------

namespace {

// Standard (lists null) and Paired: each search tries the lists in turn.
// report(line) tells the window where a step failed.
template <class Report>
int LargeLayout(CBadTableImage_PB& t, PortRecord* port,
                const CBadTableImage_PB::CandidateLists* lists, Report report) {
  // Reports where the step failed, then returns the given code.
  auto fail = [&](int line, int code) {
    report(line);
    return code;
  };
  // Each step with the lists in turn until one serves; without lists once.
  auto tryLists = [&](auto step) {
    // Without lists the step runs once; with lists the first list that succeeds wins.
    if (!lists) return step(nullptr, 0u) == 0;
    for (uint32_t k = 0; k < lists->count; ++k)
      if (step(lists->list[k], lists->length) == 0) return true;
    return false;
  };
  const uint32_t rowPages = port->realPageOfBlock;
  uint32_t next = 0;
  // The rebuilt path takes the anchor the sector-map search chose instead of searching again.
  if (port->sectorLayoutRebuilt == 1) {
    // The sector-map search chose the anchor; it is kept, counted on its chip.
    const uint32_t chip = t.tableImage[262];
    const uint32_t block = t.ImageU32(263);
    const uint32_t word = t.ImageU32(267);
    if (chip >= port->chipsNum || block >= port->blockOfChips) return fail(__LINE__, -2);
    // Only the low 30 bits hold the page; taken mod the row, they are re-based onto the stored
    // block. For example, with 256-page rows, block 3 and word 0x40000005 give 773.
    const uint32_t address = block * rowPages + (word & 0x3FFFFFFFu) % rowPages;
    // The two sector bits are kept only for the sector-anchor types.
    t.SetImageU32(267, address | (SectorAnchor(port->controllerType) ? word & 0xC0000000u : 0));
    t.blockStatus[chip][block] = kTaken;
    t.scores[chip][block][address % rowPages] = kTaken;
    t.SetImageU32(kAfterAnchor, address + 1);
    next = CBadTableImage_PB::PackLocation(chip, address + 2);
  } else if (!tryLists([&](const uint8_t* list, uint32_t length) {
               return list ? t.PlaceAnchorWithList(port, list, length, &next)
                           : t.FindAnchorPage(port, &next);
             })) {
    return fail(__LINE__, -2);
  }

  uint32_t first = 0, run = 0;
  // Without a sector map, first and run stay 0, so the copy word gets sector value 0 and the
  // geometry uses the port's sector count.
  if (port->sectorMapUsed == 1 && t.LongestRunBelow8(port, &first, &run) != 0)
    return fail(__LINE__, -3);
  if (!tryLists([&](const uint8_t* list, uint32_t length) {
        return t.PlaceCopyWithList(port, next, first, list, length);
      }))
    return fail(__LINE__, __LINE__);
  uint32_t pages = 0;
  t.CodePageGeometry(port, &pages, run ? &run : nullptr);
  // The code pages' sectors lie on the page from the sector-map run on.
  if (first + t.tableImage[280] > std::min<uint32_t>(port->sectorsPerPageCfg, 16))
    return fail(__LINE__, __LINE__);
  uint32_t die = 0, block = 0;
  if (t.NextGoodBlock(port, &die, &block) != 0) return fail(__LINE__, __LINE__);
  t.SetImageU32(kCodeBlock, block * rowPages);
  if (!tryLists([&](const uint8_t* list, uint32_t length) {
        // Code pages search from the same start as the copy; the copy page is already marked
        // taken, so it is skipped.
        return t.PlaceCodePagesWithList(port, next, first, pages, list, length);
      }))
    return fail(__LINE__, __LINE__);
  t.tableImage[281] = static_cast<uint8_t>(pages);
  return 0;
}

}  // namespace

int CBadTableImage_PB::BuildLayoutStandard(PortMessageSink* hwnd, PortRecord* port) {
  if (!port || !TablesFit(port)) return -1;
  const int rc =
      LargeLayout(*this, port, nullptr, [&](int line) { ReportFailure(hwnd, port, line); });
  // The table block is placed only after the system area succeeds.
  return rc != 0 ? rc : PlaceTableBlock(hwnd, port);
}

int CBadTableImage_PB::BuildLayoutPaired(PortMessageSink* hwnd, PortRecord* port) {
  if (!port || !TablesFit(port)) return -1;
  CandidateLists lists;
  // A failure to get the lists is already reported inside PairedModelLists.
  if (const int rc = PairedModelLists(hwnd, port, &lists); rc != 0) return rc;
  const int rc =
      LargeLayout(*this, port, &lists, [&](int line) { ReportFailure(hwnd, port, line); });
  return rc != 0 ? rc : PlaceTableBlock(hwnd, port);
}
