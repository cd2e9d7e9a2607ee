// The NAND model from the wire: where a sector lies in a page, the ECC mode
// kept with programmed data, how sector errors make the scan's unit and page
// scores, and the error knobs (placed counts, pairing, jitter, page order,
// wear-out).
#include <gtest/gtest.h>

#include <algorithm>

#include "emulator/tests/disk_testutil.h"

namespace {

using namespace disktest;

constexpr uint32_t kR = 16, kSpp = 4, kBlocks = 64;

// A disk running scan code with its geometry and ECC mode sent.
std::unique_ptr<VirtualDisk> Ready(emulator::DiskConfig c, uint8_t mode) {
  auto d = std::make_unique<VirtualDisk>(c);
  EXPECT_TRUE(Download(*d, ScanImage()));
  EXPECT_TRUE(Geometry(*d, c.sectorsPerPage, c.pagesPerBlock, c.blocksPerChip).Good());
  EXPECT_TRUE(Ecc(*d, mode).Good());
  return d;
}

Reply Program(VirtualDisk& d, uint32_t page, uint32_t column, uint32_t sectors, uint8_t fill = 0x5A) {
  return Out(d, Cdb(0xB4).Be32(2, page).Be16(7, sectors).Be32(9, column),
             std::vector<uint8_t>(sectors * 512, fill));
}
Reply Read(VirtualDisk& d, uint32_t page, uint32_t column, uint32_t sectors) {
  std::vector<uint8_t> back(sectors * 512);
  return In(d, Cdb(0xB3).Be32(2, page).Be16(7, sectors).Be32(9, column), back);
}

// Per-page (units = 1) or per-unit results of a test-programmed block, zero key.
std::vector<uint8_t> Scan(VirtualDisk& d, uint32_t block, uint32_t units) {
  EXPECT_EQ(Erase(d, 0, block), 0xE0);
  EXPECT_TRUE(Out(d, Cdb(0xA2, 12).Set(1, 'Z').Be32(2, 256), std::vector<uint8_t>(256, 0)).Good());
  EXPECT_TRUE(Send(d, Cdb(0xB1).Set(1, 1).Be32(2, block * kR).Set(6, 0x8F).Set(9, 0xAB).Set(10, 0xAB)
                          .Le16(11, 5)).Good());
  std::vector<uint8_t> r(kR * units);
  EXPECT_TRUE(In(d, Cdb(0xE2).Be32(2, block * kR).Be16(7, kR * units).Set(9, 0xAB).Set(10, 0xAB), r).Good());
  return r;
}

emulator::DiskConfig Quiet(int type = 5) {
  auto c = SmallConfig(type);
  c.errors.baseErrorsMax = 0;  // only the placed errors count
  return c;
}

// Sector s lies at byte s x 556 (528 for the narrow layout of types 9/10),
// whatever the spare: a good sector between two dead ones reads clean.
TEST(DiskNandModel, SectorsAtTheControllerStride) {
  struct Case {
    int type;
    uint32_t column;
    bool clean;
  } cases[] = {
      {5, 556, true}, {5, 0, false}, {5, 1112, false},
      {9, 528, true}, {9, 1056, false},
      {5, 576, false},  // 512 + spare: the chip's own layout, not the controller's
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "type " << k.type << " column " << k.column);
    auto c = Quiet(k.type);
    c.spareBytesPerSector = 64;
    c.errors.placed = {{0, 2, 5, 0, 255}, {0, 2, 5, 2, 255}};
    auto d = Ready(c, 2);
    ASSERT_EQ(Erase(*d, 0, 2), 0xE0);
    const Reply w = Program(*d, 2 * kR + 5, k.column, 1);
    if (k.column % 556 && k.column % 528) {
      EXPECT_EQ(w.sense, kInvalidField);
      continue;
    }
    ASSERT_TRUE(w.Good());
    EXPECT_EQ(Read(*d, 2 * kR + 5, k.column, 1).Good(), k.clean);
  }
}

