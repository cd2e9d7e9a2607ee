// Boot records and system pages of controller types 1 to 4 and 9 and 10, and
// the 325-byte record of the larger controllers: byte-exact device formats
// (big-endian), built from the layout the table image holds.
#include <algorithm>
#include <set>

#include "device/byteorder.h"
#include "scan/badtableimage_pb.h"

namespace {

// Byte offset in tableImage of the first system-page word; word i of the list is read with
// ImageU32(kSystemPages + 4 * i).
constexpr uint32_t kSystemPages = 284;
// Byte offset in tableImage of the page words that the 325-byte record and the sector record copy,
// 4 bytes per word.
constexpr uint32_t kSectorWords = 564;
// Byte offset in tableImage of the word that BuildLargeBootRecord puts at byte 60 of the 325-byte
// record.
constexpr uint32_t kCopyWord = 552;
// Mode passed to the verified writers; in WritePageVerified any mode other than 199 goes through
// WriteSectors and ReadSectors.
constexpr uint32_t kMode180 = 180;
constexpr uint32_t kMaxCodeSectors = 64;  // the controller's 32 KB of RAM

// memcpy lets p sit at any alignment; e.g. v = 0x12345678 lands as the bytes 12 34 56 78.
void PutBe32(uint8_t* p, uint32_t v) {
  const uint32_t be = ToBE32(v);
  std::memcpy(p, &be, 4);
}

// Bytes 0..17 every record of this family starts with.
void RecordHead(uint8_t* r, uint32_t sectorCount) {
  // Callers zero the record first, so bytes 12..15 stay 0. Byte 17 keeps only the low 8 bits of
  // sectorCount, and the writers in these files hold it at 64 or less.
  PutBe32(r, 0x8AE39C3B);
  PutBe32(r + 4, 0x20070501);
  std::memset(r + 8, 0xFF, 4);
  r[16] = 1;
  r[17] = static_cast<uint8_t>(sectorCount);
}

}  // namespace

// Returns 1 on success rather than 0, and -1 for a null argument; WriteBootRecord builds into a
// local buffer and does not look at the result.
int CBadTableImage_PB::BuildBootRecord(const PortRecord* port, const uint8_t* code,
                                       uint32_t sectorCount, uint8_t* record) {
  if (!port || !code || !record) return -1;
  uint8_t* r = record;
  std::memset(r, 0, kBootRecordBytes);
  RecordHead(r, sectorCount);
  // Bytes 18..21 name the first system page. Bytes 22..33 are then filled with 0xFF, and for types
  // 1 and 2 some of them are overwritten with copy words.
  PutBe32(r + 18, ImageU32(kSystemPages));
  std::memset(r + 22, 0xFF, 12);
  // pages is the number of system pages in one copy. The loop takes copy i from 1 to min(copies,
  // 4) - 1, so at most three words go to bytes 22, 26 and 30. Example: pages = 5 and 3 copies
  // gives the words at bytes 304 and 324 of the image, stored at 22 and 26; bytes 30..33 stay
  // 0xFF. The check i * pages < kSystemPageWords keeps the read inside the word list.
  const uint32_t pages = tableImage[281];
  // Types 1 and 2 name the first page of every further copy of the code.
  if (port->controllerType == 1 || port->controllerType == 2)
    for (uint32_t i = 1; i < std::min<uint32_t>(tableImage[282], 4); ++i)
      if (i * pages < kSystemPageWords) PutBe32(r + 18 + 4 * i, ImageU32(kSystemPages + 4 * i * pages));
  // Bytes 34..36 are single bytes: the pages per copy, the sectors per page (image byte 280) and
  // the copy count (image byte 282).
  r[34] = static_cast<uint8_t>(pages);
  r[35] = tableImage[280];
  r[36] = tableImage[282];
  // The code check covers sectorCount * 512 bytes, so code must hold at least that many.
  r[50] = XorSum8(code, sectorCount * 512);
  r[51] = 1;
  // This check covers bytes 0..51, so it has to be taken after every one of those bytes is set.
  r[52] = XorSum8(r, 52);
  return 1;
}

