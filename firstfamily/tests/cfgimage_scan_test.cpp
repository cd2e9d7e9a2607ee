// The scan step and the reserved blocks of the configuration image, and its
// small operations without a caller in the flow, on a recording disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "device/portmessages.h"
#include "device/tests/devicetest_util.h"
#include "firstfamily/tests/firstfamily_testutil.h"

namespace {

using namespace fftest;
using devtest::CdbIs;

std::vector<uint8_t> Opcodes(UnitDevice& dev) {
  std::vector<uint8_t> ops;
  for (const auto& s : dev.Disks().Log()) ops.push_back(s.cdb[0]);
  return ops;
}

size_t Count(const std::vector<uint8_t>& ops, uint8_t op) { return size_t(std::count(ops.begin(), ops.end(), op)); }

// A disk that stored its scan results: directory pages 200 and 201, entry 0
// naming page 100, where block b's page 0 holds b % 30 (64 blocks of 64 pages
// are one 4 KB unit).
void StoreScanResults(UnitDevice& dev, PortRecord& r) {
  std::vector<uint8_t> dir0(4096, 0xFF), dir1(4096, 0xFF), data(4096, 0);
  const uint32_t entry = 100;
  std::memcpy(dir0.data(), &entry, 4);
  for (uint32_t b = 0; b < 64; ++b) data[b * 64] = uint8_t(b % 30);
  dev.units[200] = {CBadTableImage::kDirectoryTag, dir0};
  dev.units[201] = {CBadTableImage::kDirectoryTag, dir1};
  dev.units[100] = {CBadTableImage::kScanDataTag, data};
  r.resultDirPages[0] = 200;
  r.resultDirPages[1] = 201;
}

PortRecord ScanRecord(const UnitDevice& dev, uint32_t type) {
  PortRecord r = Geometry(1, 64, 64);
  r.hDevice = dev.handle;
  r.controllerType = type;
  r.controllerFamily = type <= 2 ? 0 : 1;
  r.reserveBadBlockTable = 1;
  r.cycleTime = 0x21;
  r.copyBack = 1;
  r.eccMode = 2;
  r.fcCycle = 12;
  r.fcUerDatCnt = 5;
  r.defineBadBlkRule = 0;
  r.portIndex = 3;
  return r;
}

// Keep-table scans: type 3 switches the logic off and reads nothing; types 4
// and 1 read the stored results (only type 3 and 4 send their mode bytes);
// the histogram goes to the record and, with its 24 entries, to the window.
TEST(GetBadTableImage, KeptTableByControllerType) {
  for (uint32_t type : {3u, 4u, 1u}) {
    UnitDevice dev;
    PortRecord r = ScanRecord(dev, type);
    StoreScanResults(dev, r);
    RecordingPortSink sink;
    Probe p;
    ASSERT_EQ(p.GetBadTableImage(&sink, &r), 1) << type;
    const auto ops = Opcodes(dev);
    EXPECT_EQ(ops[0], 0xB7);
    EXPECT_TRUE(CdbIs(dev.Disks().Log()[1], "B9 04 00 40 21 00 00 01 00 00 40", 16)) << type;
    EXPECT_EQ(Count(ops, 0xD5), type == 3 ? 1u : 0u) << type;
    EXPECT_EQ(Count(ops, 0xE1), type == 3 ? 0u : 3u) << type;
    EXPECT_EQ(Count(ops, 0xEC), type == 1 ? 0u : 1u) << type;
    EXPECT_EQ(Count(ops, 0xB0), 64u) << type;
    // Levels b % 30 with the stored results: blocks 0, 30, 60 at 0; 50 above 4.
    const uint32_t above0 = type == 3 ? 0 : 61, above4 = type == 3 ? 0 : 50;
    EXPECT_EQ(r.eccHistogram[0], above0) << type;
    EXPECT_EQ(r.eccLimitBadBlocks, above4) << type;
    const auto ecc = sink.Messages(WM_PORT_ECC);
    ASSERT_EQ(ecc.size(), 1u) << type;
    EXPECT_EQ(ecc[0].wParam, 3u);
    EXPECT_EQ(ecc[0].ecc.counts[4], above4);
    EXPECT_EQ(ecc[0].ecc.counts[23], type == 3 ? 0u : 12u);  // levels 24..29
    EXPECT_EQ(ecc[0].ecc.counts[24], 0u);
  }
}

TEST(GetBadTableImage, NoKeptTableOrFailingCommands) {
  {
    UnitDevice dev;
    PortRecord r = ScanRecord(dev, 3);
    r.reserveBadBlockTable = 0;
    RecordingPortSink sink;
    EXPECT_EQ(Probe().GetBadTableImage(&sink, &r), 0);  // this family has no scan of its own
    EXPECT_EQ(Count(Opcodes(dev), 0xB0), 0u);
    EXPECT_EQ(sink.Count(WM_PORT_ECC), 0u);
  }
  {
    UnitDevice dev;
    PortRecord r = ScanRecord(dev, 3);
    r.scanLevel = 2;  // erase only: no histogram
    RecordingPortSink sink;
    EXPECT_EQ(Probe().GetBadTableImage(&sink, &r), 1);
    EXPECT_EQ(sink.Count(WM_PORT_ECC), 0u);
  }
  for (uint8_t op : {0xB7, 0xB9, 0xD5, 0xEC, 0xB0}) {
    UnitDevice dev;
    dev.failOpcode = op;
    dev.failAt = 1;
    PortRecord r = ScanRecord(dev, 3);
    EXPECT_EQ(Probe().GetBadTableImage(nullptr, &r), 0) << int(op);
  }
}

// The configuration block at the lowest level limit that gives one; +172
// names its code copy.
TEST(ReservedBlocks, ConfigurationPasswordAndSpareRun) {
  UnitDevice dev;
  Probe p;
  PortRecord g = Geometry(1, 64, 64);
  g.hDevice = dev.handle;
  g.halfPageMode = 0;
  ASSERT_EQ(p.Table().Init(&g), 1);
  for (uint32_t b = 0; b < 64; ++b) *p.Table().GetLevelRow(0, b) = uint8_t(b < 40 ? 3 : 9);
  EXPECT_EQ(p.FindCFGBlock(dev.handle, &g, 2), 0);
  EXPECT_EQ(Count(Opcodes(dev), 0xBA), 3u);  // one device answer per level
  ASSERT_EQ(p.FindCFGBlock(dev.handle, &g, 3), 1);
  EXPECT_EQ(p.Table().GetCfgBlock(), 0u);
  EXPECT_EQ(Le32(p.Param() + 172), 64u);

  ASSERT_EQ(p.ReservePasswordBlock(&g, 3), 1);
  EXPECT_EQ(p.GetPasswordSectorAddress(), 2u * 64);
  EXPECT_EQ(Be32(p.Param() + 144), 128u);
  ASSERT_EQ(p.FindExBuffer(4, &g, 0, 3), 1);
  EXPECT_EQ(Be32(p.Param() + 148), 3u * 64);
  EXPECT_EQ(p.Param()[152], 4);
  EXPECT_EQ(p.GetGoodBlocksAtLevel2(), 64u);  // no histogram counted yet

  for (uint32_t b = 0; b < 64; ++b) *p.Table().GetLevelRow(0, b) = 9;
  EXPECT_EQ(p.ReservePasswordBlock(&g, 3), 0);
  EXPECT_EQ(Be32(p.Param() + 144), 128u);

  ScopedFolder folder("table_log");
  ASSERT_EQ(p.PrintBadblockTable(&g), 1);
  EXPECT_TRUE(std::filesystem::exists(folder.Path() + "LOG"));
}

// 0xB9 with the plane mode for the parameters and the doubling on; family 1
// then downloads the image's code, checked.
TEST(NoCaller, FlashParamsAndCodeAndThePlaneModeForThem) {
  UnitDevice dev;
  Probe p;
  PortRecord g = Geometry(1, 64, 64);
  g.hDevice = dev.handle;
  g.controllerFamily = 1;
  g.planeMode = 2;
  g.eccLimitBadBlocks = 11;
  ASSERT_EQ(p.CreateImage(&g), 1);
  for (uint32_t i = 0; i < 4 * 512; ++i) p.Image()[2048 + i] = uint8_t(i * 3);
  p.SetCodeSectors(4);

  ASSERT_EQ(p.SetPlaneModeForParams(&g), 1);
  EXPECT_EQ(p.GetPlaneModeForParams(), 0u);  // 11 bad blocks of a capacity 0
  p.ForceCapacity(1100);
  ASSERT_EQ(p.SetPlaneModeForParams(&g), 1);
  EXPECT_EQ(p.GetPlaneModeForParams(), 2u);

  ASSERT_EQ(p.SendFlashParamsAndCode(dev.handle, &g), 1);
  const auto log = dev.Disks().Log();
  ASSERT_EQ(Opcodes(dev), (std::vector<uint8_t>{0xB9, 0xA4, 0xA2, 0xA3, 0xA4}));
  EXPECT_TRUE(CdbIs(log[0], "B9 04 00 80 00 02 00 00 00 00 20", 16));
  EXPECT_EQ(log[2].data, std::vector<uint8_t>(p.Image() + 2048, p.Image() + 2048 + 2048));

  dev.Disks().ClearLog();
  g.controllerFamily = 0;
  ASSERT_EQ(p.SendFlashParamsAndCode(dev.handle, &g), 1);
  EXPECT_EQ(Opcodes(dev), (std::vector<uint8_t>{0xB9}));
}

TEST(NoCaller, StoredResultsSerialAreasAndDump) {
  UnitDevice dev;
  Probe p;
  PortRecord r = ScanRecord(dev, 4);
  StoreScanResults(dev, r);
  ASSERT_EQ(p.Table().Init(&r), 1);
  ASSERT_EQ(p.ReadFlashParamsAndScan(&r), 1);
  EXPECT_EQ(Opcodes(dev), (std::vector<uint8_t>{0xB9, 0xE1, 0xE1, 0xE1}));
  EXPECT_EQ(*p.Table().GetLevelRow(0, 29), 29);
  EXPECT_EQ(p.Table().GetHistogram(4), 50u);

  std::memcpy(dev.ram.data() + 572 + 113, "SERIAL0123456789", 16);
  uint8_t serial[16];
  ASSERT_EQ(p.ReadDeviceSerial(dev.handle, serial), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(serial), 16), "SERIAL0123456789");
  EXPECT_TRUE(CdbIs(dev.Disks().Log().back(), "A3 00 00 00 02 3C 00 01", 16));

