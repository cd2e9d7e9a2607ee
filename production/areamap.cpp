/*
 * Computes the area map that both controller families share. BuildNormalAreaMap writes types,
 * read-only marks, mode and order into the table and leaves the sizes in AreaSizes. AreasFit then
 * checks those sizes against the disk. WriteAreaBounds turns them into big-endian starts and ends,
 * and it casts sizes to 32 bits unchecked, so AreasFit has to pass first.
 */
#include "production/areamap.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "device/byteorder.h"

namespace {

constexpr int64_t kMB = 2048;
constexpr uint32_t kEmptyArea = 0xFFFFFFFF;

void PutBE32(uint8_t* p, uint32_t value) {
  const uint32_t raw = ToBE32(value);
  std::memcpy(p, &raw, 4);
}

}  // namespace

// The mask works only because kMB is a power of two; for example, 5000 sectors becomes 4096.
int64_t RoundDownToMB(int64_t sectors) { return sectors & ~(kMB - 1); }

uint8_t ReadOnlyMark(const PortPartition& p) { return p.readOnly ? kAreaReadOnlyMark : 0; }

void BuildNormalAreaMap(uint8_t* t, const PortRecord* r, int64_t total, AreaSizes& a) {
  const PortPartition* e = r->partitions;
  const uint32_t rate = std::min<uint32_t>(r->partRate, 1000);
  auto area = [&](int i, const PortPartition& p) {
    t[53 + i] = static_cast<uint8_t>(p.partType);
    t[89 + i] = ReadOnlyMark(p);
  };
  // With the check on, a zero PART1 capacity gives the whole disk to PART2 (entry 1), and a PART1
  // at least as large as the disk gives the whole disk to PART1.
  if (r->part1CapacityCheck) {
    const int64_t part1 = int64_t{r->part1Capacity} * kMB;
    if (r->part1Capacity == 0) {
      area(0, e[1]);
      a.size[0] = total;
    } else if (part1 < total) {
      area(0, e[0]);
      area(1, e[1]);
      t[44] = 1;
      t[94] = 1;
      a.size[0] = part1;
      a.size[1] = RoundDownToMB(total - part1);
    } else {
      area(0, e[0]);
      a.size[0] = total;
    }
  } else if (rate != 0 && rate != 1000) {
    area(0, e[0]);
    area(1, e[1]);
    t[44] = 1;
    t[94] = 1;
    // Dividing before multiplying keeps the product small. For example, total 1000000 and rate 300
    // give a0 300000, so area 0 gets 299008 and area 1 gets round(700000), which is 698368.
    const int64_t a0 = total / 1000 * rate;
    a.size[0] = RoundDownToMB(a0);
    a.size[1] = RoundDownToMB(total - a0);
    a.start2Zero = true;
  } else {
    // Rate 1000 puts all of the disk in PART1, and rate 0 puts all of it in PART2.
    area(0, rate == 1000 ? e[0] : e[1]);
    a.size[0] = total;
  }
}

bool AreasFit(const AreaSizes& a, int64_t total) {
  int64_t used = 0;
  for (int64_t size : a.size) {
    if (size < 0) return false;
    used += size;
  }
  return used <= total && total <= std::numeric_limits<uint32_t>::max();
}

void WriteAreaBounds(uint8_t* t, const AreaSizes& a) {
  const uint32_t starts[4] = {0, static_cast<uint32_t>(a.size[0]),
                              a.start2Zero ? 0u : static_cast<uint32_t>(a.size[0] + a.size[1]), 0};
  for (int i = 0; i < 4; ++i) {
    PutBE32(t + 57 + 4 * i, starts[i]);
    // An end is the area's last sector, so size 2048 stores 2047, and an empty area stores all
    // ones.
    PutBE32(t + 73 + 4 * i, a.size[i] ? static_cast<uint32_t>(a.size[i] - 1) : kEmptyArea);
  }
}
