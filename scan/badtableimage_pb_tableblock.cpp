// The bad-block table on flash: the verified page write every system-area
// writer uses, the blocks that hold the table, and its two writers (separate
// blocks for blocks of fewer than 32 pages, one table block otherwise).
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "scan/badtableimage_pb.h"

namespace {

// Selects WriteC7 and ReadC8 in WritePageVerified; every table-block page goes through
// WriteDataPage with this mode.
constexpr uint32_t kMode199 = 199;
// Stride of the per-chip system pages in pageBuffers; only the first 512 bytes are compared.
constexpr uint32_t kSystemPageBytes = 2048;
constexpr uint32_t kSystemPageCompare = 512;
// Size of the filler and read-back buffers, 16 sectors of 512 bytes, which is why writes are
// capped at 16 sectors.
constexpr uint32_t kFillerBytes = 8192;
constexpr uint8_t kStatusPad = 0x55;
// Offset of the image-block word; the status-block words start at 844, one per status block, up to
// kStatusCopyWords.
constexpr uint32_t kImageBlockWord = 840;
constexpr uint32_t kStatusBlockWords = 844;
// Image byte that takes port->sectorMapUsed before the image is written.
constexpr uint32_t kSectorMapFlag = 820;

// Rounds up, e.g. CeilDiv(5000, 2048) = 3; b must not be 0.
uint32_t CeilDiv(uint32_t a, uint32_t b) { return (a + b - 1) / b; }

}  // namespace

void CBadTableImage_PB::RandomFiller(uint8_t* out) {
  // Only the low 16 bits of each std::rand value are used, stored low byte first.
  for (uint32_t k = 0; k < kFillerBytes / 2; ++k) {
    const uint16_t v = static_cast<uint16_t>(std::rand());
    out[2 * k] = static_cast<uint8_t>(v);
    out[2 * k + 1] = static_cast<uint8_t>(v >> 8);
  }
}

uint32_t CBadTableImage_PB::PageBytes(const PortRecord* port) {
  // Capped at 16 sectors to match the 8192-byte buffers: 32 sectors per page gives 8192, and 4
  // gives 2048.
  return std::min<uint32_t>(port->sectorsPerPage, 16) * 512;
}

uint32_t CBadTableImage_PB::StatusCopyPages(const PortRecord* port) {
  const uint32_t bytes = PageBytes(port);
  // The copy holds one status byte per block of every chip; e.g. 2 chips of 2048 blocks with
  // 2048-byte pages need 2 pages.
  return bytes ? CeilDiv(port->chipsNum * port->blockOfChips, bytes) : 0;
}

