#pragma once
#include <cstdint>

// Multi-byte fields of vendor commands and of the tables written to the device
// are big-endian; the host is little-endian. Applying either swap twice gives
// the value back.
uint32_t ToBE32(uint32_t value);
uint16_t ToBE16(uint32_t value);  // only the low 16 bits count

uint8_t XorSum8(const uint8_t* bytes, uint32_t n);     // 0 for n = 0
uint32_t XorSum32(const uint32_t* words, uint32_t n);  // 0 for n = 0

int8_t ToUpperAscii(int8_t c);    // 'a'..'z' only; every other value unchanged
char NibbleToHex(uint8_t value);  // low four bits as '0'..'9', 'A'..'F'

// Fills indices with 0..n-1 and shuffles it with the C runtime generator,
// seeded from the millisecond tick. The partner of element i is drawn from
// 0..n-2, so the last element only moves as element i itself. n below 2 leaves
// the identity (nothing to shuffle, and the draw would divide by zero).
void ShuffleIndices(uint32_t* indices, int32_t n);
