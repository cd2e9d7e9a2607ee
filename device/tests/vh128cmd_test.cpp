/*
 * Checks the CDB bytes, direction and data length that CVH128CMD's first-family vendor commands
 * hand to a ScriptedDisks backend, which logs each issued command and replies from a queue. The
 * fixture registers physical disk 2 before opening it, sets the wait scale to 0 for each test, and
 * restores it to 1.0 afterwards. A table of one-command cases compares the built CDBs. Two further
 * tests queue success and sense replies to check that a chunked LBA write stops on error and that
 * single-byte reads return the first byte.
 */
#include "device/vh128cmd.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "devicetest_util.h"
#include "platform/clock.h"
#include "platform/debuglog.h"
#include "platform/scripteddisks.h"

using devtest::CdbIs;
using platform::ScriptedDisks;
using Handle = CVH128CMD::Handle;

namespace {

constexpr uint8_t In = platform::kDataIn;
constexpr uint8_t Out = platform::kDataOut;

class VendorFirstFamilyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetWaitScale(0);
    disks_.AddPhysical(2);
    h_ = cmd_.OpenDrive(2);
    ASSERT_GT(h_, 0);
    buf_.assign(platform::kMaxDataBytes, 0x5A);
  }
  void TearDown() override { platform::SetWaitScale(1.0); }
  ScriptedDisks disks_;
  // Members are built in declaration order, so this scope always receives an already constructed
  // disks_ and is destroyed before it.
  platform::ScopedDisks use_{disks_};
  CVH128CMD cmd_;
  Handle h_ = -1;
  std::vector<uint8_t> buf_;
};

// Where the first family's CDBs differ from the second's, and a sample of the
// shared ones.
TEST_F(VendorFirstFamilyTest, CommandsBuildTheirCdbs) {
  using C = CVH128CMD;
  struct Case {
    const char* name;
    std::function<int64_t(C&, Handle, uint8_t*)> run;
    const char* cdb;
    // Number of CDB bytes the comparison covers; the first-family commands use 16 here, while
    // SetParamsEC and ReadDeviceStatus use 12.
    uint32_t cdbLen;
    uint8_t dir;
    // Expected data phase size. Padded reads round up to whole 512-byte sectors, so 200 becomes
    // 512 and 1000 becomes (1000 + 511) / 512 * 512 = 1024, while ReadDataExact keeps 200.
    uint32_t dataLen;
  } cases[] = {
      {"WriteDeviceMemory",
       [](C& c, Handle h, uint8_t* b) { return c.WriteDeviceMemory(h, b, 3, 0x1234); },
       "A2 00 00 00 12 34 00 03 00", 16, Out, 1536},
      {"ReadSectors: chip over byte 2, high half of the value",
       [](C& c, Handle h, uint8_t* b) {
         // Address 0x09000500 would give 09 00 05 00, but chip 6 overwrites byte 2. The value's
         // high half 0x0102 lands at 9..10, and count 3 means 3 × 512 = 1536 data bytes.
         return c.ReadSectors(h, 0x09000500, b, 3, 0x44, 6, 0x55, 0x01020304, 0);
       },
       "B3 44 06 00 05 00 55 00 03 01 02 00 00", 16, In, 1536},
      {"ReadSectors no data",
       [](C& c, Handle h, uint8_t* b) {
         // Chip 0 leaves byte 2 at 00, and a final argument of 1 puts 01 in byte 13 with no data
         // phase.
         return c.ReadSectors(h, 0x500, b, 3, 0x44, 0, 0x55, 0x01020304, 1);
       },
       "B3 44 00 00 05 00 55 00 03 01 02 00 00 01", 16, In, 0},
      {"WriteSectors",
       [](C& c, Handle h, uint8_t* b) {
         // Unlike ReadSectors, the 9 does not reach byte 2, which keeps the address's 00.
         return c.WriteSectors(h, 0x600, b, 2, 0x01, 9, 0x02, 0x0A0B0C0D);
       },
       "B4 01 00 00 06 00 02 00 02 0A 0B 00 00", 16, Out, 1024},
      {"WriteSectorsEx",
       [](C& c, Handle h, uint8_t* b) {
         // The extra final argument leaves the CDB identical to WriteSectors'.
         return c.WriteSectorsEx(h, 0x600, b, 2, 0x01, 9, 0x02, 0x0A0B0C0D, 1);
       },
       "B4 01 00 00 06 00 02 00 02 0A 0B 00 00", 16, Out, 1024},
      {"SetFlashParam without 11..13",
       [](C& c, Handle h, uint8_t*) { return c.SetFlashParam(h, 8, 128, 4096, 3, 1, 1, 0, 1, 1); },
       "B9 08 01 00 03 01 00 01 01 08 00 00 00 00", 16, In, 0},
      {"ReadDataExact: 8-bit length, no marker",
       [](C& c, Handle h, uint8_t* b) { return c.ReadDataExact(h, 0x900, 200, b, 0x0A); },
       "E2 00 00 00 09 00 0A 00 C8 00 00", 16, In, 200},
      {"ReadDataPadded",
       [](C& c, Handle h, uint8_t* b) { return c.ReadDataPadded(h, 0x900, 200, b, 0x0A); },
       "E2 00 00 00 09 00 0A 00 C8", 16, In, 512},
      {"ReadDataPadded: 16 blocks of 256 page values, a 16-bit length",
       [](C& c, Handle h, uint8_t* b) { return c.ReadDataPadded(h, 0x1000, 4096, b, 0x02); },
       "E2 00 00 00 10 00 02 10 00 00 00 00 00 00 00 00", 16, In, 4096},
      {"ReadDataPadded: 1000 bytes padded to two sectors",
       [](C& c, Handle h, uint8_t* b) { return c.ReadDataPadded(h, 0, 1000, b, 0); },
       "E2 00 00 00 00 00 00 03 E8 00 00", 16, In, 1024},
      {"SetParamsEC six bytes",
       [](C& c, Handle h, uint8_t*) { return c.SetParamsEC(h, 1, 2, 3, 4, 5, 6); },
       "EC 01 02 04 05 03 06 00 00", 12, In, 0},
      {"WritePages",
       [](C& c, Handle h, uint8_t* b) {
         return c.WritePages(h, 0x00010203, 1, b, 4, 0x66, 0, 60, 1);
       },
       "B1 01 00 01 02 03 66 01 ?? AB AB 40 00 ?? ?? ??", 16, Out, 2048},
      {"ReadPagesSeeded",
       [](C& c, Handle h, uint8_t* b) { return c.ReadPagesSeeded(h, 0xB00, 1, b, 8, 0x0C, 4); },
       "C4 01 00 00 0B 00 0C 00 08 AB 00 00 00 ?? ?? ??", 16, In, 4096},
      {"ChangeDiskPos", [](C& c, Handle h, uint8_t*) { return c.ChangeDiskPos(h, 0xFF, 1); },
       "BF 00 01 FF 01", 16, In, 0},
      {"ReadDeviceStatus",
       [](C& c, Handle h, uint8_t* b) { return c.ReadDeviceStatus(h, b, 0, 3); }, "A5 03", 12, In,
       20},
  };
  for (const auto& c : cases) {
    // Clearing first leaves only this case's command in the log.
    disks_.ClearLog();
    EXPECT_NE(c.run(cmd_, h_, buf_.data()), 0) << c.name;
    const auto log = disks_.Log();
    // ASSERT stops the whole test at the first case that issues other than one command.
    ASSERT_EQ(log.size(), 1u) << c.name;
    EXPECT_TRUE(CdbIs(log[0], c.cdb, c.cdbLen)) << c.name;
    EXPECT_EQ(log[0].dir, c.dir) << c.name;
    EXPECT_EQ(log[0].dataLen, c.dataLen) << c.name;
  }
}

