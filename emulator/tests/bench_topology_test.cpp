/*
 * Exercises the bench's USB topology. Hubs and disks are added, plugged, unplugged and moved, and
 * the tests check the drive letters, physical numbers, device notices, hub locations and disk
 * opening that follow. The BenchTopology fixture builds a 10-port root hub ROOTA with a 4-port hub
 * HUBB on its port 1, plus four unplugged KR3302 disks whose ROM signatures are ROM0 to ROM3.
 * Letters start at E and numbers at 0, and each arrival takes the lowest free letter and the
 * lowest free number, as the tests trace. UseBench routes the platform services to the bench until
 * UseSystem puts the system's own services back.
 */
#include <algorithm>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emulator/bench.h"
#include "emulator/benchdisks.h"
#include "emulator/tests/bench_testutil.h"
#include "emulator/usebench.h"
#include "emulator/virtualdisk.h"
#include "platform/clock.h"
#include "platform/devicenotices.h"
#include "platform/drives.h"
#include "platform/rawdisks.h"
#include "platform/usbtopology.h"

namespace {

using emulator::Bench;
using platform::DeviceEvent;
using platform::DeviceNotice;

class BenchTopology : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetWaitScale(0);
    root = bench.AddRootHub(10, "ROOTA");
    hub = bench.AddHub(4, root, 1, "HUBB");
    for (int i = 0; i < 4; ++i)
      disks.push_back(bench.AddDisk(benchtest::SmallDisk("KR3302", 3, "ROM" + std::to_string(i))));
    // Empties the notice queue so that each test's own Drain returns only notices posted after
    // setup.
    Drain();
  }
  // Polls until the bench reports no more notices and returns them in the order they were posted.
  std::vector<DeviceNotice> Drain() {
    std::vector<DeviceNotice> out;
    DeviceNotice n;
    while (bench.Poll(&n)) out.push_back(n);
    return out;
  }

  Bench bench;
  int root = -1, hub = -1;
  std::vector<int> disks;
};

