/*
 * Checks COpDisk's handling of the scan image: LoadScanBin reading
 * CFG/KR3302/PB/PNORPAGES/SCAN.BIN into a caller's buffer under a byte limit, and DownloadScanCode
 * sending an image through a prepare, write, read-back and start sequence. A scripted disk keeps
 * the written data so the read-back can match or be corrupted on demand.
 */
#include "firstfamily/opdisk.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "platform/paths.h"
#include "platform/scripteddisks.h"

namespace {

namespace fs = std::filesystem;
using platform::ScriptedDisks;

// The program folder moves before the object is built: its construction
// writes the settings file there.
std::string MakeRoot() {
  const std::string root =
      (fs::temp_directory_path() / ("dupler_scanbin_" + std::to_string(std::random_device{}())))
          .string() + "/";
  fs::create_directories(root + "CFG/KR3302/PB/PNORPAGES");
  platform::Paths::SetProgramDir(root);
  return root;
}

class ScanBinTest : public ::testing::Test {
 protected:
  void TearDown() override {
    platform::Paths::SetProgramDir("");
    fs::remove_all(root);
  }
  // root is declared before op so MakeRoot runs, and sets the program folder, before op's
  // construction writes its settings file.
  std::string root = MakeRoot();
  COpDisk op;
};

TEST_F(ScanBinTest, LoadsUpToTheLimit) {
  std::vector<uint8_t> buffer(32768);
  uint32_t sectors = 0;
  // With no SCAN.BIN yet the result is -3; a null buffer gives -1.
  EXPECT_EQ(op.LoadScanBin(buffer.data(), 32768, &sectors), -3);
  EXPECT_EQ(op.LoadScanBin(nullptr, 32768, &sectors), -1);
  const std::string file = root + "CFG/KR3302/PB/PNORPAGES/SCAN.BIN";
  // Each ofstream here truncates the file, so every size below replaces the last.
  std::ofstream(file, std::ios::binary) << std::string(32768, 'k');
  EXPECT_EQ(op.LoadScanBin(buffer.data(), 32768, &sectors), 0);
  // 32768 bytes is exactly the limit: 64 sectors of 512.
  EXPECT_EQ(sectors, 64u);
  EXPECT_EQ(buffer[32767], 'k');
  std::ofstream(file, std::ios::binary) << std::string(32769, 'k');
  // One byte over the limit gives -4.
  EXPECT_EQ(op.LoadScanBin(buffer.data(), 32768, &sectors), -4);
  std::ofstream(file, std::ios::binary) << std::string(1000, 'k');
  std::vector<uint8_t> small(1000);  // a smaller buffer with its own limit
  EXPECT_EQ(op.LoadScanBin(small.data(), 1000, &sectors), 0);
  // 1000 bytes round up to 2 sectors.
  EXPECT_EQ(sectors, 2u);
}

TEST_F(ScanBinTest, DownloadSendsTheImageAndStartsOnlyWhenItReadsBack) {
  ScriptedDisks disks;
  platform::ScopedDisks scoped(disks);
  disks.AddLetter('E');
  std::vector<uint8_t> ram;
  bool corrupt = false;
  disks.SetResponder([&](const ScriptedDisks::Sent& s) {
    if (s.cdb[0] == 0xA2) ram = s.data;
    if (s.cdb[0] == 0xA3) {
      std::vector<uint8_t> back = ram;
      if (corrupt) back[100] ^= 1;
      return ScriptedDisks::Ok(back);
    }
    return ScriptedDisks::Ok();
  });
  const auto h = op.OpenDrive('E');
  std::vector<uint8_t> image(3 * 512, 0x77);
  ASSERT_EQ(op.DownloadScanCode(h, image.data(), 3, 99), 1);
  const auto log = disks.Log();
  ASSERT_EQ(log.size(), 4u);
  // The sector count 3 sits at byte 7 of the write and read commands; the prepare carries 5 at
  // byte 14 and the start 1 at byte 8.
  const std::vector<uint8_t> prepare = {0xA4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0};
  const std::vector<uint8_t> write = {0xA2, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0};
  const std::vector<uint8_t> read = {0xA3, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0};
  const std::vector<uint8_t> start = {0xA4, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(log[0].cdb, prepare);
  EXPECT_EQ(log[1].cdb, write);
  EXPECT_EQ(log[2].cdb, read);
  EXPECT_EQ(log[3].cdb, start);
  ASSERT_EQ(log[1].data.size(), 1536u);
  EXPECT_EQ(log[1].data[560], 0);  // the copy sent has byte 560 cleared
  EXPECT_EQ(log[1].data[561], 0x77);
  EXPECT_EQ(image[560], 0x77);     // the caller's image is untouched

  disks.ClearLog();
  corrupt = true;
  EXPECT_EQ(op.DownloadScanCode(h, image.data(), 3, 0), 0);
  // A read-back differing in one bit stops after three commands, with no start.
  EXPECT_EQ(disks.Log().size(), 3u);  // not started
  // A 65-sector count returns 0.
  EXPECT_EQ(op.DownloadScanCode(h, image.data(), 65, 0), 0);
}

}  // namespace
