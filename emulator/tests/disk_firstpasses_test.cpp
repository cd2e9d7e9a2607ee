// The first family's forms of the scan commands, from the wire: test programs
// of whole blocks (0xB1), page values (0xE2 without the marker, 0xB2, 0xC4),
// the page as programmed (0xB2 mode 1), a page with its spare (0xB3 of one
// sector more than a page) and 0xB5.
#include <gtest/gtest.h>

#include "emulator/nandarray.h"
#include "emulator/tests/disk_testutil.h"
#include "emulator/tests/scan_expectation.h"
#include "emulator/virtualdisk.h"

namespace {

using namespace disktest;

constexpr uint32_t R = 16, kSpp = 4;

emulator::DiskConfig Config() {
  emulator::DiskConfig c = SmallConfig(1);
  c.model = "KR3301";
  c.errors.weakPagePermille = 60;
  c.errors.factoryBadBlocks = {7};
  c.seed = 99;
  return c;
}

class FirstPassesDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    disk = std::make_unique<VirtualDisk>(Config());
    ASSERT_TRUE(Download(*disk, ScanImage("HGFEDCBAKR3301V1")));
  }
  // The device's pattern on n blocks from block (chip, or 0x8F with byte 1 = 0).
  Reply Program(uint32_t block, uint8_t chip, uint32_t n) {
    Cdb c(0xB1);
    c.Set(1, chip == 0x8F ? 0 : chip).Be32(2, block * R).Set(6, chip).Set(7, 1).Set(8, 0x12);
    c.Set(9, 0xAB).Set(10, 0xAB).Le16(11, n + 4).Set(13, 0x34).Set(14, 0x56).Set(15, 0x78);
    return Send(*disk, c);
  }
  std::unique_ptr<VirtualDisk> disk;
};

// KR3301 without 0xEC: ECC mode 3, units of one sector.
uint8_t Expected(uint32_t chip, uint32_t block, uint32_t page) {
  emulator::NandArray model(Config());
  return benchtest::ExpectedPageScore(model, kSpp, benchtest::EccUnitSectors(Config(), 3), chip,
                                      block, page);
}

TEST_F(FirstPassesDiskTest, OnePageGivesOneValueThroughEveryRead) {
  ASSERT_TRUE(Program(2, 0x8F, 16).Good());  // blocks 2..17 on both chips
  std::vector<uint8_t> e2(512), b2(512), c4(R * 512);
  ASSERT_TRUE(In(*disk, Cdb(0xE2).Be32(2, 5 * R).Set(6, 1).Be16(7, R), e2).Good());
  ASSERT_TRUE(In(*disk, Cdb(0xB2).Be32(2, 5 * R).Set(6, 1).Set(9, 0xAB).Set(10, 0xAB), b2).Good());
  ASSERT_TRUE(
      In(*disk,
         Cdb(0xC4).Set(1, 1).Be32(2, 5 * R).Set(6, 0x8F).Be16(7, R).Set(9, 0xAB).Set(10, 0xAB), c4)
          .Good());
  bool weak = false;
  for (uint32_t p = 0; p < R; ++p) {
    const uint8_t want = Expected(1, 5, p);
    weak = weak || want > 15;
    EXPECT_EQ(e2[p], want) << p;
    EXPECT_EQ(b2[p], want) << p;
    EXPECT_EQ(c4[p], want) << p;
  }
  EXPECT_EQ(e2[R], 0);     // padding
  EXPECT_EQ(b2[R], 0xFF);  // past the block
  // A block never programmed has no values; the factory-bad block 7 fails its program.
  ASSERT_TRUE(In(*disk, Cdb(0xE2).Be32(2, 20 * R).Set(6, 0).Be16(7, R), e2).Good());
  EXPECT_EQ(e2[0], 0xFF);
  ASSERT_TRUE(In(*disk, Cdb(0xE2).Be32(2, 7 * R).Set(6, 0).Be16(7, R), e2).Good());
  EXPECT_EQ(e2[3], 0xFF);
  // The profile must put a weak page here, or the test proves little.
  bool anyWeak = weak;
  for (uint32_t b = 2; b < 18 && !anyWeak; ++b)
    for (uint32_t p = 0; p < R; ++p) anyWeak = anyWeak || Expected(0, b, p) > 15;
  EXPECT_TRUE(anyWeak);
}

