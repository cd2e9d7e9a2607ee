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
    int result = 1;
  };
  const Case cases[] = {
      {{64}, {}, 64},      // FAT16 of the new style
      {{63, 0}, {}, 63},   // the old style; the first pass wins over sector 0
      {{0}, {59, 60}, 0},  // a FAT12 volume without partition table
      {{32}, {}, 32},      // partition from sector 32 (boot modes 1 and 3)
      {{}, {5}, 63, 0},    // none: not found, sector 63 is left in the buffer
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
    ASSERT_EQ(op.FindBootSector(area.handle(), buffer), c.result);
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

// ISO 9660 descriptors from sector 16 of 2048 bytes: type, "CD001", version 1.
std::vector<uint8_t> Descriptors(const std::vector<uint8_t>& types) {
  std::vector<uint8_t> image(32 * 2048, 0xA5);
  for (size_t i = 0; i < types.size(); ++i) {
    uint8_t* d = image.data() + (16 + i) * 2048;
    d[0] = types[i];
    std::memcpy(d + 1, "CD001", 5);
    d[6] = 1;
  }
  return image;
}

void Joliet(std::vector<uint8_t>& image, uint32_t sector) {
  std::memcpy(image.data() + sector * 2048 + 88, "%/E", 3);
}

PortRecord WithLabel(const char* label) {
  PortRecord r{};
  CopyTextField(r.partitions[0].label, label);
  return r;
}

TEST(OpDiskCdLabel, TakesThePrimaryAndJolietIdentifiersOnly) {
  // Primary, El Torito boot record, Joliet, a supplementary one that is not
  // Joliet, the set's end.
  std::vector<uint8_t> image = Descriptors({1, 0, 2, 2, 255});
  Joliet(image, 18);
  std::memcpy(image.data() + 16 * 2048 + 40, "AN OLD VOLUME ID LONGER THAN 15 ", 32);
  const std::vector<uint8_t> before = image;
  const PortRecord r = WithLabel("Ünï DISK");  // UTF-8: 10 bytes, 8 characters
  COpDisk_PB op;
  op.PatchCdLabel(&r, image.data(), uint32_t(image.size()));

  // Primary: the whole 32-byte field blanked, the label's bytes over it.
  std::string primary(reinterpret_cast<const char*>(image.data() + 16 * 2048 + 40), 32);
  EXPECT_EQ(primary, std::string("Ünï DISK") + std::string(32 - 10, ' '));
  // Joliet: UCS-2 big-endian.
  const uint8_t expected[32] = {0x00, 0xDC, 0x00, 'n',  0x00, 0xEF, 0x00, ' ',  0x00, 'D',  0x00,
                                'I',  0x00, 'S',  0x00, 'K',  0x00, ' ',  0x00, ' ',  0x00, ' ',
                                0x00, ' ',  0x00, ' ',  0x00, ' ',  0x00, ' ',  0x00, ' '};
  EXPECT_EQ(std::memcmp(image.data() + 18 * 2048 + 40, expected, 32), 0);
  // Nothing else changed: the boot record (its catalog pointer at 71), the
  // other descriptor, every byte outside the two fields.
  for (size_t i = 0; i < image.size(); ++i) {
    const bool field =
        (i >= 16 * 2048 + 40 && i < 16 * 2048 + 72) || (i >= 18 * 2048 + 40 && i < 18 * 2048 + 72);
    if (!field) {
      ASSERT_EQ(image[i], before[i]) << "byte " << i;
    }
  }
}

TEST(OpDiskCdLabel, LongLabelsStayInTheirFieldsAndEmptyOnesChangeNothing) {
  std::vector<uint8_t> image = Descriptors({1, 2, 255});
  Joliet(image, 17);
  const std::vector<uint8_t> before = image;
  COpDisk_PB op;
  const PortRecord none = WithLabel("");
  op.PatchCdLabel(&none, image.data(), uint32_t(image.size()));
  EXPECT_EQ(image, before);

  const PortRecord longest = WithLabel("ABCDEFGHIJKLMNOPQRS");  // 19, the most the record holds
  op.PatchCdLabel(&longest, image.data(), uint32_t(image.size()));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(image.data() + 16 * 2048 + 40), 32),
            "ABCDEFGHIJKLMNOPQRS             ");
  std::string joliet;
  for (int i = 0; i < 32; i += 2) joliet += char(image[17 * 2048 + 40 + i + 1]);
  EXPECT_EQ(joliet, "ABCDEFGHIJKLMNOP");  // 16 characters fill the field
  EXPECT_EQ(image[17 * 2048 + 72], before[17 * 2048 + 72]);

  // Not an ISO image, or a chunk too short to hold the descriptors: untouched.
  std::vector<uint8_t> other(64 * 1024, 0x11);
  const std::vector<uint8_t> otherBefore = other;
  op.PatchCdLabel(&longest, other.data(), uint32_t(other.size()));
  EXPECT_EQ(other, otherBefore);
  std::vector<uint8_t> shortChunk = Descriptors({1, 2, 255});
  shortChunk.resize(16 * 2048);
  op.PatchCdLabel(&longest, shortChunk.data(), uint32_t(shortChunk.size()));
}

TEST(OpDisk, BootDiskPartitionModeFollowsTheRebootType) {
  EXPECT_EQ(COpDisk_PB::MbrModeForReboot(0), 1u);
  EXPECT_EQ(COpDisk_PB::MbrModeForReboot(1), 2u);
  EXPECT_EQ(COpDisk_PB::MbrModeForReboot(2), 3u);
  EXPECT_EQ(COpDisk_PB::MbrModeForReboot(7), 3u);
}

}  // namespace
