// Open protocol points: served and recorded by default, refused in strict mode.
#include <gtest/gtest.h>

#include "emulator/tests/disk_testutil.h"

namespace {

using namespace disktest;

emulator::DiskConfig Config(bool strict) {
  auto c = SmallConfig();
  c.blocksPerChip = 1024;  // room for a logical area
  c.strictProtocol = strict;
  return c;
}

TEST(DiskDiagnostics, ThirdCountOtherThanPhysicalPages) {
  struct Case {
    const char* what;
    uint32_t third;
    bool strict;
    uint32_t sense, mismatches;
  } cases[] = {
      {"third count = R", 16, false, 0, 0},
      {"first-family form without it", 0, false, 0, 0},
      {"P sent for a cell type other than 3", 8, false, 0, 1},
      {"above R", 32, false, 0, 1},
      {"strict refuses it", 8, true, kInvalidField, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    VirtualDisk d(Config(k.strict));
    ASSERT_TRUE(Download(d, ScanImage()));
    EXPECT_EQ(Send(d, Cdb(0xB9).Set(1, 4).Be16(2, 8).Be16(9, 1024).Be16(11, k.third)).sense, k.sense);
    EXPECT_EQ(d.Diagnostics().thirdCountMismatches, k.mismatches);
    if (k.mismatches) {
      EXPECT_EQ(d.Diagnostics().lastThirdCount, k.third);
    }
  }
}

TEST(DiskDiagnostics, SixteenByteBlockIsASectorMapOnly) {
  // 0x00 = sector used, 0xFF = not: a list of sector numbers in its place is
  // refused whatever the disk's strictness, and the latched map stays.
  std::vector<uint8_t> map(16, 0xFF), list(16, 0xFF), zeros(16, 0x00);
  map[0] = map[1] = map[2] = 0;
  for (uint8_t i = 0; i < 3; ++i) list[i] = i;  // 00 01 02 FF ...
  for (bool strict : {false, true}) {
    SCOPED_TRACE(strict);
    VirtualDisk d(Config(strict));
    ASSERT_TRUE(Download(d, ScanImage()));
    EXPECT_TRUE(Out(d, Cdb(0xA2, 12).Set(1, 'Z').Be32(2, 16), map).Good());
    EXPECT_EQ(Out(d, Cdb(0xA2, 12).Set(1, 'Z').Be32(2, 16), list).sense, kInvalidField);
    std::vector<uint8_t> back(16);
    ASSERT_TRUE(In(d, Cdb(0xA3, 12).Set(1, 'Z').Be32(2, 16), back).Good());
    EXPECT_EQ(back, map) << "the refused block leaves the map as it was";
    EXPECT_TRUE(Out(d, Cdb(0xA2, 12).Set(1, 'Z').Be32(2, 16), zeros).Good()) << "every sector used";
  }
}

TEST(DiskDiagnostics, WritePastTheAreaEnd) {
  for (bool strict : {true, false}) {
    SCOPED_TRACE(strict);
    auto config = Config(false);
    config.clipLogicalOverruns = !strict;
    VirtualDisk d(config);
    ASSERT_TRUE(Download(d, ProductionImage({{0, 2000, 0, 0x58}, {2000, 8192, 0}})));
    std::vector<uint8_t> chunk(128 * 512, 0x43);
    // The last CD chunk is always 128 sectors: 1920 + 128 runs 48 past the end.
    const Reply r = Out(d, Cdb(0xBE).Be32(2, 1920).Be16(7, 128), chunk);
    std::vector<uint8_t> sec(512);
    ASSERT_TRUE(In(d, Cdb(0x28).Be32(2, 1999).Be16(7, 1), sec).Good());
    if (strict) {
      EXPECT_EQ(r.sense, kLbaRange);
      EXPECT_EQ(sec[0], 0xFF) << "nothing written";
    } else {
      EXPECT_TRUE(r.Good());
      EXPECT_EQ(sec[0], 0x43) << "what fits is kept";
      EXPECT_EQ(d.Diagnostics().logicalOverruns, 1u);
    }
    // A write that starts past the end is refused either way.
    EXPECT_EQ(Out(d, Cdb(0x2A).Set(1, 0xFF).Be32(2, 2000).Be16(7, 128), chunk).sense, kLbaRange);
  }
}

}  // namespace
