/*
 * Checks the frames that CVH128CMD_PB builds for each vendor command against scripted disks.
 * Beyond the frame table it covers the random seed bytes, value reads and the values they return
 * on failure, commands refused before sending, a checked area switch sent as a sequence of
 * commands, transfers split into 128-sector chunks, a write that is read back and compared against
 * a device that keeps its RAM, and a firmware download from a file with its result codes.
 */
#include "device/vh128cmd_pb.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <vector>

#include "devicetest_util.h"
#include "platform/clock.h"
#include "platform/debuglog.h"
#include "platform/scripteddisks.h"

using devtest::CdbIs;
using platform::ScriptedDisks;
using Handle = CVH128CMD_PB::Handle;

namespace {

constexpr uint8_t In = platform::kDataIn;
constexpr uint8_t Out = platform::kDataOut;

class VendorPbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Waits are scaled by 0 for these tests, and TearDown puts the scale back to 1.0 so that other
    // tests see the normal waits.
    platform::SetWaitScale(0);
    disks_.AddLetter('E');
    h_ = cmd_.OpenDrive('E');
    ASSERT_GT(h_, 0);
    // buf_ is the full data area filled with 0x5A, so no frame's data length is limited by the
    // buffer passed.
    buf_.assign(platform::kMaxDataBytes, 0x5A);
  }
  void TearDown() override { platform::SetWaitScale(1.0); }
  std::vector<ScriptedDisks::Sent> Log() { return disks_.Log(); }

  ScriptedDisks disks_;
  platform::ScopedDisks use_{disks_};
  CVH128CMD_PB cmd_;
  Handle h_ = -1;
  std::vector<uint8_t> buf_;
};

struct CdbCase {
  const char* name;
  // Results are widened to int64_t so that every command fits one table; the cases for methods
  // that return a value rather than a status return 1 themselves.
  std::function<int64_t(CVH128CMD_PB&, Handle, uint8_t*)> run;
  const char* cdb;  // "??" = a random draw
  uint32_t cdbLen;
  uint8_t dir;
  uint32_t dataLen;
};

