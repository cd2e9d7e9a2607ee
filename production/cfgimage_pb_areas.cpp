// The area map: up to four logical areas of the user sectors (tool disk,
// CD-ROM, public and private data) in the parameter table, and the page-tidy
// hidden-sector counts.
#include <algorithm>
#include <cstring>
#include <limits>

#include "device/byteorder.h"
#include "production/areamap.h"
#include "production/cfgimage_pb.h"
#include "production/formatimage_pb.h"

namespace {

constexpr int64_t kMB = 2048;
constexpr int64_t kToolSectors = 2048;  // the tool disk of an encrypted disk
constexpr int64_t kCdTail = 20480;      // data area left beside a CD image that fills the disk

bool MidRate(uint32_t rate) { return rate != 0 && rate != 1000; }

}  // namespace

uint64_t CCfgImage_PB::AreaBlockSectors(const PortRecord* r) {
  uint64_t s = uint64_t{r->capacityUnits} * r->sectorsPerPage;
  if (r->scanLevel == 21) s >>= 1;
  return s;
}

uint32_t CCfgImage_PB::GetAreaSectors(uint32_t area) const {
  return area < 4 ? TableBE32(73 + 4 * area) + 1 : 0;
}

uint32_t CCfgImage_PB::GetAreaStart(uint32_t area) const {
  return area < 4 ? TableBE32(57 + 4 * area) : 0;
}

int CCfgImage_PB::SelectArea0(Handle h) {
  return SetDiskOffset(h, 0, GetAreaStart(0)) && ChangeDiskPos(h, 0xFF, 0) ? 1 : 0;
}

int CCfgImage_PB::BuildAreaTables(PortRecord* r) {
  if (!r) return 0;
  uint8_t* t = paramTable;
  const uint16_t pages = ToBE16(r->realPageOfBlock);
  std::memcpy(t + 154, &pages, 2);

  AreaSizes a;
  bool ok = true;
  switch (r->diskType) {
    case 0:
      ok = BuildNormalAreas(r, a);
      break;
    case 1:
      ok = BuildEncryptedAreas(r, a);
      break;
    case 2:
      ok = BuildAutorunAreas(r, a);
      break;
    case 3:
      ok = BuildBootAreas(r, a);
      break;
    default:
      break;  // no layout of its own: every area stays empty
  }
  if (!ok) return 0;
  // Whatever the branch, the areas lie inside the disk.
  const int64_t total = static_cast<int64_t>(goodBlocks * AreaBlockSectors(r));
  if (!AreasFit(a, total)) return 0;
  WriteAreaBounds(paramTable, a);

  // Chip fields, from the exact per-chip counts of the run list.
  const uint64_t s = AreaBlockSectors(r);
  for (int i = 1; i <= 3; ++i) {
    t[128 + i] = r->chipFirstRun[i];
    const uint64_t sectors = uint64_t{chipUsableBlocksWide[i]} * s;
    SetTableBE32(132 + 4 * (i - 1), static_cast<uint32_t>(std::min<uint64_t>(
                                        sectors, std::numeric_limits<uint32_t>::max())));
  }
  ComputeHiddenSectors(r);
  return 1;
}

// Disk type 0: entry 0 = PART1, entry 1 = PART2.
bool CCfgImage_PB::BuildNormalAreas(const PortRecord* r, AreaSizes& a) {
  BuildNormalAreaMap(paramTable, r, static_cast<int64_t>(goodBlocks * AreaBlockSectors(r)), a);
  return true;
}

