/*
 * Drives CDevOP against scripted disks and checks, from the disks' log, what reaches each disk:
 * opening by letter or physical number, the frame of each standard command, when a command counts
 * as a success, what a read buffer holds after a failure, which frames are refused before sending,
 * and that a handle closed while another thread uses it never reaches a disk opened later. A last
 * test writes a script under the helper's name and checks that RunRemoveDrive starts it with the
 * drive root.
 */
#include "device/devop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include "device/devop_pb.h"
#include "devicetest_util.h"
#include "platform/scripteddisks.h"

using devtest::CdbIs;
using platform::ScriptedDisks;

namespace {

class DevOpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Letters E and F and physical disk 1 exist; any other letter or number fails to open.
    disks_.AddLetter('E');
    disks_.AddLetter('F');
    disks_.AddPhysical(1);
    h_ = dev_.OpenDrive('E');
    ASSERT_GT(h_, 0);
  }
  ScriptedDisks disks_;
  // Makes disks_ the disks that CDevOP commands reach while the fixture lives; being declared
  // after disks_, it is built after it and destroyed before it.
  platform::ScopedDisks use_{disks_};
  CDevOP dev_;
  CDevOP::Handle h_ = CDevOP::kNoHandle;
};

TEST_F(DevOpTest, OpensByLetterOrPhysicalNumber) {
  const auto e = dev_.OpenDrive('E');
  const auto p = dev_.OpenDrive(1);
  ASSERT_NE(e, CDevOP::kNoHandle);
  ASSERT_NE(p, CDevOP::kNoHandle);
  EXPECT_NE(e, p);
  dev_.TestUnitReady(e);
  dev_.TestUnitReady(p);
  const auto log = disks_.Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].disk, "E:");
  EXPECT_EQ(log[1].disk, "PHYSICALDRIVE1");
  EXPECT_EQ(dev_.OpenDrive('G'), CDevOP::kNoHandle);  // no such letter
  EXPECT_EQ(dev_.OpenDrive('B'), CDevOP::kNoHandle);  // below 'C': physical number 66
  EXPECT_EQ(dev_.OpenDrive(-1), CDevOP::kNoHandle);
  // CloseDrive reports 1 for kNoHandle as well as for an open handle, so its result does not tell
  // whether anything was open.
  EXPECT_EQ(dev_.CloseDrive(CDevOP::kNoHandle), 1);
  EXPECT_EQ(dev_.CloseDrive(e), 1);
}

TEST_F(DevOpTest, StandardCommandsAndTheirFrames) {
  uint8_t buf[64];
  struct Case {
    const char* name;
    std::function<int32_t()> run;
    const char* cdb;
    uint32_t cdbLen;
    uint32_t dataLen;
  } cases[] = {
      {"TestUnitReady", [&] { return dev_.TestUnitReady(h_); }, "00", 12, 0},
      {"Eject", [&] { return dev_.Eject(h_); }, "1B 00 00 00 02", 12, 0},
      {"Inquiry", [&] { return dev_.Inquiry(h_, buf, 36); }, "12 00 00 00 24 00", 6, 36},
      {"ReadCapacity", [&] { return dev_.ReadCapacity(h_, nullptr, nullptr); }, "25", 12, 8},
  };
  // Each command must send exactly one frame, data-in even when it carries no data, with a 10000
  // ms timeout.
  for (const auto& c : cases) {
    disks_.ClearLog();
    EXPECT_EQ(c.run(), 1) << c.name;
    const auto log = disks_.Log();
    ASSERT_EQ(log.size(), 1u) << c.name;
    EXPECT_TRUE(CdbIs(log[0], c.cdb, c.cdbLen)) << c.name;
    EXPECT_EQ(log[0].dir, platform::kDataIn) << c.name;
    EXPECT_EQ(log[0].dataLen, c.dataLen) << c.name;
    EXPECT_EQ(log[0].timeoutMs, 10000u) << c.name;
  }
}

