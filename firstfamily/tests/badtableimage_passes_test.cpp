// The scan passes against a scripted flash: the commands they send, the
// progress they report, and the levels, values and histogram they leave.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "device/tests/devicetest_util.h"
#include "firstfamily/tests/passes_testutil.h"
#include "platform/notices.h"

namespace {

using devtest::CdbIs;
using fftest::Geometry;
using passtest::PassDevice;
using passtest::Table;

using PassFn = int (CBadTableImage::*)(CBadTableImage::Handle, PortRecord*, PortMessageSink*,
                                       uint32_t, uint32_t);

// Runs the CBadTableImage scan passes against a scripted PassDevice and checks what each one sends
// and leaves behind: the command descriptor bytes by opcode, the progress reports collected by a
// RecordingPortSink, and the levels, page values, histogram and bad-block counts read back from a
// Table built on the geometry. The named table lets loops drive every pass through the same
// member-function-pointer call. The arguments are the handle, the record, the sink, the progress
// slot (echoed in each report) and the level limit (4 in these tests). Some tests also read the
// dump files a pass writes under a ScopedFolder's LOG directory.
struct NamedPass {
  const char* name;
  PassFn fn;
};

// Each entry shares the PassFn signature, so the failure and no-table tests below can call every
// pass the same way and name it in failure messages.
const NamedPass kPasses[] = {
    {"ScanWithErrorData", &CBadTableImage::ScanWithErrorData},
    {"ScanWithErrorDataShuffled", &CBadTableImage::ScanWithErrorDataShuffled},
    {"ScanWithPageRead", &CBadTableImage::ScanWithPageRead},
    {"ScanWithExactRead", &CBadTableImage::ScanWithExactRead},
    {"ScanThreePhases", &CBadTableImage::ScanThreePhases},
    {"ScanEightPatterns", &CBadTableImage::ScanEightPatterns},
    {"ScanRandomPage", &CBadTableImage::ScanRandomPage},
    {"ScanRandomPageTwoPass", &CBadTableImage::ScanRandomPageTwoPass},
    {"ScanRandomPageSeeded", &CBadTableImage::ScanRandomPageSeeded},
    {"ScanSeededNoData", &CBadTableImage::ScanSeededNoData},
    {"ScanModePattern", &CBadTableImage::ScanModePattern},
    {"ScanFactoryMarks", &CBadTableImage::ScanFactoryMarks},
    {"ScanMarkersOnly", &CBadTableImage::ScanMarkersOnly},
    {"ScanMarkersWithLevels", &CBadTableImage::ScanMarkersWithLevels},
    {"ScanRandomOrder", &CBadTableImage::ScanRandomOrder},
    {"ScanCopyPairs", &CBadTableImage::ScanCopyPairs},
    {"TestBlocksWithDumps", &CBadTableImage::TestBlocksWithDumps},
    {"FindMismatch", &CBadTableImage::FindMismatch},
};

// Builds expected progress text from repeated fields; an n of zero or less gives an empty string.
std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// 128 blocks in groups of 16 give 8 groups. Block 3 holds a page value of 5, at or above the limit
// of 4. Block 20 holds a value of 3, under it.
TEST(ScanPasses, ErrorDataWritesReadsAndErasesGroupsOfSixteen) {
  PortRecord g = Geometry(1, 128, 64);
  PassDevice dev(64);
  dev.values[{0, 3 * 64 + 10}] = 5;
  dev.values[{0, 20 * 64}] = 3;
  Table t(g);
  RecordingPortSink sink;
  ASSERT_EQ(t.ScanWithErrorData(dev.handle, &g, &sink, 6, 4), 1);

  // Each group is written with one B1, read back with one E2 and erased with one B0, so each
  // opcode appears 8 times.
  const auto b1 = dev.Sent(0xB1), e2 = dev.Sent(0xE2), b0 = dev.Sent(0xB0);
  ASSERT_EQ(b1.size(), 8u);
  ASSERT_EQ(e2.size(), 8u);
  ASSERT_EQ(b0.size(), 8u);
  // Group g starts at page g x 16 x 64 = g x 0x400.
  EXPECT_TRUE(CdbIs(b1[1], "B1 00 00 00 04 00 8F 01 ?? AB AB 14 00 ?? ?? ??", 16));
  // The B1 write carries no data buffer; the pattern is named in the descriptor itself.
  EXPECT_EQ(b1[1].dataLen, 0u);
  // The last group starts at page 7 x 0x400 = 0x1C00. It asks for 0x400 = 1024 bytes: 16 blocks x
  // 64 pages, one value byte per page.
  EXPECT_TRUE(CdbIs(e2[7], "E2 00 00 00 1C 00 00 04 00", 16));
  EXPECT_EQ(e2[7].dataLen, 1024u);
  // Group 2 starts at page 0x0800; the count byte 0x10 erases its 16 blocks.
  EXPECT_TRUE(CdbIs(b0[2], "B0 10 00 00 08 00 00", 16));

  const auto progress = passtest::Progress(sink);
  // Eight reports cover the write phase and eight cover the read phase, one per group in each.
  ASSERT_EQ(progress.size(), 16u);
  // max(5, max(first + 16, 64) x 50 / 128), then 50 + (first + 16) x 50 / 128.
  const int percents[] = {25, 25, 25, 25, 31, 37, 43, 50, 56, 62, 68, 75, 81, 87, 93, 100};
  for (size_t i = 0; i < progress.size(); ++i) {
    EXPECT_EQ(progress[i].percent, percents[i]) << i;
    EXPECT_EQ(progress[i].slot, 6);
    EXPECT_EQ(progress[i].text, i <= 8 ? "*0" : "*1") << i;  // block 3 counts after group 0
  }

  // Block 3 keeps its worst page value of 5 because it reaches the limit. Block 20's 3 falls under
  // the limit and is stored as 0, though its page value is still kept.
  EXPECT_EQ(*t.GetLevelRow(0, 3), 5);
  EXPECT_EQ(*t.GetLevelRow(0, 20), 0);  // 3 is under the limit
  EXPECT_EQ(t.GetPageValues(0, 3, 64)[10], 5);
  EXPECT_EQ(t.GetPageValues(0, 20, 64)[0], 3);
  // Entry k counts blocks whose worst value exceeds k. Block 3 (5) counts in entries 0..4 and
  // block 20 (3) in entries 0..2, giving 2,2,2,1,1,0.
  const uint32_t histogram[6] = {2, 2, 2, 1, 1, 0};
  for (uint32_t k = 0; k < 6; ++k) EXPECT_EQ(t.GetHistogram(k), histogram[k]) << k;
  // The bad-block count equals histogram entry 4, the limit.
  EXPECT_EQ(g.badBlockCount, 1u);
  // Page counts follow the same rule per page: two pages exceed 0, one exceeds 3, and the good
  // count is every page but those two.
  EXPECT_EQ(t.GetPageBadCount(0), 2u);
  EXPECT_EQ(t.GetPageBadCount(3), 1u);
  EXPECT_EQ(t.GetPageBadCount(5), 0u);
  EXPECT_EQ(t.GetPageGoodCount(0), 128u * 64 - 2);
}

// Under 64 blocks the write phase's formula passes 50 (64 x 50 / 16 = 200):
// the write phase stays within its half.
TEST(ScanPasses, FewBlocksKeepTheWritePhaseInItsHalf) {
  PortRecord g = Geometry(2, 16, 64);
  PassDevice dev(64);
  Table t(g);
  RecordingPortSink sink;
  ASSERT_EQ(t.ScanWithErrorData(dev.handle, &g, &sink, 0, 4), 1);
  const auto progress = passtest::Progress(sink);
  ASSERT_EQ(progress.size(), 3u);  // one group written, read on two chips
  EXPECT_EQ(progress[0].percent, 50);
  EXPECT_EQ(progress[1].percent, 75);  // 50 + 16 x 50 / 32
  EXPECT_EQ(progress[2].percent, 100);
}

// 1000 blocks make 62 full groups plus a last group of 8, which gives 63 writes.
TEST(ScanPasses, TheLastGroupEndsAtTheLastBlock) {
  PortRecord g = Geometry(1, 1000, 64);
  PassDevice dev(64);
  Table t(g);
  ASSERT_EQ(t.ScanWithErrorData(dev.handle, &g, nullptr, 0, 4), 1);
  const auto b1 = dev.Sent(0xB1), e2 = dev.Sent(0xE2), b0 = dev.Sent(0xB0);
  ASSERT_EQ(b1.size(), 63u);
  // Blocks 992..999: page 992 x 64 = 0xF800, n + 4 = 12.
  EXPECT_TRUE(CdbIs(b1.back(), "B1 00 00 00 F8 00 8F 01 ?? AB AB 0C 00 ?? ?? ??", 16));
  EXPECT_TRUE(CdbIs(e2.back(), "E2 00 00 00 F8 00 00 02 00", 16));
  // 8 blocks x 64 pages = 512 value bytes for the short last group.
  EXPECT_EQ(e2.back().dataLen, 512u);
  EXPECT_TRUE(CdbIs(b0.back(), "B0 08 00 00 F8 00 00", 16));
  // No command reaches past block 999, so the last group is cut at the chip's end rather than
  // padded to 16.
  for (const auto& s : dev.Log()) EXPECT_LT(fftest::Be32(s.cdb.data() + 2), 1000u * 64);
}

TEST(ScanPasses, AnOddEraseStatusMakesACleanBlockBad) {
  // Each of these four passes must treat erase status 0x01 on block 7 as a failed erase.
  for (PassFn fn : {&CBadTableImage::ScanWithErrorData, &CBadTableImage::ScanMarkersWithLevels,
                    &CBadTableImage::ScanMarkersOnly, &CBadTableImage::ScanRandomPage}) {
    PortRecord g = Geometry(1, 32, 64);
    PassDevice dev(64);
    dev.statuses[{0, 7}] = 0x01;
    Table t(g);
    ASSERT_EQ((t.*fn)(dev.handle, &g, nullptr, 0, 4), 1);
    // A bad block is stored as 239, fills all its page values with 239, and counts in every
    // histogram entry.
    EXPECT_EQ(*t.GetLevelRow(0, 7), 239);
    for (uint32_t k = 0; k < 24; ++k) EXPECT_EQ(t.GetHistogram(k), 1u) << k;
    EXPECT_EQ(g.badBlockCount, 1u);
    EXPECT_EQ(t.GetPageValues(0, 7, 64)[0], 239);
    EXPECT_EQ(t.GetPageValues(0, 7, 64)[63], 239);
    // The neighbouring block stays clean, which shows the status is tied to its own block.
    EXPECT_EQ(*t.GetLevelRow(0, 6), 0);
    EXPECT_EQ(t.GetPageValues(0, 6, 64)[0], 0);
  }
}

TEST(ScanPasses, ExactReadTakesABlockOf256PagesInTwoHalves) {
  // With 256 pages per block, each block takes two E2 reads of 128 values (count byte 0x80),
  // giving 32 reads for 16 blocks.
  PortRecord g = Geometry(1, 16, 256);
  PassDevice dev(256);
  dev.values[{0, 256 + 200}] = 6;
  Table t(g);
  ASSERT_EQ(t.ScanWithExactRead(dev.handle, &g, nullptr, 0, 4), 1);
  const auto e2 = dev.Sent(0xE2);
  ASSERT_EQ(e2.size(), 32u);
  EXPECT_TRUE(CdbIs(e2[0], "E2 00 00 00 00 00 00 00 80", 16));
  EXPECT_TRUE(CdbIs(e2[1], "E2 00 00 00 00 80 00 00 80", 16));
  EXPECT_EQ(e2[1].dataLen, 128u);
  // Unlike ScanWithErrorData, this pass turns a value above the limit (6 > 4) into 239 and counts
  // it in entry 23.
  EXPECT_EQ(*t.GetLevelRow(0, 1), 239);
  EXPECT_EQ(t.GetPageValues(0, 1, 256)[200], 6);
  EXPECT_EQ(t.GetHistogram(23), 1u);
  EXPECT_EQ(*t.GetLevelRow(0, 0), 0);
}

TEST(ScanPasses, RandomPagesCountLevelsInTheFirstEightEntries) {
  // 2 chips x 8 blocks give 16 blocks, each visited once with one B1 write and one B2 read of a
  // single 512-byte sector.
  PortRecord g = Geometry(2, 8, 64);
  PassDevice dev(64);
  dev.values[{1, 2 * 64 + 5}] = 12;
  Table t(g);
  RecordingPortSink sink;
  ASSERT_EQ(t.ScanRandomPage(dev.handle, &g, &sink, 0, 4), 1);
  // Level 12 is kept as read, but the histogram counts it only in entries 0..7.
  EXPECT_EQ(*t.GetLevelRow(1, 2), 12);
  for (uint32_t k = 0; k < 24; ++k) EXPECT_EQ(t.GetHistogram(k), k < 8 ? 1u : 0u) << k;
  const auto progress = passtest::Progress(sink);
  ASSERT_EQ(progress.size(), 16u);
  EXPECT_EQ(progress.back().text, Repeat("   1 ", 7) + "   1");
  EXPECT_EQ(progress.back().percent, 100);
  const auto b1 = dev.Sent(0xB1), b2 = dev.Sent(0xB2);
  ASSERT_EQ(b1.size(), 16u);
  // Byte 1 names chip 1, and page 0x80 = block 2 x 64 is the first page of that block.
  EXPECT_TRUE(CdbIs(b1[10], "B1 01 00 00 00 80 01 ?? ?? AB AB 00 00 ?? ?? ??", 16));
  EXPECT_TRUE(CdbIs(b2[10], "B2 01 00 00 00 80 01 00 00 AB AB", 16));
  EXPECT_EQ(b2[10].dataLen, 512u);
}

TEST(ScanPasses, MarkersOnlyReportTheWholeHistogramWithATrailingBlank) {
  PortRecord g = Geometry(2, 16, 64);
  PassDevice dev(64);
  // Erase status 0xF1 makes chip 0's block 3 bad.
  dev.statuses[{0, 3}] = 0xF1;
  Table t(g);
  *t.GetLevelRow(0, 9) = 2;  // bad from before: counted, not asked
  RecordingPortSink sink;
  ASSERT_EQ(t.ScanMarkersOnly(dev.handle, &g, &sink, 0, 4), 1);
  // 32 blocks minus the block already marked bad leave 31 erases.
  EXPECT_EQ(dev.Sent(0xB0).size(), 31u);
  EXPECT_EQ(*t.GetLevelRow(0, 9), 2);
  EXPECT_EQ(t.GetPageValues(0, 9, 64)[0], 0) << "a block bad from before keeps its pages";
  const auto progress = passtest::Progress(sink);
  ASSERT_EQ(progress.size(), 32u);
  // Blocks 3 and 9 both count at every one of the 24 levels. The text is a star followed by 24
  // width-five fields, and this pass ends it with one blank.
  EXPECT_EQ(progress.back().text, "*   2" + Repeat("    2", 23) + " ");
  // (block + 1) x 100 / 16 on each chip: chip 0 ends at 100, chip 1 starts again.
  EXPECT_EQ(progress[7].percent, 50);
  EXPECT_EQ(progress[15].percent, 100);
  EXPECT_EQ(progress[16].percent, 6);
  EXPECT_EQ(progress[23].percent, 50);
}

TEST(ScanPasses, RandomOrderMarksTheBlockThatReadsBackWrong) {
  PortRecord g = Geometry(1, 300, 16);
  PassDevice dev(16);
  // Flips a bit in the first page of block 5 on read-back only, so only that block's comparison
  // can fail.
  dev.tamper = [](uint32_t, uint32_t page, std::vector<uint8_t>& data) {
    if (page == 5 * 16) data[100] ^= 0x40;
  };
  Table t(g);
  ASSERT_EQ(t.ScanRandomOrder(dev.handle, &g, nullptr, 0, 4), 1);
  const auto b4 = dev.Sent(0xB4);
  ASSERT_EQ(b4.size(), 300u);
  std::set<uint32_t> written;
  for (const auto& s : b4) {
    written.insert(fftest::Be32(s.cdb.data() + 2));
    EXPECT_EQ(s.dataLen, 16u * 512);
  }
  // 300 writes at 300 distinct pages mean each block was written exactly once, whatever the order.
  EXPECT_EQ(written.size(), 300u);
  EXPECT_EQ(*t.GetLevelRow(0, 5), 239);
  for (uint32_t b = 0; b < 300; ++b)
    if (b != 5) {
      EXPECT_EQ(*t.GetLevelRow(0, b), 0) << b;
    }
  for (uint32_t k = 0; k < 24; ++k) EXPECT_EQ(t.GetHistogram(k), 1u);
}

TEST(ScanPasses, FactoryMarksShowInTheSpare) {
  PortRecord g = Geometry(1, 8, 64);
  PassDevice dev(64);
  // A zero spare byte on page 63 alone must still mark block 2. Two B3 reads per block give 16 for
  // 8 blocks.
  dev.spareMark[{0, 2 * 64 + 63}] = 0x00;  // marked on its last page only
  Table t(g);
  ASSERT_EQ(t.ScanFactoryMarks(dev.handle, &g, nullptr, 0, 4), 1);
  const auto b3 = dev.Sent(0xB3);
  ASSERT_EQ(b3.size(), 16u);
  EXPECT_TRUE(CdbIs(b3[0], "B3 00 00 00 00 00 00 00 05", 16));
  EXPECT_EQ(b3[0].dataLen, 5u * 512);
  EXPECT_EQ(*t.GetLevelRow(0, 2), 239);
  // The factory-marked block counts in the first and last histogram entries, as a bad block does.
  EXPECT_EQ(t.GetPageValues(0, 2, 64)[0], 239);
  EXPECT_EQ(t.GetHistogram(0), 1u);
  EXPECT_EQ(t.GetHistogram(23), 1u);
}

// Every command a pass sends can fail, and so can a 0 erase status: the pass
// ends with 0 (and frees what it holds: the sanitizer pass checks).
TEST(ScanPasses, AFailedCommandOrAZeroStatusEndsEveryPass) {
  // For each pass, a clean run first records which opcodes it sends. A run is then made with each
  // of those opcodes failing on its first use, and a last run has every erase return status 0.
  for (const NamedPass& pass : kPasses) {
    fftest::ScopedFolder folder("passes_fail");
    std::set<uint8_t> opcodes;
    {
      PortRecord g = Geometry(1, 4, 16);
      PassDevice dev(16);
      // Changes block 1's first page on read-back, so passes that compare data also reach their
      // differing path, and its commands join the set being failed.
      dev.tamper = [](uint32_t, uint32_t page, std::vector<uint8_t>& data) {
        if (page == 16 && !data.empty()) data[0] ^= 1;
      };
      Table t(g);
      ASSERT_EQ((t.*pass.fn)(dev.handle, &g, nullptr, 0, 4), 1) << pass.name;
      for (const auto& s : dev.Log()) opcodes.insert(s.cdb[0]);
    }
    // Every pass erases, so the zero-status run below always has an erase to hit.
    EXPECT_TRUE(opcodes.count(0xB0)) << pass.name;
    for (uint8_t op : opcodes) {
      PortRecord g = Geometry(1, 4, 16);
      PassDevice dev(16);
      dev.failOpcode = op;
      dev.failAt = 1;
      Table t(g);
      EXPECT_EQ((t.*pass.fn)(dev.handle, &g, nullptr, 0, 4), 0) << pass.name << " " << int(op);
    }
    PortRecord g = Geometry(1, 4, 16);
    PassDevice dev(16);
    for (uint32_t b = 0; b < 4; ++b) dev.statuses[{0, b}] = 0;
    Table t(g);
    EXPECT_EQ((t.*pass.fn)(dev.handle, &g, nullptr, 0, 4), 0) << pass.name;
  }
}

TEST(ScanPasses, WithoutTablesNothingIsSent) {
  PortRecord g = Geometry(1, 4, 16);
  PassDevice dev(16);
  // A CBadTableImage not built through Table has no tables: each pass must return 0 before sending
  // any command.
  CBadTableImage t;
  for (const NamedPass& pass : kPasses) EXPECT_EQ((t.*pass.fn)(dev.handle, &g, nullptr, 0, 4), 0);
  EXPECT_TRUE(dev.Log().empty());
}

std::vector<std::filesystem::path> LogFiles(const std::string& folder) {
  std::vector<std::filesystem::path> out;
  const auto dir = std::filesystem::path(folder) / "LOG";
  // Returns an empty list when the pass wrote no LOG directory.
  if (!std::filesystem::exists(dir)) return out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path());
  return out;
}

