/*
 * Tests the registry that tracks a live worker for each port record: whether the worker is alive,
 * and closing that worker's disk handle, including a handle it reports only later. The fixture
 * builds a bench with one small disk on port 1 of a four-port root hub and routes the platform's
 * disks to it, so opening letter 'E' reaches that disk. Its destructor routes them back to the
 * system.
 */
#include "control/liveworkers.h"

#include <gtest/gtest.h>

#include "emulator/bench.h"
#include "emulator/benchdisks.h"
#include "emulator/tests/bench_testutil.h"
#include "emulator/usebench.h"
#include "platform/clock.h"

namespace {

class LiveWorkersTest : public ::testing::Test {
 protected:
  LiveWorkersTest() {
    platform::SetWaitScale(0);
    const int root = bench.AddRootHub(4);
    bench.Plug(bench.AddDisk(benchtest::SmallDisk("KR3302", 3, "ROM")), root, 1);
    platform::UseBench(bench);
  }
  ~LiveWorkersTest() override { platform::UseSystem(); }
  // Reads the disk's identity through h; transport stays false once the registry has closed that
  // handle.
  bool Works(platform::DiskHandle h) { return benchtest::ReadId(bench.Disks(), h).transport; }

  emulator::Bench bench;
  // Zero-initialized, so each test starts with no worker alive on either record.
  PortRecord records[2] = {};
};

TEST_F(LiveWorkersTest, AliveFromStartToEndAndPerRecord) {
  EXPECT_FALSE(LiveWorkers::IsAlive(&records[0]));
  // With no worker alive on the record there is nothing to close, so the call reports false.
  EXPECT_FALSE(LiveWorkers::CloseHandle(&records[0]));
  LiveWorkers::Started(&records[0]);
  EXPECT_TRUE(LiveWorkers::IsAlive(&records[0]));
  EXPECT_FALSE(LiveWorkers::IsAlive(&records[1]));
  LiveWorkers::Ended(&records[0]);
  EXPECT_FALSE(LiveWorkers::IsAlive(&records[0]));
  LiveWorkers::Ended(&records[0]);  // once too often: nothing to end
  EXPECT_FALSE(LiveWorkers::IsAlive(&records[0]));
}

TEST_F(LiveWorkersTest, CloseReachesTheWorkersHandleOnlyAndAlsoOneGivenLater) {
  const platform::DiskHandle mine = platform::Disks().OpenLetter('E');
  const platform::DiskHandle other = platform::Disks().OpenLetter('E');
  LiveWorkers::Started(&records[0]);
  LiveWorkers::Started(&records[1]);
  LiveWorkers::UseHandle(&records[0], mine);
  LiveWorkers::UseHandle(&records[1], other);
  EXPECT_TRUE(LiveWorkers::CloseHandle(&records[0]));
  EXPECT_FALSE(Works(mine));
  EXPECT_TRUE(Works(other));
  EXPECT_TRUE(LiveWorkers::IsAlive(&records[0])) << "closing ends no worker";

  // Asked before the worker opened its disk: the handle it gives is closed at once.
  EXPECT_TRUE(LiveWorkers::CloseHandle(&records[1]));
  // A kNoDisk given in between does not use up the pending close, so the next real handle is still
  // closed.
  LiveWorkers::UseHandle(&records[1], platform::kNoDisk);
  const platform::DiskHandle late = platform::Disks().OpenLetter('E');
  LiveWorkers::UseHandle(&records[1], late);
  EXPECT_FALSE(Works(late));

  LiveWorkers::Ended(&records[0]);
  LiveWorkers::Ended(&records[1]);
  // A new worker starts clean.
  LiveWorkers::Started(&records[1]);
  const platform::DiskHandle next = platform::Disks().OpenLetter('E');
  LiveWorkers::UseHandle(&records[1], next);
  EXPECT_TRUE(Works(next));
  LiveWorkers::Ended(&records[1]);
  for (platform::DiskHandle h : {mine, other, late, next}) platform::Disks().Close(h);
}

// A handle the production opens again during its run reaches the registry
// through the record's watcher, before and after the window asked to stop.
TEST_F(LiveWorkersTest, StartedMakesTheRegistryTheRecordsHandleWatcher) {
  LiveWorkers::Started(&records[0]);
  ASSERT_NE(records[0].handleWatcher, nullptr);
  const platform::DiskHandle first = platform::Disks().OpenLetter('E');
  records[0].handleWatcher->UseHandle(&records[0], first);
  const platform::DiskHandle reopened = platform::Disks().OpenLetter('E');
  // The later handle replaces the earlier one, so the close reaches reopened while first stays
  // open.
  records[0].handleWatcher->UseHandle(&records[0], reopened);
  EXPECT_TRUE(LiveWorkers::CloseHandle(&records[0]));
  EXPECT_FALSE(Works(reopened));
  EXPECT_TRUE(Works(first)) << "the registry knows the handle in use, not the one given up";
  const platform::DiskHandle again = platform::Disks().OpenLetter('E');
  // The record stays marked as closed, so a handle reported after CloseHandle is closed as it
  // arrives.
  records[0].handleWatcher->UseHandle(&records[0], again);
  EXPECT_FALSE(Works(again));
  LiveWorkers::Ended(&records[0]);
  for (platform::DiskHandle h : {first, reopened, again}) platform::Disks().Close(h);
}

}  // namespace
