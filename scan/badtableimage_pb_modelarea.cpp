// The model copies of the system area for cell groups 2 and 5 (controller
// types 5 to 8, 11 and 12): up to three more boot records, each on a page the
// cell group's GDATA list allows, with a second boot location in its block and
// a block of system pages holding the code.
#include <algorithm>
#include <vector>

#include "scan/badtableimage_pb.h"

namespace {

// Marks a second boot location that was never found and, in a copy's words, a system page slot
// left unfilled; both are written to the image as they stand.
constexpr uint32_t kNoLocation = 0xFFFFFFFFu;
constexpr uint8_t kTaken = CBadTableImage_PB::kStatusTaken;

// The worst page score a placement accepts is the port's ECC count, capped at kMaxLevel.
uint32_t Threshold(const PortRecord* port) {
  return std::min<uint32_t>(port->eccCnt, CBadTableImage_PB::kMaxLevel);
}

// Linear search of the first length entries; a length of 0 lists no page.
bool Listed(const uint8_t* list, uint32_t length, uint32_t page) {
  return std::find(list, list + length, page) != list + length;
}

// Only these controller types carry a sector slot in the top two bits of an anchor's word.
bool SectorAnchor(uint32_t type) { return type == 7 || type == 8 || type == 11 || type == 12; }

// The marks a placement leaves while it searches, put back when it ends:
// the block statuses as a whole, the page scores one by one.
class Marks {
 public:
  // Takes a flat copy of allocChips × allocBlocks statuses, starting at blockStatus[0].
  Marks(CBadTableImage_PB& t, size_t blocks)
      : t_(t), status_(t.blockStatus[0], t.blockStatus[0] + blocks) {}
  // Pages are put back newest first, so a page marked twice ends with the value it had before its
  // first mark.
  ~Marks() {
    std::copy(status_.begin(), status_.end(), t_.blockStatus[0]);
    for (auto it = pages_.rbegin(); it != pages_.rend(); ++it) *it->first = it->second;
  }
  // Records the page's old score before it is marked taken.
  void Page(uint32_t chip, uint32_t block, uint32_t page) {
    uint8_t* at = &t_.scores[chip][block][page];
    pages_.push_back({at, *at});
    *at = CBadTableImage_PB::kStatusTaken;
  }

 private:
  CBadTableImage_PB& t_;
  std::vector<uint8_t> status_;
  std::vector<std::pair<uint8_t*, uint8_t>> pages_;
};

// One boot copy: the anchor page, its encoded word, an optional second location and the die and
// block that hold its system pages.
struct Copy {
  uint32_t chip = 0, word = 0, block = 0, address = 0;
  uint32_t second = kNoLocation;
  uint32_t systemChip = 0, systemBlock = 0;
  uint32_t words[CBadTableImage_PB::kSystemPageWords] = {};
};

}  // namespace

// The copy count is cleared first, so every early return leaves no model copy recorded.
int CBadTableImage_PB::FinishSectorMap(PortRecord* port) {
  if (!port) return -1;
  uint8_t& count = tableImage[kModelCopyCount];
  count = 0;
  if (port->sectorLayoutRebuilt == 1) return 0;
  const uint32_t type = port->controllerType;
  // Only cell groups 2 and 5 with controller types 5 to 8, 11 or 12 get model copies; any other
  // port returns 0 with the count at zero.
  if ((port->cellGroup != 2 && port->cellGroup != 5) || type < 5 || type == 9 || type == 10 ||
      type > 12)
    return 0;
  CandidateLists lists;
  const int read = ModelPageLists(port, &lists);
  if (read != 0) return read;
  if (lists.count == 0) return -1;
  int rc = -1;
  // Each candidate list is tried in turn until one places the area; the result of the last try is
  // returned.
  for (uint32_t k = 0; k < lists.count && rc != 0; ++k)
    rc = PlaceModelSystemArea(port, lists.list[k], lists.length, kModelCopies);
  return rc;
}

