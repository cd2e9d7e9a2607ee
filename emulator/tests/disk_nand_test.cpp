// NAND commands from the wire: erase status, program-once, factory markers,
// and the device-side scan decoded by a small reference decoder.
#include <gtest/gtest.h>

#include <algorithm>

#include "emulator/tests/disk_testutil.h"

namespace {

using namespace disktest;

constexpr uint32_t kR = 16, kP = 16, kSpp = 4, kBlocks = 64;

struct ScanDisk {
  explicit ScanDisk(emulator::DiskConfig c) : d(c) {
    EXPECT_TRUE(Download(d, ScanImage()));
    EXPECT_TRUE(Send(d, Cdb(0xB9).Set(1, kSpp).Be16(2, kP).Be16(9, kBlocks).Be16(11, kR)).Good());
    Ecc(2, false);
  }
  void Ecc(uint8_t mode, bool cache) {
    EXPECT_TRUE(Send(d, Cdb(0xEC, 12).Set(1, mode).Set(6, 1).Set(7, uint8_t(0x80 | (cache ? 0x20 : 0)))).Good());
  }
  uint8_t Erase(uint32_t block, uint8_t chip = 0x8F) {
    std::vector<uint8_t> st(1, 0);
    EXPECT_TRUE(In(d, Cdb(0xB0).Set(1, 1).Be32(2, block * kR).Set(6, chip), st).Good());
    return st[0];
  }
  void SendKey(std::vector<uint8_t> k) {
    key = k;
    EXPECT_TRUE(Out(d, Cdb(0xA2, 12).Set(1, 'Z').Be32(2, uint32_t(k.size())), k).Good());
  }
  void TestWrite(uint32_t block) {
    EXPECT_TRUE(Send(d, Cdb(0xB1).Set(1, 1).Be32(2, block * kR).Set(6, 0x8F).Set(8, 0x3C)
                            .Set(9, 0xAB).Set(10, 0xAB).Le16(11, 5).Set(13, 9).Set(14, 8).Set(15, 7)).Good());
  }
  // Reference decoder: the host XORs every byte of page p with key[p].
  std::vector<uint8_t> Results(uint32_t chip, uint32_t block, uint32_t units = 1) {
    std::vector<uint8_t> raw(kP * units);
    EXPECT_TRUE(In(d, Cdb(0xE2).Be32(2, block * kR).Set(6, uint8_t(chip)).Be16(7, uint32_t(raw.size()))
                       .Set(9, 0xAB).Set(10, 0xAB), raw).Good());
    for (uint32_t i = 0; i < raw.size(); ++i) raw[i] ^= key[i / units];
    return raw;
  }
  VirtualDisk d;
  std::vector<uint8_t> key = std::vector<uint8_t>(256, 0);
};

std::vector<uint8_t> RandomKey(uint32_t flaggedPage) {
  std::vector<uint8_t> k(256);
  for (int i = 0; i < 256; ++i) k[i] = uint8_t((i * 37 + 11) & 127);
  k[flaggedPage] |= 0x80;
  return k;
}

emulator::DiskConfig ScanConfig() {
  auto c = SmallConfig();
  c.cellGroup = 2;
  c.errors.grownBadBlocks = {0u << 24 | 5};
  c.errors.factoryBadBlocks = {1u << 24 | 7};
  c.errors.pairedPageWeakness = true;
  c.seed = 77;
  return c;
}

TEST(DiskNand, ScanOfKnownProfileDecodesThroughKey) {
  ScanDisk s(ScanConfig());
  std::vector<bool> skip(kBlocks);
  for (uint32_t b = 0; b < kBlocks; ++b) {
    const uint8_t st = s.Erase(b);
    EXPECT_TRUE(st == 0xE0 || st == 0xF1);
    skip[b] = st == 0xF1;
  }
  EXPECT_TRUE(skip[5] && skip[7]);
  EXPECT_EQ(std::count(skip.begin(), skip.end(), true), 2);
  s.SendKey(RandomKey(3));
  for (uint32_t b = 0; b < kBlocks; ++b)
    if (!skip[b]) s.TestWrite(b);
  for (uint32_t c = 0; c < 2; ++c) {
    for (uint32_t b = 0; b < kBlocks; ++b) {
      SCOPED_TRACE(testing::Message() << "chip " << c << " block " << b);
      const auto page = s.Results(c, b);
      const auto unit = s.Results(c, b, kSpp);
      for (uint32_t p = 0; p < kP; ++p) {
        const uint8_t v = page[p];
        if (skip[b] || p == 3) {
          EXPECT_EQ(v, 0xFF);
        } else if (p % 4 >= 2) {
          // Cell group 2 pairs 4k with 4k + 2 and 4k + 1 with 4k + 3: the upper page is weak.
          EXPECT_TRUE(v >= 6 && v <= 12) << int(v);
        } else {
          EXPECT_LE(v, 3);
        }
        EXPECT_EQ(v, *std::max_element(unit.begin() + p * kSpp, unit.begin() + (p + 1) * kSpp));
      }
    }
  }
  // The closing erase pass clears the results; a block never tested reads 0xFF.
  EXPECT_EQ(s.Erase(0), 0xE0);
  EXPECT_EQ(s.Results(0, 0), std::vector<uint8_t>(kP, 0xFF));
  // Results of a block that was not erased again are stale but still there.
  EXPECT_LE(s.Results(0, 2)[0], 3);
}

TEST(DiskNand, WeakPagesBadSectorsAndSectorMap) {
  auto c = SmallConfig();
  c.errors.weakSectorPositions = {2};
  ScanDisk s(c);
  s.Erase(1);
  s.SendKey(std::vector<uint8_t>(256, 0));
  s.TestWrite(1);
  EXPECT_EQ(s.Results(0, 1), std::vector<uint8_t>(kP, 0xFF)) << "sector 2 fails on every page";
  std::vector<uint8_t> map(16, 0xFF);
  map[0] = map[1] = map[3] = 0;  // sector 2 not used
  ASSERT_TRUE(Out(s.d, Cdb(0xA2, 12).Set(1, 'Z').Be32(2, 16), map).Good());
  for (uint8_t v : s.Results(0, 1)) EXPECT_LE(v, 3);
  const auto units = s.Results(0, 1, kSpp);
  EXPECT_EQ(units[2], 0xFF);
  EXPECT_LE(units[1], 3);

  auto w = SmallConfig();
  w.errors.weakPagePermille = 1000;
  ScanDisk weak(w);
  weak.Erase(4);
  weak.SendKey(std::vector<uint8_t>(256, 0));
  weak.TestWrite(4);
  for (uint8_t v : weak.Results(1, 4)) EXPECT_TRUE(v >= 16 && v != 0xFF) << int(v);

  // A floor under the healthy sectors' errors: every tested page reports a
  // count in [min, max], the worst of its sectors (one sector per ECC unit).
  auto f = SmallConfig();
  f.errors.baseErrorsMin = 15;
  f.errors.baseErrorsMax = 18;
  ScanDisk floor(f);
  floor.Erase(9);
  floor.SendKey(std::vector<uint8_t>(256, 0));
  floor.TestWrite(9);
  std::vector<uint32_t> seen(256, 0);
  for (uint32_t c = 0; c < 2; ++c)
    for (uint8_t v : floor.Results(c, 9, kSpp)) ++seen[v];
  for (uint32_t v = 0; v < 256; ++v)
    EXPECT_TRUE((v >= 15 && v <= 18) || seen[v] == 0) << v;
  EXPECT_TRUE(seen[15] && seen[18]) << "both ends are reached";
}

TEST(DiskNand, EccUnitsOf1024BytesAddTwoSectors) {
  ScanDisk s(SmallConfig(5));
  s.Erase(2);
  s.SendKey(std::vector<uint8_t>(256, 0));
  s.TestWrite(2);
  const auto sectors = s.Results(0, 2, kSpp);
  s.Ecc(4, true);
  const auto units = s.Results(0, 2, kSpp / 2);
  for (uint32_t p = 0; p < kP; ++p)
    for (uint32_t u = 0; u < 2; ++u)
      EXPECT_EQ(units[p * 2 + u], sectors[p * kSpp + 2 * u] + sectors[p * kSpp + 2 * u + 1]);
  std::vector<uint8_t> bad(kP * 3);
  EXPECT_EQ(In(s.d, Cdb(0xE2).Be16(7, kP * 3).Set(9, 0xAB).Set(10, 0xAB), bad).sense, kInvalidField);
}

TEST(DiskNand, PatternStreamAndReadTestsGiveResults) {
  ScanDisk s(SmallConfig());
  for (uint32_t b = 0; b < kBlocks; ++b) s.Erase(b);
  s.SendKey(RandomKey(5));
  // The stream covers every unflagged page of every block: 64 x 15 x 4 sectors.
  const uint32_t total = kBlocks * (kP - 1) * kSpp;
  std::vector<uint8_t> chunk(128 * 512, 0x11);
  for (uint32_t sent = 0; sent < total; sent += 128)
    ASSERT_TRUE(Out(s.d, Cdb(0xB1).Set(1, 1).Set(6, 0x8F).Be16(7, 128), chunk).Good());
  for (uint32_t b : {0u, 31u, 63u}) {
    const auto r = s.Results(1, b);
    for (uint32_t p = 0; p < kP; ++p) EXPECT_EQ(r[p] == 0xFF, p == 5) << b << "/" << p;
  }
  // Read tests (C4) of page 0 of every block on every chip.
  for (uint32_t b = 0; b < kBlocks; ++b) s.Erase(b);
  std::vector<uint8_t> unit(512);
  ASSERT_TRUE(In(s.d, Cdb(0xC4).Set(1, 1).Be32(2, 9 * kR).Set(6, 0x8F).Be16(7, 1).Set(9, 0xAB), unit).Good());
  const auto r = s.Results(0, 9);
  EXPECT_LE(r[0], 3);
  EXPECT_EQ(r[1], 0xFF);
}

TEST(DiskNand, ProgramOnceEraseAndReadBack) {
  ScanDisk s(ScanConfig());
  const uint32_t page = 10 * kR + 1;  // a lower page: its pair's weakness is on page 3
  std::vector<uint8_t> one(512, 0x5A), two(1024, 0x33), back(512);
  EXPECT_EQ(s.Erase(10, 0), 0xE0);
  ASSERT_TRUE(Out(s.d, Cdb(0xB4).Be32(2, page).Be16(7, 1), one).Good());
  EXPECT_EQ(Out(s.d, Cdb(0xB4).Be32(2, page).Be16(7, 1), one).sense, kProgramFail) << "program once";
  // A disjoint range of the same page (a boot-record copy at sector 1 x 556) is fine.
  ASSERT_TRUE(Out(s.d, Cdb(0xB4).Be32(2, page).Be16(7, 2).Be32(9, 556), two).Good());
  ASSERT_TRUE(In(s.d, Cdb(0xB3).Be32(2, page).Be16(7, 1), back).Good());
  EXPECT_EQ(back, one);
  std::vector<uint8_t> back2(1024);
  ASSERT_TRUE(In(s.d, Cdb(0xB3).Be32(2, page).Be16(7, 2).Be32(9, 556), back2).Good());
  EXPECT_EQ(back2, two);
  // C8 reads the same page store; the no-data flag only checks.
  ASSERT_TRUE(In(s.d, Cdb(0xC8).Be32(2, page).Be16(7, 1), back).Good());
  EXPECT_EQ(back, one);
  EXPECT_TRUE(Send(s.d, Cdb(0xC8).Be32(2, page).Be16(7, 1).Set(13, 1)).Good());
  // Chip 1 through byte 2 (C7) and the password-sector form of B4 (chip in the address).
  ASSERT_TRUE(Out(s.d, Cdb(0xC7).Be32(2, page).Set(2, 1).Be16(7, 1), one).Good());
  EXPECT_EQ(Out(s.d, Cdb(0xB4).Be32(2, 1u << 24 | page).Be16(7, 1), one).sense, kProgramFail);
  ASSERT_TRUE(In(s.d, Cdb(0xB3).Be32(2, page).Be16(7, 1).Set(6, 1), back).Good());
  EXPECT_EQ(back, one);
  // Erase: every page reads 0xFF again and can be programmed.
  EXPECT_EQ(s.Erase(10), 0xE0);
  ASSERT_TRUE(In(s.d, Cdb(0xB3).Be32(2, page).Be16(7, 1), back).Good());
  EXPECT_EQ(back, std::vector<uint8_t>(512, 0xFF));
  ASSERT_TRUE(Out(s.d, Cdb(0xB4).Be32(2, page).Be16(7, 1), one).Good());
  // A test-programmed page is programmed too.
  s.SendKey(std::vector<uint8_t>(256, 0));
  s.TestWrite(11);
  EXPECT_EQ(Out(s.d, Cdb(0xB4).Be32(2, 11 * kR).Be16(7, 1), one).sense, kProgramFail);
  // CA with data stores it and C9 returns it.
  ASSERT_TRUE(Out(s.d, Cdb(0xCA).Set(1, 0).Be32(2, 12 * kR).Set(9, 0xAB).Set(10, 0xAB).Le16(11, 5), one).Good());
  ASSERT_TRUE(In(s.d, Cdb(0xC9).Be32(2, 12 * kR).Be16(7, 512).Set(9, 0xAB).Set(10, 0xAB), back).Good());
  EXPECT_EQ(back, one);
  // Grown-bad block: erase fails without sense, programs fail with sense.
  EXPECT_EQ(s.Erase(5, 0), 0xF1);
  EXPECT_EQ(Out(s.d, Cdb(0xB4).Be32(2, 5 * kR).Be16(7, 1), one).sense, kProgramFail);
}

TEST(DiskNand, ReadsPastEccStrengthFail) {
  auto c = SmallConfig();
  c.errors.weakPagePermille = 1000;
  ScanDisk s(c);
  std::vector<uint8_t> one(512, 0x5A), back(512);
  s.Erase(3, 0);
  ASSERT_TRUE(Out(s.d, Cdb(0xB4).Be32(2, 3 * kR).Be16(7, 1), one).Good());
  EXPECT_EQ(In(s.d, Cdb(0xB3).Be32(2, 3 * kR).Be16(7, 1), back).sense, kUncorrectable);
}

TEST(DiskNand, AddressAndFieldErrors) {
  ScanDisk s(SmallConfig());
  std::vector<uint8_t> b1(1), sec(512), r16(kP);
  struct Case { const char* what; Cdb cdb; std::vector<uint8_t>* buf; uint8_t dir; } cases[] = {
      {"B0 not a block start", Cdb(0xB0).Set(1, 1).Be32(2, 3), &b1, 1},
      {"B0 chip 2 of 2", Cdb(0xB0).Set(1, 1).Set(6, 2), &b1, 1},
      {"B0 past the last block", Cdb(0xB0).Set(1, 1).Be32(2, kBlocks * kR), &b1, 1},
      {"B0 stray byte", Cdb(0xB0).Set(1, 1).Set(12, 1), &b1, 1},
      {"B3 page past the chip", Cdb(0xB3).Be32(2, kBlocks * kR).Be16(7, 1), &sec, 1},
      {"B3 past the raw page", Cdb(0xB3).Be16(7, 1).Be32(9, 4 * 576 - 100), &sec, 1},
      {"B4 chip bytes disagree", Cdb(0xB4).Set(2, 1).Set(6, 2).Be16(7, 1), &sec, 0},
      {"E2 without the marker", Cdb(0xE2).Be16(7, kP).Set(9, 0xAB), &r16, 1},
      {"E2 length not per page", Cdb(0xE2).Be16(7, kP + 1).Set(9, 0xAB).Set(10, 0xAB), &r16, 1},
      {"B9 pages above R", Cdb(0xB9).Set(1, 4).Be16(2, kR + 1).Be16(9, 64), nullptr, 1},
      {"AF chip 3", Cdb(0xAF).Set(6, 3).Be16(7, 1).Be32(9, 2048), &b1, 1},
  };
  for (auto& c : cases) {
    Reply r = c.buf ? Send(s.d, c.cdb, c.dir, c.buf->data(), uint32_t(c.buf->size())) : Send(s.d, c.cdb);
    EXPECT_EQ(r.sense, kInvalidField) << c.what;
  }
}

TEST(DiskNand, FactoryMarkersPerGType) {
  struct Case { uint32_t gType, column, page, len; uint8_t good, bad; } cases[] = {
      {0, kSpp * 512, 1, 1, 0xFF, 0x00},
      {1, kSpp * 512, kP - 1, 1, 0xFF, 0x00},
      {2, kSpp * 512 + 5, kP - 1, 1, 0xFF, 0x00},
      {3, 0, 0, 1, 0xFF, 0x00},
      {5, kSpp * 512, 0, 217, 0xFF, 0x00},
      {6, kSpp * 512, kR - 1, 1, 0x00, 0xFF},  // "other": good blocks read 0x00
      {13, 4096 - kSpp * 512 + kSpp * 512, 0, 1, 0xFF, 0x00},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gType);
    auto cfg = SmallConfig();
    cfg.sectorsPerPage = c.gType == 13 ? 8 : kSpp;
    cfg.gType = c.gType;
    cfg.errors.factoryBadBlocks = {0u << 24 | 9};
    ScanDisk s(cfg);
    auto marker = [&](uint32_t block) {
      std::vector<uint8_t> m(c.len);
      EXPECT_TRUE(In(s.d, Cdb(0xAF).Be32(2, block * kR + c.page).Be16(7, c.len).Be32(9, c.column), m).Good());
      return m;
    };
    EXPECT_EQ(marker(8), std::vector<uint8_t>(c.len, c.good));
    EXPECT_EQ(marker(9), std::vector<uint8_t>(c.len, c.bad));
    EXPECT_EQ(s.Erase(9, 0), 0xF1);
    EXPECT_EQ(marker(9), std::vector<uint8_t>(c.len, c.bad)) << "a failed erase keeps the marker";
  }
}

