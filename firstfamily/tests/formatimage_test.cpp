// The first family's FAT builder: the type by the size, the master boot
// record of modes 1 to 3, and the first family's FAT32 geometry, checked
// against values worked out by hand and by fsck.fat.
#include "firstfamily/formatimage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "platform/tests/outsidetools.h"

namespace {

uint32_t Le16(const uint8_t* p) { return p[0] | uint32_t(p[1]) << 8; }
uint32_t Le32(const uint8_t* p) {
  return p[0] | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

CFormatImage::Sources Pinned() {
  CFormatImage::Sources s;
  s.tickMs = [] { return 0x12345678u; };
  s.random = [] { return 0x11111111u; };
  return s;
}

// The volume of an image that covers the start of a partition of `sectors`
// sectors, read by fsck.fat.
outside::RunResult FsckRun(CFormatImage& b, uint32_t sectors, uint32_t volumeStart) {
  outside::Scratch scratch;
  const auto disk = scratch / "disk.img";
  outside::WriteSparse(disk, sectors, b.GetImageBuffer(), b.GetImageSectors());
  const auto volume = scratch / "volume.img";
  outside::CutSparse(disk, volumeStart, sectors - volumeStart, volume);
  return outside::Exec("fsck.fat -n " + outside::Q(volume), scratch);
}

// fsck.fat and mdir, as users run them, accept the volume.
void Fsck(CFormatImage& b, uint32_t sectors, uint32_t volumeStart) {
  const auto r = FsckRun(b, sectors, volumeStart);
  EXPECT_EQ(r.rc, 0) << r.out;
  outside::Scratch scratch;
  const auto disk = scratch / "disk.img";
  outside::WriteSparse(disk, sectors, b.GetImageBuffer(), b.GetImageSectors());
  const std::string at =
      outside::Q(disk.string() + "@@" + std::to_string(uint64_t{volumeStart} * 512));
  const auto dir = outside::Exec("mdir -i " + at + " ::", scratch);
  EXPECT_EQ(dir.rc, 0) << dir.out;
}

TEST(FirstFamilyFatBuilder, TheTypeFollowsTheSize) {
  CFormatImage b;
  b.SetSources(Pinned());
  // At most 8396 sectors: FAT12 without a boot record, whatever was asked.
  ASSERT_NE(b.Build(2, CFormatImage::kFat16, 8396, 2048, "SMALL", 0), 0u);
  const uint8_t* s = b.GetImageBuffer();
  EXPECT_EQ(s[0], 0xEB);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(s) + 54, 5), "FAT12");
  EXPECT_EQ(Le16(s + 19), 8396u);
  EXPECT_EQ(b.GetVolumeSectors(), 8396u) << "the 16-bit total where the 32-bit one is 0";
  Fsck(b, 8396, 0);

  ASSERT_NE(b.Build(0, CFormatImage::kFat32, 8397, 2048, "SMALL", 0), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.GetImageBuffer()) + 54, 5), "FAT16");
  EXPECT_EQ(b.GetVolumeSectors(), 8397u);
  Fsck(b, 8397, 0);
}

// Modes 1 and 3 put the volume at 32, mode 2 at 63; every boot record
// carries the disk signature.
TEST(FirstFamilyFatBuilder, ABootRecordCarriesTheSignatureInEveryMode) {
  const struct { uint32_t mode, start; } rows[] = {{1, 32}, {2, 63}, {3, 32}};
  for (const auto& row : rows) {
    SCOPED_TRACE("mode " + std::to_string(row.mode));
    CFormatImage b;
    b.SetSources(Pinned());
    const uint32_t area = 40000;
    ASSERT_NE(b.Build(row.mode, CFormatImage::kFat16, area, 2048, "BOOT", 3), 0u);
    const uint8_t* m = b.GetImageBuffer();
    EXPECT_EQ(Le32(m + 440), 0x12345678u);
    EXPECT_EQ(m[446], 0x80);
    EXPECT_EQ(m[450], 6);
    EXPECT_EQ(Le32(m + 454), row.start);
    EXPECT_EQ(Le32(m + 458), area - row.start);
    EXPECT_EQ(b.GetVolumeSectors(), area - row.start);
    Fsck(b, area, row.start);
  }
}

// 0x300000 sectors with FAT32 asked: the volume at 63 of 0x300000 - 63 =
// 3145665 sectors, 8 sectors a cluster, 32 reserved and 63 hidden sectors,
// (3145665 - 32 + 1024) / 1025 = 3069 sectors a FAT; the copy of its first 12
// sectors at image sector 32 with 63 reserved and 32 hidden.
TEST(FirstFamilyFatBuilder, Fat32TakesTheFirstFamilysGeometry) {
  CFormatImage b;
  b.SetSources(Pinned());
  const uint32_t area = 0x300000;
  ASSERT_NE(b.Build(0, CFormatImage::kFat32, area, 8192, "DUPLER", 0), 0u);
  const uint8_t* m = b.GetImageBuffer();
  EXPECT_EQ(m[450], 11);
  EXPECT_EQ(Le32(m + 454), 63u);
  EXPECT_EQ(Le32(m + 458), area - 63);
  const uint8_t* v = m + 63 * 512;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(v) + 82, 8), "FAT32   ");
  EXPECT_EQ(v[13], 8);
  EXPECT_EQ(Le16(v + 14), 32u);
  EXPECT_EQ(Le32(v + 28), 63u);
  EXPECT_EQ(Le32(v + 36), 3069u);
  EXPECT_EQ(b.GetVolumeSectors(), area - 63);
  const uint8_t* copy = m + 32 * 512;
  EXPECT_EQ(Le16(copy + 14), 63u);
  EXPECT_EQ(Le32(copy + 28), 32u);
  EXPECT_EQ(Le16(copy + 6 * 512 + 14), 63u) << "its backup boot sector too";
  EXPECT_EQ(Le32(copy + 6 * 512 + 28), 32u);
  Fsck(b, area, 63);
}

