#include "platform/linux/sysfsdrives.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "platform/debuglog.h"
#include "platform/drives.h"
#include "platform/tests/fakesysfs.h"
#include "platform/usbtopology.h"

namespace fs = std::filesystem;
using platform::DriveType;
using platform::kNoDisk;
using platform::UsbLocation;
using platform::lnx::DriveTable;
using platform::lnx::SgDisks;
using platform::lnx::SysfsDrives;

namespace {

// An xHCI controller with its USB 2 root hub (14 ports) and its USB 3 root hub
// (6 ports), a USB 3 hub whose two halves hang on port 1 of both, a 4-port hub
// on port 4 of the hub's USB 2 half, a 10-port hub on root port 3, and the
// system's SATA disk.
class SysfsDrivesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    usb1_ = tree_.AddRootHub(1, 14);
    usb2_ = tree_.AddRootHub(2, 6);
    hs_ = tree_.AddHub(usb1_, 1, 4);    // 1-1
    ss_ = tree_.AddHub(usb2_, 1, 4);    // 2-1
    nested_ = tree_.AddHub(hs_, 4, 4);  // 1-1.4
    ten_ = tree_.AddHub(usb1_, 3, 10);  // 1-3
    tree_.AddSataDisk("sda", "sg0", 1);
  }

  static std::string Where(SysfsDrives& d, int key) {
    UsbLocation at;
    if (!d.Locate(key, &at)) return "not located";
    return at.hubId + "_" + std::to_string(at.hubPortCount) + "_" + std::to_string(at.port) +
           (at.onRootHub ? " root" : "");
  }

  fakesysfs::FakeSysfs tree_;
  DriveTable table_;
  fs::path usb1_, usb2_, hs_, ss_, nested_, ten_;
};