namespace {

// The 325-byte record: the code's page count, the word at 60 (where a copy
// of the record lies) and 64 code-page words.
void LargeRecord(uint8_t* r, const uint8_t* code, uint32_t sectorCount, uint8_t pages,
                 uint32_t word60, const uint8_t* wordsLe) {
  // Layout: bytes 0..17 are the common head and 18..33 are 0xFF. Byte 34 holds the page count and
  // bytes 50 and 51 the code check and the constant 1. Bytes 52..59 hold two constant words,
  // 60..63 hold word60, and 64 holds a check. The page words run from 68 to 323, and byte 324
  // holds the final check.
  std::memset(r, 0, CBadTableImage_PB::kLargeBootRecordBytes);
  RecordHead(r, sectorCount);
  std::memset(r + 18, 0xFF, 16);
  r[34] = pages;
  r[50] = XorSum8(code, sectorCount * 512);
  r[51] = 1;
  PutBe32(r + 52, 0x751C63C4);
  PutBe32(r + 56, 0x20091015);
  PutBe32(r + 60, word60);
  // Each word is read little-endian from the image and stored big-endian; 68 + 4 * 64 = 324 ends
  // the list right where the final check byte sits.
  for (uint32_t i = 0; i < CBadTableImage_PB::kSystemPageWords; ++i) {
    const uint8_t* w = wordsLe + 4 * i;
    PutBe32(r + 68 + 4 * i, w[0] | w[1] << 8 | w[2] << 16 | uint32_t{w[3]} << 24);
  }
  r[64] = XorSum8(r + 52, 272);  // taken while byte 64 is still 0
  // This last check includes byte 64, so byte 64 must be set before it.
  r[324] = XorSum8(r, 324);
}

}  // namespace

// Returns 0 on success. The record copies the image words that start at kSectorWords, and its byte
// 60 holds the word at kCopyWord.
int CBadTableImage_PB::BuildLargeBootRecord(const uint8_t* code, uint32_t sectorCount,
                                            uint8_t* record) {
  if (!code || !record) return -1;
  LargeRecord(record, code, sectorCount, tableImage[281], ImageU32(kCopyWord),
              tableImage + kSectorWords);
  return 0;
}

// Copy k's block starts at kModelCopiesAt + k * kModelCopyBytes. Its word at offset 266 goes to
// byte 60 of the record, and its page words start at offset 10.
int CBadTableImage_PB::BuildModelBootRecord(const uint8_t* code, uint32_t sectorCount,
                                            uint32_t copy, uint8_t* record) {
  if (!code || !record || copy >= kModelCopies) return -1;
  const uint32_t at = kModelCopiesAt + copy * kModelCopyBytes;
  LargeRecord(record, code, sectorCount, tableImage[281], ImageU32(at + 266), tableImage + at + 10);
  return 0;
}

int CBadTableImage_PB::BuildSectorBootRecord(const uint8_t* code, uint32_t sectorCount,
                                             uint8_t* record) {
  // k comes from the image's page count. Example: k = 3 puts the words at image bytes 564, 568 and
  // 572 into record bytes 19, 23 and 27.
  const uint32_t k = tableImage[281];
  // The record holds 44 page words between byte 19 and its check bytes.
  if (!code || !record || k > kSectorRecordWords) return -1;
  uint8_t* r = record;
  std::memset(r, 0, kSectorBootRecordBytes);
  RecordHead(r, sectorCount);
  r[18] = static_cast<uint8_t>(k);
  for (uint32_t i = 0; i < k; ++i) PutBe32(r + 19 + 4 * i, ImageU32(kSectorWords + 4 * i));
  // With 44 words the list ends at byte 195, so bytes 195..197 stay zero ahead of the checks at
  // 198..200.
  r[198] = XorSum8(code, sectorCount * 512);
  r[199] = 1;
  r[200] = XorSum8(r, 200);
  return 0;
}