// Data keeps the ECC mode it was written with; a unit of 1024 bytes (modes 4
// and 5 on types 3..12) decodes both its sectors, so two sectors of 5 errors
// each are one unit of 10: past mode 4's 8, within mode 5's 15.
TEST(DiskNandModel, EccModeKeptWithTheData) {
  struct Case {
    const char* what;
    int type;
    uint8_t writeMode, readMode;
    bool clean;
  } cases[] = {
      {"same mode", 5, 3, 3, true},
      {"read under another mode", 5, 3, 2, false},
      {"mode 4: one unit of sectors 0 and 1", 5, 4, 4, false},
      {"mode 2: sector 1 alone", 5, 2, 2, true},
      {"mode 5: one unit, stronger", 5, 5, 5, true},
      {"KR3301: mode 4 units are 512 bytes", 1, 4, 4, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    auto c = Quiet(k.type);
    c.errors.placed = {{0, 3, 0, 0, 5}, {0, 3, 0, 1, 5}};
    auto d = Ready(c, k.writeMode);
    ASSERT_EQ(Erase(*d, 0, 3), 0xE0);
    ASSERT_TRUE(Program(*d, 3 * kR, 556, 1).Good());
    ASSERT_TRUE(Ecc(*d, k.readMode).Good());
    EXPECT_EQ(Read(*d, 3 * kR, 556, 1).sense, k.clean ? 0u : kUncorrectable);
  }
}

// How the scan firmware turns sector errors into the bytes 0xE2 reports, from
// the device reference: one byte per ECC unit, the unit's bit errors (a unit
// of 1024 bytes holds the errors of both its 512-byte halves); one byte per
// page, the worst unit of the page; units the sector map leaves out report
// 0xFF and do not count for the page; a unit that cannot be corrected 0xFF.
TEST(DiskNandModel, ScanScoresFromSectorErrors) {
  struct Case {
    const char* what;
    int type;
    uint8_t mode;
    std::vector<uint32_t> errors;  // sectors 0..3 of page 5
    std::vector<uint8_t> map;      // 16-byte sector map, empty: none sent
    std::vector<uint8_t> units, page;
  } cases[] = {
      {"512-byte units", 5, 2, {3, 9, 4, 2}, {}, {3, 9, 4, 2}, {9}},
      {"1024-byte units", 5, 4, {3, 9, 4, 2}, {}, {12, 6}, {12}},
      {"KR3301 keeps 512-byte units", 1, 4, {3, 9, 4, 2}, {}, {3, 9, 4, 2}, {9}},
      {"sector 1 left out", 5, 2, {3, 9, 4, 2}, {0, 0xFF, 0, 0}, {3, 0xFF, 4, 2}, {4}},
      {"sector 1 left out, 1024-byte units", 5, 4, {3, 9, 4, 2}, {0, 0xFF, 0, 0}, {3, 6}, {6}},
      {"an uncorrectable sector", 5, 4, {3, 9, 255, 2}, {}, {12, 0xFF}, {0xFF}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    auto c = Quiet(k.type);
    for (uint32_t s = 0; s < 4; ++s) c.errors.placed.push_back({0, 7, 5, s, k.errors[s]});
    auto d = Ready(c, k.mode);
    if (!k.map.empty()) {
      std::vector<uint8_t> map(16, 0xFF);
      std::copy(k.map.begin(), k.map.end(), map.begin());
      ASSERT_TRUE(Out(*d, Cdb(0xA2, 12).Set(1, 'Z').Be32(2, 16), map).Good());
    }
    const auto units = Scan(*d, 7, uint32_t(k.units.size()));
    EXPECT_EQ(std::vector<uint8_t>(units.begin() + 5 * k.units.size(), units.begin() + 6 * k.units.size()), k.units);
    EXPECT_EQ(Scan(*d, 7, 1)[5], k.page[0]);
  }
}

// The upper page of an MLC pair is the weak one; which page pairs with which
// is the cell group's: groups 2 and 5 pair 4k with 4k + 2 and 4k + 1 with
// 4k + 3, the others 2k with 2k + 1.
TEST(DiskNandModel, PagePairingByCellGroup) {
  struct Case {
    uint32_t cellGroup;
    std::vector<uint32_t> upper;  // of pages 0..7
  } cases[] = {{1, {1, 3, 5, 7}}, {2, {2, 3, 6, 7}}, {5, {2, 3, 6, 7}}, {3, {1, 3, 5, 7}}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.cellGroup);
    auto c = Quiet();
    c.cellGroup = k.cellGroup;
    c.errors.pairedPageWeakness = true;
    c.errors.pairedPageExtra = 6;
    auto d = Ready(c, 2);
    const auto pages = Scan(*d, 9, 1);
    std::vector<uint32_t> upper;
    for (uint32_t p = 0; p < 8; ++p) {
      if (pages[p] >= 6 && pages[p] <= 9) upper.push_back(p);
      else EXPECT_EQ(pages[p], 0) << p;
    }
    EXPECT_EQ(upper, k.upper);
  }
}

// Each read draws 0..jitter extra errors per sector: a sector at 6 under
// mode 2 (8) fails on some reads and passes on others; without jitter it
// always passes.
TEST(DiskNandModel, ReadJitterLetsARetryPass) {
  for (uint32_t jitter : {0u, 6u}) {
    SCOPED_TRACE(jitter);
    auto c = Quiet();
    c.errors.placed = {{0, 4, 0, 0, 6}};
    c.errors.readJitter = jitter;
    auto d = Ready(c, 2);
    ASSERT_EQ(Erase(*d, 0, 4), 0xE0);
    ASSERT_TRUE(Program(*d, 4 * kR, 0, 1).Good());
    int passed = 0;
    for (int i = 0; i < 40; ++i) passed += Read(*d, 4 * kR, 0, 1).Good();
    if (jitter) {
      EXPECT_GT(passed, 0);
      EXPECT_LT(passed, 40);
    } else {
      EXPECT_EQ(passed, 40);
    }
  }
}

// MLC parts take the pages of a block in ascending order (SLC parts, or an
// MLC disk with the rule off, in any order); an erase starts the order again.
TEST(DiskNandModel, MlcPagesInAscendingOrder) {
  struct Case {
    uint32_t cellGroup;
    bool rule;
    bool lowerAfterHigher;
  } cases[] = {{1, true, false}, {0, true, true}, {1, false, true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "cell group " << k.cellGroup << " rule " << k.rule);
    auto c = Quiet();
    c.cellGroup = k.cellGroup;
    c.ascendingPageOrder = k.rule;
    auto d = Ready(c, 2);
    ASSERT_EQ(Erase(*d, 0, 6), 0xE0);
    ASSERT_TRUE(Program(*d, 6 * kR + 5, 0, 1).Good());
    EXPECT_TRUE(Program(*d, 6 * kR + 5, 556, 1).Good()) << "more of the same page";
    EXPECT_TRUE(Program(*d, 6 * kR + 9, 0, 1).Good());
    EXPECT_EQ(Program(*d, 6 * kR + 3, 0, 1).Good(), k.lowerAfterHigher);
    ASSERT_EQ(Erase(*d, 0, 6), 0xE0);
    EXPECT_TRUE(Program(*d, 6 * kR + 3, 0, 1).Good());
  }
}

// A block with a wear limit takes that many erases; the next fails (0xF1, no
// sense) and the block is bad from then on: what it held no longer reads.
TEST(DiskNandModel, BlockWearsOutAfterItsErases) {
  auto c = Quiet();
  c.errors.wearOut = {{0, 8, 2}};
  auto d = Ready(c, 2);
  EXPECT_EQ(Erase(*d, 0, 8), 0xE0);
  EXPECT_EQ(Erase(*d, 0, 8), 0xE0);
  ASSERT_TRUE(Program(*d, 8 * kR, 0, 1).Good());  // a table written after the second erase
  EXPECT_TRUE(Read(*d, 8 * kR, 0, 1).Good());
  EXPECT_EQ(Erase(*d, 0, 8), 0xF1);              // the next production's scan
  EXPECT_EQ(Read(*d, 8 * kR, 0, 1).sense, kUncorrectable);
  EXPECT_EQ(Erase(*d, 0, 8), 0xF1);
  EXPECT_EQ(Program(*d, 8 * kR + 1, 0, 1).sense, kProgramFail);
  EXPECT_EQ(Erase(*d, 1, 8), 0xE0) << "the same block on the other chip";
}

}  // namespace
