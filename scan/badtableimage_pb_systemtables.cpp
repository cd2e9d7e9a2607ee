// The system area of controller types 3 to 8, 11 and 12 on flash: the boot
// records, their copies and the code pages the layout placed, the model
// copies of cell groups 2 and 5, and the system-table step that writes the
// area of every controller type.
#include <algorithm>

#include "scan/badtableimage_pb.h"

namespace {

constexpr uint32_t kSystemPages = 284;
constexpr uint32_t kCodeWords = 564;
constexpr uint32_t kCopyWord = 552;
constexpr uint32_t kMode180 = 180;
// An all-ones word means the layout placed no copy at that spot.
constexpr uint32_t kNoLocation = 0xFFFFFFFFu;
constexpr uint32_t kMaxCodeSectors = 64;  // the controller's 32 KB of RAM

// Types 7, 8, 11 and 12 write their records at a sector of the page; types 5 and 6 write whole
// pages.
bool SectorAnchor(uint32_t type) { return type == 7 || type == 8 || type == 11 || type == 12; }

// A code-page word: page 0..23, chip 24..25, first sector 26..28, sectors 29..31.
struct CodeWord {
  // Example: 0x6C000123 gives page 0x123, chip 0, first sector 3 and 3 sectors.
  uint32_t page, chip, first, sectors;
  explicit CodeWord(uint32_t w)
      : page(w & 0xFFFFFFu), chip((w >> 24) & 3), first((w >> 26) & 7), sectors(w >> 29) {}
};

}  // namespace

int CBadTableImage_PB::WriteSystemPage(PortRecord* port, uint32_t chip, uint32_t page,
                                       const uint8_t* data, uint32_t length, int sector) {
  // systemBlocks_ maps each packed (chip, block) to the first page not yet written in it.
  // WriteSystemTables clears it, so each run reads every block once and starts its pre-writes at
  // the block's first page.
  const uint32_t rowPages = port->realPageOfBlock;
  const uint32_t block = page / rowPages;
  if (chip >= port->chipsNum || block >= port->blockOfChips) return -1;
  auto it = systemBlocks_.find(PackLocation(chip, block));
  if (it == systemBlocks_.end()) {
    // On the first visit the block is read before anything is written to it; a failed read returns
    // the positive __LINE__.
    if (!ReadBytes(port->hDevice, block * rowPages, 1, static_cast<uint8_t>(chip), nullptr))
      return __LINE__;
    it = systemBlocks_.emplace(PackLocation(chip, block), block * rowPages).first;
  }
  // Example: in a block starting at page 128, writing page 130 pre-writes from 128 and stores 131.
  // Page 135 then starts at 131, while a later page 129 starts at min(136, 129) = 129.
  const uint32_t start = std::min(it->second, page);
  it->second = std::max(it->second, page + 1);
  // A negative sector means a whole-page write through WritePageVerified; otherwise
  // WriteSectorsVerify writes starting at that sector.
  if (sector < 0)
    return WritePageVerified(port, data, length, static_cast<uint8_t>(chip), port->sectorsPerPage,
                             start, page, kMode180, rowPages, 0);
  return WriteSectorsVerify(port, static_cast<uint8_t>(chip), start, page, data, length,
                            static_cast<uint32_t>(sector), 0, kMode180);
}

namespace {

// Where a 325-byte record goes: types 5 and 6 from the page's first byte,
// the others at a sector of it.
int RecordSector(const PortRecord* port, uint32_t sector) {
  // Sector-anchor types use the given sector; the others get -1, which makes WriteSystemPage write
  // the whole page.
  return SectorAnchor(port->controllerType) ? static_cast<int>(sector) : -1;
}

}  // namespace

int CBadTableImage_PB::WriteLargeBootRecord(PortMessageSink* hwnd, PortRecord* port,
                                            const uint8_t* code) {
  if (!port || !code || !TablesFit(port)) return -1;
  const uint32_t type = port->controllerType;
  // Only types 5 to 8, 11 and 12 pass.
  if (type < 5 || type > 12 || type == 9 || type == 10) return -1;
  const uint32_t n = tableImage[283];
  const uint32_t chip = tableImage[262];
  const uint32_t block = ImageU32(263);
  const uint32_t word = ImageU32(267);
  // The low 30 bits of the word give the page and the top 2 bits the sector.
  const uint32_t page = word & 0x3FFFFFFFu;
  if (n == 0 || n > kMaxCodeSectors || chip >= port->chipsNum || block >= port->blockOfChips ||
      page / port->realPageOfBlock != block) {
    ReportFailure(hwnd, port, __LINE__);
    return __LINE__;
  }
  uint8_t record[kLargeBootRecordBytes];
  BuildLargeBootRecord(code, n, record);
  if (SetFlashParams(port, port->onePageSector == 1 ? 1 : 3, 0, 1, 1) != 0) {
    ReportFailure(hwnd, port, __LINE__);
    // WriteSystemTables treats every nonzero result alike, so -2 and -1 differ only to other
    // callers.
    return SectorAnchor(type) ? -2 : -1;
  }
  if (WriteSystemPage(port, chip, page, record, sizeof record, RecordSector(port, word >> 30)) !=
      0) {
    ReportFailure(hwnd, port, __LINE__);
    return SectorAnchor(type) ? -2 : -1;
  }
  // The copy the boot ROM turns to when this record or its code fails; its
  // own result does not decide.
  const uint32_t copy = ImageU32(kCopyWord);
  // The copy word keeps its chip in bits 24..27, its page in the low 24 bits and its sector in
  // bits 28..31.
  const uint32_t copyChip = (copy >> 24) & 15;
  if (copy != kNoLocation && copyChip < port->chipsNum &&
      (copy & 0xFFFFFFu) / port->realPageOfBlock < port->blockOfChips)
    WriteSystemPage(port, copyChip, copy & 0xFFFFFFu, record, sizeof record,
                    RecordSector(port, copy >> 28));
  return 0;
}

