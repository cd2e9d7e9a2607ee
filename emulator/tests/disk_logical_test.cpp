// The logical disk a produced device presents: areas, selection, ranges,
// read-only areas, the keep switch, and image files outside tools can read.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "emulator/tests/disk_testutil.h"

namespace {

using namespace disktest;

uint32_t LastLba(VirtualDisk& d) {
  std::vector<uint8_t> cap(8);
  if (!In(d, Cdb(0x25, 12), cap).Good()) return 0xFFFFFFFF;
  return uint32_t(cap[0]) << 24 | cap[1] << 16 | cap[2] << 8 | cap[3];
}

Reply Select(VirtualDisk& d, uint32_t area, uint32_t start, bool keep = false) {
  std::vector<uint8_t> four(4);
  Reply r = In(d, Cdb(0xBC).Set(1, 1).Be32(2, start).Set(6, uint8_t(area)), four);
  if (!r.Good()) return r;
  return Send(d, Cdb(0xBF).Set(2, keep ? 0 : 1).Set(3, 0xFF).Set(4, uint8_t(area)));
}

const std::vector<AreaSpec> kAreas = {{0, 2048, 0}, {2048, 8192, 0}, {10240, 4096, 0}};

emulator::DiskConfig LogicalConfig() {
  auto c = SmallConfig();
  c.blocksPerChip = 1024;  // 64 MB: room for the areas
  return c;
}

TEST(DiskLogical, AreasSelectionAndRanges) {
  VirtualDisk d(LogicalConfig());
  std::vector<uint8_t> sec(512);
  EXPECT_EQ(In(d, Cdb(0x28).Be16(7, 1), sec).sense, kNoMedium) << "no disk before production";
  ASSERT_TRUE(Download(d, ProductionImage(kAreas)));
  EXPECT_EQ(LastLba(d), 2047u);  // the first area in presentation order
  ASSERT_TRUE(In(d, Cdb(0x28, 10).Be32(2, 5).Be16(7, 1), sec).Good());
  EXPECT_EQ(sec, std::vector<uint8_t>(512, 0xFF)) << "unwritten sectors";

  ASSERT_TRUE(Select(d, 1, 2048).Good());
  EXPECT_EQ(LastLba(d), 8191u);
  std::vector<uint8_t> chunk(128 * 512);
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = uint8_t(i / 512 + i);
  ASSERT_TRUE(Out(d, Cdb(0x2A).Set(1, 0xFF).Be32(2, 8064).Be16(7, 128), chunk).Good());
  std::vector<uint8_t> back(chunk.size());
  ASSERT_TRUE(In(d, Cdb(0x28).Be32(2, 8064).Be16(7, 128), back).Good());
  EXPECT_EQ(back, chunk);
  std::vector<uint8_t> two(1024), big(129 * 512);
  EXPECT_EQ(In(d, Cdb(0x28).Be32(2, 8191).Be16(7, 2), two).sense, kLbaRange);
  EXPECT_EQ(In(d, Cdb(0x28).Be32(2, 0).Be16(7, 129), big).sense, kInvalidField);
  EXPECT_EQ(Out(d, Cdb(0x2A).Set(1, 0x10).Be32(2, 0).Be16(7, 1), sec).sense, kInvalidField);
  EXPECT_EQ(In(d, Cdb(0x28).Be16(7, 1).Set(12, 1), sec).sense, kInvalidField);
  std::vector<uint8_t> cur(1, 0xFF);
  ASSERT_TRUE(In(d, Cdb(0xD0).Set(1, 1), cur).Good());
  EXPECT_EQ(cur[0], 1);
  EXPECT_EQ(d.CurrentArea(), 1);
  EXPECT_EQ(Select(d, 3, 0).sense, kInvalidField) << "empty area";
  // Areas keep their own sectors.
  std::vector<uint8_t> mine(512, 0x21);
  ASSERT_TRUE(Out(d, Cdb(0x2A).Set(1, 0xFF).Be32(2, 0).Be16(7, 1), mine).Good());
  ASSERT_TRUE(Select(d, 2, 10240).Good());
  ASSERT_TRUE(In(d, Cdb(0x28).Be32(2, 0).Be16(7, 1), sec).Good());
  EXPECT_EQ(sec, std::vector<uint8_t>(512, 0xFF));
  // INQUIRY carries the table's identity now.
  std::vector<uint8_t> inq(36);
  ASSERT_TRUE(In(d, Cdb(0x12, 6).Set(4, 36), inq).Good());
  EXPECT_EQ(std::string(inq.begin() + 8, inq.begin() + 32), "DUPLER  Virtual Disk    ");
}

TEST(DiskLogical, InquiryPadsTheTableTextsWithBlanks) {
  VirtualDisk d(LogicalConfig());
  auto img = ProductionImage(kAreas);
  std::memcpy(img.data() + 572 + 16, "ACME\0\0\0\0", 8);
  std::memcpy(img.data() + 572 + 24, "Stick\0\0\0\0\0\0\0\0\0\0\0", 16);
  ASSERT_TRUE(Download(d, img));
  std::vector<uint8_t> inq(36);
  ASSERT_TRUE(In(d, Cdb(0x12, 6).Set(4, 36), inq).Good());
  EXPECT_EQ(std::string(inq.begin() + 8, inq.begin() + 32), "ACME    Stick           ");
}

TEST(DiskLogical, KeepSwitchPollsNotReadyThenReady) {
  auto c = LogicalConfig();
  c.keepSwitchBusyPolls = 2;
  VirtualDisk d(c);
  ASSERT_TRUE(Download(d, ProductionImage(kAreas)));
  ASSERT_TRUE(Select(d, 2, 10240, true).Good());
  EXPECT_EQ(LastLba(d), 0xFFFFFFFFu) << "READ CAPACITY while the medium changes";
  EXPECT_EQ(Send(d, Cdb(0x00, 12)).sense, kBecomingReady);
  EXPECT_EQ(Send(d, Cdb(0x00, 12)).sense, kBecomingReady);
  EXPECT_TRUE(Send(d, Cdb(0x00, 12)).Good());
  EXPECT_EQ(LastLba(d), 4095u);
  // The select form switches at once.
  ASSERT_TRUE(Select(d, 1, 2048).Good());
  EXPECT_TRUE(Send(d, Cdb(0x00, 12)).Good());
}

TEST(DiskLogical, VendorWriteIgnoresReadOnlyMarks) {
  VirtualDisk d(LogicalConfig());
  // In RAM the host clears the marks; the firmware booted from flash has them.
  auto img = ProductionImage({{0, 2048, 8, 0x58}, {2048, 8192, 0}});
  ASSERT_TRUE(Download(d, img));
  ASSERT_TRUE(Select(d, 0, 0).Good());
  std::vector<uint8_t> iso(128 * 512, 0x43);
  EXPECT_TRUE(Out(d, Cdb(0xBE).Be32(2, 0).Be16(7, 128), iso).Good());
  EXPECT_EQ(Out(d, Cdb(0x2A).Set(1, 0xFF).Be32(2, 0).Be16(7, 128), iso).sense, kWriteProtect);
  EXPECT_EQ(Out(d, Cdb(0xBE).Be32(2, 2000).Be16(7, 128), iso).sense, kLbaRange);
}

TEST(DiskLogical, NewProductionWipesTheOldDisk) {
  VirtualDisk d(LogicalConfig());
  ASSERT_TRUE(Download(d, ProductionImage(kAreas)));
  std::vector<uint8_t> sec(512, 0x77);
  ASSERT_TRUE(Out(d, Cdb(0x2A).Be32(2, 1).Be16(7, 1), sec).Good());
  ASSERT_TRUE(Download(d, ScanImage()));  // pop-up style re-download: nothing erased
  ASSERT_TRUE(Download(d, ProductionImage(kAreas)));
  ASSERT_TRUE(In(d, Cdb(0x28).Be32(2, 1).Be16(7, 1), sec).Good());
  EXPECT_EQ(sec[0], 0x77);
  ASSERT_TRUE(Download(d, ScanImage()));
  std::vector<uint8_t> st(1);
  ASSERT_TRUE(In(d, Cdb(0xB0).Set(1, 1).Set(6, 0x8F), st).Good());
  ASSERT_TRUE(Download(d, ProductionImage(kAreas)));
  ASSERT_TRUE(In(d, Cdb(0x28).Be32(2, 1).Be16(7, 1), sec).Good());
  EXPECT_EQ(sec[0], 0xFF);
}

bool Shell(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

std::vector<uint8_t> Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void WriteAll(VirtualDisk& d, const std::vector<uint8_t>& img, uint8_t op) {
  const uint32_t sectors = uint32_t(img.size() / 512);
  for (uint32_t s = 0; s < sectors; s += 128) {
    const uint32_t n = std::min(128u, sectors - s);
    std::vector<uint8_t> chunk(img.begin() + s * 512, img.begin() + (s + n) * 512);
    ASSERT_TRUE(Out(d, Cdb(op).Set(1, op == 0x2A ? 0xFF : 0).Be32(2, s).Be16(7, n), chunk).Good());
  }
}

TEST(DiskLogical, AreaImagesReadByOutsideTools) {
  if (!Shell("command -v mkfs.fat") || !Shell("command -v fsck.fat") || !Shell("command -v isoinfo") ||
      !Shell("command -v genisoimage") || !Shell("command -v mdir"))
    GTEST_SKIP() << "dosfstools, mtools or genisoimage missing";
  const auto dir = std::filesystem::temp_directory_path() / ("disk_logical_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "iso");
  auto c = LogicalConfig();
  c.imageFolder = (dir / "images").string();
  c.name = "slot7";
  VirtualDisk d(c);
  ASSERT_TRUE(Download(d, ProductionImage({{0, 2048, 8, 0x58}, {2048, 8192, 0}})));

  const std::string fat = (dir / "fat.img").string(), iso = (dir / "cd.iso").string();
  ASSERT_TRUE(Shell("mkfs.fat -C -n DUPLER " + fat + " 4096"));
  std::ofstream((dir / "iso" / "README.TXT").string()) << "hello\n";
  ASSERT_TRUE(Shell("genisoimage -quiet -V DUPLERCD -o " + iso + " " + (dir / "iso").string()));
  ASSERT_TRUE(Select(d, 1, 2048).Good());
  WriteAll(d, Slurp(fat), 0x2A);
  ASSERT_TRUE(Select(d, 0, 0).Good());
  WriteAll(d, Slurp(iso), 0xBE);

  const std::string fatArea = d.ExportArea(1), cdArea = d.ExportArea(0);
  EXPECT_EQ(fatArea, (dir / "images" / "slot7-area1.img").string());
  EXPECT_TRUE(Shell("fsck.fat -n " + fatArea));
  EXPECT_TRUE(Shell("MTOOLS_SKIP_CHECK=1 mdir -i " + fatArea + " ::"));
  EXPECT_TRUE(Shell("isoinfo -d -i " + cdArea + " | grep -q DUPLERCD"));
  EXPECT_EQ(std::filesystem::file_size(fatArea), 8192u * 512);
  std::filesystem::remove_all(dir);
}

}  // namespace