TEST_F(VendorPbTest, EveryCommandBuildsItsCdb) {
  using C = CVH128CMD_PB;
  // Worked frames: WriteDeviceMemory(3, 0x1234) puts the address big-endian in bytes 2-5 and the
  // count low byte first in bytes 7-8 (03 00), and sends 3 x 512 = 1536 bytes; ReadDataExact(300)
  // puts 01 2C, big-endian 300, in bytes 7-8 and reads 300 bytes, while ReadDataPadded(513) puts
  // 02 01 there and rounds the data phase up to 1024; ReadSectorsOnChip replaces the address's top
  // byte 0x09 with its last argument 6.
  const CdbCase cases[] = {
      {"ReadFirmwareInfo", [](C& c, Handle h, uint8_t* b) { return c.ReadFirmwareInfo(h, b); },
       "A1", 12, In, 100},
      {"WriteDeviceMemory", [](C& c, Handle h, uint8_t* b) { return c.WriteDeviceMemory(h, b, 3, 0x1234); },
       "A2 00 00 00 12 34 00 03 00", 16, Out, 1536},
      {"ReadDeviceMemory", [](C& c, Handle h, uint8_t* b) { return c.ReadDeviceMemory(h, b, 0x102, 0xA0B0C0D0); },
       "A3 00 A0 B0 C0 D0 00 02 01", 16, In, 0x102 * 512},
      {"RunDeviceCode", [](C& c, Handle h, uint8_t*) { return c.RunDeviceCode(h, 1); },
       "A4 00 00 00 00 00 00 00 01", 16, In, 0},
      {"ReadDeviceStatus", [](C& c, Handle h, uint8_t* b) { return c.ReadDeviceStatus(h, b, 0xFFFFFFFF, 7); },
       "A5 07", 12, In, 20},
      {"ReadBytes", [](C& c, Handle h, uint8_t* b) { return c.ReadBytes(h, 0x11223344, 16, 2, b); },
       "B0 10 11 22 33 44 02", 16, In, 16},
      {"ReadBytes no data", [](C& c, Handle h, uint8_t* b) { return c.ReadBytes(h, 0x10, 0, 1, b); },
       "B0 00 00 00 00 10 01", 16, In, 0},
      {"ReadFirstByte", [](C& c, Handle h, uint8_t*) { c.ReadFirstByte(h, 0x10, 1, 3);
         // ReadFirstByte returns the byte it read, which may be 0, so this case reports success
         // itself.
         return 1; },
       "B0 01 00 00 00 10 03", 16, In, 1},
      {"WritePages n=60 flag 1", [](C& c, Handle h, uint8_t* b) { return c.WritePages(h, 0x00010203, 1, b, 4, 0x66, 0xFFFFFFFF, 60, 1); },
       "B1 01 00 01 02 03 66 01 ?? AB AB 40 00 ?? ?? ??", 16, Out, 2048},
      {"WritePages flag 2", [](C& c, Handle h, uint8_t* b) { return c.WritePages(h, 0, 0, b, 1, 0, 0, 0x1FFFE, 2); },
       "B1 00 00 00 00 00 00 00 ?? AB AB 02 00 ?? ?? ??", 16, Out, 512},
      {"WritePagesCA", [](C& c, Handle h, uint8_t* b) { return c.WritePagesCA(h, 0x0A000001, 2, b, 2, 0x01, 0, 12, 0); },
       "CA 02 0A 00 00 01 01 00 ?? AB AB 10 00 ?? ?? ??", 16, Out, 1024},
      {"WritePagesRandom", [](C& c, Handle h, uint8_t* b) { return c.WritePagesRandom(h, 0x0A0B0C0D, 9, b, 2, 0x05); },
       "B1 01 0A 0B 0C 0D 05 ?? ?? AB AB 00 00 ?? ?? ??", 16, Out, 1024},
      {"WritePagesF1", [](C& c, Handle h, uint8_t* b) { return c.WritePagesF1(h, 0x0A0B0C0D, 9, b, 1, 0x05); },
       "F1 01 0A 0B 0C 0D 05 ?? ?? 0F AB 00 00 ?? ?? ??", 16, Out, 512},
      {"WritePagesNoData", [](C& c, Handle h, uint8_t* b) { return c.WritePagesNoData(h, 0x100, 2, b, 0x44332211, 0x07, 10, 1); },
       "B1 02 00 00 01 00 07 01 44 AB AB 0E 00 11 22 33", 16, In, 0},
      {"WritePagesMode", [](C& c, Handle h, uint8_t* b) { return c.WritePagesMode(h, 0x200, 3, b, 2, 0x08, 1, 60, 0xCAFEBABE); },
       "B1 03 00 00 02 00 08 00 02 AB AB 40 01 CA FE BA", 16, Out, 1024},
      {"WritePagesMode 4", [](C& c, Handle h, uint8_t* b) { return c.WritePagesMode(h, 0, 0, b, 1, 0, 4, 0, 0x01020304); },
       "B1 00 00 00 00 00 00 00 01 AB 00 04 00 01 02 03", 16, Out, 512},
      {"WriteSectorsB1", [](C& c, Handle h, uint8_t* b) { return c.WriteSectorsB1(h, 0x300, b, 1, 0x11, 9, 0x22, 0xAABBCCDD); },
       "B1 11 00 00 03 00 22 00 01 AA BB 00 00", 16, Out, 512},
      {"ReadPage", [](C& c, Handle h, uint8_t* b) { return c.ReadPage(h, 0x400, 4, b, 0x33); },
       "B2 04 00 00 04 00 33 00 00 AB AB", 16, In, 512},
      {"ReadPageMode 2", [](C& c, Handle h, uint8_t* b) { return c.ReadPageMode(h, 0x400, 4, b, 0x33, 2); },
       "B2 04 00 00 04 00 33 00 00 AB AB 01 00", 16, In, 512},
      {"ReadPageMode 3", [](C& c, Handle h, uint8_t* b) { return c.ReadPageMode(h, 0x400, 4, b, 0x33, 3); },
       "B2 04 00 00 04 00 33 00 00 AB AB 02 00", 16, In, 512},
      {"ReadSectors", [](C& c, Handle h, uint8_t* b) { return c.ReadSectors(h, 0x500, b, 3, 0x44, 9, 0x55, 0x01020304, 0); },
       "B3 44 00 00 05 00 55 00 03 01 02 03 04", 16, In, 1536},
      {"ReadSectors no data", [](C& c, Handle h, uint8_t* b) { return c.ReadSectors(h, 0x500, b, 3, 0x44, 9, 0x55, 0x01020304, 1); },
       "B3 44 00 00 05 00 55 00 03 01 02 03 04 01", 16, In, 0},
      {"ReadSectorsOnChip", [](C& c, Handle h, uint8_t* b) { return c.ReadSectorsOnChip(h, 0x09000500, b, 3, 0x44, 9, 0x55, 0x01020304, 0, 6); },
       "B3 44 06 00 05 00 55 00 03 01 02 00 00", 16, In, 1536},
      {"WriteSectors", [](C& c, Handle h, uint8_t* b) { return c.WriteSectors(h, 0x600, b, 2, 0x01, 9, 0x02, 0x0A0B0C0D); },
       "B4 01 00 00 06 00 02 00 02 0A 0B 0C 0D", 16, Out, 1024},
      {"WriteSectorsEx", [](C& c, Handle h, uint8_t* b) { return c.WriteSectorsEx(h, 0x600, b, 2, 0x01, 9, 0x02, 0x0A0B0C0D, 7); },
       "B4 01 00 00 06 00 02 00 02 0A 0B 00 00", 16, Out, 1024},
      {"ReadSectorsB5", [](C& c, Handle h, uint8_t* b) { return c.ReadSectorsB5(h, 0x700, b, 1, 0x03, 5, 0x04, 0x11223344); },
       "B5 03 05 00 07 00 04 00 01 11 22", 16, In, 512},
      {"SendB6", [](C& c, Handle h, uint8_t*) { return c.SendB6(h); }, "B6", 16, In, 0},
      {"DisableLogicReadWrite", [](C& c, Handle h, uint8_t*) { return c.DisableLogicReadWrite(h); }, "B7", 16, In, 0},
      {"FullWriteData", [](C& c, Handle h, uint8_t*) { return c.FullWriteData(h); }, "B8", 16, In, 0},
      {"SetFlashParam doubled", [](C& c, Handle h, uint8_t*) { return c.SetFlashParam(h, 8, 128, 4096, 3, 1, 1, 0, 1, 1, 0x0102, 0x13); },
       "B9 08 01 00 03 01 00 01 01 08 00 01 02 13", 16, In, 0},
      {"SetFlashParam as given", [](C& c, Handle h, uint8_t*) { return c.SetFlashParam(h, 4, 64, 1024, 2, 0, 1, 9, 0, 1, 64, 0); },
       "B9 04 00 40 02 00 09 00 01 04 00 00 40 00", 16, In, 0},
      {"ReadValue32", [](C& c, Handle h, uint8_t*) { c.ReadValue32(h);
         // ReadValue32 returns the value it read, so this case returns 1 whatever came back.
         return 1; }, "BA", 16, In, 4},
      {"SetValueBB", [](C& c, Handle h, uint8_t*) { return c.SetValueBB(h, 5, 0xA1B2C3D4); },
       "BB 01 A1 B2 C3 D4 05", 16, In, 4},
      {"SetDiskOffset", [](C& c, Handle h, uint8_t*) { return c.SetDiskOffset(h, 1, 0x00012345); },
       "BC 01 00 01 23 45 01", 16, In, 4},
      {"ChangeDiskPos", [](C& c, Handle h, uint8_t*) { return c.ChangeDiskPos(h, 0xFF, 2, 0); },
       "BF 00 01 FF 02", 16, In, 0},
      {"ChangeDiskPos keep", [](C& c, Handle h, uint8_t*) { return c.ChangeDiskPos(h, 1, 0, 1); },
       "BF 00 00 01 00", 16, In, 0},
      {"ChangeDiskPosUnchecked", [](C& c, Handle h, uint8_t*) { return c.ChangeDiskPosUnchecked(h, 0, 2, 1); },
       "BF 00 00 00 02", 16, In, 0},
      {"SwitchD5Off", [](C& c, Handle h, uint8_t*) { return c.SwitchD5Off(h); }, "D5 00", 12, In, 0},
      {"SwitchD5On", [](C& c, Handle h, uint8_t*) { return c.SwitchD5On(h); }, "D5 01", 12, In, 0},
      {"Write4K", [](C& c, Handle h, uint8_t* b) { return c.Write4K(h, 0x800, 0xBEEF, 2, b, 0x09); },
       "E0 00 00 00 08 00 09 00 02 00 00 BE EF", 16, Out, 8192},
      {"Read4K", [](C& c, Handle h, uint8_t* b) { return c.Read4K(h, 0x800, 0x01020304, 1, b, 0x09); },
       "E1 00 00 00 08 00 09 00 01 01 02 03 04", 16, In, 4096},
      {"ReadDataExact", [](C& c, Handle h, uint8_t* b) { return c.ReadDataExact(h, 0x900, 300, b, 0x0A); },
       "E2 00 00 00 09 00 0A 01 2C AB AB", 16, In, 300},
      {"ReadDataPadded", [](C& c, Handle h, uint8_t* b) { return c.ReadDataPadded(h, 0x900, 513, b, 0x0A); },
       "E2 00 00 00 09 00 0A 02 01 AB AB", 16, In, 1024},
      {"ReadDataC9", [](C& c, Handle h, uint8_t* b) { return c.ReadDataC9(h, 0x900, 300, b, 0x0A); },
       "C9 00 00 00 09 00 0A 01 2C AB AB", 16, In, 300},
      {"ReadAF", [](C& c, Handle h, uint8_t* b) { return c.ReadAF(h, 0xA00, 0x01020304, 40, b, 0x0B); },
       "AF 00 00 00 0A 00 0B 00 28 01 02 03 04", 16, In, 40},
      {"ReadPagesSeeded mode 4", [](C& c, Handle h, uint8_t* b) { return c.ReadPagesSeeded(h, 0xB00, 1, b, 8, 0x0C, 4); },
       "C4 01 00 00 0B 00 0C 00 08 AB 00 00 00 ?? ?? ??", 16, In, 4096},
      {"ReadPagesSeeded mode 7", [](C& c, Handle h, uint8_t* b) { return c.ReadPagesSeeded(h, 0xB00, 1, b, 1, 0x0C, 7); },
       "C4 01 00 00 0B 00 0C 00 01 AB AB 00 00 ?? ?? ??", 16, In, 512},
      {"ReadPagesSeeded mode 1", [](C& c, Handle h, uint8_t* b) { return c.ReadPagesSeeded(h, 0, 0, b, 1, 0, 1); },
       "C4 00 00 00 00 00 00 00 01 AB AB 00 01 ?? ?? ??", 16, In, 512},
      {"ReadC5", [](C& c, Handle h, uint8_t* b) { return c.ReadC5(h, b, 0x0C00, 0x0D); },
       "C5 0D 00 00 0C 00 00 00 01", 16, In, 512},
      {"SendC6", [](C& c, Handle h, uint8_t*) { return c.SendC6(h, 0x0E); }, "C6 0E", 16, In, 0},
      {"WriteC7", [](C& c, Handle h, uint8_t* b) { return c.WriteC7(h, 0x11223344, b, 2, 0x0F, 3, 0x10, 0xABCD); },
       "C7 0F 03 22 33 44 10 00 02 AB CD", 16, Out, 1024},
      {"ReadC8", [](C& c, Handle h, uint8_t* b) { return c.ReadC8(h, 0x11223344, b, 2, 0x0F, 3, 0x10, 0xABCD, 0); },
       "C8 0F 03 22 33 44 10 00 02 AB CD", 16, In, 1024},
      {"ReadC8 no data", [](C& c, Handle h, uint8_t* b) { return c.ReadC8(h, 0x11223344, b, 2, 0x0F, 3, 0x10, 0xABCD, 1); },
       "C8 0F 03 22 33 44 10 00 02 AB CD 00 00 01", 16, In, 0},
      {"SetParamsEC", [](C& c, Handle h, uint8_t*) { return c.SetParamsEC(h, 1, 2, 3, 4, 5, 6, 7, 8); },
       "EC 01 02 04 05 03 06 07 08", 12, In, 0},
      {"GetLastLba", [](C& c, Handle h, uint8_t*) { c.GetLastLba(h);
         // GetLastLba returns the value it read, so this case returns 1; its failure value is
         // checked in ValueReadsAndTheirFailures.
         return 1; }, "25", 16, In, 512},
  };
  // Each case starts from an empty log and must send exactly one frame that matches in CDB bytes
  // and length, direction and data length. SetParamsEC shows that arguments need not keep their
  // order in the frame: arguments 1 2 3 4 5 go to bytes 1 2 5 3 4.
  for (const auto& c : cases) {
    disks_.ClearLog();
    EXPECT_NE(c.run(cmd_, h_, buf_.data()), 0) << c.name;
    const auto log = Log();
    ASSERT_EQ(log.size(), 1u) << c.name;
    EXPECT_TRUE(CdbIs(log[0], c.cdb, c.cdbLen)) << c.name;
    EXPECT_EQ(log[0].dir, c.dir) << c.name;
    EXPECT_EQ(log[0].dataLen, c.dataLen) << c.name;
  }
}

