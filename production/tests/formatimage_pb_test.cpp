#include "production/formatimage_pb.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/tests/outsidetools.h"
#include "production/resources.h"

namespace fs = std::filesystem;

namespace {

uint32_t Le16(const uint8_t* p) { return p[0] | (p[1] << 8); }
uint32_t Le32(const uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

CFormatImage_PB::Sources Pinned() {
  CFormatImage_PB::Sources s;
  s.tickMs = [] { return 0x12345678u; };
  s.random = [] { return 0x00001000u; };
  s.localTime = [] {
    CFormatImage_PB::LocalTime t;
    t.year = 2024;
    t.month = 5;
    t.day = 6;
    t.hour = 14;
    t.minute = 7;
    t.second = 45;
    return t;
  };
  return s;
}

// Image size the disk stage gives a single-area disk of v sectors.
uint32_t DiskStageImage(uint32_t v) { return ((v >> 8) & ~7u) + 128; }

using outside::Pattern;

bool SameNameAnyCase(std::string a, std::string b) {
  for (auto* s : {&a, &b}) {
    for (char& ch : *s) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
  }
  return a == b;
}

// Where the volume of an image sits: from the MBR when there is one.
struct Placement {
  uint32_t start = 0, size = 0;
};

Placement VolumePlacement(const uint8_t* img, uint32_t areaSectors) {
  const uint8_t* e = img + 446;
  if (img[510] == 0x55 && img[511] == 0xAA && (e[4] == 6 || e[4] == 11)) {
    return {Le32(e + 8), Le32(e + 12)};
  }
  return {0, areaSectors};
}

using outside::JsonField;
using outside::Q;
using outside::RunResult;
using outside::Scratch;
using outside::WriteSparse;

// The builder's names are 8.3 names: mtools show them as such.
RunResult RunTool(const std::string& cmd, const Scratch& scratch) {
  return outside::Exec("MTOOLS_NO_VFAT=1 " + cmd, scratch);
}

struct FileSpec {
  const char* name;
  uint32_t size;
};

// One checker case. v is the area; image 0 = what the disk stage gives an area
// of a 16 GB disk.
struct SweepCase {
  const char* id;
  uint8_t newStyle;
  uint32_t mbrMode;
  uint32_t fsType;
  uint32_t v;
  int fatBits;  // expected FAT type; 0 = Build must fail
  uint32_t clusterSectors;
  const char* label = nullptr;
  std::vector<FileSpec> files = {{"IO.SYS", 1000}, {"COMMAND.COM", 40000}, {"EMPTY.TXT", 0}};
  uint32_t bootMode = 0;
  uint32_t image = 0;
  const char* shownLabel = nullptr;  // what mdir shows, when not the label itself
};

std::ostream& operator<<(std::ostream& os, const SweepCase& c) { return os << c.id; }

class FatImageSweep : public ::testing::TestWithParam<SweepCase> {};

TEST_P(FatImageSweep, OutsideCheckersAcceptTheVolumeAndFiles) {
  const SweepCase& tc = GetParam();
  CFormatImage_PB b;
  b.SetSources(Pinned());
  b.SetNewStyle(tc.newStyle);
  const uint32_t m = tc.image ? tc.image : DiskStageImage(16u << 21);
  const uint32_t result = b.Build(tc.mbrMode, tc.fsType, tc.v, m, tc.label, tc.bootMode);
  if (tc.fatBits == 0) {
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(b.GetImage(), nullptr);
    EXPECT_EQ(b.SystemAreaSectors(), 0u);
    EXPECT_EQ(b.AddFile(reinterpret_cast<const uint8_t*>("x"), 1, "X.TXT"), 0);
    return;
  }
  ASSERT_NE(result, 0u);

  std::vector<std::vector<uint8_t>> contents;
  for (size_t i = 0; i < tc.files.size(); ++i) {
    contents.push_back(Pattern(tc.files[i].size, static_cast<uint32_t>(i + 7)));
    ASSERT_EQ(b.AddFile(contents.back().data(), tc.files[i].size, tc.files[i].name), 1)
        << tc.files[i].name;
  }
  // A name given again replaces the earlier file.
  for (size_t i = 0; i < tc.files.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (SameNameAnyCase(tc.files[i].name, tc.files[j].name)) contents[j].clear();
    }
  }

  const uint8_t* img = b.GetImage();
  const uint32_t written = b.SystemAreaSectors();
  ASSERT_LE(written, tc.v);
  ASSERT_LE(written, b.ImageSectors());
  ASSERT_GE(b.ImageSectors(), m);
  const Placement vol = VolumePlacement(img, tc.v);
  ASSERT_LE(uint64_t{vol.start} + vol.size, tc.v) << "volume past the area";

  Scratch scratch;
  const fs::path area = scratch / "area.img";
  WriteSparse(area, tc.v, img, written);

  // Partition table.
  if (img[446 + 4] != 0 && tc.fatBits != 12) {
    RunResult sf = RunTool("sfdisk --json " + Q(area), scratch);
    ASSERT_EQ(sf.rc, 0) << sf.out;
    EXPECT_EQ(JsonField(sf.out, "start"), std::to_string(vol.start)) << sf.out;
    EXPECT_EQ(JsonField(sf.out, "size"), std::to_string(vol.size)) << sf.out;
    EXPECT_EQ(JsonField(sf.out, "type"), tc.fatBits == 32 ? "b" : "6") << sf.out;
    EXPECT_EQ(JsonField(sf.out, "bootable"), "true") << sf.out;
    EXPECT_EQ(sf.out.find("\"node\""), sf.out.rfind("\"node\"")) << "one partition only";
  }

  // Boot sector: the volume ends where its partition ends.
  const uint8_t* bs = img + uint64_t{vol.start} * 512;
  const uint32_t totSec = Le16(bs + 19) ? Le16(bs + 19) : Le32(bs + 32);
  EXPECT_EQ(totSec, vol.size);
  EXPECT_EQ(Le32(bs + 28), vol.start);
  EXPECT_EQ(bs[13], tc.clusterSectors);
  const uint32_t fatSize = Le16(bs + 22) ? Le16(bs + 22) : Le32(bs + 36);
  const uint32_t rootSectors = Le16(bs + 17) * 32 / 512;
  EXPECT_EQ(b.DataAreaSectors(),
            tc.fatBits == 12 ? 0 : totSec - Le16(bs + 14) - 2 * fatSize - rootSectors);

  // FAT entry 0 is the media byte with every other bit set, entry 1 all
  // ones (F0 FF FF on FAT12, F8 FF FF FF on FAT16 with media F8), in both FATs.
  const uint8_t media = bs[21];
  EXPECT_TRUE(media == 0xF0 || media == 0xF8) << int(media);
  const std::vector<uint8_t> head =
      tc.fatBits == 12   ? std::vector<uint8_t>{media, 0xFF, 0xFF}
      : tc.fatBits == 16 ? std::vector<uint8_t>{media, 0xFF, 0xFF, 0xFF}
                         : std::vector<uint8_t>{media, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x0F};
  for (uint32_t copy = 0; copy < 2; ++copy) {
    const uint8_t* fat = bs + (Le16(bs + 14) + copy * fatSize) * 512;
    EXPECT_EQ(std::vector<uint8_t>(fat, fat + head.size()), head) << "FAT " << copy + 1;
  }

  // The volume alone, for fsck.fat.
  const fs::path volume = scratch / "volume.img";
  WriteSparse(volume, vol.size, bs, written - vol.start);
  RunResult fk = RunTool("fsck.fat -n -v " + Q(volume), scratch);
  EXPECT_EQ(fk.rc, 0) << fk.out;
  EXPECT_EQ(fk.out.find("arning"), std::string::npos) << fk.out;
  EXPECT_EQ(fk.out.find("wrong"), std::string::npos) << fk.out;
  EXPECT_NE(fk.out.find(std::to_string(tc.fatBits) + " bit entries"), std::string::npos) << fk.out;

  // The FAT32 boot area copy at sector 32 describes the same volume.
  if (tc.fatBits == 32) {
    const fs::path copy = scratch / "copy.img";
    const uint32_t copySectors = Le32(img + 32 * 512 + 32);
    EXPECT_EQ(32 + copySectors, vol.start + vol.size);
    WriteSparse(copy, copySectors, img + 32 * 512, written - 32);
    RunResult ck = RunTool("fsck.fat -n " + Q(copy), scratch);
    EXPECT_EQ(ck.rc, 0) << ck.out;
    EXPECT_EQ(ck.out.find("wrong"), std::string::npos) << ck.out;
  }

  const std::string at = Q(area.string() + "@@" + std::to_string(uint64_t{vol.start} * 512));
  RunResult mi = RunTool("minfo -i " + at + " ::", scratch);
  EXPECT_EQ(mi.rc, 0) << mi.out;
  EXPECT_NE(mi.out.find("cluster size: " + std::to_string(tc.clusterSectors) + " sectors"),
            std::string::npos)
      << mi.out;

  RunResult md = RunTool("mdir -a -i " + at + " ::", scratch);
  EXPECT_EQ(md.rc, 0) << md.out;
  if (tc.label && *tc.label) {
    const std::string shown = tc.shownLabel ? tc.shownLabel : tc.label;
    EXPECT_NE(md.out.find("Volume in drive : is " + shown), std::string::npos) << md.out;
  }

  for (size_t i = 0; i < tc.files.size(); ++i) {
    if (contents[i].empty() && tc.files[i].size) continue;  // replaced later
    const fs::path out = scratch / ("file" + std::to_string(i));
    RunResult mc = RunTool("mcopy -n -i " + at + " ::" + tc.files[i].name + " " + Q(out), scratch);
    ASSERT_EQ(mc.rc, 0) << tc.files[i].name << ": " << mc.out;
    std::ifstream in(out, std::ios::binary);
    std::vector<uint8_t> back((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    EXPECT_EQ(back, contents[i]) << tc.files[i].name;
  }
}

const std::vector<FileSpec> kBootFiles = {
    {"IO.SYS", 40566}, {"MSDOS.SYS", 9}, {"COMMAND.COM", 93040}};
const std::vector<FileSpec> kReplaced = {{"IO.SYS", 5000}, {"BIG.BIN", 3000}, {"io.sys", 20000}};
const std::vector<FileSpec> kNoFiles = {};

// clang-format off
const SweepCase kSweep[] = {
  // id                   new mbr type  area        bits clus
  {"Area1",               0, 2, 6,  1,          0, 0},
  {"Area33",              0, 2, 6,  33,         0, 0},
  {"Area35",              0, 2, 6,  35,         0, 0},
  {"Fat12Tiny36",         0, 2, 6,  36,         12, 1, nullptr, {{"A.TXT", 300}}},
  {"Fat12Tiny200",        0, 2, 6,  200,        12, 1, "TINY", {{"A.TXT", 3000}, {"B.TXT", 1}}},
  {"Fat12c1Top4084",      0, 2, 6,  4084,       12, 1},
  {"Fat12c2From4085",     0, 2, 6,  4085,       12, 2},
  {"Fat12c4From8170",     0, 2, 6,  8170,       12, 4},
  {"Fat12Top8396",        0, 2, 6,  8396,       12, 4, "LABEL12"},
  {"Fat12ImageOverArea",  0, 2, 6,  4096,       12, 2, nullptr, {{"A.BIN", 9000}}, 0, 32896},
  {"Fat12ImageInArea",    0, 2, 6,  8000,       12, 2, nullptr, {{"A.BIN", 9000}}, 0, DiskStageImage(8000)},
  {"Old16From8397",       0, 2, 6,  8397,       16, 2},
  {"Old16c2Top8000h",     0, 2, 6,  0x8000,     16, 2},
  {"Old16c4From8001h",    0, 2, 6,  0x8001,     16, 4},
  {"Old16Mode1",          0, 1, 6,  0x8001,     16, 4},
  {"Old16Mode3Boot",      0, 3, 6,  0x20000,    16, 4, "BOOTDISK", kBootFiles, 3},
  {"Old16Mode0",          0, 0, 6,  0x10000,    16, 4, "lower case"},
  {"Old16Top128MB",       0, 2, 6,  0x40000,    16, 4, "ABCDEFGHIJK", kBootFiles},
  {"Old16Top256MB",       0, 2, 6,  0x80000,    16, 8},
  {"Old16Top512MB",       0, 2, 6,  0x100000,   16, 16},
  {"Old16Top1GB",         0, 2, 6,  0x200000,   16, 32},
  {"Old16Top2GB",         0, 2, 6,  0x3FFFFF,   16, 64, nullptr, kBootFiles},
  {"Old16Mode1Top2GB",    0, 1, 6,  0x3FFFFE,   16, 64},
  {"Old32From40001h",     0, 2, 11, 0x40001,    32, 2},
  {"Old32At256MB",        0, 2, 11, 0x80000,    32, 4, "DATA"},
  {"Old32At512MB",        0, 2, 11, 0x100000,   32, 8},
  {"Old32Forced4000000h", 0, 1, 6,  0x400000,   32, 8, "BIG", kBootFiles},
  {"Old16Replace",        0, 2, 6,  0x10000,    16, 4, nullptr, kReplaced},
  {"Old32FatShortAt4GB",  0, 2, 11, 9437246,    32, 8},
  {"New12Top8396",        1, 2, 6,  8396,       12, 4},
  {"New16From8397",       1, 2, 6,  8397,       16, 2, "NEW16"},
  {"New16At10MB",         1, 2, 6,  20480,      16, 2, nullptr, kBootFiles},
  {"New16c2Top8000h",     1, 2, 6,  0x8000,     16, 2},
  {"New16c4From8001h",    1, 2, 6,  0x8001,     16, 4},
  {"New16FatShort",       1, 2, 6,  120144,     16, 4},
  {"New16Top66560",       1, 2, 11, 66560,      16, 4},
  {"New32From66561",      1, 2, 11, 66561,      0, 0},
  {"New32Smallest",       1, 2, 11, 66800,      32, 1, nullptr, {{"A.BIN", 300}}},
  {"New16Mode3Boot",      1, 3, 6,  0x40000,    16, 4, "BOOT", kBootFiles, 3},
  {"New16Top256MB",       1, 2, 6,  0x80000,    16, 8},
  {"New16Top512MB",       1, 2, 6,  0x100000,   16, 16},
  {"New16Top1GB",         1, 2, 6,  0x200000,   16, 32},
  {"New16Top2GB",         1, 2, 6,  0x3FFFFF,   16, 64, nullptr, kBootFiles},
  {"New32At128MB",        1, 2, 11, 0x40000,    32, 2, "S"},
  {"New32SmallDiskImage", 1, 2, 11, 0x40000,    32, 2, nullptr, {}, 0, DiskStageImage(0x40000)},
  {"New32At256MB",        1, 2, 11, 0x80000,    32, 4},
  {"New32At512MB",        1, 2, 11, 0x100000,   32, 8},
  {"New32At1GB",          1, 2, 11, 0x200000,   32, 8},
  {"New32Forced4000000h", 1, 2, 6,  0x400000,   32, 8, "NEWBIG", kBootFiles},
  {"New32Replace",        1, 2, 11, 0x100000,   32, 8, "R", kReplaced},
  // Nothing added: the second FAT must still be a copy of the first.
  {"Old12NoFiles",        0, 2, 6,  4000,       12, 1, nullptr, kNoFiles},
  {"New12NoFiles",        1, 2, 6,  8396,       12, 4, "EMPTY12", kNoFiles},
  {"Old16NoFiles",        0, 2, 6,  0x20000,    16, 4, nullptr, kNoFiles},
  {"New16NoFiles",        1, 2, 6,  0x20000,    16, 4, "EMPTY16", kNoFiles},
  {"Old32NoFiles",        0, 2, 11, 0x80000,    32, 4, nullptr, kNoFiles},
  {"New32NoFiles",        1, 2, 11, 0x400000,   32, 8, "EMPTY32", kNoFiles},
  // Characters FAT refuses in a label are written as '_'.
  {"Old16LabelV1dot0",    0, 2, 6,  0x10000,    16, 4, "V1.0", kNoFiles, 0, 0, "V1_0"},
  {"New32LabelPunct",     1, 2, 11, 0x100000,   32, 8, "A+B=C;[D]\"", {}, 0, 0, "A_B_C__D__"},
  {"Old12LabelTab",       0, 2, 6,  2000,       12, 1, "TAB\tX", {{"A.TXT", 10}}, 0, 0, "TAB_X"},
  // FAT32 cluster sizes around the smallest area that allows each: 8 sectors
  // below, at and 8 above it (worked out from the 65525-cluster minimum and
  // a FAT that covers every cluster).
  {"Old32c2Below263219",  0, 2, 11, 263211,     32, 2},
  {"Old32c4At263219",     0, 2, 11, 263219,     32, 4},
  {"Old32c4Above263219",  0, 2, 11, 263227,     32, 4},
  {"Old32c4Below525319",  0, 2, 11, 525311,     32, 4},
  {"Old32c8At525319",     0, 2, 11, 525319,     32, 8},
  {"Old32c8Above525319",  0, 2, 11, 525327,     32, 8},
  {"New32NoneBelow66709", 1, 2, 11, 66701,      0, 0},
  {"New32c1At66709",      1, 2, 11, 66709,      32, 1},
  {"New32c1Above66709",   1, 2, 11, 66717,      32, 1},
  {"New32c1Below132234",  1, 2, 11, 132226,     32, 1},
  {"New32c2At132234",     1, 2, 11, 132234,     32, 2},
  {"New32c2Above132234",  1, 2, 11, 132242,     32, 2},
  {"New32c2Below263284",  1, 2, 11, 263276,     32, 2},
  {"New32c4At263284",     1, 2, 11, 263284,     32, 4},
  {"New32c4Above263284",  1, 2, 11, 263292,     32, 4},
  {"New32c4Below525392",  1, 2, 11, 525384,     32, 4},
  {"New32c8At525392",     1, 2, 11, 525392,     32, 8},
  {"New32c8Above525392",  1, 2, 11, 525400,     32, 8},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Areas, FatImageSweep, ::testing::ValuesIn(kSweep),
                         [](const auto& info) { return std::string(info.param.id); });

// Layouts worked out by hand from the sizing rules; the checkers accept
// oversized FATs, so the exact sizes are pinned here.
struct LayoutCase {
  const char* id;
  uint8_t newStyle;
  uint32_t mbrMode, fsType, v;
  uint32_t result, clusterSectors, reserved, fatSectors, hidden, totalSectors, dataSectors;
};

TEST(FatImageLayout, SizesFollowTheRulesOfEachStyle) {
  // clang-format off
  const LayoutCase cases[] = {
    // id            new mbr type area      result c   rsvd fat   hidden total    data
    {"Fat12Top",     0, 2, 6,  8396,      47,    4,  1,   7,    0,     8396,    0},
    {"Fat12Tiny",    0, 2, 6,  36,        35,    1,  1,   1,    0,     36,      0},
    {"Old16c4",      0, 2, 6,  0x8001,    97,    4,  4,   32,   63,    32706,   32606},
    {"Old16Mode1",   0, 1, 6,  0x8000,    161,   2,  2,   64,   32,    32736,   32574},
    {"Old16At128MB", 0, 2, 6,  0x40000,   545,   4,  4,   256,  63,    262081,  261533},
    {"New16c4",      1, 2, 6,  0x8001,    108,   4,  12,  32,   64,    32705,   32597},
    {"New16At10MB",  1, 2, 6,  20480,     122,   2,  10,  40,   64,    20416,   20294},
    {"New16At128MB", 1, 2, 6,  0x40000,   556,   4,  12,  256,  64,    262080,  261524},
    {"Old32At2GB",   0, 2, 6,  0x400000,  8216,  8,  32,  4088, 63,    4194241, 4186033},
    {"New32At2GB",   1, 2, 6,  0x400000,  8216,  8,  32,  4088, 72,    4194168, 4185960},
    // An area the grading sized for 1000 MB of data holds exactly that: the
    // FAT of large clusters keeps the size the grading counts.
    {"New16Graded",  1, 2, 6,  2052128,   4064,  32,  32,  2000, 64,    2052064, 2048000},
    // The sizing rules leave these FATs a sector short; they grow to cover.
    {"New16Short",   1, 2, 6,  120144,    280,   4,  12,  118,  64,    120080,  119800},
    {"Old32Short",   0, 2, 11, 9437246,   18440, 8,  34,  9199, 63,    9437183, 9418751},
    // FAT32 one sector below and at the smallest area of each cluster size:
    // at it, a 512-sector FAT and exactly 65525 clusters.
    {"Old32c2",      0, 2, 11, 263218,    2074,  2,  32,  1020, 63,    263155,  261083},
    {"Old32c4",      0, 2, 11, 263219,    1060,  4,  32,  512,  63,    263156,  262100},
    {"Old32c4Top",   0, 2, 11, 525318,    2084,  4,  36,  1022, 63,    525255,  523175},
    {"Old32c8",      0, 2, 11, 525319,    1064,  8,  32,  512,  63,    525256,  524200},
    {"New32c1",      1, 2, 11, 66709,     1057,  1,  32,  512,  64,    66581,   65525},
    {"New32c1Top",   1, 2, 11, 132233,    2065,  1,  32,  1016, 64,    132105,  130041},
    {"New32c2",      1, 2, 11, 132234,    1058,  2,  32,  512,  64,    132106,  131050},
    {"New32c2Top",   1, 2, 11, 263283,    2074,  2,  32,  1020, 64,    263155,  261083},
    {"New32c4",      1, 2, 11, 263284,    1060,  4,  32,  512,  64,    263156,  262100},
    {"New32c4Top",   1, 2, 11, 525391,    2084,  4,  36,  1022, 72,    525255,  523175},
    {"New32c8",      1, 2, 11, 525392,    1064,  8,  32,  512,  72,    525256,  524200},
  };
  // clang-format on
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.id);
    CFormatImage_PB b;
    b.SetSources(Pinned());
    b.SetNewStyle(tc.newStyle);
    ASSERT_EQ(b.Build(tc.mbrMode, tc.fsType, tc.v, 20000, "", 0), tc.result);
    const uint8_t* img = b.GetImage();
    const uint8_t* bs = img + uint64_t{tc.hidden} * 512;
    EXPECT_EQ(bs[13], tc.clusterSectors);
    EXPECT_EQ(Le16(bs + 14), tc.reserved);
    EXPECT_EQ(Le16(bs + 22) ? Le16(bs + 22) : Le32(bs + 36), tc.fatSectors);
    EXPECT_EQ(Le32(bs + 28), tc.hidden);
    EXPECT_EQ(Le16(bs + 19) ? Le16(bs + 19) : Le32(bs + 32), tc.totalSectors);
    EXPECT_EQ(b.DataAreaSectors(), tc.dataSectors);
    if (tc.hidden) {
      EXPECT_EQ(Le32(img + 454), tc.hidden);
      EXPECT_EQ(Le32(img + 458), tc.totalSectors);
    }
  }
}

TEST(FatImageLayout, Fat32StartOffsetKeepsTheDataAreaOnSixteenSectors) {
  const std::pair<uint32_t, uint32_t> cases[] = {
      {0, 8}, {1024, 0}, {1025, 0}, {4096, 0}, {8192, 8}, {4194176, 8}, {0xFFFFFFFF, 8},
  };
  for (auto [n, want] : cases) EXPECT_EQ(CFormatImage_PB::Fat32StartOffset(n), want) << n;
}

TEST(FatImageLayout, FailedBuildLeavesNothing) {
  CFormatImage_PB b;
  // Unknown caller type where the size leaves the choice, a bad MBR mode, a
  // FAT12 too big for FAT12, no area, no image.
  const uint32_t cases[][4] = {{2, 7, 0x100000, 20000},
                               {4, 6, 20000, 20000},
                               {2, 255, 0x100000, 20000},
                               {2, 6, 0, 100},
                               {2, 6, 8000, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(b.Build(c[0], c[1], c[2], c[3], "X", 0), 0u);
    EXPECT_EQ(b.GetImage(), nullptr);
    EXPECT_EQ(b.SystemAreaSectors(), 0u);
    EXPECT_EQ(b.DataAreaSectors(), 0u);
  }
}

TEST(FatImageLayout, ResetForgetsTheLastBuild) {
  CFormatImage_PB b;
  for (uint32_t v : {8396u, 0x10000u, 0x400000u}) {
    const uint32_t first = b.Build(2, 6, v, 20000, "", 0);
    ASSERT_NE(first, 0u);
    EXPECT_EQ(b.Build(2, 6, v, 20000, "", 0), first) << "results must not add up";
  }
  b.Reset();
  EXPECT_EQ(b.GetImage(), nullptr);
  EXPECT_EQ(b.ImageSectors(), 0u);
  EXPECT_EQ(b.SystemAreaSectors(), 0u);
  EXPECT_EQ(b.DataAreaSectors(), 0u);
  EXPECT_EQ(b.AddFile(reinterpret_cast<const uint8_t*>("x"), 1, "X"), 0);
}

TEST(FatImageLayout, BootModeThreeAndLabels) {
  CFormatImage_PB b;
  ASSERT_NE(b.Build(3, 6, 0x20000, 4000, "lower", 3), 0u);
  EXPECT_EQ(Le32(b.GetImage() + 440), 0u) << "only mode 2 carries a disk signature";
  const uint8_t* bs = b.GetImage() + 32 * 512;
  EXPECT_EQ(bs[0], 0xEB);
  EXPECT_EQ(bs[1], 0x3C);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bs + 43), 11), "lower      ");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bs + 54), 5), "FAT16");

  // No label: no root entry; FAT32 says NO NAME.
  ASSERT_NE(b.Build(2, 11, 0x400000, 20000, nullptr, 0), 0u);
  bs = b.GetImage() + 63 * 512;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bs + 71), 11), "NO NAME    ");
  const uint8_t* root = bs + (Le16(bs + 14) + 2 * Le32(bs + 36)) * 512;
  EXPECT_EQ(root[0], 0);

  // A label longer than 11 characters is cut in both places.
  ASSERT_NE(b.Build(2, 11, 0x400000, 20000, "ABCDEFGHIJKLMN", 0), 0u);
  bs = b.GetImage() + 63 * 512;
  root = bs + (Le16(bs + 14) + 2 * Le32(bs + 36)) * 512;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bs + 71), 11), "ABCDEFGHIJK");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(root), 11), "ABCDEFGHIJK");
  EXPECT_EQ(root[11], 0x08);
}

