// What the configuration image holds besides the bad-block table: the
// enciphered head, the code with its tables, the boot record.
#include <algorithm>
#include <cstring>

#include "device/byteorder.h"
#include "firstfamily/cfgimage.h"
#include "platform/guid.h"
#include "production/des_c.h"

namespace {

constexpr uint32_t kHeadKey = 16, kHeadData = 248;  // bytes 16..263 under the key in 0..15
constexpr uint32_t kHeadCipherAt = kHeadKey + kHeadData;
constexpr uint32_t kCopyPageSectors = 3;            // sectors a page of the code copy
constexpr uint32_t kOneSectorCopyAt = 4;            // one-sector pages: the copy's first page

}  // namespace

int CCfgImage::SetXRAMCode() {
  if (!image) return 0;
  const uint32_t sectors = std::min(codeSectors, kImageCodeSectors);
  std::memcpy(image.get() + kImageCodeAt, codeBuffer.data(), size_t{sectors} * 512);
  return 1;
}

int CCfgImage::EncryptConfigtableHead() {
  if (!image) return 0;
  for (uint32_t i = 0; i < kGuids; ++i) {
    uint8_t guid[16];
    if (!platform::NewGuid(guid)) return 0;
    std::memcpy(image.get() + 16 * i, guid, 16);
  }
  DES_C des;
  return des.Run(image.get() + kHeadCipherAt, image.get() + kHeadKey, kHeadData, image.get(), kHeadKey,
                 false);
}

void CCfgImage::BuildBootRecord(uint8_t* r, const uint8_t* code, uint32_t codeSectors,
                                uint32_t copyPage, uint8_t copyPages, uint8_t copySectorsPerPage,
                                uint8_t copyStep) {
  std::memset(r, 0, kBootRecordBytes);
  StoreBE32(r + 0, 0x8AE39C3B);
  StoreBE32(r + 4, 0x20070501);
  StoreBE16(r + 8, 0xFFFF);
  r[16] = 1;
  r[17] = static_cast<uint8_t>(codeSectors);
  StoreBE32(r + 18, copyPage);
  std::memset(r + 22, 0xFF, 12);
  r[40] = copyPages;
  r[41] = copySectorsPerPage;
  r[42] = copyStep;
  r[50] = XorSum8(code, codeSectors * 512);
  r[51] = 0;
  r[52] = XorSum8(r, 52);
}

// The record names the code copy as the page writer lays it: 3 sectors a
// page from the second block (every second page with half pages, from its
// second page with mode 1); on one-sector pages one sector a page from the
// block's fifth page.
int CCfgImage::SetBootConfig(uint32_t n, uint8_t halfPage) {
  const uint32_t second = badTable.GetSecondPageAddress();
  if (!image || second == kNone || codeSectors == 0 || codeSectors > kCodeBytes / 512) return 0;
  uint8_t* record = image.get() + size_t{badTable.GetCfgPageInBlock()} * kImagePageBytes;
  if (imageSectorsPerPage == 1) {
    BuildBootRecord(record, codeBuffer.data(), codeSectors, second + kOneSectorCopyAt,
                    static_cast<uint8_t>(n), 1, 1);
  } else {
    BuildBootRecord(record, codeBuffer.data(), codeSectors, second + (halfPage == 1 ? 1 : 0),
                    static_cast<uint8_t>((n + kCopyPageSectors - 1) / kCopyPageSectors),
                    kCopyPageSectors, halfPage ? 2 : 1);
  }
  return 1;
}

// Chips 0, 1, 2 from 0x10000 in steps of 0x4000 (each over the one before),
// chip 3's halves at 0x1C000 and 0xD800; every copy stops at the image's end.
int CCfgImage::CopyLevelsToImage(const PortRecord* g) {
  if (!image || !g) return 0;
  const uint32_t imageBytes = imageSectors * 512;
  auto copy = [&](uint32_t chip, uint32_t from, uint32_t bytes, uint32_t at) {
    const uint8_t* row = badTable.GetLevelRow(chip, from);
    if (!row || at >= imageBytes) return;
    std::memcpy(image.get() + at, row, std::min(bytes, imageBytes - at));
  };
  const uint32_t chips = std::min(g->chipsNum, kMaxChips);
  if (chips > 0) copy(0, 0, 0x10000, 0x10000);
  if (chips > 1) copy(1, 0, 0x10000, 0x14000);
  if (chips > 2) copy(2, 0, 0x10000, 0x18000);
  if (chips > 3) {
    copy(3, 0, 0x8000, 0x1C000);
    copy(3, 0x8000, 0x8000, 0xD800);
  }
  return badTable.GetLevelRow(0, 0) ? 1 : 0;
}
