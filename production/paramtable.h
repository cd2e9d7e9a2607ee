#pragma once
#include <cstdint>

#include "device/portrecord.h"

// Fields of the code image's DeviceParamTable (code byte 572) that both
// controller families fill alike, and the two small things both families make
// for it: a random serial and the password sector. `table` is the start of
// the DeviceParamTable.

// The area fields as a production starts them: types (53..56) 8; mode (44),
// starts, ends, read-only marks, order and flags (57..100) 0.
void InitAreaFields(uint8_t* table);

// USB vendor and product ids (4, 6; little-endian), the SCSI inquiry texts
// (16..39: vendor at most 8, product at most 16 characters, blank-padded and
// never terminated), the LED pairs (busy 45, 46; idle 47, 48) and the fixed
// word 0x00C80000 at 49.
void FillIdentityFields(uint8_t* table, const PortRecord* record);

// LED setting -> the two bytes the firmware blinks with: 1 -> 3, 3; 2 -> 15,
// 15; 3 -> 50, 50; 4 -> 100, 0; any other -> 0, 100.
void LedPair(uint8_t setting, uint8_t* out2);

// 16 upper-case hex digits from the low nibbles of a new GUID. false when no
// GUID can be had (out16 is then not to be used).
bool RandomHexSerial(char* out16);

// The password sector: the first 24 bytes of PASS_WORD encrypted under
// themselves (two keys, bytes 0..15) into bytes 0..23, bytes 24..511 zero.
// false when the cipher refuses.
bool BuildPasswordSector(const PortRecord* record, uint8_t* sector512);
