// The FlashGeometry block and the parameter-table fields of the first
// family, byte for byte: flash and identity, serial number, capacity and its
// grading, the table address.
#include <gtest/gtest.h>

#include <string>

#include "firstfamily/tests/firstfamily_testutil.h"

namespace {

using namespace fftest;

std::vector<uint8_t> Bytes(const uint8_t* p, size_t n) { return std::vector<uint8_t>(p, p + n); }

PortRecord FlashRecord() {
  PortRecord r = Geometry(1, 1024, 64, 4);
  r.cycleTime = 0x21;
  r.cacheProgram = 1;
  r.copyBack = 1;
  r.flashType = 2;
  r.flashOptionByte = 0x5A;
  r.flashOptionWord = 0x11223344;
  r.chunnelNum = 1;
  r.eccMode = 2;
  r.fcCycle = 12;
  r.fcRdSim = 3;
  r.fcUerDatCnt = 7;
  r.vendorId = 0x1234;
  r.productId = 0xABCD;
  std::strcpy(r.vendorName, "VENDORNAME_LONG");
  std::strcpy(r.productName, "Prod");
  r.ledIdleState = 1;
  r.ledBusyState = 4;
  return r;
}

TEST(FlashParam, GeometryAndTableFields) {
  Probe p;
  PortRecord r = FlashRecord();
  ASSERT_EQ(p.SetFlashParam(&r), 1);
  const uint8_t* g = p.Code().data() + CCfgImage::kGeometryAt;
  const uint8_t* t = p.Param();
  EXPECT_EQ(Bytes(g + 4, 7), (std::vector<uint8_t>{4, 0x00, 0x40, 0x01, 0x00, 0x04, 0x00}));
  EXPECT_EQ(Bytes(t + 4, 4), (std::vector<uint8_t>{0x34, 0x12, 0xCD, 0xAB}));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(t + 16), 24), "VENDORNAProd            ");
  EXPECT_EQ(Bytes(t + 45, 8), (std::vector<uint8_t>{100, 0, 3, 3, 0x00, 0x00, 0xC8, 0x00}));
  EXPECT_EQ(Bytes(t + 109, 4), (std::vector<uint8_t>{0x21, 1, 1, 0}));
  EXPECT_EQ(Bytes(t + 157, 20),
            (std::vector<uint8_t>{0, 2,    0x5A, 0,    0,    0,    3,    2,    12,   3,
                                  7, 0x44, 0x33, 0x22, 0x11, 0xFF, 0xFF, 0xFF, 0xFF, 0}));

  // Plane pairs, advanced scan, two channels, half-page mode 1 (no code copy
  // known yet: all ones + 1).
  r.planeMode = 1;
  r.sectorsPerPage = 8;
  r.pageOfBlock = 128;
  r.blockOfChips = 2048;
  r.advanceScan = 1;
  r.chunnelNum = 2;
  r.halfPageMode = 1;
  ASSERT_EQ(p.SetFlashParam(&r), 1);
  EXPECT_EQ(Bytes(g + 4, 7), (std::vector<uint8_t>{8, 0x01, 0x00, 0x08, 0x00, 0x04, 0x00}));
  EXPECT_EQ(t[112], 4);
  EXPECT_EQ(Bytes(t + 157, 1), (std::vector<uint8_t>{1}));
  EXPECT_EQ(Bytes(t + 162, 3), (std::vector<uint8_t>{0, 1, 3}));
  EXPECT_EQ(Bytes(t + 172, 5), (std::vector<uint8_t>{0, 0, 0, 0, 0}));  // +176 only for level 21

  // Plane quarters on one-sector pages.
  r.planeMode = 17;
  r.sectorsPerPage = 1;
  r.pageOfBlock = 32;
  r.blockOfChips = 4096;
  ASSERT_EQ(p.SetFlashParam(&r), 1);
  EXPECT_EQ(Bytes(g + 4, 7), (std::vector<uint8_t>{1, 0x00, 0x80, 0x00, 0x80, 0x04, 0x00}));
  EXPECT_EQ(t[112], 0xFD);
  EXPECT_EQ(t[162], 1);

  // scanLevel 21 uses half a block: 256 pages give 128 (not 0), 1024 sectors 512.
  r = FlashRecord();
  r.scanLevel = 21;
  r.pageOfBlock = 256;
  r.blockOfChips = 512;
  r.halfPageMode = 1;
  ASSERT_EQ(p.SetFlashParam(&r), 1);
  EXPECT_EQ(Bytes(g + 4, 7), (std::vector<uint8_t>{4, 0x00, 0x80, 0x02, 0x00, 0x02, 0x00}));
  EXPECT_EQ(t[176], 1);
}