// Return codes: -1 for bad arguments or range, -2 for a failed pre-write, -3 for a failed write,
// -4 for a failed read and -5 for a mismatch.
int CBadTableImage_PB::WritePageVerified(PortRecord* port, const uint8_t* data, uint32_t length,
                                         uint8_t chip, uint32_t maxSectors, uint32_t firstPage,
                                         uint32_t page, uint32_t mode, uint32_t pagesPerBlock,
                                         uint32_t compareLength) {
  if (!port || !data || length == 0 || chip >= port->chipsNum || pagesPerBlock == 0) return -1;
  // Example: length 600 needs 2 sectors, but maxSectors 1 cuts it to 1.
  const uint32_t sectors = std::min<uint32_t>({CeilDiv(length, 512), maxSectors, 16});
  if (sectors == 0) return -1;
  // The page lies on the chip, and the range of pre-writes inside its block:
  // filler never runs over another block.
  const uint64_t chipPages = static_cast<uint64_t>(port->blockOfChips) * pagesPerBlock;
  if (page >= chipPages || firstPage > page || firstPage / pagesPerBlock != page / pagesPerBlock)
    return -1;

  uint8_t buffer[kFillerBytes];
  RandomFiller(buffer);
  const platform::DiskHandle h = port->hDevice;
  // In ModelFlag mode 1, the pages from firstPage up to page whose offset in the block appears in
  // pageList get pure filler first; pages not listed are skipped.
  if (ModelFlag() == 1) {
    const uint32_t listed = std::min<uint32_t>(pageListLength, 256);
    const uint16_t preSectors = static_cast<uint16_t>(std::min<uint32_t>(maxSectors, 16));
    for (uint32_t q = firstPage; q < page; ++q) {
      if (std::find(pageList, pageList + listed, q % pagesPerBlock) == pageList + listed) continue;
      if (!WriteSectors(h, PackLocation(chip, q), buffer, preSectors, 0, 0, 0, 0)) return -2;
    }
  }
  // The data overwrites the start of the filler, so a last sector that length does not fill
  // carries random bytes in its tail.
  std::memcpy(buffer, data, std::min(length, kFillerBytes));

  // Types 1 and 2 with two or more copies: each position of the system area
  // has a copy on a usable page, so the copy on an unusable page is written
  // but not held to its read-back.
  bool skipCompare = false;
  const uint32_t rowPages = port->realPageOfBlock;
  if ((port->controllerType == 1 || port->controllerType == 2) && tableImage[282] >= 2 &&
      tableImage[282] <= 4 && TablesFit(port) && page / rowPages < port->blockOfChips)
    skipCompare = scores[chip][page / rowPages][page % rowPages] > port->eccCnt;

  // Zeroed so a failed read under skipCompare leaves no stale bytes; that case returns 0 below.
  uint8_t back[kFillerBytes] = {};
  const uint16_t count = static_cast<uint16_t>(sectors);
  if (mode == kMode199) {
    if (!WriteC7(h, page, buffer, count, 0, chip, 0, 0)) return -3;
    if (!ReadC8(h, page, back, count, 0, chip, 0, 0) && !skipCompare) return -4;
  } else {
    if (!WriteSectors(h, PackLocation(chip, page), buffer, count, 0, 0, 0, 0)) return -3;
    if (!ReadSectors(h, PackLocation(chip, page), back, count, 0, 0, 0, 0) && !skipCompare)
      return -4;
  }
  if (skipCompare) return 0;
  // compareLength 0 means the full length, capped at the sectors written; e.g. a 2048-byte system
  // page with compareLength 512 checks 512 bytes.
  const uint32_t compared = std::min(compareLength ? compareLength : length, sectors * 512);
  if (std::memcmp(back, buffer, compared) != 0) {
    if (TablesFit(port) && page / rowPages < port->blockOfChips)
      scores[chip][page / rowPages][page % rowPages] = 0xFF;
    return -5;
  }
  return 0;
}

namespace {

// Data page i of a table block goes to its i-th listed page; the pre-write
// range starts after the page before it (at the block's first page for i = 0).
int WriteDataPage(CBadTableImage_PB& t, PortRecord* port, uint32_t chip, uint32_t firstPage,
                  uint32_t i, const uint8_t* data, uint32_t length, uint32_t compare) {
  // Example: pageList = {0, 2, 5} and firstPage 256 give data page 1 at page 258 with pre-writes
  // from 257, and data page 2 at page 261 from 259.
  const uint32_t start = i == 0 ? firstPage : firstPage + t.pageList[i - 1] + 1;
  return t.WritePageVerified(port, data, length, static_cast<uint8_t>(chip),
                             port->sectorsPerPage, start, firstPage + t.pageList[i], kMode199,
                             port->realPageOfBlock, compare);
}

// The status bytes of every chip, chip 0 first, padded with 0x55 to whole pages.
std::vector<uint8_t> StatusCopy(const CBadTableImage_PB& t, const PortRecord* port,
                                uint32_t pages, uint32_t pageBytes) {
  // Chip d's statuses start at byte d * blockOfChips; bytes after chipsNum * blockOfChips stay
  // 0x55. Example: 2 chips of 1000 blocks on one 2048-byte page fill bytes 0..1999, and 48 bytes
  // are padding.
  std::vector<uint8_t> copy(static_cast<size_t>(pages) * pageBytes, kStatusPad);
  for (uint32_t d = 0; d < port->chipsNum; ++d)
    std::memcpy(copy.data() + static_cast<size_t>(d) * port->blockOfChips, t.blockStatus[d],
                port->blockOfChips);
  return copy;
}

}  // namespace

