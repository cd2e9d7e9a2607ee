// Reload of a table an earlier run left: what a later run takes over, and a
// table block that says something it cannot mean is refused without
// changing anything.
#include <gtest/gtest.h>

#include "device/byteorder.h"
#include "scan/tests/table_test_support.h"

namespace {

using Table = CBadTableImage_PB;

class ReloadTest : public tabletest::TableState {
 protected:
  // Writes a table the way a run of blocks of fewer than 32 pages leaves it,
  // and starts a later run's working state that names it.
  void WriteTable() {
    img->blockStatus[0][9] = 7;
    img->blockStatus[0][10] = Table::kStatusBad;
    img->blockStatus[0][11] = Table::kStatusReservedList;
    img->blockStatus[0][12] = Table::kStatusSystem;
    ASSERT_EQ(img->AllocTableBlocks(1, &port), 0);
    port.sectorMapUsed = 1;
    ASSERT_EQ(img->WriteBadTable(1, &port), 0);
    written.assign(img->tableImage, img->tableImage + Table::kTableImageBytes);
    for (uint32_t d = 0; d < port.chipsNum; ++d)
      statuses.insert(statuses.end(), img->blockStatus[d], img->blockStatus[d] + port.blockOfChips);
    list.assign(img->pageList, img->pageList + img->pageListLength);
    LaterRun();
  }
  // A new working state for the same disk, naming the table written last.
  void LaterRun() {
    const uint32_t tableBlock = img->tableBlock, tableChip = img->tableChip;
    img = std::make_unique<CBadTableImage_PB>();
    Make(port.chipsNum, port.blockOfChips, port.pageOfBlock, port.sectorsPerPage);
    port.reserveBadBlockTable = 1;
    port.scanLevel = 1;
    port.badTableBlock = tableBlock;
    port.badTableChip = static_cast<uint8_t>(tableChip);
    img->pageList[0] = 0xAB;
    img->pageListLength = 1;
    img->blockStatus[0][3] = 5;
  }
  // The table's block written again, its image changed by edit and the
  // pages before the image as they were.
  template <class Edit>
  void RewriteImage(Edit edit) {
    std::vector<uint8_t> image = written;
    edit(image);
    const uint32_t bytes = port.sectorsPerPage * 512, rows = port.realPageOfBlock;
    const uint32_t first = port.badTableBlock / rows * rows, chip = port.badTableChip;
    const uint32_t at = static_cast<uint32_t>(
        std::find(list.begin(), list.end(), port.badTableBlock % rows) - list.begin());
    std::vector<std::vector<uint8_t>> pages;
    for (uint32_t k = 0; k < at; ++k) pages.push_back(ReadPage(chip, first + list[k], port.sectorsPerPage));
    for (uint32_t i = 0; i * bytes < image.size(); ++i) {
      pages.emplace_back(bytes, 0xFF);
      std::copy(image.begin() + i * bytes,
                image.begin() + std::min<size_t>(image.size(), (i + 1) * bytes), pages.back().begin());
    }
    std::vector<uint8_t> status(1);
    ASSERT_TRUE(disktest::In(*disk, disktest::Cdb(0xB0).Set(1, 1).Be32(2, first).Set(6, uint8_t(chip)), status).Good());
    for (uint32_t k = 0; k < pages.size(); ++k)
      ASSERT_TRUE(disktest::Out(*disk, disktest::Cdb(0xC7).Be32(2, first + list[k]).Set(2, uint8_t(chip))
                                           .Be16(7, port.sectorsPerPage), pages[k]).Good());
  }
  // Nothing of the later run's working state changed.
  void ExpectUntouched() {
    EXPECT_EQ(img->pageList[0], 0xAB);
    EXPECT_EQ(img->pageListLength, 1);
    EXPECT_EQ(img->blockStatus[0][3], 5);
    EXPECT_EQ(img->blockStatus[0][9], 0);
    EXPECT_EQ(img->TableVersion(), 0xFFFFFFFFu);
    EXPECT_EQ(img->tableBlock, 0xFFFFFFFFu);
  }

