// Zone tables and the stored scan results: what BuildGoodBlockMap lays out
// (worked out by hand for flashes whose pages are all good), what
// WriteChipTables sends, and the failures of both.
#include <gtest/gtest.h>

#include <set>

#include "firstfamily/tests/firstfamily_testutil.h"

namespace {

using namespace fftest;

constexpr uint32_t kZone = 0xAAAAAAAA, kMap = 0xDDDDDDDD, kErased = 0xCCCCCCCC,
                   kFill = 0xBBBBBBBB, kDir = 0xEEEEEEEE, kData = 0xFFFFFFFF;

uint32_t Entry(const uint8_t* table, uint32_t i) {
  return uint32_t(table[3 * i]) << 16 | uint32_t(table[3 * i + 1]) << 8 | table[3 * i + 2];
}

class Zones : public ::testing::Test {
 public:
  // A fresh object; every page good (value 0), every level 0.
  void Make(uint32_t chips, uint32_t blocks, uint32_t pages, uint32_t spp = 4) {
    pp = std::make_unique<Probe>();
    g = Geometry(chips, blocks, pages, spp);
    g.hDevice = dev.handle;
    g.eccLimitBadBlocks = 17;
    ASSERT_EQ(p().Table().Init(&g), 1);
  }
  uint8_t& Level(uint32_t chip, uint32_t block) { return *p().Table().GetLevelRow(chip, block); }
  uint32_t Param32(uint32_t at) { return Be32(p().Param() + at); }
  uint32_t Param16(uint32_t at) { return Be16(p().Param() + at); }
  uint32_t Host32(uint32_t at) { return Le32(p().Param() + at); }

  UnitDevice dev;
  std::unique_ptr<Probe> pp;
  Probe& p() { return *pp; }
  PortRecord g{};
};

// One chip of 4096 blocks of 64 pages: the store takes block 0 and two pages
// of block 1 (64 units and the two directory pages), the span blocks 2..17,
// the page offsets block 18, the page list blocks 19..25, and blocks 26..4095
// hold the capacity less 64 blocks.
TEST_F(Zones, OneChipOneZone) {
  Make(1, 4096, 64);
  ASSERT_EQ(p().BuildGoodBlockMap(&g), 1);
  EXPECT_EQ(Host32(485), 0u);
  EXPECT_EQ(Host32(489), 1u);
  const uint32_t* dir = p().ScanDirectory();
  for (uint32_t k = 0; k < 64; ++k) EXPECT_EQ(dir[k], k + 2) << k;
  EXPECT_EQ(dir[64], CBadTableImage::kNone);
  EXPECT_EQ(dir[512], CBadTableImage::kNone);
  EXPECT_EQ(p().Param()[482], 4);
  EXPECT_EQ(Param16(483), 64u);
  EXPECT_EQ(Param16(449), 0u);
  EXPECT_EQ(Param32(241), 2u * 64);
  EXPECT_EQ(Param32(305), 18u * 64);
  EXPECT_EQ(Param32(177), 18u * 64);
  for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(p().Offset(0, i), i + 1);
  const uint8_t* table = p().ZoneTable(0);
  EXPECT_EQ(Entry(table, 0), 19u * 64);
  EXPECT_EQ(Entry(table, 400), 19u * 64 + 400);
  EXPECT_EQ(table[1203], 7);
  for (uint32_t i = 0; i < 7; ++i) EXPECT_EQ(Be16(table + 1204 + 2 * i), 19 + i);
  EXPECT_EQ(table[1218], 0);
  EXPECT_EQ(table[1330], 0xFF);
  EXPECT_EQ(table[2097], 0xFF);
  for (uint32_t at : {2098u, 2133u, 2168u}) EXPECT_EQ(Be16(table + at), 0xFFFFu);
  EXPECT_EQ(table[2100], 0);
  EXPECT_EQ(Be16(table + 2187), 100u);
  EXPECT_EQ(Be16(table + 2189), 26u);
  EXPECT_EQ(Be16(table + 2189 + 2 * 99), 125u);
  EXPECT_EQ(p().Bitmaps(0)[0], 0xFF);
  EXPECT_EQ(p().Bitmaps(0)[32767], 0xFF);
  EXPECT_EQ(p().Bitmaps(0)[32768], 0);
  EXPECT_EQ(p().Fill(0)[151], 0xFF);  // blocks 0..18, 8 bytes each
  EXPECT_EQ(p().Fill(0)[152], 0);
  const uint32_t capacity = (4070 * 64 - 64 * 64) * 4;
  EXPECT_EQ(Param32(369), capacity);
  EXPECT_EQ(p().GetCapacity(), capacity);
  EXPECT_EQ(Param32(73), capacity - 1);
  EXPECT_EQ(p().Param()[481], 1);
  EXPECT_EQ(p().Param()[433], 0);
  EXPECT_EQ(Host32(493), 17u);
  EXPECT_EQ(Level(0, 0), 0);  // the member's levels are not touched

  // The directory pages, then the 64 units of scan data.
  const auto writes = dev.Sent(0xE0);
  ASSERT_EQ(writes.size(), 66u);
  EXPECT_EQ(Be32(writes[0].cdb.data() + 9), kDir);
  EXPECT_EQ(Be32(writes[1].cdb.data() + 2), 1u);
  EXPECT_EQ(Be32(writes[2].cdb.data() + 9), kData);
  EXPECT_EQ(Be32(writes[65].cdb.data() + 2), 65u);
  EXPECT_EQ(writes[0].data, std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(dir),
                                                  reinterpret_cast<const uint8_t*>(dir) + 4096));
}

