// A configuration an earlier production left on the device: its boot record,
// its addresses and, to keep the device's table, its good-block bitmap.
#include <algorithm>
#include <cstring>
#include <vector>

#include "firstfamily/badtableimage.h"
#include "production/des_c.h"

namespace {

constexpr uint32_t kImagePage = 2048;  // one page of the configuration image
constexpr uint32_t kHeadKey = 16, kHeadData = 248;

// A first-family boot record: the two signature words and the XOR of its
// first 52 bytes in byte 52.
bool IsBootRecord(const uint8_t* r) {
  static constexpr uint8_t kSignature[8] = {0x8A, 0xE3, 0x9C, 0x3B, 0x20, 0x07, 0x05, 0x01};
  uint8_t x = 0;
  for (int i = 0; i < 52; ++i) x ^= r[i];
  return std::memcmp(r, kSignature, sizeof kSignature) == 0 && r[52] == x;
}

uint8_t Chip(uint32_t address) { return static_cast<uint8_t>(address >> 24); }

}  // namespace

// A read that fails ends the search with 0; a record found in block 0 is a
// hit like any other. Candidates past the chip are not read.
int CBadTableImage::FindOldBootRecord(PortRecord* port, uint32_t* firstPage) {
  if (!port || !firstPage || !GeometryFits(port)) return 0;
  *firstPage = kNone;
  const uint64_t chipPages = uint64_t{port->blockOfChips} * port->pageOfBlock;
  std::vector<uint8_t> sectors(4 * 512);
  for (uint32_t c = 0; c < port->chipsNum; ++c)
    for (uint32_t i = 0; i < kCandidatePages; ++i) {
      const uint32_t page = candidatePages[i];
      if (page >= chipPages) continue;
      if (!ReadSectors(port->hDevice, c << 24 | page, sectors.data(), 4, 0, static_cast<uint8_t>(c),
                       static_cast<uint8_t>(c), 0))
        return 0;
      if (!IsBootRecord(sectors.data())) continue;
      secondPageAddress = LoadBE32(sectors.data() + 18);
      oldCfgFirstPage = page - page % port->pageOfBlock;
      *firstPage = oldCfgFirstPage < 0x10000 ? oldCfgFirstPage : kNone;
      return 1;
    }
  return 1;
}