TEST(FlashParam, LedStates) {
  const uint8_t pairs[6][2] = {{0, 100}, {3, 3}, {15, 15}, {50, 50}, {100, 0}, {0, 100}};
  for (uint8_t state = 0; state <= 5; ++state) {
    Probe p;
    PortRecord r = FlashRecord();
    r.ledIdleState = state;
    r.ledBusyState = uint8_t(5 - state);
    ASSERT_EQ(p.SetFlashParam(&r), 1);
    EXPECT_EQ(Bytes(p.Param() + 47, 2), Bytes(pairs[state], 2)) << int(state);
    EXPECT_EQ(Bytes(p.Param() + 45, 2), Bytes(pairs[5 - state], 2)) << int(state);
  }
}

class SerialNumber : public ::testing::Test {
 protected:
  SerialNumber() {
    std::memcpy(r.usbSnFixed, "ABCDEFGH00000010", 16);
    std::memcpy(r.usbSerial, "DEVICE0123456789", 16);
  }
  std::string Table() { return std::string(reinterpret_cast<char*>(p.Param() + 113), 16); }
  static std::vector<uint8_t> Guid() {
    std::vector<uint8_t> g(16);
    for (int k = 0; k < 16; ++k) g[k] = uint8_t(0xF0 | (15 - k));  // low nibbles F..0
    return g;
  }
  QueuedGuids guids;
  Probe p;
  PortRecord r = Geometry(1, 1024, 64);
};

TEST_F(SerialNumber, ByMode) {
  guids.queue = {Guid()};
  r.createSnType = 0;
  ASSERT_EQ(p.SetSerialNumber(&r), 1);
  EXPECT_EQ(Table(), "FEDCBA9876543210");
  EXPECT_EQ(std::string(r.usbSerial, 16), "DEVICE0123456789");

  r.createSnType = 1;  // the settings' serial, not the one a disk brought
  ASSERT_EQ(p.SetSerialNumber(&r), 1);
  EXPECT_EQ(Table(), "ABCDEFGH00000010");

  r.createSnType = 2;  // USB_SN_MIN + the counter, up to USB_SN_MAX
  r.usbSnMin = 100;
  r.usbSnMax = 150;
  r.serialCounter = 7;
  ASSERT_EQ(p.SetSerialNumber(&r), 1);
  EXPECT_EQ(Table(), "ABCDEFGH0000006B");
  r.serialCounter = 50;
  ASSERT_EQ(p.SetSerialNumber(&r), 1);
  EXPECT_EQ(Table(), "ABCDEFGH00000096");
  // Past the range no serial is made: every later disk would repeat 150.
  for (int32_t counter : {51, 60}) {
    r.serialCounter = counter;
    EXPECT_EQ(p.SetSerialNumber(&r), 0) << counter;
    EXPECT_EQ(Table(), "ABCDEFGH00000096") << counter;
    EXPECT_EQ(r.serialCounter, counter) << "never held at the range's end";
  }
  r.usbSnMax = 99;  // below USB_SN_MIN: no serial at all
  r.serialCounter = 0;
  EXPECT_EQ(p.SetSerialNumber(&r), 0);
  r.usbSnMax = 150;

  r.createSnType = 3;  // the disk's own
  ASSERT_EQ(p.SetSerialNumber(&r), 1);
  EXPECT_EQ(Table(), "DEVICE0123456789");

  r.createSnType = 4;
  ASSERT_EQ(p.SetSerialNumber(&r), 1);
  EXPECT_EQ(Table(), std::string(16, '\0'));
}

TEST_F(SerialNumber, ADiskWithoutSerialGetsARandomOneAndNoGuidFails) {
  r.createSnType = 3;
  std::memset(r.usbSerial, 0, sizeof r.usbSerial);
  guids.queue = {Guid()};
  ASSERT_EQ(p.SetSerialNumber(&r), 1);
  EXPECT_EQ(Table(), "FEDCBA9876543210");
  EXPECT_EQ(std::string(r.usbSerial, 16), "FEDCBA9876543210");
  r.createSnType = 0;
  EXPECT_EQ(p.SetSerialNumber(&r), 0);
  EXPECT_EQ(p.MakeRandomSerial(&r), 0);
  guids.queue = {Guid()};
  std::memset(r.usbSerial, 0, sizeof r.usbSerial);
  ASSERT_EQ(p.MakeRandomSerial(&r), 1);
  EXPECT_EQ(std::string(r.usbSerial, 16), "FEDCBA9876543210");
}

// A capacity in sectors (as the zones counted it) becomes blocks; plane pairs
// never present more than the flash holds.
TEST(Capacity, BlocksFromTheZonesSectors) {
  const struct {
    uint32_t planeMode;
    uint32_t sectors;
    uint32_t blocks;
  } cases[] = {{0, 1000 * 256 + 100, 1000}, {1, 1000 * 256 + 100, 1000}, {4, 256, 1}};
  for (const auto& c : cases) {
    Probe p;
    PortRecord r = Geometry(1, 1024, 64, 4);
    r.planeMode = c.planeMode;
    p.ForceCapacity(c.sectors);
    ASSERT_EQ(p.SetCapacity(&r), 1);
    EXPECT_EQ(p.GetCapacity(), c.blocks);
    EXPECT_EQ(r.totalSectors, c.sectors);
    EXPECT_EQ(Be32(p.Param() + 73), c.blocks * 256 - 1);
    EXPECT_EQ(Be32(p.Param() + 105), c.blocks * 256);
  }
  Probe none;
  PortRecord r = Geometry(1, 1024, 64, 4);
  none.ForceCapacity(255);  // less than a block
  EXPECT_EQ(none.SetCapacity(&r), 0);
}