TEST_F(DevOpTest, SuccessNeedsTransportAndZeroSenseCode) {
  struct Case {
    const char* name;
    ScriptedDisks::Reply reply;
    int32_t result;
  } cases[] = {
      {"clean", ScriptedDisks::Ok(), 1},
      {"explicit zero sense", ScriptedDisks::Sense(0, 0, 0), 1},
      {"medium error", ScriptedDisks::Sense(3, 0x11, 0), 0},
      {"key 0, ASC set", ScriptedDisks::Sense(0, 0x11, 0), 0},
      {"key 0, ASCQ set", ScriptedDisks::Sense(0, 0, 1), 0},
      {"flag bits above the key", ScriptedDisks::Sense(0xE0, 0, 0), 1},
      {"transport failed", ScriptedDisks::TransportFailure(), 0},
  };
  // Each queued reply answers the next command; success needs the transport to succeed and key,
  // ASC and ASCQ all to be zero, and only the low bits of sense byte 2 are taken as the key, so
  // 0xE0 there still passes.
  for (const auto& c : cases) {
    disks_.Queue(c.reply);
    EXPECT_EQ(dev_.TestUnitReady(h_), c.result) << c.name;
  }
  uint8_t sense[24] = {};
  sense[2] = 0x25;
  sense[12] = 0x3A;
  sense[13] = 0x01;
  // SenseCode packs key, ASC and ASCQ as 0xKKAAQQ: byte 2 = 0x25 gives key 5, bytes 12 and 13 give
  // 3A and 01, so 0x053A01.
  EXPECT_EQ(dev_.SenseCode(sense), 0x053A01u);
}

TEST_F(DevOpTest, ReadBufferTakesTheDataAreaWhateverTheOutcome) {
  std::vector<uint8_t> buf(8, 0xEE);
  auto reply = ScriptedDisks::Sense(3, 0x11, 0);
  reply.data = {1, 2, 3};
  disks_.Queue(reply);
  uint8_t cdb[10] = {0x28};
  // The failing reply still lands its three data bytes, and the rest of the 8-byte area reads 0
  // rather than the old 0xEE.
  EXPECT_EQ(dev_.SendCDB(h_, cdb, 10, 8, buf.data(), platform::kDataIn), 0);
  EXPECT_EQ(buf, (std::vector<uint8_t>{1, 2, 3, 0, 0, 0, 0, 0}));
  std::fill(buf.begin(), buf.end(), 0xEE);
  disks_.Queue(ScriptedDisks::TransportFailure());
  EXPECT_EQ(dev_.SendCDB(h_, cdb, 10, 8, buf.data(), platform::kDataIn), 0);
  // A transport failure zeroes the whole requested length.
  EXPECT_EQ(buf, std::vector<uint8_t>(8, 0));
  // Writes send the caller's bytes and leave them alone.
  std::vector<uint8_t> out = {9, 8, 7};
  EXPECT_EQ(dev_.SendCDB(h_, cdb, 10, 3, out.data(), platform::kDataOut), 1);
  EXPECT_EQ(disks_.Log().back().data, out);
}

TEST_F(DevOpTest, RefusesWhatCannotBeFramed) {
  std::vector<uint8_t> buf(platform::kMaxDataBytes + 1, 0xEE);
  uint8_t cdb[20] = {0x28};
  // One byte over the data area: nothing sent, the buffer untouched.
  EXPECT_EQ(dev_.SendCDB(h_, cdb, 10, platform::kMaxDataBytes + 1, buf.data(), platform::kDataIn),
            0);
  // A 17-byte CDB, an empty CDB and kNoHandle are refused just like the oversized data phase.
  EXPECT_EQ(dev_.SendCDB(h_, cdb, 17, 0, nullptr, platform::kDataIn), 0);
  EXPECT_EQ(dev_.SendCDB(h_, cdb, 0, 0, nullptr, platform::kDataIn), 0);
  EXPECT_EQ(dev_.SendCDB(CDevOP::kNoHandle, cdb, 10, 0, nullptr, platform::kDataIn), 0);
  // The refusals happen before the disks are reached: nothing in the log and nothing in the disks'
  // own refusal count.
  EXPECT_TRUE(disks_.Log().empty());
  EXPECT_EQ(disks_.Refused(), 0u);
  EXPECT_EQ(buf[0], 0xEE);
  // Exactly the data area still goes.
  EXPECT_EQ(dev_.SendCDB(h_, cdb, 10, platform::kMaxDataBytes, buf.data(), platform::kDataIn), 1);
  ASSERT_EQ(disks_.Log().size(), 1u);
  // Without a caller buffer the data phase still has its length.
  EXPECT_EQ(dev_.SendCDB(h_, cdb, 10, 512, nullptr, platform::kDataIn), 1);
  EXPECT_EQ(disks_.Log().back().dataLen, 512u);
  // The second family's base refuses the same way.
  CDevOP_PB pb;
  EXPECT_EQ(pb.SendCDB(h_, cdb, 10, platform::kMaxDataBytes + 1, buf.data(), platform::kDataIn), 0);
  // Two entries means the refused CDevOP_PB call added nothing after the two accepted frames.
  EXPECT_EQ(disks_.Log().size(), 2u);
}

