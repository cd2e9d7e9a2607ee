#include "production/opdisk_pb.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "emulator/tests/disk_testutil.h"
#include "production/tests/cfgimage_testutil.h"

namespace {

// A disk whose production code presents one area of 4096 sectors, each
// sector of LBA 0..68 marked with its LBA.
class PresentedArea {
 public:
  PresentedArea() : bench_(cfgtest::SmallKR3302()) {
    EXPECT_TRUE(disktest::Download(bench_.disk(), disktest::ProductionImage({{0, 4096}})));
    for (uint32_t lba = 0; lba <= 68; ++lba) Put(lba, Marked(lba));
  }
  static std::vector<uint8_t> Marked(uint32_t lba) {
    std::vector<uint8_t> s(512, 0);
    disktest::PutBe32(s.data() + 4, lba);
    return s;
  }
  static std::vector<uint8_t> Boot(uint32_t lba) {
    std::vector<uint8_t> s = Marked(lba);
    s[0] = 0xEB;
    s[510] = 0x55;
    s[511] = 0xAA;
    return s;
  }
  void Put(uint32_t lba, const std::vector<uint8_t>& sector) {
    ASSERT_TRUE(
        disktest::Out(bench_.disk(), disktest::Cdb(0x2A, 10).Be32(2, lba).Be16(7, 1), sector)
            .Good());
  }
  platform::DiskHandle handle() const { return bench_.handle(); }
  emulator::VirtualDisk& disk() { return bench_.disk(); }

 private:
  cfgtest::EmulatedDisk bench_;
};

TEST(OpDiskFindBootSector, TakesThePartitionStartsFirstThenTheFirstTrack) {
  struct Case {
    std::vector<uint32_t> boot;  // sectors made boot sectors
    std::vector<uint32_t> half;  // 0xEB without 55 AA
    uint32_t found;              // the sector the buffer holds
  };
  const Case cases[] = {
      {{64}, {}, 64},      // FAT16 of the new style
      {{63, 0}, {}, 63},   // the old style; the first pass wins over sector 0
      {{0}, {59, 60}, 0},  // a FAT12 volume without partition table
      {{32}, {}, 32},      // partition from sector 32 (boot modes 1 and 3)
      {{}, {5}, 63},       // none: sector 63 is left in the buffer
  };
  for (const Case& c : cases) {
    PresentedArea area;
    for (uint32_t lba : c.boot) area.Put(lba, PresentedArea::Boot(lba));
    for (uint32_t lba : c.half) {
      std::vector<uint8_t> s = PresentedArea::Marked(lba);
      s[0] = 0xEB;
      area.Put(lba, s);
    }
    COpDisk_PB op;
    uint8_t buffer[512];
    ASSERT_EQ(op.FindBootSector(area.handle(), buffer), 1);
    EXPECT_EQ(cfgtest::Be32(buffer + 4), c.found);
  }
}

TEST(OpDiskFindBootSector, AFailedReadEndsTheSearchWithZero) {
  for (uint32_t nth : {3u, 12u}) {  // in the first pass, in the second
    PresentedArea area;
    emulator::Fault f;
    f.opcode = 0x28;
    f.nth = nth;
    area.disk().InjectFault(f);
    COpDisk_PB op;
    uint8_t buffer[512];
    EXPECT_EQ(op.FindBootSector(area.handle(), buffer), 0) << nth;
  }
  COpDisk_PB op;
  uint8_t buffer[512];
  EXPECT_EQ(op.FindBootSector(platform::kNoDisk, buffer), 0);
}

}  // namespace