TEST(Capacity, FixedCapacityRows) {
  // 3900 MB of 256-sector blocks: 31200 blocks.
  auto graded = [](PortRecord& r, uint32_t& outCapacity, uint32_t& field153) {
    Probe p;
    p.ForceCapacity(31200 * 256);
    EXPECT_EQ(p.SetCapacity(&r), 1);
    const int rc = p.ApplyCapacityLimit(&r);
    outCapacity = p.GetCapacity();
    field153 = Le32(p.Param() + 153);
    return rc;
  };
  PortRecord r = Geometry(1, 32768, 64, 4);
  r.fixCapEnable = 1;
  r.actualCapacityN[0] = 4000, r.fixCapacityN[0] = 3800;
  r.actualCapacityN[1] = 2000, r.fixCapacityN[1] = 1900;
  uint32_t capacity = 0, field = 0;
  ASSERT_EQ(graded(r, capacity, field), 1);
  EXPECT_EQ(capacity, 1900u * 8);
  EXPECT_EQ(field, 1900u * 8);
  EXPECT_EQ(r.gradedCapacityMB, 1900u);

  r.fixCapEnable = 0;
  ASSERT_EQ(graded(r, capacity, field), 1);
  EXPECT_EQ(capacity, 31200u);
  EXPECT_EQ(field, 0u);
  EXPECT_EQ(r.gradedCapacityMB, 3900u);

  // A row whose fixed capacity the flash does not hold: what it holds.
  r.fixCapEnable = 1;
  r.actualCapacityN[0] = 3000, r.fixCapacityN[0] = 4000;
  ASSERT_EQ(graded(r, capacity, field), 1);
  EXPECT_EQ(capacity, 31200u);
  EXPECT_EQ(field, 31200u);
  EXPECT_EQ(r.gradedCapacityMB, 3900u);
  // A row without a fixed capacity is passed over.
  r.fixCapacityN[0] = 0;
  ASSERT_EQ(graded(r, capacity, field), 1);
  EXPECT_EQ(capacity, 1900u * 8);

  // Blocks of 96 pages of 4 sectors (384): 1900 MB are 10133 1/3 blocks;
  // rounded up to 10134 the disk presents 1900 MB, not 1899.
  PortRecord odd = Geometry(1, 32768, 96, 4);
  odd.fixCapEnable = 1;
  odd.actualCapacityN[0] = 2000, odd.fixCapacityN[0] = 1900;
  Probe p;
  p.ForceCapacity(20800 * 384);  // 3900 MB
  ASSERT_EQ(p.SetCapacity(&odd), 1);
  ASSERT_EQ(p.ApplyCapacityLimit(&odd), 1);
  EXPECT_EQ(p.GetCapacity(), 10134u);
  EXPECT_EQ(odd.gradedCapacityMB, 1900u);
}

TEST(TableFields, AreaFieldsAndTableAddress) {
  Probe p;
  std::memset(p.Param() + 40, 0x77, 70);
  ASSERT_EQ(p.InitUDiskParam(), 1);
  EXPECT_EQ(p.Param()[43], 0x77);
  EXPECT_EQ(p.Param()[44], 0);
  EXPECT_EQ(Bytes(p.Param() + 53, 4), std::vector<uint8_t>(4, 8));
  EXPECT_EQ(Bytes(p.Param() + 57, 44), std::vector<uint8_t>(44, 0));
  EXPECT_EQ(p.Param()[101], 0x77);

  EXPECT_EQ(p.SetBadTBAddr(0), 0);  // no configuration block yet
  PortRecord g = Geometry(2, 64, 64);
  ASSERT_EQ(p.Table().Init(&g), 1);
  for (uint32_t b = 0; b < 64; ++b) *p.Table().GetLevelRow(0, b) = 9;  // chip 0 all bad
  ASSERT_EQ(p.FindCFGBlock(platform::kNoDisk, &g, 4), 1);
  EXPECT_EQ(p.Table().GetCfgAddress(), 1u << 24 | 0);  // candidate 31 on chip 1, block 0
  ASSERT_EQ(p.SetBadTBAddr(0), 1);
  EXPECT_EQ(Be32(p.Param() + 101), (1u << 24) + 14);
  ASSERT_EQ(p.SetBadTBAddr(1), 1);
  EXPECT_EQ(Be32(p.Param() + 101), (1u << 24) + 15);
  ASSERT_EQ(p.SetBadTBAddr(2), 1);
  EXPECT_EQ(Be32(p.Param() + 101), (1u << 24) + 14);
}

}  // namespace
