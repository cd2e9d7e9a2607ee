// A configuration an earlier production left on the device: the boot-record
// search and the reload of its addresses and bitmap, on a scripted disk that
// serves a fixture image.
#include <gtest/gtest.h>

#include <map>

#include "firstfamily/tests/firstfamily_testutil.h"
#include "production/des_c.h"

namespace {

using namespace fftest;
using platform::ScriptedDisks;

constexpr uint32_t kPage = 2048;  // a page of 4 sectors

std::vector<uint8_t> BootRecord(uint32_t codeCopyPage) {
  std::vector<uint8_t> r(kPage, 0);
  const uint8_t head[] = {0x8A, 0xE3, 0x9C, 0x3B, 0x20, 0x07, 0x05, 0x01, 0xFF, 0xFF};
  std::copy(head, head + sizeof head, r.begin());
  r[16] = 1;
  r[17] = 5;
  PutBe32(r.data() + 18, codeCopyPage);
  for (int i = 0; i < 52; ++i) r[52] ^= r[i];
  return r;
}

// Pages of chip 0 by address; B3 reads of several pages run on from page to page.
class FlashPages {
 public:
  std::map<uint32_t, std::vector<uint8_t>> pages;
  uint32_t reads = 0;
  int failAt = 0;  // the n-th B3 fails

  explicit FlashPages(UnitDevice& dev) {
    dev.Disks().SetResponder([this](const ScriptedDisks::Sent& s) { return Answer(s); });
  }
  uint32_t baAnswer = CBadTableImage::kNone;
  std::vector<uint32_t> readPages;

 private:
  ScriptedDisks::Reply Answer(const ScriptedDisks::Sent& s) {
    if (s.cdb[0] == 0xBA) {
      const uint32_t a = baAnswer;
      return ScriptedDisks::Ok({uint8_t(a), uint8_t(a >> 8), uint8_t(a >> 16), uint8_t(a >> 24)});
    }
    if (s.cdb[0] == 0xEC) return ScriptedDisks::Ok();
    if (s.cdb[0] != 0xB3 || s.cdb[6] != s.cdb[2]) return ScriptedDisks::Sense(5, 0x24, 0);
    if (int(++reads) == failAt) return ScriptedDisks::Sense(3, 0x11, 0);
    const uint32_t page = Be32(s.cdb.data() + 2);
    readPages.push_back(page);
    std::vector<uint8_t> out(s.dataLen, 0);
    for (uint32_t at = 0; at < s.dataLen; at += kPage) {
      const auto it = pages.find(page + at / kPage);
      if (it != pages.end()) std::copy(it->second.begin(), it->second.end(), out.begin() + at);
    }
    return ScriptedDisks::Ok(out);
  }
};

TEST(OldBootRecord, FirstHitChipByChip) {
  UnitDevice dev;
  FlashPages flash(dev);
  PortRecord g = Geometry(2, 64, 128);  // 8192 pages: candidates 0..255 lie on a chip
  g.hDevice = dev.handle;
  CBadTableImage t;
  uint32_t found = 0;

  ASSERT_EQ(t.FindOldBootRecord(&g, &found), 1);
  EXPECT_EQ(found, CBadTableImage::kNone);
  EXPECT_EQ(flash.reads, 512u);  // 256 candidates on each chip; none past its end

  // Chip 1, candidate 6 (223): its 128-page block starts at page 128.
  flash.pages[1u << 24 | 223] = BootRecord(0x1234);
  flash.reads = 0;
  ASSERT_EQ(t.FindOldBootRecord(&g, &found), 1);
  EXPECT_EQ(found, 128u);
  EXPECT_EQ(flash.reads, 256u + 7);
  EXPECT_EQ(t.GetSecondPageAddress(), 0x1234u);
  // A record in block 0 is a hit at page 0, not a failure.
  flash.pages[31] = BootRecord(0x99);
  ASSERT_EQ(t.FindOldBootRecord(&g, &found), 1);
  EXPECT_EQ(found, 0u);
  // A damaged check byte is no record.
  flash.pages[31][52] ^= 1;
  ASSERT_EQ(t.FindOldBootRecord(&g, &found), 1);
  EXPECT_EQ(found, 128u);

  flash.reads = 0;
  flash.failAt = 3;
  found = 7;
  EXPECT_EQ(t.FindOldBootRecord(&g, &found), 0);
  EXPECT_EQ(flash.reads, 3u);

  // A block starting past page 0xFFFF is reported as none, its start kept.
  PortRecord big = Geometry(1, 2048, 64);
  big.hDevice = dev.handle;
  flash.failAt = 0;
  flash.pages.clear();
  flash.pages[71807] = BootRecord(0x5);  // candidate 1200 = 49279 + 176 x 128
  ASSERT_EQ(t.GetCandidatePage(1200), 71807u);
  ASSERT_EQ(t.FindOldBootRecord(&big, &found), 1);
  EXPECT_EQ(found, CBadTableImage::kNone);
  EXPECT_EQ(t.GetOldCfgFirstPage(), 71744u);
}

// The configuration of block 7 of a 64-page chip: its image (head ciphered
// under its own key, parameter table, boot record on page 31, good-block
// bitmap at 0x7800), its code copy in block 8 and the serial inside it.
class OldConfig : public ::testing::Test {
 protected:
  OldConfig() : flash(dev) {
    g = Geometry(1, 512, 64);
    g.hDevice = dev.handle;
    g.reserveBadBlockTable = 1;
    g.controllerType = 2;
    std::vector<uint8_t> image(64 * kPage, 0);
    for (int i = 0; i < 264; ++i) image[i] = uint8_t(i * 37 + 11);
    DES_C des;
    des.Run(image.data() + 264, image.data() + 16, 248, image.data(), 16, false);
    uint8_t* table = image.data() + 2620;
    PutBe32(table + 101, 7 * 64 + 14);  // the table address: configuration block + 14
    PutBe32(table + 144, 9 * 64);       // password block 9
    PutBe32(table + 148, 20 * 64);      // reserved run: blocks 20, 21, 22
    table[152] = 3;
    const std::vector<uint8_t> record = BootRecord(8 * 64);
    std::copy(record.begin(), record.end(), image.begin() + 31 * kPage);
    // Blocks 0..99 good but 50; the old configuration's own blocks are not
    // in its bitmap.
    for (uint32_t b = 0; b < 100; ++b) {
      const bool used = b == 7 || b == 8 || b == 9 || (b >= 20 && b <= 22);
      if (!used && b != 50) image[0x7800 + b / 8] |= uint8_t(1u << (b % 8));
    }
    for (uint32_t k = 0; k < 64; ++k)
      flash.pages[7 * 64 + k].assign(image.begin() + k * kPage, image.begin() + (k + 1) * kPage);
    std::vector<uint8_t> copy(kPage, 0);
    std::memcpy(copy.data() + 685, "OLDSERIAL0123456", 16);
    flash.pages[8 * 64] = copy;
    EXPECT_EQ(t.Init(&g), 1);
    for (uint32_t b = 0; b < 512; ++b) *t.GetLevelRow(0, b) = 3;
  }
  void ExpectReloaded() {
    EXPECT_EQ(t.GetOldCfgAddress(), 7u * 64 + 14);
    EXPECT_EQ(t.GetOldPasswordPage(), 9u * 64);
    EXPECT_EQ(t.GetOldRunStart(), 20u * 64);
    EXPECT_EQ(t.GetOldRunLength(), 3);
    EXPECT_EQ(t.GetOldSecondPage(), 8u * 64);
    for (uint32_t b = 0; b < 512; ++b)
      EXPECT_EQ(*t.GetLevelRow(0, b), b < 100 && b != 50 ? 0 : 239) << b;
  }