TEST_F(Zones, ZonesOverChipsAndBlocks) {
  Make(1, 8192, 64);
  ASSERT_EQ(p().BuildGoodBlockMap(&g), 1);
  EXPECT_EQ(p().Param()[481], 2);
  EXPECT_EQ(Param16(451), 4096u);
  EXPECT_EQ(Param32(245), 4096u * 64);  // zone 1's span starts at its first block
  EXPECT_EQ(p().Param()[434], 0);

  Make(2, 4096, 64);
  ASSERT_EQ(p().BuildGoodBlockMap(&g), 1);
  EXPECT_EQ(p().Param()[481], 2);
  EXPECT_EQ(p().Param()[433], 0);
  EXPECT_EQ(p().Param()[434], 1);
  EXPECT_EQ(Param16(451), 0u);
  // The store of both chips lies on chip 0 (130 pages); chip 1 is whole.
  EXPECT_EQ(p().ScanDirectory()[512], 66u);
  EXPECT_EQ(Param32(241), 3u * 64);
  EXPECT_EQ(Param32(245), 0u);
}

// A zone with 40 free good blocks lists 40; it keeps back more than it has,
// and the running capacity stops at 0 instead of wrapping.
TEST_F(Zones, FewFreeBlocksAndTheRunningCapacity) {
  Make(1, 8192, 64);
  for (uint32_t b = 67; b < 4096; ++b) Level(0, b) = 0x80;
  ASSERT_EQ(p().BuildGoodBlockMap(&g), 1);
  // Zone 0: the store (130 pages) blocks 0..2, span 3..18, offsets 19, list
  // 20..26, free 27..66.
  EXPECT_EQ(Be16(p().ZoneTable(0) + 2187), 40u);
  EXPECT_EQ(Be16(p().ZoneTable(0) + 2189), 27u);
  EXPECT_EQ(Be16(p().ZoneTable(0) + 2189 + 2 * 39), 66u);
  EXPECT_EQ(Param32(369), 0u);
  // Zone 1: free blocks 4120..8191.
  EXPECT_EQ(Param32(373), (4072u * 64 - 64 * 64) * 4);
  EXPECT_EQ(p().GetCapacity(), (4072u * 64 - 64 * 64) * 4);
}

// A block number list of 63 entries: with 7 good pages a block the 401 pages
// come from 58 blocks; with 6 they would need 67, and the zone fails.
TEST_F(Zones, BlockNumberListStopsAt63) {
  for (uint8_t good : {7, 6}) {
    Make(1, 4096, 64);
    for (uint32_t b = 19; b < 4096; ++b) std::memset(p().Table().GetPageValues(0, b, 64) + good, 9, 64 - good);
    const int result = p().BuildGoodBlockMap(&g);
    if (good == 7) {
      ASSERT_EQ(result, 1);
      EXPECT_EQ(p().ZoneTable(0)[1203], 58);
      EXPECT_EQ(Entry(p().ZoneTable(0), 400), 76u * 64 + 1);
    } else {
      EXPECT_EQ(result, 0);
      EXPECT_FALSE(p().ZoneBuffersHeld());
    }
  }
}

