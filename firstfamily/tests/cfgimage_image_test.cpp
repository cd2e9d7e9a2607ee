// The configuration image's layout: the geometries it takes, the code in it,
// the enciphered head, the boot record and the level copies.
#include <gtest/gtest.h>

#include "firstfamily/tests/firstfamily_testutil.h"
#include "production/des_c.h"

namespace {

using namespace fftest;

std::vector<uint8_t> Bytes(const uint8_t* p, size_t n) { return std::vector<uint8_t>(p, p + n); }

std::vector<uint8_t> Hex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

PortRecord Family(int8_t family, uint32_t pages, uint32_t spp, uint8_t halfPage = 0) {
  PortRecord g = Geometry(1, 64, pages, spp);
  g.controllerFamily = family;
  g.halfPageMode = halfPage;
  return g;
}

// The writers address image pages up to 30 (2 x 30 - 14 + 1 with half pages);
// family 0 writes runs of 32 pages of 4 sectors; family 1 writes 4-sector
// image pages into pages of 4 sectors or more, or one sector a page.
TEST(ConfigImage, GeometriesTheBlockCanHold) {
  const struct {
    PortRecord g;
    uint32_t sectors;  // 0: refused
  } cases[] = {
      {Family(1, 31, 4), 0},     {Family(1, 32, 4), 256},    {Family(1, 32, 4, 1), 0},
      {Family(1, 48, 4, 2), 384}, {Family(1, 64, 2), 0},     {Family(1, 64, 3), 0},
      {Family(1, 64, 1), 512},   {Family(1, 128, 8), 1024},  {Family(1, 64, 16), 512},
      {Family(0, 64, 4), 512},   {Family(0, 64, 8), 0},      {Family(0, 48, 4), 0},
      {Family(0, 96, 4), 768},   {Family(1, 512, 4), 0},
  };
  for (const auto& c : cases) {
    Probe p;
    EXPECT_EQ(p.CreateImage(&c.g), c.sectors ? 1 : 0)
        << int(c.g.controllerFamily) << " " << c.g.pageOfBlock << " " << c.g.sectorsPerPage;
    EXPECT_EQ(p.ImageSectors(), c.sectors);
  }
}

TEST(ConfigImage, CarriesAtMost39SectorsOfCode) {
  Probe p;
  const PortRecord g = Family(1, 64, 4);
  EXPECT_EQ(p.SetXRAMCode(), 0);
  ASSERT_EQ(p.CreateImage(&g), 1);
  for (uint32_t i = 0; i < 32768; ++i) p.Code()[i] = uint8_t(i / 512 + 1);
  p.SetCodeSectors(45);
  ASSERT_EQ(p.SetXRAMCode(), 1);
  EXPECT_EQ(p.Image()[2047], 0);
  EXPECT_EQ(p.Image()[2048], 1);
  EXPECT_EQ(p.Image()[2048 + 39 * 512 - 1], 39);
  EXPECT_EQ(p.Image()[2048 + 39 * 512], 0);
  // CopyCodeFromImage gives the same 39 back.
  std::fill(p.Code().begin(), p.Code().end(), 0);
  ASSERT_EQ(p.CopyCodeFromImage(), 1);
  EXPECT_EQ(p.Code()[39 * 512 - 1], 39);
  EXPECT_EQ(p.Code()[39 * 512], 0);
}

// With the GUIDs chosen so that the head's key is "Secret-Pass-0123" and its
// first 24 bytes "Secret-Pass-0123456789AB", its first three enciphered
// blocks are the password-sector vector worked out independently for the
// cipher's tests.
TEST(ConfigImage, HeadEnciphersBytes16To263UnderTheirKey) {
  QueuedGuids guids;
  const std::string text = "Secret-Pass-0123Secret-Pass-0123456789AB";
  for (uint32_t i = 0; i < CCfgImage::kGuids; ++i) {
    std::vector<uint8_t> g(16);
    for (uint32_t k = 0; k < 16; ++k)
      g[k] = 16 * i + k < text.size() ? uint8_t(text[16 * i + k]) : uint8_t(i * 16 + k);
    guids.queue.push_back(g);
  }
  Probe p;
  EXPECT_EQ(p.EncryptConfigtableHead(), 0);  // no image
  const PortRecord g = Family(1, 64, 4);
  ASSERT_EQ(p.CreateImage(&g), 1);
  ASSERT_EQ(p.EncryptConfigtableHead(), 1);
  const uint8_t* head = p.Image();
  EXPECT_EQ(Bytes(head, 40), std::vector<uint8_t>(text.begin(), text.end()));
  EXPECT_EQ(head[263], 16 * 16 + 7 - 256);  // the 17th GUID's byte 7, the last plain one
  EXPECT_EQ(Bytes(head + 264, 24), Hex("54ACE24218194C8A651C29CCDEC3A51517218D081173F7A2"));
  EXPECT_EQ(head[512], 0);
  std::vector<uint8_t> plain(248);
  DES_C des;
  ASSERT_EQ(des.Run(plain.data(), head + 264, 248, head, 16, true), 1);
  EXPECT_EQ(plain, Bytes(head + 16, 248));

  Probe noGuid;  // the queue is empty now
  ASSERT_EQ(noGuid.CreateImage(&g), 1);
  EXPECT_EQ(noGuid.EncryptConfigtableHead(), 0);
}

// A configuration block at candidate 31 (block 0, page 31) and its code copy
// in block 1 (page 64) of 64-page blocks.
void PlaceBlocks(Probe& p, PortRecord g) {
  g.halfPageMode = 0;
  ASSERT_EQ(p.Table().Init(&g), 1);
  ASSERT_EQ(p.FindCFGBlock(platform::kNoDisk, &g, 0), 1);
  ASSERT_EQ(p.Table().GetCfgPageInBlock(), 31u);
  ASSERT_EQ(p.Table().GetSecondPageAddress(), 64u);
}

TEST(ConfigImage, BootRecordOf45CodeSectors) {
  for (uint8_t half : {0, 1, 2}) {
    Probe p;
    PortRecord g = Family(1, 64, 4, half);
    ASSERT_EQ(p.CreateImage(&g), 1);
    EXPECT_EQ(p.SetBootConfig(45, half), 0);  // no code copy placed yet
    PlaceBlocks(p, g);
    std::fill(p.Code().begin(), p.Code().end(), 0);
    p.Code()[100] = 0x5A;
    p.Code()[45 * 512 - 1] = 0x0F;
    p.Code()[45 * 512] = 0xFF;  // past the code: not counted
    p.SetCodeSectors(45);
    ASSERT_EQ(p.SetBootConfig(45, half), 1);

    std::vector<uint8_t> want = {0x8A, 0xE3, 0x9C, 0x3B, 0x20, 0x07, 0x05, 0x01, 0xFF, 0xFF, 0, 0,
                                 0,    0,    0,    0,    1,    45,   0,    0,    0,    uint8_t(64 + (half == 1))};
    want.resize(53, 0);
    std::fill(want.begin() + 22, want.begin() + 34, 0xFF);
    want[40] = 15;  // (45 + 2) / 3 pages
    want[41] = 3;
    want[42] = half ? 2 : 1;
    want[50] = 0x5A ^ 0x0F;
    for (int i = 0; i < 52; ++i) want[52] ^= want[i];
    EXPECT_EQ(Bytes(p.Image() + 31 * 2048, 53), want) << int(half);
    EXPECT_EQ(p.Image()[31 * 2048 + 53], 0);
  }

  // One sector a page: the copy one sector a page from the block's fifth page.
  Probe p;
  PortRecord g = Family(1, 64, 1);
  ASSERT_EQ(p.CreateImage(&g), 1);
  PlaceBlocks(p, g);
  p.SetCodeSectors(45);
  ASSERT_EQ(p.SetBootConfig(45, 0), 1);
  const uint8_t* r = p.Image() + 31 * 2048;
  EXPECT_EQ(Be32(r + 18), 68u);
  EXPECT_EQ(Bytes(r + 40, 3), (std::vector<uint8_t>{45, 1, 1}));
}

// Level rows: chips 0..2 from 0x10000 in steps of 0x4000 and chip 3's halves
// at 0x1C000 and 0xD800, later over earlier, never past the image (32 pages:
// 0x20000 bytes).
TEST(ConfigImage, LevelCopiesStayInsideTheImage) {
  Probe p;
  PortRecord g = Geometry(4, 65536, 32, 4);
  g.controllerFamily = 1;
  ASSERT_EQ(p.CreateImage(&g), 1);
  EXPECT_EQ(p.CopyLevelsToImage(&g), 0);  // no level table yet
  ASSERT_EQ(p.Table().AllocTables(), 1);
  auto level = [](uint32_t c, uint32_t b) { return uint8_t((c + 1) * 37 + b * 7 + b / 251); };
  for (uint32_t c = 0; c < 4; ++c)
    for (uint32_t b = 0; b < 65536; ++b) *p.Table().GetLevelRow(c, b) = level(c, b);
  ASSERT_EQ(p.CopyLevelsToImage(&g), 1);
  const uint8_t* img = p.Image();
  EXPECT_EQ(img[0xD7FF], 0);
  EXPECT_EQ(img[0xD800], level(3, 0x8000));
  EXPECT_EQ(img[0x157FF], level(3, 0xFFFF));
  EXPECT_EQ(img[0x15800], level(1, 0x1800));
  EXPECT_EQ(img[0x17FFF], level(1, 0x3FFF));
  EXPECT_EQ(img[0x18000], level(2, 0));
  EXPECT_EQ(img[0x1C000], level(3, 0));
  EXPECT_EQ(img[0x1FFFF], level(3, 0x3FFF));

  // Two chips: chip 1 over chip 0 from 0x14000.
  Probe two;
  g.chipsNum = 2;
  g.pageOfBlock = 64;
  ASSERT_EQ(two.CreateImage(&g), 1);
  ASSERT_EQ(two.Table().AllocTables(), 1);
  for (uint32_t b = 0; b < 65536; ++b) *two.Table().GetLevelRow(0, b) = level(0, b);
  for (uint32_t b = 0; b < 65536; ++b) *two.Table().GetLevelRow(1, b) = level(1, b);
  ASSERT_EQ(two.CopyLevelsToImage(&g), 1);
  EXPECT_EQ(two.Image()[0x13FFF], level(0, 0x3FFF));
  EXPECT_EQ(two.Image()[0x14000], level(1, 0));
  EXPECT_EQ(two.Image()[0x23FFF], level(1, 0xFFFF));
  EXPECT_EQ(two.Image()[0x24000], 0);
}

}  // namespace