int CBadTableImage_PB::WriteBootRecord(PortMessageSink* hwnd, PortRecord* port,
                                       uint32_t* sectorCount, const uint8_t* code) {
  // Returns -1 for bad arguments or a type outside 1..4. Other failures are reported and return
  // the positive __LINE__.
  if (!port || !sectorCount || !code || !TablesFit(port)) return -1;
  const uint32_t type = port->controllerType;
  if (type < 1 || type > 4) return -1;
  // Types 1 and 2 take the caller's count, and types 3 and 4 take image byte 283; *sectorCount is
  // only read here.
  const uint32_t n = type <= 2 ? *sectorCount : tableImage[283];
  // The record may name no more code than the layout placed: a boot ROM
  // would load a tail that was never written.
  const uint32_t placed = tableImage[281] * tableImage[280];
  if (n == 0 || n > kMaxCodeSectors || tableImage[281] == 0xFF || n > placed) {
    ReportFailure(hwnd, port, __LINE__);
    return __LINE__;
  }
  uint8_t record[kBootRecordBytes];
  BuildBootRecord(port, code, n, record);
  // The flash parameters are set before the anchor block is read, so a failure here stops before
  // anything is written.
  if (SetFlashParams(port, port->onePageSector == 1 ? 1 : 3, 0, 1, 1) != 0) {
    ReportFailure(hwnd, port, __LINE__);
    return __LINE__;
  }
  const uint32_t rowPages = port->realPageOfBlock;
  const uint32_t chip = tableImage[262];
  const uint32_t block = ImageU32(263);
  const uint32_t page = ImageU32(267);
  // The chip comes from image byte 262, the block from the word at 263 and the page from the word
  // at 267. The page has to fall inside that block, and the block's first page must read back
  // before the write.
  if (chip >= port->chipsNum || block >= port->blockOfChips || page / rowPages != block ||
      !ReadBytes(port->hDevice, block * rowPages, 1, static_cast<uint8_t>(chip), nullptr)) {
    ReportFailure(hwnd, port, __LINE__);
    return __LINE__;
  }
  // The pre-write range starts at the block's first page, so in ModelFlag mode 1 the listed pages
  // ahead of the record get filler. compareLength 0 compares the whole record.
  const int rc = WritePageVerified(port, record, kBootRecordBytes, static_cast<uint8_t>(chip),
                                   port->sectorsPerPage, block * rowPages, page, kMode180,
                                   rowPages, 0);
  if (rc != 0) ReportFailure(hwnd, port, __LINE__);
  return rc;
}

int CBadTableImage_PB::WriteAnchorSystemPages(PortMessageSink* hwnd, PortRecord* port,
                                              const uint8_t* code, uint32_t sectorCount) {
  if (!port || !code || !TablesFit(port)) return -1;
  const uint32_t m = tableImage[281], S = tableImage[280], groups = tableImage[282];
  const uint32_t rowPages = port->realPageOfBlock;
  // groups * m <= kSystemPageWords keeps every word g * m + j inside the system-page list.
  // WriteSystemTables runs WriteBootRecord first, which rejects a count above m * S, so the
  // positions written cover the code.
  if (m == 0 || S == 0 || S > port->sectorsPerPage || groups == 0 || groups > 4 ||
      groups * m > kSystemPageWords || sectorCount == 0 || sectorCount > kMaxCodeSectors) {
    ReportFailure(hwnd, port, __LINE__);
    return __LINE__;
  }
  // Each group holds the whole code, page by page, the last page short.
  const uint32_t positions = std::min(m, (sectorCount + S - 1) / S);
  const uint32_t codeBytes = sectorCount * 512;
  std::set<uint32_t> erased;
  for (uint32_t g = 0; g < groups; ++g) {
    const uint32_t first = ImageU32(kSystemPages + 4 * g * m);
    const uint32_t block = first / rowPages;
    // A group's m pages must stay inside the block measured by pageOfBlock, starting at first's
    // offset within its block.
    if (block >= port->blockOfChips || first % rowPages + m > port->pageOfBlock) {
      ReportFailure(hwnd, port, __LINE__);
      return __LINE__;
    }
    // The set makes each block read once even when several groups share it; every group is written
    // to chip 0.
    if (erased.insert(block).second &&
        !ReadBytes(port->hDevice, block * rowPages, 1, 0, nullptr)) {
      ReportFailure(hwnd, port, __LINE__);
      return __LINE__;
    }
    // A group's pages follow each other: each range starts at its own page.
    for (uint32_t j = 0; j < positions; ++j) {
      const uint32_t page = ImageU32(kSystemPages + 4 * (g * m + j));
      const uint32_t at = j * S * 512;
      // compareLength 0 compares the whole slice. For types 1 and 2 with 2 to 4 copies,
      // WritePageVerified skips the compare on a page whose score exceeds eccCnt.
      const int rc = WritePageVerified(port, code + at, std::min(S * 512, codeBytes - at), 0, S,
                                       page, page, kMode180, rowPages, 0);
      if (rc != 0) {
        ReportFailure(hwnd, port, __LINE__);
        return rc;
      }
    }
  }
  return 0;
}

