// The bad-block table of the configuration image and its log file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "firstfamily/tests/firstfamily_testutil.h"

namespace {

using namespace fftest;
namespace fs = std::filesystem;

constexpr uint32_t kRecords = 0x7000, kBitmap = 0x7800;

struct Record {
  uint32_t first, span, chip;
  bool operator==(const Record&) const = default;
};

std::vector<Record> Records(const std::vector<uint8_t>& image, uint32_t count) {
  std::vector<Record> out;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* r = image.data() + kRecords + 8 * i;
    out.push_back({Be16(r), Be16(r + 2), r[4]});
  }
  return out;
}

bool Bit(const std::vector<uint8_t>& image, uint32_t chip, uint32_t unit) {
  return image[kBitmap + chip * 2048 + unit / 8] >> (unit % 8) & 1;
}

class Table : public ::testing::Test {
 protected:
  void Make(uint32_t chips, uint32_t blocks, uint32_t pages, uint8_t level) {
    g = Geometry(chips, blocks, pages);
    ASSERT_EQ(t.Init(&g), 1);
    for (uint32_t c = 0; c < chips; ++c)
      for (uint32_t b = 0; b < blocks; ++b) *t.GetLevelRow(c, b) = level;
  }
  void Good(uint32_t chip, uint32_t from, uint32_t to) {
    for (uint32_t b = from; b < to; ++b) *t.GetLevelRow(chip, b) = 2;
  }

  CBadTableImage t;
  PortRecord g{};
  std::vector<uint8_t> image = std::vector<uint8_t>(64 * 4096, 0xA5);
};

// Chip 0 has two good blocks side by side (a span of 2: no record), chip 1
// a run of 300 (records of 256 and 44). Usable: 254 + 42.
TEST_F(Table, RunsOfTwoAndThreeHundred) {
  Make(2, 1024, 16, 9);
  Good(0, 5, 7);
  Good(1, 100, 400);
  EXPECT_EQ(t.BuildTableImage(image.data(), uint32_t(image.size()), &g), 296u);
  EXPECT_EQ(Records(image, 3), (std::vector<Record>{{100, 256, 1}, {356, 44, 1}, {0, 0, 0}}));
  EXPECT_EQ(image[kRecords + 2 * 8 - 1], 0);  // bytes 5..7 of a record
  EXPECT_EQ((std::vector<uint32_t>(g.chipFirstRun, g.chipFirstRun + 3)), (std::vector<uint32_t>{0, 0, 2}));
  EXPECT_EQ((std::vector<uint32_t>(g.chipUsableBlocks, g.chipUsableBlocks + 3)),
            (std::vector<uint32_t>{0, 0, 296}));
  for (uint32_t b = 0; b < 1024; ++b) {
    EXPECT_EQ(Bit(image, 0, b), b == 5 || b == 6) << b;
    EXPECT_EQ(Bit(image, 1, b), b >= 100 && b < 400) << b;
  }
  EXPECT_EQ(image[kBitmap + 2 * 2048], 0);       // chips not there: cleared
  EXPECT_EQ(image[kBitmap + 8192], 0xA5);        // nothing past the table
  EXPECT_EQ(image[kRecords - 1], 0xA5);

  // Two good blocks far apart make a record, whose count of 2 ends the usable sum.
  *t.GetLevelRow(0, 6) = 9;
  Good(0, 900, 901);
  EXPECT_EQ(t.BuildTableImage(image.data(), uint32_t(image.size()), &g), 0u);
  EXPECT_EQ(Records(image, 1)[0], (Record{5, 896, 0}));
}