int CBadTableImage_PB::PlaceModelSystemArea(PortRecord* port, const uint8_t* list,
                                            uint32_t length, uint32_t copies) {
  if (!port || !list || !TablesFit(port)) return -1;
  std::vector<uint32_t> candidates(kAnchorCandidates);
  if (MakeAnchorCandidates(port->controllerType, candidates.data(), kAnchorCandidates) != 0)
    return -1;
  copies = std::min(copies, kModelCopies);
  length = std::min<uint32_t>(length, 64);
  const uint32_t rowPages = port->realPageOfBlock;
  const bool sectorBits = SectorAnchor(port->controllerType);
  // Only copies whose system pages are all found survive the scope below; every search mark is
  // undone when it ends.
  std::vector<Copy> complete;
  {
    // Restored by its destructor on each return in this scope, including -2, -3 and -4.
    Marks marks(*this, static_cast<size_t>(allocChips) * allocBlocks);
    std::vector<Copy> placed;
    // The threshold rises from 0, so low-score anchors are taken on every chip before worse ones
    // are tried.
    for (uint32_t th = 0; th <= Threshold(port) && placed.size() < copies; ++th)
      for (uint32_t c = 0; c < port->chipsNum && placed.size() < copies; ++c)
        for (uint32_t i = 0; i < candidates.size() && placed.size() < copies; ++i) {
          // A candidate is a flat page number. With 256 pages per row, 1300 gives block 5 and page
          // 20.
          const uint32_t block = (candidates[i] / rowPages) % port->blockOfChips;
          const uint32_t page = candidates[i] % rowPages;
          if (page >= port->pageOfBlock || !Listed(list, length, page) ||
              scores[c][block][page] > th || blockStatus[c][block] > th ||
              (sectorBits && i % 3 >= port->sectorsPerPageCfg))
            continue;
          Copy copy;
          copy.chip = c;
          copy.block = block;
          copy.address = block * rowPages + page;
          copy.word = copy.address | (sectorBits ? (i % 3) << 30 : 0);
          // Taking the block keeps a later candidate in the same block from becoming a second
          // anchor during this search.
          blockStatus[c][block] = kTaken;
          marks.Page(c, block, page);
          placed.push_back(copy);
        }
    if (placed.empty()) return -2;

    // A second boot location later in each anchor's block, when one is left.
    for (Copy& copy : placed)
      for (uint32_t p = copy.address % rowPages; p < port->pageOfBlock; ++p)
        if (Listed(list, length, p) && scores[copy.chip][copy.block][p] <= Threshold(port)) {
          copy.second = PackLocation(copy.chip, copy.block * rowPages + p);
          marks.Page(copy.chip, copy.block, p);
          break;
        }

    // S goes into three bits at 29 and first into three bits at 26, which is why both are capped
    // at 7. The slots first to first+S-1 must fit in the page's sectors.
    const uint32_t S = tableImage[280], code = tableImage[283], pages = tableImage[281];
    uint32_t first = 0, run = 0;
    if (S == 0 || S > 7 || pages == 0 || pages > kSystemPageWords ||
        (port->sectorMapUsed == 1 && LongestRunBelow8(port, &first, &run) != 0) || first > 7 ||
        first + S > std::min<uint32_t>(port->sectorsPerPageCfg, 16))
      return -3;
    // Each copy's system pages: listed pages of a block of its own that the
    // model list allows. A copy whose block cannot take them all is left out.
    for (Copy& copy : placed) {
      uint32_t die = 0, block = 0;
      // A single copy without a system block fails the whole placement.
      if (NextGoodBlock(port, &die, &block) != 0) return -3;
      std::fill(std::begin(copy.words), std::end(copy.words), kNoLocation);
      uint32_t n = 0;
      for (uint32_t k = 0; k < std::min<uint32_t>(pageListLength, 256) && n < pages; ++k) {
        const uint32_t page = pageList[k];
        if (page >= port->pageOfBlock || !Listed(list, length, page) ||
            scores[die][block][page] > Threshold(port))
          continue;
        // Only the last word can use fewer sectors. With S=4, code=10 and pages=3, the first two
        // words use 4 and the last uses 2.
        const uint32_t used = n + 1 == pages && code % S ? code % S : S;
        // The low 24 bits hold the flat page address, which is what take() masks out below.
        copy.words[n++] = (block * rowPages + page) | used << 29 | first << 26 | die << 24;
      }
      copy.systemChip = die;
      copy.systemBlock = block;
      if (n == pages) complete.push_back(copy);
    }
    // At least two complete copies are required; otherwise nothing is kept and the count stays
    // zero.
    if (complete.size() < 2) return -4;
  }

  // Only the complete copies keep their pages and blocks.
  auto take = [&](uint32_t chip, uint32_t address) {
    blockStatus[chip][address / rowPages] = kTaken;
    scores[chip][address / rowPages][address % rowPages] = kTaken;
  };
  for (const Copy& copy : complete) {
    take(copy.chip, copy.address);
    if (copy.second != kNoLocation) take(copy.chip, LocationValue(copy.second));
    blockStatus[copy.systemChip][copy.systemBlock] = kTaken;
    for (uint32_t w : copy.words)
      if (w != kNoLocation) take(copy.systemChip, w & 0xFFFFFFu);
  }
  for (uint32_t k = 0; k < complete.size(); ++k) {
    const Copy& copy = complete[k];
    // Each copy record holds the chip at byte 0, the word at 1, the block at 5, the system die at
    // 9, the system words from 10 and the second location at 266.
    const uint32_t at = kModelCopiesAt + k * kModelCopyBytes;
    tableImage[at] = static_cast<uint8_t>(copy.chip);
    SetImageU32(at + 1, copy.word);
    SetImageU32(at + 5, copy.block);
    tableImage[at + 9] = static_cast<uint8_t>(copy.systemChip);
    for (uint32_t i = 0; i < kSystemPageWords; ++i) SetImageU32(at + 10 + 4 * i, copy.words[i]);
    SetImageU32(at + 266, copy.second);
  }
  tableImage[kModelCopyCount] = static_cast<uint8_t>(complete.size());
  return 0;
}
