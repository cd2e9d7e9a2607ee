#include "firstfamily/badtableimage.h"

#include <algorithm>
#include <cstring>

#include "device/byteorder.h"

namespace {

// A 32-bit field as the host reads it (little-endian); BE fields go through
// ToBE32. Table fields are not aligned.
uint32_t Word(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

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
}

int CBadTableImage::ReadDeviceInfo(PortRecord* record) {
  badTableLocation = kNone;
  uint8_t buffer[kReadBackSectors * 512] = {};
  if (!ReadDeviceMemory(record->hDevice, buffer, kReadBackSectors, kReadBackAddress)) return 0;
  const uint8_t* g = buffer;
  const uint8_t* t = buffer + kGeometryBytes;

  badTableLocation = ToBE32(Word(t + 101));
  params = {t[156], t[157], t[158], t[159], t[160], t[161]};

  record->passwordSector = ToBE32(Word(t + 144));
  record->keptParam543 = t[543];
  record->badTableBlock = Word(t + 545);
  record->badTableChip = t[544];
  record->devSectorMap = t[549];
  record->threeSectors = t[551];
  record->lastEccMode = t[552] ? t[552] : t[158];
  if (record->devSectorMap == 1) {
    record->devGeometrySectors = g[4];
    std::memcpy(record->devSectorList, t + 445, sizeof record->devSectorList);
    // The list has 16 entries, whatever count a device claims.
    record->devSectorCount = std::min(t[444], kMaxDevSectors);
  }
  if (record->reserveBadBlockTable) record->optimizeOption = t[550];
  record->lastScanMode = static_cast<int32_t>(Word(t + 534));
  record->lastEcc = t[538];
  record->lastOptimize = t[539];
  record->lastPriority = t[540];
  const uint32_t bad = Word(t + 530);
  record->lastBadBlockCount = bad > 0xFFFFF ? 0 : bad;
  std::memcpy(record->usbSerial, t + 113, 16);
  record->deviceInfoRead = 1;
  return 1;
}