int CBadTableImage_PB::WriteSectorBootRecord(PortMessageSink* hwnd, PortRecord* port,
                                             const uint8_t* code) {
  // Every failure returns -1. The sector count is image byte 283, and BuildSectorBootRecord
  // refuses more than kSectorRecordWords page words.
  if (!port || !code || !TablesFit(port)) return -1;
  uint8_t record[kSectorBootRecordBytes];
  if (BuildSectorBootRecord(code, tableImage[283], record) != 0) return -1;
  if (SetFlashParams(port, port->onePageSector == 1 ? 1 : 3, 0, 1, 1) != 0) {
    ReportFailure(hwnd, port, __LINE__);
    return __LINE__;
  }
  const uint32_t rowPages = port->realPageOfBlock;
  const uint32_t word = ImageU32(267);
  const uint32_t chip = tableImage[262];
  const uint32_t block = ImageU32(263);
  if (chip >= port->chipsNum || block >= port->blockOfChips ||
      !ReadBytes(port->hDevice, block * rowPages, 1, static_cast<uint8_t>(chip), nullptr)) {
    ReportFailure(hwnd, port, __LINE__);
    return -1;
  }
  // The page lies in the anchor block at the word's value modulo rowPages; e.g. rowPages = 128 and
  // value 300 give the block's first page plus 44. The sector argument comes from
  // LocationChip(word).
  const uint32_t page = block * rowPages + LocationValue(word) % rowPages;
  if (WriteSectorsVerify(port, static_cast<uint8_t>(chip), block * rowPages, page, record,
                         kSectorBootRecordBytes, LocationChip(word), 0, kMode180) != 0) {
    ReportFailure(hwnd, port, __LINE__);
    return -1;
  }
  return 0;
}

int CBadTableImage_PB::WriteSectorSystemPages(PortMessageSink* hwnd, PortRecord* port,
                                              const uint8_t* code) {
  if (!port || !code || !TablesFit(port)) return -1;
  // Failures after the argument checks return -2, whether on a bad word or on a failed read or
  // write.
  const uint32_t count = tableImage[281], S = tableImage[280], n = tableImage[283];
  const uint32_t rowPages = port->realPageOfBlock;
  const uint32_t chipPages = port->blockOfChips * rowPages;
  if (count == 0 || count > kSectorRecordWords || S == 0) return -2;
  uint32_t lastBlock = 0xFFFFFFFFu, lastChip = 0, previous = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t word = ImageU32(kSectorWords + 4 * i);
    const uint32_t address = LocationValue(word);
    // Address bits give the chip and the page within it. With 1024 blocks of 64 pages, chipPages =
    // 65536, so address 70000 lands on chip 1, page 4464, block 69. Bits 24..27 give the sectors
    // used and bits 28..31 the first sector.
    const uint32_t used = (word >> 24) & 15, first = word >> 28;
    const uint32_t chip = address / chipPages, page = address % chipPages;
    const uint32_t block = page / rowPages;
    // The words come from the layout; still, never past the code or the device.
    if (chip >= port->chipsNum || used == 0 || i * S + used > n) {
      ReportFailure(hwnd, port, __LINE__);
      return -2;
    }
    const bool newBlock = block != lastBlock || chip != lastChip;
    if (newBlock && !ReadBytes(port->hDevice, block * rowPages, 1, static_cast<uint8_t>(chip),
                               nullptr)) {
      ReportFailure(hwnd, port, __LINE__);
      return -2;
    }
    // Consecutive words in one block chain their ranges, so each write's pre-write range starts
    // after the page written before it. A new block, or the first word, starts at the page itself.
    const uint32_t start = i == 0 || newBlock ? page : previous + 1;
    // Word i always takes the code from sector i * S, whatever its used count.
    if (WriteSectorsVerify(port, static_cast<uint8_t>(chip), start, page, code + i * S * 512,
                           used * 512, first, used, kMode180) != 0) {
      ReportFailure(hwnd, port, __LINE__);
      return -2;
    }
    lastBlock = block;
    lastChip = chip;
    previous = page;
  }
  return 0;
}
