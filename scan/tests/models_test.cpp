// The model data files, the model table and the small rules of the model test,
// without a device: readers on crafted and on the shipped files, the record
// checks that fail before any command, and the capacity measure.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "device/portmessages.h"
#include "platform/paths.h"
#include "platform/scripteddisks.h"
#include "platform/tempfiles.h"
#include "scan/tests/sector_test_support.h"

namespace {

namespace fs = std::filesystem;
using sectortest::GDataRecord;
using sectortest::WorkingState;
using sectortest::WriteModelFile;
using Md = CBadTableImage_PB::MdRecord;

// An MTDATA record: id, then a map (pattern repeated), optionally cut short.
std::vector<uint8_t> MdRecordOf(uint8_t id, std::vector<uint8_t> pattern = {0},
                                size_t bytes = CBadTableImage_PB::kMdRecordBytes) {
  std::vector<uint8_t> r(bytes);
  r[0] = id;
  for (size_t p = 1; p < bytes; ++p) r[p] = pattern[(p - 1) % pattern.size()];
  return r;
}

std::vector<uint8_t> Ids(const std::vector<Md>& records) {
  std::vector<uint8_t> out;
  for (const auto& r : records) out.push_back(r[0]);
  return out;
}

class ModelFiles : public WorkingState {};

TEST_F(ModelFiles, ReadMdFileMatchesTheIdByteAndKeepsFileOrder) {
  // Record 5's map starts FF FF FF: read as a little-endian word its first
  // four bytes would be 0xFFFFFF05 and never match id 5.
  WriteModelFile(folder, "MTDATA.bin",
                 {MdRecordOf(7), MdRecordOf(5, {0xFF}), MdRecordOf(9), MdRecordOf(2)});
  const uint8_t wanted[] = {2, 5, 8};
  std::vector<Md> records;
  ASSERT_EQ(CBadTableImage_PB::ReadMdFile("MTDATA.bin", wanted, 3, records), 0);
  EXPECT_EQ(Ids(records), (std::vector<uint8_t>{5, 2}));
  EXPECT_EQ(records[0][1], 0xFF);
  EXPECT_EQ(records[0][256], 0xFF);
  for (size_t i = 257; i < 264; ++i) EXPECT_EQ(records[0][i], 0) << i;
}

TEST_F(ModelFiles, DuplicateIdsDoNotEndTheSearchEarly) {
  // Two records of model 5 come before 15 and 16: counting records, the
  // reader would stop at 5, 5, 15 and the test would miss model 16.
  WriteModelFile(folder, "MTDATA.bin",
                 {MdRecordOf(5, {0}), MdRecordOf(5, {0xFF}), MdRecordOf(15), MdRecordOf(16)});
  const uint8_t wanted[] = {5, 15, 16};
  std::vector<Md> records;
  ASSERT_EQ(CBadTableImage_PB::ReadMdFile("MTDATA.bin", wanted, 3, records), 0);
  EXPECT_EQ(Ids(records), (std::vector<uint8_t>{5, 15, 16}));
  EXPECT_EQ(records[0][1], 0) << "the first record of an id counts";
}

TEST_F(ModelFiles, ReadMdFileEdges) {
  const uint8_t wanted[] = {3};
  std::vector<Md> records;
  EXPECT_NE(CBadTableImage_PB::ReadMdFile("MTDATA.bin", wanted, 1, records), 0) << "no file";
  // The last record may be short: its missing bytes stay 0.
  WriteModelFile(folder, "MTDATA.bin", {MdRecordOf(1), MdRecordOf(3, {0xFF}, 100)});
  ASSERT_EQ(CBadTableImage_PB::ReadMdFile("MTDATA.bin", wanted, 1, records), 0);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0][99], 0xFF);
  EXPECT_EQ(records[0][100], 0);
  EXPECT_EQ(CBadTableImage_PB::ReadMdFile("MTDATA.bin", nullptr, 1, records), -1);
  EXPECT_EQ(CBadTableImage_PB::ReadMdFile("MTDATA.bin", wanted, 0, records), -1);
  const uint8_t absent[] = {4};
  EXPECT_NE(CBadTableImage_PB::ReadMdFile("MTDATA.bin", absent, 1, records), 0);
  EXPECT_TRUE(records.empty());
  WriteModelFile(folder, "MTDATA.bin", {});
  EXPECT_NE(CBadTableImage_PB::ReadMdFile("MTDATA.bin", wanted, 1, records), 0) << "empty file";
}