int CBadTableImage_PB::WriteCodePages(PortRecord* port, const uint8_t* code) {
  if (!port || !code || !TablesFit(port)) return -1;
  // Types 3 and 4 put every code page on the chip in image byte 271, at the system-page words, as
  // whole-page writes; pages * S must cover the n code sectors.
  const uint32_t S = tableImage[280], pages = tableImage[281], n = tableImage[283];
  const uint32_t chip = tableImage[271];
  if (S == 0 || S > port->sectorsPerPage || pages == 0 || pages > kSystemPageWords || n == 0 ||
      n > kMaxCodeSectors || pages * S < n || chip >= port->chipsNum)
    return __LINE__;
  for (uint32_t i = 0; i < pages && i * S < n; ++i) {
    // The last page takes what is left of the code.
    const uint32_t sectors = std::min(S, n - i * S);
    const int rc = WriteSystemPage(port, chip, ImageU32(kSystemPages + 4 * i), code + i * S * 512,
                                   sectors * 512, -1);
    if (rc != 0) return rc;
  }
  return 0;
}

int CBadTableImage_PB::WriteCodePagesLarge(PortRecord* port, const uint8_t* code) {
  if (!port || !code || !TablesFit(port)) return -1;
  const uint32_t S = tableImage[280], pages = tableImage[281], n = tableImage[283];
  if (S == 0 || pages == 0 || pages > kSystemPageWords || n == 0 || n > kMaxCodeSectors)
    return __LINE__;
  // Every listed word is written, each with its own chip, page, first sector and count. Page i
  // always takes the code from sector i * S.
  for (uint32_t i = 0; i < pages; ++i) {
    const CodeWord w(ImageU32(kCodeWords + 4 * i));
    // The words come from the layout; still, never past the code.
    if (w.sectors == 0 || i * S + w.sectors > n) return __LINE__;
    const int rc = WriteSystemPage(port, w.chip, w.page, code + i * S * 512, w.sectors * 512,
                                   static_cast<int>(w.first));
    if (rc != 0) return rc;
  }
  return 0;
}

// ---- the model copies ------------------------------------------------------------

int CBadTableImage_PB::WriteModelSystemTables(int enable, PortRecord* port, const uint8_t* code) {
  // enable 0 returns -1 and a copy count of 0 writes nothing and returns 0. The && runs the pages
  // only after the records all succeed.
  if (!enable || !port || !code || !TablesFit(port)) return -1;
  const uint32_t copies = tableImage[kModelCopyCount];
  if (copies == 0) return 0;
  if (copies > kModelCopies) return -2;
  return WriteModelBootRecords(port, code) == 0 && WriteModelSystemPages(port, code) == 0 ? 0 : -2;
}

int CBadTableImage_PB::WriteModelBootRecords(PortRecord* port, const uint8_t* code) {
  if (!port || !code || !TablesFit(port)) return -1;
  // The count is capped at kModelCopies, so this writer can also be called on its own.
  const uint32_t copies = std::min<uint32_t>(tableImage[kModelCopyCount], kModelCopies);
  const uint32_t n = tableImage[283];
  if (n == 0 || n > kMaxCodeSectors) return __LINE__;
  // A failure returns at once, leaving the copies before it on flash.
  if (SetFlashParams(port, port->onePageSector == 1 ? 1 : 3, 0, 1, 1) != 0) return -2;
  for (uint32_t k = 0; k < copies; ++k) {
    const uint32_t at = kModelCopiesAt + k * kModelCopyBytes;
    uint8_t record[kLargeBootRecordBytes];
    BuildModelBootRecord(code, n, k, record);
    // The copy's chip sits at offset 0, its page word at 1 (page in the low 30 bits, sector in the
    // top 2) and its block at 5; the page must lie in that block.
    const uint32_t chip = tableImage[at];
    const uint32_t word = ImageU32(at + 1);
    const uint32_t block = ImageU32(at + 5);
    if ((word & 0x3FFFFFFFu) / port->realPageOfBlock != block) return __LINE__;
    const int rc = WriteSystemPage(port, chip, word & 0x3FFFFFFFu, record, sizeof record,
                                   RecordSector(port, word >> 30));
    if (rc != 0) return rc;
    // The second boot location, when the layout found one; its result does
    // not decide.
    const uint32_t second = ImageU32(at + 266);
    if (second != kNoLocation)
      WriteSystemPage(port, (second >> 24) & 15, second & 0xFFFFFFu, record, sizeof record,
                      RecordSector(port, 0));
  }
  return 0;
}

