// The parameter table and the flash geometry block of the code image.
#include <algorithm>
#include <cstring>

#include "device/byteorder.h"
#include "production/cfgimage_pb.h"

namespace {

// LED setting -> the byte pair the firmware blinks with.
void LedPair(uint8_t setting, uint8_t* out) {
  switch (setting) {
    case 1: out[0] = 3; out[1] = 3; break;
    case 2: out[0] = 15; out[1] = 15; break;
    case 3: out[0] = 50; out[1] = 50; break;
    case 4: out[0] = 100; out[1] = 0; break;
    default: out[0] = 0; out[1] = 100; break;
  }
}

const char* ModelId(uint32_t controllerType) {
  switch (controllerType) {
    case 1: case 2: return "KR3301V1COE";
    case 3: case 4: return "KR3302V1COE";
    case 9: case 10: return "KR3302V2COE";
    case 5: case 6: return "KR3308V1COE";
    case 7: case 8: return "KR3308V2COE";
    case 11: case 12: return "Q27V1ABCDEF";
    default: return nullptr;
  }
}

int32_t ScanModeCode(const PortRecord* r) {
  const bool kept = r->reserveBadBlockTable != 0;
  switch (r->scanLevel) {
    case 0: return kept ? -3 : -2;
    case 1: return kept ? -5 : -4;
    case 2: return -1;
    case 3: case 4: case 5: return static_cast<int32_t>(r->scanLevel) - 2;
    case 6: case 7: case 8: case 9: case 10: return static_cast<int32_t>(r->scanLevel) + 4;
    default: return 1;
  }
}

// At most n characters of text, never its terminator.
void CopyText(uint8_t* field, const char* text, size_t n) {
  std::memcpy(field, text, strnlen(text, n));
}

void PutBE16(uint8_t* p, uint32_t value) {
  const uint16_t raw = ToBE16(value);
  std::memcpy(p, &raw, 2);
}

}  // namespace

int CCfgImage_PB::BuildConfigTable(PortRecord* r) {
  if (!r) return 0;
  uint8_t* g = flashGeometry;
  uint8_t* t = paramTable;
  const uint32_t spp = r->sectorsPerPage;

  // 1, 2: geometry; the page counts follow with the page list below.
  g[4] = static_cast<uint8_t>(spp);
  SetTableLE32(530, r->badBlockCount);
  const uint32_t blocks = r->planeMode == 0    ? r->blockOfChips
                          : r->planeMode <= 16 ? r->blockOfChips >> 1
                                               : r->blockOfChips >> 2;
  PutBE16(g + 9, blocks);

  // 3: flash timing and options.
  t[152] = static_cast<uint8_t>(r->planeMode);
  t[153] = static_cast<uint8_t>(r->flashType);
  t[109] = static_cast<uint8_t>(r->cycleTime);
  t[110] = 0;
  t[111] = r->copyBack;
  t[112] = static_cast<uint8_t>(spp - 4);
  t[543] = static_cast<uint8_t>(r->keptParam543);

  // 4: SCSI inquiry texts (blank-padded) and USB ids.
  std::memset(t + 16, ' ', 24);
  CopyText(t + 16, r->vendorName, 8);
  CopyText(t + 24, r->productName, 16);
  SetTableLE16(6, r->productId);
  SetTableLE16(4, r->vendorId);

  // 5: LEDs.
  LedPair(r->ledIdleState, t + 47);
  LedPair(r->ledBusyState, t + 45);

  // 6: fixed word and flash interface.
  SetTableLE32(49, 0x00C80000);
  t[156] = uint64_t{spp} * 512 <= 512 ? 1 : 0;
  t[157] = r->bit16 ? 2 : 1;
  t[158] = r->advanceScan ? 3 : static_cast<uint8_t>(r->eccMode);
  t[159] = static_cast<uint8_t>(r->fcCycle);
  t[160] = static_cast<uint8_t>(r->fcRdSim);
  t[161] = static_cast<uint8_t>(r->fcUerDatCnt);

  // 7, 8: the usable pages of a block. A full list of 256 keeps the stored
  // one-byte form (0); the geometry block carries the real count.
  uint8_t list[256];
  uint16_t n = 0;
  uint32_t anchor = 0;
  GetPageListAndAnchor(list, &n, &anchor);
  n = std::min<uint16_t>(n, 256);
  t[187] = static_cast<uint8_t>(n);
  std::memcpy(t + 188, list, n);
  SetTableBE32(101, anchor);
  if (n == r->realPageOfBlock) {
    t[162] = 0;
    if (r->cacheSwitch) t[110] = r->cacheProgram;
  } else {
    t[162] = 2;
  }
  PutBE16(g + 5, n);
  PutBE16(g + 7, n * spp);

  // 9: where the bad-block table lies.
  uint8_t chip = 0;
  uint32_t block = 0;
  GetTableLocation(&chip, &block);
  t[544] = chip;
  SetTableLE32(545, block);

  // 10: sector map and firmware set.
  uint8_t image[kTableImageBytes];
  GetTableImage(image);
  if (r->sectorMapUsed == 1) {
    std::memcpy(t + 445, image + 821, 16);
    t[444] = image[837];
  }
  t[549] = image[838];
  t[550] = static_cast<uint8_t>(r->optimizeOption);
  t[551] = r->threeSectors;
  t[552] = static_cast<uint8_t>(r->eccMode);
  t[461] = 'U';
  SetTableBE32(144, r->passwordSector);

  // 11: model id.
  if (const char* id = ModelId(r->controllerType)) std::memcpy(t + 163, id, 11);

  // 12: versions and what this run did, also kept in the record.
  std::memcpy(t + 174, "A1000", 5);
  std::memcpy(t + 179, r->toolVersion, 8);
  std::memcpy(r->firmwareVersion, r->toolVersion, 8);
  t[538] = static_cast<uint8_t>(r->eccCnt);
  r->lastEcc = static_cast<uint8_t>(r->eccCnt);
  const int32_t mode = ScanModeCode(r);
  SetTableLE32(534, static_cast<uint32_t>(mode));
  r->lastScanMode = mode;
  const uint8_t optimize = r->optimizeOption <= 2 ? static_cast<uint8_t>(r->optimizeOption) : 0;
  t[539] = optimize;
  r->lastOptimize = optimize;
  const uint8_t priority = r->priorityOption == 1 ? 1 : 0;
  t[540] = priority;
  r->lastPriority = priority;
  return 1;
}