// Reads the FAT16 image of a builder made by Fat16Builder.
struct Fat16View {
  const uint8_t* bs;
  uint32_t Entry(uint32_t n) const { return Le16(bs + Le16(bs + 14) * 512 + 2 * n); }
  const uint8_t* Root(uint32_t i) const {
    return bs + (Le16(bs + 14) + 2 * Le16(bs + 22)) * 512 + 32 * i;
  }
};

// New-style FAT16 of 10 MB (1 KB clusters), 400 sectors of image.
Fat16View Fat16Builder(CFormatImage_PB& b) {
  b.SetSources(Pinned());
  b.SetNewStyle(1);
  EXPECT_NE(b.Build(2, 6, 20480, 400, nullptr, 0), 0u);
  return {b.GetImage() + 64 * 512};
}

TEST(FatImageFiles, ShortNamesAndStamp) {
  const std::pair<const char*, const char*> good[] = {
      {"boot.ini", "BOOT    INI"},          {"README", "README     "},
      {"longfilename.text", "LONGFILETEX"}, {"x.y", "X       Y  "},
      {"trailing.", "TRAILING   "},
  };
  for (auto [name, stored] : good) {
    CFormatImage_PB b;
    Fat16View v = Fat16Builder(b);
    ASSERT_EQ(b.AddFile(reinterpret_cast<const uint8_t*>("abc"), 3, name), 1) << name;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(v.Root(0)), 11), stored);
    EXPECT_EQ(v.Root(0)[11], 0x20);
    EXPECT_EQ(Le16(v.Root(0) + 22), 14u * 2048 + 7 * 32 + 22);  // 14:07:45
    EXPECT_EQ(Le16(v.Root(0) + 24), 44u * 512 + 5 * 32 + 6);    // 2024-05-06
    EXPECT_EQ(Le32(v.Root(0) + 28), 3u);
  }
  for (const char* bad :
       {"", ".txt", "a.b.c", "A B.TXT", "a*.txt", "x/y", static_cast<const char*>(nullptr)}) {
    CFormatImage_PB b;
    Fat16View v = Fat16Builder(b);
    EXPECT_EQ(b.AddFile(reinterpret_cast<const uint8_t*>("abc"), 3, bad), 0)
        << (bad ? bad : "null");
    EXPECT_EQ(v.Root(0)[0], 0);
  }
  CFormatImage_PB b;
  Fat16Builder(b);
  EXPECT_EQ(b.AddFile(nullptr, 5, "NODATA"), 0);
  EXPECT_EQ(b.AddFile(nullptr, 0, "EMPTY"), 1);
}

