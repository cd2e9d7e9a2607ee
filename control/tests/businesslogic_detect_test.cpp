// The lines and messages detection builds from a port record alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control/businesslogic.h"
#include "control/liveworkers.h"
#include "control/tests/identify_rig.h"

namespace {

// Negative codes -5 to -1 name the fixed erase and format modes, and every other value, -6
// included, prints as the low-format text followed by the number. The ECC line always shows
// lastEcc.
TEST(DetectionLines, ScanModeTextsFollowTheCodesTheParameterTableRecords) {
  struct Row {
    int32_t mode;
    const char* text;
  } rows[] = {
      {-5, "快格+保留坏块"}, {-4, "快格"}, {-3, "高格+保留坏块"}, {-2, "高格"},
      {-1, "擦除"},          {0, "低格0"}, {7, "低格7"},          {-6, "低格-6"},
  };
  for (const Row& r : rows) {
    PortRecord record{};
    record.lastScanMode = r.mode;
    record.lastEcc = 12;
    std::string mode, ecc;
    EXPECT_EQ(CBusinessLogic::GetScanModeText(&record, &mode, &ecc), 0);
    EXPECT_EQ(mode, r.text) << r.mode;
    EXPECT_EQ(ecc, "ECC: 12");
  }
}

TEST(DetectionLines, BannerOfARemovedDisk) {
  RecordingPortSink sink;
  CBusinessLogic::SetMainWindow(&sink);
  struct Row {
    const char* what;
    uint32_t fixCap, graded, total, used, logical, scanLevel;
    const char* banner;
    bool runCleared;  // else the file-system capacity is cleared
  } rows[] = {
      {"after a run", 0, 0, 40 * 2048, 8 * 2048, 31 * 2048 + 5, 0, "31", true},
      {"graded", 1, 500, 0, 0, 480 * 2048, 0, "480", true},
      {"placed, never run", 0, 0, 0, 0, 63 * 2048, 0, "63", false},
      {"more used than there is", 0, 0, 8 * 2048, 9 * 2048, 2048, 0, "1", false},
      {"erased", 0, 0, 40 * 2048, 0, 20 * 2048, 2, "0", true},
  };
  // The banner shows whole units of 2048 logical sectors: 31*2048+5 gives 31, and 2048 gives 1. A
  // scan level of 2 shows 0. Each row checks which figures a removed disk resets: either the run's
  // sector counts and graded capacity, or the file-system capacity set to 77 here.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    sink.Clear();
    PortRecord record{};
    record.fixCapEnable = r.fixCap;
    record.gradedCapacityMB = r.graded;
    record.totalSectors = r.total;
    record.usedSectors = r.used;
    record.logicalSectors = r.logical;
    record.scanLevel = r.scanLevel;
    record.fatCapacityMB = 77;
    EXPECT_EQ(CBusinessLogic::ShowCount(&record, 3), 1);
    ASSERT_EQ(sink.Count(WM_BANNER_TEXT), 1u);
    EXPECT_EQ(sink.Messages()[0].text, r.banner);
    EXPECT_EQ(record.totalSectors, r.runCleared ? 0 : r.total);
    EXPECT_EQ(record.usedSectors, r.runCleared ? 0 : r.used);
    EXPECT_EQ(record.gradedCapacityMB, r.runCleared ? 0 : r.graded);
    EXPECT_EQ(record.fatCapacityMB, r.runCleared ? 77u : 0u);
  }

  // A progress reset reaches the 20 slots of the window only.
  sink.Clear();
  PortRecord record{};
  EXPECT_EQ(CBusinessLogic::ResetProgress(&record, 19), 1);
  EXPECT_EQ(CBusinessLogic::ResetProgress(&record, 20), 0);
  EXPECT_EQ(CBusinessLogic::ResetProgress(&record, -1), 0);
  ASSERT_EQ(sink.Count(WM_PORT_PROGRESS), 1u);
  EXPECT_EQ(sink.Messages()[0].slot, 19);
  EXPECT_EQ(sink.Messages()[0].text, "0");
  CBusinessLogic::SetMainWindow(nullptr);
}

TEST(DetectionSlots, OnlyTheThreeModesAssign) {
  identifytest::IdentifyRig rig;
  rig.AddDisk(identifytest::Disk("KR3302", 3, {0xEC, 0xF1, 0x00, 0x95}));
  CBusinessLogic logic;
  PortRecord ports[kPortRecordCount];
  InitPortRecords(ports);
  char location[32] = {};
  // With nothing taken, modes 0, 1 and 2 all put the disk in R1_8_1.
  for (int mode : {0, 1, 2}) {
    logic.locationMode = mode;
    EXPECT_EQ(logic.AssignSlot('E', ports, location), 0) << mode;
    EXPECT_STREQ(location, "R1_8_1");
  }
  logic.locationMode = 3;
  // Mode 3 and a null port array both give -1.
  EXPECT_EQ(logic.AssignSlot('E', ports, location), -1);
  logic.locationMode = 0;
  EXPECT_EQ(logic.AssignSlot('E', nullptr, location), -1);

  // Taken: occupied, a letter left in it, or a worker still ending on it.
  ports[0].occupied = 1;
  ports[1].driveLetter = 'Z';
  LiveWorkers::Started(&ports[2]);
  ports[3].driveLetter = 5;  // a physical drive number does not hold a slot
  // Records 0 to 2 are each taken in a different way, so 3 is the first free index.
  EXPECT_EQ(logic.AssignSlot('E', ports, location), 3);
  // Once its worker ends, record 2 is free again: LiveWorkers erases the entry when its count
  // reaches 0.
  LiveWorkers::Ended(&ports[2]);
  EXPECT_TRUE(CBusinessLogic::IsFreeSlot(ports[2]));
}

}  // namespace
