// The table block on an emulated disk: where its parts go, what each page
// holds and how much of it is compared, and the failure code of every phase.
#include <gtest/gtest.h>

#include "scan/tests/table_test_support.h"

namespace {

using tabletest::Fault;
using Table = CBadTableImage_PB;

class TableBlockTest : public tabletest::TableState {};

TEST_F(TableBlockTest, AllocTableBlocksGivesEachPieceABlockOfItsOwn) {
  // 4 chips x 4096 blocks, 2048-byte pages: 8 status pages; with a page list
  // of 5 entries the copy takes 2 blocks, the second from data page 5 on.
  Make(4, 4096, 16, 4);
  const std::vector<uint8_t> list = {2, 3, 5, 6, 9};
  std::copy(list.begin(), list.end(), img->pageList);
  img->pageListLength = 5;
  img->blockStatus[0][0] = Table::kStatusBad;
  ASSERT_EQ(img->AllocTableBlocks(1, &port), 0);
  EXPECT_EQ(img->ImageU32(844), 1u);
  EXPECT_EQ(img->ImageU32(848), 2u);
  for (uint32_t at = 852; at < 868; at += 4) EXPECT_EQ(img->ImageU32(at), 0xFFFFFFFFu) << at;
  EXPECT_EQ(img->ImageU32(840), 3u);
  EXPECT_EQ(img->tableCopyBlock, 3u * 16);
  EXPECT_EQ(img->tableBlock, 3u * 16 + 2);  // image page 0 is the block's first listed page
  EXPECT_EQ(img->PageListAnchor(), 5u * 4);
  for (uint32_t b = 1; b <= 4; ++b) EXPECT_EQ(img->blockStatus[0][b], Table::kStatusTaken) << b;
  EXPECT_EQ(img->blockStatus[0][5], 0);

  // A table on chip 1: every word carries it in its top byte.
  Make(2, 64, 16, 4);
  std::copy(list.begin(), list.end(), img->pageList);
  img->pageListLength = 5;
  std::memset(img->blockStatus[0], Table::kStatusBad, 64);
  ASSERT_EQ(img->AllocTableBlocks(1, &port), 0);
  EXPECT_EQ(img->ImageU32(844), 0x01000000u);
  EXPECT_EQ(img->ImageU32(840), 0x01000001u);
  EXPECT_EQ(img->PageListAnchor(), 0x01000000u | 5 * 2);
  EXPECT_EQ(img->tableChip, 1);
}

TEST_F(TableBlockTest, AllocTableBlocksRefusals) {
  struct Case {
    const char* what;
    int enable;
    uint32_t chips, blocks, sectors, listLength;
    bool allBad;
    int result;
  } cases[] = {
      {"disabled", 0, 1, 64, 4, 8, false, -1},
      {"no page list", 1, 1, 64, 4, 0, false, -1},
      {"no good block", 1, 1, 64, 4, 8, true, -2},
      // 4 chips need 5 system pages in one block of 4 listed pages.
      {"system pages do not fit", 1, 4, 64, 4, 4, false, -3},
      // 512-byte pages: 32 status pages in blocks of 5 are 7 blocks; the
      // image names 6 (words 844..867, the series byte follows).
      {"status copy too long", 1, 4, 4096, 1, 5, false, -3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Make(c.chips, c.blocks, 16, c.sectors);
    for (uint32_t k = 0; k < c.listLength; ++k) img->pageList[k] = static_cast<uint8_t>(k);
    img->pageListLength = static_cast<uint16_t>(c.listLength);
    if (c.allBad)
      for (uint32_t d = 0; d < c.chips; ++d) std::memset(img->blockStatus[d], 0xFF, c.blocks);
    EXPECT_EQ(img->AllocTableBlocks(c.enable, &port), c.result);
    if (c.result != -2) {
      EXPECT_EQ(img->blockStatus[0][0], 0);  // nothing taken
      EXPECT_EQ(img->ImageU32(840), 0xFFFFFFFFu);
    }
  }
}

TEST_F(TableBlockTest, SmallBlocksWriteThreeBlocksAndMarkTheStatusCopy) {
  // 512-byte pages, blocks of 16 pages with page 4 unusable; chip 0 all bad,
  // so every part of the table goes to chip 1.
  auto config = disktest::SmallConfig(3);
  config.sectorsPerPage = 1;
  std::vector<uint8_t> list = {0, 1, 2, 3, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  Start(config, list);
  for (uint32_t b = 0; b < 64; ++b) MarkBad(0, b);
  img->blockStatus[1][9] = 7;
  port.sectorMapUsed = 1;
  ASSERT_EQ(img->AllocTableBlocks(1, &port), 0);
  ASSERT_EQ(img->WriteBadTable(1, &port), 0);
  EXPECT_EQ(port.tableError, 0);

  // Status copy: block 0 of chip 1, from its first listed page; 128 status
  // bytes, then 0x55.
  EXPECT_EQ(img->TableLocationWord(), 0x01000000u);
  const auto status = ReadPage(1, 0, 1);
  for (uint32_t b = 0; b < 64; ++b) EXPECT_EQ(status[b], 0xFF) << b;
  EXPECT_EQ(status[64 + 9], 7);
  EXPECT_EQ(status[64 + 0], Table::kStatusTaken);
  for (uint32_t i = 128; i < 512; ++i) ASSERT_EQ(status[i], 0x55) << i;
  // System pages: block 2, data page i at the i-th listed page.
  for (uint32_t i = 0; i < 3; ++i) {
    const auto page = ReadPage(1, 2 * 16 + list[i], 1);
    EXPECT_TRUE(std::equal(page.begin(), page.end(), img->pageBuffers + i * 2048)) << i;
  }
  // The image: block 1, four pages at the listed pages 0, 1, 2, 3.
  EXPECT_EQ(img->tableBlock, 16u);
  std::vector<uint8_t> image;
  for (uint32_t i = 0; i < 4; ++i) {
    const auto page = ReadPage(1, 16 + list[i], 1);
    image.insert(image.end(), page.begin(), page.end());
  }
  EXPECT_TRUE(std::equal(img->tableImage, img->tableImage + 1960, image.begin()));
  EXPECT_EQ(img->TableVersion(), 0x20091201u);
  EXPECT_EQ(img->ImageU16(4), list.size());
  EXPECT_EQ(img->tableImage[6 + 4], 5);
  EXPECT_EQ(img->tableImage[6 + list.size()], 0xFF);
  EXPECT_EQ(img->tableImage[820], 1);
}

TEST_F(TableBlockTest, ImagePagesCompareOnlyTheImage) {
  // 512-byte pages: the compares are 512, 512, 512 and 424 bytes.
  auto config = disktest::SmallConfig(3);
  config.sectorsPerPage = 1;
  config.chips = 1;
  Start(config);
  ASSERT_EQ(img->AllocTableBlocks(1, &port), 0);
  const uint32_t image = img->tableCopyBlock;  // block 1
  Arm(Fault::Kind::kWrongData, 0xC8, 0, image + 3, 424);
  ASSERT_EQ(img->WriteBadTable(1, &port), 0);
  Arm(Fault::Kind::kWrongData, 0xC8, 0, image + 3, 423);
  EXPECT_EQ(img->WriteBadTable(1, &port), -4);
  EXPECT_EQ(port.tableError, Table::kTableErrorImage);
  EXPECT_EQ(img->scores[0][image / 16][3], 0xFF);
}

TEST_F(TableBlockTest, LargeBlocksKeepEverythingInTheTableBlock) {
  // 64 pages of 1024 bytes: 2 system pages, 1 status page, then the image on
  // 2 pages comparing 1024 and 936 bytes.
  auto config = disktest::SmallConfig(3);
  config.chips = 1;
  config.pagesPerBlock = 64;
  config.sectorsPerPage = 2;
  std::vector<uint8_t> list;
  for (uint8_t p = 0; p < 64; p += 2) list.push_back(p);  // every second page
  Start(config, list);
  MarkBad(0, 0);
  ASSERT_EQ(img->BuildLayoutSingleBlock(nullptr, &port), 0);
  EXPECT_EQ(img->tableCopyBlock, 64u);
  EXPECT_EQ(img->tableBlock, 64u + list[3]);
  EXPECT_EQ(img->PageListAnchor(), 32u * 1);
  Arm(Fault::Kind::kWrongData, 0xC8, 0, 64 + list[4], 936);
  ASSERT_EQ(img->WriteBadTableLargeBlocks(&port, nullptr), 0);
  EXPECT_EQ(img->TableLocationWord(), 32u * 1 + 2);
  const auto status = ReadPage(0, 64 + list[2], 2);
  EXPECT_EQ(status[0], 0xFF);
  EXPECT_EQ(status[1], Table::kStatusTaken);
  EXPECT_EQ(status[64], 0x55);
  auto image = ReadPage(0, 64 + list[3], 2);
  const auto second = ReadPage(0, 64 + list[4], 2);
  image.insert(image.end(), second.begin(), second.end());
  EXPECT_TRUE(std::equal(img->tableImage, img->tableImage + 1960, image.begin()));

  Arm(Fault::Kind::kWrongData, 0xC8, 0, 64 + list[4], 935);
  EXPECT_EQ(img->WriteBadTableLargeBlocks(&port, nullptr), -4);
  EXPECT_EQ(port.tableError, Table::kTableErrorImage);
}

TEST_F(TableBlockTest, APageListTooShortFailsBeforeAnythingIsWritten) {
  // 2 chips: 3 system pages, 1 status page and 1 image page need 5 listed pages.
  auto config = disktest::SmallConfig(3);
  config.pagesPerBlock = 32;
  Start(config, {0, 1, 2, 3});
  EXPECT_NE(img->BuildLayoutSingleBlock(nullptr, &port), 0);
  img->tableCopyBlock = 5 * 32;
  img->tableCopyChip = 0;
  EXPECT_EQ(img->WriteBadTableLargeBlocks(&port, nullptr), -4);
  EXPECT_EQ(port.tableError, Table::kTableErrorImage);
  EXPECT_EQ(Sent(0xC7), 0u);
}

// Every failing command of a phase ends the write with that phase's code.
struct PhaseFault {
  const char* what;
  bool large;
  uint8_t opcode;
  int part;  // 0 system pages, 1 status copy, 2 image
  uint32_t dataPage;
  int result;
  int32_t tableError;
};

class TableBlockFaults : public tabletest::TableState,
                         public ::testing::WithParamInterface<PhaseFault> {};

TEST_P(TableBlockFaults, EndInTheirTableError) {
  const PhaseFault& f = GetParam();
  auto config = disktest::SmallConfig(3);
  config.chips = 1;
  config.pagesPerBlock = f.large ? 32 : 16;
  Start(config);
  uint32_t block = 0, index = f.dataPage;
  if (f.large) {
    ASSERT_EQ(img->BuildLayoutSingleBlock(nullptr, &port), 0);
    block = img->tableCopyBlock / 32;
    index += f.part == 0 ? 0 : f.part == 1 ? 2 : 3;
  } else {
    ASSERT_EQ(img->AllocTableBlocks(1, &port), 0);
    block = f.part == 0   ? Table::LocationValue(img->PageListAnchor()) / 16
            : f.part == 1 ? img->ImageU32(844)
                          : img->ImageU32(840);
  }
  const uint32_t rows = config.pagesPerBlock;
  Arm(Fault::Kind::kFail, f.opcode, 0, block * rows + (f.opcode == 0xB0 ? 0 : img->pageList[index]));
  port.tableError = 0;
  const int rc = f.large ? img->WriteBadTableLargeBlocks(&port, nullptr) : img->WriteBadTable(1, &port);
  EXPECT_EQ(rc, f.result);
  EXPECT_EQ(port.tableError, f.tableError);
}

INSTANTIATE_TEST_SUITE_P(
    Phases, TableBlockFaults,
    ::testing::Values(
        PhaseFault{"small_erase_system", false, 0xB0, 0, 0, -2, Table::kTableErrorSystemPages},
        PhaseFault{"small_write_system", false, 0xC7, 0, 1, -2, Table::kTableErrorSystemPages},
        PhaseFault{"small_read_status", false, 0xC8, 1, 0, -3, Table::kTableErrorStatusCopy},
        PhaseFault{"small_erase_image", false, 0xB0, 2, 0, -4, Table::kTableErrorImage},
        PhaseFault{"small_read_image", false, 0xC8, 2, 0, -4, Table::kTableErrorImage},
        PhaseFault{"large_erase", true, 0xB0, 0, 0, -2, Table::kTableErrorSystemPages},
        PhaseFault{"large_read_system", true, 0xC8, 0, 1, -2, Table::kTableErrorSystemPages},
        PhaseFault{"large_write_status", true, 0xC7, 1, 0, -3, Table::kTableErrorStatusCopy},
        PhaseFault{"large_write_image", true, 0xC7, 2, 0, -4, Table::kTableErrorImage}),
    [](const auto& info) { return std::string(info.param.what); });

class VerifiedWriteTest : public tabletest::TableState {};

TEST_F(VerifiedWriteTest, WritesOneSectorForARecordAndComparesItsLength) {
  Start(disktest::SmallConfig(3));
  img->SetModelFlag(0);
  std::vector<uint8_t> record(53);
  for (uint32_t i = 0; i < 53; ++i) record[i] = static_cast<uint8_t>(i + 1);
  const uint64_t out = disk->Stats().bytesOut;
  ASSERT_EQ(img->WritePageVerified(&port, record.data(), 53, 1, 4, 40, 40, 180, 16, 0), 0);
  EXPECT_EQ(disk->Stats().bytesOut - out, 512u);
  // Filler follows the record: a wrong byte there is not compared, one in
  // the record is, and the page then counts as bad.
  Arm(Fault::Kind::kWrongData, 0xB3, 1, 41, 53);
  EXPECT_EQ(img->WritePageVerified(&port, record.data(), 53, 1, 4, 41, 41, 180, 16, 0), 0);
  Arm(Fault::Kind::kWrongData, 0xB3, 1, 42, 52);
  EXPECT_EQ(img->WritePageVerified(&port, record.data(), 53, 1, 4, 42, 42, 180, 16, 0), -5);
  EXPECT_EQ(img->scores[1][2][10], 0xFF);
  // Mode 199 goes through 0xC7 / 0xC8.
  ASSERT_EQ(img->WritePageVerified(&port, record.data(), 53, 1, 4, 43, 43, 199, 16, 0), 0);
  EXPECT_EQ(Sent(0xC7), 1u);
  EXPECT_EQ(Sent(0xC8), 1u);
}

TEST_F(VerifiedWriteTest, PreWritesTheListedPagesBeforeTheTarget) {
  auto config = disktest::SmallConfig(3);
  config.chips = 1;
  Start(config, {0, 2, 3, 5, 9});
  img->SetModelFlag(1);
  std::vector<uint8_t> data(2048, 0x3C);
  ASSERT_EQ(img->WritePageVerified(&port, data.data(), 2048, 0, 4, 32, 32 + 9, 180, 16, 0), 0);
  EXPECT_EQ(Sent(0xB4), 5u);  // pages 0, 2, 3, 5 of block 2 with filler, then page 9
  std::vector<uint8_t> back(512);
  for (uint32_t p : {1u, 4u, 6u})  // unlisted pages stay erased
    EXPECT_FALSE(disktest::In(*disk, disktest::Cdb(0xB3).Be32(2, 32 + p).Be16(7, 1), back).Good() &&
                 back != std::vector<uint8_t>(512, 0xFF))
        << p;
}

TEST_F(VerifiedWriteTest, RefusesWhatWouldLeaveThePageOrItsBlock) {
  Start(disktest::SmallConfig(3));
  const std::vector<uint8_t> data(512, 1);
  struct Case {
    const char* what;
    const uint8_t* data;
    uint32_t length;
    uint8_t chip;
    uint32_t first, page, maxSectors;
  } cases[] = {
      {"no data", nullptr, 512, 0, 16, 16, 4},
      {"no length", data.data(), 0, 0, 16, 16, 4},
      {"chip past the device", data.data(), 512, 2, 16, 16, 4},
      {"no sectors", data.data(), 512, 0, 16, 16, 0},
      {"page past the chip", data.data(), 512, 0, 64 * 16, 64 * 16, 4},
      {"range from another block", data.data(), 512, 0, 15, 17, 4},
      {"range after the page", data.data(), 512, 0, 18, 17, 4},
  };
  for (const Case& c : cases)
    EXPECT_EQ(img->WritePageVerified(&port, c.data, c.length, c.chip, c.maxSectors, c.first, c.page,
                                     180, 16, 0),
              -1)
        << c.what;
  EXPECT_EQ(disk->Stats().perOpcode[0xB4], 0u);
}

TEST_F(VerifiedWriteTest, TwoToFourCopiesOfTypes12SkipTheCompareOnUnusablePages) {
  Start(disktest::SmallConfig(1), {0, 1, 2, 3, 5, 6, 7});  // page 4 unusable
  const std::vector<uint8_t> data(2048, 0x77);
  struct Case {
    uint32_t type;
    uint8_t copies;
    uint32_t page;
    int result;
  } cases[] = {
      {1, 2, 4, 0}, {2, 3, 4, 0}, {1, 4, 4, 0},
      {1, 1, 4, -5},  // a single copy must hold
      {1, 3, 5, -5},  // a usable page is always verified
      {3, 2, 4, -5},  // only types 1 and 2
  };
  uint32_t block = 1;
  for (const Case& c : cases) {
    port.controllerType = c.type;
    img->tableImage[282] = c.copies;
    const uint32_t page = block++ * 16 + c.page;
    Arm(Fault::Kind::kWrongData, 0xB3, 0, page, 7);
    EXPECT_EQ(img->WritePageVerified(&port, data.data(), 2048, 0, 4, page, page, 180, 16, 0),
              c.result)
        << c.type << "/" << int(c.copies) << "/" << c.page;
  }
}

}  // namespace