TEST_F(FirstPassesDiskTest, FormsAreCheckedStrictly) {
  struct Case {
    const char* name;
    Cdb cdb;
    uint32_t len;
  };
  auto b1 = [] {
    return Cdb(0xB1).Be32(2, 2 * R).Set(6, 0).Set(9, 0xAB).Set(10, 0xAB).Le16(11, 5);
  };
  const Case cases[] = {
      {"B1 of 17 blocks", b1().Set(11, 21), 0},
      {"B1 off a block start", b1().Be32(2, 2 * R + 1), 0},
      {"B1 past the chip", b1().Be32(2, 63 * R).Set(11, 6), 0},
      {"B1 every chip with a chip in byte 1", b1().Set(1, 1).Set(6, 0x8F), 0},
      {"B1 a chip the disk lacks", b1().Set(6, 2), 0},
      {"B1 without the marker", b1().Set(9, 0), 0},
      {"E2 with a byte past the length", Cdb(0xE2).Be16(7, 16).Set(13, 1), 512},
      {"E2 past the chip", Cdb(0xE2).Be32(2, 63 * R + 8).Be16(7, 16), 512},
      {"E2 longer than its sectors", Cdb(0xE2).Be16(7, 16), 1024},
      {"B2 of two sectors", Cdb(0xB2).Set(9, 0xAB).Set(10, 0xAB), 1024},
      {"B2 in mode 2", Cdb(0xB2).Set(9, 0xAB).Set(10, 0xAB).Set(11, 1), 512},
      {"C4 without the marker", Cdb(0xC4).Be16(7, 1), 512},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> buf(c.len);
    EXPECT_EQ(Send(*disk, c.cdb, 1, buf.data(), c.len).sense, kInvalidField) << c.name;
  }
  // The second family's disks know no 0xB2 or 0xB5.
  VirtualDisk other(SmallConfig(5));
  ASSERT_TRUE(Download(other, ScanImage()));
  std::vector<uint8_t> page(512);
  EXPECT_EQ(In(other, Cdb(0xB2).Set(9, 0xAB).Set(10, 0xAB), page).sense, kInvalidOpcode);
  EXPECT_EQ(In(other, Cdb(0xB5).Be16(7, 1), page).sense, kInvalidOpcode);
}

TEST_F(FirstPassesDiskTest, HostPageReadsBackAsProgrammed) {
  std::vector<uint8_t> data(512);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 5 + 1);
  // WritePagesMode, mode 1: 9..12 AB AB (n + 4) 01, 7..8 one sector.
  Cdb write = Cdb(0xB1)
                  .Set(1, 1)
                  .Be32(2, 3 * R)
                  .Set(6, 1)
                  .Be16(7, 1)
                  .Set(9, 0xAB)
                  .Set(10, 0xAB)
                  .Set(11, 5)
                  .Set(12, 1);
  ASSERT_TRUE(Out(*disk, write, data).Good());
  std::vector<uint8_t> back(512);
  ASSERT_TRUE(In(*disk,
                 Cdb(0xB2).Set(1, 1).Be32(2, 3 * R).Set(6, 1).Set(9, 0xAB).Set(10, 0xAB).Set(12, 1),
                 back)
                  .Good());
  EXPECT_EQ(back, data);
  EXPECT_EQ(Out(*disk, write, data).sense, kProgramFail);  // once between erases
  // A bad block takes the command and shows its failure in what reads back.
  Cdb bad = Cdb(0xB1).Be32(2, 7 * R).Be16(7, 1).Set(9, 0xAB).Set(10, 0xAB).Set(11, 5).Set(12, 1);
  ASSERT_TRUE(Out(*disk, bad, data).Good());
  ASSERT_TRUE(
      In(*disk, Cdb(0xB2).Be32(2, 7 * R).Set(9, 0xAB).Set(10, 0xAB).Set(12, 1), back).Good());
  EXPECT_NE(back, data);
}

TEST_F(FirstPassesDiskTest, OneSectorMoreThanAPageBringsTheSpare) {
  std::vector<uint8_t> page((kSpp + 1) * 512);
  Cdb read = Cdb(0xB3).Be32(2, 7 * R).Be16(7, kSpp + 1);
  ASSERT_TRUE(In(*disk, read, page).Good());
  EXPECT_NE(page[kSpp * 512], 0xFF);  // factory-bad block 7: its mark in the spare
  ASSERT_TRUE(In(*disk, read.Be32(2, 8 * R + R - 1), page).Good());
  for (uint8_t b : page) ASSERT_EQ(b, 0xFF);
  // 0xB5 reads sectors as 0xB3 does.
  std::vector<uint8_t> data(2 * 512);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i);
  ASSERT_TRUE(Out(*disk, Cdb(0xB4).Be32(2, 9 * R).Set(6, 1).Be16(7, 2), data).Good());
  std::vector<uint8_t> back(data.size());
  ASSERT_TRUE(In(*disk, Cdb(0xB5).Be32(2, 9 * R).Set(6, 1).Be16(7, 2), back).Good());
  EXPECT_EQ(back, data);
}

}  // namespace
