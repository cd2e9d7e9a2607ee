#pragma once
// Wire-side helpers for the virtual disk tests: CDB builders, a send wrapper
// and the images a host would download.
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "emulator/virtualdisk.h"

namespace disktest {

using emulator::VirtualDisk;

struct Cdb {
  uint8_t b[16] = {};
  uint32_t len;
  explicit Cdb(uint8_t op, uint32_t length = 16) : len(length) { b[0] = op; }
  Cdb& Set(int i, uint8_t v) { b[i] = v; return *this; }
  Cdb& Be16(int i, uint32_t v) { b[i] = uint8_t(v >> 8); b[i + 1] = uint8_t(v); return *this; }
  Cdb& Le16(int i, uint32_t v) { b[i] = uint8_t(v); b[i + 1] = uint8_t(v >> 8); return *this; }
  Cdb& Be32(int i, uint32_t v) { Be16(i, v >> 16); return Be16(i + 2, v & 0xFFFF); }
};

struct Reply {
  bool transport = false;
  uint32_t sense = 0;  // key << 16 | ASC << 8 | ASCQ, as the host packs it
  bool rawSenseZero = true;
  bool Good() const { return transport && sense == 0 && rawSenseZero; }
};

constexpr uint32_t kInvalidField = 0x052400;
constexpr uint32_t kInvalidOpcode = 0x052000;
constexpr uint32_t kNoMedium = 0x023A00;
constexpr uint32_t kLbaRange = 0x052100;
constexpr uint32_t kBecomingReady = 0x020401;
constexpr uint32_t kWriteProtect = 0x072700;
constexpr uint32_t kProgramFail = 0x030C00;
constexpr uint32_t kUncorrectable = 0x031100;

inline Reply Send(VirtualDisk& d, const Cdb& c, uint8_t dir = 1, uint8_t* data = nullptr,
                  uint32_t len = 0) {
  uint8_t sense[platform::kSenseBytes];
  std::memset(sense, 0xCC, sizeof sense);
  Reply r;
  r.transport = d.Execute(c.b, c.len, dir, data, len, platform::kCdbTimeoutMs, sense);
  r.sense = uint32_t(sense[2] & 0x0F) << 16 | uint32_t(sense[12]) << 8 | sense[13];
  for (uint8_t x : sense) r.rawSenseZero = r.rawSenseZero && x == 0;
  if (r.sense) r.rawSenseZero = sense[0] == 0x70;  // fixed format
  return r;
}
inline Reply In(VirtualDisk& d, const Cdb& c, std::vector<uint8_t>& buf) {
  return Send(d, c, 1, buf.data(), uint32_t(buf.size()));
}
inline Reply Out(VirtualDisk& d, const Cdb& c, std::vector<uint8_t> buf) {
  return Send(d, c, 0, buf.data(), uint32_t(buf.size()));
}

// A code image: identification text at 735, variant at 746; production images
// carry "A1000" there and a parameter table with areas.
inline std::vector<uint8_t> ScanImage(const std::string& ident = "HGFEDCBAKR3308V1",
                                      uint32_t sectors = 8) {
  std::vector<uint8_t> img(sectors * 512);
  for (size_t i = 0; i < img.size(); ++i) img[i] = uint8_t(i * 7 + 3);
  std::memcpy(img.data() + 735, ident.data(), ident.size());
  return img;
}

struct AreaSpec {
  uint32_t start, sectors;
  uint8_t readOnly = 0, type = 8;
};

inline std::vector<uint8_t> ProductionImage(const std::vector<AreaSpec>& areas,
                                            const std::string& model = "Q27V1ABCDEF",
                                            uint32_t sectors = 8) {
  std::vector<uint8_t> img = ScanImage(model + "A1000" + std::string("1.1.5\0\0\0", 8), sectors);
  uint8_t* t = img.data() + 572;
  std::memcpy(t + 16, "DUPLER  ", 8);
  std::memcpy(t + 24, "Virtual Disk    ", 16);
  t[44] = uint8_t(areas.empty() ? 0 : areas.size() - 1);
  for (int i = 0; i < 4; ++i) {
    const bool has = i < int(areas.size());
    const uint32_t start = has ? areas[i].start : 0;
    const uint32_t last = has ? areas[i].sectors - 1 : 0xFFFFFFFFu;
    for (int k = 0; k < 4; ++k) {
      t[57 + 4 * i + k] = uint8_t(start >> (24 - 8 * k));
      t[73 + 4 * i + k] = uint8_t(last >> (24 - 8 * k));
    }
    t[53 + i] = has ? areas[i].type : 8;
    t[89 + i] = has ? areas[i].readOnly : 0;
    t[93 + i] = uint8_t(has ? i : 0);
  }
  return img;
}

// The host's DownloadCode: prepare, download, read back, compare, start.
inline bool Download(VirtualDisk& d, const std::vector<uint8_t>& img) {
  const uint32_t n = uint32_t(img.size() / 512);
  if (!Send(d, Cdb(0xA4).Set(14, 5)).Good()) return false;
  if (!Out(d, Cdb(0xA2, 12).Set(7, uint8_t(n)), img).Good()) return false;
  std::vector<uint8_t> back(img.size());
  if (!In(d, Cdb(0xA3, 12).Set(7, uint8_t(n)), back).Good() || back != img) return false;
  return Send(d, Cdb(0xA4).Set(8, 1)).Good();
}

inline std::string A1(VirtualDisk& d) {
  std::vector<uint8_t> id(100);
  if (!In(d, Cdb(0xA1, 12), id).Good()) return "<failed>";
  return std::string(id.begin(), id.end()).c_str();
}

inline emulator::DiskConfig SmallConfig(int type = 5) {
  emulator::DiskConfig c;
  c.name = "t";
  c.controllerType = type;
  c.flashId = {0xEC, 0xD7, 0x94, 0x72};
  c.chips = 2;
  c.blocksPerChip = 64;
  c.pagesPerBlock = 16;
  c.sectorsPerPage = 4;
  return c;
}

}  // namespace disktest