TEST_F(Zones, GeometriesAndFlashesItCannotMap) {
  struct Case {
    const char* what;
    uint32_t chips, blocks, pages;
    void (*spoil)(Zones&);
  } cases[] = {
      {"256 pages a block", 1, 1024, 256, nullptr},
      {"pages not a multiple of 8", 1, 1024, 60, nullptr},
      {"18 zones", 3, 20481, 64, nullptr},
      {"no 16 clean blocks for a span", 1, 4096, 64,
       [](Zones& z) {
         for (uint32_t b = 15; b < 4096; b += 16) z.Level(0, b) = 0x80;
       }},
      {"no block of 17 good pages", 1, 4096, 64,
       [](Zones& z) {
         for (uint32_t b = 0; b < 4096; ++b) std::memset(z.p().Table().GetPageValues(0, b, 64) + 16, 9, 48);
       }},
      {"too few good pages for the store", 1, 64, 64,
       [](Zones& z) {
         for (uint32_t b = 0; b < 64; ++b) std::memset(z.p().Table().GetPageValues(0, b, 64), 9, 64);
       }},
      {"a page list short of 401", 1, 4096, 64,
       [](Zones& z) {
         for (uint32_t b = 23; b < 4096; ++b) z.Level(0, b) = 0x80;
       }},
  };
  for (const Case& c : cases) {
    dev.Disks().ClearLog();
    Make(c.chips, c.blocks, c.pages);
    if (c.spoil) c.spoil(*this);
    EXPECT_EQ(p().BuildGoodBlockMap(&g), 0) << c.what;
    EXPECT_FALSE(p().ZoneBuffersHeld()) << c.what;
    EXPECT_TRUE(dev.Sent(0xE0).empty()) << c.what;
  }
  Make(4, 16384, 32);  // 16 zones: the most there are
  ASSERT_EQ(p().BuildGoodBlockMap(&g), 1);
  EXPECT_EQ(p().Param()[481], 16);
  EXPECT_EQ(p().Param()[433 + 15], 3);
  EXPECT_EQ(Param16(449 + 2 * 15), 12288u);
}

// Every block past the chip's end is unusable, whatever the chip's size; the
// last unit of scan data is stored although partial.
TEST_F(Zones, OddSizedChip) {
  Make(1, 6000, 64);
  ASSERT_EQ(p().BuildGoodBlockMap(&g), 1);
  EXPECT_EQ(p().Param()[481], 2);
  // 6000 x 64 pages: 93.75 units, so 94 of them.
  EXPECT_EQ(p().ScanDirectory()[93], 95u);
  EXPECT_EQ(p().ScanDirectory()[94], CBadTableImage::kNone);
  EXPECT_EQ(dev.Sent(0xE0).size(), 96u);
  // Zone 1 holds blocks 4096..5999: its lists and bitmaps stop there.
  const uint8_t* t1 = p().ZoneTable(1);
  EXPECT_EQ(Be16(t1 + 2187), 100u);
  EXPECT_EQ(p().Bitmaps(1)[1904 * 8 - 1], 0xFF);
  EXPECT_EQ(p().Bitmaps(1)[1904 * 8], 0);
  EXPECT_EQ(p().Fill(1)[1904 * 8], 0xFF);
  EXPECT_EQ(p().Fill(1)[4095 * 8 + 7], 0xFF);
  // Zone 0: blocks 0, 1 (store), 2..17, 18, 19..25 taken; zone 1: 4096..4111,
  // 4112, 4113..4119; each keeps 64 blocks back.
  const uint32_t zone0 = (4096 - 26) * 64 - 64 * 64;
  const uint32_t zone1 = (6000 - 4120) * 64 - 64 * 64;
  EXPECT_EQ(p().GetCapacity(), (zone0 + zone1) * 4);
}