TEST(DiskNand, LargeGeometryIsSparse) {
  auto c = SmallConfig();
  c.chips = 4;
  c.blocksPerChip = 16384;
  c.pagesPerBlock = 256;
  c.sectorsPerPage = 16;  // 4 x 16384 x 256 x 8 KB = 128 GB of raw flash
  VirtualDisk d(c);
  ASSERT_TRUE(Download(d, ScanImage()));
  ASSERT_TRUE(Ecc(d, 2).Good());
  std::vector<uint8_t> st(1), one(512, 7), back(512);
  const uint32_t last = 16383u * 256;
  ASSERT_TRUE(In(d, Cdb(0xB0).Set(1, 1).Be32(2, last).Set(6, 3), st).Good());
  EXPECT_EQ(st[0], 0xE0);
  ASSERT_TRUE(Out(d, Cdb(0xB4).Be32(2, last + 255).Set(6, 3).Be16(7, 1), one).Good());
  ASSERT_TRUE(In(d, Cdb(0xB3).Be32(2, last + 255).Set(6, 3).Be16(7, 1), back).Good());
  EXPECT_EQ(back, one);
}

}  // namespace

namespace {

using namespace disktest;

TEST(DiskNand, NeighbourEraseAndProgramDisturb) {
  auto c = SmallConfig();
  c.errors.neighbourDisturbPermille = 1000;
  c.errors.programDisturbPermille = 1000;
  c.errors.programDisturbErrors = 5;
  ScanDisk s(c);
  s.Erase(20);
  s.Erase(21);
  s.SendKey(std::vector<uint8_t>(256, 0));
  s.TestWrite(20);  // pages programmed in order: page p is disturbed by 15 - p later programs
  const auto before = s.Results(0, 20);
  EXPECT_GE(before[0], 15 * 5);
  EXPECT_LE(before[15], 3);
  s.Erase(21);      // the neighbour test erases b + 1 and reads b again
  const auto after = s.Results(0, 20);
  for (uint32_t p = 0; p < kP; ++p) EXPECT_EQ(after[p], std::min(0xFE, before[p] + 30)) << p;
}

}  // namespace