  PutBe32(p.Param() + 57, 0);
  PutBe32(p.Param() + 61, 0x12345);
  PutBe32(p.Param() + 73, 0x12344);
  PutBe32(p.Param() + 77, 0xFFFFFFFF);
  EXPECT_EQ(p.GetAreaStart(1), 0x12345u);
  EXPECT_EQ(p.GetAreaEnd(0), 0x12345u);
  EXPECT_EQ(p.GetAreaEnd(1), 0u);
  EXPECT_EQ(p.GetAreaEnd(4), 0u);
  dev.Disks().ClearLog();
  ASSERT_EQ(p.SetDiskArea0(dev.handle), 1);
  ASSERT_EQ(p.SetDiskArea1(dev.handle), 1);
  const auto log = dev.Disks().Log();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_TRUE(CdbIs(log[0], "BC 01 00 00 00 00 00", 16));
  EXPECT_TRUE(CdbIs(log[1], "BF 00 01 FF 00", 16));
  EXPECT_TRUE(CdbIs(log[2], "BC 01 00 01 23 45 01", 16));
  EXPECT_TRUE(CdbIs(log[3], "BF 00 01 FF 01", 16));
  EXPECT_EQ(p.EmptyCfgStep(), 1);

  ScopedFolder folder("dump");
  for (uint32_t i = 0; i < 1024; ++i) p.Code()[i] = uint8_t(i);
  p.SetCodeSectors(2);
  ASSERT_EQ(p.DumpFlyCodeData(7), 1);
  bool found = false;
  for (const auto& f : std::filesystem::directory_iterator(folder.Path() + "LOG")) {
    const std::string name = f.path().filename().string();
    if (name.find("_FlyCodeData7.bin") == std::string::npos) continue;
    found = true;
    std::ifstream in(f.path(), std::ios::binary);
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    EXPECT_EQ(bytes, std::vector<uint8_t>(p.Code().begin(), p.Code().begin() + 1024));
  }
  EXPECT_TRUE(found);
}