TEST(FatImageFiles, ReplacingAFileFreesItsOldClusters) {
  CFormatImage_PB b;
  Fat16View v = Fat16Builder(b);
  const auto a = Pattern(3 * 1024, 1), bb = Pattern(100, 2), a2 = Pattern(1500, 3);
  ASSERT_EQ(b.AddFile(a.data(), 3 * 1024, "A.BIN"), 1);  // clusters 2, 3, 4
  ASSERT_EQ(b.AddFile(bb.data(), 100, "B.BIN"), 1);      // cluster 5
  ASSERT_EQ(b.AddFile(a2.data(), 1500, "a.bin"), 1);     // first fit again: 2, 3
  EXPECT_EQ(Le16(v.Root(0) + 26), 2u);
  EXPECT_EQ(v.Entry(2), 3u);
  EXPECT_EQ(v.Entry(3), 0xFFFFu);
  EXPECT_EQ(v.Entry(4), 0u);
  EXPECT_EQ(v.Entry(5), 0xFFFFu);
  EXPECT_EQ(v.Root(2)[0], 0) << "no second entry for the same name";
  // Both FATs agree.
  const uint32_t fatBytes = Le16(v.bs + 22) * 512;
  const uint8_t* fat1 = v.bs + Le16(v.bs + 14) * 512;
  EXPECT_EQ(std::memcmp(fat1, fat1 + fatBytes, fatBytes), 0);
}

