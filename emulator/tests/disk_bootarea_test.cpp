// Boot from flash of system areas written from the wire the way the host's
// table step writes them: the types 1/2 code groups and the boot-record copy
// of the large record.
#include <gtest/gtest.h>

#include "emulator/tests/disk_testutil.h"

namespace {

using namespace disktest;
using emulator::ControllerState;

constexpr uint32_t kR = 16, kSpp = 4, kBlocks = 64;

uint8_t Xor(const uint8_t* p, size_t n) {
  uint8_t x = 0;
  while (n--) x ^= *p++;
  return x;
}
void PutBe32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
  for (int k = 0; k < 4; ++k) v[at + k] = uint8_t(x >> (24 - 8 * k));
}

uint8_t Erase(VirtualDisk& d, uint32_t chip, uint32_t block) {
  std::vector<uint8_t> st(1);
  EXPECT_TRUE(In(d, Cdb(0xB0).Set(1, 1).Be32(2, block * kR).Set(6, uint8_t(chip)), st).Good());
  return st[0];
}

// WriteSectors (0xB4) then ReadSectors (0xB3) and compare, as the host's
// verified page write does; false when the write, the read or the compare fails.
bool WriteVerified(VirtualDisk& d, uint32_t chip, uint32_t page, uint32_t column,
                   std::vector<uint8_t> data) {
  const size_t length = data.size();
  data.resize((length + 511) / 512 * 512, 0x5A);
  const uint32_t n = uint32_t(data.size() / 512);
  if (!Out(d, Cdb(0xB4).Be32(2, page).Set(6, uint8_t(chip)).Be16(7, n).Be32(9, column), data).Good())
    return false;
  std::vector<uint8_t> back(data.size());
  if (!In(d, Cdb(0xB3).Be32(2, page).Set(6, uint8_t(chip)).Be16(7, n).Be32(9, column), back).Good())
    return false;
  return std::equal(data.begin(), data.begin() + long(length), back.begin());
}

std::vector<uint8_t> Head(uint32_t recordBytes, uint32_t sectors) {
  std::vector<uint8_t> r(recordBytes, 0);
  const uint8_t head[] = {0x8A, 0xE3, 0x9C, 0x3B, 0x20, 0x07, 0x05, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 1};
  std::copy(head, head + sizeof head, r.begin());
  r[17] = uint8_t(sectors);
  return r;
}