TEST_F(VendorPbTest, RandomDrawsComeFromTheRuntimeGenerator) {
  std::srand(77);
  uint8_t draws[5];
  // Replays the first five draws from seed 77; reseeding with 77 makes WritePages consume the same
  // sequence.
  for (auto& d : draws) d = static_cast<uint8_t>(std::rand() & 0xFF);
  std::srand(77);
  cmd_.WritePages(h_, 0, 0, buf_.data(), 1, 0, 0, 0, 0);
  const auto cdb = Log()[0].cdb;
  // Seed: four draws, low byte first, its three high bytes in 13..15.
  EXPECT_EQ(cdb[13], draws[3]);
  EXPECT_EQ(cdb[14], draws[2]);
  EXPECT_EQ(cdb[15], draws[1]);
  // The fifth draw goes to byte 8, and the seed's low byte, draws[0], appears nowhere in the
  // frame.
  EXPECT_EQ(cdb[8], draws[4]);
}

TEST_F(VendorPbTest, ValueReadsAndTheirFailures) {
  disks_.Queue(ScriptedDisks::Ok({0x00, 0x1E, 0x84, 0x7F}));
  // GetLastLba reads the first 4 bytes big-endian, so 00 1E 84 7F gives 0x001E847F, and a failed
  // command gives 0xFFFFFFFF.
  EXPECT_EQ(cmd_.GetLastLba(h_), 0x001E847Fu);
  disks_.Queue(ScriptedDisks::Sense(2, 0x3A, 0));
  EXPECT_EQ(cmd_.GetLastLba(h_), 0xFFFFFFFFu);
  disks_.Queue(ScriptedDisks::Ok({0x78, 0x56, 0x34, 0x12}));  // host order
  EXPECT_EQ(cmd_.ReadValue32(h_), 0x12345678u);
  disks_.Queue(ScriptedDisks::TransportFailure());
  // A transport failure also gives 0xFFFFFFFF, the same as a value that really is all ones.
  EXPECT_EQ(cmd_.ReadValue32(h_), 0xFFFFFFFFu);

  uint32_t v = 0x01020304;
  disks_.Queue(ScriptedDisks::Ok({0xAA, 0xBB, 0xCC, 0xDD}));
  // ReadValue32At sends the caller's value big-endian in bytes 2-5 after a 01 in byte 1, then
  // overwrites it with the four received bytes in the order they arrived.
  EXPECT_EQ(cmd_.ReadValue32At(h_, &v), 1);
  EXPECT_TRUE(CdbIs(Log().back(), "BA 01 01 02 03 04", 16));
  const uint8_t want[4] = {0xAA, 0xBB, 0xCC, 0xDD};
  EXPECT_EQ(std::memcmp(&v, want, 4), 0);

  // ReadBytes: all 256 bytes of the 0xFF-filled buffer on success, nothing on failure.
  uint8_t out[256];
  std::memset(out, 0x11, sizeof out);
  disks_.Queue(ScriptedDisks::Ok({1, 2}));
  EXPECT_EQ(cmd_.ReadBytes(h_, 0, 4, 0, out), 1);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[1], 2);
  EXPECT_EQ(out[3], 0);     // inside the data phase: zero where the device sent nothing
  EXPECT_EQ(out[4], 0xFF);  // beyond it: the fill
  EXPECT_EQ(out[255], 0xFF);
  std::memset(out, 0x11, sizeof out);
  disks_.Queue(ScriptedDisks::Sense(3, 0, 0));
  // A failed read leaves the caller's buffer untouched.
  EXPECT_EQ(cmd_.ReadBytes(h_, 0, 2, 0, out), 0);
  EXPECT_EQ(out[0], 0x11);
  // With a null output ReadBytes still sends the command and reports the command's result.
  EXPECT_EQ(cmd_.ReadBytes(h_, 0, 2, 0, nullptr), 1);

  std::string debug;
  // The sink collects everything written to the debug output while the reads below run.
  platform::SetDebugSink([&](const std::string& s) { debug += s; });
  disks_.Queue(ScriptedDisks::Ok({0x9C}));
  EXPECT_EQ(cmd_.ReadFirstByte(h_, 0xABC, 1, 0), 0x9C);
  disks_.Queue(ScriptedDisks::Sense(3, 0, 0));
  // A failed command gives 0, the same value that a zero byte read from the device would give.
  EXPECT_EQ(cmd_.ReadFirstByte(h_, 0xABC, 1, 0), 0);
  cmd_.ReadBytes(h_, 0xABC, 1, 0, out);
  platform::SetDebugSink(nullptr);
  EXPECT_EQ(debug, "") << "a read of NAND bytes writes nothing to the debug output";
}

