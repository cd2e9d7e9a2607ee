// The path real disks take: whole productions of both families through the
// Linux drive table on a sysfs tree and SgDisks, whose SG_IO requests reach an
// emulated disk as a USB mass-storage driver would pass them. Each ends as the
// same production on the bench does.
#include <gtest/gtest.h>
#include <scsi/sg.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "control/businesslogic.h"
#include "control/liveworkers.h"
#include "device/portmessages.h"
#include "emulator/bench.h"
#include "emulator/usebench.h"
#include "emulator/virtualdisk.h"
#include "platform/drives.h"
#include "platform/linux/sgdisks.h"
#include "platform/linux/sysfsdrives.h"
#include "platform/rawdisks.h"
#include "platform/tests/fakesysfs.h"
#include "platform/tests/outsidetools.h"
#include "platform/usbtopology.h"
#include "tests/production_rig.h"

namespace {

namespace fs = std::filesystem;
using productiontest::ProductionRig;

// The driver between SG_IO and a disk: the request's CDB and data phase go to
// the emulated disk; a check condition comes back with its sense data and the
// driver's sense flag; a disk that does not answer is a lost connection.
int PassToDisk(emulator::VirtualDisk& disk, sg_io_hdr* io) {
  const uint8_t dir =
      io->dxfer_direction == SG_DXFER_TO_DEV ? platform::kDataOut : platform::kDataIn;
  uint8_t sense[platform::kSenseBytes] = {};
  io->status = io->masked_status = 0;
  io->host_status = io->driver_status = 0;
  io->sb_len_wr = 0;
  io->resid = 0;
  if (!disk.Execute(io->cmdp, io->cmd_len, dir, static_cast<uint8_t*>(io->dxferp), io->dxfer_len,
                    io->timeout, sense)) {
    io->host_status = 0x01;  // no connection
    return 0;
  }
  if (std::any_of(sense, sense + sizeof sense, [](uint8_t b) { return b != 0; })) {
    io->status = 0x02;
    io->masked_status = 0x01;
    io->driver_status = 0x08;
    const unsigned n = std::min<unsigned>(io->mx_sb_len, 18);
    std::memcpy(io->sbp, sense, n);
    io->sb_len_wr = static_cast<unsigned char>(n);
  }
  return 0;
}

// What a production left, to hold the two paths against each other.
struct Outcome {
  int32_t result = 0;
  uint32_t totalSectors = 0, usedSectors = 0, logicalSectors = 0, badBlockCount = 0;
  std::vector<uint32_t> areas;
  uint64_t commands = 0, bytesIn = 0, bytesOut = 0;

  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Outcome& o) {
  out << "result " << o.result << ", sectors " << o.totalSectors << "/" << o.usedSectors << "/"
      << o.logicalSectors << ", bad " << o.badBlockCount << ", areas";
  for (uint32_t a : o.areas) out << " " << a;
  return out << ", commands " << o.commands << ", in " << o.bytesIn << ", out " << o.bytesOut;
}

// The Linux drive table and SgDisks on a fake sysfs tree, made the current
// platform services while it lives (the test puts the bench back after).
struct LinuxPath {
  explicit LinuxPath(fakesysfs::FakeSysfs& tree)
      : drives(table, tree.sys().string(), tree.proc().string()),
        disks(table, tree.sys().string(), tree.dev().string(), tree.Nodes()) {
    platform::SetDisks(&disks);
    platform::SetDrives(&drives);
    platform::SetUsbTopology(&drives);
  }
  platform::lnx::DriveTable table;
  platform::lnx::SysfsDrives drives;
  platform::lnx::SgDisks disks;
};

class SgProduction : public ::testing::Test {
 protected:
  SgProduction() {
    CBusinessLogic::SetMainWindow(&rig.Sink());
    const fs::path root = rig.Rig().Root();
    outside::WriteFile(root / "FILES1" / "Welcome.txt", outside::Pattern(5000, 1));
    outside::WriteFile(root / "FILES1" / "drivers" / "SETUP.INF", outside::Pattern(300, 2));
    rig.Setting("USER_CONFIG", "PART1_FILE_CHECK", "1");
    rig.Setting("USER_CONFIG", "PART1_FILE_PATH", "FILES1");
  }
  ~SgProduction() override { CBusinessLogic::SetMainWindow(nullptr); }

  // The settings a family's run takes here, and the controller type of its
  // disk: the first family keeps the table it finds, having no scan.
  uint32_t UseFamily(int family) {
    if (family != 1) return 9;
    rig.Setting("USER_CONFIG", "SCAN_LEVEL", "0");
    rig.Setting("USER_CONFIG", "RESERVE_BAD_BLOCK_TABLE", "1");
    return 3;
  }