TEST(FatImageFiles, BrokenOldChainsAreFreedWithinBounds) {
  struct Corruption {
    const char* id;
    uint32_t cluster, link;
  };
  // A loop back to the start, a link past the volume, a link to cluster 1.
  for (Corruption c :
       {Corruption{"loop", 4, 2}, Corruption{"pastEnd", 3, 0xFFF0}, Corruption{"low", 3, 1}}) {
    SCOPED_TRACE(c.id);
    CFormatImage_PB b;
    Fat16View v = Fat16Builder(b);
    const auto a = Pattern(3 * 1024, 1);
    ASSERT_EQ(b.AddFile(a.data(), 3 * 1024, "A.BIN"), 1);
    uint8_t* fat1 = b.GetImage() + 64 * 512 + Le16(v.bs + 14) * 512;
    fat1[2 * c.cluster] = static_cast<uint8_t>(c.link);
    fat1[2 * c.cluster + 1] = static_cast<uint8_t>(c.link >> 8);
    ASSERT_EQ(b.AddFile(a.data(), 1024, "A.BIN"), 1);
    EXPECT_EQ(v.Entry(0), 0xFFF8u) << "a bad link must not reach the reserved entries";
    EXPECT_EQ(v.Entry(1), 0xFFFFu);
    EXPECT_EQ(v.Entry(2), 0xFFFFu);
    EXPECT_EQ(v.Entry(3), 0u);
    // Past a broken link the rest of the old chain is unreachable and stays.
    EXPECT_EQ(v.Entry(4), c.cluster == 4 ? 0u : 0xFFFFu);
  }
}

