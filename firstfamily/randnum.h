#pragma once
#include <cstdint>
#include <functional>

// Random numbers of the first family's stress scans. It draws from a generator
// of its own (15-bit draws, 0..32767), so that a worker never reseeds the
// generator the vendor commands or another worker use. Tests inject the draws.
class CRandNum {
 public:
  using Source = std::function<uint32_t()>;  // one draw, 0..32767

  CRandNum();
  explicit CRandNum(Source source);
  virtual ~CRandNum();

  // A number in [lo, hi) in steps of 0.0001. hi not above lo, or lo or hi
  // whose ten-thousandfold leaves the 32-bit range, gives lo.
  double RandomRange(double lo, double hi);
  // out[0..n-1] = base, base + 1, ..., base + n - 1 (bytes) in a drawn order;
  // the generator is seeded from the clock first. 0 for n above 256.
  int RandomPermutation(uint8_t base, uint32_t n, uint8_t* out);
  // A drawn index 0..count - 1; 0 when count is 0.
  uint32_t RandomIndex(const uint8_t* array, uint32_t count);
  // array[drawn index below n]; 0 (nothing read) when n is 0.
  uint8_t RandomElement(uint32_t n, const uint8_t* array);

  // One draw, 0..32767.
  uint32_t Draw();
  // Seeds the own generator (an injected source ignores it).
  void Seed(uint32_t seed) { state_ = seed; }

 private:
  Source source_;
  uint32_t state_ = 1;
};
