// Boot records byte for byte, the code geometry of the small controllers, and
// the layouts of controller types 1, 2, 9 and 10 on working states the tests
// shape (statuses, page list and scores as MarkGoodPages leaves them).
#include <gtest/gtest.h>

#include <numeric>

#include "device/portmessages.h"
#include "scan/tests/layout_test_support.h"

namespace {

using Table = CBadTableImage_PB;

std::vector<uint8_t> Hex(const char* text) {
  std::vector<uint8_t> out;
  for (const char* p = text; *p;) {
    if (*p == ' ') {
      ++p;
      continue;
    }
    out.push_back(static_cast<uint8_t>(std::stoul(std::string(p, 2), nullptr, 16)));
    p += 2;
  }
  return out;
}

// 42 code sectors whose XOR is 0x55.
std::vector<uint8_t> Code() {
  std::vector<uint8_t> code(42 * 512, 0);
  code[0] = 0x5A;
  code.back() = 0x0F;
  return code;
}

class BootRecordTest : public sectortest::WorkingState {};

TEST_F(BootRecordTest, SmallRecordOfTypes3And4) {
  // 14 code pages of 3 sectors, 2 pages apart, from page 0x123.
  Make(1, 64, 16, 4);
  port.controllerType = 3;
  img->SetImageU32(284, 0x123);
  img->tableImage[280] = 3;
  img->tableImage[281] = 14;
  img->tableImage[282] = 2;
  std::vector<uint8_t> r(53, 0xEE);
  ASSERT_EQ(img->BuildBootRecord(&port, Code().data(), 42, r.data()), 1);
  EXPECT_EQ(r, Hex("8A E3 9C 3B 20 07 05 01 FF FF FF FF 00 00 00 00 01 2A 00 00 01 23 FF FF FF FF"
                   "FF FF FF FF FF FF FF FF 0E 03 02 00 00 00 00 00 00 00 00 00 00 00 00 00 55 01"
                   "BF"));
  // Byte 52 follows every byte before it; byte 50 only the code.
  img->tableImage[282] = 3;
  std::vector<uint8_t> other(53);
  img->BuildBootRecord(&port, Code().data(), 42, other.data());
  EXPECT_NE(other[52], r[52]);
  EXPECT_EQ(other[50], r[50]);
}

TEST_F(BootRecordTest, SmallRecordOfTypes1And2NamesEveryCopy) {
  // Three groups of 11 pages of 4 sectors, from pages 0x40, 0x90, 0xC5.
  Make(1, 64, 16, 4);
  port.controllerType = 2;
  for (uint32_t g = 0; g < 3; ++g)
    for (uint32_t j = 0; j < 11; ++j)
      img->SetImageU32(284 + 4 * (g * 11 + j), std::vector<uint32_t>{0x40, 0x90, 0xC5}[g] + j);
  img->tableImage[280] = 4;
  img->tableImage[281] = 11;
  img->tableImage[282] = 3;
  std::vector<uint8_t> r(53);
  ASSERT_EQ(img->BuildBootRecord(&port, Code().data(), 42, r.data()), 1);
  EXPECT_EQ(r, Hex("8A E3 9C 3B 20 07 05 01 FF FF FF FF 00 00 00 00 01 2A 00 00 00 40 00 00 00 90"
                   "00 00 00 C5 FF FF FF FF 0B 04 03 00 00 00 00 00 00 00 00 00 00 00 00 00 55 01"
                   "8B"));
}

TEST_F(BootRecordTest, LargeRecordChecksItsTailApart) {
  Make(1, 64, 16, 4);
  img->tableImage[281] = 6;
  img->SetImageU32(552, 0x01000044);
  for (uint32_t i = 0; i < 6; ++i) img->SetImageU32(564 + 4 * i, 0xE0000000u | (0x100 + i));
  std::vector<uint8_t> r(325, 0xEE);
  EXPECT_EQ(img->BuildLargeBootRecord(nullptr, 42, r.data()), -1);
  ASSERT_EQ(img->BuildLargeBootRecord(Code().data(), 42, r.data()), 0);
  EXPECT_EQ(std::vector<uint8_t>(r.begin(), r.begin() + 18),
            Hex("8A E3 9C 3B 20 07 05 01 FF FF FF FF 00 00 00 00 01 2A"));
  EXPECT_EQ(std::vector<uint8_t>(r.begin() + 18, r.begin() + 34), std::vector<uint8_t>(16, 0xFF));
  EXPECT_EQ(r[34], 6);
  EXPECT_EQ(std::vector<uint8_t>(r.begin() + 35, r.begin() + 50), std::vector<uint8_t>(15, 0));
  EXPECT_EQ(std::vector<uint8_t>(r.begin() + 50, r.begin() + 68),
            Hex("55 01 75 1C 63 C4 20 09 10 15 01 00 00 44 A6 00 00 00"));
  EXPECT_EQ(std::vector<uint8_t>(r.begin() + 68, r.begin() + 76), Hex("E0 00 01 00 E0 00 01 01"));
  EXPECT_EQ(std::vector<uint8_t>(r.begin() + 88, r.begin() + 96), Hex("E0 00 01 05 FF FF FF FF"));
  EXPECT_EQ(r[324], 0x94);
}

TEST_F(BootRecordTest, SectorRecordOfTypes9And10) {
  Make(1, 64, 16, 4);
  img->tableImage[281] = 3;
  img->SetImageU32(564, 0x04000010);
  img->SetImageU32(568, 0x04000011);
  img->SetImageU32(572, 0x02000012);
  std::vector<uint8_t> code(10 * 512, 0);
  code[100] = 0x55;
  std::vector<uint8_t> r(201, 0xEE);
  ASSERT_EQ(img->BuildSectorBootRecord(code.data(), 10, r.data()), 0);
  EXPECT_EQ(std::vector<uint8_t>(r.begin(), r.begin() + 31),
            Hex("8A E3 9C 3B 20 07 05 01 FF FF FF FF 00 00 00 00 01 0A 03 04 00 00 10 04 00 00 11"
                "02 00 00 12"));
  EXPECT_EQ(std::vector<uint8_t>(r.begin() + 31, r.begin() + 198), std::vector<uint8_t>(167, 0));
  EXPECT_EQ(std::vector<uint8_t>(r.begin() + 198, r.end()), Hex("55 01 A0"));
  // 44 words fit between byte 19 and the check bytes; more would overwrite them.
  img->tableImage[281] = 45;
  EXPECT_EQ(img->BuildSectorBootRecord(code.data(), 10, r.data()), -1);
}

TEST_F(BootRecordTest, NeverNamesCodeTheGroupsDoNotHold) {
  // Types 1 and 2 write the loaded sector count; groups of 11 pages of 4
  // sectors hold 44. A longer image fails before anything is written.
  Make(1, 64, 16, 4);
  port.controllerType = 1;
  img->tableImage[280] = 4;
  img->tableImage[281] = 11;
  img->tableImage[282] = 1;
  const std::vector<uint8_t> code(52 * 512, 0);
  RecordingPortSink sink;
  for (uint32_t n : {45u, 52u, 0u}) {
    uint32_t sectors = n;
    EXPECT_GT(img->WriteBootRecord(&sink, &port, &sectors, code.data()), 0) << n;
  }
  EXPECT_EQ(sink.Count(WM_PORT_ERROR_TEXT), 3u);
}

TEST_F(BootRecordTest, CodeGeometryPlacesTheWholeCode) {
  struct Case {
    uint32_t type, spp, device, eccMode;
    uint8_t three;
    uint32_t pages, S, code;
  } cases[] = {
      {1, 4, 0, 2, 0, 11, 4, 42},   // 10 pages of 4 would leave sectors 40 and 41 out
      {2, 8, 0, 2, 0, 11, 4, 42},
      {1, 2, 0, 2, 0, 21, 2, 42},
      {2, 4, 3, 2, 0, 14, 3, 42},   // a device value of 1..3 sectors
      {3, 4, 0, 2, 0, 14, 3, 42},
      {4, 8, 0, 2, 0, 7, 6, 42},
      {3, 16, 0, 2, 0, 4, 10, 40},
      {3, 4, 0, 2, 1, 10, 3, 28},   // 28 / 3: the tenth page holds one sector
      {3, 4, 2, 3, 0, 21, 2, 42},   // ECC mode 3 with a device value below 4
      {3, 2, 0, 3, 0, 42, 1, 42},   // ... but not without one
      {9, 4, 0, 2, 0, 14, 3, 42},
  };
  Make(1, 64, 16, 4);
  for (const Case& c : cases) {
    port.controllerType = c.type;
    port.sectorsPerPage = c.spp;
    port.eccMode = c.eccMode;
    port.threeSectors = c.three;
    uint32_t pages = 0;
    ASSERT_EQ(img->CodeGeometrySmall(&port, &pages, c.device ? &c.device : nullptr), 0);
    EXPECT_EQ(pages, c.pages) << c.type << " " << c.spp << " " << c.device;
    EXPECT_EQ(img->tableImage[280], c.S);
    EXPECT_EQ(img->tableImage[283], c.code);
  }
  EXPECT_EQ(img->CodeGeometrySmall(&port, nullptr, nullptr), -1);
}

// ---- layouts ----------------------------------------------------------------

using layouttest::LayoutTest;

TEST_F(LayoutTest, AnchorOfTypes12TakesTheLowestThresholdFirst) {
  // Every candidate is page 15 of an odd block: on chip 0 they score 1, on
  // chip 1 only block 1's scores 0. Threshold 0 on chip 1 wins.
  Shape(1, 2, 64, 16, 4);
  for (uint32_t b = 0; b < 64; ++b) {
    img->scores[0][b][15] = 1;
    img->scores[1][b][15] = b == 1 ? 0 : 0xFF;
  }
  ASSERT_EQ(img->BuildLayoutAnchor(nullptr, &port), 0);
  EXPECT_EQ(img->tableImage[262], 1);
  EXPECT_EQ(img->ImageU32(263), 1u);
  EXPECT_EQ(img->ImageU32(267), 31u);
  EXPECT_EQ(img->blockStatus[1][1], Table::kStatusTaken);

  // No candidate at any threshold: the layout fails, reported.
  Shape(1, 1, 64, 16, 4);
  for (uint32_t b = 1; b < 64; b += 2) img->scores[0][b][15] = 0xFF;
  RecordingPortSink sink;
  EXPECT_EQ(img->BuildLayoutAnchor(&sink, &port), -1);
  EXPECT_EQ(sink.Messages(WM_PORT_ERROR_TEXT).size(), 1u);
}

TEST_F(LayoutTest, Types12SystemAreaCases) {
  // Blocks of 16 pages of 4 sectors: groups of m = 11 pages.
  struct Case {
    const char* what;
    std::vector<uint8_t> list;
    uint8_t groups;
    std::vector<uint32_t> starts;  // page offset of each group
  } cases[] = {
      {"one block", {}, 1, {0}},
      // No run of 11; a run for positions 0..5 at 0 and one for 6..10 at 8.
      {"two half-groups", {0, 1, 2, 3, 4, 5, 8, 9, 10, 11, 12, 13, 14, 15}, 2, {0, 2}},
      // Pages 3, 7, 11 unusable: no half run; two windows, from pages 0 and 2.
      {"two groups", {0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, 15}, 2, {0, 2}},
      // Every third page usable: three windows, one per residue.
      {"three groups", {0, 3, 6, 9, 12, 15}, 3, {0, 1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Shape(1, 1, 64, 16, 4, c.list);
    ASSERT_EQ(img->BuildLayoutAnchor(nullptr, &port), 0);
    EXPECT_EQ(img->ImageU32(267), 31u);  // block 1 page 15 (scores 0 or 0xFF alike)
    EXPECT_EQ(img->tableImage[280], 4);
    EXPECT_EQ(img->tableImage[281], 11);
    EXPECT_EQ(img->tableImage[283], 42);
    ASSERT_EQ(img->tableImage[282], c.groups);
    // Each group in a block of its own, in block order after the anchor's.
    for (uint32_t g = 0; g < c.groups; ++g) {
      const uint32_t block = g == 0 ? 0 : g + 1;
      EXPECT_EQ(Words(284 + 44 * g, 11), Run(block * 16 + c.starts[g], 11)) << g;
      EXPECT_EQ(img->blockStatus[0][block], Table::kStatusTaken);
    }
    EXPECT_EQ(img->ImageU32(284 + 44 * c.groups), 0xFFFFFFFFu);
  }
}

TEST_F(LayoutTest, Types12SystemAreaNeverRunsPastItsWords) {
  // 2 sectors a page: m = 21, and 64 words hold three groups of 21. Usable
  // pages every fourth (and 31, the anchor's) need four groups (84 words):
  // the layout fails and the words at 540.. stay as they were.
  Shape(1, 1, 64, 32, 2, {0, 4, 8, 12, 16, 20, 24, 28, 31});
  img->SetModelFlag(1);
  EXPECT_NE(img->BuildLayoutAnchor(nullptr, &port), 0);
  EXPECT_EQ(img->ModelFlag(), 1u);
  EXPECT_EQ(img->ImageU32(540), 0xFFFFFFFFu);
  EXPECT_EQ(img->ImageU32(544), 0xFFFFFFFFu);
  // Every third page: three groups, the last word at 284 + 62 x 4 (the third
  // window starts at page 11, where it also holds page 31).
  Shape(1, 1, 64, 32, 2, {0, 3, 6, 9, 12, 15, 18, 21, 24, 27, 30, 31});
  ASSERT_EQ(img->BuildLayoutAnchor(nullptr, &port), 0);
  EXPECT_EQ(img->tableImage[282], 3);
  EXPECT_EQ(img->ImageU32(284 + 62 * 4), 3u * 32 + 11 + 20);
}

TEST_F(LayoutTest, Types12SystemAreaOnlyOnChip0) {
  Shape(2, 2, 64, 16, 4);
  for (uint32_t b = 0; b < 64; ++b) Bad(0, b);
  EXPECT_NE(img->BuildLayoutAnchor(nullptr, &port), 0);
  EXPECT_EQ(img->tableImage[262], 1);  // the anchor itself may lie on chip 1
  for (uint32_t b = 0; b < 64; ++b) ASSERT_EQ(img->blockStatus[1][b], b == 1 ? 0x80 : 0) << b;
}

TEST_F(LayoutTest, GroupsFromRuns) {
  Shape(1, 1, 64, 16, 4, {0, 1, 2, 3, 5, 6, 9, 10, 11, 12});
  ASSERT_EQ(img->ChooseSystemGroupsFromRuns(&port, 6), 0);
  EXPECT_EQ(img->tableImage[282], 2);
  EXPECT_EQ(Words(284, 12), (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 5, 6, 7, 8, 9, 10}));
  // A group that would start before the block's first page, or end past its
  // last, or too few runs: no groups, the image unchanged.
  struct Case {
    std::vector<uint8_t> list;
    uint32_t m;
  } refused[] = {
      {{0, 1, 5, 6, 7}, 4},             // runs 5..7, 0..1: the second group starts at -3
      {{0, 1, 2, 12, 13, 14, 15}, 6},   // the first group (run 12..15) ends at page 17
      {{0, 1, 2, 3, 4, 5, 6, 7}, 4},    // one run
      {{0, 1, 4, 5, 8, 9, 12, 13}, 9},  // four runs of 2 hold 8 of 9
  };
  for (const auto& c : refused) {
    Shape(1, 1, 64, 16, 4, c.list);
    EXPECT_EQ(img->ChooseSystemGroupsFromRuns(&port, c.m), -1) << c.m;
    EXPECT_EQ(img->tableImage[282], 0xFF);
    EXPECT_EQ(img->ImageU32(284), 0xFFFFFFFFu);
  }
}

TEST_F(LayoutTest, TableBlockOfEveryLayout) {
  // 32 pages or more: system pages, status copy and image in one block.
  Shape(1, 2, 64, 32, 4);
  ASSERT_EQ(img->BuildLayoutAnchor(nullptr, &port), 0);
  // Anchor block 0 (page 31), system block 1, table block 2: 3 system pages,
  // 1 status page, then the image.
  EXPECT_EQ(img->tableCopyBlock, 2u * 32);
  EXPECT_EQ(img->tableBlock, 2u * 32 + 4);
  EXPECT_EQ(img->PageListAnchor(), 32u * 2);
  EXPECT_EQ(img->ImageU32(840), 0xFFFFFFFFu);
  // Fewer than 32 pages: three blocks of their own, named at 844, 840 and 540.
  Shape(1, 2, 64, 16, 4);
  ASSERT_EQ(img->BuildLayoutAnchor(nullptr, &port), 0);
  EXPECT_EQ(img->ImageU32(844), 2u);
  EXPECT_EQ(img->ImageU32(840), 3u);
  EXPECT_EQ(img->PageListAnchor(), 16u * 4);
  EXPECT_EQ(img->tableBlock, 3u * 16);
  // Types 3 and 4 with a rebuilt sector layout: both anchor blocks are taken.
  Shape(3, 2, 64, 32, 4);
  img->tableImage[262] = 1;
  img->SetImageU32(263, 5);
  img->tableImage[271] = 0;
  img->SetImageU32(272, 0);
  ASSERT_EQ(img->BuildLayoutSingleBlock(nullptr, &port), 0);
  EXPECT_EQ(img->blockStatus[1][5], Table::kStatusTaken);
  EXPECT_EQ(img->tableCopyBlock, 32u);
}

TEST_F(LayoutTest, Types910AnchorAtTheBootRomsSector) {
  // 1 chip of 64 x 16 pages, 4 sectors: candidate k of series 0 is 37 k.
  struct Case {
    const char* what;
    std::vector<uint8_t> sectorList;  // empty: no sector map
    uint32_t spp, eccMode;
    uint32_t badCandidates;  // candidates 0.. whose pages are unusable
    uint32_t anchor, sector;
    uint32_t first, S, pages;
  } cases[] = {
      {"first candidate", {}, 4, 2, 0, 0, 0, 0, 3, 14},
      // 16 on: sectors 0, 1, 2, 5, 6, 11, 14, 15; past 2 they are past a
      // 4-sector page, so after 19 the next is 24 (sector 0 again).
      {"table sector", {}, 4, 2, 17, 17, 1, 0, 3, 14},
      {"past the page", {}, 4, 2, 19, 24, 0, 0, 3, 14},
      {"eight sectors", {}, 8, 2, 19, 19, 5, 0, 6, 7},
      // Sector map 2..5: before number 16 the anchor takes the first usable
      // sector; the system pages the run from sector 2.
      {"sector map", {2, 3, 4, 5}, 8, 2, 0, 0, 2, 2, 3, 14},
      // Halving: units 1, 2 of 1024 bytes are sectors 2..5.
      {"halving", {1, 2}, 8, 4, 0, 0, 2, 2, 3, 14},
      // A first usable sector of 14 is past what the ROM tries before number
      // 16; from 16 on the table's sector must be listed: 14 at number 22.
      // Two sectors a page: 42 system pages of 1 sector.
      {"late sector", {14, 15}, 16, 2, 0, 22, 14, 14, 1, 42},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Shape(9, 1, 64, 16, c.spp);
    port.eccMode = c.eccMode;
    if (!c.sectorList.empty()) {
      std::copy(c.sectorList.begin(), c.sectorList.end(), img->SectorList());
      img->SetSectorListCount(static_cast<uint8_t>(c.sectorList.size()));
      port.sectorMapUsed = 1;
    }
    std::vector<bool> unusable(64 * 16, false);
    for (uint32_t k = 0; k < c.badCandidates; ++k) {
      img->scores[0][37 * k / 16][37 * k % 16] = 0xFF;
      unusable[37 * k] = true;
    }
    ASSERT_EQ(img->BuildLayoutSectors(nullptr, &port), 0);
    const uint32_t a = 37 * c.anchor;
    EXPECT_EQ(img->ImageU32(267), c.sector << 24 | a);
    EXPECT_EQ(img->ImageU32(263), a / 16);
    EXPECT_EQ(img->tableImage[868], 0);
    EXPECT_EQ(img->tableImage[280], c.S);
    ASSERT_EQ(img->tableImage[281], c.pages);
    // The system pages: the usable pages from the first good block on.
    uint32_t page = a / 16 == 0 ? 16 : 0;
    for (uint32_t i = 0; i < c.pages; ++i, ++page) {
      while (unusable[page]) ++page;
      EXPECT_EQ(img->ImageU32(284 + 4 * i), page);
      EXPECT_EQ(img->ImageU32(564 + 4 * i), page | c.S << 24 | c.first << 28);
    }
  }
}

TEST_F(LayoutTest, Types910StopAtTheLastChip) {
  // Every page of the only chip unusable: the candidates run past the chip
  // (1024 pages) and the search ends there.
  Shape(10, 1, 64, 16, 4);
  for (uint32_t b = 0; b < 64; ++b) std::memset(img->scores[0][b], 0xFF, 16);
  EXPECT_EQ(img->BuildLayoutSectors(nullptr, &port), -1);
  // A chip of 16384 pages with every candidate of series 0 (37 k) unusable:
  // the first of series 1, 255 x 37, is the anchor, and the series byte
  // (the 528-byte stride) says 1.
  Shape(10, 1, 1024, 16, 4);
  for (uint32_t k = 0; k < 255; ++k) img->scores[0][37 * k / 16][37 * k % 16] = 0xFF;
  ASSERT_EQ(img->BuildLayoutSectors(nullptr, &port), 0);
  EXPECT_EQ(img->tableImage[868], 1);
  EXPECT_EQ(img->ImageU32(267), 255u * 37);
}

TEST_F(LayoutTest, Types910SystemAreaStaysOnOneChip) {
  // Chip 0: the anchor takes block 0, blocks 1..6 are bad and block 7 has
  // only 10 usable pages for the 14 system pages: the walk reaches the end of
  // the chip and the layout fails rather than going on to chip 1.
  Shape(9, 2, 8, 16, 4);
  for (uint32_t b = 1; b < 7; ++b) Bad(0, b);
  for (uint32_t p = 10; p < 16; ++p) img->scores[0][7][p] = 0xFF;
  EXPECT_EQ(img->BuildLayoutSectors(nullptr, &port), -3);
  // On a chip of 16 blocks the walk goes on in block 8.
  Shape(9, 2, 16, 16, 4);
  for (uint32_t b = 1; b < 7; ++b) Bad(0, b);
  for (uint32_t p = 10; p < 16; ++p) img->scores[0][7][p] = 0xFF;
  ASSERT_EQ(img->BuildLayoutSectors(nullptr, &port), 0);
  EXPECT_EQ(img->ImageU32(284 + 4 * 9), 7u * 16 + 9);
  EXPECT_EQ(img->ImageU32(284 + 4 * 10), 8u * 16);
  EXPECT_EQ(img->blockStatus[0][8], Table::kStatusTaken);
}

}  // namespace
