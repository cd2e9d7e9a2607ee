#include "production/opdisk_pb.h"

COpDisk_PB::COpDisk_PB() = default;

COpDisk_PB::~COpDisk_PB() = default;

int COpDisk_PB::FindBootSector(Handle h, uint8_t* buffer) {
  if (!buffer) return 0;
  auto bootSector = [&](uint32_t lba, int* found) {
    if (!ReadLbaRangeAlt(h, lba, 1, buffer)) return false;
    *found = buffer[0] == 0xEB && buffer[510] == 0x55 && buffer[511] == 0xAA;
    return true;
  };
  // Where a partition of this tool starts (63, 64 or a page-aligned FAT32
  // start), then every sector of the first track.
  int found = 0;
  for (uint32_t lba = 59; lba <= 68; ++lba) {
    if (!bootSector(lba, &found)) return 0;
    if (found) return 1;
  }
  for (uint32_t lba = 0; lba <= 63; ++lba) {
    if (!bootSector(lba, &found)) return 0;
    if (found) return 1;
  }
  // No boot sector is no success: whatever sector 63 holds is not one.
  return 0;
}