// Disk type 1: area 0 the tool disk; entry 0 = tool disk, 1 = PART2, 2 = PART1.
bool CCfgImage_PB::BuildEncryptedAreas(const PortRecord* r, AreaSizes& a) {
  uint8_t* t = paramTable;
  const PortPartition* e = r->partitions;
  const int64_t total = static_cast<int64_t>(goodBlocks * AreaBlockSectors(r));
  const uint32_t rate = std::min<uint32_t>(r->partRate, 1000);
  int64_t a0 = kToolSectors, a1 = 0;
  t[89] = 8;
  t[54] = static_cast<uint8_t>(e[1].partType);
  if (r->part1CapacityCheck) {
    const int64_t part1 = int64_t{r->part1Capacity} * kMB;
    if (r->part1Capacity != 0 && part1 < total - kToolSectors) {
      t[90] = ReadOnlyMark(e[1]);
      t[91] = ReadOnlyMark(e[2]);
      t[44] = 1;
      t[94] = 1;
      a1 = total - kToolSectors - part1;
    } else if (r->part1Capacity != 0) {
      t[91] = ReadOnlyMark(e[2]);
      a1 = kToolSectors;
    } else {
      t[90] = ReadOnlyMark(e[1]);
      t[91] = ReadOnlyMark(e[2]);
      t[44] = 1;
      t[94] = 1;
      const int64_t share = total * 10 / 1000;
      a1 = total - kToolSectors - std::max<int64_t>(share, kToolSectors);
    }
  } else if (rate == 1000) {
    t[55] = static_cast<uint8_t>(e[2].partType);
    t[91] = ReadOnlyMark(e[2]);
    t[94] = 1;
  } else if (rate != 0) {
    t[55] = static_cast<uint8_t>(e[2].partType);
    t[90] = ReadOnlyMark(e[1]);
    t[91] = ReadOnlyMark(e[2]);
    t[44] = 1;
    t[94] = 1;
    t[95] = 2;
    a1 = (total - kToolSectors) * (1000 - rate) / 1000;
  } else {
    // The data area alone, shown first; no tool disk.
    t[90] = ReadOnlyMark(e[1]);
    t[93] = 1;
    a0 = 0;
    a1 = total;
  }
  a.size[0] = RoundDownToMB(a0);
  a.size[1] = a1 < 0 ? a1 : RoundDownToMB(a1);
  const int64_t rest = total - a.size[0] - a.size[1];
  a.size[2] = rest < 0 ? rest : RoundDownToMB(rest);
  return true;
}

// Disk type 2: entry 0 = the CD image, entry 1 = PART1, entry 2 = PART2.
bool CCfgImage_PB::BuildAutorunAreas(const PortRecord* r, AreaSizes& a) {
  uint8_t* t = paramTable;
  const PortPartition* e = r->partitions;
  const uint64_t s = AreaBlockSectors(r);
  const int64_t total = static_cast<int64_t>(goodBlocks * s);
  const uint32_t rate = std::min<uint32_t>(r->partRate, 1000);
  if (s == 0) return false;
  // The CD area: the image rounded up to whole blocks. An image the disk
  // cannot hold leaves no valid map.
  const int64_t iso = r->isoSectors;
  const int64_t cd = iso == 0 ? static_cast<int64_t>(s)
                              : (iso + static_cast<int64_t>(s) - 1) / static_cast<int64_t>(s) *
                                    static_cast<int64_t>(s);
  if (iso > total) return false;
  const bool cdFillsDisk = int64_t{r->sdCapacity} * kMB >= total;
  t[53] = 0x58;
  t[89] = 8;
  auto data = [&](int i, const PortPartition& p) {
    t[53 + i] = static_cast<uint8_t>(p.partType);
    t[89 + i] = ReadOnlyMark(p);
  };
  // With CD_CAPACITY not below the disk the CD area is the whole disk.
  auto wholeDisk = [&] { a.size[0] = total; };

  if (!r->part1CapacityCheck && MidRate(rate)) {
    data(1, e[1]);
    data(2, e[2]);
    if (cdFillsDisk) {
      wholeDisk();
      return true;
    }
    if (cd >= total) return false;  // no room beside the CD area
    a.size[0] = cd;
    a.size[1] = (total - cd) / 1000 * rate;
    a.size[2] = total - cd - a.size[1];
    t[44] = 2;
    t[94] = 1;
    t[95] = 2;
    return true;
  }
  if (!r->part1CapacityCheck) {
    data(1, e[1]);
    t[89] = 0xB2;
    a.start2Zero = true;
    if (!cdFillsDisk) {
      if (cd >= total) return false;
      a.size[0] = cd;
      a.size[1] = total - cd;
      t[44] = 1;
      t[94] = 1;
    } else {
      // The CD image takes all but a small data area.
      if (total - kCdTail < iso) return false;
      a.size[0] = total - kCdTail;
      a.size[1] = kCdTail;
    }
    return true;
  }
  // PART1_CAPACITY_CHECK: the data areas take PART1 and PART2, as the disk
  // stage builds them.
  data(1, e[1]);
  data(2, e[2]);
  if (cdFillsDisk) {
    wholeDisk();
    return true;
  }
  if (cd >= total) return false;
  const int64_t part1 = int64_t{r->part1Capacity} * kMB;
  a.size[0] = cd;
  if (r->part1Capacity != 0 && part1 < total - cd) {
    a.size[1] = part1;
    a.size[2] = RoundDownToMB(total - cd - part1);
    t[44] = 2;
    t[94] = 1;
    t[95] = 2;
  } else {
    a.size[1] = total - cd;
    t[44] = 1;
    t[94] = 1;
  }
  return true;
}