// What WriteChipTables sends, zone by zone: the table at its span, the page
// offsets and the 16 bitmaps at the offsets page and its pages, erased units
// at list entries 0..384 and bad fill at 385..400; never a page twice.
TEST_F(Zones, ChipTablesInOrder) {
  for (uint32_t chips : {1u, 2u}) {
    dev.Disks().ClearLog();
    Make(chips, 1024, 64);
    ASSERT_EQ(p().BuildGoodBlockMap(&g), 1);
    const size_t stored = dev.Sent(0xE0).size();
    std::vector<std::vector<uint8_t>> bitmaps, fills;
    for (uint32_t z = 0; z < chips; ++z) {
      bitmaps.emplace_back(p().Bitmaps(z), p().Bitmaps(z) + 65536);
      fills.emplace_back(p().Fill(z), p().Fill(z) + 65536);
    }
    ASSERT_EQ(p().WriteChipTables(&g), 1);
    EXPECT_FALSE(p().ZoneBuffersHeld());
    const auto all = dev.Sent(0xE0);
    const std::vector<platform::ScriptedDisks::Sent> w(all.begin() + long(stored), all.end());
    ASSERT_EQ(w.size(), 419u * chips);
    std::set<uint32_t> pages;
    for (const auto& s : all) EXPECT_TRUE(pages.insert(Be32(s.cdb.data() + 2)).second);
    for (uint32_t z = 0; z < chips; ++z) {
      const auto* zw = &w[419 * z];
      auto address = [&](size_t i) { return Be32(zw[i].cdb.data() + 2); };
      auto tag = [&](size_t i) { return Be32(zw[i].cdb.data() + 9); };
      const uint32_t chip = z << 24;
      for (size_t i = 0; i < 419; ++i) {
        EXPECT_EQ(zw[i].cdb[6], z);
        EXPECT_EQ(zw[i].cdb[2], z);
      }
      // The store takes block 0 of chip 0 (18 or 34 pages): zone 0's span
      // starts at block 1, chip 1's at its block 0.
      const uint32_t span = z == 0 ? 64 : 0;
      EXPECT_EQ(address(0), chip | span);
      EXPECT_EQ(tag(0), kZone);
      std::vector<uint8_t> unit(p().ZoneTable(z), p().ZoneTable(z) + CCfgImage::kZoneTableBytes);
      unit.resize(4096, 0);
      EXPECT_EQ(zw[0].data, unit);
      const uint32_t offsets = span + 16 * 64;
      EXPECT_EQ(address(1), chip | offsets);
      EXPECT_EQ(tag(1), kMap);
      std::vector<uint8_t> work(4096, 0);
      for (uint8_t i = 0; i < 16; ++i) work[i] = uint8_t(i + 1);
      EXPECT_EQ(zw[1].data, work);
      for (uint32_t i = 0; i < 16; ++i) {
        EXPECT_EQ(address(2 + i), chip | (offsets + 1 + i));
        EXPECT_EQ(tag(2 + i), kMap);
        EXPECT_EQ(zw[2 + i].data, std::vector<uint8_t>(bitmaps[z].begin() + 4096 * i,
                                                         bitmaps[z].begin() + 4096 * (i + 1)));
      }
      const uint32_t list = offsets + 64;
      for (uint32_t i = 0; i < 385; ++i) {
        EXPECT_EQ(address(18 + i), chip | (list + i));
        EXPECT_EQ(tag(18 + i), kErased);
      }
      EXPECT_EQ(zw[18].data, std::vector<uint8_t>(4096, 0xFF));
      for (uint32_t i = 0; i < 16; ++i) {
        EXPECT_EQ(address(403 + i), chip | (list + 385 + i));
        EXPECT_EQ(tag(403 + i), kFill);
      }
      for (uint32_t i = 0; i < 16; ++i)
        EXPECT_EQ(zw[403 + i].data, std::vector<uint8_t>(fills[z].begin() + 4096 * i,
                                                          fills[z].begin() + 4096 * (i + 1)));
      EXPECT_EQ(zw[403].data[0], 0xFF);  // the zone's first block is taken
    }
    EXPECT_TRUE(dev.Sent(0xA2).empty());  // family 0: no download
  }
}

// Family 1 loads the code with its new parameters: the image's code, the
// area flags cleared, the checked download (A4, A2, A3, A4).
TEST_F(Zones, FamilyOneDownloadsTheCodeLast) {
  Make(1, 1024, 64);
  g.controllerFamily = 1;
  ASSERT_EQ(p().CreateImage(&g), 1);
  p().SetCodeSectors(8);
  p().Param()[90] = 8;
  ASSERT_EQ(p().BuildGoodBlockMap(&g), 1);
  std::memcpy(p().Image() + 2048, p().Code().data(), 8 * 512);  // as the image carries it
  ASSERT_EQ(p().WriteChipTables(&g), 1);
  const auto log = dev.Disks().Log();
  ASSERT_GE(log.size(), 4u);
  std::vector<uint8_t> last;
  for (size_t i = log.size() - 4; i < log.size(); ++i) last.push_back(log[i].cdb[0]);
  EXPECT_EQ(last, (std::vector<uint8_t>{0xA4, 0xA2, 0xA3, 0xA4}));
  EXPECT_EQ(log[log.size() - 1].cdb[8], 1);
  EXPECT_EQ(dev.ram[572 + 481], 1);  // the zone count went down with the code
  EXPECT_EQ(dev.ram[572 + 90], 0);
}

// Each write failing in turn: the step fails, nothing more is sent, the zone
// buffers are gone (clean under the address sanitizer).
TEST_F(Zones, EachWriteFailingInTurn) {
  Make(1, 1024, 64);
  const uint32_t buildWrites = 2 + 16, tableWrites = 419;
  for (uint32_t k = 1; k <= buildWrites + tableWrites; ++k) {
    UnitDevice failing;
    failing.failOpcode = 0xE0;
    failing.failAt = k;
    g.hDevice = failing.handle;
    const int built = p().BuildGoodBlockMap(&g);
    EXPECT_EQ(built, k > buildWrites ? 1 : 0) << k;
    if (built) {
      EXPECT_EQ(p().WriteChipTables(&g), 0) << k;
    }
    EXPECT_FALSE(p().ZoneBuffersHeld()) << k;
    EXPECT_EQ(failing.Sent(0xE0).size(), k) << k;
  }
  EXPECT_EQ(p().WriteChipTables(&g), 0);  // nothing built
}

}  // namespace