int CBadTableImage_PB::WriteModelSystemPages(PortRecord* port, const uint8_t* code) {
  if (!port || !code || !TablesFit(port)) return -1;
  const uint32_t copies = std::min<uint32_t>(tableImage[kModelCopyCount], kModelCopies);
  const uint32_t S = tableImage[280], pages = tableImage[281], n = tableImage[283];
  if (S == 0 || pages == 0 || pages > kSystemPageWords || n == 0 || n > kMaxCodeSectors) return -2;
  for (uint32_t k = 0; k < copies; ++k)
    for (uint32_t i = 0; i < pages; ++i) {
      // The page words of copy k start 10 bytes into its block. Any bad word or failed write
      // returns -2, with earlier pages already written.
      const CodeWord w(ImageU32(kModelCopiesAt + k * kModelCopyBytes + 10 + 4 * i));
      if (w.sectors == 0 || i * S + w.sectors > n ||
          WriteSystemPage(port, w.chip, w.page, code + i * S * 512, w.sectors * 512,
                          static_cast<int>(w.first)) != 0)
        return -2;
    }
  return 0;
}

// ---- the system-table step -----------------------------------------------------------

int CBadTableImage_PB::WriteSystemTables(PortMessageSink* hwnd, PortRecord* port,
                                         uint32_t* sectorCount, const uint8_t* code) {
  if (!port || !sectorCount || !code || !TablesFit(port)) return -1;
  // Clearing the map makes this run re-read every system block and restart each block's pre-write
  // range at its first page.
  systemBlocks_.clear();
  // fail reports the line, records the error kind in port->tableError and returns the given
  // result.
  auto fail = [&](int32_t error, int line, int result) {
    ReportFailure(hwnd, port, line);
    port->tableError = error;
    return result;
  };
  int rc = 0;
  switch (port->controllerType) {
    case 1: case 2:
      // Types 1 and 2 write the record first, because it checks the caller's count against the
      // placed pages that WriteAnchorSystemPages then fills.
      if ((rc = WriteBootRecord(hwnd, port, sectorCount, code)) != 0)
        return fail(kTableErrorBootRecord, __LINE__, rc);
      if ((rc = WriteAnchorSystemPages(hwnd, port, code, *sectorCount)) != 0)
        return fail(kTableErrorCodePages, __LINE__, rc);
      return 0;
    case 3: case 4:
      if ((rc = WriteBootRecord(hwnd, port, sectorCount, code)) != 0)
        return fail(kTableErrorBootRecord, __LINE__, rc);
      if ((rc = WriteCodePages(port, code)) != 0) return fail(kTableErrorCodePages, __LINE__, rc);
      return 0;
    case 5: case 6: case 7: case 8: case 11: case 12: {
      // The model copies stand in for a record or code that failed, once,
      // and only when there is at least one of them.
      int fallback = 1;
      auto standIn = [&] {
        if (fallback == 1)
          fallback = tableImage[kModelCopyCount] > 0 && WriteModelSystemTables(1, port, code) == 0
                         ? 0
                         : -1;
        return fallback == 0;
      };
      const int record = WriteLargeBootRecord(hwnd, port, code);
      if (record != 0 && !standIn()) return fail(kTableErrorBootRecord, __LINE__, -3);
      const int pages = WriteCodePagesLarge(port, code);
      if (pages != 0 && !standIn()) return fail(kTableErrorCodePages, __LINE__, -3);
      // When both writes succeed the model copies are still written, and their result does not
      // change the return.
      if (record == 0 && pages == 0) WriteModelSystemTables(1, port, code);
      return 0;
    }
    case 9: case 10:
      if (WriteSectorBootRecord(hwnd, port, code) != 0)
        return fail(kTableErrorBootRecord, __LINE__, -1);
      if (WriteSectorSystemPages(hwnd, port, code) != 0)
        return fail(kTableErrorCodePages, __LINE__, -2);
      return 0;
    // An unknown type is reported but leaves port->tableError unchanged.
    default:
      ReportFailure(hwnd, port, __LINE__);
      return __LINE__;
  }
}
