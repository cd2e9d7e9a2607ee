/*
 * Tests how kernel device events become drive notices. MeaningOf sorts one event by its action,
 * subsystem and device type. Only whole-disk add or remove, and USB device add or remove, mean
 * anything. The fixture builds UdevNotices from SysfsDrives, which reads a fake sysfs tree, and
 * from a receive callback that replays script_. Once the script is empty the callback reports
 * kNone, so Poll stops and Drain returns. Letters in the notices come from drive detection over
 * that tree. SATA disks, and disks no longer present when polled, produce no notice.
 */
#include "platform/linux/udevnotices.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "platform/devicenotices.h"
#include "platform/tests/fakesysfs.h"

namespace fs = std::filesystem;
using platform::DeviceEvent;
using platform::DeviceNotice;
using platform::lnx::MeaningOf;
using platform::lnx::UdevMonitor;
using platform::lnx::UdevNotices;
using platform::lnx::Uevent;
using platform::lnx::UeventMeaning;

namespace {

TEST(UdevNotices, WhatEachEventMeans) {
  struct Case {
    Uevent e;
    UeventMeaning want;
  } cases[] = {
      {{"add", "block", "disk", "sdb"}, UeventMeaning::kDiskArrived},
      {{"remove", "block", "disk", "sdb"}, UeventMeaning::kDiskGone},
      {{"change", "block", "disk", "sdb"}, UeventMeaning::kNothing},  // media or size change
      {{"add", "block", "partition", "sdb1"}, UeventMeaning::kNothing},
      {{"remove", "block", "partition", "sdb1"}, UeventMeaning::kNothing},
      {{"add", "usb", "usb_device", "1-1.4"}, UeventMeaning::kTreeChanged},
      {{"remove", "usb", "usb_device", "1-1"}, UeventMeaning::kTreeChanged},
      {{"bind", "usb", "usb_device", "1-1.4"}, UeventMeaning::kNothing},
      {{"add", "usb", "usb_interface", "1-1.4:1.0"}, UeventMeaning::kNothing},
      {{"add", "scsi", "scsi_device", "6:0:0:0"}, UeventMeaning::kNothing},
      {{"", "", "", ""}, UeventMeaning::kNothing},
  };
  for (const Case& c : cases)
    EXPECT_EQ(MeaningOf(c.e), c.want) << c.e.action << " " << c.e.subsystem << " " << c.e.devtype;
}

// Events from a script, the disks from a fake sysfs that the test changes
// between polls as the kernel would.
class UdevNoticesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A root hub with a hub under it takes the USB disks the tests add. sda is a SATA disk present
    // from the start.
    const fs::path usb1 = tree_.AddRootHub(1, 4);
    hub_ = tree_.AddHub(usb1, 1, 4);
    tree_.AddSataDisk("sda", "sg0", 1);
  }
  UdevNotices Notices() {
    // Each call takes the next scripted result and event in order.
    return UdevNotices(drives_, [this](Uevent* e) {
      if (script_.empty()) return UdevMonitor::Received::kNone;
      const auto [got, event] = script_.front();
      script_.pop_front();
      *e = event;
      return got;
    });
  }
  void Event(const char* action, const char* subsystem, const char* devtype, const char* name) {
    script_.push_back({UdevMonitor::Received::kEvent, {action, subsystem, devtype, name}});
  }
  std::vector<std::string> Drain(UdevNotices& n) {
    std::vector<std::string> out;
    DeviceNotice got;
    while (n.Poll(&got)) {
      // Notices that name no drive print a blank letter and physical -1.
      const char* kind = got.event == DeviceEvent::kArrival          ? "arrival"
                         : got.event == DeviceEvent::kRemoveComplete ? "removal"
                                                                     : "other";
      out.push_back(std::string(kind) + " " + got.letter + " " + std::to_string(got.physical));
    }
    return out;
  }

  fakesysfs::FakeSysfs tree_;
  fs::path hub_;
  platform::lnx::DriveTable table_;
  // Declared after tree_ and table_, so both exist when this member is built from them.
  platform::lnx::SysfsDrives drives_{table_, tree_.sys().string(), tree_.proc().string()};
  std::deque<std::pair<UdevMonitor::Received, Uevent>> script_;
};

