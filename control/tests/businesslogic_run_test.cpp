// The production run's checks, settings and results, on scripted disks. The
// production flow itself is not run here: every production these runs reach
// ends in failure (see tests/production_run_test.cpp for whole productions).
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "control/businesslogic.h"
#include "control/tests/run_rig.h"
#include "control/workerthread.h"
#include "device/diskidentity.h"

namespace {

using runtest::ResultSeen;
using runtest::RunRig;

class ProductionRun : public ::testing::Test {
 protected:
  int Run(int slot) { return logic->RunPB(&rig.ports[slot]); }

  RunRig rig;
  std::unique_ptr<CBusinessLogic> logic = std::make_unique<CBusinessLogic>();
};

TEST_F(ProductionRun, ANotReadyRecordEndsAtOnceWithoutAWord) {
  PortRecord& r = rig.ports[2];
  r.ready = 0;
  SetPortRunning(r, true);
  r.hasLastInfo = 1;
  EXPECT_EQ(Run(2), 1);
  EXPECT_FALSE(IsPortRunning(r));
  EXPECT_EQ(r.hasLastInfo, 1u);
  EXPECT_EQ(r.hDevice, platform::kNoDisk);
  EXPECT_EQ(rig.disks.Opens(RunRig::KeyOf(2)), 0);
  EXPECT_TRUE(rig.window.messages.Messages().empty());
}

// Another disk behind the slot's letter than the one identified (swapped
// between two detection passes): neither family's run opens it or says a
// word; the slot is left for detection to place anew.
TEST_F(ProductionRun, AnotherDiskBehindTheLetterIsNotOpened) {
  for (const bool first : {false, true}) {
    SCOPED_TRACE(first ? "first family" : "second family");
    PortRecord& r = rig.ports[first ? 8 : 7];
    r.deviceNumber += 1;
    SetPortRunning(r, true);
    EXPECT_EQ(first ? logic->RunNonPB(&r) : logic->RunPB(&r), 0);
    EXPECT_EQ(rig.disks.Opens(r.driveLetter), 0);
    EXPECT_FALSE(IsPortRunning(r));
    EXPECT_EQ(r.redetect, 1);
    EXPECT_EQ(r.hDevice, platform::kNoDisk);
    EXPECT_TRUE(rig.window.messages.Messages().empty());
  }
}

// A failed run closes its disk, and only then tells the window: the result
// finds the port no longer running, hDevice 0 and the handle closed.
TEST_F(ProductionRun, AFailedRunClosesItsDiskBeforeItsResult) {
  PortRecord& r = rig.ports[5];
  r.hasLastInfo = 1;
  r.sectorMapFirmware = 1;
  r.portIndex = 5;
  EXPECT_EQ(Run(5), 0);
  EXPECT_EQ(rig.disks.Opens(RunRig::KeyOf(5)), 1);
  const auto results = rig.window.Results();
  ASSERT_EQ(results.size(), 1u);
  const ResultSeen& seen = results[0];
  EXPECT_EQ(seen.slot, 5);
  EXPECT_EQ(seen.result, -1000);
  EXPECT_FALSE(seen.running);
  EXPECT_EQ(seen.hDevice, 0);
  EXPECT_FALSE(seen.handleOpen);
  // Besides the failed step's location, the result is all a failure sends,
  // and it comes last.
  const auto sent = rig.window.messages.Messages();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().msg, WM_PORT_RESULT);
  for (size_t i = 0; i + 1 < sent.size(); ++i) EXPECT_EQ(sent[i].msg, WM_PORT_ERROR_TEXT) << i;
  EXPECT_EQ(r.hasLastInfo, 0u);
  EXPECT_EQ(r.sectorMapFirmware, 0);
  EXPECT_LT(r.elapsedMs, 60000u) << "a duration, not the tick it started at";
}

TEST_F(ProductionRun, CellGroupFiveIsRefusedOnTheKR3302WithoutOpeningTheDisk) {
  struct Case {
    uint32_t cellGroup, type;
    int32_t result;
  } cases[] = {
      {5, 3, -1020}, {5, 4, -1020}, {5, 9, -1020},  {5, 10, -1020},
      {5, 5, -1000}, {5, 2, -1000}, {5, 12, -1000}, {4, 9, -1000},
  };
  int slot = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("cell group " + std::to_string(c.cellGroup) + " type " + std::to_string(c.type));
    rig.window.Clear();
    PortRecord& r = rig.ports[slot];
    r.cellGroup = c.cellGroup;
    r.controllerType = c.type;
    EXPECT_EQ(Run(slot), 0);
    const auto results = rig.window.Results();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].result, c.result);
    EXPECT_FALSE(results[0].running);
    const bool refused = c.result == -1020;
    EXPECT_EQ(rig.disks.Opens(RunRig::KeyOf(slot)), refused ? 0 : 1);
    EXPECT_EQ(r.hDevice, refused ? platform::kNoDisk : 0) << "a refusal can be started again";
    ++slot;
  }
}

