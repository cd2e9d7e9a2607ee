// The first family's own commands on controller types 1 to 4, from the wire:
// 0xE0/0xE1 units, 0xBA, 0xD5 and the family's forms of 0xB0 and 0xEC.
#include <gtest/gtest.h>

#include "emulator/tests/disk_testutil.h"
#include "emulator/virtualdisk.h"

namespace {

using namespace disktest;

constexpr uint32_t kScanData = 0xFFFFFFFF, kDirectory = 0xEEEEEEEE;

emulator::DiskConfig FirstFamilyDisk(int type = 3) {
  emulator::DiskConfig c = SmallConfig(type);
  c.model = type <= 2 ? "KR3301" : "KR3302";
  c.errors.factoryBadBlocks = {7};
  return c;
}

std::string ScanIdent(int type) { return type <= 2 ? "HGFEDCBAKR3301V1" : "HGFEDCBAKR3302V1"; }

Cdb Unit(uint8_t op, uint32_t chip, uint32_t page, uint32_t tag) {
  return Cdb(op).Be32(2, chip << 24 | page).Set(6, uint8_t(chip)).Be16(7, 1).Be32(9, tag);
}

std::vector<uint8_t> Pattern(uint8_t seed) {
  std::vector<uint8_t> v(4096);
  for (size_t i = 0; i < v.size(); ++i) v[i] = uint8_t(i * 13 + seed);
  return v;
}

class FirstFamilyDiskTest : public ::testing::Test {
 protected:
  void Start(int type = 3) {
    disk = std::make_unique<VirtualDisk>(FirstFamilyDisk(type));
    ASSERT_TRUE(Download(*disk, ScanImage(ScanIdent(type))));
  }
  Reply Write(uint32_t chip, uint32_t page, uint32_t tag, uint8_t seed) {
    return Out(*disk, Unit(0xE0, chip, page, tag), Pattern(seed));
  }
  Reply Read(uint32_t chip, uint32_t page, uint32_t tag, std::vector<uint8_t>& out) {
    out.assign(4096, 0);
    return In(*disk, Unit(0xE1, chip, page, tag), out);
  }
  std::unique_ptr<VirtualDisk> disk;
};

// A unit is kept under its tag until its block is erased, also across a
// re-plug; a page takes one unit between erases.
TEST_F(FirstFamilyDiskTest, UnitsStayWithTheirTagUntilTheBlockIsErased) {
  Start();
  std::vector<uint8_t> got;
  ASSERT_TRUE(Write(1, 5, kScanData, 1).Good());
  EXPECT_TRUE(Read(1, 5, kScanData, got).Good());
  EXPECT_EQ(got, Pattern(1));
  EXPECT_EQ(Read(1, 5, kDirectory, got).sense, kInvalidField);  // another tag
  EXPECT_EQ(Read(0, 5, kScanData, got).sense, kUncorrectable);  // nothing on chip 0
  EXPECT_EQ(Write(1, 5, kScanData, 2).sense, kProgramFail);     // not erased since
  EXPECT_EQ(Write(0, 7 * 16, kScanData, 2).sense, kProgramFail);  // factory-bad block 7

  disk->Remove();
  disk->PowerOn();
  ASSERT_TRUE(Download(*disk, ScanImage(ScanIdent(3))));
  EXPECT_TRUE(Read(1, 5, kScanData, got).Good());
  EXPECT_EQ(got, Pattern(1));

  EXPECT_EQ(Erase(*disk, 1, 0), 0xE0);
  EXPECT_EQ(Read(1, 5, kScanData, got).sense, kUncorrectable);
  EXPECT_TRUE(Write(1, 5, kDirectory, 3).Good());

  const emulator::FirstFamilyStats s = disk->FirstFamily();
  EXPECT_EQ(s.unitWrites.at(kScanData), 1u);
  EXPECT_EQ(s.unitWrites.at(kDirectory), 1u);
  EXPECT_EQ(s.unitReads.at(kScanData), 2u);
  EXPECT_EQ(s.unitsStored, 1u);
  EXPECT_EQ(s.refused, 5u);
}

TEST_F(FirstFamilyDiskTest, UnitCommandsAreStrict) {
  Start();
  const std::vector<uint8_t> unit = Pattern(0);
  struct Case {
    const char* what;
    Cdb cdb;
    uint8_t dir;
    uint32_t length;
  } cases[] = {
      {"byte 1", Unit(0xE0, 0, 3, kScanData).Set(1, 1), 0, 4096},
      {"chip of the address", Unit(0xE0, 0, 3, kScanData).Set(2, 1), 0, 4096},
      {"chip of byte 6", Unit(0xE0, 0, 3, kScanData).Set(6, 1), 0, 4096},
      {"two units", Unit(0xE0, 0, 3, kScanData).Be16(7, 2), 0, 8192},
      {"unknown tag", Unit(0xE0, 0, 3, 0x12345678), 0, 4096},
      {"byte 13", Unit(0xE0, 0, 3, kScanData).Set(13, 1), 0, 4096},
      {"short data", Unit(0xE0, 0, 3, kScanData), 0, 512},
      {"direction", Unit(0xE0, 0, 3, kScanData), 1, 4096},
      {"page past the chip", Unit(0xE0, 0, 64 * 16, kScanData), 0, 4096},
      {"no such chip", Unit(0xE0, 2, 3, kScanData), 0, 4096},
      {"read direction", Unit(0xE1, 0, 3, kScanData), 0, 4096},
  };
  for (auto& c : cases) {
    std::vector<uint8_t> data(c.length, 0);
    std::copy(unit.begin(), unit.begin() + std::min<size_t>(c.length, unit.size()), data.begin());
    EXPECT_EQ(Send(*disk, c.cdb, c.dir, data.data(), c.length).sense, kInvalidField) << c.what;
  }
  Cdb twelve = Unit(0xE0, 0, 3, kScanData);
  twelve.len = 12;
  EXPECT_EQ(Send(*disk, twelve, 0, std::vector<uint8_t>(unit).data(), 4096).sense, kInvalidField);
  EXPECT_EQ(disk->FirstFamily().unitsStored, 0u);
}

// Types 5 to 12 do not have them, and the boot ROM runs no code to answer.
TEST_F(FirstFamilyDiskTest, ServedOnlyWhileCodeRunsOnTypesOneToFour) {
  disk = std::make_unique<VirtualDisk>(FirstFamilyDisk(3));
  std::vector<uint8_t> four(4);
  EXPECT_EQ(In(*disk, Cdb(0xBA), four).sense, kInvalidOpcode);
  EXPECT_EQ(Write(0, 3, kScanData, 0).sense, kInvalidOpcode);

  emulator::DiskConfig c = SmallConfig(5);
  disk = std::make_unique<VirtualDisk>(c);
  ASSERT_TRUE(Download(*disk, ScanImage("HGFEDCBAKR3308V1")));
  EXPECT_EQ(In(*disk, Cdb(0xBA), four).sense, kInvalidOpcode);
  EXPECT_EQ(Send(*disk, Cdb(0xD5, 12)).sense, kInvalidOpcode);
  EXPECT_EQ(Write(0, 3, kScanData, 0).sense, kInvalidOpcode);
}

// 0xD5 switches are recorded, nothing more.
TEST_F(FirstFamilyDiskTest, SwitchD5IsRecorded) {
  Start(1);
  EXPECT_TRUE(Send(*disk, Cdb(0xD5, 12)).Good());
  EXPECT_FALSE(disk->FirstFamily().d5On);
  EXPECT_TRUE(Send(*disk, Cdb(0xD5, 12).Set(1, 1)).Good());
  EXPECT_TRUE(disk->FirstFamily().d5On);
  EXPECT_EQ(Send(*disk, Cdb(0xD5, 12).Set(1, 2)).sense, kInvalidField);
  EXPECT_EQ(Send(*disk, Cdb(0xD5, 16)).sense, kInvalidField);
  EXPECT_EQ(Send(*disk, Cdb(0xD5, 12).Set(11, 1)).sense, kInvalidField);
  EXPECT_EQ(disk->FirstFamily().d5Switches, 2u);
}

// The first family's boot record (bytes 10, 11 and 51 zero) at an anchor
// candidate of the disk's type; a re-plug or reset finds it.
std::vector<uint8_t> FirstFamilyRecord() {
  std::vector<uint8_t> r = RecordHead(53, 5);
  r[10] = r[11] = 0;
  PutBe32(r.data() + 18, 0x200);
  r[41] = 3;
  r[42] = 1;
  r[52] = Xor(r.data(), 52);
  return r;
}

TEST_F(FirstFamilyDiskTest, BootRecordPageIsWhereTheRomFoundTheRecord) {
  Start();
  std::vector<uint8_t> four(4);
  ASSERT_TRUE(In(*disk, Cdb(0xBA), four).Good());
  EXPECT_EQ(four, std::vector<uint8_t>(4, 0xFF));

  // Type 3 lowers odd-indexed candidates: index 10 is 31 + 10 x 32 = 351,
  // block 21, page 15 of 16-page blocks; put on chip 1 only.
  ASSERT_TRUE(Ecc(*disk, 3).Good());
  ASSERT_EQ(Erase(*disk, 1, 21), 0xE0);
  ASSERT_TRUE(disktest::Write(*disk, {1, 351, 0, FirstFamilyRecord()}));
  EXPECT_TRUE(In(*disk, Cdb(0xBA), four).Good());
  EXPECT_EQ(four, std::vector<uint8_t>(4, 0xFF));  // found at power-on only

  ASSERT_TRUE(Send(*disk, Cdb(0xA4)).Good());  // reset: back in the ROM
  ASSERT_TRUE(Download(*disk, ScanImage(ScanIdent(3))));
  ASSERT_TRUE(In(*disk, Cdb(0xBA), four).Good());
  EXPECT_EQ(four, (std::vector<uint8_t>{0x5F, 0x01, 0x00, 0x01}));  // 0x0100015F, host order

  EXPECT_EQ(In(*disk, Cdb(0xBA).Set(1, 1), four).sense, kInvalidField);
  std::vector<uint8_t> eight(8);
  EXPECT_EQ(In(*disk, Cdb(0xBA), eight).sense, kInvalidField);
}

TEST_F(FirstFamilyDiskTest, SecondFamilyRecordIsNotTheFirstFamilys) {
  Start(1);
  ASSERT_TRUE(Ecc(*disk, 3).Good());
  ASSERT_EQ(Erase(*disk, 0, 1), 0xE0);
  const std::vector<uint8_t> code(5 * 512, 0x11);
  ASSERT_TRUE(disktest::Write(*disk, {0, 31, 0, SmallRecord(code, 5, {0x200}, 2, 3, 1)}));
  disk->Remove();
  disk->PowerOn();
  ASSERT_TRUE(Download(*disk, ScanImage(ScanIdent(1))));
  std::vector<uint8_t> four(4);
  ASSERT_TRUE(In(*disk, Cdb(0xBA), four).Good());
  EXPECT_EQ(four, std::vector<uint8_t>(4, 0xFF));
}

// 0xEC of the first family carries bytes 1..6 as its steps fill them; 7..11
// stay zero. 0xB0 may name its chip in the address's top byte as well.
TEST_F(FirstFamilyDiskTest, FirstFamilyFormsOfEcAndB0) {
  Start();
  EXPECT_TRUE(Send(*disk, Cdb(0xEC, 12).Set(1, 0).Set(2, 9).Set(5, 7).Set(6, 9)).Good());
  std::vector<uint8_t> sector(512);
  // No ECC mode latched by it: a sector read still has none.
  EXPECT_EQ(In(*disk, Cdb(0xB3).Be32(2, 16).Be16(7, 1), sector).sense, 0x052C00u);
  EXPECT_TRUE(Send(*disk, Cdb(0xEC, 12).Set(1, 3).Set(2, 2).Set(4, 2).Set(6, 1)).Good());
  EXPECT_TRUE(In(*disk, Cdb(0xB3).Be32(2, 16).Be16(7, 1), sector).Good());
  EXPECT_EQ(Send(*disk, Cdb(0xEC, 12).Set(1, 3).Set(9, 1)).sense, kInvalidField);
  EXPECT_EQ(Send(*disk, Cdb(0xEC, 16).Set(1, 3)).sense, kInvalidField);

  std::vector<uint8_t> status(1);
  EXPECT_TRUE(In(*disk, Cdb(0xB0).Set(1, 1).Be32(2, 1u << 24 | 5 * 16).Set(6, 1), status).Good());
  EXPECT_EQ(status[0], 0xE0);
  EXPECT_EQ(In(*disk, Cdb(0xB0).Set(1, 1).Be32(2, 1u << 24 | 5 * 16), status).sense, kInvalidField);
  EXPECT_EQ(In(*disk, Cdb(0xB0).Set(1, 1).Be32(2, 1u << 24 | 5 * 16).Set(6, 0x8F), status).sense,
            kInvalidField);
}

}  // namespace