TEST_F(VendorPbTest, GuardedCommandsAndOversizeDataPhases) {
  // WritePagesCA and ReadDataC9 refuse handles 0 and -1 before sending anything.
  EXPECT_EQ(cmd_.WritePagesCA(0, 0, 0, buf_.data(), 1, 0, 0, 0, 0), 0);
  EXPECT_EQ(cmd_.WritePagesCA(-1, 0, 0, buf_.data(), 1, 0, 0, 0, 0), 0);
  EXPECT_EQ(cmd_.ReadDataC9(0, 0, 16, buf_.data(), 0), 0);
  EXPECT_EQ(cmd_.ReadDataC9(-1, 0, 16, buf_.data(), 0), 0);
  // 265 sectors or 34 units of 4 KB do not fit the data area.
  EXPECT_EQ(cmd_.ReadDeviceMemory(h_, buf_.data(), 265, 0), 0);
  EXPECT_EQ(cmd_.Write4K(h_, 0, 0, 34, buf_.data(), 0), 0);
  // 0xFFFF sectors overflow the data area as well.
  EXPECT_EQ(cmd_.ReadSectors(h_, 0, buf_.data(), 0xFFFF, 0, 0, 0, 0, 0), 0);
  // None of the refused calls reaches the disks or their refusal count.
  EXPECT_TRUE(Log().empty());
  EXPECT_EQ(disks_.Refused(), 0u);
  // With the no-data flag the count does not matter.
  EXPECT_EQ(cmd_.ReadSectors(h_, 0, nullptr, 0xFFFF, 0, 0, 0, 0, 1), 1);
}