int CBadTableImage_PB::AllocTableBlocks(int enable, PortRecord* port) {
  // Used for blocks of fewer than 32 pages. Good blocks are taken in order: the status blocks
  // first, then the image block, then the block for the system pages, with NextGoodBlock advancing
  // die and block each time. Returns -3 when a part cannot fit and -2 when no good block is left.
  if (!enable || !port || !TablesFit(port)) return -1;
  const uint32_t n = pageListLength;
  const uint32_t pageBytes = PageBytes(port);
  if (n == 0 || n > 256 || pageBytes == 0) return -1;
  // Each block holds at most n data pages: the system pages, the image and
  // the status copy's share must fit, and the image names at most
  // kStatusCopyWords status blocks.
  const uint32_t statusBlocks = CeilDiv(StatusCopyPages(port), n);
  if (port->chipsNum + 1 > n || CeilDiv(kTableImageBytes, pageBytes) > n ||
      statusBlocks > kStatusCopyWords)
    return -3;
  // Unused status-block words stay all ones.
  std::memset(tableImage + kStatusBlockWords, 0xFF, 4 * kStatusCopyWords);
  uint32_t die = 0, block = 0;
  for (uint32_t j = 0; j < statusBlocks; ++j) {
    if (NextGoodBlock(port, &die, &block) != 0) return -2;
    SetImageU32(kStatusBlockWords + 4 * j, PackLocation(die, block));
  }
  if (NextGoodBlock(port, &die, &block) != 0) return -2;
  SetImageU32(kImageBlockWord, PackLocation(die, block));
  tableCopyBlock = block * port->realPageOfBlock;
  tableCopyChip = static_cast<uint8_t>(die);
  // Image page 0 goes to the block's first listed page: that is where a
  // reload reads it.
  tableBlock = tableCopyBlock + pageList[0];
  tableChip = static_cast<uint8_t>(die);
  if (NextGoodBlock(port, &die, &block) != 0) return -2;
  // The system-page block is stored as n * block; WriteBadTable requires that value to be
  // divisible by n and divides it back.
  SetPageListAnchor(PackLocation(die, n * block));
  return 0;
}

int CBadTableImage_PB::PlaceTableBlock(PortMessageSink* hwnd, PortRecord* port) {
  // Blocks of 32 pages or more hold everything in one block, in listed-page order: chipsNum + 1
  // system pages, then the status copy, then the image. tableBlock points at the image's first
  // listed page, imageAt.
  if (port->pageOfBlock < 32) {
    const int rc = AllocTableBlocks(1, port);
    if (rc != 0) ReportFailure(hwnd, port, __LINE__);
    return rc;
  }
  const uint32_t n = pageListLength;
  const uint32_t pageBytes = PageBytes(port);
  if (n == 0 || n > 256 || pageBytes == 0) return -1;
  const uint32_t imageAt = port->chipsNum + 1 + StatusCopyPages(port);
  // Example: 2 chips with 2 status pages give imageAt 5, so 5 plus the image pages must not exceed
  // n.
  if (imageAt + CeilDiv(kTableImageBytes, pageBytes) > n) {
    ReportFailure(hwnd, port, __LINE__);
    return __LINE__;
  }
  uint32_t die = 0, block = 0;
  if (NextGoodBlock(port, &die, &block) != 0) {
    ReportFailure(hwnd, port, __LINE__);
    return __LINE__;
  }
  tableCopyBlock = block * port->realPageOfBlock;
  tableCopyChip = static_cast<uint8_t>(die);
  tableBlock = tableCopyBlock + pageList[imageAt];
  tableChip = static_cast<uint8_t>(die);
  SetPageListAnchor(PackLocation(die, n * block));
  return 0;
}