// Disk type 3: entry 0 = PART1 (the boot area), entry 1 = PART2.
bool CCfgImage_PB::BuildBootAreas(const PortRecord* r, AreaSizes& a) {
  uint8_t* t = paramTable;
  const PortPartition* e = r->partitions;
  const int64_t total = static_cast<int64_t>(goodBlocks * AreaBlockSectors(r));
  const uint32_t rate = std::min<uint32_t>(r->partRate, 1000);
  t[89] = 8;
  auto two = [&](int64_t a0, int64_t a1) {
    t[53] = static_cast<uint8_t>(e[0].partType);
    t[54] = static_cast<uint8_t>(e[1].partType);
    t[90] = 8;
    t[44] = 1;
    t[94] = 1;
    a.size[0] = a0;
    a.size[1] = a1;
  };
  auto one = [&](const PortPartition& p) {
    t[53] = static_cast<uint8_t>(p.partType);
    a.size[0] = total;
  };
  if (!r->part1CapacityCheck) {
    if (MidRate(rate)) {
      const int64_t a0 = total / 1000 * rate;
      two(RoundDownToMB(a0), RoundDownToMB(total - a0));
    } else {
      one(rate == 1000 ? e[0] : e[1]);
    }
    if (r->rebootType == 1) t[53] = 0;
  } else {
    const int64_t part1 = int64_t{r->part1Capacity} * kMB;
    if (r->part1Capacity == 0) {
      one(e[1]);
    } else if (part1 < total) {
      two(part1, RoundDownToMB(total - part1));
    } else {
      one(e[0]);
    }
  }
  return true;
}

// The hidden-sector count that would put the first data sector of each
// area's FAT volume on a flash-page boundary.
void CCfgImage_PB::ComputeHiddenSectors(const PortRecord* r) {
  for (uint32_t& h : areaHiddenSectors) h = 64;
  const uint32_t spp = r->sectorsPerPage;
  if (!r->pageTidyStatus || r->pageOfBlock == 1 || r->pageOfBlock == 4 || spp == 0) return;
  for (uint32_t i = 0; i < 4; ++i) {
    const int64_t n = GetAreaSectors(i);
    // The file system by the area's size, as the volume sizing types it.
    uint32_t type = r->partitions[i].fatType;
    if (n <= 8396) continue;  // FAT12 (or no area): nothing to align
    if (n <= 66560)
      type = CFormatImage_PB::kFat16;
    else if (n >= 0x400000)
      type = CFormatImage_PB::kFat32;
    if (type != CFormatImage_PB::kFat16 && type != CFormatImage_PB::kFat32) continue;
    int64_t v = n - 1 - 64;
    int64_t hidden = 64;
    while (hidden >= 5) {
      int64_t c;
      if (type == CFormatImage_PB::kFat16) {
        c = v <= 8396 ? 0 : Fat16ClusterSectors(static_cast<uint64_t>(v));
        const int64_t per = 256 * c + 2;
        const int64_t f = (v - 40 + per - 1) / per;
        if ((8 + 2 * f + hidden) % spp == 0) break;
      } else {
        c = v <= 66560       ? 0
            : v <= 0x20000   ? 1
            : v <= 0x40000   ? 2
            : v <= 0x82000   ? 4
            : v <= 0x800000  ? 8
            : v <= 0x1000000 ? 16
            : v <= 0x4000000 ? 32
                             : 64;
        const int64_t per = (256 * c + 2) / 2;
        const int64_t f = (v - 32 + per - 1) / per;
        if ((32 + 2 * f + hidden + (spp == 16 ? 8 : 0)) % spp == 0) break;
      }
      hidden -= 2;
      v += 2;
    }
    areaHiddenSectors[i] = static_cast<uint32_t>(hidden);
  }
}
