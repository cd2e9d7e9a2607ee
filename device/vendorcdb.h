#pragma once
#include <cstdint>
#include <cstdlib>

// CDB building blocks shared by the vendor command sets of both families.
namespace vendorcdb {

struct Cdb {
  uint8_t b[16] = {};
  explicit Cdb(uint8_t opcode) { b[0] = opcode; }
  void Be32(int at, uint32_t v) {
    b[at] = static_cast<uint8_t>(v >> 24);
    b[at + 1] = static_cast<uint8_t>(v >> 16);
    b[at + 2] = static_cast<uint8_t>(v >> 8);
    b[at + 3] = static_cast<uint8_t>(v);
  }
  void Be16(int at, uint32_t v) {
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v);
  }
  void Le16(int at, uint32_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
  }
  void Le32(int at, uint32_t v) {
    Le16(at, v);
    Le16(at + 2, v >> 16);
  }
  // The seed goes big-endian at 13..16; the CDB ends at 15, so its low byte
  // never travels.
  void Seed(uint32_t seed) {
    b[13] = static_cast<uint8_t>(seed >> 24);
    b[14] = static_cast<uint8_t>(seed >> 16);
    b[15] = static_cast<uint8_t>(seed >> 8);
  }
  void Marker() {
    b[9] = 0xAB;
    b[10] = 0xAB;
  }
};

// The mode-dependent marker, stored little-endian in CDB bytes 9..12.
inline uint32_t ModeMarker(uint8_t mode) {
  switch (mode) {
    case 1:
      return 0x0100ABABu;
    case 2:
      return 0x0001ABABu;
    case 3:
      return 0x0002ABABu;
    case 4:
      return 0x000000ABu;
    default:
      return 0x0000ABABu;
  }
}

inline uint8_t RandomByte() { return static_cast<uint8_t>(std::rand() & 0xFF); }

// Four draws of the C runtime generator, one byte each, low byte first.
inline uint32_t RandomSeed() {
  uint32_t seed = 0;
  for (int i = 0; i < 4; ++i) seed |= static_cast<uint32_t>(RandomByte()) << (8 * i);
  return seed;
}

}  // namespace vendorcdb