TEST_F(UdevNoticesTest, UsbDisksComeAndGoWithTheirLettersOtherDisksMakeNoNotice) {
  UdevNotices n = Notices();
  tree_.AddUsbDisk("sdb", hub_, 1, "sg1", 10);
  tree_.AddUsbDisk("sdc", hub_, 2, "sg2", 11);
  Event("add", "usb", "usb_device", "1-1.1");
  Event("add", "block", "disk", "sdb");
  Event("add", "block", "partition", "sdb1");
  Event("add", "block", "disk", "sda");  // SATA: never ours
  Event("add", "block", "disk", "sdc");
  Event("change", "block", "disk", "sdb");
  Event("add", "block", "disk", "sdk");  // came and went before the poll
  // The usb_device add gives the "other" notice. sdb and sdc get E and F. sdb1, sda, the change
  // event and the absent sdk give nothing.
  EXPECT_EQ(Drain(n), (std::vector<std::string>{"other   -1", "arrival E 0", "arrival F 1"}));

  // sdb goes; detection happens to look before the notice is polled, and a
  // new disk takes the freed letter: the removal still names what sdb held.
  tree_.Unplug("sdb");
  // Detection runs here, before polling, and already frees sdb's letter in the table.
  drives_.Letters();
  tree_.AddUsbDisk("sdd", hub_, 1, "sg3", 12);
  Event("remove", "block", "partition", "sdb1");
  Event("remove", "block", "disk", "sdb");
  Event("remove", "usb", "usb_device", "1-1.1");
  Event("add", "block", "disk", "sdd");
  Event("remove", "block", "disk", "sdb");  // told twice: one removal only
  Event("remove", "block", "disk", "sda");
  // The sdb removal still reports E. The USB removal gives "other". sdd then takes the freed E.
  // The repeated sdb removal and the SATA sda removal give nothing.
  EXPECT_EQ(Drain(n), (std::vector<std::string>{"removal E 0", "other   -1", "arrival E 0"}));
  // E now belongs to sdd and F still to sdc.
  EXPECT_EQ(drives_.Letters(), (std::vector<char>{'E', 'F'}));
}

TEST_F(UdevNoticesTest, LostEventsAskForBothDetectionPasses) {
  UdevNotices n = Notices();
  tree_.AddUsbDisk("sdb", hub_, 1, "sg1", 10);
  script_.push_back({UdevMonitor::Received::kLost, {}});
  Event("add", "block", "disk", "sdb");
  // The lost marker yields an arrival and a removal that name no drive, followed by the scripted
  // sdb arrival.
  EXPECT_EQ(Drain(n), (std::vector<std::string>{"arrival   -1", "removal   -1", "arrival E 0"}));
  EXPECT_FALSE(n.Poll(nullptr));
  // With no receive callback, there is nothing to read.
  UdevNotices silent(drives_, nullptr);
  EXPECT_FALSE(silent.Poll(nullptr));
}

TEST(SystemNotices, AreTheDefaultAndNeverBlock) {
  EXPECT_EQ(&platform::TheDeviceNotices(), &platform::lnx::SystemNotices());
  DeviceNotice n;
  // The results depend on the host and are ignored; the calls only have to return.
  for (int i = 0; i < 3; ++i) platform::TheDeviceNotices().Poll(&n);  // whatever the host does now
  UdevMonitor monitor;
  Uevent e;
  if (!monitor.IsOpen()) GTEST_SKIP() << "no udev monitor here";
  // The loop ends at the first result that is not an event, which shows that Receive returns
  // instead of waiting.
  while (monitor.Receive(&e) == UdevMonitor::Received::kEvent) {
  }
}

}  // namespace
