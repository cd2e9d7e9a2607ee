// What a first-family disk presents once its production code runs: code from
// RAM told by its own header (the family's table covers its identification),
// the user space mounted where its zone tables are, and family 0's scan code
// presenting the areas of the table written over its RAM.
#include <gtest/gtest.h>

#include <cstring>

#include "emulator/tests/disk_testutil.h"
#include "emulator/virtualdisk.h"

namespace {

using namespace disktest;
using emulator::ControllerState;

constexpr uint32_t kZoneTable = 0xAAAAAAAA;
constexpr uint32_t kZoneTablePage = 40;  // chip 0, block 2 of 16 pages
constexpr uint32_t kAreaSectors = 2000;

emulator::DiskConfig Strict(int type) {
  emulator::DiskConfig c = SmallConfig(type);
  c.model = type <= 2 ? "KR3301" : "KR3302";
  c.strictProtocol = true;
  return c;
}

// The first family's parameter table: one zone on chip 0 whose table unit is
// at kZoneTablePage, one area of kAreaSectors from sector 0, a capacity of
// 4000 sectors, 4 sectors a page.
void PutFirstFamilyTable(uint8_t* ram) {
  ram[561 + 4] = 4;
  uint8_t* t = ram + 572;
  PutBe32(t + 105, 4000);
  for (int i = 0; i < 4; ++i) {
    PutBe32(t + 57 + 4 * i, 0);
    PutBe32(t + 73 + 4 * i, i == 0 ? kAreaSectors - 1 : 0xFFFFFFFFu);
    t[89 + i] = 0;  // writable, as the host marks a data area
  }
  t[93] = 0;
  for (uint32_t k = 163; k < 187; ++k) t[k] = uint8_t(k);  // flash, code-copy and zone fields
  PutBe32(t + 241, kZoneTablePage);
  t[433] = 0;
  t[481] = 1;
}

// A production code image of the first family as the host sends it.
std::vector<uint8_t> FirstFamilyCode(const char* header = "KR33 CODE IMAGE") {
  std::vector<uint8_t> img = ScanImage("KR3302V1COEA10001.1.5");
  std::memcpy(img.data(), header, std::strlen(header) + 1);
  PutFirstFamilyTable(img.data());
  return img;
}

Cdb UnitAt(uint32_t page, uint32_t tag) { return Cdb(0xE0).Be32(2, page).Be16(7, 1).Be32(9, tag); }
Cdb Offset(uint8_t area, uint32_t start) { return Cdb(0xBC).Set(1, 1).Be32(2, start).Set(6, area); }
Cdb Show(uint8_t area) { return Cdb(0xBF).Set(2, 1).Set(3, 0xFF).Set(4, area); }

Reply Capacity(VirtualDisk& d, uint32_t* sectors) {
  std::vector<uint8_t> cap(8);
  const Reply r = In(d, Cdb(0x25, 10), cap);
  *sectors = (uint32_t(cap[0]) << 24 | cap[1] << 16 | cap[2] << 8 | cap[3]) + 1;
  return r;
}

// A sector through 0xBE and back through READ(10).
bool RoundTrip(VirtualDisk& d, uint32_t lba) {
  std::vector<uint8_t> data(512, uint8_t(lba * 3 + 1)), back(512);
  return Out(d, Cdb(0xBE, 10).Be32(2, lba).Be16(7, 1), data).Good() &&
         In(d, Cdb(0x28, 10).Be32(2, lba).Be16(7, 1), back).Good() && back == data;
}

TEST(FirstFamilyProductionCode, IsToldByItsHeaderOnTheFamilysControllers) {
  const struct {
    const char* what;
    int type;
    const char* header;
    const char* ident;  // over 735, where the table left it
    ControllerState state;
  } rows[] = {
      {"KR3302 code", 3, "KR33 CODE IMAGE", nullptr, ControllerState::kProdRam},
      {"KR3301 code", 1, "KR33 CODE IMAGE", nullptr, ControllerState::kProdRam},
      {"a scan image", 3, "KR33 SCAN IMAGE", nullptr, ControllerState::kScan},
      {"a scan signature", 3, "KR33 CODE IMAGE", "HGFEDCBAKR3302V1", ControllerState::kScan},
      {"a KR3302 v2", 9, "KR33 CODE IMAGE", nullptr, ControllerState::kScan},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    VirtualDisk disk(Strict(row.type));
    std::vector<uint8_t> code = FirstFamilyCode(row.header);
    if (row.ident) std::memcpy(code.data() + 735, row.ident, std::strlen(row.ident));
    ASSERT_TRUE(Download(disk, code));
    EXPECT_EQ(disk.State(), row.state);
    if (row.state == ControllerState::kProdRam) {
      EXPECT_EQ(A1(disk), row.type <= 2 ? "KR3301V1COEA10001.1.5" : "KR3302V1COEA10001.1.5");
    }
  }
}

// The firmware mounts only where the table finds its zone table stored; the
// user space is then every block in order and its areas are served.
TEST(FirstFamilyProductionCode, MountsWhereItsZoneTablesAreStored) {
  for (bool stored : {false, true}) {
    SCOPED_TRACE(stored ? "zone table stored" : "none");
    VirtualDisk disk(Strict(3));
    ASSERT_TRUE(Download(disk, ScanImage("HGFEDCBAKR3302V1")));
    if (stored) {
      ASSERT_TRUE(
          Out(disk, UnitAt(kZoneTablePage, kZoneTable), std::vector<uint8_t>(4096, 1)).Good());
    }
    ASSERT_TRUE(Download(disk, FirstFamilyCode()));
    ASSERT_EQ(disk.State(), ControllerState::kProdRam);
    uint32_t sectors = 0;
    if (!stored) {
      EXPECT_EQ(Capacity(disk, &sectors).sense, kNoMedium);
      EXPECT_EQ(Send(disk, Show(0)).sense, kNoMedium);
      continue;
    }
    EXPECT_TRUE(Capacity(disk, &sectors).Good());
    EXPECT_EQ(sectors, kAreaSectors);
    EXPECT_TRUE(RoundTrip(disk, 1999));
    EXPECT_EQ(Out(disk, Cdb(0xBE, 10).Be32(2, 1999).Be16(7, 2), std::vector<uint8_t>(1024)).sense,
              kLbaRange)
        << "never past the area";
    const auto units = disk.StoredUnits(kZoneTable);
    ASSERT_EQ(units.size(), 1u);
    EXPECT_EQ(units[0].first, uint64_t{kZoneTablePage});
    EXPECT_EQ(units[0].second, std::vector<uint8_t>(4096, 1));
    EXPECT_TRUE(disk.StoredUnits(0xBBBBBBBB).empty());
  }
}

// Family 0 starts no production code: its scan code presents the areas of
// the table the host writes over its RAM, until a reset.
TEST(FirstFamilyProductionCode, Family0ScanCodePresentsTheTableWrittenOverItsRam) {
  VirtualDisk disk(Strict(1));
  ASSERT_TRUE(Download(disk, ScanImage("HGFEDCBAKR3301V1")));
  std::vector<uint8_t> four(4);
  EXPECT_EQ(In(disk, Offset(0, 0), four).sense, kInvalidOpcode) << "no table yet";
  EXPECT_EQ(Send(disk, Cdb(0xB8)).sense, kInvalidOpcode);
  ASSERT_TRUE(Out(disk, UnitAt(kZoneTablePage, kZoneTable), std::vector<uint8_t>(4096, 2)).Good());

  std::vector<uint8_t> ram(32768, 0);
  PutFirstFamilyTable(ram.data());
  const std::vector<uint8_t> sector(ram.begin() + 572, ram.begin() + 572 + 512);
  ASSERT_TRUE(Out(disk, Cdb(0xA2).Be32(2, 572).Le16(7, 1), sector).Good());
  EXPECT_EQ(disk.State(), ControllerState::kScan);
  EXPECT_TRUE(In(disk, Offset(0, 0), four).Good());
  EXPECT_TRUE(Send(disk, Show(0)).Good());
  uint32_t sectors = 0;
  EXPECT_TRUE(Capacity(disk, &sectors).Good());
  EXPECT_EQ(sectors, kAreaSectors);
  EXPECT_TRUE(RoundTrip(disk, 7));
  EXPECT_TRUE(Send(disk, Cdb(0xB8)).Good());

  // A reset boots what the flash holds (nothing here): no disk presented.
  ASSERT_TRUE(Send(disk, Cdb(0xA4)).Good());
  EXPECT_EQ(disk.State(), ControllerState::kRom);
  EXPECT_EQ(In(disk, Offset(0, 0), four).sense, kInvalidOpcode);

  // Family 1 presents nothing from its scan code.
  VirtualDisk family1(Strict(3));
  ASSERT_TRUE(Download(family1, ScanImage("HGFEDCBAKR3302V1")));
  ASSERT_TRUE(
      Out(family1, UnitAt(kZoneTablePage, kZoneTable), std::vector<uint8_t>(4096, 2)).Good());
  ASSERT_TRUE(Out(family1, Cdb(0xA2).Be32(2, 572).Le16(7, 1), sector).Good());
  EXPECT_EQ(In(family1, Offset(0, 0), four).sense, kInvalidOpcode);
}

}  // namespace
