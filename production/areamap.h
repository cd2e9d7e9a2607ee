#pragma once
#include <cstdint>

#include "device/portrecord.h"

// The area map of the DeviceParamTable (`table` is its start) as both
// controller families build it: up to four areas of the user sectors with
// mode (44), types (53..56), starts (57..72, BE32), ends (73..88, BE32 last
// sector, all ones for an area that is not there), read-only marks (89..92)
// and order (93..96).

// Area sizes while an area map is computed (host order, signed so that a
// layout the disk cannot hold shows as a negative size instead of wrapping).
struct AreaSizes {
  int64_t size[4] = {0, 0, 0, 0};
  bool start2Zero = false;  // areaStart[2] stays 0
};

// The read-only mark of an area (89..92): the firmware knows 8 as read-only
// and 0 as writable.
constexpr uint8_t kAreaReadOnlyMark = 8;

// The mark of an area that takes the entry's flag (any non-zero PARTn_READ_ONLY).
uint8_t ReadOnlyMark(const PortPartition& p);

// Sectors rounded down to whole MB (2048 sectors).
int64_t RoundDownToMB(int64_t sectors);

// The normal disk (disk type 0; entry 0 = PART1, entry 1 = PART2) over
// `total` user sectors: types, read-only marks, mode and order into the
// table, the sizes into a. PART_RATE above 1000 counts as 1000.
void BuildNormalAreaMap(uint8_t* table, const PortRecord* record, int64_t total, AreaSizes& a);

// True when no size is negative, together they lie inside total, and total
// fits the table's 32-bit fields.
bool AreasFit(const AreaSizes& a, int64_t total);

// The ending every layout shares: starts 0, A0, A0 + A1 (or 0), 0 and the
// ends, an empty area marked all ones.
void WriteAreaBounds(uint8_t* table, const AreaSizes& a);