TEST_F(ProductionRun, FormatModesElevenAndThirteenFailAs200) {
  for (uint32_t level : {11u, 13u}) {
    rig.window.Clear();
    rig.ports[0].scanLevel = level;
    EXPECT_EQ(Run(0), 0);
    ASSERT_EQ(rig.window.Results().size(), 1u);
    EXPECT_EQ(rig.window.Results()[0].result, 200) << "mode " << level;
    EXPECT_EQ(rig.ports[0].hDevice, 0);
  }
}

// The error threshold of the first family's controllers is capped before a
// kept table's last threshold is taken over.
TEST_F(ProductionRun, ErrorThresholdAndModeByControllerAndKeptTable) {
  struct Case {
    const char* what;
    uint32_t type, eccCnt, scanLevel;
    uint8_t reserve, keepLastEcc, lastEcc, lastEccMode;
    uint32_t eccCntRun, eccModeRun;
  } cases[] = {
      {"KR3301 capped", 2, 12, 1, 0, 0, 0, 0, 7, 3},
      {"KR3301 at the cap", 1, 7, 1, 0, 0, 0, 0, 7, 3},
      {"KR3302 not capped", 3, 12, 1, 0, 0, 0, 0, 12, 3},
      {"kept table, last threshold", 3, 4, 0, 1, 1, 9, 0, 9, 3},
      {"kept table, last mode too", 3, 4, 0, 1, 1, 9, 2, 9, 2},
      {"kept table, threshold not kept", 3, 4, 0, 1, 2, 9, 2, 4, 2},
      {"cap, then the kept threshold", 2, 12, 0, 1, 1, 12, 0, 12, 3},
      {"table not kept", 3, 4, 0, 0, 1, 9, 2, 4, 3},
      {"quick format keeps the settings", 3, 4, 1, 1, 1, 9, 2, 4, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PortRecord& r = rig.ports[0];
    r.controllerType = c.type;
    r.eccCnt = c.eccCnt;
    r.eccMode = 3;
    r.scanLevel = c.scanLevel;
    r.reserveBadBlockTable = c.reserve;
    r.keepLastEcc = c.keepLastEcc;
    r.lastEcc = c.lastEcc;
    r.lastEccMode = c.lastEccMode;
    Run(0);
    EXPECT_EQ(r.eccCnt, c.eccCntRun);
    EXPECT_EQ(r.eccMode, c.eccModeRun);
  }
}

// A run without a serial index takes the next one of the counter; a failed
// run keeps it, so the next run on that port produces the same index again.
TEST_F(ProductionRun, SerialIndexesAreTakenInTurnAndKeptByAFailedRun) {
  Run(0);
  Run(1);
  const int32_t first = rig.ports[0].serialCounter;
  ASSERT_GE(first, 0);
  EXPECT_EQ(rig.ports[1].serialCounter, first + 1);
  for (const ResultSeen& seen : rig.window.Results()) EXPECT_EQ(seen.result, -1000);
  Run(0);
  EXPECT_EQ(rig.ports[0].serialCounter, first) << "the failed run's index again";
  Run(2);
  EXPECT_EQ(rig.ports[2].serialCounter, first + 2);
  rig.ports[3].serialCounter = 77;
  Run(3);
  EXPECT_EQ(rig.ports[3].serialCounter, 77);
  Run(4);
  EXPECT_EQ(rig.ports[4].serialCounter, first + 3) << "a record with an index takes none";
}

// A counter serial past USB_SN_MAX ends the run with the serial failure
// before any command reaches the disk (the scan would erase it), and takes no
// index: a raised USB_SN_MAX goes on with the very next one. Both families;
// a kept table makes every run that goes on restart its controller first.
TEST_F(ProductionRun, ACounterSerialPastTheRangeIsRefusedBeforeAnyDeviceCommand) {
  for (const bool first : {false, true}) {
    SCOPED_TRACE(first ? "first family" : "second family");
    const int32_t refusal = first ? 4008 : -1005;
    const int base = first ? 10 : 0;
    auto run = [&](int slot, uint32_t snType = 2) {
      rig.window.Clear();
      rig.disks.ClearLog();
      PortRecord& r = rig.ports[slot];
      r.createSnType = snType;
      r.reserveBadBlockTable = 1;
      if (first) r.controllerType = 4;
      first ? logic->RunNonPB(&r) : logic->RunPB(&r);
      const auto results = rig.window.Results();
      EXPECT_EQ(results.size(), 1u);
      return results.empty() ? ResultSeen{} : results[0];
    };
    auto range = [&](uint32_t min, uint32_t max) {
      for (PortRecord& r : rig.ports) {
        r.usbSnMin = min;
        r.usbSnMax = max;
      }
    };
    // Where the shared counter stands.
    range(0, 0xFFFFFFFFu);
    run(base);
    const int32_t next = rig.ports[base].serialCounter + 1;
    ASSERT_GT(next, 0);

    // One serial left: the first run takes it and goes on to the device.
    range(3, 3 + static_cast<uint32_t>(next));
    EXPECT_NE(run(base + 1).result, refusal);
    EXPECT_EQ(rig.ports[base + 1].serialCounter, next);
    EXPECT_FALSE(rig.disks.Log().empty());

    for (int slot : {base + 2, base + 3}) {
      const ResultSeen seen = run(slot);
      EXPECT_EQ(seen.result, refusal);
      EXPECT_TRUE(rig.disks.Log().empty()) << "not one command";
      EXPECT_EQ(rig.disks.Opens(RunRig::KeyOf(slot)), 1);
      EXPECT_FALSE(seen.handleOpen);
      EXPECT_EQ(seen.hDevice, 0);
      EXPECT_FALSE(seen.running);
      EXPECT_EQ(rig.ports[slot].serialCounter, -1) << "no index taken";
    }
    // A kept index past a range lowered since is refused too, and kept.
    range(3, 3 + static_cast<uint32_t>(next) - 1);
    EXPECT_EQ(run(base + 1).result, refusal);
    EXPECT_TRUE(rig.disks.Log().empty());
    EXPECT_EQ(rig.ports[base + 1].serialCounter, next);

    // Raised: the refused ports take the next indexes, without a gap.
    range(3, 3 + static_cast<uint32_t>(next) + 2);
    for (int slot : {base + 2, base + 3}) {
      EXPECT_NE(run(slot).result, refusal);
      EXPECT_EQ(rig.ports[slot].serialCounter, next + slot - base - 1);
    }
    // Other serial forms never look at the range.
    range(5, 4);
    EXPECT_NE(run(base + 4, 1).result, refusal);
  }
}

// Detection by physical drive numbers leaves the number in place of a letter.
TEST_F(ProductionRun, APhysicalDriveNumberOpensThatDrive) {
  rig.ports[6].driveLetter = 3;
  NoteDiskIdentity(&rig.ports[6], 3);
  Run(6);
  EXPECT_EQ(rig.disks.Opens(3), 1);
  EXPECT_EQ(rig.disks.Opens(RunRig::KeyOf(6)), 0);
  ASSERT_EQ(rig.window.Results().size(), 1u);
  EXPECT_FALSE(rig.window.Results()[0].handleOpen);
}

// The first-family run ends as the second family's does: a failed flow
// (here its first step: the program folder holds no scan image) closes the
// disk before the result and leaves hDevice at 0, not at the closed handle.
TEST_F(ProductionRun, AFailedFirstFamilyRunClosesItsDiskAndLeavesNoHandle) {
  PortRecord& r = rig.ports[0];
  r.controllerType = 1;
  EXPECT_EQ(logic->RunNonPB(&r), 0);
  EXPECT_EQ(rig.disks.Opens(RunRig::KeyOf(0)), 1);
  ASSERT_EQ(rig.window.Results().size(), 1u);
  const ResultSeen seen = rig.window.Results()[0];
  EXPECT_EQ(seen.result, 4001);
  EXPECT_FALSE(seen.running);
  EXPECT_EQ(seen.hDevice, 0);
  EXPECT_FALSE(seen.handleOpen);
  rig.ports[1].ready = 0;
  EXPECT_EQ(logic->RunNonPB(&rig.ports[1]), 1);
  EXPECT_EQ(rig.window.Results().size(), 1u);
  EXPECT_EQ(rig.disks.Opens(RunRig::KeyOf(1)), 0);
}

}  // namespace
