// The stored scan results and the zone tables on emulated disks of the first
// family's types: what one production stores, a later one reads back.
#include <gtest/gtest.h>

#include <random>

#include "emulator/faultplan.h"
#include "firstfamily/tests/firstfamily_testutil.h"

namespace {

using namespace fftest;

constexpr uint32_t kChipRow = CBadTableImage::kRowPages;

// Page values below `top` drawn from a seed (with a limit of 4 and a top of
// 6 a page in three is bad).
void DrawPages(CBadTableImage& t, const PortRecord& g, uint32_t seed, uint32_t top) {
  std::mt19937 draw(seed);
  for (uint32_t c = 0; c < g.chipsNum; ++c)
    for (uint32_t b = 0; b < g.blockOfChips; ++b) {
      uint8_t* v = t.GetPageValues(c, b, g.pageOfBlock);
      for (uint32_t p = 0; p < g.pageOfBlock; ++p) v[p] = uint8_t(draw() % top);
    }
}

// The scan data of a table, chip by chip over the units a chip stores.
std::vector<uint8_t> Stored(const CBadTableImage& t, const PortRecord& g, uint32_t units) {
  std::vector<uint8_t> all(CBadTableImage::kScanDataBytes), out;
  t.CopyScanData(all.data(), uint32_t(all.size()));
  for (uint32_t c = 0; c < g.chipsNum; ++c)
    out.insert(out.end(), all.begin() + c * kChipRow, all.begin() + c * kChipRow + units * 4096);
  return out;
}

// Two chips of 1000 blocks (62.5 K pages, so 16 units a chip, the last one
// partial) stored and read back whole by another object, for pages of 4, 8
// and 16 sectors; the units never stored read 0xFF.
TEST(StoredScanResults, ReadBackByteForByte) {
  for (uint32_t spp : {4u, 8u, 16u}) {
    EmulatedDisk rig(FirstFamilyConfig(3, 2, 1000, 64, spp));
    const platform::DiskHandle h = rig.Open();
    Probe writer;
    ASSERT_TRUE(RunScanCode(writer, h, 3));
    PortRecord g = Geometry(2, 1000, 64, spp);
    g.hDevice = h;
    ASSERT_EQ(writer.Table().Init(&g), 1);
    DrawPages(writer.Table(), g, spp, 6);
    ASSERT_EQ(writer.BuildGoodBlockMap(&g), 1) << spp;
    EXPECT_EQ(rig.Disk().FirstFamily().unitWrites.at(CBadTableImage::kScanDataTag), 32u);

    PortRecord r = g;
    std::memcpy(r.resultDirPages, writer.Param() + 485, 8);
    Probe reader;
    ASSERT_EQ(reader.Table().Init(&r), 1);
    ASSERT_EQ(reader.Table().ReadScanResults(&r, reader.ScanDirectory()), 1);
    EXPECT_EQ(reader.Table().GetResultDirPage(0), r.resultDirPages[0]);
    EXPECT_TRUE(Stored(reader.Table(), r, 16) == Stored(writer.Table(), g, 16)) << spp;
    std::vector<uint8_t> all(CBadTableImage::kScanDataBytes);
    reader.Table().CopyScanData(all.data(), uint32_t(all.size()));
    for (uint32_t c = 0; c < 4; ++c)
      for (uint32_t at = c * kChipRow + (c < 2 ? 16 * 4096 : 0); at < (c + 1) * kChipRow; at += 4096)
        ASSERT_EQ(all[at], 0xFF) << c << " " << at;
    EXPECT_EQ(all[2 * kChipRow - 1], 0xFF);

    // Each read failing in turn fails the whole.
    for (uint32_t k = 1; k <= 2 + 32; ++k) {
      emulator::Fault f;
      f.opcode = 0xE1;
      f.nth = k;
      rig.Disk().InjectFault(f);
      Probe again;
      ASSERT_EQ(again.Table().Init(&r), 1);
      EXPECT_EQ(again.Table().ReadScanResults(&r, again.ScanDirectory()), 0) << k;
      rig.Disk().ClearFaults();
    }
  }
}

TEST(StoredScanResults, NoDirectoryNoCommand) {
  EmulatedDisk rig(FirstFamilyConfig(1, 1, 256, 64, 4));
  const platform::DiskHandle h = rig.Open();
  Probe p;
  ASSERT_TRUE(RunScanCode(p, h, 1));
  PortRecord g = Geometry(1, 256, 64);
  g.hDevice = h;
  ASSERT_EQ(p.Table().Init(&g), 1);
  const uint64_t before = rig.Disk().Stats().commands;
  EXPECT_EQ(p.Table().ReadScanResults(&g, p.ScanDirectory()), 0);
  g.resultDirPages[0] = 5;
  EXPECT_EQ(p.Table().ReadScanResults(&g, p.ScanDirectory()), 0);
  EXPECT_EQ(rig.Disk().Stats().commands, before);
  // Pages that hold no directory: the device refuses, and so does the read.
  g.resultDirPages[1] = 6;
  EXPECT_EQ(p.Table().ReadScanResults(&g, p.ScanDirectory()), 0);
  EXPECT_EQ(rig.Disk().FirstFamily().refused, 1u);
}

// A production on an emulated controller type 3 disk that keeps its table:
// the keep-table pass over the device's erase statuses, the configuration
// blocks, the zone tables with the stored scan results, and the code with its
// new parameters. A later detection reads the directory pages back, and after
// a re-plug another object reads the results from them.
TEST(FirstFamilyProduction, KeepTableZonesAndReadBack) {
  emulator::DiskConfig c = FirstFamilyConfig(3, 1, 1024, 64, 4);
  c.errors.factoryBadBlocks = {100};
  c.errors.grownBadBlocks = {300};
  EmulatedDisk rig(c);
  const platform::DiskHandle h = rig.Open();
  Probe p;
  ASSERT_TRUE(RunScanCode(p, h, 3));
  PortRecord g = Geometry(1, 1024, 64);
  g.hDevice = h;
  g.controllerType = 3;
  g.controllerFamily = 1;
  g.eccLimitBadBlocks = 2;

  CBadTableImage& t = p.Table();
  t.AdjustCandidatePages(g.controllerFamily);
  ASSERT_EQ(t.Init(&g), 1);
  EXPECT_EQ(t.ReadScanResults(&g, p.ScanDirectory()), 0);  // a fresh disk keeps none
  DrawPages(t, g, 9, 4);
  for (uint32_t b = 500; b < 520; ++b) t.GetPageValues(0, b, 64)[b % 64] = 30;
  ASSERT_EQ(t.LevelsKeepingTable(h, &g, nullptr, 0, 4), 1);
  ASSERT_EQ(t.ComputeBlockLevels(&g, 1, 4), 1);
  EXPECT_EQ(*t.GetLevelRow(0, 100), 0x80);
  EXPECT_EQ(*t.GetLevelRow(0, 300), 0x80);
  EXPECT_EQ(*t.GetLevelRow(0, 510), 30);
  ASSERT_EQ(t.FindConfigBlocks(h, &g, 4), 1);
  EXPECT_EQ(t.GetCfgBlock(), 0u);
  EXPECT_EQ(t.GetSecondBlock(), 1u);
  ASSERT_EQ(p.CreateImage(&g), 1);

  ASSERT_EQ(p.BuildGoodBlockMap(&g), 1);
  std::memcpy(p.Image() + 2048, p.Code().data(), 8 * 512);  // the code as the image carries it
  ASSERT_EQ(p.WriteChipTables(&g), 1);

  const emulator::FirstFamilyStats s = rig.Disk().FirstFamily();
  EXPECT_EQ(s.unitWrites.at(0xEEEEEEEE), 2u);
  EXPECT_EQ(s.unitWrites.at(0xFFFFFFFF), 16u);
  EXPECT_EQ(s.unitWrites.at(0xAAAAAAAA), 1u);
  EXPECT_EQ(s.unitWrites.at(0xDDDDDDDD), 17u);
  EXPECT_EQ(s.unitWrites.at(0xCCCCCCCC), 385u);
  EXPECT_EQ(s.unitWrites.at(0xBBBBBBBB), 16u);
  EXPECT_EQ(s.unitsStored, 437u);
  EXPECT_EQ(s.refused, 0u);

  // Detection reads the parameter table the code carries: the directory pages.
  PortRecord detected = Geometry(1, 1024, 64);
  detected.hDevice = h;
  CCfgImage detector;
  ASSERT_EQ(detector.ReadDeviceInfo(&detected), 1);
  EXPECT_EQ(detected.resultDirPages[0], Le32(p.Param() + 485));
  EXPECT_EQ(detected.resultDirPages[1], Le32(p.Param() + 489));
  EXPECT_NE(detected.resultDirPages[0], CBadTableImage::kNone);

  // The units outlive a re-plug; the next production reads the results back.
  rig.Replug();
  const platform::DiskHandle again = rig.Open();
  Probe later;
  ASSERT_TRUE(RunScanCode(later, again, 3));
  detected.hDevice = again;
  ASSERT_EQ(later.Table().Init(&detected), 1);
  ASSERT_EQ(later.Table().ReadScanResults(&detected, later.ScanDirectory()), 1);
  EXPECT_TRUE(Stored(later.Table(), detected, 16) == Stored(t, g, 16));
  EXPECT_EQ(later.Table().GetPageValues(0, 100, 64)[0], CBadTableImage::kFoundBad);
}

}  // namespace
