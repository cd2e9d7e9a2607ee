// Fixed-capacity grading: the number of blocks that holds a nominal capacity
// once the FAT volume's own sectors are added.
#include <algorithm>
#include <map>

#include "device/byteorder.h"
#include "production/cfgimage_pb.h"
#include "production/formatimage_pb.h"

namespace {

uint64_t CeilDiv(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

}  // namespace

uint32_t CCfgImage_PB::Fat16ClusterSectors(uint64_t sectors) {
  return sectors <= 0x8000     ? 2
         : sectors <= 0x40000  ? 4
         : sectors <= 0x80000  ? 8
         : sectors <= 0x100000 ? 16
         : sectors <= 0x200000 ? 32
                               : 64;
}

int CCfgImage_PB::CalcVolumeSectors(uint32_t fatType, uint32_t sectors, uint32_t* total) {
  if (sectors == 0 || !total) return -1;
  const uint64_t v = sectors;
  uint32_t type = fatType;
  if (v <= 8396)
    type = CFormatImage_PB::kFat12;  // 8396.8 sectors, compared as a double
  else if (v <= 66560)
    type = CFormatImage_PB::kFat16;
  else if (v >= 0x400000)
    type = CFormatImage_PB::kFat32;
  uint64_t w = v;
  if (type == CFormatImage_PB::kFat16) {
    const uint64_t c = Fat16ClusterSectors(v);
    const uint64_t f1 = CeilDiv(v - 40, 256 * c + 2);
    const uint64_t f = (v - f1 + 1041) / 1026;
    const uint64_t rest = 8 + c - (8 + 2 * f) % c;
    w = v + 64 + 2 * f + rest + 32;
  } else if (type == CFormatImage_PB::kFat32) {
    const uint64_t c = v <= 66560       ? 0
                       : v <= 0x20000   ? 1
                       : v <= 0x40000   ? 2
                       : v <= 0x82000   ? 4
                       : v <= 0x800000  ? 8
                       : v <= 0x4000000 ? 32
                                        : 64;
    const uint64_t f = (v + 1009) / 1026;
    const uint64_t rest = c ? 32 + c - (32 + 2 * f) % c : 32;
    // The builder starts a FAT32 volume up to 15 sectors past its 64.
    w = v + 64 + 2 * f + rest + CFormatImage_PB::Fat32StartOffset(static_cast<uint32_t>(v));
  }
  *total = static_cast<uint32_t>(std::min<uint64_t>(w, 0xFFFFFFFFu));
  return 0;
}

uint32_t CCfgImage_PB::BlocksForVolume(const PortRecord* r, uint32_t fatType, uint64_t dataSectors,
                                       uint64_t blockSectors, uint64_t estimate, uint32_t cap) {
  // The volume the disk stage will build for an area of b blocks: its data
  // sectors, as the builder itself counts them (0 when it builds none).
  CFormatImage_PB builder;
  builder.SetNewStyle(r->pageTidyStatus);
  std::map<uint64_t, uint64_t> known;
  auto data = [&](uint64_t blocks) -> uint64_t {
    auto it = known.find(blocks);
    if (it != known.end()) return it->second;
    const uint64_t area = blocks * blockSectors;
    uint64_t d = 0;
    if (area <= 0xFFFFFFFFu &&
        builder.Build(2, fatType, static_cast<uint32_t>(area), 1, nullptr, 0))
      d = builder.DataAreaSectors();
    builder.Reset();
    return known[blocks] = d;
  };

  if (cap == 0) return 0;
  uint64_t b = std::clamp<uint64_t>(CeilDiv(estimate, blockSectors), 1, cap);
  // Up by what is missing until the volume holds the data...
  while (data(b) < dataSectors) {
    if (b >= cap) return cap;
    b += std::max<uint64_t>(1, CeilDiv(dataSectors - data(b), blockSectors));
    b = std::min<uint64_t>(b, cap);
  }
  // ...then down while one block less still holds it.
  while (b > 1 && data(b - 1) >= dataSectors) --b;
  return static_cast<uint32_t>(std::min<uint64_t>(b, cap));
}

int CCfgImage_PB::GradeCapacity(PortRecord* r) {
  if (!r) return -1;
  r->gradedCapacityMB = 0;
  if (r->fixCapEnable == 0) return 0;
  // S is never halved here.
  const uint64_t s = uint64_t{r->capacityUnits} * r->sectorsPerPage;
  const uint64_t total = goodBlocks * s;
  const uint64_t mb = total >> 11;
  SetTableLE32(148, 0);
  if (mb < 34) return 0;

  // Over the nominal size: the table carries the disk's own size less 32 MB.
  for (int i = 0; i < 8; ++i) {
    if (r->fixCapacityN[i] > mb && r->fixCapEnableN[i] && mb >= r->actualCapacityN[i]) {
      r->totalSectors = static_cast<uint32_t>(total);
      SetTableBE32(73, static_cast<uint32_t>(total - 0x10001));
      SetTableBE32(105, static_cast<uint32_t>(total - 0x10000));
      break;
    }
  }

  int grade = -1;
  for (int i = 0; i < 8 && grade < 0; ++i)
    if (mb >= r->actualCapacityN[i] && r->fixCapEnableN[i]) grade = i;
  if (grade < 0) {
    r->gradeColor = kGradeColorNone;
    return 0;
  }
  // A disk never claims more blocks than its flash has good ones.
  const uint32_t realBlocks = goodBlocks;
  if (r->fixCapacityN[grade] != 0) {
    // Whole blocks, rounded up: the data area holds at least the nominal size.
    goodBlocks = static_cast<uint32_t>(
        std::min<uint64_t>(CeilDiv(uint64_t{r->fixCapacityN[grade]} * 2048, s), 0xFFFFFFFFu));
  }
  r->gradeColor = r->fixColorN[grade];

  const uint64_t v = goodBlocks * s;
  const uint32_t type = r->partRate != 0 ? r->partitions[0].fatType : r->partitions[1].fatType;
  uint32_t w = 0;
  const int rc =
      CalcVolumeSectors(type, static_cast<uint32_t>(std::min<uint64_t>(v, 0xFFFFFFFFu)), &w);
  if (rc != 0) return rc;
  // The estimate, checked against the volume the builder really makes.
  goodBlocks = BlocksForVolume(r, type, v, s, w, realBlocks);
  SetTableLE32(148, goodBlocks);
  r->gradedCapacityMB = static_cast<uint32_t>((goodBlocks * s) >> 11);
  return 0;
}
