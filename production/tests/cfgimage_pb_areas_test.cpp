#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "production/cfgimage_pb.h"
#include "production/tests/cfgimage_testutil.h"

namespace {

using cfgtest::Be32;

constexpr uint32_t kEmpty = 0xFFFFFFFF;

struct Layout {
  uint32_t size[4];  // 0 = empty
  uint32_t start[4];
  uint8_t mode;
  uint8_t order[4];
  uint8_t type[4];
  uint8_t readOnly[4];
};

class AreaMap : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg = std::make_unique<CCfgImage_PB>();
    r = PortRecord{};
    // T = 1000 blocks of 1000 sectors.
    r.capacityUnits = 250;
    r.sectorsPerPage = 4;
    r.pageOfBlock = 256;
    r.realPageOfBlock = 300;
    cfg->goodBlocks = 1000;
    // Types and flags that differ between neighbouring entries, so that the
    // map shows which one it took: entries 0 and 2 read-only (any non-zero
    // flag), 1 and 3 writable.
    for (int i = 0; i < 4; ++i) {
      r.partitions[i].partType = i % 2 ? 8 : 0;
      r.partitions[i].readOnly = static_cast<uint8_t>(i % 2 ? 0 : i + 1);
      r.partitions[i].fatType = 6;
    }
  }
  // Builds the map from cleared area fields and reads it back from the raw bytes.
  bool Build(Layout* out) {
    std::memset(cfg->paramTable, 0x5A, 200);
    cfg->InitUDiskParam();
    if (!cfg->BuildAreaTables(&r)) return false;
    const uint8_t* t = cfg->paramTable;
    for (int i = 0; i < 4; ++i) {
      const uint32_t last = Be32(t + 73 + 4 * i);
      out->size[i] = last == kEmpty ? 0 : last + 1;
      out->start[i] = Be32(t + 57 + 4 * i);
      out->order[i] = t[93 + i];
      out->type[i] = t[53 + i];
      out->readOnly[i] = t[89 + i];
      EXPECT_EQ(t[97 + i], 0);
      EXPECT_EQ(cfg->GetAreaSectors(i), out->size[i]);
      EXPECT_EQ(cfg->GetAreaStart(i), out->start[i]);
    }
    out->mode = t[44];
    EXPECT_EQ(t[154], 0x01);  // realPageOfBlock, big-endian
    EXPECT_EQ(t[155], 0x2C);
    return true;
  }
  std::unique_ptr<CCfgImage_PB> cfg;
  PortRecord r{};
};

struct Example {
  const char* name;
  uint32_t diskType, check, part1MB, rate, isoSectors, cdMB, reboot;
  Layout want;
};

