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

constexpr uint32_t kSector = 512;

// Bytes rounded up to whole sectors.
inline uint32_t WholeSectors(uint32_t bytes) { return (bytes + kSector - 1) / kSector * kSector; }

// Page program: byte 1 chip, byte 7 = 1 only for flag 1, the marker, and n + 4
// little-endian at 11..12.
inline Cdb PageWrite(uint8_t opcode, uint32_t address, uint8_t chip, uint8_t byte6, uint32_t n,
                     uint8_t flag) {
  Cdb c(opcode);
  c.b[1] = chip;
  c.Be32(2, address);
  c.b[6] = byte6;
  c.b[7] = flag == 1 ? 1 : 0;
  c.Marker();
  c.Le16(11, n + 4);
  return c;
}

// Page program with a random seed, then random bytes 7 and 8 (in that order of
// draws).
inline Cdb RandomPageWrite(uint8_t opcode, uint32_t address, uint8_t byte6) {
  Cdb c(opcode);
  c.b[1] = 1;
  c.Be32(2, address);
  c.b[6] = byte6;
  c.Seed(RandomSeed());
  c.b[7] = RandomByte();
  c.b[8] = RandomByte();
  c.Marker();
  return c;
}

// Sector transfers: byte 1, address, byte 6 and the count at 7..8; where the
// value goes is up to the command.
inline Cdb Sectors(uint8_t opcode, uint32_t address, uint16_t count, uint8_t byte1, uint8_t byte6) {
  Cdb c(opcode);
  c.b[1] = byte1;
  c.Be32(2, address);
  c.b[6] = byte6;
  c.Be16(7, count);
  return c;
}

// The first family's sector layout: only the value's high 16 bits travel.
inline Cdb FirstFamilySectors(uint8_t opcode, uint32_t address, uint16_t count, uint8_t byte1,
                              uint8_t byte6, uint32_t value) {
  Cdb c = Sectors(opcode, address, count, byte1, byte6);
  c.Be16(9, value >> 16);
  return c;
}

// Reads of a byte count (scan results): address, byte 6, length at 7..8.
inline Cdb DataRead(uint8_t opcode, uint32_t address, uint16_t length, uint8_t byte6) {
  Cdb c(opcode);
  c.Be32(2, address);
  c.b[6] = byte6;
  c.Be16(7, length);
  return c;
}

}  // namespace vendorcdb