int CBadTableImage_PB::WriteBadTable(int enable, PortRecord* port) {
  // Runs three phases, each with its own tableError: the system pages, the status copy and the
  // image. A phase fails before writing if its location word names no block of this device.
  if (!enable || !port || !TablesFit(port)) return -1;
  const uint32_t n = pageListLength;
  const uint32_t pageBytes = PageBytes(port);
  const uint32_t rowPages = port->realPageOfBlock;
  if (n == 0 || n > 256 || pageBytes == 0) return -1;
  const platform::DiskHandle h = port->hDevice;
  auto fail = [&](int32_t error, int code) {
    port->tableError = error;
    return code;
  };
  // A location word names a block of this device, or the phase cannot run.
  auto blockOf = [&](uint32_t word, uint32_t value, uint32_t* chip, uint32_t* first) {
    *chip = LocationChip(word);
    *first = value * rowPages;
    return *chip < port->chipsNum && value < port->blockOfChips;
  };
  if (SetFlashParams(port, static_cast<uint8_t>(port->eccMode), 0, 1, BusByte(port)) != 0)
    return fail(kTableErrorSystemPages, -2);

  uint32_t chip = 0, first = 0;
  const uint32_t anchor = PageListAnchor();
  // The system pages need chipsNum + 1 listed pages in one block, and the anchor must be a
  // multiple of n.
  if (port->chipsNum + 1 > n || LocationValue(anchor) % n != 0 ||
      !blockOf(anchor, LocationValue(anchor) / n, &chip, &first) ||
      !ReadBytes(h, first, 1, static_cast<uint8_t>(chip), nullptr))
    return fail(kTableErrorSystemPages, -2);
  // One system page per chip plus one more, each 2048 bytes from pageBuffers with its first 512
  // bytes compared.
  for (uint32_t i = 0; i <= port->chipsNum; ++i)
    if (WriteDataPage(*this, port, chip, first, i, pageBuffers + i * kSystemPageBytes,
                      kSystemPageBytes, kSystemPageCompare) != 0)
      return fail(kTableErrorSystemPages, -2);

  const uint32_t pages = StatusCopyPages(port);
  const uint32_t statusBlocks = CeilDiv(pages, n);
  if (statusBlocks > kStatusCopyWords) return fail(kTableErrorStatusCopy, -3);
  const std::vector<uint8_t> copy = StatusCopy(*this, port, pages, pageBytes);
  uint32_t statusWord = 0;
  for (uint32_t j = 0; j < statusBlocks; ++j) {
    const uint32_t word = ImageU32(kStatusBlockWords + 4 * j);
    if (!blockOf(word, LocationValue(word), &chip, &first) ||
        !ReadBytes(h, first, 1, static_cast<uint8_t>(chip), nullptr))
      return fail(kTableErrorStatusCopy, -3);
    if (j == 0) statusWord = PackLocation(chip, n * LocationValue(word));
    // Status page j * n + k goes to the k-th listed page of status block j, so each block carries
    // up to n pages.
    for (uint32_t k = 0; k < n && j * n + k < pages; ++k)
      if (WriteDataPage(*this, port, chip, first, k,
                        copy.data() + static_cast<size_t>(j * n + k) * pageBytes, pageBytes,
                        0) != 0)
        return fail(kTableErrorStatusCopy, -3);
  }
  // The reload finds the status copy through this word: the first status
  // block, from its first listed page on.
  SetTableLocationWord(statusWord);
  // The flag and the header below are set before the image pages are written, so the copy on flash
  // carries them.
  tableImage[kSectorMapFlag] = port->sectorMapUsed;

  SetImageU32(0, kTableVersion);
  SetImageU16(4, static_cast<uint16_t>(n));
  // Bytes 6..261 hold the page list, padded with 0xFF past its n entries.
  std::memset(tableImage + 6, 0xFF, 256);
  std::memcpy(tableImage + 6, pageList, n);
  const uint32_t imageWord = ImageU32(kImageBlockWord);
  const uint32_t imagePages = CeilDiv(kTableImageBytes, pageBytes);
  if (imagePages > n || !blockOf(imageWord, LocationValue(imageWord), &chip, &first) ||
      !ReadBytes(h, first, 1, static_cast<uint8_t>(chip), nullptr))
    return fail(kTableErrorImage, -4);
  for (uint32_t i = 0; i < imagePages; ++i) {
    // The last page is short: were the image 5000 bytes with 2048-byte pages, the pages would take
    // 2048, 2048 and 904 bytes, each compared in full.
    const uint32_t bytes = std::min(pageBytes, kTableImageBytes - i * pageBytes);
    if (WriteDataPage(*this, port, chip, first, i, tableImage + i * pageBytes, bytes, bytes) != 0)
      return fail(kTableErrorImage, -4);
  }
  return 0;
}

