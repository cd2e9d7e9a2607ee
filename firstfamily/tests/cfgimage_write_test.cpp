// Writing the configuration on a recording disk: the commands, their
// addresses and their data for family 0 and for family 1's page writers; the
// read-back, the password sector and the table for controller RAM.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "device/tests/devicetest_util.h"
#include "firstfamily/tests/firstfamily_testutil.h"

namespace {

using namespace fftest;
using devtest::CdbIs;

std::vector<uint8_t> Hex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

class WriteCfgTest : public ::testing::Test {
 protected:
  // One chip of 64 blocks of `pages` pages: the configuration block at
  // candidate 31 (block 0, page 31), its code copy in the next free block,
  // the password block after it.
  void Prepare(int8_t family, uint32_t spp, uint8_t half = 0, uint32_t codeSectors = 45,
               uint32_t pages = 64) {
    r = Geometry(1, 64, pages, spp);
    r.hDevice = dev.handle;
    r.controllerFamily = family;
    r.controllerType = family ? 3 : 1;
    r.halfPageMode = half;
    r.eccMode = 2;
    r.fcCycle = 12;
    r.fcUerDatCnt = 5;
    std::strcpy(r.passWord, "Secret-Pass-0123456789AB and more");
    for (uint32_t i = 0; i < 32768; ++i) p.Code()[i] = uint8_t(i / 512 + 0x40);
    ASSERT_EQ(p.CreateImage(&r), 1);
    ASSERT_EQ(p.Table().Init(&r), 1);
    ASSERT_EQ(p.FindCFGBlock(dev.handle, &r, 0), 1);
    ASSERT_EQ(p.ReservePasswordBlock(&r, 0), 1);
    ASSERT_EQ(p.SetBadTBAddr(half), 1);
    for (uint32_t i = 0; i < p.ImageSectors() * 512; ++i) p.Image()[i] = uint8_t(i / 2048 * 16 + i % 13);
    p.SetCodeSectors(codeSectors);
    ASSERT_EQ(p.SetBootConfig(codeSectors, half), 1);
    code = p.Code();
    cfg = p.Table().GetCfgAddress();
    second = p.Table().GetSecondPageAddress();
    record = p.Table().GetCfgPageInBlock();
    dev.Disks().ClearLog();
  }

  // The commands as sent: "B4:page:sectors", "B3:...", "B0:page", "EC:ecc",
  // "D5:on", others by opcode.
  std::vector<std::string> Trace() {
    std::vector<std::string> out;
    for (const auto& s : dev.Disks().Log()) {
      std::ostringstream t;
      t << std::hex << std::uppercase << int(s.cdb[0]) << std::dec;
      const uint32_t address = s.cdb.size() >= 6 ? Be32(s.cdb.data() + 2) : 0;
      if (s.cdb[0] == 0xB3 || s.cdb[0] == 0xB4) t << ":" << address << ":" << Be16(s.cdb.data() + 7);
      if (s.cdb[0] == 0xB0) t << ":" << address;
      if (s.cdb[0] == 0xEC || s.cdb[0] == 0xD5) t << ":" << int(s.cdb[1]);
      out.push_back(t.str());
    }
    return out;
  }
  static std::string At(uint32_t op, uint32_t page, uint32_t sectors) {
    std::ostringstream t;
    t << std::hex << std::uppercase << op << std::dec << ":" << page << ":" << sectors;
    return t.str();
  }
  // The data of the 0xB4 at an address.
  std::vector<uint8_t> Written(uint32_t address) {
    for (const auto& s : dev.Disks().Log())
      if (s.cdb[0] == 0xB4 && Be32(s.cdb.data() + 2) == address) return s.data;
    return {};
  }
  std::vector<uint8_t> ImagePage(uint32_t p, uint32_t bytes = 2048) {
    return std::vector<uint8_t>(this->p.Image() + p * 2048, this->p.Image() + p * 2048 + bytes);
  }