TEST(FatImageFiles, AFullImageRefusesAndKeepsWhatItHas) {
  // FAT12 of 8396 sectors in a 160-sector image: 28 clusters of 2 KB fit.
  CFormatImage_PB b;
  b.SetSources(Pinned());
  ASSERT_EQ(b.Build(0, 6, 8396, 160, nullptr, 0), 47u);
  const auto big = Pattern(28 * 2048, 4);
  ASSERT_EQ(b.AddFile(big.data(), 28 * 2048, "FULL.BIN"), 1);
  const std::vector<uint8_t> before(b.GetImage(), b.GetImage() + 160 * 512);
  EXPECT_EQ(b.AddFile(big.data(), 1, "MORE.BIN"), 0);
  const auto bigger = Pattern(28 * 2048 + 1, 5);
  EXPECT_EQ(b.AddFile(bigger.data(), 28 * 2048 + 1, "FULL.BIN"), 0) << "replacement too big";
  EXPECT_EQ(std::memcmp(before.data(), b.GetImage(), before.size()), 0);
  EXPECT_EQ(b.AddFile(big.data(), 0, "EMPTY.BIN"), 1) << "an empty file needs no cluster";
  EXPECT_EQ(b.SystemAreaSectors(), 160u);
}

TEST(FatImageFiles, AFullRootDirectoryRefuses) {
  // FAT32 root: one cluster of 8 sectors, 128 entries, one of them the label.
  CFormatImage_PB b;
  ASSERT_NE(b.Build(2, 11, 0x400000, 20000, "LBL", 0), 0u);
  for (int i = 0; i < 127; ++i) {
    ASSERT_EQ(b.AddFile(nullptr, 0, ("F" + std::to_string(i)).c_str()), 1) << i;
  }
  EXPECT_EQ(b.AddFile(nullptr, 0, "ONEMORE"), 0);
  EXPECT_EQ(b.AddFile(reinterpret_cast<const uint8_t*>("z"), 1, "F3"), 1)
      << "same name still replaces";
}

