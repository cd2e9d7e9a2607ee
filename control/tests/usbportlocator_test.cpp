// The location text of a disk, from the bench's hubs, from a sysfs tree in the
// kernel's shape, and from a topology that answers what no disk can be keyed by.
#include "control/usbportlocator.h"

#include <gtest/gtest.h>

#include <string>

#include "emulator/bench.h"
#include "emulator/tests/bench_testutil.h"
#include "emulator/usebench.h"
#include "platform/clock.h"
#include "platform/drives.h"
#include "platform/linux/sysfsdrives.h"
#include "platform/tests/fakesysfs.h"
#include "platform/usbtopology.h"

namespace {

struct Where {
  std::string location;
  uint8_t found;
};

Where Locate(int key) {
  CUsbPortLocator locator;
  Where w;
  w.location = locator.GetPortLocation(key);
  w.found = locator.IsFound();
  return w;
}

TEST(UsbPortLocator, BenchDisksOnRootAndExternalHubs) {
  platform::SetWaitScale(0);
  emulator::Bench bench;
  const int root = bench.AddRootHub(10, "ROOT1");
  const int hub4 = bench.AddHub(4, root, 1, "HUB4");
  const int hub10 = bench.AddHub(10, hub4, 4, "HUB10");
  int disks[4];
  for (int i = 0; i < 4; ++i) disks[i] = bench.AddDisk(benchtest::SmallDisk("KR3302", 3, "D"));
  ASSERT_TRUE(bench.Plug(disks[0], hub4, 3));    // E, number 0
  ASSERT_TRUE(bench.Plug(disks[1], root, 2));    // F, 1
  ASSERT_TRUE(bench.Plug(disks[2], hub10, 10));  // G, 2
  ASSERT_TRUE(bench.Plug(disks[3], root, 10));   // H, 3
  bench.SetLocatable(disks[3], false);
  platform::UseBench(bench);

  struct Case {
    int key;
    const char* location;
    uint8_t found;
  } cases[] = {
      {'E', "HUB4_4_3", 0},  {'F', "ROOT1_10_2", 1},
      {2, "HUB10_10_10", 0}, {'g', "HUB10_10_10", 0},
      {'H', "", 0},                       // a disk the topology cannot place
      {'Q', "", 0},          {7, "", 0},  // no such disk: no device number
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const Where w = Locate(c.key);
    EXPECT_EQ(w.location, c.location);
    EXPECT_EQ(w.found, c.found);
  }
  CUsbPortLocator locator;
  EXPECT_EQ(locator.GetDeviceNumber('F'), 1);
  EXPECT_EQ(locator.GetDeviceNumber('Q'), -1);
  platform::UseSystem();
}

// USB disks in a sysfs tree: the hub part is the hub's own name there.
TEST(UsbPortLocator, LinuxHubsAndPorts) {
  fakesysfs::FakeSysfs tree;
  const auto usb1 = tree.AddRootHub(1, 14);
  const auto usb2 = tree.AddRootHub(2, 6);
  const auto hs = tree.AddHub(usb1, 1, 4);    // 1-1, the USB 2 half of a USB 3 hub
  const auto ss = tree.AddHub(usb2, 1, 4);    // 2-1, its USB 3 half
  const auto nested = tree.AddHub(hs, 4, 4);  // 1-1.4
  tree.AddUsbDisk("sdb", nested, 3, "sg1", 10);
  tree.AddUsbDisk("sdc", usb1, 12, "sg2", 11);
  tree.AddUsbDisk("sdd", ss, 2, "sg3", 12);
  tree.AddSataDisk("sda", "sg0", 1);
  platform::lnx::DriveTable table;
  platform::lnx::SysfsDrives drives(table, tree.sys().string(), tree.proc().string());
  platform::SetDrives(&drives);
  platform::SetUsbTopology(&drives);

  EXPECT_EQ(Locate('E').location, "1-1.4_4_3");
  EXPECT_EQ(Locate('E').found, 0);
  EXPECT_EQ(Locate('F').location, "usb1_14_12");
  EXPECT_EQ(Locate('F').found, 1);
  EXPECT_EQ(Locate(2).location, "2-1_4_2");
  EXPECT_EQ(Locate('C').location, "");  // the SATA disk has no key at all

  platform::SetDrives(nullptr);
  platform::SetUsbTopology(nullptr);
}

// A topology whose answers no port record could hold.
class OddTopology : public platform::Drives, public platform::UsbTopology {
 public:
  std::string hubId;
  std::vector<char> Letters() override { return {'E'}; }
  platform::DriveType TypeOf(char) override { return platform::DriveType::kRemovable; }
  std::vector<int> PhysicalNumbers() override { return {0}; }
  int DeviceNumber(int key) override { return key == 'E' || key == 0 ? 0 : -1; }
  int DiskInterfaceCount() override { return 1; }
  bool Locate(int, platform::UsbLocation* out) override {
    out->hubId = hubId;
    out->hubPortCount = 10;
    out->port = 10;
    out->onRootHub = true;
    return true;
  }
};

TEST(UsbPortLocator, TextsARecordCannotKeepAreNoLocation) {
  OddTopology odd;
  platform::SetDrives(&odd);
  platform::SetUsbTopology(&odd);
  const struct {
    std::string hubId;
    const char* location;
  } cases[] = {
      {std::string(25, 'H'), "HHHHHHHHHHHHHHHHHHHHHHHHH_10_10"},  // 31 characters and the end
      {std::string(26, 'H'), ""},                                 // 32: no room for the end
      {"1_1", ""},                                                // the slot rules split at '_'
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hubId);
    odd.hubId = c.hubId;
    const Where w = Locate('E');
    EXPECT_EQ(w.location, c.location);
    EXPECT_EQ(w.found, *c.location ? 1 : 0);
  }
  platform::SetDrives(nullptr);
  platform::SetUsbTopology(nullptr);
}

}  // namespace