  // Detection as the window runs it, then one run of the disk behind letter
  // E on a production object of its own.
  Outcome Produce(int family, emulator::VirtualDisk& disk) {
    rig.Reload();
    CBusinessLogic detector;
    detector.ScanAllDrives(rig.ports);
    Outcome o;
    const int slot = CBusinessLogic::FindSlotByLetter(rig.ports, 'E');
    EXPECT_GE(slot, 0);
    if (slot < 0) return o;
    PortRecord& r = rig.ports[slot];
    EXPECT_EQ(r.ready, 1);
    rig.Sink().Clear();
    auto logic = std::make_unique<CBusinessLogic>();
    if (family == 1) {
      logic->RunNonPB(&r);
    } else {
      logic->RunPB(&r);
    }
    for (const RecordedPortMessage& m : rig.Sink().Messages())
      if (m.msg == WM_PORT_RESULT) o.result = m.result;
    o.totalSectors = r.totalSectors;
    o.usedSectors = r.usedSectors;
    o.logicalSectors = r.logicalSectors;
    o.badBlockCount = r.badBlockCount;
    for (int a = 0; a < 4; ++a) o.areas.push_back(disk.AreaSectors(a));
    const emulator::DiskStats s = disk.Stats();
    o.commands = s.commands;
    o.bytesIn = s.bytesIn;
    o.bytesOut = s.bytesOut;
    return o;
  }

