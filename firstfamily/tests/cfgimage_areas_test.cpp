// The first family's area map: examples worked out by hand, the chip fields,
// and a sweep of the settings that every map it writes must satisfy.
#include <gtest/gtest.h>

#include "firstfamily/tests/firstfamily_testutil.h"

namespace {

using namespace fftest;

constexpr uint32_t kMB = 2048;
constexpr uint32_t kEmpty = 0xFFFFFFFF;

struct Map {
  uint8_t mode;
  uint32_t start[4], last[4];
  uint8_t type[4], readOnly[4], order[4];
};

Map Read(Probe& p) {
  Map m{};
  const uint8_t* t = p.Param();
  m.mode = t[44];
  for (int i = 0; i < 4; ++i) {
    m.start[i] = Be32(t + 57 + 4 * i);
    m.last[i] = Be32(t + 73 + 4 * i);
    m.type[i] = t[53 + i];
    m.readOnly[i] = t[89 + i];
    m.order[i] = t[93 + i];
  }
  return m;
}

// 64-page blocks of 4 sectors: 256 sectors a block.
PortRecord AreaRecord(uint32_t diskType) {
  PortRecord r = Geometry(1, 4096, 64, 4);
  r.diskType = diskType;
  for (int i = 0; i < 4; ++i) {
    r.partitions[i].partType = 8;
    r.partitions[i].readOnly = 0;
  }
  return r;
}

int Layout(Probe& p, PortRecord& r, uint32_t blocks) {
  p.InitUDiskParam();
  p.ForceCapacity(blocks);
  return p.SetPartitionLayout(&r);
}

// An autorun disk: a 100 MB ISO, a 300 MB CD capacity, a 4 GB disk (32768
// blocks of 256 sectors): the CD area is 300 MB, the data area the rest.
TEST(FirstFamilyAreas, AutorunCdCapacity) {
  Probe p;
  PortRecord r = AreaRecord(2);
  r.isoSectors = 100 * kMB;
  r.sdCapacity = 300;
  r.partitions[1].readOnly = 1;
  r.partitions[1].partType = 0;
  ASSERT_EQ(Layout(p, r, 32768), 1);
  const Map m = Read(p);
  EXPECT_EQ(m.start[0], 0u);
  EXPECT_EQ(m.last[0], 300 * kMB - 1);
  EXPECT_EQ(m.start[1], 300 * kMB);
  EXPECT_EQ(m.last[1], 32768u * 256 - 300 * kMB - 1);
  EXPECT_EQ(m.start[2], 0u);
  EXPECT_EQ(m.last[2], kEmpty);
  EXPECT_EQ(m.last[3], kEmpty);
  EXPECT_EQ(m.mode, 1);
  EXPECT_EQ(m.type[0], 0x58);
  EXPECT_EQ(m.type[1], 0);
  EXPECT_EQ(m.readOnly[0], 0xB2);
  EXPECT_EQ(m.readOnly[1], 8);
  EXPECT_EQ(m.order[1], 1);

  // A CD area as large as the disk, an ISO larger than it, or one that fills
  // it: no room for a data area.
  r.sdCapacity = 4096;
  EXPECT_EQ(Layout(p, r, 32768), 0);
  r.sdCapacity = 0;
  r.isoSectors = 32768 * 256 + 1;
  EXPECT_EQ(Layout(p, r, 32768), 0);
  r.isoSectors = 32768 * 256 - 100;  // rounded up to whole blocks: the disk
  EXPECT_EQ(Layout(p, r, 32768), 0);
  r.isoSectors = 0;  // no ISO: one block of CD area
  ASSERT_EQ(Layout(p, r, 32768), 1);
  EXPECT_EQ(Read(p).last[0], 255u);
}

// Encrypted disks: PART_RATE 500 of T = 3907 blocks (1,000,192 sectors):
// A0 2048, A1 = (T - 2048) / 1000 x 500 = 499,000 -> 497,664, A2 the rest in
// whole MB (499,712). A CD capacity of 1 MB keeps the 2048-sector tool disk;
// 4 MB makes it 4 MB.
TEST(FirstFamilyAreas, EncryptedToolDiskAndTwoDataAreas) {
  Probe p;
  PortRecord r = AreaRecord(1);
  r.partRate = 500;
  r.partitions[2].readOnly = 1;
  ASSERT_EQ(Layout(p, r, 3907), 1);
  Map m = Read(p);
  EXPECT_EQ(m.last[0], 2047u);
  EXPECT_EQ(m.start[1], 2048u);
  EXPECT_EQ(m.last[1], 497663u);
  EXPECT_EQ(m.start[2], 2048u + 497664);
  EXPECT_EQ(m.last[2], 499711u);
  EXPECT_EQ(m.last[3], kEmpty);
  EXPECT_EQ(m.mode, 1);
  EXPECT_EQ(m.readOnly[0], 8);
  EXPECT_EQ(m.readOnly[1], 0);
  EXPECT_EQ(m.readOnly[2], 8);
  EXPECT_EQ(m.type[0], 8);

  r.sdCapacity = 1;
  ASSERT_EQ(Layout(p, r, 3907), 1);
  EXPECT_EQ(Read(p).last[0], 2047u);
  r.sdCapacity = 4;
  ASSERT_EQ(Layout(p, r, 3907), 1);
  EXPECT_EQ(Read(p).last[0], 4 * kMB - 1);

  // PART_RATE 1000: a fixed 2048-sector PART1 after the rest; above 1000
  // counts as 1000.
  r.sdCapacity = 0;
  r.partRate = 1500;
  ASSERT_EQ(Layout(p, r, 3907), 1);
  m = Read(p);
  EXPECT_EQ(m.last[1] + 1, (1000192u - 2048 - 2048) / kMB * kMB);
  EXPECT_EQ(m.last[2] + 1, (1000192u - 2048 - (m.last[1] + 1)) & ~(kMB - 1));

  // A disk too small for the fixed areas (here 12 blocks: 3072 sectors).
  for (uint32_t rate : {0u, 1000u}) {
    r.partRate = rate;
    EXPECT_EQ(Layout(p, r, 12), 0) << rate;
  }
  r.part1CapacityCheck = 1;
  r.part1Capacity = 0;
  EXPECT_EQ(Layout(p, r, 12), 0);
}

// Boot disks: a flag set only by readOnly exactly 1 in the PART_RATE
// branches, by any non-zero value with PART1_CAPACITY_CHECK.
TEST(FirstFamilyAreas, BootDiskFlags) {
  Probe p;
  PortRecord r = AreaRecord(3);
  r.partitions[0].readOnly = 2;
  r.partitions[0].partType = 0;
  r.partRate = 500;
  r.rebootType = 1;
  ASSERT_EQ(Layout(p, r, 4096), 1);
  Map m = Read(p);
  EXPECT_EQ(m.readOnly[0], 0);
  EXPECT_EQ(m.type[0], 0);
  EXPECT_EQ(m.last[0] + 1, (4096u * 256 / 1000 * 500) & ~(kMB - 1));
  r.partitions[0].readOnly = 1;
  ASSERT_EQ(Layout(p, r, 4096), 1);
  EXPECT_EQ(Read(p).readOnly[0], 8);

  r.partitions[0].readOnly = 2;
  r.part1CapacityCheck = 1;
  r.part1Capacity = 100;
  ASSERT_EQ(Layout(p, r, 4096), 1);
  m = Read(p);
  EXPECT_EQ(m.readOnly[0], 8);
  EXPECT_EQ(m.last[0], 100 * kMB - 1);
  EXPECT_EQ(m.start[1], 100 * kMB);
  EXPECT_EQ(m.last[1] + 1, (4096u * 256 - 100 * kMB) & ~(kMB - 1));
  r.part1Capacity = 0;  // one area with PART2's settings
  r.partitions[1].partType = 0;
  ASSERT_EQ(Layout(p, r, 4096), 1);
  m = Read(p);
  EXPECT_EQ(m.type[0], 0);
  EXPECT_EQ(m.readOnly[0], 0);
  EXPECT_EQ(m.last[0], 4096u * 256 - 1);
  EXPECT_EQ(m.last[1], kEmpty);
}

// The chip fields (S = 256), the pages of a block at 160, scanLevel 21's
// half blocks, and disk types without a layout: every area empty.
TEST(FirstFamilyAreas, ChipFieldsAndTypesWithoutLayout) {
  Probe p;
  PortRecord r = AreaRecord(0);
  const uint8_t runs[5] = {0, 3, 5, 7, 0};
  const uint16_t usable[5] = {0, 100, 200, 300, 0};
  std::memcpy(r.chipFirstRun, runs, 5);
  std::memcpy(r.chipUsableBlocks, usable, sizeof usable);
  r.controllerFamily = 1;
  ASSERT_EQ(Layout(p, r, 4096), 1);
  const uint8_t* t = p.Param();
  EXPECT_EQ(Be16(t + 160), 64u);
  EXPECT_EQ((std::vector<uint8_t>{t[129], t[130], t[131]}), (std::vector<uint8_t>{3, 8, 15}));
  EXPECT_EQ(Be32(t + 132), 100u * 256);
  EXPECT_EQ(Be32(t + 136), 300u * 256);
  EXPECT_EQ(Be32(t + 140), 600u * 256);
  EXPECT_EQ(Read(p).last[1], kEmpty);  // family 1's normal disk: empty areas all ones too
  r.controllerFamily = 0;
  r.scanLevel = 21;
  ASSERT_EQ(Layout(p, r, 4096), 1);
  EXPECT_EQ((std::vector<uint8_t>{t[129], t[130], t[131]}), (std::vector<uint8_t>{3, 5, 7}));
  EXPECT_EQ(Be32(t + 136), 200u * 128);
  EXPECT_EQ(Read(p).last[0], 4096u * 128 - 1);

  for (uint32_t type : {4u, 5u}) {
    r.diskType = type;
    ASSERT_EQ(Layout(p, r, 4096), 1);
    const Map m = Read(p);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(m.last[i], kEmpty) << type << " " << i;
  }
}

// Every disk type with every branch's settings, on a disk larger and one
// smaller than the CD capacity: a map either lies inside the disk with each
// area starting where the ones before it end and empty areas all ones, or
// it is refused; only an autorun disk whose CD area leaves no room is.
TEST(FirstFamilyAreas, EveryMapLiesInsideTheDisk) {
  int written = 0;
  for (uint32_t type = 0; type <= 3; ++type)
    for (uint32_t check : {0u, 1u})
      for (uint32_t part1 : {0u, 100u, 10000u})
        for (uint32_t rate : {0u, 500u, 1000u, 1500u})
          for (uint32_t blocks : {1600u, 32768u}) {  // 200 MB, 4 GB against 300 MB
            Probe p;
            PortRecord r = AreaRecord(type);
            r.part1CapacityCheck = check;
            r.part1Capacity = part1;
            r.partRate = rate;
            r.sdCapacity = 300;
            r.isoSectors = 100 * kMB;
            const uint64_t total = uint64_t{blocks} * 256;
            const int rc = Layout(p, r, blocks);
            const bool cdFills = type == 2 && total <= 300u * kMB;
            SCOPED_TRACE(testing::Message() << type << " " << check << " " << part1 << " " << rate << " " << blocks);
            EXPECT_EQ(rc, cdFills ? 0 : 1);
            if (!rc) continue;
            ++written;
            const Map m = Read(p);
            uint64_t end = 0;
            for (int i = 0; i < 4; ++i) {
              if (m.last[i] == kEmpty) continue;
              EXPECT_EQ(m.start[i], end) << i;
              end += uint64_t{m.last[i]} + 1;
            }
            EXPECT_LE(end, total);
            EXPECT_GT(end, 0u);
          }
  EXPECT_EQ(written, 4 * 2 * 3 * 4 * 2 - 2 * 3 * 4);
}

}  // namespace
