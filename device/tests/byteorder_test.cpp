/*
 * Checks the byte-order, checksum, character and shuffle helpers against fixed inputs: swaps that
 * reverse byte order, XOR sums that are 0 for no input, upper-casing that touches only ASCII
 * letters, hex digits taken from the low nibble, and a shuffle that stays a permutation of 0..n-1.
 */
#include "device/byteorder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

TEST(ByteOrder, Swaps) {
  const uint8_t mem[4] = {1, 2, 3, 4};
  uint32_t v;
  std::memcpy(&v, mem, 4);
  const uint32_t be = ToBE32(v);
  uint8_t out[4];
  std::memcpy(out, &be, 4);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{4, 3, 2, 1}));
  // Swapping twice gives the value back whatever the host's byte order.
  EXPECT_EQ(ToBE32(ToBE32(0xDEADBEEFu)), 0xDEADBEEFu);
  EXPECT_EQ(ToBE16(0x1234), 0x3412);
  EXPECT_EQ(ToBE16(0xABCD1234u), 0x3412);  // bits above 16 ignored
}

TEST(ByteOrder, Checksums) {
  const uint8_t abc[] = {'a', 'b', 'c'};
  // 'a' ^ 'b' ^ 'c' is 0x61 ^ 0x62 ^ 0x63: 0x61 ^ 0x62 = 0x03, then 0x03 ^ 0x63 = 0x60.
  EXPECT_EQ(XorSum8(abc, 3), 0x60);
  EXPECT_EQ(XorSum8(abc, 0), 0);
  const uint32_t words[] = {0xF0F0F0F0u, 0x0FF00FF0u, 0x1u};
  // 0xF0F0F0F0 ^ 0x0FF00FF0 = 0xFF00FF00, and ^ 0x1 gives 0xFF00FF01.
  EXPECT_EQ(XorSum32(words, 3), 0xFF00FF01u);
  EXPECT_EQ(XorSum32(words, 0), 0u);
}

TEST(ByteOrder, Characters) {
  struct Case {
    int8_t in;
    int8_t out;
  } cases[] = {{'a', 'A'},   {'z', 'Z'},   {'A', 'A'},
               {0x7B, 0x7B}, {0x60, 0x60}, {static_cast<int8_t>(0xE4), static_cast<int8_t>(0xE4)},
               {'5', '5'}};
  // Only 'a'..'z' change: 0x60 and 0x7B sit just outside that range, and 0xE4 is negative as
  // int8_t and comes back unchanged.
  for (const auto& c : cases) EXPECT_EQ(ToUpperAscii(c.in), c.out) << int(c.in);
  EXPECT_EQ(NibbleToHex(0x3C), 'C');
  EXPECT_EQ(NibbleToHex(0x09), '9');
  // Only the low nibble counts: 0xFA gives 'A' just as 0x3C gives 'C'.
  EXPECT_EQ(NibbleToHex(0xFA), 'A');
}

TEST(ByteOrder, ShuffleIsAPermutationThatNeverPicksTheLastAsPartner) {
  uint32_t two[2] = {7, 7};
  ShuffleIndices(two, 2);
  // With two entries the only allowed result is the swap, and both old values 7 are overwritten.
  EXPECT_EQ(two[0], 1u);
  EXPECT_EQ(two[1], 0u);

  std::vector<uint32_t> many(1000);
  ShuffleIndices(many.data(), 1000);
  std::vector<uint32_t> sorted = many;
  std::sort(sorted.begin(), sorted.end());
  for (uint32_t i = 0; i < 1000; ++i) ASSERT_EQ(sorted[i], i);

  // n below 2: no division by zero and nothing written outside the array.
  uint32_t guard[3] = {0xAA, 0xBB, 0xCC};
  ShuffleIndices(guard + 1, 1);
  EXPECT_EQ(guard[0], 0xAAu);
  EXPECT_EQ(guard[1], 0u);
  EXPECT_EQ(guard[2], 0xCCu);
  ShuffleIndices(guard + 1, 0);
  ShuffleIndices(guard + 1, -5);
  EXPECT_EQ(guard[0], 0xAAu);
  EXPECT_EQ(guard[2], 0xCCu);
}
