// The table steps of a production on an emulated disk of every controller
// type: the scan, the table preparation for a page model, the area map, the
// parameter table and the table writing, then the final download. Re-plugged,
// the disk boots its own production code from the flash and presents its area
// over the user space it mounts from the table (strict: no table, or a
// capacity past the table's good blocks, leaves it without a medium).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "device/portmessages.h"
#include "emulator/bench.h"
#include "emulator/tests/disk_testutil.h"
#include "emulator/usebench.h"
#include "emulator/virtualdisk.h"
#include "platform/clock.h"
#include "platform/rawdisks.h"
#include "production/cfgimage_pb.h"
#include "tests/system_test_support.h"

namespace {

struct Case {
  uint32_t type;        // host controller type 1..12
  uint32_t scanLevel;   // 6: low-level format (block levels); 1: quick scan (no levels)
  uint32_t cellGroup;
  uint32_t chips, pages, spp;
};

std::string Name(const Case& c) {
  return "Type" + std::to_string(c.type) + "Mode" + std::to_string(c.scanLevel) + "Group" +
         std::to_string(c.cellGroup) + "Pages" + std::to_string(c.pages);
}
void PrintTo(const Case& c, std::ostream* os) { *os << Name(c); }

const Case kCases[] = {
    {1, 6, 0, 1, 16, 4},  {2, 1, 0, 2, 64, 4},  {3, 6, 0, 2, 16, 4},  {4, 1, 0, 1, 64, 8},
    {5, 6, 0, 2, 32, 4},  {6, 6, 0, 1, 64, 8},  {7, 1, 0, 2, 64, 4},  {8, 6, 0, 1, 16, 4},
    {9, 6, 0, 2, 32, 4},  {10, 1, 0, 1, 64, 8}, {11, 6, 0, 1, 128, 4}, {12, 6, 0, 2, 64, 4},
    // MLC: the paired layouts of model 5, types 3 and 4 and types 5 to 12.
    {4, 6, 2, 1, 128, 4}, {8, 6, 2, 2, 128, 4}, {11, 6, 5, 1, 128, 8},
};

class ProductionTables : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    platform::SetWaitScale(0);
    const Case& c = GetParam();
    emulator::DiskConfig config =
        systemtest::DiskOfType(c.type, c.chips, 128, c.pages, c.spp, c.cellGroup);
    config.name = Name(c);
    config.seed = 3 + c.type;
    config.strictProtocol = true;
    config.errors.grownBadBlocks = {5, 40};
    hub = bench.AddRootHub(4);
    disk = bench.AddDisk(config);
    ASSERT_TRUE(bench.Plug(disk, hub, 1));
    platform::UseBench(bench);

    r = systemtest::PortOf(config, c.type);
    r.hDevice = platform::Disks().OpenLetter(bench.LetterOf(disk));
    r.portIndex = 4;
    r.controllerFamily = 1;
    r.scanLevel = c.scanLevel;
    r.pageModelId = 5;
    r.partitions[1].fatType = 11;
    r.partitions[1].partType = 8;
    ASSERT_EQ(cfg.AllocTables(&r), 1);
  }
  void TearDown() override {
    platform::Disks().Close(r.hDevice);
    platform::UseSystem();
  }
  emulator::VirtualDisk& Disk() { return *bench.Disk(disk); }

  emulator::Bench bench;
  int hub = 0, disk = 0;
  PortRecord r{};
  CCfgImage_PB cfg;
  RecordingPortSink sink;
};

TEST_P(ProductionTables, DiskBootsItsCodeAndPresentsItsArea) {
  // The scan firmware, the scan, and a copy of its results.
  const auto scan = disktest::ScanImage("HGFEDCBAKR3308V1", 40);
  std::memcpy(cfg.code, scan.data(), scan.size());
  cfg.loadedSectors = 40;
  ASSERT_EQ(cfg.DownloadCode(r.hDevice, 1), 1);
  ASSERT_EQ(cfg.ScanFlash(&sink, &r), 0);

  // The code image and the table steps.
  const auto code = disktest::ScanImage("", 42);
  std::memcpy(cfg.code, code.data(), code.size());
  cfg.loadedSectors = 42;
  ASSERT_EQ(cfg.InitUDiskParam(), 1);
  const std::vector<uint8_t> everyPage(256, 0);
  ASSERT_EQ(cfg.PrepareBadTable(&sink, everyPage.data(), &r), 0);
  ASSERT_EQ(cfg.BuildAreaTables(&r), 1);
  ASSERT_EQ(cfg.BuildConfigTable(&r), 1);
  ASSERT_EQ(cfg.WriteTables(&sink, &r), 0);
  EXPECT_EQ(r.tableError, 0);
  const std::vector<uint8_t> flashCopy(cfg.code, cfg.code + 42 * 512);
  cfg.PatchDeviceMemory(&r);
  ASSERT_EQ(cfg.DownloadCode(r.hDevice, 1), 1);
  ASSERT_EQ(Disk().State(), emulator::ControllerState::kProdRam);

  // Re-plugged: the code from the flash, the table found, the area there.
  platform::Disks().Close(r.hDevice);
  r.hDevice = platform::kNoDisk;
  ASSERT_TRUE(bench.Unplug(disk));
  ASSERT_TRUE(bench.Plug(disk, hub, 1));
  ASSERT_EQ(Disk().State(), emulator::ControllerState::kProdFlash);
  const uint32_t n = r.controllerType <= 2 ? 42 : cfg.tableImage[283];
  std::vector<uint8_t> ram(n * 512);
  ASSERT_TRUE(disktest::In(Disk(), disktest::Cdb(0xA3).Be32(2, 0).Le16(7, n), ram).Good());
  EXPECT_TRUE(std::equal(ram.begin(), ram.end(), flashCopy.begin()));
  const auto diagnostics = Disk().Diagnostics();
  EXPECT_EQ(diagnostics.noBadBlockTable, 0u);
  EXPECT_EQ(diagnostics.capacityOverReported, 0u);
  EXPECT_EQ(diagnostics.areasPastCapacity, 0u);
  ASSERT_EQ(Disk().CurrentArea(), 0);
  EXPECT_EQ(Disk().AreaSectors(0), cfg.GetAreaSectors(0));
  EXPECT_GT(cfg.GetAreaSectors(0), 0u);
  std::vector<uint8_t> cap(8);
  ASSERT_TRUE(disktest::In(Disk(), disktest::Cdb(0x25, 12), cap).Good());
  EXPECT_EQ(uint32_t(cap[0]) << 24 | cap[1] << 16 | cap[2] << 8 | cap[3], cfg.GetAreaSectors(0) - 1);
}

INSTANTIATE_TEST_SUITE_P(Types, ProductionTables, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return Name(info.param); });

}  // namespace
