// Production workers started, stopped and reaped as the window does it, on
// scripted disks; every production these runs reach ends in failure.
#include "control/workerthread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "control/businesslogic.h"
#include "control/liveworkers.h"
#include "control/taskmanager.h"
#include "control/tests/run_rig.h"
#include "device/diskidentity.h"

namespace {

using runtest::ResultSeen;
using runtest::RunRig;

bool ReapedDownTo(size_t count) {
  for (int i = 0; i < 1000; ++i) {
    CTaskManager::Instance().ReapFinished();
    if (CTaskManager::Instance().ThreadCount() <= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class Workers : public ::testing::Test {
 protected:
  Workers() {
    CTaskManager::Instance().ReapFinished();
    threadsBefore = CTaskManager::Instance().ThreadCount();
  }

  // Each slot of `slots` got exactly one result, a failure, after its run
  // had let go of the port and closed its disk.
  void ExpectOneFailedResultEach(const std::vector<int>& slots) {
    for (int i : slots) {
      SCOPED_TRACE("slot " + std::to_string(i));
      const auto results = rig.window.ResultsOf(i);
      ASSERT_EQ(results.size(), 1u);
      EXPECT_EQ(results[0].result, -1000);
      EXPECT_FALSE(results[0].running);
      EXPECT_EQ(results[0].hDevice, 0);
      EXPECT_FALSE(results[0].handleOpen);
      EXPECT_FALSE(IsPortRunning(rig.ports[i]));
    }
  }

  RunRig rig;
  size_t threadsBefore = 0;
};

TEST_F(Workers, TwentyWorkersTakeTwentyConsecutiveSerialIndexesAndAreReaped) {
  std::vector<int> slots;
  for (int i = 0; i < kSlotCount; ++i) {
    ASSERT_TRUE(StartDeviceWorker(&rig.ports[i]));
    slots.push_back(i);
  }
  ASSERT_TRUE(rig.WaitAllEnded());
  ExpectOneFailedResultEach(slots);
  std::set<int32_t> indexes;
  for (int i : slots) indexes.insert(rig.ports[i].serialCounter);
  ASSERT_EQ(indexes.size(), size_t(kSlotCount)) << "no index twice";
  EXPECT_EQ(*indexes.rbegin() - *indexes.begin(), kSlotCount - 1) << "no index skipped";
  EXPECT_TRUE(ReapedDownTo(threadsBefore));

  // Failed runs keep their indexes; the next round takes the same ones.
  rig.window.Clear();
  for (int i : slots) ASSERT_TRUE(StartDeviceWorker(&rig.ports[i]));
  ASSERT_TRUE(rig.WaitAllEnded());
  ExpectOneFailedResultEach(slots);
  std::set<int32_t> again;
  for (int i : slots) again.insert(rig.ports[i].serialCounter);
  EXPECT_EQ(again, indexes);
  EXPECT_TRUE(ReapedDownTo(threadsBefore));
}

TEST_F(Workers, AThreadThatCannotBeMadeEndsTheRunAsAFailure) {
  CTaskManager::Instance();
  struct Refusing : platform::ThreadMaker {
    std::unique_ptr<platform::Thread> Create(platform::Thread::Routine, void*, size_t) override {
      return nullptr;
    }
  } refusing;
  platform::SetThreads(&refusing);
  const bool started = StartDeviceWorker(&rig.ports[3]);
  platform::SetThreads(nullptr);
  EXPECT_FALSE(started);
  EXPECT_FALSE(LiveWorkers::IsAlive(&rig.ports[3]));
  EXPECT_EQ(rig.disks.Opens(RunRig::KeyOf(3)), 0);
  const auto results = rig.window.Results();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].slot, 3);
  EXPECT_EQ(results[0].result, -1000);
  EXPECT_FALSE(results[0].running) << "the slot must not stay running";
  EXPECT_EQ(rig.ports[3].hDevice, platform::kNoDisk) << "the disk can be started again";
}

// Stop writes nothing the worker writes: it clears running and closes the
// worker's own handle through the platform, and no other.
TEST_F(Workers, StopClosesOnlyThatWorkersHandle) {
  PortRecord* a = &rig.ports[0];
  PortRecord* b = &rig.ports[1];
  EXPECT_FALSE(StopDeviceWorker(a)) << "no worker alive";
  for (PortRecord* r : {a, b}) {
    SetPortRunning(*r, true);
    LiveWorkers::Started(r);
    r->hDevice = platform::Disks().OpenLetter(r->driveLetter);
    LiveWorkers::UseHandle(r, r->hDevice);
  }
  EXPECT_TRUE(StopDeviceWorker(a));
  EXPECT_FALSE(IsPortRunning(*a));
  EXPECT_FALSE(rig.disks.IsOpen(a->hDevice));
  EXPECT_NE(a->hDevice, 0) << "hDevice stays the worker's to write";
  EXPECT_TRUE(IsPortRunning(*b));
  EXPECT_TRUE(rig.disks.IsOpen(b->hDevice));
  for (PortRecord* r : {a, b}) {
    platform::Disks().Close(r->hDevice);
    LiveWorkers::Ended(r);
  }
}

// The production-control object lives on the heap: a worker runs whole on a
// stack that could not even hold that object.
TEST_F(Workers, AWorkerNeedsNoRoomOnItsStackForItsProductionObject) {
  const size_t stack = (sizeof(CBusinessLogic) + 4095) / 4096 * 4096;
  LiveWorkers::Started(&rig.ports[4]);
  auto t = platform::Threads().Create(DeviceWorkerThread, &rig.ports[4], stack);
  ASSERT_NE(t, nullptr);
  t->Resume();
  t->Join();
  ExpectOneFailedResultEach({4});
  EXPECT_FALSE(LiveWorkers::IsAlive(&rig.ports[4]));
}

// Rounds of twenty workers, some stopped at once, some a little later, some
// on physical drive numbers: every run ends with one failure result, leaves
// no disk open and no thread behind.
TEST_F(Workers, StartsAndStopsInRoundsLeaveNothingBehind) {
  std::mt19937 random(19);
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    rig.window.Clear();
    std::vector<int> slots;
    for (int i = 0; i < kSlotCount; ++i) {
      rig.Place(i);
      if (random() % 4 == 0) {
        rig.ports[i].driveLetter = static_cast<char>(i);
        NoteDiskIdentity(&rig.ports[i], i);
      }
      slots.push_back(i);
    }
    std::vector<int> stops;
    for (int i : slots) {
      ASSERT_TRUE(StartDeviceWorker(&rig.ports[i]));
      if (random() % 3 == 0) StopDeviceWorker(&rig.ports[i]);
      else if (random() % 3 == 0) stops.push_back(i);
    }
    for (int i : stops) StopDeviceWorker(&rig.ports[i]);
    ASSERT_TRUE(rig.WaitAllEnded());
    ExpectOneFailedResultEach(slots);
  }
  EXPECT_TRUE(ReapedDownTo(threadsBefore));
}

}  // namespace
