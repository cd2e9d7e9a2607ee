/*
 * Gives 15-bit draws, either from an injected source or from its own linear congruential state,
 * and builds on them a range in steps of 0.0001, a byte permutation and a drawn index or element.
 * RandomPermutation reseeds from the clock before it draws; the other methods keep the current
 * state.
 */
#include "firstfamily/randnum.h"

#include <cmath>
#include <cstring>
#include <utility>

#include "platform/clock.h"

CRandNum::CRandNum() = default;
CRandNum::CRandNum(Source source) : source_(std::move(source)) {}
CRandNum::~CRandNum() = default;

// A linear congruential step; a draw is bits 16..30 of the state.
uint32_t CRandNum::Draw() {
  if (source_) return source_() & 0x7FFF;
  state_ = state_ * 214013u + 2531011u;
  return (state_ >> 16) & 0x7FFF;
}

// Two 15-bit draws multiply to at most 32767^2, below 2^31: the product never
// turns negative, so the result stays in [lo, hi).
double CRandNum::RandomRange(double lo, double hi) {
  const double scaledLo = std::trunc(lo * 10000.0), scaledHi = std::trunc(hi * 10000.0);
  constexpr double kMax = 2147483647.0, kMin = -2147483648.0;
  if (!(scaledLo >= kMin && scaledLo <= kMax && scaledHi >= kMin && scaledHi <= kMax)) return lo;
  const int64_t a = static_cast<int64_t>(scaledLo), b = static_cast<int64_t>(scaledHi);
  if (b <= a) return lo;
  const int64_t r = int64_t{Draw()} * int64_t{Draw()};
  return static_cast<double>(r % (b - a) + a) / 10000.0;
}

int CRandNum::RandomPermutation(uint8_t base, uint32_t n, uint8_t* out) {
  if (n > 256) return 0;
  if (n && !out) return 0;
  Seed(platform::TickMs());
  uint8_t list[256];
  for (uint32_t i = 0; i < n; ++i) list[i] = static_cast<uint8_t>(base + i);
  for (uint32_t k = 0; k < n; ++k) {
    const uint32_t left = n - k;
    // RandomRange(0, 3) gives a = 0 and b = 30000, so r % 30000 / 10000 lies in 0 to 2.9999, and
    // truncating it yields an index of 0, 1 or 2.
    uint32_t j = static_cast<uint32_t>(RandomRange(0, left));
    if (j >= left) j = left - 1;
    out[k] = list[j];
    // Closes the gap over the taken entry, so list[0..left-2] holds exactly the values not yet
    // drawn.
    std::memmove(list + j, list + j + 1, left - j - 1);
  }
  return 1;
}

uint32_t CRandNum::RandomIndex(const uint8_t*, uint32_t count) {
  if (count == 0) return 0;
  const uint32_t i = static_cast<uint32_t>(RandomRange(0, count));
  return i < count ? i : count - 1;
}

uint8_t CRandNum::RandomElement(uint32_t n, const uint8_t* array) {
  if (n == 0 || !array) return 0;
  return array[RandomIndex(array, n)];
}