TEST_F(VendorPbTest, ChangeDiskPosCheckedSequences) {
  struct Step {
    const char* cdb;
    uint32_t dataLen;
  };
  struct Case {
    const char* name;
    std::vector<ScriptedDisks::Reply> replies;
    int32_t result;
    std::vector<Step> sent;
  } cases[] = {
      {"already there", {ScriptedDisks::Ok({2})}, 1, {{"D0 02", 1}, {"BF 00 00 02 03", 0}}},
      {"switch first",
       {ScriptedDisks::Ok({5})},
       1,
       {{"D0 02", 1}, {"BF 00 01 05 02", 0}, {"BF 00 00 02 03", 0}}},
      // The data phase overwrites the 0xFF guess: a silent device reads as area 0.
      {"no answer byte",
       {ScriptedDisks::Ok()},
       1,
       {{"D0 02", 1}, {"BF 00 01 00 02", 0}, {"BF 00 00 02 03", 0}}},
      {"query fails", {ScriptedDisks::Sense(5, 0x24, 0)}, 0, {{"D0 02", 1}}},
      {"switch fails",
       {ScriptedDisks::Ok({5}), ScriptedDisks::Sense(4, 0, 0)},
       0,
       {{"D0 02", 1}, {"BF 00 01 05 02", 0}}},
      {"final fails",
       {ScriptedDisks::Ok({2}), ScriptedDisks::TransportFailure()},
       0,
       {{"D0 02", 1}, {"BF 00 00 02 03", 0}}},
  };
  for (const auto& c : cases) {
    disks_.ClearLog();
    for (const auto& r : c.replies) disks_.Queue(r);
    // ChangeDiskPosChecked(2, 3, 1) first asks with D0 02 for one byte. If the answer already
    // equals 2, only the final BF 00 00 02 03 follows; otherwise BF 00 01 <answer> 02 comes first,
    // then the final frame. A failure at any step returns 0, and nothing after it is sent.
    EXPECT_EQ(cmd_.ChangeDiskPosChecked(h_, 2, 3, 1), c.result) << c.name;
    const auto log = Log();
    ASSERT_EQ(log.size(), c.sent.size()) << c.name;
    for (size_t i = 0; i < log.size(); ++i) {
      EXPECT_TRUE(CdbIs(log[i], c.sent[i].cdb, 16)) << c.name << " #" << i;
      EXPECT_EQ(log[i].dataLen, c.sent[i].dataLen) << c.name << " #" << i;
    }
  }
}