  ProductionRig rig;
};

TEST_F(SgProduction, EachFamilyProducesThroughSgIoAsOnTheBench) {
  struct Case {
    int family;
    uint32_t type;
  } cases[] = {{2, 9}, {1, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE("family " + std::to_string(c.family));
    if (c.family == 1) {
      rig.Setting("USER_CONFIG", "SCAN_LEVEL", "0");
      rig.Setting("USER_CONFIG", "RESERVE_BAD_BLOCK_TABLE", "1");
      rig.Setting("USER_CONFIG", "CREATE_SN_TYPE", "1");
      rig.Setting("USER_CONFIG", "USB_SN_FIXED", "FIRSTFAMILY00026");
    }

    // On the bench.
    const int onBench = rig.AddDisk(c.type, 0);
    const Outcome bench = Produce(c.family, rig.Disk(onBench));
    EXPECT_EQ(bench.result, 4000);
    rig.Discard(onBench);

    // The same disk through sysfs and SG_IO. The bench keeps it powered; the
    // host reaches it only through the Linux services.
    const int twin = rig.AddDisk(c.type, 0);
    fakesysfs::FakeSysfs tree;
    tree.AddSataDisk("sda", "sg0", 1);  // the system's own disk
    const fs::path hub = tree.AddRootHub(1, 8);
    // The operator's own stick, mounted, plugged first: detection never
    // sends it a command.
    tree.AddUsbDisk("sdc", hub, 2, "sg2", 2);
    tree.Mount(tree.DevOf("sdc"), "/media/operator");
    tree.AddUsbDisk("sdb", hub, 1, "sg1", 3);
    uint64_t passed = 0;
    tree.Nodes().SetHandler([&](const std::string& node, sg_io_hdr* io) {
      EXPECT_EQ(node, (tree.dev() / "sg1").string()) << "only the USB disk's node";
      ++passed;
      return PassToDisk(rig.Disk(twin), io);
    });
    const LinuxPath sgPath(tree);
    const Outcome sg = Produce(c.family, rig.Disk(twin));
    platform::UseBench(rig.Bench());
    EXPECT_EQ(sg, bench);
    EXPECT_EQ(passed, sg.commands) << "every command went through SG_IO";
    EXPECT_EQ(tree.Nodes().OpenCount(), 0u) << "every node closed after the run";
    rig.Discard(twin);
  }
}

// On the real disks' path only the USB device tells a disk from one plugged at
// its port under the same name, node, letter and number: the run's disk is
// pulled when the folder copy closes it, and another takes its place before
// the window has seen the removal. The new disk gets nothing.
TEST_F(SgProduction, ADiskPluggedInPlaceOfTheRunsOwnGetsNothing) {
  for (const int family : {2, 1}) {
    SCOPED_TRACE("family " + std::to_string(family));
    const uint32_t type = UseFamily(family);
    const int own = rig.AddDisk(type, 0);
    emulator::DiskConfig config = rig.DiskConfig(type, 0, 1, 5);
    config.name = "stranger";
    const int stranger = rig.Bench().AddDisk(config);
    ASSERT_TRUE(rig.Bench().Plug(stranger, rig.Bench().FindHub("R1"), 2));  // powered

    fakesysfs::FakeSysfs tree;
    const fs::path hub = tree.AddRootHub(1, 8);
    tree.AddUsbDisk("sdb", hub, 1, "sg1", 2);
    int target = own;
    bool armed = false, swapped = false;
    tree.Nodes().SetHandler([&](const std::string&, sg_io_hdr* io) {
      if (io->cmdp[0] == 0xB8) armed = true;  // the cache written out before the copy
      return PassToDisk(rig.Disk(target), io);
    });
    tree.Nodes().SetCloseHook([&](int) {
      if (!armed || swapped) return;
      swapped = true;
      tree.Unplug("sdb");
      tree.AddUsbDisk("sdb", hub, 1, "sg1", 3);
      target = stranger;
    });
    const LinuxPath sgPath(tree);
    const uint64_t before = rig.Disk(stranger).Stats().commands;
    const Outcome o = Produce(family, rig.Disk(own));
    platform::UseBench(rig.Bench());
    EXPECT_TRUE(swapped);
    EXPECT_NE(o.result, 4000);
    EXPECT_NE(o.result, 0) << "the run ends with a result";
    EXPECT_EQ(rig.Disk(stranger).Stats().commands, before);
    EXPECT_EQ(tree.Nodes().OpenCount(), 0u);
    rig.Discard(own);
    EXPECT_TRUE(rig.Bench().Unplug(stranger));
  }
}

// The controller switches areas and the kernel sees a new medium in the disk
// (it counts the disk's sequence number on); meanwhile the finished disk at a
// lower letter is pulled and the window's detection runs. The run's disk
// keeps its letter, number and id: detection never identifies it again, and
// the run re-opens it by its letter and ends well.
TEST_F(SgProduction, AMediumChangeAtTheAreaSwitchLeavesTheRunItsDisk) {
  for (const int family : {2, 1}) {
    SCOPED_TRACE("family " + std::to_string(family));
    const uint32_t type = UseFamily(family);
    rig.Reload();
    const int lower = rig.AddDisk(type, 0);
    const int own = rig.AddDisk(type, 0);

    fakesysfs::FakeSysfs tree;
    const fs::path hub = tree.AddRootHub(1, 8);
    tree.AddUsbDisk("sdb", hub, 1, "sg1", 2);
    tree.AddUsbDisk("sdc", hub, 2, "sg2", 3);
    const std::string ownNode = (tree.dev() / "sg2").string();
    LinuxPath sgPath(tree);
    CBusinessLogic window;
    bool running = false, detecting = false, pulled = false;
    uint64_t sequence = 3, identified = 0;
    int switches = 0;
    auto detect = [&] {
      detecting = true;
      window.CheckRemovedDrives(rig.ports);
      window.ScanAllDrives(rig.ports);
      detecting = false;
    };
    tree.Nodes().SetHandler([&](const std::string& node, sg_io_hdr* io) {
      const bool mine = node == ownNode;
      if (mine && running && detecting) ++identified;
      const int rc = PassToDisk(rig.Disk(mine ? own : lower), io);
      if (mine && running && !detecting && io->cmdp[0] == 0xBF) {
        ++switches;
        if (!pulled) {
          pulled = true;
          tree.Unplug("sdb");
          detect();
        }
        tree.ChangeMedium("sdc", ++sequence);
        detect();
      }
      return rc;
    });

    detect();
    ASSERT_EQ(CBusinessLogic::FindSlotByLetter(rig.ports, 'E'), 0);
    const int slot = CBusinessLogic::FindSlotByLetter(rig.ports, 'F');
    ASSERT_EQ(slot, 1);
    PortRecord& r = rig.ports[slot];
    ASSERT_EQ(r.ready, 1);
    const uint64_t id = sgPath.drives.DiskId('F');
    rig.Sink().Clear();
    auto logic = std::make_unique<CBusinessLogic>();
    LiveWorkers::Started(&r);
    running = true;
    if (family == 1) {
      logic->RunNonPB(&r);
    } else {
      logic->RunPB(&r);
    }
    running = false;
    LiveWorkers::Ended(&r);
    int32_t result = 0;
    for (const RecordedPortMessage& m : rig.Sink().Messages())
      if (m.msg == WM_PORT_RESULT) result = m.result;
    EXPECT_EQ(result, 4000);
    EXPECT_GT(switches, 0);
    EXPECT_EQ(identified, 0u) << "detection sent the running disk commands";
    EXPECT_EQ(CBusinessLogic::FindSlotByLetter(rig.ports, 'E'), -1) << "the pulled disk's slot";
    EXPECT_EQ(CBusinessLogic::FindSlotByLetter(rig.ports, 'F'), slot);
    EXPECT_EQ(sgPath.drives.DeviceNumber('F'), 1);
    EXPECT_EQ(sgPath.drives.DiskId('F'), id);
    EXPECT_EQ(tree.Nodes().OpenCount(), 0u);

    platform::UseBench(rig.Bench());
    rig.Discard(own);
    rig.Discard(lower);
  }
}

}  // namespace
