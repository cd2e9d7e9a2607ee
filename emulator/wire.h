#pragma once
#include <cstdint>
#include <cstring>

namespace emulator {

// Sense key, ASC and ASCQ of one answer; all zero = GOOD.
struct Sense {
  uint8_t key = 0;
  uint8_t asc = 0;
  uint8_t ascq = 0;
  bool Good() const { return key == 0 && asc == 0 && ascq == 0; }
};

namespace sense {
constexpr Sense kGood{};
constexpr Sense kInvalidOpcode{0x05, 0x20, 0x00};   // also "not valid in this state"
constexpr Sense kInvalidField{0x05, 0x24, 0x00};    // CDB byte, marker, chip, address, data length
constexpr Sense kCommandSequence{0x05, 0x2C, 0x00}; // a parameter the command needs was not sent since the code started
constexpr Sense kLbaOutOfRange{0x05, 0x21, 0x00};
constexpr Sense kNoMedium{0x02, 0x3A, 0x00};
constexpr Sense kBecomingReady{0x02, 0x04, 0x01};
constexpr Sense kWriteProtected{0x07, 0x27, 0x00};
constexpr Sense kProgramFail{0x03, 0x0C, 0x00};
constexpr Sense kUncorrectable{0x03, 0x11, 0x00};
constexpr Sense kInternal{0x04, 0x44, 0x00};
}  // namespace sense

// The device's own limit on one data phase (the controller's transfer buffer).
constexpr uint32_t kMaxTransferBytes = 135168;

// One command as it reaches the device.
struct Request {
  const uint8_t* cdb = nullptr;
  uint32_t cdbLen = 0;
  uint8_t dir = 1;
  uint8_t* data = nullptr;
  uint32_t dataLen = 0;

  uint8_t B(uint32_t i) const { return i < cdbLen ? cdb[i] : 0; }
  uint16_t Be16(uint32_t i) const { return uint16_t(B(i) << 8 | B(i + 1)); }
  uint16_t Le16(uint32_t i) const { return uint16_t(B(i) | B(i + 1) << 8); }
  uint32_t Be32(uint32_t i) const {
    return uint32_t(B(i)) << 24 | uint32_t(B(i + 1)) << 16 | uint32_t(B(i + 2)) << 8 | B(i + 3);
  }
  // True when every CDB byte in [from, to] is zero.
  bool Zero(uint32_t from, uint32_t to) const {
    for (uint32_t i = from; i <= to; ++i)
      if (B(i) != 0) return false;
    return true;
  }
  bool In() const { return dir == 1; }
  bool Out() const { return dir == 0; }
  bool NoData() const { return dataLen == 0; }
};

inline uint32_t LoadBe32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline void StoreBe32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24); p[1] = uint8_t(v >> 16); p[2] = uint8_t(v >> 8); p[3] = uint8_t(v);
}

}  // namespace emulator
