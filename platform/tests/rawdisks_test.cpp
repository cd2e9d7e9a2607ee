#include "platform/rawdisks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/linux/sgdisks.h"
#include "platform/scripteddisks.h"
#include "platform/tests/fakesysfs.h"

namespace fs = std::filesystem;
using platform::DiskHandle;
using platform::kNoDisk;
using platform::ScriptedDisks;

namespace {

bool Send(platform::RawDisks& d, DiskHandle h, uint8_t op, uint8_t* data = nullptr,
          uint32_t len = 0, uint8_t dir = platform::kDataIn, uint8_t* sense = nullptr) {
  uint8_t cdb[6] = {op};
  uint8_t s[platform::kSenseBytes];
  return d.SendCdb(h, cdb, 6, dir, data, len, 10000, sense ? sense : s);
}

TEST(ScriptedDisks, HandlesAreNeverReused) {
  ScriptedDisks d;
  d.AddLetter('E');
  d.AddPhysical(0);
  const DiskHandle a = d.OpenLetter('e');
  ASSERT_GE(a, 1);
  d.Close(a);
  const DiskHandle b = d.OpenLetter('E');
  const DiskHandle c = d.OpenPhysical(0);
  EXPECT_NE(a, b);
  EXPECT_NE(b, c);
  EXPECT_EQ(d.OpenLetter('F'), kNoDisk);
  EXPECT_EQ(d.OpenPhysical(1), kNoDisk);
  EXPECT_FALSE(Send(d, a, 0x00));  // closed: never reaches E again
  EXPECT_TRUE(Send(d, b, 0x00));
  EXPECT_EQ(d.Refused(), 1u);
  ASSERT_EQ(d.Log().size(), 1u);
  EXPECT_EQ(d.Log()[0].handle, b);
  // A cancelled command fails once at transport level.
  d.Cancel(b);
  EXPECT_FALSE(Send(d, b, 0x00));
  EXPECT_TRUE(Send(d, b, 0x00));
}

TEST(ScriptedDisks, ScriptThenResponderThenDefault) {
  ScriptedDisks d;
  d.AddLetter('E');
  const DiskHandle h = d.OpenLetter('E');
  d.Queue(ScriptedDisks::Ok({1, 2, 3, 4, 5}));
  d.Queue(ScriptedDisks::Sense(3, 0x11, 0x02));
  uint8_t buf[4] = {};
  uint8_t sense[platform::kSenseBytes];
  EXPECT_TRUE(Send(d, h, 0x28, buf, 4, platform::kDataIn, sense));
  EXPECT_EQ(buf[3], 4);  // at most dataLen bytes land
  EXPECT_TRUE(Send(d, h, 0x28, buf, 4, platform::kDataIn, sense));
  EXPECT_EQ(sense[2], 3);
  EXPECT_EQ(sense[12], 0x11);
  EXPECT_EQ(sense[13], 0x02);
  int calls = 0;
  d.SetResponder([&](const ScriptedDisks::Sent& s) {
    ++calls;
    return s.cdb[0] == 0x2A ? ScriptedDisks::TransportFailure() : ScriptedDisks::Ok();
  });
  uint8_t out[2] = {7, 8};
  EXPECT_FALSE(Send(d, h, 0x2A, out, 2, platform::kDataOut));
  EXPECT_EQ(d.Log().back().data, (std::vector<uint8_t>{7, 8}));
  EXPECT_TRUE(Send(d, h, 0x00, nullptr, 0, platform::kDataIn, sense));
  EXPECT_EQ(sense[2], 0);
  EXPECT_EQ(calls, 2);
}

// A small sysfs: a USB stick (mass-storage interface), a SATA disk and a disk
// behind a USB interface of another class.
class SgDisksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path usb1 = tree_.AddRootHub(1, 4);
    tree_.AddUsbDisk("sdb", usb1, 1, "sg3", 3);
    tree_.AddSataDisk("sda", "sg0", 1);
    tree_.AddUsbDisk("sdc", usb1, 2, "sg4", 4, true, "03");
    sys_ = tree_.sys();
    dev_ = tree_.dev();
  }
  fakesysfs::FakeSysfs tree_;
  fs::path sys_, dev_;
};