TEST_F(VendorFirstFamilyTest, ChunkedWritesKeepByteOneClear) {
  disks_.Queue(ScriptedDisks::Ok());
  disks_.Queue(ScriptedDisks::Ok());
  disks_.Queue(ScriptedDisks::Sense(3, 0x0C, 0));
  std::vector<uint8_t> data(400 * 512);
  // 400 sectors go out in 0x80 = 128-sector chunks at LBAs 0, 128 and 256. The third reply is a
  // sense error, so no fourth chunk is sent and the call returns 0.
  EXPECT_EQ(cmd_.WriteLbaRange(h_, 0, 400, data.data()), 0);
  const auto log = disks_.Log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_TRUE(CdbIs(log[0], "2A 00 00 00 00 00 00 00 80", 16));
  EXPECT_TRUE(CdbIs(log[2], "2A 00 00 00 01 00 00 00 80", 16));
}

TEST_F(VendorFirstFamilyTest, ReadBytesReturnsTheFirstByte) {
  std::string debug;
  platform::SetDebugSink([&](const std::string& s) { debug += s; });
  uint8_t out[8];
  std::memset(out, 0x11, sizeof out);
  disks_.Queue(ScriptedDisks::Ok({0xEC, 0xF1}));
  EXPECT_EQ(cmd_.ReadBytes(h_, 0x90, 2, 0, out), 0xEC);
  EXPECT_EQ(out[1], 0xF1);
  EXPECT_EQ(out[2], 0x11);  // only length bytes are copied
  disks_.Queue(ScriptedDisks::Sense(3, 0, 0));
  // A sense reply makes ReadBytes return 0 instead of a data byte.
  EXPECT_EQ(cmd_.ReadBytes(h_, 0x90, 2, 0, out), 0);
  disks_.Queue(ScriptedDisks::Ok({0x98}));
  EXPECT_EQ(cmd_.ReadFirstByte(h_, 0x90, 1, 0), 0x98);
  // Reset before the check because the sink holds a reference to the local string. Failed EXPECTs
  // above do not skip this line.
  platform::SetDebugSink(nullptr);
  EXPECT_EQ(debug, "") << "a read of NAND bytes writes nothing to the debug output";
}

}  // namespace