  std::vector<uint8_t> written, statuses, list;
};

TEST_F(ReloadTest, TakesOverStatusesPageListAndLocations) {
  // 512-byte pages: the image spans 4 listed pages of its block.
  auto config = disktest::SmallConfig(3);
  config.sectorsPerPage = 1;
  Start(config, {1, 2, 3, 5, 6, 7, 9, 10, 11, 12, 13});
  WriteTable();
  RecordingPortSink sink;
  ASSERT_EQ(img->LoadExistingBadTable(&port, &sink), 0);
  EXPECT_EQ(std::vector<uint8_t>(img->pageList, img->pageList + img->pageListLength), list);
  EXPECT_EQ(std::vector<uint8_t>(img->tableImage, img->tableImage + Table::kTableImageBytes), written);
  EXPECT_EQ(img->tableBlock, port.badTableBlock);
  EXPECT_EQ(img->tableChip, port.badTableChip);
  EXPECT_EQ(port.sectorMapUsed, 1);
  for (uint32_t d = 0; d < 2; ++d)
    for (uint32_t b = 0; b < 64; ++b) {
      const uint8_t was = statuses[d * 64 + b];
      const uint8_t want = was == Table::kStatusReservedList || was == Table::kStatusSystem ? 0 : was;
      ASSERT_EQ(img->blockStatus[d][b], want) << d << "/" << b;
    }
  EXPECT_EQ(img->blockStatus[0][9], 7);
  EXPECT_EQ(img->blockStatus[0][10], Table::kStatusBad);
  EXPECT_EQ(img->blockStatus[0][11], 0);
}

TEST_F(ReloadTest, FollowsAStatusCopyOverSeveralBlocks) {
  // 4 chips x 1024 blocks in 512-byte pages: 8 status pages in blocks of 5.
  auto config = disktest::SmallConfig(3);
  config.chips = 4;
  config.blocksPerChip = 1024;
  config.sectorsPerPage = 1;
  Start(config, {0, 2, 4, 6, 8});
  img->blockStatus[3][1023] = 9;
  WriteTable();
  ASSERT_EQ(written[844], 0);
  ASSERT_EQ(written[848], 1);
  ASSERT_EQ(img->LoadExistingBadTable(&port, nullptr), 0);
  for (uint32_t d = 0; d < 4; ++d)
    for (uint32_t b = 0; b < 1024; ++b) {
      const uint8_t was = statuses[d * 1024 + b];
      const uint8_t want = was == Table::kStatusReservedList || was == Table::kStatusSystem ? 0 : was;
      ASSERT_EQ(img->blockStatus[d][b], want) << d << "/" << b;
    }
  // The second block's word naming a chip the device does not have.
  LaterRun();
  RewriteImage([](std::vector<uint8_t>& i) { i[851] = 4; });
  EXPECT_GT(img->LoadExistingBadTable(&port, nullptr), 0);
  ExpectUntouched();
}

TEST_F(ReloadTest, RefusesATableItCannotTrust) {
  struct Case {
    const char* what;
    void (*edit)(std::vector<uint8_t>&);
  } cases[] = {
      {"version", [](std::vector<uint8_t>& i) { i[0] = 0x02; }},
      {"no page list", [](std::vector<uint8_t>& i) { i[4] = i[5] = 0; }},
      {"page list over 256", [](std::vector<uint8_t>& i) { i[4] = 0x2C; i[5] = 1; }},
      {"page list longer than a block", [](std::vector<uint8_t>& i) { i[4] = 17; }},
      {"listed page past the block", [](std::vector<uint8_t>& i) { i[6 + 5] = 16; }},
      {"image page not listed", [](std::vector<uint8_t>& i) { i[6 + 0] = 4; }},
      {"status chip past the device", [](std::vector<uint8_t>& i) { i[547] = 2; }},
      {"status block past the device", [](std::vector<uint8_t>& i) { i[545] = 0x40; }},
      // A page that holds no status copy: its padding is not 0x55.
      {"status copy at a page never written", [](std::vector<uint8_t>& i) { i[544] += 10; }},
      {"status copy at the image", [](std::vector<uint8_t>& i) { i[544] = 11; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto config = disktest::SmallConfig(3);
    config.sectorsPerPage = 1;
    Start(config, {1, 2, 3, 5, 6, 7, 9, 10, 11, 12, 13});
    WriteTable();
    RewriteImage(c.edit);
    RecordingPortSink sink;
    EXPECT_GT(img->LoadExistingBadTable(&port, &sink), 0);
    EXPECT_EQ(sink.Count(WM_PORT_ERROR_TEXT), 1u);
    ExpectUntouched();
  }
  // The location the parameter table gave must be a page of the device.
  for (auto bad : {std::pair<uint32_t, uint8_t>{64 * 16, 0}, {16, 2}, {0xFFFFFFFFu, 0}}) {
    auto config = disktest::SmallConfig(3);
    Start(config);
    port.reserveBadBlockTable = 1;
    port.badTableBlock = bad.first;
    port.badTableChip = bad.second;
    EXPECT_GT(img->LoadExistingBadTable(&port, nullptr), 0);
    EXPECT_EQ(Sent(0xC8), 0u);
  }
}

TEST_F(ReloadTest, ASectorMapFlagIsOneOrNothing) {
  auto config = disktest::SmallConfig(3);
  config.sectorsPerPage = 1;
  Start(config, {1, 2, 3, 5, 6, 7, 9, 10, 11, 12, 13});
  WriteTable();
  RewriteImage([](std::vector<uint8_t>& i) { i[820] = 0xFF; });
  port.sectorMapUsed = 1;
  ASSERT_EQ(img->LoadExistingBadTable(&port, nullptr), 0);
  EXPECT_EQ(port.sectorMapUsed, 0);
}

TEST_F(ReloadTest, ACountOf0IsAFullListOf256Pages) {
  // The count is stored as it fits: 0 with 256-page blocks is 256.
  auto config = disktest::SmallConfig(3);
  config.pagesPerBlock = 256;
  config.blocksPerChip = 8;
  config.chips = 1;
  Start(config);
  ASSERT_EQ(img->BuildLayoutSingleBlock(nullptr, &port), 0);
  ASSERT_EQ(img->WriteBadTableLargeBlocks(&port, nullptr), 0);
  written.assign(img->tableImage, img->tableImage + Table::kTableImageBytes);
  list.assign(img->pageList, img->pageList + 256);
  LaterRun();
  RewriteImage([](std::vector<uint8_t>& i) { i[4] = i[5] = 0; });
  ASSERT_EQ(img->LoadExistingBadTable(&port, nullptr), 0);
  EXPECT_EQ(img->pageListLength, 256);
  EXPECT_EQ(img->pageList[255], 255);
}

class SectorMapSendTest : public sectortest::DeviceState {};

TEST_F(SectorMapSendTest, SendsTheDevicesSectorsAsAMap) {
  Attach(1, 16, 8, 4);
  port.scanLevel = 0;
  port.reserveBadBlockTable = 1;
  port.devSectorMap = 1;
  const uint8_t listed[] = {0, 1, 3};
  std::copy(listed, listed + 3, port.devSectorList);
  port.devSectorCount = 3;
  ASSERT_EQ(img->SendDeviceSectorMap(&port), 0);
  std::vector<uint8_t> want(16, 0xFF);
  want[0] = want[1] = want[3] = 0;
  EXPECT_EQ(dev.sectorMap, want);

  // Only in mode 0 keeping the table of a device with a map; a bad handle
  // first; a device that does not echo the map refuses it.
  disks.ClearLog();
  port.scanLevel = 1;
  EXPECT_EQ(img->SendDeviceSectorMap(&port), 0);
  EXPECT_TRUE(disks.Log().empty());
  port.hDevice = 0;
  EXPECT_EQ(img->SendDeviceSectorMap(&port), -1);
  port.hDevice = platform::kNoDisk;
  EXPECT_EQ(img->SendDeviceSectorMap(&port), -1);
  port.hDevice = handle;
  port.scanLevel = 0;
  dev.failOpcode = 0xA3;
  dev.failAt = 1;
  EXPECT_EQ(img->SendDeviceSectorMap(&port), -2);
}

}  // namespace

namespace {

// Format mode 13: the table found through the boot record an earlier
// production left, here written over the wire at candidate 31 (block 1,
// page 15) with its code from page 64 (blocks 4 and 5): types 1/2 one group
// of pages of 4 sectors, types 3/4 pages of 3 sectors 2 apart, types 5/6 the
// 325-byte record's code-page words.
class OldConfigTest : public tabletest::TableState {
 protected:
  static void PutBe32(std::vector<uint8_t>& r, size_t at, uint32_t v) {
    for (int k = 0; k < 4; ++k) r[at + k] = static_cast<uint8_t>(v >> (24 - 8 * k));
  }
  void WriteSystemArea(uint32_t sectors, uint32_t tableBlock, uint8_t tableChip) {
    const uint32_t type = port.controllerType;
    const char* model = type <= 2 ? "KR3301V1COE" : type <= 4 ? "KR3302V1COE" : "KR3308V1COE";
    // A code shorter than its parameter table is a full one cut short.
    auto code = disktest::ProductionImage({{0, 2048, 8}}, model, std::max(sectors, 3u));
    code[572 + 544] = tableChip;
    for (int k = 0; k < 4; ++k) code[572 + 545 + k] = static_cast<uint8_t>(tableBlock >> (8 * k));
    code.resize(sectors * 512);
    const uint32_t S = type <= 2 ? 4 : 3, step = type == 3 || type == 4 ? 2 : 1;
    const uint32_t pages = (sectors + S - 1) / S;
    std::vector<uint8_t> r(512, 0);
    const uint8_t head[] = {0x8A, 0xE3, 0x9C, 0x3B, 0x20, 0x07, 0x05, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 1};
    std::copy(head, head + sizeof head, r.begin());
    r[17] = static_cast<uint8_t>(sectors);
    std::fill(r.begin() + 18, r.begin() + 34, 0xFF);
    r[34] = static_cast<uint8_t>(pages);
    r[50] = XorSum8(code.data(), sectors * 512);
    r[51] = 1;
    if (type <= 4) {
      PutBe32(r, 18, 64);
      r[35] = static_cast<uint8_t>(S);
      r[36] = static_cast<uint8_t>(type <= 2 ? 1 : step);
      r[52] = XorSum8(r.data(), 52);
    } else {
      PutBe32(r, 52, 0x751C63C4);
      PutBe32(r, 56, 0x20091015);
      for (uint32_t i = 0; i < 64; ++i)
        PutBe32(r, 68 + 4 * i, i < pages ? (64 + i) | std::min(S, sectors - i * S) << 29 : 0xFFFFFFFF);
      r[64] = XorSum8(r.data() + 52, 272);
      r[324] = XorSum8(r.data(), 324);
    }
    img->SetFlashParams(&port, 3, 0, 1, 1);
    std::vector<uint8_t> status(1);
    for (uint32_t block : {1u, 4u, 5u})
      ASSERT_TRUE(disktest::In(*disk, disktest::Cdb(0xB0).Set(1, 1).Be32(2, block * 16), status).Good());
    ASSERT_TRUE(disktest::Out(*disk, disktest::Cdb(0xB4).Be32(2, 31).Be16(7, 1), r).Good());
    code.resize(pages * S * 512, 0);
    for (uint32_t j = 0; j < pages; ++j)
      ASSERT_TRUE(disktest::Out(*disk, disktest::Cdb(0xB4).Be32(2, 64 + j * step).Be16(7, S),
                                std::vector<uint8_t>(code.begin() + j * S * 512, code.begin() + (j + 1) * S * 512))
                      .Good());
  }
  // The later run starts with the scan firmware running again.
  void Restart() { ASSERT_TRUE(disktest::Download(*disk, disktest::ScanImage())); }
  RecordingPortSink sink;
};

TEST_F(OldConfigTest, FailsCleanlyWhereTheOldProductionLeftTooLittle) {
  auto config = disktest::SmallConfig(1);
  config.chips = 1;
  Start(config);
  port.controllerType = 2;
  port.scanLevel = 13;
  EXPECT_EQ(img->LoadTableFromOldConfig(nullptr, &port), -1);

  // A disk no production wrote: no boot record, and nothing is written.
  Restart();
  EXPECT_EQ(img->LoadTableFromOldConfig(&sink, &port), -4);
  for (uint8_t op : {0xB4, 0xC7, 0xCA, 0xB0}) EXPECT_EQ(Sent(op), 0u) << int(op);

  // The reset that boots the old code fails.
  Restart();
  tabletest::Fault reset;
  reset.opcode = 0xA4;
  reset.nth = 1;
  disk->InjectFault(reset);
  EXPECT_EQ(img->LoadTableFromOldConfig(&sink, &port), -3);

  // A code of 2 sectors holds no parameter table.
  Start(config);
  port.controllerType = 2;
  port.scanLevel = 13;
  WriteSystemArea(2, 0, 0);
  Restart();
  EXPECT_EQ(img->LoadTableFromOldConfig(&sink, &port), -5);

  // The parameter table names no table block the device has.
  Start(config);
  port.controllerType = 2;
  port.scanLevel = 13;
  WriteSystemArea(42, 64 * 16 + 3, 0);
  Restart();
  EXPECT_EQ(img->LoadTableFromOldConfig(&sink, &port), -6);
  EXPECT_EQ(port.badTableBlock, 64u * 16 + 3);
  for (uint32_t b = 0; b < 64; ++b) ASSERT_EQ(img->blockStatus[0][b], 0) << b;
}

TEST_F(OldConfigTest, FindsTheTableThroughEachKindOfRecord) {
  // The boot ROM of the disk boots the area the reset, so the commands that
  // follow go to the old production's firmware.
  for (uint32_t type : {2u, 4u, 6u}) {
    SCOPED_TRACE(type);
    auto config = disktest::SmallConfig(static_cast<int>(type - 1));
    config.chips = 1;
    Start(config);
    port.controllerType = type;
    for (uint32_t b : {1u, 4u, 5u}) img->blockStatus[0][b] = CBadTableImage_PB::kStatusTaken;
    img->blockStatus[0][9] = CBadTableImage_PB::kStatusSystem;
    img->blockStatus[0][10] = CBadTableImage_PB::kStatusBad;
    ASSERT_EQ(img->AllocTableBlocks(1, &port), 0);
    ASSERT_EQ(img->WriteBadTable(1, &port), 0);
    const uint32_t tableBlock = img->tableBlock;
    WriteSystemArea(42, tableBlock, img->tableChip);
    Restart();
    img = std::make_unique<CBadTableImage_PB>();
    Make(1, 64, 16, 4);
    port.controllerType = type;
    port.scanLevel = 13;
    ASSERT_EQ(img->LoadTableFromOldConfig(&sink, &port), 0);
    EXPECT_EQ(disk->State(), emulator::ControllerState::kProdFlash);
    EXPECT_EQ(port.badTableBlock, tableBlock);
    EXPECT_EQ(port.badTableChip, 0);
    // The old production's system and reserved marks are free again.
    for (uint32_t b : {1u, 4u, 5u, 9u}) EXPECT_EQ(img->blockStatus[0][b], 0) << b;
    EXPECT_EQ(img->blockStatus[0][10], CBadTableImage_PB::kStatusBad);
  }
}

}  // namespace
