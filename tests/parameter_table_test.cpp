// The parameter table as a production builds it, read back from the
// controller's memory as detection reads it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "firstfamily/badtableimage.h"
#include "production/cfgimage_pb.h"
#include "production/tests/cfgimage_testutil.h"

namespace {

// Production and detection share one emulated KR3302 disk, so what DownloadCode writes is exactly
// what ReadDeviceInfo reads back.
TEST(ParameterTable, DetectionReadsBackWhatTheProductionBuilt) {
  cfgtest::EmulatedDisk bench(cfgtest::SmallKR3302());
  CCfgImage_PB cfg;
  cfg.loadedSectors = 42;
  const uint8_t pages[] = {0, 1, 2, 3};
  std::memcpy(cfg.pageList, pages, 4);
  cfg.pageListLength = 4;
  cfg.tableChip = 0;
  cfg.tableBlock = 0x2C0;
  // Bytes 821 to 836 are the 16-byte sector list that detection copies to devSectorList: sectors
  // 0, 1 and 2, then 0xFF padding. Bytes 837 and 838 carry the count 3 and the map flag 1 that
  // detection expects back.
  for (int i = 0; i < 16; ++i) cfg.tableImage[821 + i] = static_cast<uint8_t>(i < 3 ? i : 0xFF);
  cfg.tableImage[837] = 3;
  cfg.tableImage[838] = 1;
  cfg.SetPageListAnchor(0x00000B00);

  PortRecord produced{};
  produced.hDevice = bench.handle();
  produced.controllerType = 10;
  produced.sectorsPerPage = 4;
  produced.pageOfBlock = 64;
  produced.realPageOfBlock = 64;
  produced.blockOfChips = 1024;
  produced.capacityUnits = 4;
  produced.partRate = 1000;
  produced.eccMode = 5;
  produced.eccCnt = 9;
  produced.scanLevel = 7;
  produced.optimizeOption = 1;
  produced.priorityOption = 1;
  produced.threeSectors = 1;
  produced.sectorMapUsed = 1;
  produced.keptParam543 = 0x5C;
  produced.badBlockCount = 17;
  produced.passwordSector = 0x0001E240;
  // With serial type 1 the fixed text below is the serial the disk reports as usbSerial after
  // detection.
  produced.createSnType = 1;
  std::memcpy(produced.usbSnFixed, "FIXEDSERIAL00001", 16);
  std::memcpy(produced.toolVersion, "1.1.5\0\0\0", 8);
  cfg.goodBlocks = 900;
  // The build steps run in production order; the first one that does not return 1 stops the test
  // before anything is downloaded.
  ASSERT_EQ(cfg.InitUDiskParam(), 1);
  ASSERT_EQ(cfg.SetSerial(&produced), 1);
  ASSERT_EQ(cfg.BuildAreaTables(&produced), 1);
  ASSERT_EQ(cfg.BuildConfigTable(&produced), 1);
  ASSERT_EQ(cfg.DownloadCode(bench.handle(), 1), 1);

  CBadTableImage reader;
  PortRecord detected{};
  detected.hDevice = bench.handle();
  // Set so that detection fills optimizeOption from the disk; with 0 it would read back as 0.
  detected.reserveBadBlockTable = 1;
  ASSERT_EQ(reader.ReadDeviceInfo(&detected), 1);
  EXPECT_EQ(detected.passwordSector, produced.passwordSector);
  EXPECT_EQ(detected.keptParam543, produced.keptParam543);
  EXPECT_EQ(detected.badTableBlock, cfg.tableBlock);
  EXPECT_EQ(detected.badTableChip, cfg.tableChip);
  EXPECT_EQ(detected.devSectorMap, 1);
  EXPECT_EQ(detected.devGeometrySectors, 4);
  EXPECT_EQ(detected.devSectorCount, 3);
  EXPECT_EQ(std::memcmp(detected.devSectorList, cfg.tableImage + 821, 16), 0);
  EXPECT_EQ(detected.threeSectors, 1);
  EXPECT_EQ(detected.lastEccMode, 5);
  EXPECT_EQ(detected.optimizeOption, 1u);
  EXPECT_EQ(detected.lastScanMode, 11);
  EXPECT_EQ(detected.lastEcc, 9);
  EXPECT_EQ(detected.lastOptimize, 1);
  EXPECT_EQ(detected.lastPriority, 1);
  EXPECT_EQ(detected.lastBadBlockCount, 17u);
  EXPECT_EQ(std::string(detected.usbSerial, 16), "FIXEDSERIAL00001");
  // The bad-table location is the page-list anchor set above, 0xB00, not tableBlock.
  EXPECT_EQ(reader.GetBadTableLocation(), cfg.PageListAnchor());

  // Produced again keeping the device's serial: the disk keeps its own.
  CCfgImage_PB again;
  detected.controllerType = 10;
  // Serial type 3 keeps the serial detection read from the disk, so SetSerial writes it to
  // paramTable at offset 113, where the check below reads 16 bytes.
  detected.createSnType = 3;
  ASSERT_EQ(again.SetSerial(&detected), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(again.paramTable + 113), 16), "FIXEDSERIAL00001");
}

}  // namespace
