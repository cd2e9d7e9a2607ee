// Injected faults, statistics, the timing model, and twenty disks driven from
// twenty threads at once.
#include <gtest/gtest.h>

#include <iterator>
#include <thread>

#include "emulator/tests/disk_testutil.h"
#include "platform/clock.h"

namespace {

using namespace disktest;
using emulator::Fault;

Fault Make(Fault::Kind kind, int opcode, uint32_t nth, int64_t address = -1) {
  Fault f;
  f.kind = kind;
  f.opcode = opcode;
  f.nth = nth;
  f.address = address;
  return f;
}

TEST(DiskFault, EveryKind) {
  platform::SetWaitScale(0);
  std::vector<uint8_t> st(1), id(100);
  const Cdb tur(0x00, 12), a1(0xA1, 12);
  {  // fail command N (counted over all commands), then clean
    VirtualDisk d(SmallConfig());
    d.InjectFault(Make(Fault::Kind::kFail, -1, 3));
    EXPECT_TRUE(Send(d, tur).Good());
    EXPECT_TRUE(Send(d, tur).Good());
    Reply r = Send(d, tur);
    EXPECT_TRUE(r.transport);
    EXPECT_EQ(r.sense, 0x044400u);
    EXPECT_TRUE(Send(d, tur).Good());
  }
  {  // fail an opcode always, with a chosen sense; other opcodes unaffected
    VirtualDisk d(SmallConfig());
    Fault f = Make(Fault::Kind::kFail, 0xA1, 0);
    f.sense = {0x03, 0x11, 0x00};
    d.InjectFault(f);
    EXPECT_EQ(In(d, a1, id).sense, kUncorrectable);
    EXPECT_EQ(In(d, a1, id).sense, kUncorrectable);
    EXPECT_TRUE(Send(d, tur).Good());
    d.ClearFaults();
    EXPECT_TRUE(In(d, a1, id).Good());
  }
  {  // match on the address: only block 5's erase fails, and it has no effect
    VirtualDisk d(SmallConfig());
    ASSERT_TRUE(Download(d, ScanImage()));
    d.InjectFault(Make(Fault::Kind::kFail, 0xB0, 0, 5 * 16));
    EXPECT_TRUE(In(d, Cdb(0xB0).Set(1, 1).Be32(2, 4 * 16), st).Good());
    EXPECT_EQ(In(d, Cdb(0xB0).Set(1, 1).Be32(2, 5 * 16), st).sense, 0x044400u);
  }
  {  // wrong data in an otherwise good answer
    VirtualDisk d(SmallConfig());
    Fault f = Make(Fault::Kind::kWrongData, 0xA1, 2);
    f.corruptOffset = 0;
    d.InjectFault(f);
    const std::string first = A1(d);
    EXPECT_NE(A1(d), first);
    EXPECT_EQ(A1(d), first);
  }
  {  // vanish mid-command: gone until plugged again
    VirtualDisk d(SmallConfig());
    ASSERT_TRUE(Download(d, ScanImage()));
    d.InjectFault(Make(Fault::Kind::kVanish, 0xB0, 1));
    EXPECT_FALSE(In(d, Cdb(0xB0).Set(1, 1), st).transport);
    EXPECT_FALSE(d.Present());
    EXPECT_FALSE(Send(d, tur).transport);
    d.PowerOn();
    EXPECT_TRUE(Send(d, tur).Good());
    EXPECT_EQ(d.State(), emulator::ControllerState::kRom);
  }
  {  // stall past the timeout: transport failure, the disk stays
    VirtualDisk d(SmallConfig());
    d.InjectFault(Make(Fault::Kind::kStall, 0x00, 1));
    EXPECT_FALSE(Send(d, tur).transport);
    EXPECT_TRUE(d.Present());
    EXPECT_TRUE(Send(d, tur).Good());
  }
}

class RecordingClock : public platform::Clock {
 public:
  uint32_t slept = 0;
  uint32_t TickMs() override { return 0; }
  void SleepMs(uint32_t ms) override { slept += ms; }
};

TEST(DiskFault, StatisticsAndTimingModel) {
  RecordingClock clock;
  platform::SetClock(&clock);
  platform::SetWaitScale(1);
  auto c = SmallConfig();
  c.realTiming = true;
  c.blockEraseUs = 2500;
  VirtualDisk d(c);
  const auto img = ScanImage();
  ASSERT_TRUE(Download(d, img));
  std::vector<uint8_t> st(2);
  // Two blocks on both chips: the chips erase at once, so 2 x 2.5 ms.
  ASSERT_TRUE(In(d, Cdb(0xB0).Set(1, 2).Set(6, 0x8F), st).Good());
  EXPECT_EQ(In(d, Cdb(0xB0).Set(1, 2).Set(6, 9), st).sense, kInvalidField);
  const auto s = d.Stats();
  EXPECT_EQ(s.commands, 6u);
  EXPECT_EQ(s.bytesOut, img.size());
  EXPECT_EQ(s.bytesIn, img.size() + 2);
  EXPECT_EQ(s.checkConditions, 1u);
  EXPECT_EQ(s.perOpcode[0xA4], 2u);
  EXPECT_EQ(s.nandBusyUs, 5000u);
  EXPECT_EQ(clock.slept, 5u);
  platform::SetClock(nullptr);
  platform::SetWaitScale(0);
}

// The NAND wait follows the wait scale as the bus time does: the modelled time
// stays, the time waited is scaled before it is cut to whole milliseconds.
TEST(DiskFault, NandWaitFollowsTheWaitScale) {
  const struct {
    double scale;
    uint32_t sleptMs;  // 2 x 2.5 ms erase, scaled
  } cases[] = {{1.0, 5}, {2.0, 10}, {0.3, 1}, {0.0, 0}};
  for (const auto& k : cases) {
    RecordingClock clock;
    platform::SetClock(&clock);
    platform::SetWaitScale(k.scale);
    auto c = SmallConfig();
    c.realTiming = true;
    c.blockEraseUs = 2500;
    VirtualDisk d(c);
    ASSERT_TRUE(Download(d, ScanImage()));
    std::vector<uint8_t> st(2);
    ASSERT_TRUE(In(d, Cdb(0xB0).Set(1, 2).Set(6, 0x8F), st).Good());
    EXPECT_EQ(d.Stats().nandBusyUs, 5000u) << k.scale;
    EXPECT_EQ(clock.slept, k.sleptMs) << "scale " << k.scale;
    platform::SetClock(nullptr);
  }
  platform::SetWaitScale(0);
}

// The NAND time the model books per command, from the part's timings: chips
// work in parallel on 0x8F commands, a test program verifies its pages, 0xE2
// reads its pages again, a logical write erases the blocks it spans. SLC and
// MLC parts have their own defaults.
TEST(DiskFault, ModelledTimePerCommand) {
  struct Case {
    const char* what;
    uint32_t cellGroup;
    uint64_t us;
  } cases[] = {
      {"erase one block on both chips, SLC", 0, 2000},
      {"erase one block on both chips, MLC", 1, 3500},
      {"test program of 16 pages on both chips, SLC", 0, 16 * (250 + 25)},
      {"results of one block: 16 page reads, MLC", 1, 16 * 60},
      {"128 sectors from LBA 32: 32 page programs and 3 block erases, SLC", 0, 32 * 250 + 3 * 2000},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& k = cases[i];
    SCOPED_TRACE(k.what);
    auto c = SmallConfig();
    c.cellGroup = k.cellGroup;
    c.blocksPerChip = 1024;
    VirtualDisk d(c);
    const bool logical = i == 4;
    ASSERT_TRUE(Download(d, logical ? ProductionImage({{0, 4096}}) : ScanImage()));
    if (!logical) {
      ASSERT_TRUE(Geometry(d, 4, 16, 1024).Good());
      ASSERT_TRUE(Ecc(d, 2).Good());
      ASSERT_TRUE(Out(d, Cdb(0xA2, 12).Set(1, 'Z').Be32(2, 256), std::vector<uint8_t>(256, 0)).Good());
    }
    if (i >= 2 && !logical) {
      std::vector<uint8_t> st(1);
      ASSERT_TRUE(In(d, Cdb(0xB0).Set(1, 1).Be32(2, 3 * 16).Set(6, 0x8F), st).Good());
    }
    if (i == 3) {
      ASSERT_TRUE(Send(d, Cdb(0xB1).Set(1, 1).Be32(2, 3 * 16).Set(6, 0x8F).Set(9, 0xAB).Set(10, 0xAB).Le16(11, 5)).Good());
    }
    const uint64_t before = d.Stats().nandBusyUs;
    std::vector<uint8_t> buf(i <= 1 ? 1 : logical ? 128 * 512 : 16);
    Reply r;
    switch (i) {
      case 0: case 1: r = In(d, Cdb(0xB0).Set(1, 1).Be32(2, 3 * 16).Set(6, 0x8F), buf); break;
      case 2: r = Send(d, Cdb(0xB1).Set(1, 1).Be32(2, 3 * 16).Set(6, 0x8F).Set(9, 0xAB).Set(10, 0xAB).Le16(11, 5)); break;
      case 3: r = In(d, Cdb(0xE2).Be32(2, 3 * 16).Be16(7, 16).Set(9, 0xAB).Set(10, 0xAB), buf); break;
      default: r = Out(d, Cdb(0x2A).Set(1, 0xFF).Be32(2, 32).Be16(7, 128), buf); break;
    }
    ASSERT_TRUE(r.Good());
    EXPECT_EQ(d.Stats().nandBusyUs - before, k.us);
  }
}

// A command the model keeps busy past the CDB's timeout is a transport
// failure for the host (what the device did stays done).
TEST(DiskFault, CommandPastItsTimeoutFails) {
  auto c = SmallConfig();
  c.blockEraseUs = 2000000;
  VirtualDisk d(c);
  ASSERT_TRUE(Download(d, ScanImage()));
  std::vector<uint8_t> four(4), six(6);
  EXPECT_TRUE(In(d, Cdb(0xB0).Set(1, 4).Set(6, 0x8F), four).Good()) << "8 s";
  const Reply r = In(d, Cdb(0xB0).Set(1, 6).Set(6, 0x8F), six);  // 12 s
  EXPECT_FALSE(r.transport);
  EXPECT_EQ(d.Stats().timeouts, 1u);
  EXPECT_TRUE(Send(d, Cdb(0x00, 12)).Good()) << "the disk is still there";
}

TEST(DiskFault, TwentyDisksFromTwentyThreads) {
  platform::SetWaitScale(0);
  const int types[] = {1, 3, 5, 7, 9, 11};
  std::vector<std::unique_ptr<VirtualDisk>> disks;
  for (int i = 0; i < 20; ++i) {
    auto c = SmallConfig(types[i % 6]);
    c.name = "d" + std::to_string(i);
    c.seed = uint32_t(i + 1);
    c.errors.badSectorPermille = 10;
    disks.push_back(std::make_unique<VirtualDisk>(c));
  }
  std::vector<int> failures(20, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < 20; ++i) {
    threads.emplace_back([&, i] {
      VirtualDisk& d = *disks[i];
      int& bad = failures[i];
      bad += !Download(d, ScanImage());
      bad += !Geometry(d, 4, 16, 64).Good();
      bad += !Ecc(d, 2).Good();
      std::vector<uint8_t> st(1), key(256, uint8_t(i)), res(16);
      for (uint32_t b = 0; b < 64; ++b) bad += !In(d, Cdb(0xB0).Set(1, 1).Be32(2, b * 16).Set(6, 0x8F), st).Good();
      bad += !Out(d, Cdb(0xA2, 12).Set(1, 'Z').Be32(2, 256), key).Good();
      for (uint32_t b = 0; b < 64; ++b)
        bad += !Send(d, Cdb(0xB1).Set(1, 1).Be32(2, b * 16).Set(6, 0x8F).Set(9, 0xAB).Set(10, 0xAB).Le16(11, 5)).Good();
      for (uint32_t b = 0; b < 64; ++b) {
        bad += !In(d, Cdb(0xE2).Be32(2, b * 16).Set(6, 1).Be16(7, 16).Set(9, 0xAB).Set(10, 0xAB), res).Good();
        for (uint8_t v : res) bad += (v ^ uint8_t(i)) > 3 && (v ^ uint8_t(i)) != 0xFF;
      }
      bad += !Download(d, ProductionImage({{0, 4096}}));
      std::vector<uint8_t> w(64 * 512, uint8_t(i)), r(64 * 512);
      bad += !Out(d, Cdb(0x2A).Set(1, 0xFF).Be32(2, 100).Be16(7, 64), w).Good();
      bad += !In(d, Cdb(0x28).Be32(2, 100).Be16(7, 64), r).Good();
      bad += r != w;
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(failures[i], 0) << "disk " << i;
}

}  // namespace
