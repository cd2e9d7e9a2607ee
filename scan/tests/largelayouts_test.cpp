// The layouts of controller types 3 to 8, 11 and 12 and the model copies of
// cell groups 2 and 5, on working states the tests shape (statuses, page
// list and scores as MarkGoodPages leaves them). Where the system area of a
// layout goes, worked out by hand from the candidate sequences.
#include <gtest/gtest.h>

#include <algorithm>

#include "device/portmessages.h"
#include "scan/tests/layout_test_support.h"

namespace {

using Table = CBadTableImage_PB;

// Cell group 2 of 64-page blocks: lower pages 4k, 4k + 1 at 1 and 65, upper
// pages 4k + 2, 4k + 3 at 129.
std::vector<uint8_t> Lower() {
  std::vector<uint8_t> v;
  for (uint8_t p = 0; p < 64; ++p)
    if (p % 4 < 2) v.push_back(p);
  return v;
}
std::vector<uint8_t> Upper() {
  std::vector<uint8_t> v;
  for (uint8_t p = 0; p < 64; ++p)
    if (p % 4 >= 2) v.push_back(p);
  return v;
}
bool In(const std::vector<uint8_t>& list, uint32_t page) {
  return std::find(list.begin(), list.end(), page % 64) != list.end();
}

class LargeLayoutTest : public layouttest::LayoutTest {
 protected:
  // The GDATA record of cell group 2 in the test's program folder.
  void ShipGData(const std::vector<uint8_t>& at1, const std::vector<uint8_t>& at65,
                 const std::vector<uint8_t>& at129) {
    std::vector<uint8_t> r(Table::kGDataRecordBytes, 0);
    r[0] = 2;
    std::copy(at1.begin(), at1.end(), r.begin() + 1);
    std::copy(at65.begin(), at65.end(), r.begin() + 65);
    std::copy(at129.begin(), at129.end(), r.begin() + 129);
    r[193] = static_cast<uint8_t>(at1.size());
    sectortest::WriteModelFile(folder, "GDATA.bin", {r});
    port.cellGroup = 2;
  }
  // Code-page words at `at`: page | sectors << 29 | first sector << 26 | chip << 24.
  std::vector<uint32_t> CodeWords(const std::vector<uint32_t>& pages, uint32_t sectors,
                                  uint32_t first, uint32_t chip) const {
    std::vector<uint32_t> w;
    for (uint32_t p : pages) w.push_back(p | sectors << 29 | first << 26 | chip << 24);
    return w;
  }
  std::vector<uint8_t> Statuses(uint32_t chip) const {
    return {img->blockStatus[chip], img->blockStatus[chip] + port.blockOfChips};
  }
  RecordingPortSink sink;
};

TEST_F(LargeLayoutTest, StandardLayoutPlacesAnchorCopyCodeAndTable) {
  // Type 7, blocks of 64 pages of 4 sectors: the anchor at candidate 0 (page
  // 2), its copy two pages on, 14 code pages of 3 sectors after it; the code
  // block (560) and the table block are the next good blocks.
  Shape(7, 2, 16, 64, 4);
  ASSERT_EQ(img->BuildLayoutStandard(&sink, &port), 0);
  EXPECT_EQ(img->tableImage[262], 0);
  EXPECT_EQ(img->ImageU32(263), 0u);
  EXPECT_EQ(img->ImageU32(267), 2u);
  EXPECT_EQ(img->ImageU32(552), 4u);
  EXPECT_EQ(img->ImageU32(556), 3u);
  EXPECT_EQ(img->ImageU32(560), 64u);
  EXPECT_EQ(img->tableImage[280], 3);
  EXPECT_EQ(img->tableImage[281], 14);
  EXPECT_EQ(img->tableImage[283], 42);
  EXPECT_EQ(Words(284, 14), Run(5, 14));
  EXPECT_EQ(Words(564, 14), CodeWords(Run(5, 14), 3, 0, 0));
  EXPECT_EQ(img->tableCopyBlock, 2u * 64);
  EXPECT_EQ(img->tableBlock, 2u * 64 + 4);  // 3 system pages, 1 status page, then the image
  EXPECT_EQ(img->PageListAnchor(), 64u * 2);
  EXPECT_EQ(img->scores[0][0][2], Table::kStatusTaken);
  EXPECT_EQ(img->scores[0][0][4], Table::kStatusTaken);
  std::vector<uint8_t> taken(16, 0);
  taken[0] = taken[1] = taken[2] = Table::kStatusTaken;
  EXPECT_EQ(Statuses(0), taken);

  // Block 0 bad: candidate 2 (96, block 1 page 32) is the first left; the
  // record goes to its sector 2 (bits 30..31).
  Shape(7, 1, 16, 64, 4);
  Bad(0, 0);
  ASSERT_EQ(img->BuildLayoutStandard(&sink, &port), 0);
  EXPECT_EQ(img->ImageU32(267), 96u | 2u << 30);
  // Two sectors a page have no sector 2: candidate 2 is passed over.
  Shape(7, 1, 16, 64, 2);
  Bad(0, 0);
  ASSERT_EQ(img->BuildLayoutStandard(&sink, &port), 0);
  EXPECT_EQ(img->ImageU32(267), 143u);  // candidate 3: block 2 page 15, sector 0
}

TEST_F(LargeLayoutTest, AddressesCountFromTheirChip) {
  // Chip 0 all bad; blocks of 16 pages, 256 pages a chip. The anchor is
  // candidate 31 on chip 1, everything after it on chip 1 too, every page
  // counted from chip 1's first page.
  Shape(5, 2, 16, 16, 4);
  for (uint32_t b = 0; b < 16; ++b) Bad(0, b);
  ASSERT_EQ(img->BuildLayoutStandard(&sink, &port), 0);
  EXPECT_EQ(img->tableImage[262], 1);
  EXPECT_EQ(img->ImageU32(263), 1u);
  EXPECT_EQ(img->ImageU32(267), 31u);
  EXPECT_EQ(img->ImageU32(552), 0x01000000u | 33);
  EXPECT_EQ(Words(564, 14), CodeWords(Run(34, 14), 3, 0, 1));
  // Blocks of fewer than 32 pages: the table's three blocks, on chip 1 too.
  EXPECT_EQ(img->ImageU32(844), 0x01000003u);
  EXPECT_EQ(img->ImageU32(840), 0x01000004u);
  EXPECT_EQ(img->PageListAnchor(), 0x01000000u | 16 * 5);
}

TEST_F(LargeLayoutTest, NoAnchorFailsBeforeAnyBlockIsTaken) {
  Shape(8, 1, 16, 64, 4);
  for (uint32_t b = 0; b < 16; ++b) std::memset(img->scores[0][b], 0xFF, 64);
  EXPECT_EQ(img->BuildLayoutStandard(&sink, &port), -2);
  EXPECT_EQ(Statuses(0), std::vector<uint8_t>(16, 0));
  EXPECT_EQ(img->ImageU32(267), 0xFFFFFFFFu);
  EXPECT_EQ(sink.Messages(WM_PORT_ERROR_TEXT).size(), 1u);
}

TEST_F(LargeLayoutTest, RebuiltSectorLayoutKeepsItsAnchor) {
  // The sector-map search left candidate 253 (11893, sector 1) as it counts
  // over all blocks: block (11893 / 64) mod 16 = 9, page 53 of the chip.
  Shape(7, 1, 16, 64, 4);
  port.sectorLayoutRebuilt = 1;
  img->tableImage[262] = 0;
  img->SetImageU32(263, 9);
  img->SetImageU32(267, 11893u | 1u << 30);
  ASSERT_EQ(img->BuildLayoutStandard(&sink, &port), 0);
  EXPECT_EQ(img->ImageU32(267), (9u * 64 + 53) | 1u << 30);
  EXPECT_EQ(img->ImageU32(552), 9u * 64 + 55);
  EXPECT_EQ(img->blockStatus[0][9], Table::kStatusTaken);
  EXPECT_EQ(img->scores[0][0][2], 0);  // no search ran: candidate 0 is untouched
}

TEST_F(LargeLayoutTest, CodePagesByPageSizeAndSectorMap) {
  struct Case {
    uint32_t spp;
    uint32_t pages, S, last;
  } cases[] = {{2, 42, 1, 1}, {4, 14, 3, 3}, {8, 7, 6, 6}, {10, 6, 7, 7}, {16, 6, 7, 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spp);
    Shape(6, 1, 16, 64, c.spp);
    ASSERT_EQ(img->BuildLayoutStandard(&sink, &port), 0);
    EXPECT_EQ(img->tableImage[281], c.pages);
    EXPECT_EQ(img->tableImage[280], c.S);
    EXPECT_EQ(img->ImageU32(564 + 4 * (c.pages - 1)) >> 29, c.last);
    EXPECT_EQ(img->ImageU32(564 + 4 * c.pages), 0xFFFFFFFFu);
  }
  // Sectors 1..5 usable: the code and the copy start at sector 1, three
  // sectors a page.
  Shape(6, 1, 16, 64, 8);
  SetList({1, 2, 3, 4, 5});
  port.sectorMapUsed = 1;
  ASSERT_EQ(img->BuildLayoutStandard(&sink, &port), 0);
  EXPECT_EQ(img->ImageU32(552) >> 28, 1u);
  EXPECT_EQ(img->tableImage[280], 3);
  EXPECT_EQ(Words(564, 14), CodeWords(Run(34, 14), 3, 1, 0));  // anchor 31, copy 33
  // No usable run below sector 8: -3.
  Shape(6, 1, 16, 64, 16);
  SetList({9, 10});
  port.sectorMapUsed = 1;
  EXPECT_EQ(img->BuildLayoutStandard(&sink, &port), -3);
}

TEST_F(LargeLayoutTest, TooFewCodePagesTakeNothing) {
  Shape(5, 1, 4, 16, 4);
  img->tableImage[280] = 3;
  img->tableImage[283] = 42;
  EXPECT_NE(img->PlaceCodePages(&port, 60, 0, 14), 0);
  EXPECT_EQ(Statuses(0), std::vector<uint8_t>(4, 0));
  EXPECT_EQ(img->scores[0][3][12], 0);
  EXPECT_EQ(img->PlaceCodePages(&port, 0, 0, 0), -1);
  EXPECT_EQ(img->PlaceCodePages(&port, 0, 0, 65), -1);
}

TEST_F(LargeLayoutTest, PairedLayoutUsesTheModelsLists) {
  // Lists 1 and 2 hold the lower pages, list 3 the upper ones.
  struct Case {
    const char* what;
    uint32_t type;
    int32_t model;
    int result;
    std::vector<uint8_t> anchorList, pageList;  // where the anchor and the rest go
  } cases[] = {
      // Types 5 and 6 look only at pages 30 and 31 mod 32, all upper pages.
      {"type 5, lower pages only", 5, 7, -2, {}, {}},
      {"type 5, model 5", 5, 5, 0, Upper(), Lower()},
      {"type 6, model 20", 6, 20, 0, Upper(), Lower()},
      {"type 7, model 8", 7, 8, 0, Lower(), Lower()},
      {"type 12, model 19", 12, 19, 0, Lower(), Lower()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Shape(c.type, 1, 16, 64, 4);
    ShipGData(Lower(), Lower(), Upper());
    port.pageModelId = c.model;
    ASSERT_EQ(img->BuildLayoutPaired(&sink, &port), c.result);
    if (c.result != 0) {
      EXPECT_EQ(Statuses(0), std::vector<uint8_t>(16, 0));
      continue;
    }
    EXPECT_TRUE(In(c.anchorList, img->ImageU32(267) & 0x3FFFFFFF));
    EXPECT_TRUE(In(c.pageList, img->ImageU32(552) & 0xFFFFFF));
    for (uint32_t i = 0; i < 14; ++i) EXPECT_TRUE(In(c.pageList, img->ImageU32(284 + 4 * i))) << i;
  }
  // Type 7, model 8: candidate 1 (page 49, sector 1); the copy on 52, then
  // the lower pages from 53 on.
  EXPECT_EQ(img->ImageU32(267) & 0x3FFFFFFF, 49u);
  Shape(7, 1, 16, 64, 4);
  ShipGData(Lower(), Lower(), Upper());
  port.pageModelId = 8;
  ASSERT_EQ(img->BuildLayoutPaired(&sink, &port), 0);
  EXPECT_EQ(img->ImageU32(267), 49u | 1u << 30);
  EXPECT_EQ(img->ImageU32(552), 52u);
  EXPECT_EQ(Words(284, 5), (std::vector<uint32_t>{53, 56, 57, 60, 61}));
}

TEST_F(LargeLayoutTest, CodeCopyOfTypes3And4) {
  // Blocks of 16 pages, 14 code pages of 3 sectors: the anchor at 31 (block
  // 1), the copy one page apart from page 0 of block 0.
  Shape(3, 1, 16, 16, 4);
  ASSERT_EQ(img->BuildLayoutCopies(&sink, &port), 0);
  EXPECT_EQ(img->ImageU32(267), 31u);
  EXPECT_EQ(img->tableImage[271], 0);
  EXPECT_EQ(img->tableImage[281], 14);
  EXPECT_EQ(img->tableImage[282], 1);
  EXPECT_EQ(Words(284, 14), Run(0, 14));
  EXPECT_EQ(img->blockStatus[0][0], Table::kStatusTaken);

  // Page 3 of every block unusable. Step 1 fails after two restarts (starts
  // 0, 1, 2 all reach page 3); step 2 spans two blocks, and from block 0 the
  // second is the anchor's: block 2 with 3 takes it, pages 32, 34, .., 58.
  Shape(4, 1, 16, 16, 4);
  for (uint32_t b = 0; b < 16; ++b) img->scores[0][b][3] = 0xFF;
  ASSERT_EQ(img->BuildLayoutCopies(&sink, &port), 0);
  EXPECT_EQ(img->tableImage[282], 2);
  std::vector<uint32_t> even;
  for (uint32_t i = 0; i < 14; ++i) even.push_back(32 + 2 * i);
  EXPECT_EQ(Words(284, 14), even);
  EXPECT_EQ(img->blockStatus[0][2], Table::kStatusTaken);
  EXPECT_EQ(img->blockStatus[0][3], Table::kStatusTaken);

  // The last block of chip 0 is the only one left there: a copy of two
  // blocks is never tried from it, and chip 1 takes the code.
  Shape(3, 2, 4, 16, 4);
  Bad(0, 0);
  Bad(0, 2);
  img->scores[0][3][3] = 0xFF;
  ASSERT_EQ(img->BuildLayoutCopies(&sink, &port), 0);
  EXPECT_EQ(img->tableImage[271], 1);
  EXPECT_EQ(Words(284, 14), Run(0, 14));
  uint32_t start = 0;
  EXPECT_EQ(img->PlaceCodeCopy(0, 4, 16, 16, 3, 2, 14, 2, &start), -1);
}

TEST_F(LargeLayoutTest, DataAreasOfTypes3And4) {
  // Model 5 on cell group 2: the anchor on an upper page (list 3, the only
  // one types 3..6 reach); the code on lower pages (list 1) from page offset
  // 2, steps from 3: step 3 fails (7, then 11 are upper pages), step 4 from
  // page 4 of block 1 holds.
  Shape(4, 1, 16, 64, 4);
  ShipGData(Lower(), Lower(), Upper());
  port.pageModelId = 5;
  ASSERT_EQ(img->BuildLayoutDataAreas(&sink, &port), 0);
  EXPECT_EQ(img->ImageU32(267), 31u);
  EXPECT_EQ(img->tableImage[282], 4);
  std::vector<uint32_t> pages;
  for (uint32_t i = 0; i < 14; ++i) pages.push_back(64 + 4 + 4 * i);
  EXPECT_EQ(Words(284, 14), pages);
  // Without a list that takes the anchor: -2, nothing taken.
  Shape(3, 1, 16, 64, 4);
  ShipGData(Lower(), Lower(), Upper());
  port.pageModelId = 19;
  EXPECT_EQ(img->BuildLayoutDataAreas(&sink, &port), -2);
  EXPECT_EQ(Statuses(0), std::vector<uint8_t>(16, 0));
}

// ---- the model copies ------------------------------------------------------------

TEST_F(LargeLayoutTest, ModelCopiesOnTheListsPages) {
  // Type 7 on cell group 2, lower pages: anchors at candidates 1 (49, block
  // 0), 2 (96, block 1 page 32) and 5 (237, block 3 page 45), each with its
  // second boot location on the next lower page; system pages in blocks 2, 4
  // and 5. Block 5's pages are unusable: that copy is left out, and two
  // copies are enough.
  Shape(7, 1, 16, 64, 4);
  ShipGData(Lower(), Lower(), Upper());
  img->tableImage[280] = 3;
  img->tableImage[281] = 14;
  img->tableImage[283] = 42;
  std::memset(img->scores[0][5], 0xFF, 64);
  const std::vector<uint8_t> list = Lower();
  ASSERT_EQ(img->PlaceModelSystemArea(&port, list.data(), 32, 3), 0);
  EXPECT_EQ(img->tableImage[Table::kModelCopyCount], 2);
  const uint32_t at0 = Table::kModelCopiesAt, at1 = at0 + Table::kModelCopyBytes;
  EXPECT_EQ(img->tableImage[at0], 0);
  EXPECT_EQ(img->ImageU32(at0 + 1), 49u | 1u << 30);
  EXPECT_EQ(img->ImageU32(at0 + 5), 0u);
  EXPECT_EQ(img->ImageU32(at0 + 266), 52u);
  std::vector<uint32_t> system;
  for (uint32_t p : Lower()) system.push_back(2 * 64 + p);
  system.resize(14);
  EXPECT_EQ(Words(at0 + 10, 14), CodeWords(system, 3, 0, 0));
  EXPECT_EQ(img->ImageU32(at0 + 10 + 4 * 14), 0xFFFFFFFFu);
  EXPECT_EQ(img->ImageU32(at1 + 1), 96u | 2u << 30);
  EXPECT_EQ(img->ImageU32(at1 + 266), 97u);
  EXPECT_EQ(img->ImageU32(at1 + 10) & 0xFFFFFF, 4u * 64);
  std::vector<uint8_t> taken(16, 0);
  for (uint32_t b : {0, 1, 2, 4}) taken[b] = Table::kStatusTaken;
  EXPECT_EQ(Statuses(0), taken);  // the left-out copy's blocks 3 and 5 are free
  EXPECT_EQ(img->scores[0][3][45], 0);
  EXPECT_EQ(img->scores[0][0][52], Table::kStatusTaken);

  // One complete copy fails and leaves nothing behind.
  Shape(7, 1, 16, 64, 4);
  ShipGData(Lower(), Lower(), Upper());
  img->tableImage[280] = 3;
  img->tableImage[281] = 14;
  img->tableImage[283] = 42;
  EXPECT_EQ(img->PlaceModelSystemArea(&port, list.data(), 32, 1), -4);
  EXPECT_EQ(Statuses(0), std::vector<uint8_t>(16, 0));
  EXPECT_EQ(img->scores[0][0][49], 0);
  EXPECT_EQ(img->tableImage[Table::kModelCopyCount], 0xFF);
}

TEST_F(LargeLayoutTest, ModelAnchorOfCandidateFourCarriesOneInItsTopBits) {
  // Only pages 62 and 63 listed: candidate 4 (190, block 2 page 62) is the
  // first, and 4 mod 3 = 1 goes to bits 30..31. Two system pages a copy.
  Shape(7, 1, 16, 64, 4);
  img->tableImage[280] = 3;
  img->tableImage[281] = 2;
  img->tableImage[283] = 6;
  const uint8_t list[] = {62, 63};
  ASSERT_EQ(img->PlaceModelSystemArea(&port, list, 2, 3), 0);
  EXPECT_EQ(img->ImageU32(Table::kModelCopiesAt + 1), 190u | 1u << 30);
  EXPECT_EQ(img->ImageU32(Table::kModelCopiesAt + 266), 191u);
}

TEST_F(LargeLayoutTest, TableBuildAddsTheModelCopies) {
  Shape(8, 1, 16, 64, 4);
  ShipGData(Lower(), Lower(), Upper());
  port.pageModelId = 5;
  img->SetModelFlag(1);
  SetList({0, 1, 2, 3});
  ASSERT_EQ(img->BuildBadTable(&sink, &port), 0);
  EXPECT_EQ(img->tableImage[839], 1);
  EXPECT_EQ(img->ModelFlag(), 1u);
  EXPECT_EQ(img->SectorListCount(), 4);
  EXPECT_EQ(img->tableImage[Table::kModelCopyCount], 3);
  // The paired layout's anchor comes first; no copy shares a block with it.
  const uint32_t anchorBlock = img->ImageU32(263);
  for (uint32_t k = 0; k < 3; ++k)
    EXPECT_NE(img->ImageU32(Table::kModelCopiesAt + k * Table::kModelCopyBytes + 5), anchorBlock);

  // A model without lists: the standard layout and no copies, still a table.
  Shape(8, 1, 16, 64, 4);
  ShipGData(Lower(), Lower(), Upper());
  port.pageModelId = 6;
  ASSERT_EQ(img->BuildBadTable(&sink, &port), 0);
  EXPECT_EQ(img->tableImage[Table::kModelCopyCount], 0);
  EXPECT_EQ(img->FinishSectorMap(&port), -1);
  // Cell group 0 or a rebuilt sector layout: nothing to do.
  port.cellGroup = 0;
  EXPECT_EQ(img->FinishSectorMap(&port), 0);
  port.cellGroup = 2;
  port.pageModelId = 5;
  port.sectorLayoutRebuilt = 1;
  EXPECT_EQ(img->FinishSectorMap(&port), 0);
  EXPECT_EQ(img->tableImage[Table::kModelCopyCount], 0);
  // No window, no build; a type without a layout fails.
  EXPECT_EQ(img->BuildBadTable(nullptr, &port), -1);
  port.controllerType = 13;
  EXPECT_NE(img->BuildBadTable(&sink, &port), 0);
}

TEST_F(LargeLayoutTest, ModelRecordByteForByte) {
  // Copy 1: two system pages (3 and 2 sectors) and a second location on chip 1.
  Shape(7, 1, 16, 64, 4);
  const uint32_t at = Table::kModelCopiesAt + Table::kModelCopyBytes;
  img->tableImage[281] = 2;
  img->SetImageU32(at + 10, 0x60000100);
  img->SetImageU32(at + 14, 0x40000101);
  img->SetImageU32(at + 266, 0x01000044);
  std::vector<uint8_t> code(42 * 512, 0);
  code[0] = 0x5A;
  code.back() = 0x0F;  // code XOR 0x55
  std::vector<uint8_t> r(325);
  ASSERT_EQ(img->BuildModelBootRecord(code.data(), 42, 1, r.data()), 0);
  const uint8_t head[] = {0x8A, 0xE3, 0x9C, 0x3B, 0x20, 0x07, 0x05, 0x01, 0xFF, 0xFF, 0xFF, 0xFF,
                          0,    0,    0,    0,    1,    0x2A};
  EXPECT_TRUE(std::equal(head, head + 18, r.begin()));
  EXPECT_EQ(std::vector<uint8_t>(r.begin() + 18, r.begin() + 34), std::vector<uint8_t>(16, 0xFF));
  EXPECT_EQ(r[34], 2);
  EXPECT_EQ(r[50], 0x55);
  EXPECT_EQ(r[51], 1);
  const std::vector<uint8_t> tail = {0x75, 0x1C, 0x63, 0xC4, 0x20, 0x09, 0x10, 0x15, 0x01, 0x00,
                                     0x00, 0x44, 0x86, 0,    0,    0,    0x60, 0x00, 0x01, 0x00,
                                     0x40, 0x00, 0x01, 0x01, 0xFF};
  EXPECT_EQ(std::vector<uint8_t>(r.begin() + 52, r.begin() + 77), tail);
  EXPECT_EQ(r[324], 0x90);
  EXPECT_EQ(img->BuildModelBootRecord(code.data(), 42, 3, r.data()), -1);
}

// A chip of 64 blocks of 256 pages (16384 pages) holds type 5's candidates
// 0 to 511 (31 + 32 i, odd numbers one less) and no more: candidate 512 is
// 16447, block 64, and the boot ROM finds it at block 0 page 63.
class WrappedAnchorTest : public sectortest::EmulatorState {
 protected:
  static constexpr uint32_t kChipPages = 64 * 256;
  void SetUp() override {
    EmulatorState::SetUp();
    emulator::DiskConfig config;
    config.controllerType = 5;
    config.blocksPerChip = 64;
    config.pagesPerBlock = 256;
    config.sectorsPerPage = 4;
    Boot(config);
    std::memset(img->tableImage, 0xFF, sizeof img->tableImage);
    for (uint32_t p = 0; p < 256; ++p) img->pageList[p] = static_cast<uint8_t>(p);
    img->pageListLength = 256;
    ASSERT_EQ(img->MarkGoodPages(nullptr, &port), 0);
  }
  // Candidates 0..511 fall eight to a block, at these pages of each; all
  // but the one kept (none by default) become unusable.
  void SpoilCandidates(uint32_t keepBlock = 64, uint32_t keepPage = 0) {
    for (uint32_t b = 0; b < 64; ++b)
      for (uint32_t p : {31u, 62u, 95u, 126u, 159u, 190u, 223u, 254u})
        if (b != keepBlock || p != keepPage) img->scores[0][b][p] = 0xFF;
  }
  std::vector<uint32_t> Words(uint32_t at, uint32_t n) const {
    std::vector<uint32_t> w;
    for (uint32_t i = 0; i < n; ++i) w.push_back(img->ImageU32(at + 4 * i));
    return w;
  }
  RecordingPortSink sink;
};

TEST_F(WrappedAnchorTest, EveryPageTheLayoutNamesLiesOnTheChip) {
  // Candidate 512 at block 0 page 63; the copy two pages on (65), the 14 code
  // pages of 3 sectors after it (66..79), the code block the next free (1).
  SpoilCandidates();
  ASSERT_EQ(img->BuildLayoutStandard(&sink, &port), 0);
  EXPECT_EQ(img->tableImage[262], 0);
  EXPECT_EQ(img->ImageU32(263), 0u);
  EXPECT_EQ(img->ImageU32(267), 63u);
  EXPECT_EQ(img->ImageU32(556), 64u);
  EXPECT_EQ(img->ImageU32(552), 65u);
  EXPECT_EQ(img->ImageU32(560), 256u);
  std::vector<uint32_t> code;
  for (uint32_t p = 66; p < 80; ++p) code.push_back(p | 3u << 29);
  EXPECT_EQ(Words(564, 14), code);

  // Writing the area erases, programs and reads back only pages of the chip,
  // and programs exactly the record, its copy and the code.
  std::vector<uint8_t> bytes(42 * 512, 0x3C);
  uint32_t sectors = 42;
  ASSERT_EQ(img->WriteSystemTables(&sink, &port, &sectors, bytes.data()), 0);
  std::vector<uint32_t> programmed, expected = {63, 65};
  for (uint32_t p = 66; p < 80; ++p) expected.push_back(p);
  for (const auto& s : raw->log) {
    const uint8_t op = s.cdb[0];
    const uint32_t page = (uint32_t(s.cdb[2]) << 24 | s.cdb[3] << 16 | s.cdb[4] << 8 | s.cdb[5]) &
                          0xFFFFFFu;
    if (op == 0xB0 || op == 0xB3 || op == 0xB4 || op == 0xC9 || op == 0xCA) {
      EXPECT_LT(page, kChipPages) << int(op);
    }
    if (op == 0xB4 || op == 0xCA) programmed.push_back(page);
  }
  EXPECT_EQ(programmed, expected);
}

TEST_F(WrappedAnchorTest, AWalkThatWouldLeaveTheChipFails) {
  // Only candidate 511 (block 63 page 254) is usable before the wrap: the
  // copy walk would start at 16384, past the chip's last page. One chip: the
  // layout fails and names no page at all for the copy or the code.
  SpoilCandidates(63, 254);
  EXPECT_NE(img->BuildLayoutStandard(&sink, &port), 0);
  EXPECT_EQ(img->ImageU32(267), 63u * 256 + 254);
  EXPECT_EQ(img->ImageU32(552), 0xFFFFFFFFu);
  EXPECT_EQ(img->ImageU32(564), 0xFFFFFFFFu);
  EXPECT_FALSE(sink.Messages(WM_PORT_ERROR_TEXT).empty());
}

}  // namespace