TEST_F(ModelFiles, GDataRecordByIndex) {
  WriteModelFile(folder, "GDATA.bin", {GDataRecord(0, {}), GDataRecord(2, {4, 6, 8})});
  uint8_t out[194] = {};
  const uint32_t two = 2, three = 3;
  ASSERT_EQ(CBadTableImage_PB::ReadGDataRecord(&two, out), 0);
  EXPECT_EQ(out[0], 2);
  EXPECT_EQ(out[1], 4);
  EXPECT_EQ(out[3], 8);
  EXPECT_EQ(out[193], 3);
  EXPECT_NE(CBadTableImage_PB::ReadGDataRecord(&three, out), 0) << "no such record";
  EXPECT_NE(CBadTableImage_PB::ReadGDataRecord(nullptr, out), 0);
  // A record cut short before the match fails.
  auto cut = GDataRecord(2, {1});
  cut.resize(100);
  WriteModelFile(folder, "GDATA.bin", {GDataRecord(0, {}), cut});
  EXPECT_NE(CBadTableImage_PB::ReadGDataRecord(&two, out), 0);
  fs::remove(folder + "ENCRYPT/MD/GDATA.bin");
  EXPECT_NE(CBadTableImage_PB::ReadGDataRecord(&two, out), 0);

  const uint32_t none = 0;
  EXPECT_EQ(CBadTableImage_PB::UnscrambleGDataRecord(out, &none, out), -1);
  EXPECT_EQ(CBadTableImage_PB::UnscrambleGDataRecord(nullptr, &two, out), -1);
}

TEST(ModelScramble, XorOfAtMost257Bytes) {
  std::vector<uint8_t> plain(300, 0), once(300, 0x11), twice(300, 0x22);
  uint32_t n = 0;
  ASSERT_EQ(CBadTableImage_PB::UnscrambleMdChunk(plain.data(), 300, once.data(), &n), 0);
  EXPECT_EQ(n, 257u);
  EXPECT_EQ(once[257], 0x11) << "nothing past the table";
  EXPECT_NE(std::vector<uint8_t>(once.begin(), once.begin() + 257), std::vector<uint8_t>(257, 0));
  CBadTableImage_PB::UnscrambleMdChunk(once.data(), 257, twice.data(), &n);
  EXPECT_EQ(std::vector<uint8_t>(twice.begin(), twice.begin() + 257), std::vector<uint8_t>(257, 0));
  // GDATA takes the first 194 bytes of the same table.
  uint8_t g[194];
  const uint32_t len = 194;
  ASSERT_EQ(CBadTableImage_PB::UnscrambleGDataRecord(plain.data(), &len, g), 0);
  EXPECT_TRUE(std::equal(g, g + 194, once.begin()));
}

