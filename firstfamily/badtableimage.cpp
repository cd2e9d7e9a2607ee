/*
 * Reads back a produced disk's parameters and holds the first family's per-block level table and
 * per-page scan data, with bounds-checked access to both. ReadDeviceInfo reads three sectors of
 * controller memory, splits them into the geometry block and the parameter table behind it, and
 * copies fields into the port record and this object. Init checks a geometry against the fixed
 * table sizes and then allocates both tables zeroed. Until then the copy and row accessors return
 * 0 or null. CountLevels feeds the histogram that GetGoodAtLevel, CountAtLimit and SendProgress
 * read.
 */
#include "firstfamily/badtableimage.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

#include "device/byteorder.h"
#include "device/progressmsg.h"

namespace {

// A 32-bit field as the host reads it (little-endian); BE fields go through
// ToBE32. Table fields are not aligned.
uint32_t Word(const uint8_t* p) {
  uint32_t v;
  // Table fields can sit at any offset, so the bytes are copied rather than read through a cast
  // pointer.
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

// Builds 4096 probe pages in 8 groups of 512, doubling the step at each group. Entries 0, 1 and
// 511 are 31, 63 and 16383, then entry 512 is 16447 once the step becomes 64.
CBadTableImage::CBadTableImage() : candidatePages(kCandidatePages) {
  uint32_t page = 31, step = 32;
  for (uint32_t i = 0; i < kCandidatePages; ++i) {
    if (i && i % 512 == 0) step *= 2;
    if (i) page += step;
    candidatePages[i] = page;
  }
}

CBadTableImage::~CBadTableImage() { FreeTables(); }

void CBadTableImage::FreeTables() {
  levelTable.reset();
  scanData.reset();
  levelTableSectors = 0;
}

int CBadTableImage::ReadDeviceInfo(PortRecord* record) {
  // Reset before the read, so a failed read leaves kNone here while the record stays untouched.
  badTableLocation = kNone;
  // The buffer is 1536 bytes, zeroed. The parameter table starts 11 bytes in, so its highest byte
  // read (552) stays inside.
  uint8_t buffer[kReadBackSectors * 512] = {};
  if (!ReadDeviceMemory(record->hDevice, buffer, kReadBackSectors, kReadBackAddress)) return 0;
  const uint8_t* g = buffer;
  const uint8_t* t = buffer + kGeometryBytes;

  badTableLocation = LoadBE32(t + 101);
  params = {t[156], t[157], t[158], t[159], t[160], t[161]};

  record->passwordSector = LoadBE32(t + 144);
  record->keptParam543 = t[543];
  record->badTableBlock = Word(t + 545);
  record->badTableChip = t[544];
  record->devSectorMap = t[549];
  record->threeSectors = t[551];
  // Byte 552 of 0 falls back to the table's eccModeUsed byte (158).
  record->lastEccMode = t[552] ? t[552] : t[158];
  if (record->devSectorMap == 1) {
    record->devGeometrySectors = g[4];
    std::memcpy(record->devSectorList, t + 445, sizeof record->devSectorList);
    // The list has 16 entries, whatever count a device claims.
    record->devSectorCount = std::min(t[444], kMaxDevSectors);
  }
  // Without reserveBadBlockTable the record keeps its own optimizeOption.
  if (record->reserveBadBlockTable) record->optimizeOption = t[550];
  record->lastScanMode = static_cast<int32_t>(Word(t + 534));
  record->lastEcc = t[538];
  record->lastOptimize = t[539];
  record->lastPriority = t[540];
  const uint32_t bad = Word(t + 530);
  // A count above 0xFFFFF (1048575) is taken as 0.
  record->lastBadBlockCount = bad > 0xFFFFF ? 0 : bad;
  std::memcpy(record->usbSerial, t + 113, 16);
  // Where a first-family production stored its scan results (host order).
  record->resultDirPages[0] = Word(t + 485);
  record->resultDirPages[1] = Word(t + 489);
  record->deviceInfoRead = 1;
  return 1;
}

// ---- set-up and access ----

uint32_t CBadTableImage::LoadBE32(const uint8_t* p) { return ToBE32(Word(p)); }

void CBadTableImage::StoreBE32(uint8_t* p, uint32_t value) {
  const uint32_t raw = ToBE32(value);
  std::memcpy(p, &raw, sizeof raw);
}

void CBadTableImage::StoreBE16(uint8_t* p, uint32_t value) {
  const uint16_t raw = ToBE16(value);
  std::memcpy(p, &raw, sizeof raw);
}

bool CBadTableImage::GeometryFits(const PortRecord* g) {
  // The product is taken in 64 bits so it cannot wrap. For example, 4096 blocks of 256 pages
  // (1048576) fit a row, but 8192 of 512 (4194304) do not.
  return g && g->chipsNum >= 1 && g->chipsNum <= kMaxChips && g->blockOfChips >= 1 &&
         g->blockOfChips <= kRowBlocks && g->pageOfBlock >= 1 && g->sectorsPerPage >= 1 &&
         uint64_t{g->blockOfChips} * g->pageOfBlock <= kRowPages;
}

bool CBadTableImage::TablesFit(const PortRecord* g) const {
  return levelTable && scanData && GeometryFits(g);
}

// A geometry past the tables would make every walk below run over them: it
// fails here, and so does its step.
int CBadTableImage::Init(const PortRecord* geometry) {
  if (!GeometryFits(geometry)) return 0;
  totalBlocks = geometry->chipsNum * geometry->blockOfChips;
  return AllocTables();
}

int CBadTableImage::AllocTables() {
  // Both arrays are value-initialised to zero. The level table is 262144 bytes, so
  // levelTableSectors becomes 512.
  levelTable.reset(new uint8_t[kLevelTableBytes]());
  scanData.reset(new uint8_t[kScanDataBytes]());
  levelTableSectors = kLevelTableBytes / 512;
  return 1;
}

void CBadTableImage::AdjustCandidatePages(int8_t familyByte) {
  if (familyByte != 1 || candidatesLowered) return;
  // The flag keeps repeated calls from lowering the odd entries more than once.
  for (uint32_t i = 1; i < kCandidatePages; i += 2) --candidatePages[i];
  candidatesLowered = true;
}

int CBadTableImage::CopyLevelTable(uint8_t* dest, uint32_t bytes) const {
  if (!levelTable || !dest) return 0;
  std::memcpy(dest, levelTable.get(), std::min(bytes, kLevelTableBytes));
  return 1;
}

int CBadTableImage::CopyScanData(uint8_t* dest, uint32_t bytes) const {
  if (!scanData || !dest) return 0;
  std::memcpy(dest, scanData.get(), std::min(bytes, kScanDataBytes));
  return 1;
}

uint8_t* CBadTableImage::GetLevelRow(uint32_t chip, uint32_t block) {
  if (!levelTable || chip >= kMaxChips || block >= kRowBlocks) return nullptr;
  // Rows are 65536 bytes per chip, so chip 2, block 10 is byte 131082.
  return levelTable.get() + chip * kRowBlocks + block;
}

const uint8_t* CBadTableImage::GetPageValues(uint32_t chip, uint32_t block,
                                            uint32_t pageOfBlock) const {
  // The block's last page must fit in the chip's row. With 256 pages a block, block 8191 ends at
  // 2097152 and passes, while block 8192 is refused.
  if (!scanData || chip >= kMaxChips || uint64_t{block + 1} * pageOfBlock > kRowPages)
    return nullptr;
  return scanData.get() + uint64_t{chip} * kRowPages + uint64_t{block} * pageOfBlock;
}

uint8_t* CBadTableImage::GetPageValues(uint32_t chip, uint32_t block, uint32_t pageOfBlock) {
  // The non-const overload reuses the const bounds check.
  return const_cast<uint8_t*>(std::as_const(*this).GetPageValues(chip, block, pageOfBlock));
}

uint32_t CBadTableImage::GetHistogram(uint32_t k) const { return k < kLevels ? histogram[k] : kNone; }

uint32_t CBadTableImage::GetGoodAtLevel(uint32_t k) const {
  // histogram[k] counts blocks above level k, so this gives the blocks at level k or lower.
  return k < kLevels ? totalBlocks - histogram[k] : kNone;
}

void CBadTableImage::BumpHistogram() {
  for (uint32_t& h : histogram) ++h;
}

int CBadTableImage::SetScanParams(Handle h, uint8_t b1, uint8_t b2, uint8_t b3, uint8_t b4,
                                  uint8_t b5, uint8_t b6) {
  return SetParamsEC(h, b1, b2, b3, b4, b5, b6);
}

uint32_t CBadTableImage::UnitsPerChip(const PortRecord* g) {
  const uint64_t pages = uint64_t{g->blockOfChips} * g->pageOfBlock;
  // Rounds up to whole 4 KB units, so 1000 blocks of 64 pages (64000) need 16 units.
  return static_cast<uint32_t>((pages + kUnitBytes - 1) / kUnitBytes);
}

// A limit past the histogram counts what its last entry counts.
uint32_t CBadTableImage::CountAtLimit(uint32_t eccCnt) const {
  return histogram[std::min(eccCnt, kLevels - 1)];
}

void CBadTableImage::CountLevels(uint8_t level) {
  // A block of level 3 bumps entries 0, 1 and 2. Level 0 bumps none, and any level of 24 or more
  // bumps all.
  for (uint32_t k = 0; k < kLevels && k < level; ++k) ++histogram[k];
}

void CBadTableImage::SendProgress(PortMessageSink* hwnd, uint32_t portIndex, uint32_t eccCnt,
                                  int percent) const {
  if (!hwnd) return;
  char text[16];
  // "*" and ten digits fit in 16 bytes with the terminator.
  std::snprintf(text, sizeof text, "*%u", CountAtLimit(eccCnt));
  ProgressMsg msg;
  msg.text = text;
  msg.slot = static_cast<int32_t>(portIndex);
  msg.percent = percent;
  hwnd->Send(WM_PORT_PROGRESS, reinterpret_cast<uintptr_t>(&msg), 0);
}
