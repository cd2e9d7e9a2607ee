/*
 * Implements DES one bit per byte: Unpack spreads each 8-byte block into 64 one-byte bits, the
 * tables permute them, 16 Feistel rounds run in Block, and Pack gathers the bits back. SetKey
 * fills keyBytes, subkeys1 and, for long keys, subkeys2 through RoundKeys, and sets twoKey. Run
 * calls SetKey and then Block on each 8-byte chunk, adding the second-key pass when twoKey is set.
 * The numbering_ fixed at construction rules the bit order in Unpack and Pack and the S-box output
 * order in Block, so all three always agree.
 */
#include "production/des_c.h"

#include <cstring>

namespace {

// FIPS 46-3 tables, bit positions counted from 1.
constexpr uint8_t kIP[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                             62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                             57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                             61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};
constexpr uint8_t kFP[64] = {40, 8, 48, 16, 56, 24, 64, 32, 39, 7, 47, 15, 55, 23, 63, 31,
                             38, 6, 46, 14, 54, 22, 62, 30, 37, 5, 45, 13, 53, 21, 61, 29,
                             36, 4, 44, 12, 52, 20, 60, 28, 35, 3, 43, 11, 51, 19, 59, 27,
                             34, 2, 42, 10, 50, 18, 58, 26, 33, 1, 41, 9,  49, 17, 57, 25};
// kE widens a 32-bit half to the 48 bits that are mixed with a round key. kP reorders the 32 S-box
// output bits, and kFP is applied last in Block.
constexpr uint8_t kE[48] = {32, 1,  2,  3,  4,  5,  4,  5,  6,  7,  8,  9,  8,  9,  10, 11,
                            12, 13, 12, 13, 14, 15, 16, 17, 16, 17, 18, 19, 20, 21, 20, 21,
                            22, 23, 24, 25, 24, 25, 26, 27, 28, 29, 28, 29, 30, 31, 32, 1};
constexpr uint8_t kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                            2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};
// kPC1 picks 56 of the 64 key bits as the C and D halves. kPC2 picks the 48 bits of each round key
// from them.
constexpr uint8_t kPC1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                              10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                              63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                              14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};
constexpr uint8_t kPC2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                              26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                              51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};
// The shifts add up to 28 (four 1s and twelve 2s), so after round 16 both 28-bit halves are back
// where PC1 left them.
constexpr uint8_t kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};
// Each box holds 4 rows of 16 values, read at 16 * row + column. For example, the six bits
// 1,0,1,1,0,1 give row 2*1+1 = 3 and column 0+4+2+0 = 6, which is entry 54.
constexpr uint8_t kS[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8, 3, 10, 6, 12, 5,  9,  0,  7,  0,  15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5, 3, 8,  4, 1,  14, 8,  13, 6,  2,  11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2, 4, 9,  1, 7,  5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4, 9,  7,  2, 13, 12, 0,  5,  10, 3,  13, 4,  7, 15, 2,
     8,  14, 12, 0,  1,  10, 6,  9, 11, 5,  0, 14, 7,  11, 10, 4,  13, 1,  5,  8, 12, 6,
     9,  3,  2,  15, 13, 8,  10, 1, 3,  15, 4, 2,  11, 6,  7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7, 11, 4,  2,  8,  13, 7, 0,  9, 3, 4,
     6,  10, 2,  8,  5, 14, 12, 11, 15, 1,  13, 6, 4,  9,  8,  15, 3,  0, 11, 1, 2, 12,
     5,  10, 14, 7,  1, 10, 13, 0,  6,  9,  8,  7, 4,  15, 14, 3,  11, 5, 2,  12},
    {7, 13, 14, 3, 0, 6,  9, 10, 1,  2, 8,  5, 11, 12, 4,  15, 13, 8,  11, 5, 6, 15,
     0, 3,  4,  7, 2, 12, 1, 10, 14, 9, 10, 6, 9,  0,  12, 11, 7,  13, 15, 1, 3, 14,
     5, 2,  8,  4, 3, 15, 0, 6,  10, 1, 13, 8, 9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4, 1,  7,  10, 11, 6, 8, 5,  3, 15, 13, 0,  14, 9,  14, 11, 2,  12, 4,  7,
     13, 1,  5, 0,  15, 10, 3,  9, 8, 6,  4, 2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,
     6,  3,  0, 14, 11, 8,  12, 7, 1, 14, 2, 13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9,  2,  6, 8,  0, 13, 3,  4,  14, 7,  5, 11, 10, 15, 4, 2, 7, 12,
     9,  5,  6,  1,  13, 14, 0, 11, 3, 8,  9,  14, 15, 5,  2, 8,  12, 3,  7, 0, 4, 10,
     1,  13, 11, 6,  4,  3,  2, 12, 9, 5,  15, 10, 11, 14, 1, 7,  6,  0,  8, 13},
    {4, 11, 2,  14, 15, 0,  8,  13, 3, 12, 9,  7, 5,  10, 6,  1,  13, 0,  11, 7,  4, 9,
     1, 10, 14, 3,  5,  12, 2,  15, 8, 6,  1,  4, 11, 13, 12, 3,  7,  14, 10, 15, 6, 8,
     0, 5,  9,  2,  6,  11, 13, 8,  1, 4,  10, 7, 9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2, 8,  4, 6, 15, 11, 1,  10, 9,  3, 14, 5,  0,  12, 7,  1,  15, 13, 8, 10, 3,
     7,  4, 12, 5, 6, 11, 0,  14, 9,  2,  7, 11, 4,  1,  9,  12, 14, 2,  0,  6, 10, 13,
     15, 3, 5,  8, 2, 1,  14, 7,  4,  10, 8, 13, 15, 12, 9,  0,  3,  5,  6,  11}};