TEST_F(SgDisksTest, OnlyUsbMassStorageDisksOpen) {
  platform::lnx::DriveTable table;
  platform::lnx::SgDisks disks(table, sys_.string(), dev_.string(), tree_.Nodes());
  EXPECT_EQ(disks.GenericNodeOf("sdb"), (dev_ / "sg3").string());
  EXPECT_EQ(disks.GenericNodeOf("sda"), "");  // SATA: the system disk stays out of reach
  EXPECT_EQ(disks.GenericNodeOf("sdc"), "");  // USB, but not mass storage
  EXPECT_EQ(disks.GenericNodeOf("../sdb"), "");
  EXPECT_EQ(disks.GenericNodeOf("nvme0n1"), "");
  EXPECT_EQ(disks.GenericNodeOf("sdz"), "");

  table.SetLetter('e', "sdb");
  table.SetLetter('C', "sda");
  table.SetPhysical(1, "sdb");
  EXPECT_EQ(disks.OpenLetter('C'), kNoDisk);
  EXPECT_EQ(disks.OpenLetter('F'), kNoDisk);
  const DiskHandle e = disks.OpenLetter('E');
  const DiskHandle p = disks.OpenPhysical(1);
  ASSERT_NE(e, kNoDisk);
  ASSERT_NE(p, kNoDisk);
  EXPECT_NE(e, p);
  // The stand-in node is a plain file: SG_IO is refused, a transport failure.
  uint8_t sense[platform::kSenseBytes];
  sense[2] = 0x55;
  EXPECT_FALSE(Send(disks, e, 0x00, nullptr, 0, platform::kDataIn, sense));
  EXPECT_EQ(sense[2], 0);
  disks.Close(e);
  EXPECT_FALSE(Send(disks, e, 0x00));
  const DiskHandle again = disks.OpenLetter('E');
  EXPECT_NE(again, e);
  // Oversize data phases never go.
  EXPECT_FALSE(Send(disks, again, 0x28, nullptr, platform::kMaxDataBytes + 1));
}

// Callers read key, ASC and ASCQ from bytes 2, 12 and 13: descriptor-format
// sense must arrive in that layout, or INVALID COMMAND (ASC 0x20) would read as
// key 0 with nothing in 12..13, a success.
TEST(SgDisksSense, DescriptorFormatBecomesFixed) {
  struct Case {
    const char* name;
    std::vector<uint8_t> in;
    std::vector<uint8_t> want;  // bytes 0..13
  } cases[] = {
      {"current descriptor", {0x72, 0x05, 0x20, 0x00, 0, 0, 0, 0},
       {0x70, 0, 0x05, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x20, 0x00}},
      {"deferred descriptor, valid bit", {0xF3, 0x03, 0x11, 0x01},
       {0x71, 0, 0x03, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x11, 0x01}},
      {"fixed stays", {0x70, 0, 0x02, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x3A, 0x01},
       {0x70, 0, 0x02, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x3A, 0x01}},
      {"none stays", {}, std::vector<uint8_t>(14, 0)},
  };
  for (const auto& c : cases) {
    uint8_t sense[platform::kSenseBytes] = {};
    std::copy(c.in.begin(), c.in.end(), sense);
    platform::lnx::ToFixedSense(sense);
    EXPECT_EQ(std::vector<uint8_t>(sense, sense + 14), c.want) << c.name;
  }
}

TEST(SgDisksHardware, TestUnitReadyOnARealUsbDisk) {
  platform::lnx::DriveTable table;
  platform::lnx::SgDisks disks(table);
  std::error_code ec;
  std::string found;
  for (const auto& e : fs::directory_iterator("/sys/block", ec)) {
    const std::string name = e.path().filename().string();
    if (!disks.GenericNodeOf(name).empty()) {
      found = name;
      break;
    }
  }
  if (found.empty()) GTEST_SKIP() << "no USB mass-storage disk attached";
  table.SetLetter('E', found);
  const DiskHandle h = disks.OpenLetter('E');
  if (h == kNoDisk) GTEST_SKIP() << "no access to the SCSI generic node of " << found;
  uint8_t sense[platform::kSenseBytes];
  Send(disks, h, 0x00, nullptr, 0, platform::kDataIn, sense);  // answers, ready or not
  disks.Close(h);
}

TEST(RawDisksRegistry, DefaultIsTheLinuxBackend) {
  ScriptedDisks scripted;
  EXPECT_NE(&platform::Disks(), &scripted);
  {
    platform::ScopedDisks use(scripted);
    EXPECT_EQ(&platform::Disks(), &scripted);
  }
  EXPECT_EQ(&platform::Disks(), &platform::lnx::SystemDisks());
  // Nothing is in the system's drive table by default: no letter opens.
  EXPECT_EQ(platform::Disks().OpenLetter('C'), kNoDisk);
}

}  // namespace
