#pragma once
// Wire-side helpers for the virtual disk tests: CDB builders, a send wrapper
// and the images a host would download.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "emulator/faultplan.h"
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

// A fault on the n-th command of an opcode (-1: any), optionally only at a
// CDB address (bytes 2..5).
inline emulator::Fault FaultOn(int opcode, uint32_t nth,
                               emulator::Fault::Kind kind = emulator::Fault::Kind::kFail,
                               int64_t address = -1) {
  emulator::Fault f;
  f.kind = kind;
  f.opcode = opcode;
  f.nth = nth;
  f.address = address;
  return f;
}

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

inline void PutBe32(uint8_t* p, uint32_t x) {
  for (int k = 0; k < 4; ++k) p[k] = uint8_t(x >> (24 - 8 * k));
}
inline void PutLe32(uint8_t* p, uint32_t x) {
  for (int k = 0; k < 4; ++k) p[k] = uint8_t(x >> (8 * k));
}
inline uint8_t Xor(const uint8_t* p, size_t n) {
  uint8_t x = 0;
  while (n--) x ^= *p++;
  return x;
}

// A production image whose table presents `areas`, with `capacity` user
// sectors (0: up to the end of the last area) of blocks of `pages` usable
// pages of `spp` sectors, and a bad-block table at (tableChip, tablePage);
// the chip 0xFF names none.
inline std::vector<uint8_t> ProductionImage(const std::vector<AreaSpec>& areas,
                                            const std::string& model = "Q27V1ABCDEF",
                                            uint32_t sectors = 8, uint32_t capacity = 0,
                                            uint8_t tableChip = 0xFF, uint32_t tablePage = 0,
                                            uint8_t pages = 16, uint8_t spp = 4) {
  std::vector<uint8_t> img = ScanImage(model + "A1000" + std::string("1.1.5\0\0\0", 8), sectors);
  if (!capacity)
    for (const AreaSpec& a : areas) capacity = std::max(capacity, a.start + a.sectors);
  img[561 + 4] = spp;
  uint8_t* t = img.data() + 572;
  PutBe32(t + 105, capacity);
  t[152] = 0;
  t[187] = pages;
  t[544] = tableChip;
  PutLe32(t + 545, tablePage);
  t[552] = 2;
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

// 0xEC with an ECC mode, 8-bit bus; 0xB9 with a geometry (third count = pages).
inline Reply Ecc(VirtualDisk& d, uint8_t mode) {
  return Send(d, Cdb(0xEC, 12).Set(1, mode).Set(6, 1).Set(7, 0x80));
}
inline Reply Geometry(VirtualDisk& d, uint32_t spp, uint32_t pages, uint32_t blocks) {
  return Send(d, Cdb(0xB9).Set(1, uint8_t(spp)).Be16(2, pages).Be16(9, blocks).Be16(11, pages));
}

// 0xB0 on one chip; the status byte (0 when the command fails).
inline uint8_t Erase(VirtualDisk& d, uint32_t chip, uint32_t block) {
  std::vector<uint8_t> st(1, 0);
  In(d, Cdb(0xB0).Set(1, 1).Be32(2, block * d.Config().pagesPerBlock).Set(6, uint8_t(chip)), st);
  return st[0];
}

// WriteSectors (0xB4) then ReadSectors (0xB3) and compare, as the host's
// verified page write does; false when the write, the read or the compare fails.
inline bool WriteVerified(VirtualDisk& d, uint32_t chip, uint32_t page, uint32_t column,
                          std::vector<uint8_t> data) {
  const size_t length = data.size();
  data.resize((length + 511) / 512 * 512, 0x5A);
  const uint32_t n = uint32_t(data.size() / 512);
  if (!Out(d, Cdb(0xB4).Be32(2, page).Set(6, uint8_t(chip)).Be16(7, n).Be32(9, column), data).Good())
    return false;
  std::vector<uint8_t> back(data.size());
  if (!In(d, Cdb(0xB3).Be32(2, page).Set(6, uint8_t(chip)).Be16(7, n).Be32(9, column), back).Good())
    return false;
  return std::equal(data.begin(), data.begin() + long(length), back.begin());
}

// The first 18 bytes every boot record starts with, N = sectors of code.
inline std::vector<uint8_t> RecordHead(uint32_t recordBytes, uint32_t sectors) {
  std::vector<uint8_t> r(recordBytes, 0);
  const uint8_t head[] = {0x8A, 0xE3, 0x9C, 0x3B, 0x20, 0x07, 0x05, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 1};
  std::copy(head, head + sizeof head, r.begin());
  r[17] = uint8_t(sectors);
  return r;
}

// The 53-byte record of types 1..4 over `code` (n sectors): first page,
// three more words, pages, sectors per page and groups (or step).
inline std::vector<uint8_t> SmallRecord(const std::vector<uint8_t>& code, uint32_t n,
                                        std::vector<uint32_t> words, uint8_t pages, uint8_t S,
                                        uint8_t groupsOrStep) {
  std::vector<uint8_t> rec = RecordHead(53, n);
  words.resize(4, 0xFFFFFFFF);
  for (int i = 0; i < 4; ++i) PutBe32(rec.data() + 18 + 4 * i, words[i]);
  rec[34] = pages;
  rec[35] = S;
  rec[36] = groupsOrStep;
  rec[50] = Xor(code.data(), size_t(n) * 512);
  rec[51] = 1;
  rec[52] = Xor(rec.data(), 52);
  return rec;
}

// A 325-byte record naming `pages` code pages of S sectors from `firstPage` on `chip`.
inline std::vector<uint8_t> LargeRecord(const std::vector<uint8_t>& code, uint32_t n, uint32_t pages,
                                        uint32_t S, uint32_t chip, uint32_t firstPage,
                                        uint32_t copyWord = 0xFFFFFFFF) {
  std::vector<uint8_t> rec = RecordHead(325, n);
  for (int i = 0; i < 4; ++i) PutBe32(rec.data() + 18 + 4 * i, 0xFFFFFFFF);
  rec[34] = uint8_t(pages);
  rec[50] = Xor(code.data(), size_t(n) * 512);
  rec[51] = 1;
  PutBe32(rec.data() + 52, 0x751C63C4);
  PutBe32(rec.data() + 56, 0x20091015);
  PutBe32(rec.data() + 60, copyWord);
  for (uint32_t i = 0; i < pages; ++i) PutBe32(rec.data() + 68 + 4 * i, (firstPage + i) | chip << 24 | S << 29);
  rec[64] = Xor(rec.data() + 52, 272);
  rec[324] = Xor(rec.data(), 324);
  return rec;
}

// The S x 512 code bytes of code page i (fewer at the end of the code).
inline std::vector<uint8_t> CodePage(const std::vector<uint8_t>& code, uint32_t i, uint32_t S) {
  const size_t from = std::min(code.size(), size_t(i) * S * 512);
  const size_t to = std::min(code.size(), size_t(i + 1) * S * 512);
  return std::vector<uint8_t>(code.begin() + long(from), code.begin() + long(to));
}

// A piece of a system area: data written with 0xB4 at (chip, page, column).
struct Piece {
  uint32_t chip, page, column;
  std::vector<uint8_t> data;
};

inline bool Write(VirtualDisk& d, const Piece& p) {
  std::vector<uint8_t> data = p.data;
  data.resize((data.size() + 511) / 512 * 512, 0);
  return Out(d, Cdb(0xB4).Be32(2, p.page).Set(6, uint8_t(p.chip)).Be16(7, uint32_t(data.size() / 512))
                    .Be32(9, p.column), data).Good();
}

// What an earlier production left on chip 0 of a disk whose boot ROM is of
// `type`: the record at the family's first anchor candidate (page 31, or page
// 49 at sector 1 for types 7/8/11/12, candidate 0 for types 9/10) and the code,
// 3 sectors a page (4 for types 1/2, one group), from block 4. The disk must
// run scan code with ECC mode 3 latched; the code is `image` whole.
inline bool InstallSystemArea(VirtualDisk& d, int type, const std::vector<uint8_t>& image) {
  const uint32_t R = d.Config().pagesPerBlock, n = uint32_t(image.size() / 512);
  const uint32_t S = type <= 2 ? 4 : 3, pages = (n + S - 1) / S, first = 4 * R;
  Piece record;
  if (type <= 6) {
    record = {0, 31, 0, type <= 4 ? SmallRecord(image, n, {first}, uint8_t(pages), uint8_t(S), 1)
                                  : LargeRecord(image, n, pages, S, 0, first)};
  } else if (type == 9 || type == 10) {
    std::vector<uint8_t> r = RecordHead(201, n);
    r[18] = uint8_t(pages);
    for (uint32_t i = 0; i < pages; ++i) {
      const uint32_t used = i + 1 == pages ? n - i * S : S;
      PutBe32(r.data() + 19 + 4 * i, (first + i) | used << 24);
    }
    r[198] = Xor(image.data(), size_t(n) * 512);
    r[199] = 1;
    r[200] = Xor(r.data(), 200);
    record = {0, 0, 0, r};
  } else {
    record = {0, 49, 556, LargeRecord(image, n, pages, S, 0, first)};
  }
  for (uint32_t block : {record.page / R, 4u})
    if (Erase(d, 0, block) != 0xE0) return false;
  if (!Write(d, record)) return false;
  for (uint32_t i = 0; i < pages; ++i)
    if (!Write(d, {0, first + i, 0, CodePage(image, i, S)})) return false;
  return true;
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