  UnitDevice dev;
  FlashPages flash;
  PortRecord g{};
  CBadTableImage t;
};

// Type 2 asks the device where the configuration is (page 479 = block 7,
// page 31), reads its block in 128-sector pieces from every 32nd page.
TEST_F(OldConfig, ReloadsFromWhereTheDeviceSaysItIs) {
  flash.baAnswer = 7 * 64 + 31;
  ASSERT_EQ(t.LoadOldConfig(&g), 1);
  ExpectReloaded();
  EXPECT_EQ(flash.readPages, (std::vector<uint32_t>{448, 480}));
  EXPECT_EQ(dev.Sent(0xB3)[0].dataLen, 128u * 512);
}

// Another type searches the candidates (candidate 14 = page 479), and the
// serial is kept from the code copy the record names.
TEST_F(OldConfig, ReloadsFromTheSearchAndKeepsTheSerial) {
  g.controllerType = 1;
  g.controllerFamily = 0;
  g.createSnType = 3;
  ASSERT_EQ(t.LoadOldConfig(&g), 1);
  ExpectReloaded();
  EXPECT_EQ(std::string(g.usbSerial, 16), "OLDSERIAL0123456");
  EXPECT_EQ(dev.Sent(0xBA).size(), 0u);
}

TEST_F(OldConfig, AChangedHeadOrAFailedReadLoadsNothing) {
  flash.baAnswer = 7 * 64 + 31;
  flash.pages[7 * 64][300] ^= 0x40;
  EXPECT_EQ(t.LoadOldConfig(&g), 0);
  EXPECT_EQ(*t.GetLevelRow(0, 0), 3);

  flash.pages[7 * 64][300] ^= 0x40;
  flash.reads = 0;
  flash.failAt = 2;
  CBadTableImage fresh;
  ASSERT_EQ(fresh.Init(&g), 1);
  EXPECT_EQ(fresh.LoadOldConfig(&g), 0);

  flash.baAnswer = CBadTableImage::kNone;  // and no record anywhere
  flash.pages.clear();
  flash.failAt = 0;
  CBadTableImage none;
  ASSERT_EQ(none.Init(&g), 1);
  EXPECT_EQ(none.LoadOldConfig(&g), 0);
}

}  // namespace
