/*
 * Tests BenchFile::Load, which reads an INI-style bench description into hubs and disks on a Bench
 * and plugs the disks where the file says. Each case writes its text through WriteBench into a
 * per-run temporary folder and loads it from there. One test checks every parsed field of a full
 * file along with the resulting hub tree and drive letters. Another runs a table of broken files,
 * each expected to fail with a message that starts with the file path and names the problem while
 * the bench stays empty. A last test loads the demo bench that sits beside the program.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>

#include "emulator/bench.h"
#include "emulator/benchfile.h"
#include "emulator/virtualdisk.h"
#include "platform/clock.h"

namespace {

namespace fs = std::filesystem;
using emulator::Bench;
using emulator::BenchFile;

// One folder per run: two builds may run their tests at the same time.
fs::path BenchDir() {
  // The static keeps every WriteBench call of one run in the same folder, while the random number
  // keeps separate runs apart. Each test removes the folder at its end.
  static const std::string run = std::to_string(std::random_device{}());
  return fs::path(::testing::TempDir()) / ("dupler-bench-file-" + run);
}

// Creates the folder when needed, overwrites any earlier file of that name and returns the full
// path for Load.
std::string WriteBench(const std::string& name, const std::string& text) {
  const fs::path dir = BenchDir();
  fs::create_directories(dir);
  const fs::path file = dir / name;
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
  return file.string();
}

// Uses the accepted spellings: a hex number for BLOCKS, lower-case model and parent ids, flash ids
// with or without spaces, and bad blocks as chip:block or a bare block, separated by commas or
// spaces. It also has ERRORS and WEAR_OUT tables. Disk C names no hub, so it is built but never
// plugged.
const char* kGood = R"([HUB R1]
PORTS=4

[HUB H1]
PORTS=7
PARENT=r1
PARENT_PORT=4

[DISK A]
MODEL=kr3308
CONTROLLER_TYPE=11
FLASH_ID=EC D3 14 25
CHIPS=2
BLOCKS=0x100
PAGES=128
SECTORS=8
GTYPE=1
CELL_GROUP=1
FACTORY_BAD=5
PAIRED_PAGES=1
FACTORY_BAD_BLOCKS=0:3, 1:250 7
WEAK_SECTORS=1 6
NEIGHBOUR_DISTURB=20
MULTI_CHIP_FLAG=1
SEED=42
IMAGE_FOLDER=disks/a
ERRORS=0:3:5:1=9, 1:7:0:0=255
WEAR_OUT=0:12=3 40=1
READ_JITTER=2
DUAL_CHANNEL=1
FACTORY_LAST_PAGE=95
ASCENDING_PAGES=0
PAGE_READ_US=70
PAGE_PROGRAM_US=1100
BLOCK_ERASE_US=4000
HUB=H1
PORT=7

[DISK B]
NAME=second
MODEL=KR3301
FLASH_ID=ECF10095ECF10095
CHIPS=2
HUB=R1
PORT=1
LOCATABLE=0

[DISK C]
MODEL=KR3302
CONTROLLER_TYPE=9
FLASH_ID=98F18015
)";

TEST(BenchFile, BuildsHubsAndDisksWhereTheFileSays) {
  platform::SetWaitScale(0);
  const std::string path = WriteBench("good.ini", kGood);
  Bench bench;
  std::string error;
  ASSERT_TRUE(BenchFile::Load(path, bench, &error)) << error;

  ASSERT_EQ(bench.HubCount(), 2);
  const int h1 = bench.FindHub("H1");
  EXPECT_EQ(bench.HubPorts(h1), 7);
  ASSERT_EQ(bench.DiskCount(), 3);

  // A disk without NAME takes its section title, and the model is stored in upper case.
  const emulator::DiskConfig& a = bench.Disk(0)->Config();
  EXPECT_EQ(a.name, "DISK A");
  EXPECT_EQ(a.model, "KR3308");
  EXPECT_EQ(a.controllerType, 11);
  EXPECT_EQ(a.flashId, (std::vector<uint8_t>{0xEC, 0xD3, 0x14, 0x25}));
  EXPECT_EQ(a.chips, 2u);
  EXPECT_EQ(a.blocksPerChip, 256u);
  EXPECT_EQ(a.pagesPerBlock, 128u);
  EXPECT_EQ(a.sectorsPerPage, 8u);
  EXPECT_EQ(a.gType, 1u);
  EXPECT_EQ(a.cellGroup, 1u);
  EXPECT_EQ(a.errors.factoryBadPermille, 5u);
  EXPECT_TRUE(a.errors.pairedPageWeakness);
  // Bad blocks are packed as chip << 24 | block, so 1:250 becomes 1 << 24 | 250 and a bare 7 means
  // chip 0.
  EXPECT_EQ(a.errors.factoryBadBlocks, (std::vector<uint32_t>{3, 1u << 24 | 250, 7}));
  EXPECT_EQ(a.errors.weakSectorPositions, (std::vector<uint32_t>{1, 6}));
  EXPECT_EQ(a.errors.neighbourDisturbPermille, 20u);
  EXPECT_EQ(a.multiChipFlag, 1);
  EXPECT_EQ(a.seed, 42u);
  // IMAGE_FOLDER is resolved against the bench file's own folder, not the working directory.
  EXPECT_EQ(fs::path(a.imageFolder), (fs::path(path).parent_path() / "disks" / "a").lexically_normal());
  ASSERT_EQ(a.errors.placed.size(), 2u);
  EXPECT_EQ(a.errors.placed[0].block, 3u);
  EXPECT_EQ(a.errors.placed[0].page, 5u);
  EXPECT_EQ(a.errors.placed[0].sector, 1u);
  // ERRORS=0:3:5:1=9 lands as chip 0, block 3, page 5, sector 1 with 9 errors. The count 255 is
  // accepted, the highest the parser takes.
  EXPECT_EQ(a.errors.placed[0].count, 9u);
  EXPECT_EQ(a.errors.placed[1].chip, 1u);
  EXPECT_EQ(a.errors.placed[1].count, 255u);
  ASSERT_EQ(a.errors.wearOut.size(), 2u);
  EXPECT_EQ(a.errors.wearOut[0].block, 12u);
  EXPECT_EQ(a.errors.wearOut[0].erases, 3u);
  EXPECT_EQ(a.errors.wearOut[1].block, 40u);
  EXPECT_EQ(a.errors.readJitter, 2u);
  EXPECT_TRUE(a.dualChannel);
  EXPECT_EQ(a.factoryLastPage, 95u);
  EXPECT_FALSE(a.ascendingPageOrder);
  EXPECT_EQ(a.ReadUs(), 70u);
  EXPECT_EQ(a.ProgramUs(), 1100u);
  EXPECT_EQ(a.EraseUs(), 4000u);
  EXPECT_EQ(bench.Disk(1)->Config().EraseUs(), 2000u) << "an SLC part's own time";

  const emulator::DiskConfig& b = bench.Disk(1)->Config();
  EXPECT_EQ(b.name, "second");
  EXPECT_EQ(b.controllerType, 1);  // the model's own when not given
  EXPECT_EQ(b.flashId.size(), 8u);
  EXPECT_EQ(bench.Disk(2)->Config().controllerType, 9);

  // Plugged in file order: A on H1 port 7 gets E, B on the root gets F; C stays off.
  platform::UsbLocation at;
  ASSERT_TRUE(bench.Locate('E', &at));
  EXPECT_EQ(at.hubId, "H1");
  EXPECT_EQ(at.port, 7);
  EXPECT_FALSE(at.onRootHub);
  EXPECT_EQ(bench.LetterOf(1), 'F');
  EXPECT_FALSE(bench.Locate('F', &at));  // LOCATABLE=0
  EXPECT_FALSE(bench.IsPlugged(2));
  fs::remove_all(BenchDir());
}

// Each broken file must fail with a message that starts with the file path and contains the
// expected fragment, and must leave no hubs and no disks, so a load builds either the whole bench
// or nothing.
TEST(BenchFile, ABrokenFileGivesAClearFailureAndBuildsNothing) {
  // Holds control bytes, 0xFF bytes and an embedded NUL; sizeof - 1 keeps the NUL and drops only
  // the terminator.
  static const char kGarbage[] = "\x01\x02\xff\xfe\0garbage\n=\n[\n\xff";
  const std::string hub = "[HUB R1]\nPORTS=4\n";
  const std::string disk = "[DISK 1]\nMODEL=KR3301\nFLASH_ID=ECF10095\n";
  struct Case { const char* name; std::string text; const char* message; };
  const Case cases[] = {
      {"empty", "", "no [HUB <id>] section"},
      {"garbage", std::string(kGarbage, sizeof(kGarbage) - 1), "no [HUB <id>] section"},
      {"unknown section", hub + "[DISKS 1]\nMODEL=KR3301\n", "[DISKS 1]: unknown section"},
      {"unknown key", "[HUB R1]\nPROTS=4\n", "[HUB R1] PROTS: unknown key"},
      {"hub without ports", "[HUB R1]\n", "PORTS: missing"},
      {"bad hub id", "[HUB R_1]\nPORTS=4\n", "letters or digits"},
      {"hub twice", hub + "[HUB r1]\nPORTS=4\n", "hub id used twice"},
      {"external hub size", hub + "[HUB H]\nPORTS=5\nPARENT=R1\nPARENT_PORT=1\n", "4, 7 or 10"},
      {"unknown parent", hub + "[HUB H]\nPORTS=4\nPARENT=R9\nPARENT_PORT=1\n", "no hub \"R9\""},
      {"hub loop", hub + "[HUB A]\nPORTS=4\nPARENT=B\nPARENT_PORT=1\n[HUB B]\nPORTS=4\nPARENT=A\nPARENT_PORT=1\n", "loop"},
      {"no model", hub + "[DISK 1]\nFLASH_ID=ECF10095\n", "MODEL: missing"},
      {"bad model", hub + "[DISK 1]\nMODEL=KR9999\nFLASH_ID=ECF10095\n", "not KR3301, KR3302 or KR3308"},
      {"type of another model", hub + disk + "CONTROLLER_TYPE=5\n", "a KR3301 boots as type 1, not 5"},
      {"no flash id", hub + "[DISK 1]\nMODEL=KR3301\n", "FLASH_ID: missing"},
      {"odd hex", hub + "[DISK 1]\nMODEL=KR3301\nFLASH_ID=ECF1009\n", "two digits each"},
      {"not hex", hub + "[DISK 1]\nMODEL=KR3301\nFLASH_ID=ECZZ0095\n", "\"ZZ\" is not a hex byte"},
      {"id length", hub + "[DISK 1]\nMODEL=KR3301\nCHIPS=2\nFLASH_ID=ECF1009500\n", "4 bytes per chip"},
      {"not a number", hub + disk + "BLOCKS=12x\n", "BLOCKS: \"12x\" is not a number"},
      {"negative", hub + disk + "SEED=-1\n", "SEED: \"-1\" is not a number"},
      {"out of range", hub + disk + "CHIPS=5\n", "CHIPS: 5 is outside 1..4"},
      {"bad block off the chip", hub + disk + "FACTORY_BAD_BLOCKS=1:5\n", "lies outside"},
      {"weak sector past the page", hub + disk + "SECTORS=4\nWEAK_SECTORS=4\n", "WEAK_SECTORS"},
      {"error table entry", hub + disk + "ERRORS=0:1:2=5\n", "is not chip:block:page:sector=count"},
      {"error past the page", hub + disk + "SECTORS=4\nERRORS=0:1:2:4=5\n", "outside the disk's geometry"},
      {"error count", hub + disk + "ERRORS=0:1:2:3=256\n", "counts above 255"},
      {"wear-out entry", hub + disk + "WEAR_OUT=0:12\n", "is not chip:block=erases"},
      {"wear-out off the chip", hub + disk + "WEAR_OUT=1:12=3\n", "lies outside the disk"},
      {"last page past the block", hub + disk + "PAGES=64\nFACTORY_LAST_PAGE=64\n", "FACTORY_LAST_PAGE"},
      {"unknown hub", hub + disk + "HUB=X\nPORT=1\n", "HUB: no hub \"X\""},
      {"port without hub", hub + disk + "PORT=1\n", "PORT: given without a HUB"},
      {"hub without port", hub + disk + "HUB=R1\n", "PORT: missing"},
      {"port past the hub", hub + disk + "HUB=R1\nPORT=5\n", "hub R1 has 4 ports"},
      {"port taken", hub + disk + "HUB=R1\nPORT=2\n[DISK 2]\nMODEL=KR3301\nFLASH_ID=ECF10095\nHUB=R1\nPORT=2\n", "port 2 of hub R1 is taken"},
  };
  for (const Case& c : cases) {
    const std::string path = WriteBench(std::string(c.name) + ".ini", c.text);
    Bench bench;
    std::string error;
    EXPECT_FALSE(BenchFile::Load(path, bench, &error)) << c.name;
    EXPECT_NE(error.find(c.message), std::string::npos) << c.name << ": " << error;
    // rfind(path, 0) == 0 holds only when the message begins with the path.
    EXPECT_EQ(error.rfind(path, 0), 0u) << c.name << ": the text names the file: " << error;
    EXPECT_EQ(bench.HubCount(), 0) << c.name;
    EXPECT_EQ(bench.DiskCount(), 0) << c.name;
  }
  Bench bench;
  std::string error;
  // A path that does not exist and a folder both fail, and a null error pointer is accepted.
  EXPECT_FALSE(BenchFile::Load(WriteBench("x.ini", "") + ".missing", bench, &error));
  EXPECT_NE(error.find("no such bench file"), std::string::npos) << error;
  EXPECT_FALSE(BenchFile::Load(fs::path(::testing::TempDir()).string(), bench, nullptr));
  fs::remove_all(BenchDir());
}

}  // namespace

namespace {

// The demo bench installed beside the program (the tests run there).
TEST(BenchFile, TheShippedDemoBenchLoads) {
  // Expects three distinct models, one interface per disk, and at least one letter on a four-port
  // external hub.
  platform::SetWaitScale(0);
  emulator::Bench bench;
  std::string error;
  ASSERT_TRUE(emulator::BenchFile::Load("benches/demo.ini", bench, &error)) << error;
  std::set<std::string> models;
  for (int i = 0; i < bench.DiskCount(); ++i) models.insert(bench.Disk(i)->Config().model);
  EXPECT_EQ(models.size(), 3u);
  EXPECT_EQ(bench.DiskInterfaceCount(), bench.DiskCount());
  bool onHub4 = false;
  // Every plugged letter must be locatable, and onHub4 records whether any of them sits on a
  // four-port hub that is not the root.
  for (char letter : bench.Letters()) {
    platform::UsbLocation at;
    ASSERT_TRUE(bench.Locate(letter, &at));
    onHub4 = onHub4 || (!at.onRootHub && at.hubPortCount == 4);
  }
  EXPECT_TRUE(onHub4);
}

}  // namespace