// Arrival order, not disk index or port, decides the letters: disks[2] arrives first and gets E
// with number 0, then disks[0] gets F with 1, and disks[1] gets G with 2.
TEST_F(BenchTopology, LettersAndNumbersGoLowestFreeInOrderOfArrival) {
  ASSERT_TRUE(bench.Plug(disks[2], hub, 4));
  ASSERT_TRUE(bench.Plug(disks[0], root, 5));
  ASSERT_TRUE(bench.Plug(disks[1], hub, 1));
  EXPECT_EQ(bench.LetterOf(disks[2]), 'E');
  EXPECT_EQ(bench.LetterOf(disks[0]), 'F');
  EXPECT_EQ(bench.LetterOf(disks[1]), 'G');
  EXPECT_EQ(bench.PhysicalOf(disks[2]), 0);
  EXPECT_EQ(bench.PhysicalOf(disks[1]), 2);

  // A freed letter and number go to the next arrival; the others stay.
  ASSERT_TRUE(bench.Unplug(disks[0]));
  // An unplugged disk reports a space as its letter.
  EXPECT_EQ(bench.LetterOf(disks[0]), ' ');
  EXPECT_EQ(bench.DiskInterfaceCount(), 2);
  ASSERT_TRUE(bench.Plug(disks[3], root, 2));
  // disks[3] arrives after F and 1 were freed, so it takes both while E and G stay put.
  EXPECT_EQ(bench.LetterOf(disks[3]), 'F');
  EXPECT_EQ(bench.PhysicalOf(disks[3]), 1);

  EXPECT_EQ(bench.Letters(), (std::vector<char>{'E', 'F', 'G'}));
  EXPECT_EQ(bench.PhysicalNumbers(), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(bench.DiskInterfaceCount(), 3);
  // DeviceNumber takes a letter in either case or a physical number; an unassigned letter (H) or
  // number (7) gives -1.
  EXPECT_EQ(bench.DeviceNumber('G'), 2);
  EXPECT_EQ(bench.DeviceNumber('g'), 2);
  EXPECT_EQ(bench.DeviceNumber(1), 1);
  EXPECT_EQ(bench.DeviceNumber('H'), -1);
  EXPECT_EQ(bench.DeviceNumber(7), -1);
  EXPECT_EQ(bench.TypeOf('E'), platform::DriveType::kRemovable);
  // A letter with no disk behind it reports kNoRootDir.
  EXPECT_EQ(bench.TypeOf('Q'), platform::DriveType::kNoRootDir);
  EXPECT_EQ(bench.DiskAt('F'), disks[3]);
  EXPECT_EQ(bench.DiskAt(0), disks[2]);
}

// The root hub's ports 1 to 14 take disks 0 to 13, and the hub on root port 15 takes disks 14 to
// 23. Letters E to Z cover only 22 disks, so disk 21 gets Z and disks 22 and 23 get no letter but
// still get numbers 22 and 23.
TEST(BenchLetters, RunOutAfterZWhileNumbersGoOn) {
  Bench bench;
  const int root = bench.AddRootHub(15);
  const int hub = bench.AddHub(10, root, 15);
  for (int i = 0; i < 24; ++i) {
    const int d = bench.AddDisk(benchtest::SmallDisk("KR3301", 1, "R"));
    ASSERT_TRUE(i < 14 ? bench.Plug(d, root, i + 1) : bench.Plug(d, hub, i - 13));
  }
  EXPECT_EQ(bench.LetterOf(21), 'Z');
  EXPECT_EQ(bench.LetterOf(22), ' ');
  EXPECT_EQ(bench.PhysicalOf(23), 23);
  EXPECT_EQ(bench.Letters().size(), 22u);
  EXPECT_EQ(bench.DiskInterfaceCount(), 24);
}

TEST_F(BenchTopology, PlugUnplugAndMovePostNotices) {
  ASSERT_TRUE(bench.Plug(disks[0], hub, 2));
  ASSERT_TRUE(bench.Plug(disks[1], hub, 3));
  ASSERT_TRUE(bench.Unplug(disks[0]));
  std::string error;
  // Moving a disk posts a removal under its old letter and number, then an arrival that takes the
  // lowest free pair. E and 0 were freed by the unplug above, so disks[1] turns from F and 1 into
  // E and 0.
  ASSERT_TRUE(bench.Move(disks[1], root, 7, &error)) << error;
  // A kOther notice carries no letter (a space) and no number (-1).
  bench.PostOther();

  const std::vector<DeviceNotice> got = Drain();
  struct Want { DeviceEvent event; char letter; int physical; };
  const std::vector<Want> want = {
      {DeviceEvent::kArrival, 'E', 0},       {DeviceEvent::kArrival, 'F', 1},
      {DeviceEvent::kRemoveComplete, 'E', 0}, {DeviceEvent::kRemoveComplete, 'F', 1},
      {DeviceEvent::kArrival, 'E', 0},       {DeviceEvent::kOther, ' ', -1}};
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].event, want[i].event) << i;
    EXPECT_EQ(got[i].letter, want[i].letter) << i;
    EXPECT_EQ(got[i].physical, want[i].physical) << i;
  }
  DeviceNotice none;
  EXPECT_FALSE(bench.Poll(&none));

  // The moved disk answers at its new place.
  platform::UsbLocation at;
  ASSERT_TRUE(bench.Locate('E', &at));
  EXPECT_EQ(at.hubId, "ROOTA");
  EXPECT_EQ(at.port, 7);
}

// The host's removal by letter or by physical number pulls that disk only.
TEST_F(BenchTopology, TheHostsRemovalUnplugsTheDiskItNames) {
  ASSERT_TRUE(bench.Plug(disks[0], hub, 1));
  ASSERT_TRUE(bench.Plug(disks[1], hub, 2));
  ASSERT_TRUE(bench.Plug(disks[2], hub, 3));
  Drain();
  // The letter is matched in either case, so 'f' removes disks[1]. Each removal posts one
  // kRemoveComplete notice under the letter it freed.
  EXPECT_TRUE(bench.RemoveDisk('f'));
  EXPECT_TRUE(bench.RemoveDisk(2));  // the third disk's physical number
  EXPECT_FALSE(bench.IsPlugged(disks[1]));
  EXPECT_FALSE(bench.IsPlugged(disks[2]));
  EXPECT_TRUE(bench.IsPlugged(disks[0]));
  EXPECT_FALSE(bench.RemoveDisk('F')) << "gone already";
  // Number 5 was never assigned, so there is nothing to remove.
  EXPECT_FALSE(bench.RemoveDisk(5));
  const std::vector<DeviceNotice> got = Drain();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].event, DeviceEvent::kRemoveComplete);
  EXPECT_EQ(got[0].letter, 'F');
  EXPECT_EQ(got[1].letter, 'G');
}

