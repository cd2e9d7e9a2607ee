// The logical disk a produced device presents: areas, selection, ranges,
// read-only areas, the keep switch, and image files outside tools can read.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "emulator/tests/disk_testutil.h"

namespace {

using namespace disktest;

uint32_t LastLba(VirtualDisk& d) {
  std::vector<uint8_t> cap(8);
  if (!In(d, Cdb(0x25, 12), cap).Good()) return 0xFFFFFFFF;
  return uint32_t(cap[0]) << 24 | cap[1] << 16 | cap[2] << 8 | cap[3];
}

Reply Select(VirtualDisk& d, uint32_t area, uint32_t start, bool keep = false) {
  std::vector<uint8_t> four(4);
  Reply r = In(d, Cdb(0xBC).Set(1, 1).Be32(2, start).Set(6, uint8_t(area)), four);
  if (!r.Good()) return r;
  return Send(d, Cdb(0xBF).Set(2, keep ? 0 : 1).Set(3, 0xFF).Set(4, uint8_t(area)));
}

const std::vector<AreaSpec> kAreas = {{0, 2048, 0}, {2048, 8192, 0}, {10240, 4096, 0}};

emulator::DiskConfig LogicalConfig() {
  auto c = SmallConfig();
  c.blocksPerChip = 1024;  // 64 MB: room for the areas
  return c;
}

TEST(DiskLogical, AreasSelectionAndRanges) {
  VirtualDisk d(LogicalConfig());
  std::vector<uint8_t> sec(512);
  EXPECT_EQ(In(d, Cdb(0x28).Be16(7, 1), sec).sense, kNoMedium) << "no disk before production";
  ASSERT_TRUE(Download(d, ProductionImage(kAreas)));
  EXPECT_EQ(LastLba(d), 2047u);  // the first area in presentation order
  ASSERT_TRUE(In(d, Cdb(0x28, 10).Be32(2, 5).Be16(7, 1), sec).Good());
  EXPECT_EQ(sec, std::vector<uint8_t>(512, 0xFF)) << "unwritten sectors";

  ASSERT_TRUE(Select(d, 1, 2048).Good());
  EXPECT_EQ(LastLba(d), 8191u);
  std::vector<uint8_t> chunk(128 * 512);
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = uint8_t(i / 512 + i);
  ASSERT_TRUE(Out(d, Cdb(0x2A).Set(1, 0xFF).Be32(2, 8064).Be16(7, 128), chunk).Good());
  std::vector<uint8_t> back(chunk.size());
  ASSERT_TRUE(In(d, Cdb(0x28).Be32(2, 8064).Be16(7, 128), back).Good());
  EXPECT_EQ(back, chunk);
  std::vector<uint8_t> two(1024), big(129 * 512);
  EXPECT_EQ(In(d, Cdb(0x28).Be32(2, 8191).Be16(7, 2), two).sense, kLbaRange);
  EXPECT_EQ(In(d, Cdb(0x28).Be32(2, 0).Be16(7, 129), big).sense, kInvalidField);
  EXPECT_EQ(Out(d, Cdb(0x2A).Set(1, 0x10).Be32(2, 0).Be16(7, 1), sec).sense, kInvalidField);
  EXPECT_EQ(In(d, Cdb(0x28).Be16(7, 1).Set(12, 1), sec).sense, kInvalidField);
  std::vector<uint8_t> cur(1, 0xFF);
  ASSERT_TRUE(In(d, Cdb(0xD0).Set(1, 1), cur).Good());
  EXPECT_EQ(cur[0], 1);
  EXPECT_EQ(d.CurrentArea(), 1);
  EXPECT_EQ(Select(d, 3, 0).sense, kInvalidField) << "empty area";
  // Areas keep their own sectors.
  std::vector<uint8_t> mine(512, 0x21);
  ASSERT_TRUE(Out(d, Cdb(0x2A).Set(1, 0xFF).Be32(2, 0).Be16(7, 1), mine).Good());
  ASSERT_TRUE(Select(d, 2, 10240).Good());
  ASSERT_TRUE(In(d, Cdb(0x28).Be32(2, 0).Be16(7, 1), sec).Good());
  EXPECT_EQ(sec, std::vector<uint8_t>(512, 0xFF));
  // INQUIRY carries the table's identity now.
  std::vector<uint8_t> inq(36);
  ASSERT_TRUE(In(d, Cdb(0x12, 6).Set(4, 36), inq).Good());
  EXPECT_EQ(std::string(inq.begin() + 8, inq.begin() + 32), "DUPLER  Virtual Disk    ");
}

TEST(DiskLogical, InquiryPadsTheTableTextsWithBlanks) {
  VirtualDisk d(LogicalConfig());
  auto img = ProductionImage(kAreas);
  std::memcpy(img.data() + 572 + 16, "ACME\0\0\0\0", 8);
  std::memcpy(img.data() + 572 + 24, "Stick\0\0\0\0\0\0\0\0\0\0\0", 16);
  ASSERT_TRUE(Download(d, img));
  std::vector<uint8_t> inq(36);
  ASSERT_TRUE(In(d, Cdb(0x12, 6).Set(4, 36), inq).Good());
  EXPECT_EQ(std::string(inq.begin() + 8, inq.begin() + 32), "ACME    Stick           ");
}

TEST(DiskLogical, KeepSwitchPollsNotReadyThenReady) {
  auto c = LogicalConfig();
  c.keepSwitchBusyPolls = 2;
  VirtualDisk d(c);
  ASSERT_TRUE(Download(d, ProductionImage(kAreas)));
  ASSERT_TRUE(Select(d, 2, 10240, true).Good());
  EXPECT_EQ(LastLba(d), 0xFFFFFFFFu) << "READ CAPACITY while the medium changes";
  EXPECT_EQ(Send(d, Cdb(0x00, 12)).sense, kBecomingReady);
  EXPECT_EQ(Send(d, Cdb(0x00, 12)).sense, kBecomingReady);
  EXPECT_TRUE(Send(d, Cdb(0x00, 12)).Good());
  EXPECT_EQ(LastLba(d), 4095u);
  // The select form switches at once.
  ASSERT_TRUE(Select(d, 1, 2048).Good());
  EXPECT_TRUE(Send(d, Cdb(0x00, 12)).Good());
}

TEST(DiskLogical, VendorWriteIgnoresReadOnlyMarks) {
  VirtualDisk d(LogicalConfig());
  // In RAM the host clears the marks; the firmware booted from flash has them.
  auto img = ProductionImage({{0, 2048, 8, 0x58}, {2048, 8192, 0}});
  ASSERT_TRUE(Download(d, img));
  ASSERT_TRUE(Select(d, 0, 0).Good());
  std::vector<uint8_t> iso(128 * 512, 0x43);
  EXPECT_TRUE(Out(d, Cdb(0xBE).Be32(2, 0).Be16(7, 128), iso).Good());
  EXPECT_EQ(Out(d, Cdb(0x2A).Set(1, 0xFF).Be32(2, 0).Be16(7, 128), iso).sense, kWriteProtect);
  EXPECT_EQ(Out(d, Cdb(0xBE).Be32(2, 2000).Be16(7, 128), iso).sense, kLbaRange);
}

TEST(DiskLogical, NewProductionWipesTheOldDisk) {
  VirtualDisk d(LogicalConfig());
  ASSERT_TRUE(Download(d, ProductionImage(kAreas)));
  std::vector<uint8_t> sec(512, 0x77);
  ASSERT_TRUE(Out(d, Cdb(0x2A).Be32(2, 1).Be16(7, 1), sec).Good());
  ASSERT_TRUE(Download(d, ScanImage()));  // pop-up style re-download: nothing erased
  ASSERT_TRUE(Download(d, ProductionImage(kAreas)));
  ASSERT_TRUE(In(d, Cdb(0x28).Be32(2, 1).Be16(7, 1), sec).Good());
  EXPECT_EQ(sec[0], 0x77);
  ASSERT_TRUE(Download(d, ScanImage()));
  std::vector<uint8_t> st(1);
  ASSERT_TRUE(In(d, Cdb(0xB0).Set(1, 1).Set(6, 0x8F), st).Good());
  ASSERT_TRUE(Download(d, ProductionImage(kAreas)));
  ASSERT_TRUE(In(d, Cdb(0x28).Be32(2, 1).Be16(7, 1), sec).Good());
  EXPECT_EQ(sec[0], 0xFF);
}

// Area views of the one user-sector space: overlapping areas share sectors.
TEST(DiskLogical, OverlappingAreasShareTheirSectors) {
  VirtualDisk d(LogicalConfig());
  ASSERT_TRUE(Download(d, ProductionImage({{0, 4096}, {2048, 4096}})));
  std::vector<uint8_t> mine(512, 0x61), back(512);
  ASSERT_TRUE(Select(d, 1, 2048).Good());
  ASSERT_TRUE(Out(d, Cdb(0x2A).Set(1, 0xFF).Be32(2, 5).Be16(7, 1), mine).Good());
  ASSERT_TRUE(Select(d, 0, 0).Good());
  ASSERT_TRUE(In(d, Cdb(0x28).Be32(2, 2048 + 5).Be16(7, 1), back).Good());
  EXPECT_EQ(back, mine);
  // 0xBC moves a view: area 1 from 1024 sees the sector at its LBA 1029.
  ASSERT_TRUE(Select(d, 1, 1024).Good());
  ASSERT_TRUE(In(d, Cdb(0x28).Be32(2, 1029).Be16(7, 1), back).Good());
  EXPECT_EQ(back, mine);
}

// User sectors live in blocks of 16 pages x 4 sectors; with no table on the
// flash the firmware takes the blocks in order, chip 0 first. Erasing block 1
// of chip 0 takes user sectors 64..127 and nothing else.
TEST(DiskLogical, AnEraseTakesTheUserSectorsOfItsBlockOnly) {
  VirtualDisk d(LogicalConfig());
  ASSERT_TRUE(Download(d, ProductionImage({{0, 4096}})));
  std::vector<uint8_t> chunk(128 * 512);
  for (uint32_t lba = 0; lba < 256; lba += 128) {
    std::fill(chunk.begin(), chunk.end(), uint8_t(0x10 + lba / 128));
    ASSERT_TRUE(Out(d, Cdb(0x2A).Set(1, 0xFF).Be32(2, lba).Be16(7, 128), chunk).Good());
  }
  ASSERT_TRUE(Download(d, ScanImage()));
  EXPECT_EQ(Erase(d, 0, 1), 0xE0);
  EXPECT_EQ(Erase(d, 1, 0), 0xE0);  // chip 1's blocks come after chip 0's
  ASSERT_TRUE(Download(d, ProductionImage({{0, 4096}})));
  std::vector<uint8_t> sec(512);
  for (uint32_t lba : {0u, 63u, 64u, 127u, 128u, 255u}) {
    ASSERT_TRUE(In(d, Cdb(0x28).Be32(2, lba).Be16(7, 1), sec).Good());
    const uint8_t want = lba >= 64 && lba < 128 ? 0xFF : uint8_t(0x10 + lba / 128);
    EXPECT_EQ(sec[0], want) << "LBA " << lba;
  }
}

// Sectors written one by one, apart and next to each other, within a block
// and across its end: each reads back as written, its unwritten neighbours
// read 0xFF, an overwrite holds one sector, and an erase gives back exactly
// the sectors of its block.
TEST(DiskLogical, ScatteredSectorsAreHeldOneByOne) {
  VirtualDisk d(LogicalConfig());
  ASSERT_TRUE(Download(d, ProductionImage({{0, 4096}})));
  auto put = [&](uint32_t lba, uint8_t fill) {
    return Out(d, Cdb(0x2A).Set(1, 0xFF).Be32(2, lba).Be16(7, 1), std::vector<uint8_t>(512, fill)).Good();
  };
  auto get = [&](uint32_t lba) {
    std::vector<uint8_t> sec(512, 0);
    EXPECT_TRUE(In(d, Cdb(0x28).Be32(2, lba).Be16(7, 1), sec).Good());
    return sec;
  };
  for (uint32_t lba : {3u, 5u, 63u, 64u}) ASSERT_TRUE(put(lba, uint8_t(lba)));
  ASSERT_TRUE(put(3, 0x33));
  EXPECT_EQ(d.StoredSectors(), 4u);
  for (uint32_t lba : {0u, 2u, 4u, 6u, 7u, 8u, 62u, 65u}) EXPECT_EQ(get(lba), std::vector<uint8_t>(512, 0xFF)) << lba;
  EXPECT_EQ(get(3), std::vector<uint8_t>(512, 0x33));
  EXPECT_EQ(get(5), std::vector<uint8_t>(512, 5));
  EXPECT_EQ(get(63), std::vector<uint8_t>(512, 63));
  ASSERT_TRUE(Download(d, ScanImage()));
  EXPECT_EQ(Erase(d, 0, 0), 0xE0);  // user sectors 0..63
  EXPECT_EQ(d.StoredSectors(), 1u);
  ASSERT_TRUE(Download(d, ProductionImage({{0, 4096}})));
  EXPECT_EQ(get(3), std::vector<uint8_t>(512, 0xFF));
  EXPECT_EQ(get(63), std::vector<uint8_t>(512, 0xFF));
  EXPECT_EQ(get(64), std::vector<uint8_t>(512, 64));
}

// A new mapping with smaller blocks (8 usable pages in place of 16) leaves
// sectors stored past each block's user sectors; reads never reach them, and
// the exported image holds what reads give, not those.
TEST(DiskLogical, AnExportedAreaIsWhatReadsGiveAfterANewMapping) {
  auto c = LogicalConfig();
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("dupler-remap-" + std::to_string(getpid()));
  c.imageFolder = dir.string();
  c.name = "remap";
  VirtualDisk d(c);
  ASSERT_TRUE(Download(d, ProductionImage({{0, 4096}})));
  std::vector<uint8_t> chunk(128 * 512);
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = uint8_t(i / 512);
  ASSERT_TRUE(Out(d, Cdb(0x2A).Set(1, 0xFF).Be32(2, 0).Be16(7, 128), chunk).Good());
  ASSERT_TRUE(Download(d, ProductionImage({{0, 4096}}, "Q27V1ABCDEF", 8, 0, 0xFF, 0, 8)));
  std::vector<uint8_t> reads(64 * 512);
  ASSERT_TRUE(In(d, Cdb(0x28).Be32(2, 0).Be16(7, 64), reads).Good());
  // Blocks of 32 user sectors now: LBA 32 is block 1's first, written as LBA 64.
  EXPECT_EQ(reads[31 * 512], 31);
  EXPECT_EQ(reads[32 * 512], 64);
  const std::string path = d.ExportArea(0);
  ASSERT_FALSE(path.empty());
  std::vector<uint8_t> image(reads.size());
  std::ifstream(path, std::ios::binary).read(reinterpret_cast<char*>(image.data()), std::streamsize(image.size()));
  EXPECT_EQ(image, reads);
  std::filesystem::remove_all(dir);
}

// A bad-block table as the host's table step leaves it, every page of a block
// listed (n = 16): the image at the first page of `tableBlock`, and in
// `systemBlock` the run list and one good-block bitmap per chip, under ECC
// mode 2. The production image names it with 544 = chip, 545 = its page.
void WriteTable(VirtualDisk& d, uint32_t chip, uint32_t tableBlock, uint32_t systemBlock,
                const std::vector<std::vector<uint32_t>>& goodPerChip) {
  ASSERT_TRUE(Download(d, ScanImage()));
  ASSERT_TRUE(Ecc(d, 2).Good());
  const uint32_t R = d.Config().pagesPerBlock;
  ASSERT_EQ(Erase(d, chip, tableBlock), 0xE0);
  ASSERT_EQ(Erase(d, chip, systemBlock), 0xE0);
  std::vector<uint8_t> image(2048, 0xFF);
  PutLe32(image.data(), 0x20091201);
  image[4] = 16;
  image[5] = 0;
  for (uint8_t p = 0; p < 16; ++p) image[6 + p] = p;
  PutLe32(image.data() + 540, chip << 24 | 16 * systemBlock);
  ASSERT_TRUE(WriteVerified(d, chip, tableBlock * R, 0, image));
  ASSERT_TRUE(WriteVerified(d, chip, systemBlock * R, 0, std::vector<uint8_t>(2048, 0)));  // run list
  for (uint32_t c = 0; c < goodPerChip.size(); ++c) {
    std::vector<uint8_t> bitmap(2048, 0);
    for (uint32_t b : goodPerChip[c]) bitmap[b / 8] |= uint8_t(1 << (b % 8));
    ASSERT_TRUE(WriteVerified(d, chip, systemBlock * R + 1 + c, 0, bitmap));
  }
}

// The firmware takes its user blocks from the table's bitmaps, and checks the
// user capacity against them: 9 good blocks of 64 sectors hold 576.
TEST(DiskLogical, UserSpaceFromTheWrittenTable) {
  const std::vector<std::vector<uint32_t>> good = {{2, 3, 5, 6, 7, 8, 9, 10}, {0}};
  struct Case {
    const char* what;
    uint32_t capacity;
    bool table, strict;
    bool served;
    uint32_t noTable, overReported;
  } cases[] = {
      {"capacity the table holds", 576, true, false, true, 0, 0},
      {"capacity the table holds, strict", 576, true, true, true, 0, 0},
      {"over-reported capacity", 640, true, false, true, 0, 1},
      {"over-reported capacity, strict", 640, true, true, false, 0, 1},
      {"no table on the flash", 576, false, false, true, 1, 0},
      {"no table on the flash, strict", 576, false, true, false, 1, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    auto c = LogicalConfig();
    c.strictProtocol = k.strict;
    VirtualDisk d(c);
    if (k.table) WriteTable(d, 0, 20, 21, good);
    ASSERT_TRUE(Download(d, ProductionImage({{0, 576}}, "Q27V1ABCDEF", 8, k.capacity,
                                            k.table ? 0 : 0xFF, 20 * 16)));
    EXPECT_EQ(d.Diagnostics().noBadBlockTable, k.noTable);
    EXPECT_EQ(d.Diagnostics().capacityOverReported, k.overReported);
    std::vector<uint8_t> sec(512);
    if (!k.served) {
      EXPECT_EQ(In(d, Cdb(0x28).Be16(7, 1), sec).sense, kNoMedium);
      EXPECT_EQ(LastLba(d), 0xFFFFFFFFu);
      EXPECT_EQ(Select(d, 0, 0).sense, kNoMedium);
      continue;
    }
    EXPECT_EQ(LastLba(d), 575u);
    if (!k.table) continue;
    // User blocks 0, 1, 2, ... are chip 0's blocks 2, 3, 5, ..., then chip 1's block 0.
    std::vector<uint8_t> all(576 * 512);
    for (size_t i = 0; i < all.size(); ++i) all[i] = uint8_t(i / 512);
    for (uint32_t lba = 0; lba < 576; lba += 64)
      ASSERT_TRUE(Out(d, Cdb(0x2A).Set(1, 0xFF).Be32(2, lba).Be16(7, 64),
                      std::vector<uint8_t>(all.begin() + lba * 512, all.begin() + (lba + 64) * 512)).Good());
    ASSERT_TRUE(Download(d, ScanImage()));
    EXPECT_EQ(Erase(d, 0, 5), 0xE0);  // user block 2: sectors 128..191
    EXPECT_EQ(Erase(d, 0, 4), 0xE0);  // not a user block
    EXPECT_EQ(Erase(d, 1, 0), 0xE0);  // user block 8: sectors 512..575
    ASSERT_TRUE(Download(d, ProductionImage({{0, 576}}, "Q27V1ABCDEF", 8, k.capacity, 0, 20 * 16)));
    for (uint32_t lba : {0u, 127u, 128u, 191u, 192u, 511u, 512u, 575u}) {
      ASSERT_TRUE(In(d, Cdb(0x28).Be32(2, lba).Be16(7, 1), sec).Good());
      const bool erased = (lba >= 128 && lba < 192) || lba >= 512;
      EXPECT_EQ(sec[0], erased ? 0xFF : uint8_t(lba)) << "LBA " << lba;
    }
  }
}

// The firmware knows one read-only mark, 8; a CD-ROM area (type 0x58) is
// read-only whatever its mark. Another mark on a data area is served
// writable and counted, and refused (no medium) on a strict disk.
TEST(DiskLogical, ReadOnlyMarks) {
  const std::vector<uint8_t> sec(512, 0x5A);
  struct Case {
    uint8_t type, mark;
    bool strict;
    uint32_t sense;  // of a WRITE(10) into the area
    uint32_t counted;
  } cases[] = {
      {8, 0, false, 0, 0},
      {8, 8, false, kWriteProtect, 0},
      {0, 8, false, kWriteProtect, 0},
      {0x58, 0, false, kWriteProtect, 0},
      {0x58, 0xB2, false, kWriteProtect, 0},
      {0x58, 0xB2, true, kWriteProtect, 0},
      {8, 1, false, 0, 1},
      {8, 0xB2, false, 0, 1},
      {8, 8, true, kWriteProtect, 0},
      {8, 1, true, kNoMedium, 1},
  };
  const std::vector<std::vector<uint32_t>> good = {{2, 3, 5, 6, 7, 8, 9, 10}, {0}};
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "type " << int(k.type) << " mark " << int(k.mark)
                                    << (k.strict ? " strict" : ""));
    auto c = LogicalConfig();
    c.strictProtocol = k.strict;
    VirtualDisk d(c);
    WriteTable(d, 0, 20, 21, good);  // a strict disk mounts only a table it reads
    ASSERT_TRUE(Download(d, ProductionImage({{0, 256, k.mark, k.type}, {256, 256}}, "Q27V1ABCDEF",
                                            8, 512, 0, 20 * 16)));
    EXPECT_EQ(d.Diagnostics().noBadBlockTable, 0u);
    EXPECT_EQ(d.Diagnostics().unknownReadOnlyMarks, k.counted);
    EXPECT_EQ(Out(d, Cdb(0x2A).Be32(2, 0).Be16(7, 1), sec).sense, k.sense);
    if (k.sense == kNoMedium) continue;
    ASSERT_TRUE(Select(d, 1, 256).Good());
    EXPECT_TRUE(Out(d, Cdb(0x2A).Be32(2, 0).Be16(7, 1), sec).Good()) << "the other area";
  }
}