// Types 1/2 with the scan the host runs first: the ROM must assemble the code
// from two groups, taking each page position from a group whose page reads.
TEST(DiskBootArea, Types12CodeGroupsCoverEachOthersBadPages) {
  auto c = SmallConfig(1);
  c.chips = 1;
  c.strictFlashBoot = true;
  c.errors.weakPagePermille = 120;
  c.errors.weakPageErrors = 40;
  c.seed = 5;
  VirtualDisk d(c);
  ASSERT_TRUE(Download(d, ScanImage("HGFEDCBAKR3301V1")));
  ASSERT_TRUE(Send(d, Cdb(0xB9).Set(1, kSpp).Be16(2, kR).Be16(9, kBlocks).Be16(11, kR)).Good());
  ASSERT_TRUE(Send(d, Cdb(0xEC, 12).Set(1, 3).Set(6, 1).Set(7, 0x81)).Good());
  ASSERT_TRUE(Out(d, Cdb(0xA2, 12).Set(1, 'Z').Be32(2, 512), std::vector<uint8_t>(512, 0)).Good());
  // Scan blocks 1..40 with a zero key: a page is bad past the ROM's correction.
  std::vector<std::vector<bool>> bad(kBlocks, std::vector<bool>(kR, true));
  for (uint32_t b = 1; b <= 40; ++b) {
    if (Erase(d, 0, b) != 0xE0) continue;
    ASSERT_TRUE(Send(d, Cdb(0xB1).Set(1, 1).Be32(2, b * kR).Set(6, 0x8F).Set(9, 0xAB).Set(10, 0xAB)
                            .Le16(11, 5)).Good());
    std::vector<uint8_t> res(kR);
    ASSERT_TRUE(In(d, Cdb(0xE2).Be32(2, b * kR).Be16(7, kR).Set(9, 0xAB).Set(10, 0xAB), res).Good());
    for (uint32_t p = 0; p < kR; ++p) bad[b][p] = res[p] > 15;
  }
  // m = 10 pages of 4 sectors hold the 40-sector code. The anchor is the first
  // good candidate (31, 63, ...); group 0 a block with a bad page in 0..9, group
  // 1 another block good wherever group 0 is bad.
  const uint32_t m = 10, S = 4, n = 40;
  uint32_t anchor = 31;
  while (bad[anchor / kR][anchor % kR]) anchor += 32;
  uint32_t g0 = 0, g1 = 0;
  for (uint32_t b = 2; b <= 40 && !g0; ++b) {
    if (b == anchor / kR) continue;
    int badCount = 0;
    for (uint32_t j = 0; j < m; ++j) badCount += bad[b][j];
    if (badCount > 0 && badCount < int(m)) g0 = b;
  }
  for (uint32_t b = 2; b <= 40 && g0 && !g1; ++b) {
    if (b == g0 || b == anchor / kR) continue;
    bool covers = true;
    for (uint32_t j = 0; j < m; ++j) covers = covers && !(bad[g0][j] && bad[b][j]);
    if (covers) g1 = b;
  }
  ASSERT_TRUE(g0 && g1) << "the seed gives no fitting blocks";

  auto code = ProductionImage({{0, 2048, 8}}, "KR3301V1COE", n);
  std::vector<uint8_t> rec = Head(53, n);
  PutBe32(rec, 18, g0 * kR);
  PutBe32(rec, 22, g1 * kR);
  PutBe32(rec, 26, 0xFFFFFFFF);
  PutBe32(rec, 30, 0xFFFFFFFF);
  rec[34] = m; rec[35] = S; rec[36] = 2;
  rec[50] = Xor(code.data(), n * 512);
  rec[51] = 1;
  rec[52] = Xor(rec.data(), 52);

  // The host's system-table step: EC for boot writes, erase, record, then the
  // groups page by page (a bad page's compare fails and is let pass).
  ASSERT_TRUE(Send(d, Cdb(0xEC, 12).Set(1, 3).Set(6, 1).Set(7, 0x81)).Good());
  ASSERT_EQ(Erase(d, 0, anchor / kR), 0xE0);
  ASSERT_TRUE(WriteVerified(d, 0, anchor, 0, rec));
  int failedCompares = 0;
  for (uint32_t g : {g0, g1}) {
    ASSERT_EQ(Erase(d, 0, g), 0xE0);
    for (uint32_t j = 0; j < m; ++j) {
      std::vector<uint8_t> page(code.begin() + j * S * 512, code.begin() + (j + 1) * S * 512);
      const bool ok = WriteVerified(d, 0, g * kR + j, 0, page);
      EXPECT_EQ(ok, !bad[g][j]) << "block " << g << " page " << j;
      failedCompares += !ok;
    }
  }
  EXPECT_GT(failedCompares, 0);
  d.PowerOn();
  EXPECT_EQ(d.State(), ControllerState::kProdFlash);
  std::vector<uint8_t> back(1536);
  ASSERT_TRUE(In(d, Cdb(0xA3).Be32(2, 561).Le16(7, 3), back).Good());
  EXPECT_TRUE(std::equal(back.begin(), back.end(), code.begin() + 561));
  EXPECT_EQ(A1(d).substr(0, 16), "KR3301V1COEA1000");

  // The same record naming group 0 alone cannot boot: one of its pages is unreadable.
  ASSERT_TRUE(Download(d, ScanImage("HGFEDCBAKR3301V1")));
  ASSERT_EQ(Erase(d, 0, anchor / kR), 0xE0);
  rec[36] = 1;
  PutBe32(rec, 22, 0xFFFFFFFF);
  rec[52] = Xor(rec.data(), 52);
  ASSERT_TRUE(WriteVerified(d, 0, anchor, 0, rec));
  d.PowerOn();
  EXPECT_EQ(d.State(), ControllerState::kRom);
}