std::vector<uint8_t> Contents(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(ScanPasses, AMismatchDumpsEveryBlock) {
  // Block 5's first page reads back with byte 7 inverted, which makes the pass write both dump
  // files.
  fftest::ScopedFolder folder("dumps");
  PortRecord g = Geometry(1, 8, 16);
  PassDevice dev(16);
  dev.tamper = [](uint32_t, uint32_t page, std::vector<uint8_t>& data) {
    if (page == 5 * 16) data[7] ^= 0xFF;
  };
  Table t(g);
  *t.GetLevelRow(0, 2) = 9;  // above the limit: not read back
  ASSERT_EQ(t.TestBlocksWithDumps(dev.handle, &g, nullptr, 0, 4), 1);
  const auto b4 = dev.Sent(0xB4);
  ASSERT_EQ(b4.size(), 8u);
  const std::vector<uint8_t>& pattern = b4[0].data;
  ASSERT_EQ(pattern.size(), 64u * 512);  // min(4 x 16, 64) sectors

  std::vector<uint8_t> readDump, writeDump;
  for (const auto& f : LogFiles(folder.Path())) {
    const std::string name = f.filename().string();
    // The read and write dumps are told apart by their filename suffixes; any other file is
    // ignored.
    if (name.size() > 13 && name.substr(name.size() - 13) == "_ReadData.bin")
      readDump = Contents(f);
    if (name.size() > 14 && name.substr(name.size() - 14) == "_WriteData.bin")
      writeDump = Contents(f);
  }
  // Each dump holds one 64-sector chunk per block for all 8 blocks, skipped blocks included.
  ASSERT_EQ(readDump.size(), 8u * 64 * 512);
  ASSERT_EQ(writeDump.size(), 8u * 64 * 512);
  const size_t chunk = pattern.size();
  for (uint32_t b = 0; b < 8; ++b) {
    const auto at = [&](const std::vector<uint8_t>& v) {
      return std::vector<uint8_t>(v.begin() + b * chunk, v.begin() + (b + 1) * chunk);
    };
    EXPECT_EQ(at(writeDump), pattern) << b;
    std::vector<uint8_t> want = pattern;
    // Block 2 was never read back, so its slot in the read dump stays filled with 0x55.
    if (b == 2) want.assign(chunk, 0x55);
    if (b == 5) want[7] ^= 0xFF;
    EXPECT_EQ(at(readDump), want) << b;
  }
}

TEST(ScanPasses, FindMismatchTellsAShiftFromOtherDifferences) {
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> change;
    const char* notice;
  } cases[] = {
      {"shifted by 4",
       [](std::vector<uint8_t>& d) { d.erase(d.begin(), d.begin() + 4), d.resize(d.size() + 4); },
       "找到4字节不匹配的情况!"},
      {"one byte", [](std::vector<uint8_t>& d) { d[300] ^= 0x10; }, "发现不匹配数据!"},
  };
  for (const Case& c : cases) {
    fftest::ScopedFolder folder("mismatch");
    platform::NoticeRecorder notices;
    platform::ScopedNotices use(notices);
    PortRecord g = Geometry(1, 8, 16);
    PassDevice dev(16);
    dev.tamper = [&](uint32_t, uint32_t page, std::vector<uint8_t>& data) {
      if (page == 3 * 16) c.change(data);
    };
    Table t(g);
    ASSERT_EQ(t.FindMismatch(dev.handle, &g, nullptr, 0, 4), 1) << c.name;
    EXPECT_EQ(notices.Texts(), std::vector<std::string>{c.notice}) << c.name;
    // Blocks 0..3 are written, and the pass stops at block 3, the first to differ.
    EXPECT_EQ(dev.Sent(0xB4).size(), 4u) << c.name;  // it stops at the block that differs
    const auto files = LogFiles(folder.Path());
    ASSERT_EQ(files.size(), 1u) << c.name;
    // The single log file holds exactly the data written to the block that differed.
    EXPECT_EQ(Contents(files[0]), dev.Sent(0xB4).back().data) << c.name;
  }
}

}  // namespace