// The user capacity bounds the areas: one that ends past it is not presented,
// and 0xBC cannot move an area past it.
TEST(DiskLogical, AreasEndWithinTheUserCapacity) {
  VirtualDisk d(LogicalConfig());
  ASSERT_TRUE(Download(d, ProductionImage({{0, 4096}, {4096, 4096}}, "Q27V1ABCDEF", 8, 6000)));
  EXPECT_EQ(d.Diagnostics().areasPastCapacity, 1u);
  EXPECT_EQ(d.AreaSectors(1), 0u);
  EXPECT_EQ(Select(d, 1, 4096).sense, kInvalidField);
  EXPECT_EQ(Select(d, 0, 3000).sense, kInvalidField) << "3000 + 4096 > 6000";
  EXPECT_TRUE(Select(d, 0, 1904).Good());
  EXPECT_EQ(LastLba(d), 4095u);

  // Nothing presented at all: READ CAPACITY answers as READ(10) does.
  VirtualDisk none(LogicalConfig());
  ASSERT_TRUE(Download(none, ProductionImage({{0, 4096}}, "Q27V1ABCDEF", 8, 2048)));
  std::vector<uint8_t> sec(512), cap(8);
  EXPECT_EQ(In(none, Cdb(0x25, 12), cap).sense, kNoMedium);
  EXPECT_EQ(In(none, Cdb(0x28).Be16(7, 1), sec).sense, kNoMedium);
  EXPECT_EQ(none.CurrentArea(), -1);
}