TEST_F(SysfsDrivesTest, UsbDisksGetLettersNumbersAndPortsInOrderOfAppearance) {
  // Block names do not follow the order of appearance; the sequence numbers do.
  tree_.AddUsbDisk("sdc", hs_, 2, "sg2", 10);
  tree_.AddUsbDisk("sdb", ss_, 3, "sg1", 11, /*removable=*/false);
  tree_.AddUsbDisk("sdd", usb1_, 12, "sg3", 12);
  tree_.AddUsbDisk("sde", nested_, 2, "sg4", 13);
  tree_.AddUsbDisk("sdf", ten_, 10, "sg5", 14);
  tree_.AddUsbDisk("sdg", usb1_, 2, "sg6", 15, true, "03");  // USB, not mass storage
  SysfsDrives d(table_, tree_.sys().string(), tree_.proc().string());

  EXPECT_EQ(d.Letters(), (std::vector<char>{'E', 'F', 'G', 'H', 'I'}));
  EXPECT_EQ(d.PhysicalNumbers(), (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(d.DiskInterfaceCount(), 5);
  EXPECT_EQ(d.TypeOf('E'), DriveType::kRemovable);
  EXPECT_EQ(d.TypeOf('f'), DriveType::kFixed);
  EXPECT_EQ(d.TypeOf('C'), DriveType::kNoRootDir);  // the SATA disk has no letter
  EXPECT_EQ(d.TypeOf('J'), DriveType::kNoRootDir);
  EXPECT_EQ(d.TypeOf(2), DriveType::kNoRootDir);  // a number is no letter
  EXPECT_EQ(d.DeviceNumber('G'), 2);
  EXPECT_EQ(d.DeviceNumber(3), 3);
  EXPECT_EQ(d.DeviceNumber('J'), -1);
  EXPECT_EQ(d.DeviceNumber(5), -1);

  struct Case {
    int key;
    const char* where;
  } cases[] = {
      {'E', "1-1_4_2"},          // USB 2 disk on the USB 2 half of a USB 3 hub
      {'F', "2-1_4_3"},          // USB 3 disk on its USB 3 half: another hub id
      {'G', "usb1_14_12 root"},  // root port above 9
      {'H', "1-1.4_4_2"},        // hub on a hub
      {'I', "1-3_10_10"},        // port 10 of a 10-port hub
      {2, "usb1_14_12 root"},    // by physical drive number
      {'D', "not located"},     {'J', "not located"}, {5, "not located"},
  };
  for (const Case& c : cases) EXPECT_EQ(Where(d, c.key), c.where) << c.key;

  // The drive table opens what the letters and numbers name, and nothing else.
  EXPECT_EQ(table_.Letter('E'), "sdc");
  EXPECT_EQ(table_.Physical(1), "sdb");
  SgDisks disks(table_, tree_.sys().string(), tree_.dev().string(), tree_.Nodes());
  for (char letter : d.Letters()) {
    const platform::DiskHandle h = disks.OpenLetter(letter);
    EXPECT_NE(h, platform::kNoDisk) << letter;
    disks.Close(h);
  }
  EXPECT_EQ(disks.OpenLetter('J'), platform::kNoDisk);
  EXPECT_EQ(disks.OpenPhysical(5), platform::kNoDisk);
}

TEST_F(SysfsDrivesTest, LettersStayWhileTheDiskStaysAndReturnOnlyAfterRemoval) {
  SysfsDrives d(table_, tree_.sys().string(), tree_.proc().string());
  EXPECT_TRUE(d.Letters().empty());
  EXPECT_EQ(d.DiskInterfaceCount(), 0);
  tree_.AddUsbDisk("sdb", hs_, 1, "sg1", 10);
  tree_.AddUsbDisk("sdc", hs_, 2, "sg2", 11);
  tree_.AddUsbDisk("sdd", hs_, 3, "sg3", 12);
  EXPECT_EQ(d.Letters(), (std::vector<char>{'E', 'F', 'G'}));

  tree_.Unplug("sdc");
  EXPECT_EQ(d.Letters(), (std::vector<char>{'E', 'G'}));
  EXPECT_EQ(d.PhysicalNumbers(), (std::vector<int>{0, 2}));
  EXPECT_EQ(d.DiskInterfaceCount(), 2);
  EXPECT_EQ(table_.Letter('F'), "");
  EXPECT_EQ(table_.Physical(1), "");

  tree_.AddUsbDisk("sdc", ss_, 1, "sg2", 13);  // another disk under the freed name
  tree_.AddUsbDisk("sdh", ss_, 2, "sg7", 14);
  EXPECT_EQ(d.Letters(), (std::vector<char>{'E', 'F', 'G', 'H'}));
  EXPECT_EQ(Where(d, 'F'), "2-1_4_1");
  EXPECT_EQ(Where(d, 'H'), "2-1_4_2");
  EXPECT_EQ(d.DeviceNumber('H'), 3);
  EXPECT_EQ(Where(d, 'G'), "1-1_4_3");  // untouched by the coming and going
}

// A removal by letter or by physical number deletes that disk's SCSI device
// and no other; it does not wait for the deletion.
TEST_F(SysfsDrivesTest, RemovingADiskWritesItsDeleteAttributeOnly) {
  tree_.AddUsbDisk("sdb", hs_, 1, "sg1", 10);
  tree_.AddUsbDisk("sdc", hs_, 2, "sg2", 11);
  SysfsDrives d(table_, tree_.sys().string(), tree_.proc().string());
  ASSERT_EQ(d.Letters(), (std::vector<char>{'E', 'F'}));
  auto attribute = [&](const std::string& block) {
    return fs::canonical(tree_.sys() / "block" / block / "device") / "delete";
  };
  auto written = [](const fs::path& p) {
    std::ifstream in(p);
    std::string text;
    std::getline(in, text);
    return text;
  };
  auto waitWritten = [&](const fs::path& p) {
    for (int i = 0; i < 500 && written(p).empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return written(p);
  };

  EXPECT_TRUE(d.RemoveDisk('F'));
  EXPECT_EQ(waitWritten(attribute("sdc")), "1");
  EXPECT_TRUE(d.RemoveDisk(0));  // physical drive 0: the disk of letter E
  EXPECT_EQ(waitWritten(attribute("sdb")), "1");

  EXPECT_FALSE(d.RemoveDisk('G')) << "no such disk";
  EXPECT_FALSE(d.RemoveDisk(7));
  // The system's SATA disk is no drive of ours, whatever is asked.
  for (int key : {int{'C'}, int{'D'}, 2, 3}) EXPECT_FALSE(d.RemoveDisk(key));
  EXPECT_EQ(written(fs::canonical(tree_.sys() / "block/sda/device") / "delete"), "");
}

TEST_F(SysfsDrivesTest, PastZDisksKeepTheirNumberWithoutALetter) {
  const fs::path big = tree_.AddRootHub(3, 24);
  SysfsDrives d(table_, tree_.sys().string(), tree_.proc().string());
  for (int i = 0; i < 23; ++i)
    tree_.AddUsbDisk("sd" + std::string(1, static_cast<char>('b' + i)), big, i + 1,
                     "sg" + std::to_string(i + 1), 10 + i);
  const std::vector<char> letters = d.Letters();
  ASSERT_EQ(letters.size(), 22u);
  EXPECT_EQ(letters.front(), 'E');
  EXPECT_EQ(letters.back(), 'Z');
  EXPECT_EQ(d.DiskInterfaceCount(), 23);
  EXPECT_EQ(d.PhysicalNumbers().back(), 22);
  EXPECT_EQ(Where(d, 22), "usb3_24_23 root");

  // A letter freed later goes to the next newcomer, not to the disk that had
  // none: a present disk never changes its letter.
  tree_.Unplug("sdb");
  tree_.AddUsbDisk("sdy", usb1_, 5, "sg30", 40);
  EXPECT_EQ(d.Letters().front(), 'E');
  EXPECT_EQ(table_.Letter('E'), "sdy");
  EXPECT_EQ(d.DeviceNumber('E'), 0);
  EXPECT_EQ(table_.Physical(22), "sdx");
}

TEST_F(SysfsDrivesTest, AHubTreeThatDoesNotAddUpLocatesNothing) {
  tree_.AddUsbDisk("sdb", hs_, 2, "sg1", 10);
  tree_.AddUsbDisk("sdc", ten_, 9, "sg2", 11);
  tree_.AddUsbDisk("sdd", usb2_, 4, "sg3", 12);
  SysfsDrives d(table_, tree_.sys().string(), tree_.proc().string());
  ASSERT_EQ(d.Letters(), (std::vector<char>{'E', 'F', 'G'}));
  fakesysfs::FakeSysfs::Write(hs_ / "maxchild", "x4\n");
  fakesysfs::FakeSysfs::Write(ten_ / "maxchild", "8\n");  // port 9 of an 8-port hub
  fs::remove(usb2_ / "maxchild");
  UsbLocation untouched;
  untouched.hubId = "keep";
  for (char letter : {'E', 'F', 'G'}) {
    EXPECT_FALSE(d.Locate(letter, &untouched)) << letter;
    EXPECT_EQ(untouched.hubId, "keep");
  }
}

TEST_F(SysfsDrivesTest, ADeviceNotNamedAfterItsHubPortIsNotLocated) {
  // A device directory that claims port 5 of root hub 1 while it hangs below
  // hub 1-1: the name and the tree disagree.
  const fs::path odd = hs_ / "1-5";
  fs::create_directories(odd / "1-5:1.0");
  fakesysfs::FakeSysfs::Write(odd / "devnum", "9\n");
  fakesysfs::FakeSysfs::Write(odd / "1-5:1.0/bInterfaceClass", "08\n");
  const fs::path scsi = odd / "1-5:1.0/host9/target9:0:0/9:0:0:0";
  fs::create_directories(scsi / "block/sdq");
  fakesysfs::FakeSysfs::Write(scsi / "block/sdq/dev", "8:240\n");
  fs::create_directory_symlink(scsi, scsi / "block/sdq/device");
  fs::create_directory_symlink(scsi / "block/sdq", tree_.sys() / "block/sdq");
  SysfsDrives d(table_, tree_.sys().string(), tree_.proc().string());
  EXPECT_EQ(d.Letters(), std::vector<char>{'E'});  // still a USB disk
  EXPECT_EQ(Where(d, 'E'), "not located");
}

// Detection refreshes the table while a worker opens its disk by letter: the
// worker must never find its letter missing.
TEST_F(SysfsDrivesTest, AWorkerAlwaysFindsItsLetterWhileOthersComeAndGo) {
  tree_.AddUsbDisk("sdb", hs_, 1, "sg1", 10);
  SysfsDrives d(table_, tree_.sys().string(), tree_.proc().string());
  ASSERT_EQ(d.Letters(), std::vector<char>{'E'});
  SgDisks disks(table_, tree_.sys().string(), tree_.dev().string(), tree_.Nodes());
  std::atomic<bool> done{false};
  std::atomic<int> missed{0};
  std::thread worker([&] {
    while (!done) {
      const platform::DiskHandle h = disks.OpenLetter('E');
      if (h == platform::kNoDisk) ++missed;
      disks.Close(h);
    }
  });
  for (int i = 0; i < 100; ++i) {
    tree_.AddUsbDisk("sdc", hs_, 2, "sg2", 20 + i);
    d.Letters();
    tree_.Unplug("sdc");
    d.Letters();
  }
  done = true;
  worker.join();
  EXPECT_EQ(missed, 0);
}

TEST(SystemDrives, AreTheDefaultsAndSeeOnlyUsbDisks) {
  EXPECT_EQ(&platform::TheDrives(), &platform::lnx::SystemDrives());
  EXPECT_EQ(&platform::TheUsbTopology(), &platform::lnx::SystemDrives());
  auto& d = platform::lnx::SystemDrives();
  const std::vector<char> letters = d.Letters();
  EXPECT_EQ(static_cast<int>(d.PhysicalNumbers().size()), d.DiskInterfaceCount());
  for (char letter : letters) {
    EXPECT_GE(letter, 'E');
    EXPECT_NE(d.DeviceNumber(letter), -1) << letter;
  }
  if (letters.empty()) GTEST_SKIP() << "no USB mass-storage disk attached";
  // A real disk on a real hub: sysfs must add up.
  for (char letter : letters) {
    UsbLocation at;
    EXPECT_TRUE(d.Locate(letter, &at)) << letter;
    EXPECT_EQ(at.hubId.find('_'), std::string::npos);
    EXPECT_GE(at.port, 1);
    EXPECT_LE(at.port, at.hubPortCount);
  }
}

}  // namespace

// A production tool never sends a command to a disk the system uses: one with
// a mounted file system, the root file system or swap on it (matched by device
// numbers, whatever the names in the tables), or a device built on it. Such a
// disk gets no letter and no number, so it cannot be opened either; the debug
// log says once why. A fresh disk beside them is listed as ever.
TEST_F(SysfsDrivesTest, DisksTheSystemUsesAreNeverListedNorOpened) {
  std::vector<std::string> log;
  platform::SetDebugSink([&](const std::string& line) { log.push_back(line); });
  tree_.AddUsbDisk("sdb", hs_, 1, "sg1", 10);  // fresh
  tree_.AddUsbDisk("sdc", hs_, 2, "sg2", 11);
  tree_.AddPartition("sdc", 1);
  tree_.Mount(tree_.DevOf("sdc1"), "/media/my\\040stick", "/dev/named-otherwise");
  tree_.AddUsbDisk("sdd", hs_, 3, "sg3", 12);  // the system's root on a USB disk
  tree_.AddPartition("sdd", 1);
  tree_.AddPartition("sdd", 2);
  tree_.Mount(tree_.DevOf("sdd2"), "/srv/bound");  // a bind mount listed first
  tree_.Mount(tree_.DevOf("sdd2"), "/");
  // Swap on a partition of sde: the table names it by a path, which counts
  // by the device the system puts behind it.
  const fs::path swapFile = tree_.proc() / "swapfile";
  fakesysfs::FakeSysfs::Write(swapFile, "");
  struct stat st {};
  ASSERT_EQ(::stat(swapFile.c_str(), &st), 0);
  tree_.AddUsbDisk("sde", usb1_, 5, "sg4", 13);
  tree_.AddPartition("sde", 1, st.st_dev);
  tree_.Swap(swapFile.string());
  tree_.AddUsbDisk("sdf", usb1_, 6, "sg5", 14);  // a file system on the whole disk
  tree_.Mount(tree_.DevOf("sdf"), "/mnt");
  tree_.AddUsbDisk("sdg", usb1_, 7, "sg6", 15);  // a device mapper on a partition
  tree_.AddPartition("sdg", 1);
  tree_.AddHolder("sdg", "sdg1", "dm-0");
  tree_.AddUsbDisk("sdh", usb1_, 8, "sg7", 16);  // partitioned, nothing mounted
  tree_.AddPartition("sdh", 1);

  SysfsDrives d(table_, tree_.sys().string(), tree_.proc().string());
  EXPECT_EQ(d.Letters(), (std::vector<char>{'E', 'F'}));
  EXPECT_EQ(table_.Letter('E'), "sdb");
  EXPECT_EQ(table_.Letter('F'), "sdh");
  EXPECT_EQ(d.PhysicalNumbers(), (std::vector<int>{0, 1}));
  EXPECT_EQ(d.DiskInterfaceCount(), 2);
  for (int n = 0; n < 8; ++n) EXPECT_NE(table_.Physical(n), "sdc") << n;
  SgDisks disks(table_, tree_.sys().string(), tree_.dev().string(), tree_.Nodes());
  for (char letter = 'G'; letter <= 'Z'; ++letter) EXPECT_EQ(disks.OpenLetter(letter), kNoDisk);
  for (int n = 2; n < 8; ++n) EXPECT_EQ(disks.OpenPhysical(n), kNoDisk);

  d.Letters();
  ASSERT_EQ(log.size(), 5u) << "once per disk";
  const struct {
    const char* block;
    const char* why;
  } told[] = {
      {"sdc", "a file system mounted at /media/my stick (sdc1)"},
      {"sdd", "the root file system (sdd2)"},
      {"sde", "active swap (sde1)"},
      {"sdf", "a file system mounted at /mnt (sdf)"},
      {"sdg", "a device built on it (dm-0)"},
  };
  for (const auto& t : told) {
    const bool said = std::any_of(log.begin(), log.end(), [&](const std::string& line) {
      return line.find(std::string(" ") + t.block + " ") != std::string::npos &&
             line.find(t.why) != std::string::npos;
    });
    EXPECT_TRUE(said) << t.block;
  }

  // Mounted after it got its letter: the disk goes as if removed.
  tree_.Mount(tree_.DevOf("sdh1"), "/media/late");
  EXPECT_EQ(d.Letters(), std::vector<char>{'E'});
  EXPECT_EQ(table_.Letter('F'), "");
  platform::SetDebugSink(nullptr);
}

// The open checks sysfs, then opens the node by name: when another device
// took the name in between, the node opened is closed again.
TEST_F(SysfsDrivesTest, ANodeThatIsAnotherDeviceAtTheOpenIsClosedAgain) {
  tree_.AddUsbDisk("sdb", hs_, 1, "sg1", 10);
  SysfsDrives d(table_, tree_.sys().string(), tree_.proc().string());
  ASSERT_EQ(d.Letters(), std::vector<char>{'E'});
  SgDisks disks(table_, tree_.sys().string(), tree_.dev().string(), tree_.Nodes());
  const platform::DiskHandle h = disks.OpenLetter('E');
  ASSERT_NE(h, kNoDisk);
  disks.Close(h);
  const size_t closed = tree_.Nodes().Closed().size();

  tree_.Nodes().SetDevice((tree_.dev() / "sg1").string(), makedev(21, 9));
  EXPECT_EQ(disks.OpenLetter('E'), kNoDisk);
  EXPECT_EQ(disks.OpenPhysical(0), kNoDisk);
  EXPECT_EQ(tree_.Nodes().Closed().size(), closed + 2);
  EXPECT_EQ(tree_.Nodes().OpenCount(), 0u);
}

// A disk plugged anew under the same name, letter, number and port is another
// disk to the host: its id differs. The disk that stays keeps its own, also
// when its medium changes (the controller presents another area).
TEST_F(SysfsDrivesTest, ADiskPluggedAnewHasAnotherId) {
  tree_.AddUsbDisk("sdb", hs_, 1, "sg1", 10);
  SysfsDrives d(table_, tree_.sys().string(), tree_.proc().string());
  const uint64_t first = d.DiskId('E');
  EXPECT_NE(first, 0u);
  EXPECT_EQ(d.DiskId('E'), first);
  EXPECT_EQ(d.DiskId(0), first);
  tree_.ChangeMedium("sdb", 11);
  EXPECT_EQ(d.DeviceNumber('E'), 0);
  EXPECT_EQ(d.DiskId('E'), first);
  tree_.Unplug("sdb");
  tree_.AddUsbDisk("sdb", hs_, 1, "sg1", 12);
  EXPECT_EQ(d.Letters(), std::vector<char>{'E'});
  EXPECT_EQ(d.DeviceNumber('E'), 0);
  EXPECT_NE(d.DiskId('E'), first);
  EXPECT_EQ(d.DiskId('F'), 0u);
}

// When the controller switches areas the kernel sees a new medium: the disk
// counts its sequence number on and its partitions may change, but its USB
// device stays as it was enumerated. The disk keeps its letter, number and
// id, whatever came and went meanwhile; a USB device enumerated anew at the
// same port (a new bus address) is a new disk.
TEST_F(SysfsDrivesTest, ANewMediumKeepsTheDiskAndANewEnumerationDoesNot) {
  using Tree = fakesysfs::FakeSysfs;
  struct Expected {
    const char* block;
    int port;
    char letter;
    int physical;
    bool sameId;  // false: a new disk
  };
  struct Case {
    const char* name;
    // Steps on the tree (sdb and sdc on ports 1 and 2 of `hub`), each looked
    // at before the next.
    std::vector<std::function<void(Tree&, const fs::path& hub)>> steps;
    std::vector<Expected> expected;
  } cases[] = {
      {"medium change alone",
       {[](Tree& t, const fs::path&) {
         t.ChangeMedium("sdc", 20);
         t.AddPartition("sdc", 1);
       }},
       {{"sdb", 1, 'E', 0, true}, {"sdc", 2, 'F', 1, true}}},
      {"medium change after a lower letter was freed",
       {[](Tree& t, const fs::path&) { t.Unplug("sdb"); },
        [](Tree& t, const fs::path&) { t.ChangeMedium("sdc", 20); }},
       {{"sdc", 2, 'F', 1, true}}},
      {"medium change while another disk arrives at the freed letter",
       {[](Tree& t, const fs::path&) { t.Unplug("sdb"); },
        [](Tree& t, const fs::path& hub) {
          t.ChangeMedium("sdc", 20);
          t.AddUsbDisk("sdd", hub, 3, "sg3", 21);
        }},
       {{"sdd", 3, 'E', 0, false}, {"sdc", 2, 'F', 1, true}}},
      {"medium change of the lowest disk while another disk arrives",
       {[](Tree& t, const fs::path& hub) {
         t.AddUsbDisk("sdd", hub, 3, "sg3", 20);
         t.ChangeMedium("sdb", 21);
       }},
       {{"sdb", 1, 'E', 0, true}, {"sdc", 2, 'F', 1, true}, {"sdd", 3, 'G', 2, false}}},
      {"the same USB device enumerated anew",
       {[](Tree& t, const fs::path& hub) {
         const int address = t.AddressOf("sdc");
         t.Unplug("sdc");
         t.AddUsbDisk("sdc", hub, 2, "sg2", 20);
         EXPECT_NE(t.AddressOf("sdc"), address);
       }},
       {{"sdb", 1, 'E', 0, true}, {"sdc", 2, 'F', 1, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tree tree;
    const fs::path hub = tree.AddRootHub(1, 4);
    tree.AddUsbDisk("sdb", hub, 1, "sg1", 10);
    tree.AddUsbDisk("sdc", hub, 2, "sg2", 11);
    DriveTable table;
    SysfsDrives d(table, tree.sys().string(), tree.proc().string());
    ASSERT_EQ(d.Letters(), (std::vector<char>{'E', 'F'}));
    const std::map<std::string, uint64_t> ids = {{"sdb", d.DiskId('E')}, {"sdc", d.DiskId('F')}};
    for (const auto& step : c.steps) {
      step(tree, hub);
      d.Letters();
    }
    std::vector<char> letters;
    for (const Expected& e : c.expected) {
      SCOPED_TRACE(e.block);
      char letter = ' ';
      int physical = -1;
      ASSERT_TRUE(d.Present(e.block, &letter, &physical));
      EXPECT_EQ(letter, e.letter);
      EXPECT_EQ(physical, e.physical);
      EXPECT_EQ(table.Letter(e.letter), e.block);
      EXPECT_EQ(table.Physical(e.physical), e.block);
      EXPECT_EQ(d.DeviceNumber(e.letter), e.physical);
      EXPECT_EQ(Where(d, e.letter), "usb1_4_" + std::to_string(e.port) + " root");
      const uint64_t id = d.DiskId(e.letter);
      EXPECT_NE(id, 0u);
      const auto before = ids.find(e.block);
      if (e.sameId) {
        EXPECT_EQ(id, before->second);
      } else {
        for (const auto& [block, old] : ids) EXPECT_NE(id, old) << block;
      }
      // A new medium is no removal; a new enumeration is one.
      EXPECT_EQ(d.Gone(e.block, nullptr, nullptr), before != ids.end() && !e.sameId);
      letters.push_back(e.letter);
    }
    std::sort(letters.begin(), letters.end());
    EXPECT_EQ(d.Letters(), letters);
  }
}

// A busy line: 100 rounds of disks plugged one after another into the 20
// ports of a hub and pulled again, the addresses on the bus given as the
// kernel gives them, so that they come round to the same ports. Every arrival
// is a disk of its own: one at a pulled disk's port with that disk's address,
// letter and number is not that disk. A disk that stays throughout keeps its
// letter and id through a new medium in every round.
TEST_F(SysfsDrivesTest, EveryArrivalGetsAnIdOfItsOwnAlsoWhenAddressesComeRound) {
  const fs::path twenty = tree_.AddRootHub(3, 20);
  tree_.AddUsbDisk("sda1", usb1_, 1, "sg99", 1);  // named oddly, but a disk that stays
  uint64_t sequence = 10;
  SysfsDrives d(table_, tree_.sys().string(), tree_.proc().string());
  ASSERT_EQ(d.Letters(), std::vector<char>{'E'});
  const uint64_t stays = d.DiskId('E');
  std::set<uint64_t> ids = {stays};
  struct Placed {
    int address = 0;
    char letter = ' ';
    int physical = -1;
    std::string where;
    uint64_t id = 0;
  } first;
  int cameRound = 0;
  for (int round = 0; round < 100; ++round) {
    for (int port = 1; port <= 20; ++port) {
      tree_.AddUsbDisk("sdb", twenty, port, "sg1", ++sequence);
      Placed now;
      ASSERT_TRUE(d.Present("sdb", &now.letter, &now.physical)) << round << " " << port;
      now.id = d.DiskId(now.physical);
      EXPECT_TRUE(ids.insert(now.id).second) << "round " << round << " port " << port;
      if (port == 1) {
        now.address = tree_.AddressOf("sdb");
        now.where = Where(d, now.letter);
        if (round == 0) first = now;
        if (round > 0 && now.address == first.address) {
          ++cameRound;
          EXPECT_EQ(now.letter, first.letter);
          EXPECT_EQ(now.physical, first.physical);
          EXPECT_EQ(now.where, first.where);
          EXPECT_NE(now.id, first.id) << "taken for the pulled disk";
        }
      }
      tree_.Unplug("sdb");
    }
    tree_.ChangeMedium("sda1", ++sequence);
    EXPECT_EQ(d.DiskId('E'), stays) << round;
  }
  EXPECT_GT(cameRound, 0) << "the addresses never came round";
}

// Without the mount or swap table nothing tells a disk free of the system's
// use: no disk is listed, and the source says which table it could not read,
// once on the debug log. A disk whose own device number sysfs does not give
// cannot be matched against the tables and is left out.
TEST_F(SysfsDrivesTest, UnreadableTablesListNoDisk) {
  std::vector<std::string> log;
  platform::SetDebugSink([&](const std::string& line) { log.push_back(line); });
  tree_.AddUsbDisk("sdb", hs_, 1, "sg1", 10);
  tree_.AddUsbDisk("sdc", hs_, 2, "sg2", 11);
  SysfsDrives d(table_, tree_.sys().string(), tree_.proc().string());
  ASSERT_EQ(d.Letters(), (std::vector<char>{'E', 'F'}));
  EXPECT_EQ(d.UnreadableTables(), "");
  const std::string mounts = (tree_.proc() / "self" / "mountinfo").string();
  const std::string swaps = (tree_.proc() / "swaps").string();
  struct Case {
    const char* name;
    std::vector<std::string> gone;  // removed
    std::vector<std::string> dirs;  // made directories: opened, not read
    std::string told;
  } cases[] = {
      {"no mount table", {mounts}, {}, mounts},
      {"no swap table", {swaps}, {}, swaps},
      {"neither", {mounts, swaps}, {}, mounts + ", " + swaps},
      {"a mount table that cannot be read", {}, {mounts}, mounts},
  };
  const std::string swapHeader = "Filename\tType\tSize\tUsed\tPriority\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    for (const std::string& f : c.gone) fs::remove(f);
    for (const std::string& f : c.dirs) {
      fs::remove(f);
      fs::create_directory(f);
    }
    EXPECT_TRUE(d.Letters().empty());
    EXPECT_TRUE(d.PhysicalNumbers().empty());
    EXPECT_EQ(d.DiskInterfaceCount(), 0);
    EXPECT_EQ(d.DeviceNumber('E'), -1);
    EXPECT_EQ(table_.Letter('E'), "");
    EXPECT_EQ(table_.Physical(1), "");
    EXPECT_EQ(d.UnreadableTables(), c.told);
    ASSERT_EQ(log.size(), 1u) << "once";
    EXPECT_NE(log[0].find("cannot read " + c.told + ":"), std::string::npos) << log[0];

    for (const std::string& f : c.dirs) fs::remove(f);
    fakesysfs::FakeSysfs::Write(mounts, "");
    fakesysfs::FakeSysfs::Write(swaps, swapHeader);
    EXPECT_EQ(d.Letters(), (std::vector<char>{'E', 'F'}));
    EXPECT_EQ(d.UnreadableTables(), "");
    EXPECT_EQ(log.size(), 1u);
  }

  fs::remove(fs::canonical(tree_.sys() / "block" / "sdb") / "dev");
  EXPECT_EQ(d.Letters(), std::vector<char>{'F'});
  EXPECT_EQ(table_.Letter('E'), "");
  platform::SetDebugSink(nullptr);
}
