/*
 * Drives CRandNum from a scripted source to check the arithmetic of its range, index, element and
 * permutation methods, and checks that its default source leaves the C library's rand state alone.
 */
#include "firstfamily/randnum.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <vector>

namespace {

// Draws the test hands out in turn, counted.
struct Draws {
  std::vector<uint32_t> values;
  size_t next = 0;
  CRandNum::Source Source() {
    // Cycles through values by modulo, so {3, 5} yields 3, 5, 3, 5, and next counts every draw
    // taken.
    return [this] { return values[next++ % values.size()]; };
  }
};

TEST(CRandNum, RangeTakesTwoDrawsAsANonNegativeProduct) {
  Draws d{{32767}};
  CRandNum r(d.Source());
  // 32767 x 32767 = 1073676289; mod 30000 = 6289.
  EXPECT_DOUBLE_EQ(r.RandomRange(0, 3), 0.6289);
  // The same 6289 divided by 10000 gives index 0 of 3.
  EXPECT_EQ(r.RandomIndex(nullptr, 3), 0u);
  Draws small{{3, 5}};
  CRandNum s(small.Source());
  EXPECT_DOUBLE_EQ(s.RandomRange(1.5, 2.0), 1.5015);  // (15 mod 5000 + 15000) / 10000
  // The cycle restarts at 3 and 5, so the product is 15 again: 15 mod 10000, divided by 10000, is
  // 0.0015.
  EXPECT_DOUBLE_EQ(s.RandomRange(0, 1), 0.0015);
}

TEST(CRandNum, EmptyRangesAndCountsDrawNothing) {
  Draws d{{7}};
  CRandNum r(d.Source());
  EXPECT_DOUBLE_EQ(r.RandomRange(1, 1), 1.0);
  EXPECT_DOUBLE_EQ(r.RandomRange(2, 1), 2.0);
  // 300000 x 10000 leaves the 32-bit range: refused.
  EXPECT_DOUBLE_EQ(r.RandomRange(5, 300000), 5.0);
  EXPECT_DOUBLE_EQ(r.RandomRange(-300000, 0), -300000.0);
  EXPECT_EQ(r.RandomIndex(nullptr, 0), 0u);
  EXPECT_EQ(r.RandomElement(0, nullptr), 0);
  // No call above took a draw.
  EXPECT_EQ(d.next, 0u);
  const uint8_t bytes[] = {9, 8, 7};
  Draws hundred{{100}};
  CRandNum h(hundred.Source());
  EXPECT_EQ(h.RandomElement(3, bytes), 8);  // 10000 mod 30000 -> index 1
}

TEST(CRandNum, PermutationTakesEachValueOnce) {
  Draws hundred{{100}};
  CRandNum h(hundred.Source());
  uint8_t out[3] = {};
  // r = 10000: index 1 of 3, index 1 of 2, index 0 of 1.
  ASSERT_EQ(h.RandomPermutation(10, 3, out), 1);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 3), (std::vector<uint8_t>{11, 12, 10}));

  CRandNum r;
  for (uint8_t base : {uint8_t{0}, uint8_t{7}}) {
    uint8_t all[256];
    ASSERT_EQ(r.RandomPermutation(base, 256, all), 1);
    // 256 distinct bytes means every byte value appears exactly once.
    EXPECT_EQ(std::set<uint8_t>(all, all + 256).size(), 256u);
  }
  uint8_t big[257] = {};
  EXPECT_EQ(r.RandomPermutation(0, 257, big), 0);
  // A count of 0 succeeds even with a null output.
  EXPECT_EQ(r.RandomPermutation(0, 0, nullptr), 1);
}

TEST(CRandNum, LeavesTheSharedGeneratorAlone) {
  std::srand(42);
  const int expected = std::rand();
  std::srand(42);
  CRandNum r;
  uint8_t out[200];
  ASSERT_EQ(r.RandomPermutation(0, 200, out), 1);
  // rand() still yields the first value after seed 42, so the permutation above never called it.
  EXPECT_EQ(std::rand(), expected);
}

}  // namespace