TEST_F(BenchTopology, LocatesDisksOnRootAndExternalHubs) {
  ASSERT_TRUE(bench.Plug(disks[0], root, 2));
  ASSERT_TRUE(bench.Plug(disks[1], hub, 3));
  ASSERT_TRUE(bench.Plug(disks[2], hub, 4));
  // Only location is switched off for disks[2]; its letter G and number 2 stay assigned.
  bench.SetLocatable(disks[2], false);

  platform::UsbLocation at;
  ASSERT_TRUE(bench.Locate('E', &at));
  EXPECT_EQ(at.hubId, "ROOTA");
  EXPECT_EQ(at.hubPortCount, 10);
  EXPECT_EQ(at.port, 2);
  EXPECT_TRUE(at.onRootHub);

  ASSERT_TRUE(bench.Locate(1, &at));  // by physical drive number
  EXPECT_EQ(at.hubId, "HUBB");
  EXPECT_EQ(at.hubPortCount, 4);
  EXPECT_EQ(at.port, 3);
  EXPECT_FALSE(at.onRootHub);

  // A disk that cannot be located still has its letter and number.
  platform::UsbLocation untouched;
  untouched.port = 99;
  // A failed Locate leaves the output untouched, so the 99 placed beforehand survives.
  EXPECT_FALSE(bench.Locate('G', &untouched));
  EXPECT_EQ(untouched.port, 99);
  EXPECT_EQ(bench.DeviceNumber('G'), 2);
  EXPECT_FALSE(bench.Locate('H', &untouched));
  ASSERT_TRUE(bench.Unplug(disks[0]));
  // An unplugged disk can no longer be located under its old letter.
  EXPECT_FALSE(bench.Locate('E', &untouched));
}

TEST_F(BenchTopology, ADiskThatCannotBeOpenedIsStillListedAndLocated) {
  ASSERT_TRUE(bench.Plug(disks[0], hub, 2));
  // Only opening fails while the disk is not openable; listing, counting and location go on as
  // before.
  bench.SetOpenable(disks[0], false);
  EXPECT_EQ(bench.Disks().OpenLetter('E'), platform::kNoDisk);
  EXPECT_EQ(bench.Disks().OpenPhysical(0), platform::kNoDisk);
  EXPECT_EQ(bench.Letters(), std::vector<char>{'E'});
  EXPECT_EQ(bench.DiskInterfaceCount(), 1);
  platform::UsbLocation at;
  EXPECT_TRUE(bench.Locate('E', &at));
  bench.SetOpenable(disks[0], true);
  const platform::DiskHandle h = bench.Disks().OpenLetter('E');
  // Once openable again, a command reaches the disk.
  EXPECT_TRUE(benchtest::ReadId(bench.Disks(), h).transport);
  bench.Disks().Close(h);
}

