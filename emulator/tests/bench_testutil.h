#pragma once
// Small helpers shared by the bench tests.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "emulator/diskconfig.h"
#include "platform/rawdisks.h"

namespace benchtest {

// A small disk of the given model; a unique ROM signature lets a test tell
// from the wire which disk answered.
inline emulator::DiskConfig SmallDisk(const std::string& model, int type, const std::string& rom,
                                      uint8_t idByte = 0xF1) {
  emulator::DiskConfig c;
  c.name = rom;
  c.model = model;
  c.controllerType = type;
  c.flashId = {0xEC, idByte, 0x00, 0x95};
  c.chips = 1;
  c.blocksPerChip = 64;
  c.pagesPerBlock = 16;
  c.sectorsPerPage = 4;
  c.romSignature = rom;
  return c;
}

struct Answer {
  bool transport = false;
  uint32_t senseCode = 0;  // key << 16 | ASC << 8 | ASCQ
  std::vector<uint8_t> data;
};

inline Answer Send(platform::RawDisks& disks, platform::DiskHandle h, std::vector<uint8_t> cdb,
                   uint8_t dir, std::vector<uint8_t> data) {
  Answer a;
  uint8_t sense[platform::kSenseBytes];
  a.data = std::move(data);
  a.transport = disks.SendCdb(h, cdb.data(), static_cast<uint32_t>(cdb.size()), dir,
                              a.data.empty() ? nullptr : a.data.data(),
                              static_cast<uint32_t>(a.data.size()), platform::kCdbTimeoutMs, sense);
  a.senseCode = uint32_t(sense[2] & 0x0F) << 16 | uint32_t(sense[12]) << 8 | sense[13];
  return a;
}

// 0xA1: the 100-byte identification block.
inline Answer ReadId(platform::RawDisks& disks, platform::DiskHandle h) {
  std::vector<uint8_t> cdb(12, 0);
  cdb[0] = 0xA1;
  return Send(disks, h, cdb, platform::kDataIn, std::vector<uint8_t>(100, 0));
}

inline std::string IdText(const Answer& a, size_t n) {
  std::string s(a.data.begin(), a.data.begin() + static_cast<long>(std::min(n, a.data.size())));
  return s.substr(0, s.find('\0'));
}

}  // namespace benchtest