// Types 3/4: the record names no code chip; the layout puts the code on chip 0
// when the anchor had to go to chip 1.
TEST(DiskBootArea, Types34CodeOnAnotherChipThanTheAnchor) {
  auto c = SmallConfig(3);
  c.strictFlashBoot = true;
  VirtualDisk d(c);
  ASSERT_TRUE(Download(d, ScanImage("HGFEDCBAKR3302V1")));
  const uint32_t n = 42, S = 3, pages = 14, step = 1;
  auto code = ProductionImage({{0, 2048, 8}}, "KR3302V1COE", n);
  std::vector<uint8_t> rec = Head(53, n);
  PutBe32(rec, 18, 4 * kR);
  for (int i = 0; i < 3; ++i) PutBe32(rec, 22 + 4 * i, 0xFFFFFFFF);
  rec[34] = pages; rec[35] = S; rec[36] = step;
  rec[50] = Xor(code.data(), n * 512);
  rec[51] = 1;
  rec[52] = Xor(rec.data(), 52);
  ASSERT_EQ(Erase(d, 1, 1), 0xE0);
  ASSERT_EQ(Erase(d, 0, 4), 0xE0);
  ASSERT_TRUE(WriteVerified(d, 1, 31, 0, rec));
  for (uint32_t i = 0; i < pages; ++i)
    ASSERT_TRUE(WriteVerified(d, 0, 4 * kR + i * step, 0,
                              std::vector<uint8_t>(code.begin() + i * S * 512, code.begin() + (i + 1) * S * 512)));
  d.PowerOn();
  EXPECT_EQ(d.State(), ControllerState::kProdFlash);
  EXPECT_EQ(A1(d).substr(0, 11), "KR3302V1COE");
}

// A record naming more code than its groups hold does not boot.
TEST(DiskBootArea, Types12RecordLongerThanItsGroupsFails) {
  auto c = SmallConfig(1);
  c.strictFlashBoot = true;
  VirtualDisk d(c);
  ASSERT_TRUE(Download(d, ScanImage("HGFEDCBAKR3301V1")));
  auto code = ProductionImage({{0, 2048, 8}}, "KR3301V1COE", 42);
  std::vector<uint8_t> rec = Head(53, 42);  // 42 sectors, but 10 pages of 4
  PutBe32(rec, 18, 4 * kR);
  for (int i = 0; i < 3; ++i) PutBe32(rec, 22 + 4 * i, 0xFFFFFFFF);
  rec[34] = 10; rec[35] = 4; rec[36] = 1;
  rec[50] = Xor(code.data(), 42 * 512);
  rec[51] = 1;
  rec[52] = Xor(rec.data(), 52);
  ASSERT_EQ(Erase(d, 0, 1), 0xE0);
  ASSERT_EQ(Erase(d, 0, 4), 0xE0);
  ASSERT_TRUE(WriteVerified(d, 0, 31, 0, rec));
  for (uint32_t j = 0; j < 11; ++j) {
    std::vector<uint8_t> page(2048, 0);
    std::copy(code.begin() + j * 2048, code.begin() + std::min<size_t>((j + 1) * 2048, code.size()), page.begin());
    ASSERT_TRUE(WriteVerified(d, 0, 4 * kR + j, 0, page));
  }
  d.PowerOn();
  EXPECT_EQ(d.State(), ControllerState::kRom);
}

// A 325-byte record naming `pages` code pages of S sectors from `firstPage` on `chip`.
std::vector<uint8_t> LargeRecord(const std::vector<uint8_t>& code, uint32_t n, uint32_t pages, uint32_t S,
                                 uint32_t chip, uint32_t firstPage, uint32_t copyWord) {
  std::vector<uint8_t> rec = Head(325, n);
  for (int i = 0; i < 4; ++i) PutBe32(rec, 18 + 4 * i, 0xFFFFFFFF);
  rec[34] = uint8_t(pages);
  rec[50] = Xor(code.data(), n * 512);
  rec[51] = 1;
  PutBe32(rec, 52, 0x751C63C4);
  PutBe32(rec, 56, 0x20091015);
  PutBe32(rec, 60, copyWord);
  for (uint32_t i = 0; i < pages; ++i) PutBe32(rec, 68 + 4 * i, (firstPage + i) | chip << 24 | S << 29);
  rec[64] = Xor(rec.data() + 52, 272);
  rec[324] = Xor(rec.data(), 324);
  return rec;
}