TEST_F(VendorPbTest, ChunkedTransfers) {
  // Reads: 300 sectors as 128 + 128 + 44, each chunk landing at its offset.
  disks_.SetResponder([](const ScriptedDisks::Sent& s) {
    // The LBA is read big-endian from CDB bytes 2-5, and every byte of each 512-byte sector is set
    // to that sector's LBA, so a chunk placed at the wrong offset fails the check below.
    const uint32_t lba = (s.cdb[2] << 24) | (s.cdb[3] << 16) | (s.cdb[4] << 8) | s.cdb[5];
    std::vector<uint8_t> data(s.dataLen);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(lba + i / 512);
    return ScriptedDisks::Ok(data);
  });
  std::vector<uint8_t> read(300 * 512);
  EXPECT_EQ(cmd_.ReadLbaRange(h_, 0x1000, 300, read.data()), 1);
  auto log = Log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_TRUE(CdbIs(log[0], "28 00 00 00 10 00 00 00 80", 16));
  EXPECT_TRUE(CdbIs(log[1], "28 00 00 00 10 80 00 00 80", 16));
  // The third chunk starts at 0x1000 + 2 x 128 = 0x1100 and carries the remaining 300 - 256 = 44 =
  // 0x2C sectors.
  EXPECT_TRUE(CdbIs(log[2], "28 00 00 00 11 00 00 00 2C", 16));
  EXPECT_EQ(log[2].dataLen, 44u * 512);
  for (uint32_t s = 0; s < 300; ++s) ASSERT_EQ(read[s * 512 + 7], static_cast<uint8_t>(0x1000 + s));
  // The responder is removed so that queued replies answer the failure cases below.
  disks_.SetResponder(nullptr);

  // A failing middle chunk ends the transfer; the third is never sent.
  using Fn = std::function<int32_t(uint8_t*)>;
  struct Case {
    const char* name;
    Fn run;
    const char* first;
    const char* second;
    uint8_t dir;
  } cases[] = {
      {"ReadLbaRange", [&](uint8_t* b) { return cmd_.ReadLbaRange(h_, 0x1000, 300, b); },
       "28 00 00 00 10 00 00 00 80", "28 00 00 00 10 80 00 00 80", In},
      {"ReadLbaRangeAlt", [&](uint8_t* b) { return cmd_.ReadLbaRangeAlt(h_, 0x1000, 300, b); },
       "28 00 00 00 10 00 00 00 80", "28 00 00 00 10 80 00 00 80", In},
      {"WriteLbaRange", [&](uint8_t* b) { return cmd_.WriteLbaRange(h_, 0x1000, 300, b); },
       "2A FF 00 00 10 00 00 00 80", "2A FF 00 00 10 80 00 00 80", Out},
      {"WriteLbaRangeBE", [&](uint8_t* b) { return cmd_.WriteLbaRangeBE(h_, 0x1000, 300, b); },
       "BE 00 00 00 10 00 00 00 80", "BE 00 00 00 10 80 00 00 80", Out},
  };
  std::vector<uint8_t> data(300 * 512);
  // Bytes vary within and across sectors, so the second chunk's payload can only match the source
  // at offset 128 x 512.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i / 512 * 3 + i);
  // The first chunk succeeds and the second fails with a sense reply; each transfer must return 0
  // after exactly two frames.
  for (const auto& c : cases) {
    disks_.ClearLog();
    disks_.Queue(ScriptedDisks::Ok());
    disks_.Queue(ScriptedDisks::Sense(3, 0x0C, 0));
    std::vector<uint8_t> scratch(data.size());
    EXPECT_EQ(c.run(c.dir == Out ? data.data() : scratch.data()), 0) << c.name;
    log = Log();
    ASSERT_EQ(log.size(), 2u) << c.name;
    EXPECT_TRUE(CdbIs(log[0], c.first, 16)) << c.name;
    EXPECT_TRUE(CdbIs(log[1], c.second, 16)) << c.name;
    EXPECT_EQ(log[1].dir, c.dir) << c.name;
    if (c.dir == Out) {
      EXPECT_TRUE(std::equal(log[1].data.begin(), log[1].data.end(), data.begin() + 128 * 512))
          << c.name;
    }
  }
  disks_.ClearLog();
  // Zero sectors send nothing and succeed, and exactly 128 sectors go as a single frame, so the
  // log holds one entry.
  EXPECT_EQ(cmd_.ReadLbaRange(h_, 5, 0, data.data()), 1);
  EXPECT_EQ(cmd_.WriteLbaRangeBE(h_, 5, 128, data.data()), 1);
  EXPECT_EQ(Log().size(), 1u);
}