TEST(FirstFamilyFatBuilder, ClusterSizesByTheVolumeSize) {
  const struct {
    uint32_t sectors, cluster;
  } rows[] = {{66559, 0},     {66560, 1},      {0x20000, 1},   {0x20001, 2},
              {0x40000, 2},   {0x82000, 4},    {0x82001, 8},   {0x800000, 8},
              {0x800001, 32}, {0x4000000, 32}, {0x4000001, 64}};
  for (const auto& row : rows)
    EXPECT_EQ(CFormatImage::Fat32ClusterSectors(row.sectors), row.cluster) << row.sectors;

  CFormatImage b;
  b.SetSources(Pinned());
  ASSERT_NE(b.Build(0, CFormatImage::kFat16, 0x1000000, 16384, "BIG", 0), 0u);
  EXPECT_EQ(b.GetImageBuffer()[63 * 512 + 13], 32);
  ASSERT_NE(b.Build(0, CFormatImage::kFat16, 0x4000100, 16384, "BIG", 0), 0u);
  EXPECT_EQ(b.GetImageBuffer()[63 * 512 + 13], 64);
}

// The image sizes the disk writing gives (2048, 8192) hold less than a FAT32
// system area of 0x400000 sectors: 63 + 32 + 2 x 4092 FAT sectors + one root
// cluster of 8 = 8287. The image grows to hold it.
TEST(FirstFamilyFatBuilder, TheImageGrowsToItsSystemArea) {
  for (uint32_t image : {2048u, 8192u}) {
    SCOPED_TRACE(image);
    CFormatImage b;
    b.SetSources(Pinned());
    ASSERT_NE(b.Build(0, CFormatImage::kFat16, 0x400000, image, "DUPLER", 0), 0u);
    EXPECT_EQ(Le32(b.GetImageBuffer() + 63 * 512 + 36), 4092u);
    EXPECT_GE(b.GetImageSectors(), 8287u);
    Fsck(b, 0x400000, 63);
  }
}

// The FAT32 boot sector keeps 7 characters of the label, the root label
// entry all 11.
TEST(FirstFamilyFatBuilder, Fat32KeepsSevenLabelCharactersInItsBootSector) {
  CFormatImage b;
  b.SetSources(Pinned());
  ASSERT_NE(b.Build(0, CFormatImage::kFat32, 0x400000, 8192, "ELEVENCHARS", 0), 0u);
  const uint8_t* v = b.GetImageBuffer() + 63 * 512;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(v) + 71, 11), "ELEVENC    ");
  const uint32_t root = 63 + Le16(v + 14) + 2 * Le32(v + 36);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.GetImageBuffer()) + root * 512, 11),
            "ELEVENCHARS");
  EXPECT_EQ(b.GetImageBuffer()[root * 512 + 11], 0x08);
  // fsck.fat reports that difference, and nothing else.
  const auto r = FsckRun(b, 0x400000, 63);
  std::string out = r.out;
  const std::string said =
      "Volume label 'ELEVENCHARS' stored in root directory and label 'ELEVENC' stored in boot "
      "sector and different.\n  Auto-copying volume label from root directory to boot sector.\n";
  const size_t at = out.find(said);
  ASSERT_NE(at, std::string::npos) << out;
  out.erase(at, said.size());
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const bool usual = line.empty() || line.rfind("fsck.fat ", 0) == 0 ||
                       line == "Leaving filesystem unchanged." ||
                       line.find(" files, ") != std::string::npos;
    EXPECT_TRUE(usual) << line;
  }
}

// Seven bytes of the code-page label in the FAT32 boot sector, never half a
// character: 优盘优 (D3 C5 C5 CC D3 C5) and no room for the second 盘.
TEST(FirstFamilyFatBuilder, Fat32BootLabelCutsAtACharacterOfCodePage936) {
  CFormatImage b;
  b.SetSources(Pinned());
  ASSERT_NE(b.Build(0, CFormatImage::kFat32, 0x400000, 8192, "优盘优盘", 0), 0u);
  const uint8_t* v = b.GetImageBuffer() + 63 * 512;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(v) + 71, 11),
            "\xD3\xC5\xC5\xCC\xD3\xC5     ");
  const uint32_t root = 63 + Le16(v + 14) + 2 * Le32(v + 36);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.GetImageBuffer()) + root * 512, 11),
            "\xD3\xC5\xC5\xCC\xD3\xC5\xC5\xCC   ");
}

}  // namespace
