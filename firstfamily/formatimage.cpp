/*
 * Adapts the inherited FAT image builder. The constructor sets its policy, the volume size is read
 * back from the built boot sector, and the FAT32 geometry override picks a cluster size and a FAT
 * size.
 */
#include "firstfamily/formatimage.h"

CFormatImage::CFormatImage() {
  Policy p;
  p.signEveryMbr = true;
  p.fat32BootLabelChars = 7;
  p.fat32TypeBlankPadded = true;
  SetPolicy(p);
}

CFormatImage::~CFormatImage() = default;

uint32_t CFormatImage::GetVolumeSectors() const {
  const uint8_t* bs = VolumeBootSector();
  if (!bs) return 0;
  const uint32_t total32 =
      bs[32] | bs[33] << 8 | bs[34] << 16 | static_cast<uint32_t>(bs[35]) << 24;
  // For example, when total32 is 0 and bytes 19..20 are 0x40, 0x1F, the result is 8000 sectors.
  return total32 != 0 ? total32 : static_cast<uint32_t>(bs[19] | bs[20] << 8);
}

uint32_t CFormatImage::Fat32ClusterSectors(uint32_t n) {
  if (n < 66560) return 0;
  if (n <= 0x20000) return 1;
  if (n <= 0x40000) return 2;
  if (n <= 0x82000) return 4;
  if (n <= 0x800000) return 8;
  if (n > 0x4000000) return 64;
  return 32;
}

bool CFormatImage::Fat32Geometry(uint32_t n, uint32_t* c, uint32_t* f, uint32_t* rsvd) const {
  const uint32_t spc = Fat32ClusterSectors(n);
  if (spc == 0 || n <= 32) return false;
  // h is 128·spc+1. For n = 300000, spc is 4, h is 513 and f = ceil(299968/513) = 585.
  const uint32_t h = (spc * 256 + 2) / 2;
  *c = spc;
  *f = static_cast<uint32_t>((uint64_t{n} - 32 + h - 1) / h);
  *rsvd = 32;
  return true;
}