// A device whose controller RAM keeps what 0xA2 'Z' or a plain 0xA2 sent and
// gives it back on 0xA3; `corrupt` spoils one read-back byte.
struct RamDevice {
  // 32 KB of zeroed RAM.
  std::vector<uint8_t> ram = std::vector<uint8_t>(32768, 0);
  int corrupt = -1;
  ScriptedDisks::Reply operator()(const ScriptedDisks::Sent& s) {
    // Every A2 frame's data is stored from RAM offset 0, whatever its address bytes say.
    if (s.cdb[0] == 0xA2) std::copy(s.data.begin(), s.data.end(), ram.begin());
    if (s.cdb[0] != 0xA3) return ScriptedDisks::Ok();
    // An A3 read returns the first dataLen bytes of RAM, with bit 0 flipped at index corrupt when
    // corrupt is set; every other command simply succeeds.
    std::vector<uint8_t> back(ram.begin(), ram.begin() + s.dataLen);
    if (corrupt >= 0) back[corrupt] ^= 0x01;
    return ScriptedDisks::Ok(back);
  }
};

TEST_F(VendorPbTest, SendBlockVerified) {
  std::vector<uint8_t> block(256);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 7);
  RamDevice ram;
  // std::ref lets the responder share ram with the test, so later changes to corrupt take effect.
  disks_.SetResponder(std::ref(ram));
  uint32_t len = 256;
  // SendBlockVerified sends the block with A2 5A and its length big-endian in bytes 4-5 (01 00 =
  // 256), reads the same length back with A3 5A, and returns 0 when the two match.
  EXPECT_EQ(cmd_.SendBlockVerified(h_, block.data(), &len), 0);
  auto log = Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_TRUE(CdbIs(log[0], "A2 5A 00 00 01 00", 12));
  EXPECT_EQ(log[0].dir, Out);
  EXPECT_EQ(log[0].data, block);
  EXPECT_TRUE(CdbIs(log[1], "A3 5A 00 00 01 00", 12));
  EXPECT_EQ(log[1].dir, In);
  EXPECT_EQ(log[1].dataLen, 256u);

  ram.corrupt = 255;
  // A single flipped bit in the last read-back byte gives -2.
  EXPECT_EQ(cmd_.SendBlockVerified(h_, block.data(), &len), -2);
  ram.corrupt = -1;
  uint32_t shortLen = 16;
  EXPECT_EQ(cmd_.SendShortBlockVerified(h_, block.data(), &shortLen), 0);
  // The short form sends the same pair of frames with a length of 0x10.
  EXPECT_TRUE(CdbIs(Log().back(), "A3 5A 00 00 00 10", 12));
  // Only a real read-back verifies: a dead device, a device that refuses the
  // read-back or a closed handle fails even the 16-byte map of zeros (every
  // sector used).
  const uint8_t zeros[16] = {};
  const uint8_t ones[16] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                            0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(cmd_.SendShortBlockVerified(h_, zeros, &shortLen), 0);
  disks_.SetResponder([](const ScriptedDisks::Sent&) { return ScriptedDisks::TransportFailure(); });
  EXPECT_EQ(cmd_.SendShortBlockVerified(h_, block.data(), &shortLen), -2);
  EXPECT_EQ(cmd_.SendShortBlockVerified(h_, zeros, &shortLen), -2);
  EXPECT_EQ(cmd_.SendShortBlockVerified(h_, ones, &shortLen), -2);
  disks_.SetResponder([](const ScriptedDisks::Sent& s) {
    return s.cdb[0] == 0xA3 ? ScriptedDisks::Sense(5, 0x24, 0) : ScriptedDisks::Ok();
  });
  EXPECT_EQ(cmd_.SendBlockVerified(h_, zeros, &shortLen), -2);
  disks_.SetResponder(std::ref(ram));
  const CVH128CMD_PB::Handle closed = h_;
  // The handle is closed and then reopened below, so the checks that follow use a fresh handle.
  cmd_.CloseDrive(closed);
  EXPECT_EQ(cmd_.SendShortBlockVerified(closed, zeros, &shortLen), -2);
  h_ = cmd_.OpenDrive('E');

  disks_.ClearLog();
  // Invalid arguments give -1 before anything is sent: a zero length, null data, handle 0, a null
  // length pointer, 513 bytes for the block form or 17 bytes for the short form.
  uint32_t zero = 0, big = 513, over16 = 17;
  EXPECT_EQ(cmd_.SendBlockVerified(h_, block.data(), &zero), -1);
  EXPECT_EQ(cmd_.SendBlockVerified(h_, nullptr, &len), -1);
  EXPECT_EQ(cmd_.SendBlockVerified(0, block.data(), &len), -1);
  EXPECT_EQ(cmd_.SendBlockVerified(h_, block.data(), nullptr), -1);
  std::vector<uint8_t> large(600);
  EXPECT_EQ(cmd_.SendBlockVerified(h_, large.data(), &big), -1);  // over the read-back room
  EXPECT_EQ(cmd_.SendShortBlockVerified(h_, block.data(), &over16), -1);
  EXPECT_TRUE(Log().empty());
}