TEST(FatImageFiles, SourcesOnDiskAndInResources) {
  Scratch scratch;
  CFormatImage_PB b;
  Fat16View v = Fat16Builder(b);
  const fs::path missing = scratch / "IO.SYS";
  EXPECT_EQ(b.AddFileFromDisk(missing.c_str(), "IO.SYS"), 0);
  EXPECT_FALSE(fs::exists(missing)) << "a missing file must not be created";
  EXPECT_EQ(b.AddFileFromDisk((scratch / "").c_str(), "DIR.SYS"), 0);
  EXPECT_EQ(v.Root(0)[0], 0);

  const auto bytes = Pattern(2500, 9);
  {
    std::ofstream out(missing, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }
  ASSERT_EQ(b.AddFileFromDisk(missing.c_str(), "IO.SYS"), 1);
  EXPECT_EQ(Le32(v.Root(0) + 28), 2500u);
  const uint8_t* data = b.GetImage() + (64 + 10 + 2 * 40 + 32) * 512;  // cluster 2
  EXPECT_EQ(std::memcmp(data, bytes.data(), bytes.size()), 0);

  CResources mine;
  mine.Register("Bin", 101, bytes.data(), 10);
  EXPECT_EQ(b.AddFileFromResource(&mine, "BIN", 101, "PASSWORD.EXE"), 1);
  EXPECT_EQ(Le32(v.Root(1) + 28), 10u);
  EXPECT_EQ(b.AddFileFromResource(&mine, "BIN", 102, "OTHER.EXE"), 0);
  EXPECT_EQ(b.AddFileFromResource(&mine, "TXT", 101, "OTHER.EXE"), 0);
  EXPECT_EQ(b.AddFileFromResource(nullptr, "BIN", 101, "OTHER.EXE"), 0) << "not in the program's";
  CResources::Program().Register("BIN", 101, bytes.data(), 20);
  EXPECT_EQ(b.AddFileFromResource(nullptr, "bin", 101, "OTHER.EXE"), 1);
  CResources::Program().Remove("BIN", 101);
  EXPECT_EQ(Le32(v.Root(2) + 28), 20u);
}

// Pinned clock and random: the first sectors of three builds against a stored
// fixture. DUPLER_WRITE_FIXTURES=1 rewrites it (then check the bytes by hand).
TEST(FatImageFixture, PinnedImagesMatchTheStoredSectors) {
  std::vector<uint8_t> got;
  auto take = [&](const CFormatImage_PB& b, std::initializer_list<uint32_t> sectors) {
    const uint8_t* img = const_cast<CFormatImage_PB&>(b).GetImage();
    for (uint32_t s : sectors) got.insert(got.end(), img + s * 512, img + (s + 1) * 512);
  };
  const std::string hello = "Hello, FAT\r\n";
  const auto* hb = reinterpret_cast<const uint8_t*>(hello.data());
  const uint32_t hn = static_cast<uint32_t>(hello.size());
  {
    CFormatImage_PB b;  // FAT12: boot, FAT, root, cluster 2
    b.SetSources(Pinned());
    ASSERT_EQ(b.Build(2, 6, 2000, 2000, "FIX12", 0), 1 + 2 * 6 + 32u);
    ASSERT_EQ(b.AddFile(hb, hn, "hello.txt"), 1);
    ASSERT_EQ(b.AddFile(nullptr, 0, "EMPTY"), 1);
    const auto three = Pattern(3 * 512 + 1, 11);
    ASSERT_EQ(b.AddFile(three.data(), static_cast<uint32_t>(three.size()), "FOUR.BIN"), 1);
    take(b, {0, 1, 7, 13, 45});
  }
  {
    CFormatImage_PB b;  // new-style FAT16: MBR, boot, FAT, root, cluster 2
    b.SetSources(Pinned());
    b.SetNewStyle(1);
    ASSERT_EQ(b.Build(2, 6, 20480, 400, "FIXTURE", 0), 122u);
    ASSERT_EQ(b.AddFile(hb, hn, "HELLO.TXT"), 1);
    take(b, {0, 64, 74, 114, 154, 186});
  }
  {
    CFormatImage_PB b;  // old-style FAT32: MBR, copy at 32 (+FSInfo, backup), boot, FSInfo, third,
    b.SetSources(Pinned());  // backup boot, FAT, root cluster, file cluster
    ASSERT_EQ(b.Build(2, 11, 0x400000, 9000, "FIX32", 0), 8216u);
    ASSERT_EQ(b.AddFile(hb, hn, "HELLO.TXT"), 1);
    take(b, {0, 32, 33, 38, 63, 64, 65, 69, 70, 95, 63 + 32 + 8176, 63 + 32 + 8176 + 8});
  }
  const fs::path fixture =
      fs::path(DUPLER_SOURCE_DIR) / "production" / "tests" / "data" / "formatimage_pinned.bin";
  if (std::getenv("DUPLER_WRITE_FIXTURES")) {
    fs::create_directories(fixture.parent_path());
    std::ofstream out(fixture, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(got.data()), static_cast<std::streamsize>(got.size()));
  }
  std::ifstream in(fixture, std::ios::binary);
  ASSERT_TRUE(in) << fixture;
  const std::vector<uint8_t> want((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i], want[i]) << "fixture sector " << i / 512 << " byte " << i % 512;
  }
}