  UnitDevice dev;
  Probe p;
  PortRecord r;
  uint32_t cfg = 0, second = 0, record = 0;
  std::vector<uint8_t> code;  // the code as the steps before WriteCfg left it
};

// Family 1, 4 sectors a page, 45 code sectors: image page 0, then 11..30
// (the table at 14 and its bitmap at 15..18 among them) read back; the boot
// record under ECC 3; the code copy of 15 pages of 3 sectors; the password
// sector. Blocks 0, 1, 2: configuration, code copy, password.
TEST_F(WriteCfgTest, FourSectorsAPage) {
  Prepare(1, 4);
  ASSERT_EQ(cfg, 0u);
  ASSERT_EQ(second, 64u);
  ASSERT_EQ(p.GetPasswordSectorAddress(), 128u);
  ASSERT_EQ(p.WriteCfg(nullptr, &r), 1);

  std::vector<std::string> want = {"D5:0", "B7", "B0:0", "B0:64", "B0:128", "EC:2", At(0xB4, 0, 4),
                                   At(0xB3, 0, 4), "EC:2"};
  for (uint32_t q = 11; q <= 30; ++q) {
    want.push_back(At(0xB4, q, 4));
    want.push_back(At(0xB3, q, 4));
  }
  want.insert(want.end(), {"EC:3", At(0xB4, 31, 1), "EC:3"});
  for (uint32_t i = 0; i < 15; ++i) want.push_back(At(0xB4, 64 + i, 3));
  want.insert(want.end(), {"D5:1", "EC:2", At(0xB4, 128, 1)});
  EXPECT_EQ(Trace(), want);
  EXPECT_EQ(r.codeCopySectors, 3u);

  const auto log = dev.Disks().Log();
  EXPECT_TRUE(CdbIs(log[5], "EC 02 0C 00 05 00 01", 12));
  EXPECT_TRUE(CdbIs(log[6], "B4 00 00 00 00 00 00 00 04", 16));
  EXPECT_TRUE(CdbIs(log[49], "EC 03 0C 00 02 00 01", 12));
  EXPECT_TRUE(CdbIs(log[50], "B4 00 00 00 00 1F 00 00 01", 16));
  EXPECT_EQ(Written(0), ImagePage(0));
  for (uint32_t q = 14; q <= 18; ++q) EXPECT_EQ(Written(q), ImagePage(q)) << q;
  EXPECT_EQ(Written(31), ImagePage(31, 512));
  EXPECT_EQ(Written(31)[17], 45);
  EXPECT_EQ(Written(64 + 14), std::vector<uint8_t>(p.Code().begin() + 42 * 512, p.Code().begin() + 45 * 512));
  EXPECT_EQ(Written(128), ([] {
              auto s = Hex("54ACE24218194C8A651C29CCDEC3A51517218D081173F7A2");
              s.resize(512, 0);
              return s;
            }()));
}

// 8 sectors a page: the same pages without read-back; other counts (16):
// page 0 at the block's first page whatever the half-page mode.
TEST_F(WriteCfgTest, EightAndSixteenSectorsAPage) {
  Prepare(1, 8);
  ASSERT_EQ(p.WriteCfg(nullptr, &r), 1);
  auto trace = Trace();
  EXPECT_EQ(std::count_if(trace.begin(), trace.end(), [](const std::string& t) { return t[1] == '3'; }), 0);
  EXPECT_EQ(trace[6], At(0xB4, 0, 4));
  EXPECT_EQ(trace[8], At(0xB4, 11, 4));
  EXPECT_EQ(trace[27], At(0xB4, 30, 4));
  EXPECT_EQ(trace[29], At(0xB4, 31, 1));

  for (uint8_t half : {0, 1}) {
    UnitDevice fresh;
    Probe other;
    PortRecord g = Geometry(1, 64, 64, 16);
    g.hDevice = fresh.handle;
    g.controllerFamily = 1;
    g.halfPageMode = half;
    g.eccMode = 2;
    ASSERT_EQ(other.CreateImage(&g), 1);
    ASSERT_EQ(other.Table().Init(&g), 1);
    ASSERT_EQ(other.FindCFGBlock(fresh.handle, &g, 0), 1);
    ASSERT_EQ(other.ReservePasswordBlock(&g, 0), 1);
    other.SetCodeSectors(45);
    ASSERT_EQ(other.SetBootConfig(45, half), 1);
    fresh.Disks().ClearLog();
    ASSERT_EQ(other.WriteCfg(nullptr, &g), 1) << int(half);
    const auto b4 = fresh.Sent(0xB4);
    const uint32_t base = other.Table().GetCfgAddress();
    EXPECT_EQ(Be32(b4[0].cdb.data() + 2), base) << int(half);
    EXPECT_EQ(Be32(b4[1].cdb.data() + 2), base + (half ? 2 * 11 - 14 + 1 : 11)) << int(half);
  }
}

// One sector a page: image sectors 0..3, the code from the code buffer one
// sector a page from page 4 of the second block (45 sectors, past the 39 the
// image holds), the boot record, the pages after it; then the rest of the
// step (no code copy of 3 sectors, the password sector).
TEST_F(WriteCfgTest, OneSectorAPage) {
  Prepare(1, 1);
  ASSERT_EQ(p.WriteCfg(nullptr, &r), 1);
  std::vector<std::string> want = {"D5:0", "B7", "B0:0", "B0:64", "B0:128", "EC:1"};
  for (uint32_t s = 0; s < 4; ++s) want.push_back(At(0xB4, s, 1));
  want.push_back("EC:2");
  for (uint32_t i = 0; i < 45; ++i) want.push_back(At(0xB4, 64 + 4 + i, 1));
  want.insert(want.end(), {"EC:2", At(0xB4, 31, 1), "EC:1"});
  for (uint32_t q = 32; q < 64; ++q) want.push_back(At(0xB4, q, 1));
  want.insert(want.end(), {"D5:1", "EC:2", At(0xB4, 128, 1)});
  EXPECT_EQ(Trace(), want);
  EXPECT_EQ(r.codeCopySectors, 1u);
  EXPECT_EQ(Written(64 + 4 + 44), std::vector<uint8_t>(p.Code().begin() + 44 * 512, p.Code().begin() + 45 * 512));
  EXPECT_EQ(Written(33), std::vector<uint8_t>(p.Image() + 33 * 512, p.Image() + 34 * 512));
  EXPECT_EQ(Be32(Written(31).data() + 18), 68u);  // the record names that copy

  // A copy that would leave its block fails before anything is written.
  Probe small;
  PortRecord g = Geometry(1, 64, 32, 1);
  g.controllerFamily = 1;
  g.hDevice = dev.handle;
  ASSERT_EQ(small.CreateImage(&g), 1);
  ASSERT_EQ(small.Table().Init(&g), 1);
  ASSERT_EQ(small.FindCFGBlock(dev.handle, &g, 0), 1);
  small.SetCodeSectors(29);
  dev.Disks().ClearLog();
  EXPECT_EQ(small.WriteCfgPages(&g), 0);
  EXPECT_TRUE(dev.Sent(0xB4).empty());
}

// Half-page mode 1: image pages at 2p - 14 + 1, the code copy every second
// page from the second one; the page of the boot record is left to it.
TEST_F(WriteCfgTest, HalfPagesSkipTheRecordPageAndNeedTwentyTwoCodeSectors) {
  Prepare(1, 4, 1);
  ASSERT_EQ(p.WriteCfg(nullptr, &r), 1);
  std::vector<uint32_t> pages;
  for (const auto& s : dev.Sent(0xB4))
    if (Be16(s.cdb.data() + 7) == 4) pages.push_back(Be32(s.cdb.data() + 2) - cfg);
  std::vector<uint32_t> want = {1};
  for (uint32_t q = 11; q <= 30; ++q)
    if (2 * q - 14 + 1 != record) want.push_back(2 * q - 14 + 1);
  EXPECT_EQ(pages, want);
  ASSERT_EQ(record % 2, 1u);
  EXPECT_EQ(Written(cfg + record), ImagePage(record, 512));
  std::vector<uint32_t> copy;
  for (const auto& s : dev.Sent(0xB4))
    if (Be16(s.cdb.data() + 7) == 3) copy.push_back(Be32(s.cdb.data() + 2) - second);
  ASSERT_EQ(copy.size(), 15u);
  EXPECT_EQ(copy.front(), 1u);
  EXPECT_EQ(copy.back(), 29u);

  // 21 code sectors would put image page 7 where image page 0 lies, 18
  // image page 6 before the block.
  for (uint32_t sectors : {18u, 21u, 22u}) {
    Probe q;
    PortRecord g = r;
    ASSERT_EQ(q.CreateImage(&g), 1);
    ASSERT_EQ(q.Table().Init(&g), 1);
    ASSERT_EQ(q.FindCFGBlock(dev.handle, &g, 0), 1);
    q.SetCodeSectors(sectors);
    EXPECT_EQ(q.WriteCfgPages(&g), sectors == 22 ? 1 : 0) << sectors;
  }
}

// A page that reads back otherwise switches the logic back on and fails.
TEST_F(WriteCfgTest, AReadBackDifferenceSwitchesBackAndFails) {
  Prepare(1, 4);
  dev.corrupt = 14;
  EXPECT_EQ(p.WriteCfg(nullptr, &r), 0);
  const auto trace = Trace();
  ASSERT_GE(trace.size(), 2u);
  EXPECT_EQ(trace[trace.size() - 2], At(0xB3, 14, 4));
  EXPECT_EQ(trace.back(), "D5:1");

  Prepare(0, 4);
  dev.corrupt = second + 32;  // the second run of the code-copy block
  EXPECT_EQ(p.WriteCfg(nullptr, &r), 0);
  EXPECT_EQ(Trace().back(), "D5:1");
  EXPECT_TRUE(dev.Sent(0xA2).empty());
}

// Family 0: both blocks in runs of 128 sectors (32 pages), each read back
// whole; the code copy 3 sectors a page as the boot record says; the
// password sector; the table into controller RAM.
TEST_F(WriteCfgTest, FamilyZeroWritesRunsOf32Pages) {
  Prepare(0, 4);
  ASSERT_EQ(p.WriteCfg(nullptr, &r), 1);
  const std::vector<std::string> want = {"D5:0",           "B7",
                                         "B0:0",           At(0xB4, 0, 128),
                                         At(0xB3, 0, 128), At(0xB4, 32, 128),
                                         At(0xB3, 32, 128), At(0xB4, 64, 128),
                                         At(0xB3, 64, 128), At(0xB4, 96, 128),
                                         At(0xB3, 96, 128), "D5:1",
                                         At(0xB4, 128, 1), "A3",
                                         "A2"};
  EXPECT_EQ(Trace(), want);
  EXPECT_EQ(Written(0), std::vector<uint8_t>(p.Image(), p.Image() + 65536));
  EXPECT_EQ(Written(32), std::vector<uint8_t>(p.Image() + 65536, p.Image() + 131072));
  const std::vector<uint8_t> copy = Written(64);
  ASSERT_EQ(copy.size(), 65536u);
  for (uint32_t j = 0; j < 15; ++j) {
    const auto page = copy.begin() + j * 2048;
    EXPECT_TRUE(std::equal(page, page + 1536, code.begin() + j * 1536)) << j;
    EXPECT_EQ(std::vector<uint8_t>(page + 1536, page + 2048), std::vector<uint8_t>(512, 0)) << j;
  }
  EXPECT_EQ(std::vector<uint8_t>(copy.begin() + 15 * 2048, copy.end()), std::vector<uint8_t>(65536 - 15 * 2048, 0));
  EXPECT_EQ(Written(96), std::vector<uint8_t>(65536, 0));
  const auto log = dev.Disks().Log();
  EXPECT_TRUE(CdbIs(log[3], "B4 00 00 00 00 00 00 00 80", 16));
  EXPECT_TRUE(CdbIs(log[13], "A3 00 00 00 02 3C 00 01", 16));
  EXPECT_TRUE(CdbIs(log[14], "A2 00 00 00 02 3C 00 01", 16));
}

// Family 0 puts the first 501 table bytes over the table in RAM, with the
// read-only marks of the areas the disk stage writes cleared.
TEST_F(WriteCfgTest, ParamsIntoRamByDiskType) {
  for (uint32_t type : {0u, 1u, 2u, 3u}) {
    UnitDevice fresh;
    std::fill(fresh.ram.begin() + 572, fresh.ram.begin() + 1084, 0xAB);
    Probe q;
    for (int i = 0; i < 501; ++i) q.Param()[i] = uint8_t(i % 7 + 1);
    std::memset(q.Param() + 89, 8, 4);
    PortRecord g = Geometry(1, 64, 64);
    g.diskType = type;
    ASSERT_EQ(q.WriteParamsToRAM(fresh.handle, &g), 1);
    const uint8_t* t = fresh.ram.data() + 572;
    const bool firstTwo = type == 0 || type == 3;
    EXPECT_EQ(std::vector<uint8_t>(t + 89, t + 93),
              firstTwo ? (std::vector<uint8_t>{0, 0, 8, 8}) : (std::vector<uint8_t>{8, 0, 0, 8}))
        << type;
    EXPECT_EQ(t[0], 1);
    EXPECT_EQ(t[500], 500 % 7 + 1);
    EXPECT_EQ(t[501], 0xAB);
    EXPECT_EQ(t[511], 0xAB);
  }
  UnitDevice failing;
  failing.failOpcode = 0xA3;
  failing.failAt = 1;
  PortRecord g = Geometry(1, 64, 64);
  EXPECT_EQ(Probe().WriteParamsToRAM(failing.handle, &g), 0);
  EXPECT_TRUE(failing.Sent(0xA2).empty());
}

// The erases name each block on its own chip: the password block may lie on
// another chip than the configuration.
TEST_F(WriteCfgTest, EachBlockIsErasedOnItsOwnChip) {
  r = Geometry(2, 64, 64, 4);
  r.hDevice = dev.handle;
  r.controllerFamily = 1;
  r.eccMode = 2;
  ASSERT_EQ(p.CreateImage(&r), 1);
  ASSERT_EQ(p.Table().Init(&r), 1);
  // Chip 0 keeps block 0 only; chip 1 blocks 5 and 12: candidate 10 (page
  // 351) lies in block 5, and 12 is the first good block from index 10 on.
  for (uint32_t b = 0; b < 64; ++b) *p.Table().GetLevelRow(0, b) = b == 0 ? 0 : 9;
  for (uint32_t b = 0; b < 64; ++b) *p.Table().GetLevelRow(1, b) = b == 5 || b == 12 ? 0 : 9;
  ASSERT_EQ(p.ReservePasswordBlock(&r, 0), 1);
  ASSERT_EQ(p.GetPasswordSectorAddress(), 0u);
  ASSERT_EQ(p.FindCFGBlock(dev.handle, &r, 0), 1);
  ASSERT_EQ(p.Table().GetCfgAddress() >> 24, 1u);
  ASSERT_EQ(p.SetBadTBAddr(0), 1);
  p.SetCodeSectors(45);
  ASSERT_EQ(p.SetBootConfig(45, 0), 1);
  dev.Disks().ClearLog();
  ASSERT_EQ(p.WriteCfg(nullptr, &r), 1);
  const auto b0 = dev.Sent(0xB0);
  ASSERT_EQ(b0.size(), 3u);
  EXPECT_TRUE(CdbIs(b0[0], "B0 01 01 00 01 40 01", 16));  // block 5 of chip 1
  EXPECT_TRUE(CdbIs(b0[1], "B0 01 01 00 03 00 01", 16));  // block 12 of chip 1
  EXPECT_TRUE(CdbIs(b0[2], "B0 01 00 00 00 00 00", 16));  // block 0 of chip 0
  const auto b4 = dev.Sent(0xB4);
  EXPECT_TRUE(CdbIs(b4.back(), "B4 00 00 00 00 00 00 00 01", 16));
}

}  // namespace