class DownloadTest : public VendorPbTest {
 protected:
  void SetUp() override {
    VendorPbTest::SetUp();
    dir_ = std::filesystem::temp_directory_path() /
           ("dupler_dl_" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    VendorPbTest::TearDown();
  }
  // Writes a file of size bytes in which byte i is the low byte of i * 13 + 1, keeps the same
  // bytes in image_ for comparison, and names the file by its size, so each call makes a new file.
  std::string File(size_t size) {
    image_.resize(size);
    for (size_t i = 0; i < size; ++i) image_[i] = static_cast<uint8_t>(i * 13 + 1);
    const auto p = (dir_ / ("code" + std::to_string(size) + ".bin")).string();
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(image_.data()), static_cast<std::streamsize>(size));
    return p;
  }
  std::filesystem::path dir_;
  std::vector<uint8_t> image_;
};

TEST_F(DownloadTest, LoadsChecksAndStarts) {
  RamDevice ram;
  disks_.SetResponder(std::ref(ram));
  struct Case {
    uint32_t type;
    const char* signature;
  } cases[] = {{9, "HGFEDCBAKR3302V2"}, {7, "HGFEDCBAKR3308V2"}, {3, nullptr}};
  const std::string path = File(1000);
  for (const auto& c : cases) {
    disks_.ClearLog();
    // A 1000-byte file gives four frames: A4 with 05 in byte 14, the image padded with zeros to
    // 1024 bytes and sent with A2, the same length read back with A3 and compared, then A4 with 01
    // in byte 8. Neither A4 frame carries data.
    EXPECT_EQ(cmd_.DownloadFirmwareFile(h_, path.c_str(), &c.type), 0) << c.type;
    const auto log = Log();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_TRUE(CdbIs(log[0], "A4 00 00 00 00 00 00 00 00 00 00 00 00 00 05", 16));
    EXPECT_TRUE(CdbIs(log[1], "A2 00 00 00 00 00 00 02", 12));
    EXPECT_TRUE(CdbIs(log[2], "A3 00 00 00 00 00 00 02", 12));
    EXPECT_TRUE(CdbIs(log[3], "A4 00 00 00 00 00 00 00 01", 16));
    EXPECT_EQ(log[0].dataLen + log[3].dataLen, 0u);
    ASSERT_EQ(log[1].data.size(), 1024u);
    EXPECT_EQ(log[2].dataLen, 1024u);
    std::vector<uint8_t> want = image_;
    want.resize(1024, 0);
    if (c.signature) std::memcpy(want.data() + 735, c.signature, 16);
    EXPECT_EQ(log[1].data, want) << c.type;
  }
}

TEST_F(DownloadTest, FailuresAndTheirCodes) {
  RamDevice ram;
  disks_.SetResponder(std::ref(ram));
  const uint32_t type = 9;
  const std::string path = File(1000);
  ram.corrupt = 1023;  // the last byte of the padding
  // A mismatch in the read-back, even in the zero padding, returns -4.
  EXPECT_EQ(cmd_.DownloadFirmwareFile(h_, path.c_str(), &type), -4);
  auto log = Log();
  ASSERT_EQ(log.size(), 3u);  // never started
  EXPECT_EQ(log.back().cdb[0], 0xA3);
  ram.corrupt = -1;

  disks_.ClearLog();
  // Handle -1 or 0 gives -1, and a file that cannot be opened gives -2; neither sends a frame.
  EXPECT_EQ(cmd_.DownloadFirmwareFile(-1, path.c_str(), &type), -1);
  EXPECT_EQ(cmd_.DownloadFirmwareFile(0, path.c_str(), &type), -1);
  EXPECT_EQ(cmd_.DownloadFirmwareFile(h_, (dir_ / "none.bin").string().c_str(), &type), -2);
  EXPECT_EQ(cmd_.DownloadFirmwareFile(h_, dir_.string().c_str(), &type),
            -3);  // a folder reads nothing
  // More than the controller's 32 KB of RAM is refused before anything is sent.
  EXPECT_EQ(cmd_.DownloadFirmwareFile(h_, File(32769).c_str(), &type), -3);
  // An empty file has nothing to check: it must not start what the RAM holds.
  EXPECT_EQ(cmd_.DownloadFirmwareFile(h_, File(0).c_str(), &type), -3);
  EXPECT_TRUE(Log().empty());
  // Exactly 32 KB goes as 64 sectors.
  EXPECT_EQ(cmd_.DownloadFirmwareFile(h_, File(32768).c_str(), nullptr), 0);
  log = Log();
  ASSERT_EQ(log.size(), 4u);
  // Byte 7 of the A2 frame holds the sector count: 32768 / 512 = 64, where the 1024-byte image
  // above gave 2. A null type pointer is accepted.
  EXPECT_EQ(log[1].cdb[7], 64);
}

}  // namespace