// Labels are written in code page 936, the code page the disks are read
// with: at most 11 bytes, never half a character, '_' for a character the
// code page lacks. Bytes as iconv gives them (优 D3 C5, 盘 C5 CC, 濉 E5 A1).
TEST(FatImageLabels, WrittenInCodePage936) {
  struct Case {
    const char* label;
    uint32_t v;        // FAT12, FAT16 or FAT32 by the size
    const char* boot;  // BS_VolLab, 11 bytes
    const char* root;  // root label entry name, 11 bytes
    // What mdir shows under code page 936. mtools converts the label as a
    // name of 8 bytes and an extension of 3, so it shows a label whose
    // characters run past the eighth byte only in part, and it does not
    // turn a leading 05 back into E5: those labels are checked by their bytes.
    const char* shown;
  } cases[] = {
      {"优盘", 2000, "\xD3\xC5\xC5\xCC       ", "\xD3\xC5\xC5\xCC       ", "优盘"},
      {"优盘优盘", 0x10000, "\xD3\xC5\xC5\xCC\xD3\xC5\xC5\xCC   ",
       "\xD3\xC5\xC5\xCC\xD3\xC5\xC5\xCC   ", "优盘优盘"},
      // Five characters fill ten bytes; the sixth does not fit.
      {"优盘优盘优盘", 0x10000, "\xD3\xC5\xC5\xCC\xD3\xC5\xC5\xCC\xD3\xC5 ",
       "\xD3\xC5\xC5\xCC\xD3\xC5\xC5\xCC\xD3\xC5 ", nullptr},
      {"A优盘优盘优", 0x10000, "A\xD3\xC5\xC5\xCC\xD3\xC5\xC5\xCC\xD3\xC5",
       "A\xD3\xC5\xC5\xCC\xD3\xC5\xC5\xCC\xD3\xC5", nullptr},
      // Not in the code page (Thai).
      {"\xE0\xB8\x81"
       "1",
       0x400000, "_1         ", "_1         ", "_1"},
      // A first byte E5 marks a deleted entry: the root entry stores it as 05.
      {"濉A", 2000,
       "\xE5\xA1"
       "A        ",
       "\x05\xA1"
       "A        ",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    CFormatImage_PB b;
    b.SetSources(Pinned());
    b.SetNewStyle(1);
    ASSERT_NE(b.Build(2, 6, c.v, DiskStageImage(c.v), c.label, 0), 0u);
    const uint8_t* img = b.GetImage();
    const Placement vol = VolumePlacement(img, c.v);
    const uint8_t* bs = img + uint64_t{vol.start} * 512;
    const bool fat32 = c.v >= 0x400000;
    const uint32_t fatSize = fat32 ? Le32(bs + 36) : Le16(bs + 22);
    const uint8_t* root = bs + (Le16(bs + 14) + 2 * fatSize) * 512;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bs + (fat32 ? 71 : 43)), 11), c.boot);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(root), 11), c.root);
    EXPECT_EQ(root[11], 0x08);

    Scratch scratch;
    const fs::path area = scratch / "area.img";
    WriteSparse(area, c.v, img, b.SystemAreaSectors());
    const fs::path volume = scratch / "volume.img";
    WriteSparse(volume, vol.size, bs, b.SystemAreaSectors() - vol.start);
    // mtools configured for code page 936, as on the factory's PCs.
    const fs::path rc = scratch / "mtoolsrc";
    std::ofstream(rc) << "DEFAULT_CODEPAGE=936\n";
    const std::string at = Q(area.string() + "@@" + std::to_string(uint64_t{vol.start} * 512));
    RunResult md = RunTool("MTOOLSRC=" + Q(rc) + " mdir -i " + at + " ::", scratch);
    EXPECT_EQ(md.rc, 0) << md.out;
    if (c.shown) {
      const std::string intro = " Volume in drive : is ";
      const size_t at = md.out.find(intro);
      ASSERT_NE(at, std::string::npos) << md.out;
      std::string shown = md.out.substr(at + intro.size());
      shown = shown.substr(0, shown.find('\n'));
      shown.erase(shown.find_last_not_of(' ') + 1);
      EXPECT_EQ(shown, c.shown) << md.out;
    }
    // fsck.fat (4.2) calls every label byte above 0x7F not valid, in any
    // code page, and reads code pages byte by byte; the volume has nothing
    // else it would mend.
    RunResult fk = RunTool("fsck.fat -n -c 936 " + Q(volume), scratch);
    std::istringstream lines(fk.out);
    bool high = false;
    for (char ch : std::string(c.root)) high = high || static_cast<uint8_t>(ch) > 0x7F;
    for (std::string line; std::getline(lines, line);) {
      const bool label =
          high && (line.find("stored in root directory is not valid") != std::string::npos ||
                   line.find("stored in boot sector is not valid") != std::string::npos ||
                   line.find("Auto-removing label") != std::string::npos);
      const bool usual = line.empty() || line.rfind("fsck.fat ", 0) == 0 ||
                         line == "Leaving filesystem unchanged." ||
                         line.find(" files, ") != std::string::npos;
      EXPECT_TRUE(usual || label) << line;
    }
    if (!high) {
      EXPECT_EQ(fk.rc, 0) << fk.out;
    }
  }
}

}  // namespace