TEST_F(BenchTopology, RefusesBadHubsAndPorts) {
  std::string error;
  EXPECT_EQ(bench.AddHub(5, root, 2, "", &error), Bench::kNone);
  EXPECT_NE(error.find("4, 7 or 10"), std::string::npos) << error;
  EXPECT_EQ(bench.AddRootHub(0), Bench::kNone);
  EXPECT_EQ(bench.AddRootHub(16), Bench::kNone);
  EXPECT_EQ(bench.AddRootHub(4, "HUB_2"), Bench::kNone);  // '_' would split the location text
  EXPECT_EQ(bench.AddRootHub(4, "hubb"), Bench::kNone);   // ids are unique without regard to case
  EXPECT_EQ(bench.AddHub(7, root, 1), Bench::kNone);      // a hub is there
  EXPECT_EQ(bench.AddHub(7, root, 11), Bench::kNone);
  EXPECT_EQ(bench.AddHub(7, 9, 1), Bench::kNone);
  EXPECT_NE(bench.AddHub(7, hub, 1), Bench::kNone);      // hubs chain
  EXPECT_EQ(bench.HubPorts(bench.FindHub("hubb")), 4);

  EXPECT_FALSE(bench.Plug(disks[0], root, 1));  // the hub's port
  EXPECT_FALSE(bench.Plug(disks[0], hub, 0));
  EXPECT_FALSE(bench.Plug(99, hub, 2));
  ASSERT_TRUE(bench.Plug(disks[0], hub, 2));
  EXPECT_FALSE(bench.Plug(disks[0], hub, 3));  // plugged already
  EXPECT_FALSE(bench.Plug(disks[1], hub, 2, &error));
  EXPECT_NE(error.find("taken"), std::string::npos) << error;
  EXPECT_FALSE(bench.Move(disks[0], hub, 1));  // a hub is there: the disk stays
  EXPECT_TRUE(bench.IsPlugged(disks[0]));
  EXPECT_FALSE(bench.Move(disks[1], hub, 3));  // not plugged
  EXPECT_FALSE(bench.Unplug(disks[1]));
}

TEST_F(BenchTopology, KeepsTheSameDiskAcrossReplugs) {
  // The bench keeps one VirtualDisk per added disk. Unplugging only marks it absent, and
  // replugging on another hub and port brings back the same object.
  emulator::VirtualDisk* before = bench.Disk(disks[0]);
  ASSERT_TRUE(bench.Plug(disks[0], hub, 1));
  const platform::DiskHandle h = bench.Disks().OpenLetter('E');
  ASSERT_TRUE(benchtest::ReadId(bench.Disks(), h).transport);
  bench.Disks().Close(h);
  ASSERT_TRUE(bench.Unplug(disks[0]));
  EXPECT_FALSE(before->Present());
  ASSERT_TRUE(bench.Plug(disks[0], root, 3));
  EXPECT_EQ(bench.Disk(disks[0]), before);
  EXPECT_TRUE(before->Present());
}

TEST_F(BenchTopology, UseBenchSwitchesEveryServiceAndBack) {
  ASSERT_TRUE(bench.Plug(disks[0], hub, 1));
  platform::UseBench(bench);
  // After UseBench, the platform's raw disks, drives, topology and notices all resolve to this
  // bench.
  EXPECT_EQ(&platform::Disks(), &bench.Disks());
  EXPECT_EQ(platform::TheDrives().Letters(), std::vector<char>{'E'});
  platform::UsbLocation at;
  EXPECT_TRUE(platform::TheUsbTopology().Locate('E', &at));
  DeviceNotice n;
  bench.PostOther();
  EXPECT_TRUE(platform::TheDeviceNotices().Poll(&n));
  const platform::DiskHandle h = platform::Disks().OpenLetter('E');
  // The identification text is the ROM signature SmallDisk gave disks[0].
  EXPECT_EQ(benchtest::IdText(benchtest::ReadId(platform::Disks(), h), 100), "ROM0");
  platform::Disks().Close(h);

  // Back on the system services, which see this machine's own USB disks (if any) and never
  // the bench's; they never hand out D either.
  platform::UseSystem();
  EXPECT_NE(&platform::Disks(), &bench.Disks());
  EXPECT_NE(static_cast<platform::Drives*>(&platform::TheDrives()), static_cast<platform::Drives*>(&bench));
  EXPECT_NE(static_cast<platform::UsbTopology*>(&platform::TheUsbTopology()),
            static_cast<platform::UsbTopology*>(&bench));
  EXPECT_NE(static_cast<platform::DeviceNotices*>(&platform::TheDeviceNotices()),
            static_cast<platform::DeviceNotices*>(&bench));
  const std::vector<char> letters = platform::TheDrives().Letters();
  EXPECT_EQ(std::count(letters.begin(), letters.end(), 'D'), 0);
  EXPECT_FALSE(platform::TheUsbTopology().Locate('D', &at));
}

}  // namespace