// The files the build ships: every model id the model test, the stored-model
// modes and the model-file trials ask for, and a record per cell group.
TEST(ShippedModelData, HoldsEveryModelAndCellGroup) {
  const uint8_t all[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22};
  std::vector<Md> records;
  ASSERT_EQ(CBadTableImage_PB::ReadMdFile("MTDATA.bin", all, sizeof all, records), 0);
  ASSERT_EQ(records.size(), sizeof all);
  auto map = [&](uint8_t id) {
    for (const auto& r : records)
      if (r[0] == id) return std::vector<uint8_t>(r.begin() + 1, r.begin() + 257);
    return std::vector<uint8_t>();
  };
  EXPECT_EQ(map(5), std::vector<uint8_t>(256, 0)) << "model 5 uses every page";
  for (uint32_t p = 0; p < 256; ++p) {
    EXPECT_EQ(map(1)[p], p % 2 ? 0xFF : 0) << "model 1: the lower pages " << p;
    EXPECT_EQ(map(6)[p], p % 12 < 2 || p % 12 == 4 || p % 12 == 5 ? 0 : 0xFF)
        << "model 6: a third, lower pages of cell group 2 " << p;
  }
  for (uint32_t group = 0; group <= 5; ++group) {
    uint8_t g[194];
    ASSERT_EQ(CBadTableImage_PB::ReadGDataRecord(&group, g), 0) << group;
    EXPECT_EQ(g[0], group);
    const bool paired = group == 2 || group == 5;
    ASSERT_EQ(g[193], paired ? 64 : 0);
    // Pairs (4k, 4k + 2) and (4k + 1, 4k + 3); system data on the lower
    // pages and on pages 30 and 31 of every 32, where boot ROMs look.
    for (uint32_t j = 0; j < g[193]; ++j) {
      const uint32_t lower = j < 32 ? 4 * j : 4 * (j - 32) + 1;
      const uint32_t system = j < 56 ? lower : j < 60 ? 30 + 32 * (j - 56) : 31 + 32 * (j - 60);
      EXPECT_EQ(g[1 + j], system);
      EXPECT_EQ(g[65 + j], lower);
      EXPECT_EQ(g[129 + j], lower + 2) << "the upper page of each pair";
    }
  }
}

TEST(ModelTable, RecordsTakeTheirGroupShareAndFlag) {
  struct Row {
    uint8_t id;
    uint32_t mode, percent, flag;
  } rows[] = {{1, 2, 80, 0},  {2, 2, 80, 0},  {3, 3, 80, 0},  {4, 3, 80, 0},  {5, 0, 80, 1},
              {6, 2, 80, 0},  {13, 2, 80, 0}, {21, 2, 80, 0}, {22, 2, 80, 0}, {7, 1, 75, 1},
              {8, 1, 75, 1},  {19, 1, 75, 1}, {20, 1, 75, 1}, {10, 1, 80, 0}, {12, 1, 80, 0},
              {18, 1, 80, 0}, {9, 0, 80, 0},  {99, 0, 80, 0}};
  for (const Row& r : rows) {
    Md md{};
    md[0] = r.id;
    md[7] = 0xFF;
    CBadTableImage_PB::ModelRecord m;
    CBadTableImage_PB::MakeModelRecord(md, m);
    EXPECT_EQ(m.id, r.id);
    EXPECT_EQ(m.mode, r.mode) << int(r.id);
    EXPECT_EQ(m.requiredPercent, r.percent) << int(r.id);
    EXPECT_EQ(m.flag, r.flag) << int(r.id);
    EXPECT_EQ(m.pageMap[6], 0xFF);
  }
}

TEST(ModelTable, SampleBlocksAreEightGroupsOfFour) {
  PortRecord port{};
  port.blockOfChips = 1000;
  uint32_t blocks[32];
  CBadTableImage_PB::MakeSampleBlocks(&port, blocks);
  const uint32_t want[] = {0, 1, 2, 3, 125, 126, 127, 128, 250, 251, 252, 253, 375, 376, 377, 378,
                           500, 501, 502, 503, 625, 626, 627, 628, 750, 751, 752, 753, 875, 876, 877, 878};
  EXPECT_TRUE(std::equal(blocks, blocks + 32, want));
}

TEST(ModelRules, ShortPageGuardKeepsOnlyAListThatDropsSectors) {
  const uint8_t map[16] = {0, 0, 255, 0, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255};
  uint32_t out = 99;
  ASSERT_EQ(CBadTableImage_PB::ShortPageGuard(map, 4, 500, &out), 0);
  EXPECT_EQ(out, 500u);  // 3 of 4 sectors used
  ASSERT_EQ(CBadTableImage_PB::ShortPageGuard(map, 2, 500, &out), 0);
  EXPECT_EQ(out, 0u);    // both sectors of a halved page used: nothing to gain
  EXPECT_EQ(CBadTableImage_PB::ShortPageGuard(nullptr, 4, 500, &out), -1);
  EXPECT_EQ(CBadTableImage_PB::ShortPageGuard(map, 0, 500, &out), -1);
}