template <size_t N>
void Permute(const uint8_t* in, const uint8_t (&table)[N], uint8_t* out) {
  // Entries count from 1, so 1 is subtracted. The output length is the table's N, not the input's:
  // kPC1 reads 64 bits and yields 56.
  for (size_t i = 0; i < N; ++i) out[i] = in[table[i] - 1];
}

}  // namespace

DES_C::DES_C(Numbering numbering) : numbering_(numbering) {
  std::memset(subkeys1, 0, sizeof subkeys1);
  std::memset(subkeys2, 0, sizeof subkeys2);
  std::memset(keyBytes, 0, sizeof keyBytes);
}

DES_C::~DES_C() = default;

// For example, byte 0 = 0x01 sets bits64[0] under kSystem but bits64[7] under kStandard.
void DES_C::Unpack(const uint8_t* bytes8, uint8_t* bits64) const {
  const bool standard = numbering_ == Numbering::kStandard;
  for (int k = 0; k < 64; ++k) {
    const int bit = standard ? 7 - k % 8 : k % 8;
    bits64[k] = (bytes8[k / 8] >> bit) & 1;
  }
}

void DES_C::Pack(const uint8_t* bits64, uint8_t* bytes8) const {
  const bool standard = numbering_ == Numbering::kStandard;
  // Pack only ORs bits in, so the bytes must start at zero.
  std::memset(bytes8, 0, 8);
  for (int k = 0; k < 64; ++k) {
    const int bit = standard ? 7 - k % 8 : k % 8;
    bytes8[k / 8] = static_cast<uint8_t>(bytes8[k / 8] | (bits64[k] << bit));
  }
}

void DES_C::RoundKeys(const uint8_t* key8, uint8_t (*out)[48]) const {
  uint8_t bits[64];
  uint8_t cd[56];
  Unpack(key8, bits);
  Permute(bits, kPC1, cd);
  for (int round = 0; round < 16; ++round) {
    for (int s = 0; s < kShifts[round]; ++s) {
      // Both 28-bit halves rotate left by one.
      const uint8_t c0 = cd[0], d0 = cd[28];
      // memmove, because the source and target ranges overlap.
      std::memmove(cd, cd + 1, 27);
      cd[27] = c0;
      std::memmove(cd + 28, cd + 29, 27);
      cd[55] = d0;
    }
    Permute(cd, kPC2, out[round]);
  }
}