int CBadTableImage::LoadOldConfig(PortRecord* port) {
  if (!TablesFit(port)) return 0;
  const Handle h = port->hDevice;
  const uint32_t P = port->pageOfBlock;
  const bool type4 = port->controllerType == 4;

  // 1. Where the configuration is: the device's answer (type 2), else the search.
  if (port->controllerType == 2) oldCfgAddress = ReadValue32(h);
  if (oldCfgAddress == kNone) {
    uint32_t found = kNone;
    if (!FindOldBootRecord(port, &found)) return 0;
    oldCfgAddress = found;
  }

  // 2. Type 4 keeps the code-copy page in the page after the table.
  if (type4 && oldCfgAddress != kNone) {
    SetScanParams(h, 3, params.eccModeUsed, 0, params.singleSectorPage, 2, 1);
    std::vector<uint8_t> page(kImagePage);
    if (!ReadSectors(h, oldCfgAddress + 17, page.data(), 4, 0, Chip(oldCfgAddress),
                     Chip(oldCfgAddress), 0))
      return 0;
    oldSecondPage = LoadBE32(page.data() + 18);
    oldCfgAddress += 1;
  }

  // 3, 4. The old image, from the start of its block.
  if (oldCfgAddress == kNone) return 0;
  const uint8_t chip = Chip(oldCfgAddress);
  const uint32_t within = oldCfgAddress & 0xFFFFFF;
  const uint32_t start = uint32_t{chip} << 24 | (within - within % P);
  const uint32_t lastRead = type4 ? 14 : (P - 1) / 32 * 32;
  const uint32_t readBytes = type4 ? 4 * 512 : 128 * 512;
  std::vector<uint8_t> image(std::max<size_t>({size_t{P} * 4096, size_t{lastRead} * kImagePage + readBytes,
                                               size_t{kTableEnd}}),
                             0);
  if (type4) {
    SetScanParams(h, params.singleSectorPage, params.busWidth, params.eccModeUsed, params.fcCycle,
                  params.fcRdSim, params.fcUerDatCnt);
    for (uint32_t k = 0; k < 15; ++k)
      if (!ReadSectors(h, start + k, image.data() + k * kImagePage, 4, 0, chip, chip, 0)) return 0;
  } else {
    for (uint32_t k = 0; k < P; k += 32)
      if (!ReadSectors(h, start + k, image.data() + k * kImagePage, 128, 0, chip, chip, 0)) return 0;
  }

  // 5. The head must decipher as the production wrote it; then the addresses
  // from its parameter table and its boot record (the first image page that
  // holds one).
  if (!type4) {
    std::vector<uint8_t> head(kHeadData);
    DES_C des;
    if (!des.Run(head.data(), image.data() + kHeadKey, kHeadData, image.data(), kHeadKey, false) ||
        std::memcmp(head.data(), image.data() + kHeadKey + kHeadData, kHeadData) != 0)
      return 0;
    const uint8_t* t = image.data() + 2620;
    oldCfgAddress = LoadBE32(t + 101);
    oldPasswordPage = LoadBE32(t + 144);
    oldRunStart = LoadBE32(t + 148);
    oldRunLength = t[152];
    oldSecondPage = kNone;
    for (size_t at = 0; at + 53 <= image.size(); at += kImagePage)
      if (IsBootRecord(image.data() + at)) {
        oldSecondPage = LoadBE32(image.data() + at + 18);
        break;
      }
  }

  // 6. Keep the device's table: its bitmap, with the blocks the old
  // configuration used given back. A block is marked on the chip its address
  // names (the code copy on the configuration's chip).
  if (port->reserveBadBlockTable) {
    std::vector<uint8_t> bitmap(image.begin() + (type4 ? 0 : kBitmapAt),
                                image.begin() + (type4 ? 0 : kBitmapAt) + kMaxChips * kBitmapChipBytes);
    auto give = [&](uint32_t chipOf, uint32_t page, uint32_t blocks) {
      for (uint32_t k = 0; k < blocks; ++k) {
        const uint32_t block = page / P + k;
        if (chipOf < kMaxChips && block < kTableChipBlocks)
          bitmap[chipOf * kBitmapChipBytes + block / 8] |= static_cast<uint8_t>(1u << (block % 8));
      }
    };
    auto giveAddress = [&](uint32_t address, uint32_t blocks) {
      if (address != kNone) give(Chip(address), address & 0xFFFFFF, blocks);
    };
    const uint32_t cfgPage = oldCfgAddress - (type4 ? 15 : 14);
    giveAddress(oldPasswordPage, 1);
    giveAddress(oldRunStart, oldRunLength);
    if (oldSecondPage != kNone) give(Chip(cfgPage), oldSecondPage & 0xFFFFFF, 1);
    giveAddress(cfgPage, 1);
    for (uint32_t c = 0; c < port->chipsNum; ++c)
      for (uint32_t b = 0; b < port->blockOfChips; ++b) {
        const bool kept = b < kTableChipBlocks &&
                          (bitmap[c * kBitmapChipBytes + b / 8] >> (b % 8) & 1);
        *GetLevelRow(c, b) = kept ? 0 : kFoundBad;
      }
  }

  // 7. A serial kept from the old code copy.
  if (port->controllerFamily == 0 && port->createSnType == 3) {
    std::vector<uint8_t> sector(4 * 512);
    if (!ReadSectors(h, secondPageAddress, sector.data(), 4, 0, Chip(secondPageAddress),
                     Chip(secondPageAddress), 0))
      return 0;
    std::memcpy(port->usbSerial, sector.data() + 685, 16);
  }
  return 1;
}