// The bad-block table into the image and the capacity from it: one run of
// the 63 good blocks (the bad one walked over) gives 61; scanLevel 21 halves
// the sectors the table fields give.
TEST(NoCaller, TableAndCapacityInOne) {
  Probe p;
  PortRecord g = Geometry(1, 64, 64);
  g.controllerFamily = 1;
  EXPECT_EQ(p.SetTableAndCapacity(&g), 0);  // no image
  ASSERT_EQ(p.CreateImage(&g), 1);
  ASSERT_EQ(p.Table().Init(&g), 1);
  for (uint32_t b = 0; b < 64; ++b) *p.Table().GetLevelRow(0, b) = b == 40 ? 9 : 0;
  ASSERT_EQ(p.SetTableAndCapacity(&g), 1);
  EXPECT_EQ(p.GetCapacity(), 61u);
  EXPECT_EQ(g.totalSectors, 61u * 256);
  EXPECT_EQ(Be32(p.Param() + 105), 61u * 256);
  EXPECT_EQ(Be32(p.Image() + 0x7000), 0x00000040u);  // block 0, span 64
  g.scanLevel = 21;
  ASSERT_EQ(p.SetTableAndCapacity(&g), 1);
  EXPECT_EQ(Be32(p.Param() + 73), 61u * 128 - 1);
  g.planeMode = 1;  // the table counts pairs: 31 pairs in one run, 29 usable
  ASSERT_EQ(p.SetTableAndCapacity(&g), 1);
  EXPECT_EQ(p.GetCapacity(), 58u);
  for (uint32_t b = 0; b < 64; ++b) *p.Table().GetLevelRow(0, b) = 9;
  EXPECT_EQ(p.SetTableAndCapacity(&g), 0);
}

}  // namespace