// Worked out by hand from the area rules, T = 1 000 000 sectors, S = 1000.
// Entries: type 0/8/0/8, read-only flags 1/0/3/0; a flagged area is marked 8.
const Example kExamples[] = {
    // Normal disk.
    {"normal rate 500: two halves", 0, 0, 0, 500, 0, 0, 0,
     {{499712, 499712, 0, 0}, {0, 499712, 0, 0}, 1, {0, 1, 0, 0}, {0, 8, 8, 8}, {8, 0, 0, 0}}},
    {"normal rate 1000", 0, 0, 0, 1000, 0, 0, 0,
     {{1000000, 0, 0, 0}, {0, 1000000, 1000000, 0}, 0, {0, 0, 0, 0}, {0, 8, 8, 8}, {8, 0, 0, 0}}},
    {"normal rate 0", 0, 0, 0, 0, 0, 0, 0,
     {{1000000, 0, 0, 0}, {0, 1000000, 1000000, 0}, 0, {0, 0, 0, 0}, {8, 8, 8, 8}, {0, 0, 0, 0}}},
    {"normal part1 100 MB", 0, 1, 100, 500, 0, 0, 0,
     {{204800, 794624, 0, 0}, {0, 204800, 999424, 0}, 1, {0, 1, 0, 0}, {0, 8, 8, 8}, {8, 0, 0, 0}}},
    {"normal part1 0: partition 2's settings", 0, 1, 0, 500, 0, 0, 0,
     {{1000000, 0, 0, 0}, {0, 1000000, 1000000, 0}, 0, {0, 0, 0, 0}, {8, 8, 8, 8}, {0, 0, 0, 0}}},
    {"normal part1 larger than the disk", 0, 1, 1000, 500, 0, 0, 0,
     {{1000000, 0, 0, 0}, {0, 1000000, 1000000, 0}, 0, {0, 0, 0, 0}, {0, 8, 8, 8}, {8, 0, 0, 0}}},
    // Encrypted disk: tool disk, PART2 (entry 1), PART1 (entry 2).
    {"encrypted rate 500", 1, 0, 0, 500, 0, 0, 0,
     {{2048, 497664, 499712, 0}, {0, 2048, 499712, 0}, 1, {0, 1, 2, 0}, {8, 8, 0, 8}, {8, 0, 8, 0}}},
    {"encrypted rate 0: the data area alone, first", 1, 0, 0, 0, 0, 0, 0,
     {{0, 999424, 0, 0}, {0, 0, 999424, 0}, 0, {1, 0, 0, 0}, {8, 8, 8, 8}, {8, 0, 0, 0}}},
    {"encrypted rate 1000", 1, 0, 0, 1000, 0, 0, 0,
     {{2048, 0, 997376, 0}, {0, 2048, 2048, 0}, 0, {0, 1, 0, 0}, {8, 8, 0, 8}, {8, 0, 8, 0}}},
    {"encrypted part1 0: one per cent for PART1", 1, 1, 0, 500, 0, 0, 0,
     {{2048, 987136, 10240, 0}, {0, 2048, 989184, 0}, 1, {0, 1, 0, 0}, {8, 8, 8, 8}, {8, 0, 8, 0}}},
    {"encrypted part1 100 MB", 1, 1, 100, 500, 0, 0, 0,
     {{2048, 792576, 204800, 0}, {0, 2048, 794624, 0}, 1, {0, 1, 0, 0}, {8, 8, 8, 8}, {8, 0, 8, 0}}},
    {"encrypted part1 larger than the disk", 1, 1, 1000, 500, 0, 0, 0,
     {{2048, 2048, 995328, 0}, {0, 2048, 4096, 0}, 0, {0, 0, 0, 0}, {8, 8, 8, 8}, {8, 0, 8, 0}}},
    // Autorun CD-ROM: CD image, PART1 (entry 1), PART2 (entry 2); ISO 4500
    // sectors take 5 blocks.
    {"autorun rate 500", 2, 0, 0, 500, 4500, 100, 0,
     {{5000, 497500, 497500, 0}, {0, 5000, 502500, 0}, 2, {0, 1, 2, 0}, {0x58, 8, 0, 8}, {8, 0, 8, 0}}},
    {"autorun rate 0", 2, 0, 0, 0, 4500, 100, 0,
     {{5000, 995000, 0, 0}, {0, 5000, 0, 0}, 1, {0, 1, 0, 0}, {0x58, 8, 8, 8}, {0xB2, 0, 0, 0}}},
    {"autorun rate 0, CD capacity over the disk", 2, 0, 0, 0, 4500, 1000, 0,
     {{979520, 20480, 0, 0}, {0, 979520, 0, 0}, 0, {0, 0, 0, 0}, {0x58, 8, 8, 8}, {0xB2, 0, 0, 0}}},
    {"autorun rate 500, CD capacity over the disk: all CD", 2, 0, 0, 500, 4500, 1000, 0,
     {{1000000, 0, 0, 0}, {0, 1000000, 1000000, 0}, 0, {0, 0, 0, 0}, {0x58, 8, 0, 8}, {8, 0, 8, 0}}},
    {"autorun part1 100 MB", 2, 1, 100, 500, 4500, 100, 0,
     {{5000, 204800, 788480, 0}, {0, 5000, 209800, 0}, 2, {0, 1, 2, 0}, {0x58, 8, 0, 8}, {8, 0, 8, 0}}},
    {"autorun part1 0", 2, 1, 0, 500, 0, 100, 0,
     {{1000, 999000, 0, 0}, {0, 1000, 1000000, 0}, 1, {0, 1, 0, 0}, {0x58, 8, 0, 8}, {8, 0, 8, 0}}},
    // Boot disk: PART1 (entry 0), PART2 (entry 1).
    {"boot rate 500", 3, 0, 0, 500, 0, 0, 0,
     {{499712, 499712, 0, 0}, {0, 499712, 999424, 0}, 1, {0, 1, 0, 0}, {0, 8, 8, 8}, {8, 8, 0, 0}}},
    {"boot rate 1000, reboot type 1", 3, 0, 0, 1000, 0, 0, 1,
     {{1000000, 0, 0, 0}, {0, 1000000, 1000000, 0}, 0, {0, 0, 0, 0}, {0, 8, 8, 8}, {8, 0, 0, 0}}},
    {"boot rate 0", 3, 0, 0, 0, 0, 0, 0,
     {{1000000, 0, 0, 0}, {0, 1000000, 1000000, 0}, 0, {0, 0, 0, 0}, {8, 8, 8, 8}, {8, 0, 0, 0}}},
    {"boot part1 0 is reached: partition 2's type", 3, 1, 0, 500, 0, 0, 1,
     {{1000000, 0, 0, 0}, {0, 1000000, 1000000, 0}, 0, {0, 0, 0, 0}, {8, 8, 8, 8}, {8, 0, 0, 0}}},
    {"boot part1 100 MB", 3, 1, 100, 500, 0, 0, 0,
     {{204800, 794624, 0, 0}, {0, 204800, 999424, 0}, 1, {0, 1, 0, 0}, {0, 8, 8, 8}, {8, 8, 0, 0}}},
    // Any other disk type: no areas at all, never four one-sector ones.
    {"disk type 4", 4, 0, 0, 500, 0, 0, 0,
     {{0, 0, 0, 0}, {0, 0, 0, 0}, 0, {0, 0, 0, 0}, {8, 8, 8, 8}, {0, 0, 0, 0}}},
};

