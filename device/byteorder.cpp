/*
 * Small standalone helpers with no shared state: byte swaps, XOR checksums, ASCII upper-casing,
 * hex digits and the index shuffle.
 */
#include "device/byteorder.h"

#include <cstdlib>
#include <utility>

#include "platform/clock.h"

uint32_t ToBE32(uint32_t v) {
  return (v >> 24) | ((v >> 8) & 0x0000FF00u) | ((v << 8) & 0x00FF0000u) | (v << 24);
}

uint16_t ToBE16(uint32_t v) {
  return static_cast<uint16_t>(((v & 0xFFu) << 8) | ((v >> 8) & 0xFFu));
}

uint8_t XorSum8(const uint8_t* bytes, uint32_t n) {
  uint8_t x = 0;
  for (uint32_t i = 0; bytes && i < n; ++i) x ^= bytes[i];
  return x;
}

uint32_t XorSum32(const uint32_t* words, uint32_t n) {
  uint32_t x = 0;
  for (uint32_t i = 0; words && i < n; ++i) x ^= words[i];
  return x;
}

int8_t ToUpperAscii(int8_t c) { return (c >= 'a' && c <= 'z') ? static_cast<int8_t>(c - 32) : c; }

char NibbleToHex(uint8_t value) {
  static const char kDigits[] = "0123456789ABCDEF";
  return kDigits[value & 0x0F];
}

void ShuffleIndices(uint32_t* indices, int32_t n) {
  if (!indices || n <= 0) return;
  for (int32_t i = 0; i < n; ++i) indices[i] = static_cast<uint32_t>(i);
  if (n < 2) return;
  // The generator is reseeded on each call, so two shuffles made at the same tick value produce
  // the same order.
  std::srand(platform::TickMs());
  for (int32_t i = 0; i < n; ++i) {
    // 15-bit draws, 0..32767, whatever the library's RAND_MAX.
    const int32_t j = (std::rand() & 0x7FFF) % (n - 1);
    std::swap(indices[j], indices[i]);
  }
}
