// Boot from flash, from the wire: system areas written the way the host's
// table step writes them, then a power cycle. The ROM boots only a valid
// record at an anchor candidate whose code pages all read under its ECC mode.
#include <gtest/gtest.h>

#include "emulator/tests/disk_testutil.h"

namespace {

using namespace disktest;
using emulator::ControllerState;

constexpr uint32_t kR = 16, kN = 42;

std::vector<uint8_t> Code(const std::string& model = "KR3308V2COE") {
  return ProductionImage({{0, 2048, 8}}, model, kN);
}

// A disk running scan code, with the options the host sends before it writes
// a system area (ECC mode 3).
std::unique_ptr<VirtualDisk> ScanDisk(emulator::DiskConfig c, uint8_t mode = 3) {
  auto d = std::make_unique<VirtualDisk>(c);
  EXPECT_TRUE(Download(*d, ScanImage()));
  EXPECT_TRUE(Ecc(*d, mode).Good());
  return d;
}

// A system area as each controller family's writer lays it out: the record at
// an anchor candidate, then the 42 code sectors from block 4.
struct SystemArea {
  Piece record;
  std::vector<Piece> code;
};

SystemArea Layout(int type, const std::vector<uint8_t>& code) {
  SystemArea a;
  const uint32_t S = type <= 2 ? 4 : 3;                 // types 1/2: 11 positions of 4
  const uint32_t pages = (kN + S - 1) / S;
  const uint32_t codeChip = type == 1 || type == 9 ? 0 : 1;
  for (uint32_t i = 0; i < pages; ++i) a.code.push_back({codeChip, 4 * kR + i, 0, CodePage(code, i, S)});
  if (type <= 4) {
    // Types 1/2: one group on chip 0, the anchor on chip 1 of the candidates;
    // types 3/4: pages 1 apart on the anchor's chip.
    a.record = {type <= 2 ? 1u : codeChip, 31, 0,
                SmallRecord(code, kN, {4 * kR}, uint8_t(pages), uint8_t(S), 1)};
  } else if (type == 9 || type == 10) {
    std::vector<uint8_t> r = RecordHead(201, kN);
    r[18] = uint8_t(pages);
    for (uint32_t i = 0; i < pages; ++i) {
      const uint32_t used = i + 1 == pages ? kN - i * S : S;
      PutBe32(r.data() + 19 + 4 * i, (4 * kR + i) | used << 24);
    }
    r[198] = Xor(code.data(), kN * 512);
    r[199] = 1;
    r[200] = Xor(r.data(), 200);
    a.record = {0, 0, 0, r};  // candidate 0, sector 0
  } else {
    // Type 5: candidate 0 = 31 at sector 0; type 7: candidate 1 = 49, sector 1 at 556.
    a.record = {0, type == 5 ? 31u : 49u, type == 5 ? 0u : 556u,
                LargeRecord(code, kN, pages, S, codeChip, 4 * kR)};
  }
  return a;
}

ControllerState PowerCycle(VirtualDisk& d) {
  d.Remove();
  d.PowerOn();
  return d.State();
}

TEST(DiskBootArea, StrictBootPerFamily) {
  enum Damage { kNone, kNoRecord, kMissingCodePage, kCodeUnderOtherMode, kRecordUnderOtherMode, kCodeXor };
  struct Case {
    const char* what;
    Damage damage;
    ControllerState want;
  } cases[] = {
      {"valid layout", kNone, ControllerState::kProdFlash},
      {"no boot record", kNoRecord, ControllerState::kRom},
      {"a code page missing", kMissingCodePage, ControllerState::kRom},
      {"code written under ECC mode 2", kCodeUnderOtherMode, ControllerState::kRom},
      {"record written under ECC mode 2", kRecordUnderOtherMode, ControllerState::kRom},
      {"a code byte that breaks the XOR", kCodeXor, ControllerState::kRom},
  };
  for (int type : {1, 3, 5, 7, 9}) {
    for (const Case& k : cases) {
      SCOPED_TRACE(testing::Message() << "type " << type << ": " << k.what);
      auto d = ScanDisk(SmallConfig(type));
      const auto code = Code();
      SystemArea a = Layout(type, code);
      if (k.damage == kCodeXor) a.code[5].data[7] ^= 1;
      for (uint32_t b : {0u, 1u, 4u}) ASSERT_EQ(Erase(*d, 0, b) & Erase(*d, 1, b), 0xE0);
      ASSERT_TRUE(Ecc(*d, k.damage == kRecordUnderOtherMode ? 2 : 3).Good());
      if (k.damage != kNoRecord) {
        ASSERT_TRUE(Write(*d, a.record));
      }
      ASSERT_TRUE(Ecc(*d, k.damage == kCodeUnderOtherMode ? 2 : 3).Good());
      for (size_t i = 0; i < a.code.size(); ++i) {
        if (k.damage == kMissingCodePage && i == 5) continue;
        ASSERT_TRUE(Write(*d, a.code[i]));
      }
      EXPECT_EQ(PowerCycle(*d), k.want);
      if (k.want != ControllerState::kProdFlash) {
        EXPECT_EQ(A1(*d).rfind("ABCDEFG", 0), 0u) << "the ROM answers";
        continue;
      }
      std::vector<uint8_t> back(1536);
      ASSERT_TRUE(In(*d, Cdb(0xA3).Be32(2, 561).Le16(7, 3), back).Good());
      EXPECT_TRUE(std::equal(back.begin(), back.end(), code.begin() + 561));
      EXPECT_EQ(A1(*d).substr(0, 11), "KR3308V2COE");
    }
  }
}

// A part with one sector per page: the ROM reads under ECC mode 1, as the
// host writes such a system area.
TEST(DiskBootArea, OneSectorPagesBootUnderMode1) {
  for (uint8_t mode : {1, 3}) {
    SCOPED_TRACE(int(mode));
    auto c = SmallConfig(3);
    c.sectorsPerPage = 1;
    c.pagesPerBlock = 64;
    auto d = ScanDisk(c, mode);
    const auto code = Code("KR3302V1COE");
    ASSERT_EQ(Erase(*d, 0, 0), 0xE0);
    ASSERT_EQ(Erase(*d, 0, 1), 0xE0);
    ASSERT_TRUE(Write(*d, {0, 31, 0, SmallRecord(code, kN, {64}, kN, 1, 1)}));
    for (uint32_t i = 0; i < kN; ++i) ASSERT_TRUE(Write(*d, {0, 64 + i, 0, CodePage(code, i, 1)}));
    EXPECT_EQ(PowerCycle(*d), mode == 1 ? ControllerState::kProdFlash : ControllerState::kRom);
  }
}

// The anchor candidates at 0, 511, 512 and the last, from the sequences of
// the layouts: a record there boots, a record one page off does not.
TEST(DiskBootArea, AnchorCandidatesPerFamily) {
  struct Case {
    int type;
    uint32_t address;  // page address counted over the chip (types 9, 10: over all chips)
    uint32_t column;
    bool boots;
  } cases[] = {
      {1, 31, 0, true}, {1, 16383, 0, true}, {1, 16447, 0, true}, {1, 4177919, 0, true},
      {1, 16415, 0, false},  // 16383 + 32: the step is doubled before it is added
      {3, 31, 0, true}, {3, 16382, 0, true}, {3, 16447, 0, true}, {3, 4177918, 0, true},
      {3, 16383, 0, false},  // an odd-indexed candidate is lowered by 1
      {5, 16382, 0, true},
      // Types 7/8/11/12: 2, 2 + 511 x 47, + 89, and the last at sector 4095 mod 3 = 0.
      {7, 2, 0, true}, {7, 24019, 556, true}, {7, 24108, 1112, true}, {7, 4700115, 0, true},
      {7, 24019, 0, false},  // candidate 511 keeps its record at sector 1
      // Types 9/10: series of 255 from 0, steps 37, 73, ...; sector 0 below number 16,
      // then {0, 1, 2, 5, 6, 11, 14, 15}[n & 7]; odd series at the 528 stride.
      {9, 0, 0, true}, {9, 254 * 37, 14 * 556, true}, {9, 255 * 37, 0, true},
      {9, 255 * 37 + 17 * 73, 528, true}, {9, 1826524, 14 * 556, true},
      {9, 255 * 37 + 17 * 73, 556, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "type " << k.type << " at " << k.address << " column " << k.column);
    auto c = SmallConfig(k.type);
    c.chips = 1;
    c.pagesPerBlock = 64;
    c.blocksPerChip = 65536;
    c.sectorsPerPage = 16;  // types 9/10 place records up to sector 15
    auto d = ScanDisk(c);
    const uint32_t R = 64;
    const uint32_t page = k.type == 9 ? k.address : (k.address / R) % 65536 * R + k.address % R;
    const auto code = Code();
    const uint32_t S = 3, pages = 14, codeBlock = 3;
    std::vector<uint8_t> rec;
    if (k.type <= 4) {
      rec = SmallRecord(code, kN, {codeBlock * R}, pages, S, 1);
    } else if (k.type == 9) {
      rec = RecordHead(201, kN);
      rec[18] = pages;
      for (uint32_t i = 0; i < pages; ++i) PutBe32(rec.data() + 19 + 4 * i, (codeBlock * R + i) | S << 24);
      rec[198] = Xor(code.data(), kN * 512);
      rec[199] = 1;
      rec[200] = Xor(rec.data(), 200);
    } else {
      rec = LargeRecord(code, kN, pages, S, 0, codeBlock * R);
    }
    ASSERT_EQ(Erase(*d, 0, page / R), 0xE0);
    ASSERT_EQ(Erase(*d, 0, codeBlock), 0xE0);
    ASSERT_TRUE(Write(*d, {0, page, k.column, rec}));
    for (uint32_t i = 0; i < pages; ++i) ASSERT_TRUE(Write(*d, {0, codeBlock * R + i, 0, CodePage(code, i, S)}));
    EXPECT_EQ(PowerCycle(*d), k.boots ? ControllerState::kProdFlash : ControllerState::kRom);
  }
}

// Types 1/2 (emulator/README.md): 42 sectors of S = 4 need 11 positions; a
// record whose groups have 10 pages leaves two sectors off and does not boot.
TEST(DiskBootArea, Types12GroupSizeCoversTheLoadedSectors) {
  for (uint8_t m : {10, 11}) {
    SCOPED_TRACE(int(m));
    auto d = ScanDisk(SmallConfig(1));
    const auto code = Code("KR3301V1COE");
    ASSERT_EQ(Erase(*d, 0, 1), 0xE0);
    ASSERT_EQ(Erase(*d, 0, 4), 0xE0);
    ASSERT_TRUE(WriteVerified(*d, 0, 31, 0, SmallRecord(code, kN, {4 * kR}, m, 4, 1)));
    for (uint32_t j = 0; j < m; ++j) ASSERT_TRUE(WriteVerified(*d, 0, 4 * kR + j, 0, CodePage(code, j, 4)));
    EXPECT_EQ(PowerCycle(*d), m == 11 ? ControllerState::kProdFlash : ControllerState::kRom);
  }
}

// Two half-groups: block 5 has usable pages only for positions 0..5, block 6
// only at pages 10..14. Group 0 starts at block 5's page 0, group 1 at block
// 6's page 10 - 6 = 4, so its positions 6..10 are pages 10..14. The ROM takes
// each position from the first group whose page reads.
TEST(DiskBootArea, Types12HalfGroups) {
  const uint32_t m = 11, h = 6, A = 5, B = 6;
  struct Case {
    const char* what;
    bool writeBadPositions;  // group 0's unusable pages written with their code (compare skipped)
    bool secondGroup;
    ControllerState want;
  } cases[] = {
      {"bad positions written, second group named", true, true, ControllerState::kProdFlash},
      {"bad positions left unwritten", false, true, ControllerState::kProdFlash},
      {"the record names group 0 alone", true, false, ControllerState::kRom},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    auto c = SmallConfig(1);
    for (uint32_t p = h; p < m; ++p)
      for (uint32_t s = 0; s < 4; ++s) c.errors.placed.push_back({0, A, p, s, 255});
    for (uint32_t p = 0; p < 10; ++p) c.errors.placed.push_back({0, B, p, 0, 255});
    auto d = ScanDisk(c);
    const auto code = Code("KR3301V1COE");
    const uint32_t first0 = A * kR, first1 = B * kR + 10 - h;
    std::vector<uint32_t> words = {first0};
    if (k.secondGroup) words.push_back(first1);
    for (uint32_t b : {1u, A, B}) ASSERT_EQ(Erase(*d, 0, b), 0xE0);
    ASSERT_TRUE(WriteVerified(*d, 0, 31, 0, SmallRecord(code, kN, words, m, 4, uint8_t(words.size()))));
    for (uint32_t j = 0; j < m; ++j) {
      const bool usable = j < h;
      if (!usable && !k.writeBadPositions) continue;
      EXPECT_EQ(WriteVerified(*d, 0, first0 + j, 0, CodePage(code, j, 4)), usable) << "position " << j;
    }
    for (uint32_t j = h; j < m; ++j) ASSERT_TRUE(WriteVerified(*d, 0, first1 + j, 0, CodePage(code, j, 4)));
    EXPECT_EQ(PowerCycle(*d), k.want);
  }
}

// Types 3/4: the record names no code chip; the layout puts the code on chip 0
// when the anchor had to go to chip 1.
TEST(DiskBootArea, Types34CodeOnAnotherChipThanTheAnchor) {
  auto d = ScanDisk(SmallConfig(3));
  const uint32_t S = 3, pages = 14;
  const auto code = Code("KR3302V1COE");
  ASSERT_EQ(Erase(*d, 1, 1), 0xE0);
  ASSERT_EQ(Erase(*d, 0, 4), 0xE0);
  ASSERT_TRUE(WriteVerified(*d, 1, 31, 0, SmallRecord(code, kN, {4 * kR}, pages, S, 1)));
  for (uint32_t i = 0; i < pages; ++i) ASSERT_TRUE(WriteVerified(*d, 0, 4 * kR + i, 0, CodePage(code, i, S)));
  EXPECT_EQ(PowerCycle(*d), ControllerState::kProdFlash);
  EXPECT_EQ(A1(*d).substr(0, 11), "KR3302V1COE");
}

// Two valid system areas: the ROM takes chip 0's, though chip 1's record sits
// at an earlier candidate (chip by chip, as the host places the anchor).
TEST(DiskBootArea, RomSearchesChipByChip) {
  auto d = ScanDisk(SmallConfig(5));
  const uint32_t S = 3, pages = 14;
  const char* models[] = {"KR3308V1COE", "KR3308V2COE"};
  for (uint32_t chip = 0; chip < 2; ++chip) {
    const auto code = Code(models[chip]);
    const uint32_t anchor = chip == 0 ? 62 : 31;  // candidates 1 and 0
    ASSERT_EQ(Erase(*d, chip, anchor / kR), 0xE0);
    ASSERT_EQ(Erase(*d, chip, 6), 0xE0);
    ASSERT_TRUE(WriteVerified(*d, chip, anchor, 0, LargeRecord(code, kN, pages, S, chip, 6 * kR)));
    for (uint32_t i = 0; i < pages; ++i)
      ASSERT_TRUE(WriteVerified(*d, chip, 6 * kR + i, 0, CodePage(code, i, S)));
  }
  EXPECT_EQ(PowerCycle(*d), ControllerState::kProdFlash);
  EXPECT_EQ(A1(*d).substr(0, 11), "KR3308V1COE");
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
    auto d = ScanDisk(SmallConfig(k.type));
    const uint32_t S = 3, pages = 14;
    const auto code = Code();
    // Anchor: type 5 candidate 0 (page 31, sector 0); type 7 candidate 1 (page 49, sector 1).
    const uint32_t anchor = k.type == 5 ? 31 : 49, anchorColumn = k.type == 5 ? 0 : 556;
    const uint32_t copyPage = 5 * kR + 3, copyColumn = k.type == 5 ? 0 : 556, copyChip = 1;
    const std::vector<uint8_t> rec = LargeRecord(code, kN, pages, S, 0, 6 * kR, copyPage | copyChip << 24);

    for (uint32_t b : {anchor / kR, 6u}) ASSERT_EQ(Erase(*d, 0, b), 0xE0);
    ASSERT_EQ(Erase(*d, copyChip, 5), 0xE0);
    std::vector<uint8_t> primary = rec;
    primary[40] ^= 0x10;  // a head byte: the record's own XOR no longer holds
    if (k.damageTail) primary[100] ^= 0x01;
    ASSERT_TRUE(WriteVerified(*d, 0, anchor, anchorColumn, primary));
    if (k.writeCopy) {
      ASSERT_TRUE(WriteVerified(*d, copyChip, copyPage, copyColumn, rec));
    }
    for (uint32_t i = 0; i < pages; ++i)
      ASSERT_TRUE(WriteVerified(*d, 0, 6 * kR + i, 0, CodePage(code, i, S)));
    EXPECT_EQ(PowerCycle(*d), k.want);
  }
}

}  // namespace