void DES_C::SetKey(const uint8_t* key, uint32_t keyLength) {
  // Clearing first means a key shorter than 16 bytes is zero-padded and no byte of an earlier key
  // is left behind. For example, keyLength 12 copies 12 bytes, keeps bytes 12..15 zero and sets
  // twoKey.
  std::memset(keyBytes, 0, sizeof keyBytes);
  if (key) std::memcpy(keyBytes, key, keyLength < 16 ? keyLength : 16);
  RoundKeys(keyBytes, subkeys1);
  // A key of exactly 8 bytes stays single-key.
  twoKey = keyLength >= 9 ? 1 : 0;
  if (twoKey) RoundKeys(keyBytes + 8, subkeys2);
}

void DES_C::Block(uint8_t* out8, const uint8_t* in8, const uint8_t (*subkeys)[48],
                  bool decrypt) const {
  const bool standard = numbering_ == Numbering::kStandard;
  uint8_t bits[64], lr[64];
  // The input is fully unpacked before out8 is written, so out8 may be the same buffer as in8.
  Unpack(in8, bits);
  Permute(bits, kIP, lr);
  uint8_t* l = lr;
  uint8_t* r = lr + 32;
  for (int round = 0; round < 16; ++round) {
    // Decryption takes the same round keys in reverse order.
    const uint8_t* key = subkeys[decrypt ? 15 - round : round];
    uint8_t x[48], s[32], f[32];
    Permute(r, kE, x);
    for (int i = 0; i < 48; ++i) x[i] ^= key[i];
    for (int box = 0; box < 8; ++box) {
      const uint8_t* b = x + 6 * box;
      const int row = 2 * b[0] + b[5];
      const int col = 8 * b[1] + 4 * b[2] + 2 * b[3] + b[4];
      const uint8_t v = kS[box][16 * row + col];
      // kStandard places the 4-bit value most significant bit first; kSystem places it least
      // significant bit first.
      for (int j = 0; j < 4; ++j) s[4 * box + j] = (v >> (standard ? 3 - j : j)) & 1;
    }
    Permute(s, kP, f);
    for (int i = 0; i < 32; ++i) {
      // next is taken before l is overwritten: the new l is the old r, and the new r is the old l
      // XOR f(old r).
      const uint8_t next = l[i] ^ f[i];
      l[i] = r[i];
      r[i] = next;
    }
  }
  // The halves are joined R, L before the final permutation.
  uint8_t rl[64];
  // Joining r before l undoes the swap made by the last round.
  std::memcpy(rl, r, 32);
  std::memcpy(rl + 32, l, 32);
  Permute(rl, kFP, bits);
  Pack(bits, out8);
}

int DES_C::Run(uint8_t* out, const uint8_t* in, uint32_t length, const uint8_t* key,
               uint32_t keyLength, bool decrypt) {
  if (!out || !in || !key || length == 0) return 0;
  SetKey(key, keyLength);
  for (uint32_t at = 0; at < length; at += 8) {
    // For example, length 20 gives chunks at 0, 8 and 16 of 8, 8 and 4 bytes, and the last one is
    // padded with four zero bytes.
    const uint32_t n = length - at < 8 ? length - at : 8;
    uint8_t block[8] = {};
    std::memcpy(block, in + at, n);
    Block(block, block, subkeys1, decrypt);
    if (twoKey) {
      // With two keys, encryption runs E(k1), D(k2), E(k1) and decryption runs D(k1), E(k2),
      // D(k1), so each undoes the other.
      Block(block, block, subkeys2, !decrypt);
      Block(block, block, subkeys1, decrypt);
    }
    // Only n bytes are written back, so a partial chunk never writes past out.
    std::memcpy(out + at, block, n);
  }
  return 1;
}