bool Shell(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

std::vector<uint8_t> Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void WriteAll(VirtualDisk& d, const std::vector<uint8_t>& img, uint8_t op) {
  const uint32_t sectors = uint32_t(img.size() / 512);
  for (uint32_t s = 0; s < sectors; s += 128) {
    const uint32_t n = std::min(128u, sectors - s);
    std::vector<uint8_t> chunk(img.begin() + s * 512, img.begin() + (s + n) * 512);
    ASSERT_TRUE(Out(d, Cdb(op).Set(1, op == 0x2A ? 0xFF : 0).Be32(2, s).Be16(7, n), chunk).Good());
  }
}

TEST(DiskLogical, AreaImagesReadByOutsideTools) {
  if (!Shell("command -v mkfs.fat") || !Shell("command -v fsck.fat") || !Shell("command -v isoinfo") ||
      !Shell("command -v genisoimage") || !Shell("command -v mdir"))
    GTEST_SKIP() << "dosfstools, mtools or genisoimage missing";
  const auto dir = std::filesystem::temp_directory_path() / ("disk_logical_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "iso");
  auto c = LogicalConfig();
  c.imageFolder = (dir / "images").string();
  c.name = "slot7";
  VirtualDisk d(c);
  ASSERT_TRUE(Download(d, ProductionImage({{0, 2048, 8, 0x58}, {2048, 8192, 0}})));

  const std::string fat = (dir / "fat.img").string(), iso = (dir / "cd.iso").string();
  ASSERT_TRUE(Shell("mkfs.fat -C -n DUPLER " + fat + " 4096"));
  std::ofstream((dir / "iso" / "README.TXT").string()) << "hello\n";
  ASSERT_TRUE(Shell("genisoimage -quiet -V DUPLERCD -o " + iso + " " + (dir / "iso").string()));
  ASSERT_TRUE(Select(d, 1, 2048).Good());
  WriteAll(d, Slurp(fat), 0x2A);
  ASSERT_TRUE(Select(d, 0, 0).Good());
  WriteAll(d, Slurp(iso), 0xBE);

  const std::string fatArea = d.ExportArea(1), cdArea = d.ExportArea(0);
  EXPECT_EQ(fatArea, (dir / "images" / "slot7-area1.img").string());
  EXPECT_TRUE(Shell("fsck.fat -n " + fatArea));
  EXPECT_TRUE(Shell("mdir -i " + fatArea + " ::"));
  EXPECT_TRUE(Shell("isoinfo -d -i " + cdArea + " | grep -q DUPLERCD"));
  EXPECT_EQ(std::filesystem::file_size(fatArea), 8192u * 512);
  std::filesystem::remove_all(dir);
}

}  // namespace