// Four chips of 16384 good blocks fill the record area exactly: 256 records,
// the last at 0x77F8, and the bitmap after it whole.
TEST_F(Table, FullRecordAreaLeavesTheBitmapWhole) {
  Make(4, 16384, 32, 0);
  EXPECT_EQ(t.BuildTableImage(image.data(), uint32_t(image.size()), &g), 256u * 254);
  const std::vector<Record> r = Records(image, 256);
  EXPECT_EQ(r[0], (Record{0, 256, 0}));
  EXPECT_EQ(r[255], (Record{16128, 256, 3}));
  for (uint32_t i = 0; i < 8192; ++i) ASSERT_EQ(image[kBitmap + i], 0xFF) << i;
  EXPECT_EQ(g.chipFirstRun[3], 192);
  EXPECT_EQ(g.chipFirstRun[4], 255);  // 256 does not fit the byte
  EXPECT_EQ(g.chipUsableBlocks[4], 65024);

  // Plane pairs: the same table of pair units, twice the blocks usable, more
  // than the record's 16-bit field holds.
  Make(4, 32768, 32, 0);
  g.planeMode = 1;
  EXPECT_EQ(t.BuildTableImage(image.data(), uint32_t(image.size()), &g), 65024u);
  EXPECT_EQ(Records(image, 256)[255], (Record{16128, 256, 3}));
  EXPECT_EQ(g.chipUsableBlocks[4], 0xFFFF);
  EXPECT_EQ(t.GetChipUsableBlocksWide(4), 130048u);
  EXPECT_EQ(t.GetChipUsableBlocksWide(1), 32512u);

  // A chip of more units than the bitmap holds, or an image too small for the
  // table, makes no table.
  g.planeMode = 0;
  std::fill(image.begin(), image.end(), 0xA5);
  EXPECT_EQ(t.BuildTableImage(image.data(), uint32_t(image.size()), &g), 0u);
  EXPECT_EQ(image[kRecords], 0xA5);
  Make(1, 64, 16, 0);
  EXPECT_EQ(t.BuildTableImage(image.data(), kBitmap + 8191, &g), 0u);
}

TEST_F(Table, PairAndQuarterUnits) {
  Make(1, 16, 16, 0);
  *t.GetLevelRow(0, 3) = 9;  // pair 1 is bad through its second block
  g.planeMode = 2;
  EXPECT_EQ(t.BuildTableImage(image.data(), uint32_t(image.size()), &g), 5u);
  EXPECT_EQ(Records(image, 1)[0], (Record{0, 8, 0}));
  EXPECT_EQ(g.chipUsableBlocks[1], 10);
  EXPECT_FALSE(Bit(image, 0, 1));
  EXPECT_TRUE(Bit(image, 0, 7));
  EXPECT_FALSE(Bit(image, 0, 8));

  g.planeMode = 34;  // the first quarter: blocks 0..3, of which 3 is bad
  EXPECT_EQ(t.BuildTableImage(image.data(), uint32_t(image.size()), &g), 1u);
  EXPECT_EQ(Records(image, 1)[0], (Record{0, 3, 0}));
  EXPECT_EQ(g.chipUsableBlocks[1], 4);
}

// The log: plain text, five characters a block and a line break after every
// 16th, in a "LOG" folder of whatever case exists.
TEST_F(Table, LogGoesToTheLogFolderAsText) {
  Make(2, 20, 16, 0);
  for (uint32_t b = 0; b < 20; ++b) *t.GetLevelRow(0, b) = uint8_t(b);
  *t.GetLevelRow(1, 19) = 0xEF;
  std::string expected = " ******** Bad Block Table of Chip 1  ******** \r\n";
  for (uint32_t b = 0; b < 20; ++b) {
    char cell[8];
    std::snprintf(cell, sizeof cell, "%02X   ", b);
    expected += cell;
    if (b == 15) expected += "\r\n";
  }
  expected += " ******** Bad Block Table of Chip 2  ******** \r\n";
  for (uint32_t b = 0; b < 20; ++b) {
    expected += b == 19 ? "EF   " : "00   ";
    if (b == 15) expected += "\r\n";
  }

  for (const char* existing : {"log", ""}) {
    ScopedFolder folder("log");
    if (*existing) fs::create_directory(folder.Path() + existing);
    ASSERT_EQ(t.WriteTableLog(1, &g), 1);
    ASSERT_EQ(t.WriteTableLog(1, &g), 1);  // the same second: a file of its own
    const std::string dir = folder.Path() + (*existing ? existing : "LOG");
    std::vector<fs::path> logs;
    for (const auto& e : fs::directory_iterator(dir)) logs.push_back(e.path());
    ASSERT_EQ(logs.size(), 2u) << dir;
    for (const fs::path& p : logs) {
      EXPECT_EQ(p.filename().string().rfind("BadBlkTable_", 0), 0u);
      std::ifstream in(p, std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      EXPECT_EQ(text.str(), expected);
    }
  }
  EXPECT_EQ(CBadTableImage().WriteTableLog(1, &g), 0);  // no tables
}

}  // namespace