TEST(ModelRules, SectorCountForEcc3) {
  struct Case {
    std::vector<uint8_t> map;
    uint32_t eccMode, want;
  } cases[] = {
      {{255, 0, 0, 255, 0}, 3, 3},  // first unused entry after the first used one
      {{0, 0, 0, 0}, 3, 0},         // none
      {{255, 255}, 3, 0},
      {{0, 255, 0}, 3, 1},
      {{255, 0, 0, 255, 0}, 2, 0},  // ECC mode 3 only
  };
  for (const auto& c : cases) {
    PortRecord port{};
    port.eccMode = c.eccMode;
    uint32_t out = 77;
    ASSERT_EQ(CBadTableImage_PB::SectorCountForEcc3(c.map.data(), uint32_t(c.map.size()), &port, &out), 0);
    EXPECT_EQ(out, c.want);
  }
}

TEST(ModelRules, RescaleThresholdTable) {
  struct Case {
    uint32_t before, oldMode, newMode, after;
  } cases[] = {
      {0, 3, 1, 0},   {1, 3, 1, 1},   {3, 4, 2, 2},   {4, 5, 1, 2},   {7, 3, 2, 4},
      {8, 2, 1, 3},   {11, 3, 2, 6},  {12, 4, 1, 4},  {15, 5, 2, 8},  {16, 3, 1, 7},
      {23, 3, 2, 14},
      {15, 5, 3, 15},  // 5 -> 3 and 4 -> 3 keep the threshold
      {15, 4, 3, 15}, {9, 2, 2, 9}, {9, 1, 1, 9},
  };
  for (const auto& c : cases) {
    PortRecord port{};
    port.eccCnt = c.before;
    CBadTableImage_PB::RescaleThreshold(&port, c.oldMode, c.newMode);
    EXPECT_EQ(port.eccCnt, c.after) << c.before << " " << c.oldMode << "->" << c.newMode;
  }
}

TEST(ModelRules, CompareWithModel5) {
  PortRecord port{};
  port.sectorsPerPage = 4;
  port.eccMode = 2;
  port.controllerType = 5;
  std::vector<CBadTableImage_PB::ModelRecord> list(2);
  list[0].id = 12;
  list[1].id = 5;
  list[1].scoreA = 230;  // x 4 sectors = 920
  uint32_t out = 9;
  list[0].scoreB = 1000;  // 920 is 8 percent below
  EXPECT_EQ(CBadTableImage_PB::CompareWithModel5(&port, list, &out), 0);
  EXPECT_EQ(out, 0u);
  list[0].scoreB = 1001;  // 8.09 percent
  EXPECT_EQ(CBadTableImage_PB::CompareWithModel5(&port, list, &out), -3);
  list[0].scoreB = 920;
  EXPECT_EQ(CBadTableImage_PB::CompareWithModel5(&port, list, &out), -2);
  port.eccMode = 4;  // pages of twice the sectors: 1840
  list[0].scoreB = 1840;
  EXPECT_EQ(CBadTableImage_PB::CompareWithModel5(&port, list, &out), -2);
  list.pop_back();
  EXPECT_EQ(CBadTableImage_PB::CompareWithModel5(&port, list, &out), -1);
}