TEST_F(AreaMap, WorkedExamples) {
  for (const auto& e : kExamples) {
    SCOPED_TRACE(e.name);
    SetUp();
    r.diskType = e.diskType;
    r.part1CapacityCheck = e.check;
    r.part1Capacity = e.part1MB;
    r.partRate = e.rate;
    r.isoSectors = e.isoSectors;
    r.sdCapacity = e.cdMB;
    r.rebootType = e.reboot;
    Layout got;
    ASSERT_TRUE(Build(&got));
    for (int i = 0; i < 4; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got.size[i], e.want.size[i]);
      EXPECT_EQ(got.start[i], e.want.start[i]);
      EXPECT_EQ(got.order[i], e.want.order[i]);
      EXPECT_EQ(got.type[i], e.want.type[i]);
      EXPECT_EQ(got.readOnly[i], e.want.readOnly[i]);
    }
    EXPECT_EQ(got.mode, e.want.mode);
  }
}

// Every combination of the settings: a valid map or a clear refusal, never a
// wrapped size.
TEST_F(AreaMap, EveryBranchKeepsItsAreasInsideTheDisk) {
  const uint32_t blocks[] = {1000, 3, 30};  // T = 1 000 000, 3 000, 30 000
  for (uint32_t goodBlocks : blocks)
    for (uint32_t diskType = 0; diskType <= 3; ++diskType)
      for (uint32_t check : {0u, 1u})
        for (uint32_t part1 : {0u, 100u, 5000u})
          for (uint32_t rate : {0u, 300u, 1000u, 1500u})
            for (uint32_t iso : {0u, 4500u, 25000u, 2000000u})
              for (uint32_t cdMB : {0u, 5000u}) {
                r.controllerFamily = 0;
                cfg->goodBlocks = goodBlocks;
                const int64_t total = int64_t{goodBlocks} * 1000;
                r.diskType = diskType;
                r.part1CapacityCheck = check;
                r.part1Capacity = part1;
                r.partRate = rate;
                r.isoSectors = iso;
                r.sdCapacity = cdMB;
                const std::string name = std::to_string(goodBlocks) + "/" +
                                         std::to_string(diskType) + "/" + std::to_string(check) +
                                         "/" + std::to_string(part1) + "/" +
                                         std::to_string(rate) + "/" + std::to_string(iso) + "/" +
                                         std::to_string(cdMB);
                SCOPED_TRACE(name);
                Layout a;
                const bool built = Build(&a);
                if (diskType == 2 && iso > total) {
                  EXPECT_FALSE(built);  // an ISO image larger than the disk
                  continue;
                }
                if (!built) {
                  // Only a layout the disk cannot hold is refused: a small
                  // disk, or a CD image that leaves no room beside it.
                  EXPECT_TRUE(total < 30000 || (diskType == 2 && iso > total - 20480));
                  continue;
                }
                int64_t before = 0;
                for (int i = 0; i < 4; ++i) {
                  if (a.size[i] == 0) continue;
                  EXPECT_EQ(a.start[i], before) << i;
                  EXPECT_LE(int64_t{a.start[i]} + a.size[i], total) << i;
                  before += a.size[i];
                }
                if (diskType == 2) {
                  EXPECT_GE(a.size[0], iso);  // the image fits its area
                }
                // The family changes nothing; a rate over 1000 is 1000.
                const std::vector<uint8_t> table(cfg->paramTable, cfg->paramTable + 160);
                r.controllerFamily = 1;
                if (rate == 1500) r.partRate = 1000;
                Layout again;
                ASSERT_TRUE(Build(&again));
                EXPECT_EQ(std::vector<uint8_t>(cfg->paramTable, cfg->paramTable + 160), table);
              }
}

