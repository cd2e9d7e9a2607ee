#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "production/cfgimage_pb.h"
#include "production/formatimage_pb.h"
#include "production/tests/cfgimage_testutil.h"

namespace {

using cfgtest::Be32;
using cfgtest::Le32;

// Data sectors of the volume the disk stage builds for an area.
uint64_t DataOfArea(uint32_t fatType, bool newStyle, uint64_t area) {
  CFormatImage_PB builder;
  builder.SetNewStyle(newStyle);
  if (area > 0xFFFFFFFFu || !builder.Build(2, fatType, static_cast<uint32_t>(area), 1, nullptr, 0))
    return 0;
  return builder.DataAreaSectors();
}

class Grading : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg = std::make_unique<CCfgImage_PB>();
    r = PortRecord{};
    std::memset(cfg->paramTable + 148, 0xA5, 4);
    std::memset(cfg->paramTable + 73, 0xA5, 4);
    std::memset(cfg->paramTable + 105, 0xA5, 4);
    r.capacityUnits = 256;  // S = 1024
    r.sectorsPerPage = 4;
    r.partRate = 1000;
    r.partitions[0].fatType = CFormatImage_PB::kFat32;
    r.partitions[1].fatType = CFormatImage_PB::kFat16;
    r.fixCapEnable = 1;
    for (int i = 0; i < 8; ++i) r.fixColorN[i] = 0x100 + i;
  }
  void Grade(uint32_t slot, uint32_t actualMB, uint32_t fixMB) {
    r.fixCapEnableN[slot] = 1;
    r.actualCapacityN[slot] = actualMB;
    r.fixCapacityN[slot] = fixMB;
  }
  std::unique_ptr<CCfgImage_PB> cfg;
  PortRecord r{};
};

TEST_F(Grading, WhenAGradeApplies) {
  // Grading off: nothing changes, byte 148 keeps the file's value.
  r.fixCapEnable = 0;
  cfg->goodBlocks = 4000;
  Grade(0, 1000, 2000);
  EXPECT_EQ(cfg->GradeCapacity(&r), 0);
  EXPECT_EQ(cfg->goodBlocks, 4000u);
  EXPECT_EQ(Le32(cfg->paramTable + 148), 0xA5A5A5A5u);

  // Below 34 MB a disk is never graded.
  r.fixCapEnable = 1;
  cfg->goodBlocks = 67;  // 33.5 MB
  r.gradedCapacityMB = 99;
  Grade(0, 1, 20);
  EXPECT_EQ(cfg->GradeCapacity(&r), 0);
  EXPECT_EQ(cfg->goodBlocks, 67u);
  EXPECT_EQ(r.gradedCapacityMB, 0u);
  EXPECT_EQ(Le32(cfg->paramTable + 148), 0u);

  // No enabled grade whose actual capacity the disk reaches.
  SetUp();
  cfg->goodBlocks = 4000;  // 2000 MB
  Grade(0, 2100, 2000);
  Grade(1, 1, 1000);
  r.fixCapEnableN[1] = 0;
  EXPECT_EQ(cfg->GradeCapacity(&r), 0);
  EXPECT_EQ(r.gradeColor, CCfgImage_PB::kGradeColorNone);
  EXPECT_EQ(cfg->goodBlocks, 4000u);
  EXPECT_EQ(r.gradedCapacityMB, 0u);

  // The first grade that applies wins; its colour, its block count.
  // 1800 MB = 3600 blocks of 1024 sectors, V = 3 686 400 data sectors on
  // FAT32 (entry 0, PART_RATE 1000). The estimate: c = 8, F = (V + 1009) /
  // 1026 = 3593, R = 32 + 8 - (7218 mod 8) = 38, W = V + 64 + 7186 + 38 =
  // 3 693 688, ceil(W / 1024) = 3608 blocks. The volume the builder makes
  // agrees: an area of 3608 blocks is a volume of 3 694 592 - 63 sectors at
  // LBA 63 with FATSz32 3608 - 7 = 3601 and 40 - (7202 & 7) = 38 reserved:
  // 3 694 529 - 63 - 38 - 7202 = 3 687 226 data sectors; 3607 blocks give
  // FATSz32 3600, 32 reserved and 3 686 210, short of V.
  SetUp();
  cfg->goodBlocks = 4000;
  Grade(0, 2100, 2000);
  Grade(1, 1900, 1800);
  Grade(2, 1500, 1400);
  EXPECT_EQ(cfg->GradeCapacity(&r), 0);
  EXPECT_EQ(r.gradeColor, 0x101u);
  EXPECT_EQ(cfg->goodBlocks, 3608u);
  EXPECT_EQ(Le32(cfg->paramTable + 148), 3608u);
  EXPECT_EQ(r.gradedCapacityMB, 1804u);                // 3608 x 1024 >> 11
  EXPECT_EQ(Le32(cfg->paramTable + 73), 0xA5A5A5A5u);  // not over the nominal size
}