// Two valid system areas: the ROM takes chip 0's, though chip 1's record sits
// at an earlier candidate (chip by chip, as the host places the anchor).
TEST(DiskBootArea, RomSearchesChipByChip) {
  auto c = SmallConfig(5);
  c.strictFlashBoot = true;
  VirtualDisk d(c);
  ASSERT_TRUE(Download(d, ScanImage()));
  const uint32_t n = 42, S = 3, pages = 14;
  const char* models[] = {"KR3308V1COE", "KR3308V2COE"};
  for (uint32_t chip = 0; chip < 2; ++chip) {
    auto code = ProductionImage({{0, 2048, 8}}, models[chip], n);
    const uint32_t anchor = chip == 0 ? 62 : 31;  // candidates 1 and 0
    ASSERT_EQ(Erase(d, chip, anchor / kR), 0xE0);
    ASSERT_EQ(Erase(d, chip, 6), 0xE0);
    ASSERT_TRUE(WriteVerified(d, chip, anchor, 0, LargeRecord(code, n, pages, S, chip, 6 * kR, 0xFFFFFFFF)));
    for (uint32_t i = 0; i < pages; ++i)
      ASSERT_TRUE(WriteVerified(d, chip, 6 * kR + i, 0,
                                std::vector<uint8_t>(code.begin() + i * S * 512, code.begin() + (i + 1) * S * 512)));
  }
  d.PowerOn();
  EXPECT_EQ(d.State(), ControllerState::kProdFlash);
  EXPECT_EQ(A1(d).substr(0, 11), "KR3308V1COE");
}

// The large record (types 5..8, 11, 12) names its copy in the word at 60; the
// tail XOR at 64 lets the ROM trust that word when the head is damaged.
TEST(DiskBootArea, LargeRecordFallsBackToItsCopy) {
  struct Case {
    const char* what;
    int type;
    bool writeCopy, damageTail;
    ControllerState want;
  } cases[] = {
      {"type 5, head damaged, copy good", 5, true, false, ControllerState::kProdFlash},
      {"type 7, head damaged, copy good", 7, true, false, ControllerState::kProdFlash},
      {"type 7, no copy written", 7, false, false, ControllerState::kRom},
      {"type 5, tail damaged too", 5, true, true, ControllerState::kRom},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    auto c = SmallConfig(k.type);
    c.strictFlashBoot = true;
    VirtualDisk d(c);
    ASSERT_TRUE(Download(d, ScanImage()));
    const uint32_t n = 42, S = 3, pages = 14;
    auto code = ProductionImage({{0, 2048, 8}}, "KR3308V1COE", n);
    // Anchor: type 5 candidate 0 (page 31, sector 0); type 7 candidate 1 (page 49, sector 1).
    const uint32_t anchor = k.type == 5 ? 31 : 49, anchorColumn = k.type == 5 ? 0 : 556;
    const uint32_t copyPage = 5 * kR + 3, copyColumn = k.type == 5 ? 0 : 556, copyChip = 1;
    const std::vector<uint8_t> rec = LargeRecord(code, n, pages, S, 0, 6 * kR, copyPage | copyChip << 24);

    for (uint32_t b : {anchor / kR, 6u}) ASSERT_EQ(Erase(d, 0, b), 0xE0);
    ASSERT_EQ(Erase(d, copyChip, 5), 0xE0);
    std::vector<uint8_t> primary = rec;
    primary[40] ^= 0x10;  // a head byte: the record's own XOR no longer holds
    if (k.damageTail) primary[100] ^= 0x01;
    ASSERT_TRUE(WriteVerified(d, 0, anchor, anchorColumn, primary));
    if (k.writeCopy) {
      ASSERT_TRUE(WriteVerified(d, copyChip, copyPage, copyColumn, rec));
    }
    for (uint32_t i = 0; i < pages; ++i)
      ASSERT_TRUE(WriteVerified(d, 0, 6 * kR + i, 0,
                                std::vector<uint8_t>(code.begin() + i * S * 512, code.begin() + (i + 1) * S * 512)));
    d.PowerOn();
    EXPECT_EQ(d.State(), k.want);
    if (k.want == ControllerState::kProdFlash) {
      std::vector<uint8_t> back(1536);
      ASSERT_TRUE(In(d, Cdb(0xA3).Be32(2, 561).Le16(7, 3), back).Good());
      EXPECT_TRUE(std::equal(back.begin(), back.end(), code.begin() + 561));
    }
  }
}

}  // namespace
