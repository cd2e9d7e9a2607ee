// The configuration image's set-up pieces and the code download into
// controller RAM, on a scripted disk.
#include <gtest/gtest.h>

#include "device/tests/devicetest_util.h"
#include "firstfamily/tests/firstfamily_testutil.h"

namespace {

using namespace fftest;
using devtest::CdbIs;

TEST(CfgImage, ImageAndCodeCopies) {
  Probe p;
  const PortRecord g = Geometry(1, 1024, 64);
  ASSERT_EQ(p.CreateImage(&g), 1);
  EXPECT_EQ(p.ImageSectors(), 512u);
  EXPECT_EQ(p.Image()[512 * 512 - 1], 0);
  const PortRecord none = Geometry(1, 1024, 0);
  EXPECT_EQ(Probe().CreateImage(&none), 0);

  // 45 sectors of code: the image carries 39 of them.
  for (uint32_t i = 0; i < 512 * 512; ++i) p.Image()[i] = uint8_t(i / 512);
  // The 0xEE fill marks code bytes that the copy leaves alone.
  std::fill(p.Code().begin(), p.Code().end(), 0xEE);
  p.SetCodeSectors(45);
  ASSERT_EQ(p.CopyCodeFromImage(), 1);
  // The copy starts at image sector 4, and only 39 of the 45 sectors come from the image, covering
  // image sectors 4..42. So the last copied byte reads 42, and byte 39 * 512 still holds 0xEE.
  EXPECT_EQ(p.Code()[0], 4);                 // image sector 4 = image byte 2048
  EXPECT_EQ(p.Code()[39 * 512 - 1], 42);
  EXPECT_EQ(p.Code()[39 * 512], 0xEE);

  // Bytes 88 and 93 guard both ends: ClearAreaFlags zeroes only 89..92.
  p.Param()[88] = p.Param()[93] = 9;
  ASSERT_EQ(p.ClearAreaFlags(), 1);
  EXPECT_EQ(p.Param()[88], 9);
  for (int i = 89; i <= 92; ++i) EXPECT_EQ(p.Param()[i], 0) << i;
  EXPECT_EQ(p.Param()[93], 9);

  // Once the image is freed, copying from it returns 0.
  ASSERT_EQ(p.FreeImage(), 1);
  EXPECT_EQ(p.Image(), nullptr);
  EXPECT_EQ(p.CopyCodeFromImage(), 0);
}

class Download : public ::testing::Test {
 protected:
  Download() {
    // The pattern i * 7 + 1 gives neighbouring bytes different values, so a shifted or truncated
    // transfer shows up. Three code sectors are 1536 bytes.
    for (uint32_t i = 0; i < 32768; ++i) p.Code()[i] = uint8_t(i * 7 + 1);
    p.SetCodeSectors(3);
  }
  // Opcodes gives the first CDB byte of each logged command, in the order sent.
  std::vector<uint8_t> Opcodes() {
    std::vector<uint8_t> ops;
    for (const auto& s : dev.Disks().Log()) ops.push_back(s.cdb[0]);
    return ops;
  }
  UnitDevice dev;
  Probe p;
};

// Byte 560 cleared in the code itself, the compare decides, the code is
// started and its identification read.
TEST_F(Download, ToRamClearsByte560AndReadsTheIdentification) {
  ASSERT_EQ(p.DownloadXRAMToRAM(dev.handle, 1), 1);
  EXPECT_EQ(p.Code()[560], 0);
  const auto log = dev.Disks().Log();
  ASSERT_EQ(log.size(), 5u);
  EXPECT_TRUE(CdbIs(log[0], "A4 00 00 00 00 00 00 00 00 00 00 00 00 00 05 00", 16));
  EXPECT_TRUE(CdbIs(log[1], "A2 00 00 00 00 00 00 03 00 00 00 00", 12));
  EXPECT_EQ(log[1].data, std::vector<uint8_t>(p.Code().begin(), p.Code().begin() + 1536));
  EXPECT_TRUE(CdbIs(log[2], "A3 00 00 00 00 00 00 03 00 00 00 00", 12));
  EXPECT_TRUE(CdbIs(log[3], "A4 00 00 00 00 00 00 00 01", 16));
  EXPECT_TRUE(CdbIs(log[4], "A1", 12));

  // A failed command does not count; a read-back that differs does, and the
  // code is not started.
  dev.Disks().ClearLog();
  // The first 0xA4 fails, yet the download still returns 1.
  dev.failOpcode = 0xA4;
  dev.failAt = 1;
  EXPECT_EQ(p.DownloadXRAMToRAM(dev.handle, 1), 1);
  dev.Disks().ClearLog();
  dev.failOpcode = 0xA3;
  dev.failAt = 1;
  // When the 0xA3 read-back fails, the result is 0 and the log stops after A4, A2, A3, with no
  // final A4.
  EXPECT_EQ(p.DownloadXRAMToRAM(dev.handle, 1), 0);
  EXPECT_EQ(Opcodes(), (std::vector<uint8_t>{0xA4, 0xA2, 0xA3}));
}

TEST_F(Download, CheckedKeepsByte560AndStopsAtTheFirstFailure) {
  p.Code()[560] = 0x5C;
  ASSERT_EQ(p.DownloadXRAMChecked(dev.handle, 1), 1);
  EXPECT_EQ(Opcodes(), (std::vector<uint8_t>{0xA4, 0xA2, 0xA3, 0xA4}));
  EXPECT_EQ(dev.Disks().Log()[1].data[560], 0x5C);
  EXPECT_EQ(dev.ram[560], 0x5C);

  const struct {
    uint8_t opcode;
    uint32_t nth;
    size_t sent;
  } fails[] = {{0xA4, 1, 1}, {0xA2, 1, 2}, {0xA3, 1, 3}, {0xA4, 2, 4}};
  for (const auto& f : fails) {
    UnitDevice fresh;
    fresh.failOpcode = f.opcode;
    fresh.failAt = f.nth;
    EXPECT_EQ(p.DownloadXRAMChecked(fresh.handle, 1), 0) << int(f.opcode) << " " << f.nth;
    EXPECT_EQ(fresh.Disks().Log().size(), f.sent);
  }
  // Zero code sectors is refused, and so is 65: the code buffer holds 32768 bytes, which is 64
  // sectors.
  p.SetCodeSectors(0);
  EXPECT_EQ(p.DownloadXRAMChecked(dev.handle, 1), 0);
  p.SetCodeSectors(65);
  EXPECT_EQ(p.DownloadXRAMChecked(dev.handle, 1), 0);
}

}  // namespace