TEST_F(ModelFiles, PlanFilesAreZeroPadded) {
  uint8_t plan[300];
  std::memset(plan, 0xEE, sizeof plan);
  EXPECT_EQ(CBadTableImage_PB::ReadPlanFile("c:\\Plan0.mod", plan, 256), -2);
  platform::Paths::SetDriveRoot(folder);
  std::ofstream(folder + "Plan0.mod", std::ios::binary) << std::string("\x01\x00\x02", 3);
  ASSERT_EQ(CBadTableImage_PB::ReadPlanFile("c:\\Plan0.mod", plan, 300), 0);
  EXPECT_EQ(plan[0], 1);
  EXPECT_EQ(plan[2], 2);
  EXPECT_EQ(plan[255], 0);
  EXPECT_EQ(plan[256], 0xEE) << "at most 256 bytes out";
  EXPECT_EQ(CBadTableImage_PB::ReadPlanFile(nullptr, plan, 256), -1);
  platform::Paths::SetDriveRoot("");
}

// The model test reads and checks its records before it sends anything.
TEST_F(ModelFiles, MissingModelFailsBeforeAnyCommand) {
  platform::ScriptedDisks disks;
  disks.AddLetter('E');
  platform::ScopedDisks scoped(disks);
  handle = disks.OpenLetter('E');
  Make(1, 64, 8, 4);
  RecordingPortSink sink;
  port.cellGroup = 3;  // models 5, 15, 16
  WriteModelFile(folder, "MTDATA.bin", {MdRecordOf(5), MdRecordOf(15), MdRecordOf(17)});
  EXPECT_EQ(img->TestPageModels(&sink, &port), -2);
  // Modes 7 to 10 of cell group 3 take models 15 and 16.
  port.scanLevel = 8;
  EXPECT_EQ(img->LoadModelsAndScan(&sink, &port), -2);
  fs::remove(folder + "ENCRYPT/MD/MTDATA.bin");
  EXPECT_NE(img->TestPageModels(&sink, &port), 0);
  EXPECT_NE(img->LoadModelsAndScan(&sink, &port), 0);
  EXPECT_TRUE(disks.Log().empty());
  EXPECT_EQ(port.pageModelId, 0);
}

// Capacity with the even and with the odd blocks left out, by hand: blocks
// 1, 5, 9, ... have page 0 bad, every other page and block is good.
TEST_F(ModelFiles, MeasureCapacitiesRestoresTheScoresAndLeavesNoFile) {
  Make(1, 1024, 64, 8);
  port.eccCnt = 8;
  for (uint32_t b = 0; b < 1024; ++b) {
    std::memset(img->scores[0][b], 2, 64);
    if (b % 4 == 1) img->scores[0][b][0] = 30;
  }
  const std::vector<uint8_t> before(img->scores[0][0], img->scores[0][0] + 1024 * 64);
  const std::string temp = folder + "tmp";
  fs::create_directories(temp);
  platform::TempFiles::SetFolder(temp);
  WriteModelFile(folder, "GDATA.bin", {GDataRecord(0, {})});
  uint32_t c1 = 0, c2 = 0;
  ASSERT_EQ(img->MeasureCapacities(&port, &c1, &c2), 0);
  // Odd blocks: 512 usable without page 0 -> 512 x 63 pages x 8 sectors.
  EXPECT_EQ(c1, 512u * 63 * 8 / 2048);
  // Even blocks: all good with every page.
  EXPECT_EQ(c2, 512u * 64 * 8 / 2048);
  EXPECT_EQ(std::vector<uint8_t>(img->scores[0][0], img->scores[0][0] + 1024 * 64), before);
  EXPECT_TRUE(fs::is_empty(temp));

  // A failing pass (no GDATA record of the cell group) still restores and removes.
  port.cellGroup = 4;
  EXPECT_NE(img->MeasureCapacities(&port, &c1, &c2), 0);
  EXPECT_EQ(std::vector<uint8_t>(img->scores[0][0], img->scores[0][0] + 1024 * 64), before);
  EXPECT_TRUE(fs::is_empty(temp));
  // Without a temporary file nothing is touched.
  platform::TempFiles::SetFolder(temp + "/missing");
  EXPECT_EQ(img->MeasureCapacities(&port, &c1, &c2), -1);
  platform::TempFiles::SetFolder("");
}

}  // namespace
