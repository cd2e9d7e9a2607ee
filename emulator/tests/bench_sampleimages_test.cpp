/*
 * Checks the sample firmware images under CFG/ in two ways. First, it reads fields at fixed byte
 * offsets in every folder's SCAN.BIN and CODE.BIN. Second, it downloads a few of those images into
 * one emulated disk on a bench and reads back the disk's identification text and controller state.
 * ReadFile, Text and BE16 pull raw bytes, text and big-endian words out of an image. kFolders
 * pairs each folder with the text its two images must carry and its sectors per page. RunImage
 * drives the download with raw command blocks through benchtest::Send, so each call leaves the
 * disk running the image just sent.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "emulator/bench.h"
#include "emulator/benchdisks.h"
#include "emulator/tests/bench_testutil.h"
#include "emulator/virtualdisk.h"
#include "platform/clock.h"

// The images that tools/sampleimages writes into the CFG tree beside the
// program (the tests run there), read as the host's loaders read them.
namespace {

// A file that cannot be opened yields an empty vector rather than an error. The size assertions
// then catch it, because 0 passes the sector and upper-bound checks but fails the lower bound.
std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Expects at + n to be no more than img.size(). The size assertions before each call ensure it: a
// scan image of at least 1137 bytes covers offset 751, and a code image of at least 42 sectors
// covers 759.
std::string Text(const std::vector<uint8_t>& img, size_t at, size_t n) {
  return std::string(img.begin() + static_cast<long>(at), img.begin() + static_cast<long>(at + n));
}

// Reads the byte at `at` as the high half, so bytes 0x01 0x40 give 0x0140 = 320.
uint16_t BE16(const std::vector<uint8_t>& img, size_t at) { return uint16_t(img[at] << 8 | img[at + 1]); }

struct Folder {
  const char* path;
  const char* signature;  // scan image, bytes 735..750
  const char* modelId;    // code image, bytes 735..745
  uint8_t sectorsPerPage;
};

// A folder may hold images for a model other than its path's: the PNORPAGES folders carry KR3308
// text with 8 sectors per page.
const Folder kFolders[] = {
    {"KR3301", "HGFEDCBAKR3301V1", "KR3301V1COE", 4},
    {"KR3301/SCTNORPAGES", "HGFEDCBAKR3301V1", "KR3301V1COE", 4},
    {"KR3302", "HGFEDCBAKR3302V1", "KR3302V1COE", 4},
    {"KR3302/PB/NORPAGES", "HGFEDCBAKR3302V1", "KR3302V1COE", 4},
    {"KR3302/PB/STNORPAGES", "HGFEDCBAKR3302V1", "KR3302V1COE", 4},
    {"KR3302/PB/SCTNORPAGES", "HGFEDCBAKR3302V1", "KR3302V1COE", 4},
    {"KR3302/PB/PNORPAGES", "HGFEDCBAKR3308V1", "KR3308V1COE", 8},
    {"KR3302/PB/STPNORPAGES", "HGFEDCBAKR3308V1", "KR3308V1COE", 8},
    {"KR3302/PB/SCTPNORPAGES", "HGFEDCBAKR3308V1", "KR3308V1COE", 8},
    {"KR3302/PB/SCTSTPNORPAGES", "HGFEDCBAKR3308V1", "KR3308V1COE", 8},
    {"KR3302/PB/1SECTORS", "HGFEDCBAKR3302V1", "KR3302V1COE", 1},
    {"KR3302/PB/4PAGES", "HGFEDCBAKR3302V1", "KR3302V1COE", 4},
    {"KR3302/PB/3SECTORS", "HGFEDCBAKR3302V1", "KR3302V1COE", 4},
    {"KR3302/PBEx/NORPAGES", "HGFEDCBAKR3302V1", "KR3302V1COE", 4},
    {"KR3302/PBEx/STNORPAGES", "HGFEDCBAKR3302V1", "KR3302V1COE", 4},
    {"KR3302/PBEx/SCTNORPAGES", "HGFEDCBAKR3302V1", "KR3302V1COE", 4},
    {"KR3302/PBEx/PNORPAGES", "HGFEDCBAKR3308V1", "KR3308V1COE", 8},
    {"KR3302/PBEx/STPNORPAGES", "HGFEDCBAKR3308V1", "KR3308V1COE", 8},
    {"KR3302/PBEx/SCTPNORPAGES", "HGFEDCBAKR3308V1", "KR3308V1COE", 8},
    {"KR3302/PBEx/1SECTORS", "HGFEDCBAKR3302V1", "KR3302V1COE", 1},
    {"KR3302/PBEx/4PAGES", "HGFEDCBAKR3302V1", "KR3302V1COE", 4},
};

TEST(SampleImages, CarryTheHostFieldsAtTheirOffsets) {
  for (const Folder& f : kFolders) {
    const std::string dir = std::string("CFG/") + f.path + "/";
    // The same header checks run on both images of each folder; only the text at 735 and the
    // version differ by kind.
    for (bool code : {false, true}) {
      const std::string path = dir + (code ? "CODE.BIN" : "SCAN.BIN");
      const std::vector<uint8_t> img = ReadFile(path);
      SCOPED_TRACE(path);
      // Whole sectors, within what the production loader takes (52) and long
      // enough for the code sectors the system area stores (42).
      ASSERT_EQ(img.size() % 512, 0u);
      ASSERT_LE(img.size(), 52u * 512);
      ASSERT_GE(img.size(), code ? 42u * 512 : 1137u);
      EXPECT_EQ(img[560], 1);
      EXPECT_EQ(img[561 + 4], f.sectorsPerPage);
      // The word at 568 must be the word at 566 times the sectors per page, so 10 at 566 with 4
      // sectors per page needs 40 at 568.
      EXPECT_EQ(BE16(img, 561 + 7), BE16(img, 561 + 5) * f.sectorsPerPage);
      EXPECT_GT(BE16(img, 561 + 9), 0);
      EXPECT_EQ(img[572 + 461], 0x55);                       // table mark
      for (int i = 0; i < 4; ++i) EXPECT_EQ(img[572 + 53 + i], 8);  // area types
      if (code) {
        EXPECT_EQ(Text(img, 735, 11), f.modelId);
        EXPECT_EQ(Text(img, 746, 5), "A1000");
        const std::string version = Text(img, 751, 8);
        // The version field must hold at least two dots, as in 1.2.3.
        EXPECT_GE(std::count(version.begin(), version.end(), '.'), 2);
      } else {
        EXPECT_EQ(Text(img, 735, 16), f.signature);
        // The absence of "A1000" at 746 is what sets a scan image apart from a code image that
        // happens to share its leading bytes.
        EXPECT_NE(Text(img, 746, 5), "A1000");
      }
    }
    // Each folder must hold two distinct images, not one file stored under both names.
    EXPECT_NE(ReadFile(dir + "SCAN.BIN"), ReadFile(dir + "CODE.BIN"));
  }
}

// Download as the host does (A4 prepare, A2, A3 compare, A4 start) and ask A1.
std::string RunImage(emulator::BenchDisks& disks, platform::DiskHandle h, std::vector<uint8_t> img) {
  // A missing or truncated file gives a short vector; stopping here keeps the offset 560 write and
  // the download away from such a vector.
  if (img.size() <= 834) return "image missing";
  // Rounds up to whole sectors for the transfer: 1137 bytes become (1137 + 511) / 512 * 512 =
  // 1536, which is three sectors.
  img.resize((img.size() + 511) / 512 * 512);
  img[560] = 0;
  // One byte holds the sector count. The loader limit of 52 sectors checked above fits easily.
  const uint8_t n = static_cast<uint8_t>(img.size() / 512);
  std::vector<uint8_t> prepare(16, 0), write(12, 0), start(16, 0);
  prepare[0] = 0xA4;
  prepare[14] = 5;
  write[0] = 0xA2;
  write[7] = n;
  // The compare command is the write command with only the opcode changed, so it names the same
  // sector count.
  std::vector<uint8_t> read = write;
  read[0] = 0xA3;
  start[0] = 0xA4;
  start[8] = 1;
  benchtest::Send(disks, h, prepare, platform::kDataIn, {});
  benchtest::Send(disks, h, write, platform::kDataOut, img);
  // The returned data is what the disk sent back into a buffer the size of the image; any mismatch
  // ends the run before the start command.
  const benchtest::Answer back = benchtest::Send(disks, h, read, platform::kDataIn, std::vector<uint8_t>(img.size()));
  if (back.data != img) return "read-back differs";
  benchtest::Send(disks, h, start, platform::kDataIn, {});
  // Keeps at most 16 bytes of the identification block and cuts the text at the first NUL.
  return benchtest::IdText(benchtest::ReadId(disks, h), 16);
}

TEST(SampleImages, TheDiskRunsThemAsScanOrProductionCode) {
  platform::SetWaitScale(0);
  emulator::Bench bench;
  const int root = bench.AddRootHub(4);
  emulator::DiskConfig v3 = benchtest::SmallDisk("KR3308", 11, "");
  // The ROM signature is cleared, so the only identification expected here comes from the
  // downloaded images.
  v3.romSignature.clear();
  const int disk = bench.AddDisk(v3);
  ASSERT_TRUE(bench.Plug(disk, root, 1));
  // The only disk plugged gets the first letter the bench hands out, E.
  const platform::DiskHandle h = bench.Disks().OpenLetter('E');

  // The KR3308 v3 part names itself over the KR3308 scan image.
  EXPECT_EQ(RunImage(bench.Disks(), h, ReadFile("CFG/KR3302/PB/PNORPAGES/SCAN.BIN")), "HGFEDCBAKR3308V3");
  // Each download replaces the code running before it, so the state check must follow the image it
  // belongs to.
  EXPECT_EQ(bench.Disk(disk)->State(), emulator::ControllerState::kScan);
  EXPECT_EQ(RunImage(bench.Disks(), h, ReadFile("CFG/KR3302/PB/PNORPAGES/CODE.BIN")), "KR3308V1COEA1000");
  EXPECT_EQ(bench.Disk(disk)->State(), emulator::ControllerState::kProdRam);
  EXPECT_EQ(RunImage(bench.Disks(), h, ReadFile("CFG/KR3301/SCAN.BIN")), "HGFEDCBAKR3301V1");
  EXPECT_EQ(bench.Disk(disk)->State(), emulator::ControllerState::kScan);
  // "302V1" stands where the variant goes in a KR3302 v1 scan image: still scan code.
  EXPECT_EQ(RunImage(bench.Disks(), h, ReadFile("CFG/KR3302/PB/NORPAGES/SCAN.BIN")), "HGFEDCBAKR3302V1");
  EXPECT_EQ(bench.Disk(disk)->State(), emulator::ControllerState::kScan);
}

}  // namespace