TEST_F(Grading, NeverMoreBlocksThanTheFlashHas) {
  // A grade of 0 MB only colours the disk; its blocks stay.
  cfg->goodBlocks = 4000;
  Grade(0, 1000, 0);
  EXPECT_EQ(cfg->GradeCapacity(&r), 0);
  EXPECT_EQ(r.gradeColor, 0x100u);
  EXPECT_EQ(cfg->goodBlocks, 4000u);
  EXPECT_EQ(r.gradedCapacityMB, 2000u);

  // A nominal size the flash holds without its file-system overhead.
  SetUp();
  cfg->goodBlocks = 4000;
  Grade(0, 1000, 1998);
  EXPECT_EQ(cfg->GradeCapacity(&r), 0);
  EXPECT_EQ(cfg->goodBlocks, 4000u);

  // Over the nominal size: the table's capacity words say the flash's own
  // size less 32 MB; the disk keeps the blocks it has.
  SetUp();
  cfg->goodBlocks = 3900;  // 1950 MB
  r.totalSectors = 0;
  Grade(0, 1900, 2000);
  EXPECT_EQ(cfg->GradeCapacity(&r), 0);
  const uint32_t total = 3900 * 1024;
  EXPECT_EQ(r.totalSectors, total);
  EXPECT_EQ(Be32(cfg->paramTable + 73), total - 0x10001);
  EXPECT_EQ(Be32(cfg->paramTable + 105), total - 0x10000);
  EXPECT_EQ(cfg->goodBlocks, 3900u);
  EXPECT_EQ(r.gradedCapacityMB, 1950u);
  EXPECT_EQ(Le32(cfg->paramTable + 148), 3900u);
}

TEST(VolumeSizing, TheVolumeIsTheDataSizeAndItsFileSystemOverhead) {
  CCfgImage_PB cfg;
  uint32_t w = 7;
  EXPECT_NE(cfg.CalcVolumeSectors(CFormatImage_PB::kFat16, 0, &w), 0);
  EXPECT_EQ(w, 7u);
  ASSERT_EQ(cfg.CalcVolumeSectors(CFormatImage_PB::kFat32, 8396, &w), 0);
  EXPECT_EQ(w, 8396u);  // FAT12: no overhead counted
  // FAT16, 4-sector clusters: F1 = ceil(99960 / 1026) = 98, F = 100943 / 1026
  // = 98, R = 8 + 4 - (204 mod 4) = 12; W = V + 64 + 196 + 12 + 32.
  ASSERT_EQ(cfg.CalcVolumeSectors(CFormatImage_PB::kFat16, 100000, &w), 0);
  EXPECT_EQ(w, 100304u);
}

struct Sweep {
  uint32_t fatType;
  bool newStyle;
  uint32_t pages, spp;  // S = pages x spp
};

class GradingSweep : public ::testing::TestWithParam<Sweep> {};

// The property the grading promises: the volume the disk stage builds for the
// graded area holds the graded data size (whole blocks, never under the
// nominal size), and one block less would not.
TEST_P(GradingSweep, TheBuiltVolumeHoldsTheGradedSizeAndOneBlockLessWouldNot) {
  const Sweep& p = GetParam();
  const uint64_t s = uint64_t{p.pages} * p.spp;
  std::vector<uint32_t> sizes;
  if (p.fatType == CFormatImage_PB::kFat16) {
    sizes = {34, 40, 64, 100, 127, 128, 129, 255, 256, 500, 1000, 1023, 1024, 1500, 2000, 2040};
  } else {
    sizes = {100, 500, 1000, 2000, 2047, 2048, 3800, 4000, 7600, 15000, 29700, 60400};
  }
  for (uint32_t mb : sizes) {
    SCOPED_TRACE(std::to_string(mb) + " MB");
    CCfgImage_PB cfg;
    PortRecord r{};
    r.capacityUnits = p.pages;
    r.sectorsPerPage = p.spp;
    r.partRate = 500;
    r.partitions[0].fatType = p.fatType;
    r.pageTidyStatus = p.newStyle;
    r.fixCapEnable = 1;
    r.fixCapEnableN[0] = 1;
    r.actualCapacityN[0] = mb;
    r.fixCapacityN[0] = mb;
    const uint64_t nominal = uint64_t{mb} * 2048;
    const uint32_t real = static_cast<uint32_t>(nominal * 11 / 10 / s);
    cfg.goodBlocks = real;
    ASSERT_EQ(cfg.GradeCapacity(&r), 0);
    const uint64_t dataBlocks = (nominal + s - 1) / s;
    const uint64_t graded = dataBlocks * s;
    ASSERT_GE(graded, nominal);
    const uint32_t b = cfg.goodBlocks;
    ASSERT_LT(b, real);
    EXPECT_GE(DataOfArea(p.fatType, p.newStyle, b * s), graded);
    EXPECT_LT(DataOfArea(p.fatType, p.newStyle, (b - 1) * s), graded);
    EXPECT_GE(r.gradedCapacityMB, mb);
    EXPECT_EQ(Le32(cfg.paramTable + 148), b);
  }
}

INSTANTIATE_TEST_SUITE_P(StylesTypesAndBlocks, GradingSweep,
                         ::testing::Values(Sweep{CFormatImage_PB::kFat16, false, 256, 4},
                                           Sweep{CFormatImage_PB::kFat16, true, 256, 4},
                                           Sweep{CFormatImage_PB::kFat16, false, 192, 8},
                                           Sweep{CFormatImage_PB::kFat16, true, 192, 8},
                                           Sweep{CFormatImage_PB::kFat32, false, 256, 4},
                                           Sweep{CFormatImage_PB::kFat32, true, 256, 4},
                                           Sweep{CFormatImage_PB::kFat32, false, 192, 8},
                                           Sweep{CFormatImage_PB::kFat32, true, 192, 8}),
                         [](const auto& info) {
                           return std::string(info.param.fatType == CFormatImage_PB::kFat16
                                                  ? "Fat16"
                                                  : "Fat32") +
                                  (info.param.newStyle ? "New" : "Old") +
                                  std::to_string(info.param.pages) + "x" +
                                  std::to_string(info.param.spp);
                         });

}  // namespace