TEST_F(AreaMap, ChipFieldsCarryTheExactCountsOfAFullRunList) {
  // Four chips of 65536 blocks in plane pairs, all good: 512 windows, of
  // which the run list keeps 255 (chips 0 and 1).
  r.chipsNum = 4;
  r.blockOfChips = 65536;
  r.pageOfBlock = 1;
  r.realPageOfBlock = 1;
  r.planeMode = 1;
  ASSERT_EQ(cfg->AllocTables(&r), 1);
  cfg->BuildGoodBlockRuns(&r);
  r.capacityUnits = 1;
  r.sectorsPerPage = 4;  // S = 4
  r.diskType = 0;
  r.partRate = 1000;
  cfg->goodBlocks = 4;
  ASSERT_EQ(cfg->BuildAreaTables(&r), 1);
  const uint8_t* t = cfg->paramTable;
  EXPECT_EQ(t[129], 128);
  EXPECT_EQ(t[130], 255);
  EXPECT_EQ(t[131], 255);
  // Chip 1 starts after (256 - 7) + 127 x (256 - 5) pairs of chip 0; chips 2
  // and 3 after 254 windows: numbers the saturated 16-bit record field
  // cannot give.
  const uint32_t chip0 = 2 * ((256 - 7) + 127 * (256 - 5));
  const uint32_t chips01 = 2 * ((256 - 7) + 254 * (256 - 5));
  EXPECT_EQ(r.chipUsableBlocks[2], 0xFFFF);
  EXPECT_EQ(Be32(t + 132), chip0 * 4);
  EXPECT_EQ(Be32(t + 136), chips01 * 4);
  EXPECT_EQ(Be32(t + 140), chips01 * 4);
}

TEST_F(AreaMap, PageTidyHiddenSectors) {
  // One FAT16 area of 1 002 064 sectors with 16-sector pages: V = 1 001 999,
  // 16-sector clusters, a FAT of ceil((V - 40) / 4098) = 245 sectors, and
  // 8 + 2 x 245 + 64 = 562 is off a page boundary by 2: 62 hidden sectors.
  auto build = [&](void (*change)(PortRecord&)) {
    SetUp();
    r.capacityUnits = 1;
    r.sectorsPerPage = 16;
    r.pageOfBlock = 64;
    cfg->goodBlocks = 62629;
    r.partRate = 1000;
    r.pageTidyStatus = 1;
    change(r);
    EXPECT_EQ(cfg->BuildAreaTables(&r), 1);
  };
  build([](PortRecord&) {});
  EXPECT_EQ(cfg->areaHiddenSectors[0], 62u);
  EXPECT_EQ(cfg->areaHiddenSectors[1], 64u);  // empty areas keep the default

  // Off, on a 4-page block, or with no sectors per page: the default.
  for (auto change : {+[](PortRecord& p) { p.pageTidyStatus = 0; },
                      +[](PortRecord& p) { p.pageOfBlock = 4; },
                      +[](PortRecord& p) { p.sectorsPerPage = 0; }}) {
    build(change);
    EXPECT_EQ(cfg->areaHiddenSectors[0], 64u);
  }
}

}  // namespace