TEST_F(DevOpTest, ReadCapacityStoresWhateverArrived) {
  disks_.Queue(ScriptedDisks::Ok({0x00, 0x0F, 0x42, 0x3F, 0x00, 0x00, 0x02, 0x00}));
  uint32_t last = 1, block = 1;
  // The 8 reply bytes are read big-endian: 00 0F 42 3F gives last block 999999, and 00 00 02 00
  // gives block size 512.
  EXPECT_EQ(dev_.ReadCapacity(h_, &last, &block), 1);
  EXPECT_EQ(last, 0x000F423Fu);
  EXPECT_EQ(block, 512u);
  disks_.Queue(ScriptedDisks::Sense(2, 0x3A, 0));
  // On failure both outputs are set to 0 rather than left at their previous values 999999 and 512.
  EXPECT_EQ(dev_.ReadCapacity(h_, &last, &block), 0);
  EXPECT_EQ(last, 0u);
  EXPECT_EQ(block, 0u);
}

// Stop closes the handle a worker is using: the worker's commands fail from
// then on, and a disk opened afterwards never sees them.
TEST_F(DevOpTest, ClosedHandleNeverReachesAnotherDisk) {
  std::atomic<bool> closed{false};
  std::atomic<int> failedAfterClose{0};
  // The worker uses its own CDevOP on the fixture's handle and loops until 50 of its commands have
  // failed after the close was flagged.
  std::thread worker([&] {
    CDevOP w;
    while (failedAfterClose < 50) {
      const bool wasClosed = closed;
      // closed is read before the command is sent, so any failure counted here belongs to a
      // command begun after the close.
      if (!w.TestUnitReady(h_) && wasClosed) ++failedAfterClose;
    }
  });
  // Lets the worker send commands on the still-open handle before the close.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  dev_.CloseDrive(h_);
  closed = true;
  // F is opened while the worker may still be sending on the old handle value, and its handle must
  // differ from that value.
  const auto f = dev_.OpenDrive('F');
  ASSERT_NE(f, h_);
  EXPECT_EQ(dev_.TestUnitReady(f), 1);
  worker.join();
  // Every frame for F carries F's handle, and every frame on the old handle went to E, so no late
  // command from the worker reached F.
  for (const auto& s : disks_.Log()) {
    if (s.disk == "F:") {
      EXPECT_EQ(s.handle, f);
    }
    if (s.handle == h_) {
      EXPECT_EQ(s.disk, "E:");
    }
  }
  // The disks refused at least the 50 commands that the worker counted after the close.
  EXPECT_GE(disks_.Refused(), 50u);
  // The same holds after every disk has gone.
  disks_.RemoveAll();
  // After RemoveAll even the handle that is still open fails.
  EXPECT_EQ(dev_.TestUnitReady(f), 0);
}

TEST(DevOpRemoveDrive, StartsTheHelperWithTheDriveRoot) {
  namespace fs = std::filesystem;
  // A fresh folder under the temp directory for each run.
  const fs::path dir =
      fs::temp_directory_path() / ("dupler_rd_" + std::to_string(std::random_device{}()));
  fs::create_directories(dir);
  const fs::path out = dir / "arg.txt";
  {
    // The script writes its first argument through a temp file and a rename, so the polling below
    // never reads half a line.
    std::ofstream s(dir / "RemoveDrive.exe");
    s << "#!/bin/sh\nprintf '%s' \"$1\" > '" << out.string() << ".tmp' && mv '" << out.string()
      << ".tmp' '" << out.string() << "'\n";
  }
  fs::permissions(dir / "RemoveDrive.exe", fs::perms::owner_all);
  char folder[512];
  // The folder ends in a separator; RunRemoveDrive appends the helper's name to this buffer in
  // place, as the next check shows.
  std::snprintf(folder, sizeof folder, "%s/", dir.string().c_str());
  CDevOP dev;
  EXPECT_NE(dev.RunRemoveDrive('E', folder), 0);
  EXPECT_EQ(std::string(folder), dir.string() + "/RemoveDrive.exe");
  // The helper runs on its own; wait up to 500 x 10 ms = 5 s for its output.
  for (int i = 0; i < 500 && !fs::exists(out); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::ifstream in(out);
  std::string arg;
  std::getline(in, arg);
  // The helper receives the drive root, the letter with a colon and a backslash.
  EXPECT_EQ(arg, "E:\\");
  char missing[512] = "/no/such/folder/";
  // A folder without the helper gives 0.
  EXPECT_EQ(dev.RunRemoveDrive('E', missing), 0);
  fs::remove_all(dir);
}

}  // namespace