int CBadTableImage_PB::WriteBadTableLargeBlocks(PortRecord* port, PortMessageSink* hwnd) {
  // k runs across all three parts, so they fill consecutive listed pages of the one block placed
  // by PlaceTableBlock. The size checks come in part order, so tableError names the first part
  // that does not fit.
  if (!port || !TablesFit(port)) return -1;
  const uint32_t n = pageListLength;
  const uint32_t pageBytes = PageBytes(port);
  const uint32_t rowPages = port->realPageOfBlock;
  if (n == 0 || n > 256 || pageBytes == 0) return -1;
  auto fail = [&](int32_t error, int code, int line) {
    ReportFailure(hwnd, port, line);
    port->tableError = error;
    return code;
  };
  const uint32_t chip = tableCopyChip;
  const uint32_t block = tableCopyBlock / rowPages;
  const uint32_t first = block * rowPages;
  const uint32_t statusAt = port->chipsNum + 1;
  const uint32_t pages = StatusCopyPages(port);
  const uint32_t imageAt = statusAt + pages;
  const uint32_t imagePages = CeilDiv(kTableImageBytes, pageBytes);
  // The block must be one of this device and its page list must hold all
  // three parts; nothing is written otherwise.
  if (tableCopyBlock == 0xFFFFFFFFu || chip >= port->chipsNum || block >= port->blockOfChips ||
      statusAt > n)
    return fail(kTableErrorSystemPages, -2, __LINE__);
  if (imageAt > n) return fail(kTableErrorStatusCopy, -3, __LINE__);
  if (imageAt + imagePages > n) return fail(kTableErrorImage, -4, __LINE__);

  if (SetFlashParams(port, static_cast<uint8_t>(port->eccMode), 0, 1, BusByte(port)) != 0 ||
      !ReadBytes(port->hDevice, first, 1, static_cast<uint8_t>(chip), nullptr))
    return fail(kTableErrorSystemPages, -2, __LINE__);
  uint32_t k = 0;
  for (uint32_t j = 0; j < statusAt; ++j, ++k)
    if (WriteDataPage(*this, port, chip, first, k, pageBuffers + j * kSystemPageBytes,
                      kSystemPageBytes, kSystemPageCompare) != 0)
      return fail(kTableErrorSystemPages, -2, __LINE__);

  const uint32_t statusBytes = port->chipsNum * port->blockOfChips;
  const std::vector<uint8_t> copy = StatusCopy(*this, port, pages, pageBytes);
  for (uint32_t p = 0; p < pages; ++p, ++k)
    if (WriteDataPage(*this, port, chip, first, k,
                      copy.data() + static_cast<size_t>(p) * pageBytes, pageBytes,
                      std::min(pageBytes, statusBytes - p * pageBytes)) != 0)
      return fail(kTableErrorStatusCopy, -3, __LINE__);
  // The status copy starts at list index statusAt of this block, so the word adds statusAt to n *
  // block.
  SetTableLocationWord(PackLocation(chip, n * block + statusAt));
  tableImage[kSectorMapFlag] = port->sectorMapUsed;

  SetImageU32(0, kTableVersion);
  SetImageU16(4, static_cast<uint16_t>(n));
  std::memset(tableImage + 6, 0xFF, 256);
  std::memcpy(tableImage + 6, pageList, n);
  // Continuing k puts the image at list index imageAt, the page PlaceTableBlock stored in
  // tableBlock.
  for (uint32_t i = 0; i < imagePages; ++i, ++k) {
    const uint32_t bytes = std::min(pageBytes, kTableImageBytes - i * pageBytes);
    if (WriteDataPage(*this, port, chip, first, k, tableImage + i * pageBytes, bytes, bytes) != 0)
      return fail(kTableErrorImage, -4, __LINE__);
  }
  return 0;
}
