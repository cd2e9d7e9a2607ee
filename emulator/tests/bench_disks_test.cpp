/*
 * Tests how BenchDisks opens the disks of a Bench by drive letter or physical number and carries
 * command frames to them. The fixture plugs two small disks into ports 1 and 2 of a four-port root
 * hub, reached as letters E and F. The tests check that handles are unique and die when a disk is
 * unplugged, and that malformed frames are refused before the disk sees a command. Others cover
 * closing and cancelling during a stalled command while the other disk keeps serving, and bus and
 * link time charged to the disk that talked.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "emulator/bench.h"
#include "emulator/benchdisks.h"
#include "emulator/faultplan.h"
#include "emulator/tests/bench_testutil.h"
#include "emulator/virtualdisk.h"
#include "platform/clock.h"
#include "platform/devicenotices.h"

namespace {

using emulator::Bench;
using emulator::BenchDisks;
using platform::kNoDisk;

class BenchDisksTest : public ::testing::Test {
 protected:
  // Wait scale 0 removes the emulated delays so the tests run at full speed. Each test gets a
  // fresh Bench from the fixture.
  void SetUp() override {
    platform::SetWaitScale(0);
    const int root = bench.AddRootHub(4);
    d0 = bench.AddDisk(benchtest::SmallDisk("KR3301", 1, "FIRST"));
    d1 = bench.AddDisk(benchtest::SmallDisk("KR3308", 11, "SECOND"));
    ASSERT_TRUE(bench.Plug(d0, root, 1));
    ASSERT_TRUE(bench.Plug(d1, root, 2));
    root_ = root;
  }
  BenchDisks& disks() { return bench.Disks(); }
  // Reads the identity through a handle and returns it as text, so a test can tell which disk the
  // handle reaches.
  std::string Id(platform::DiskHandle h) { return benchtest::IdText(benchtest::ReadId(disks(), h), 100); }

  Bench bench;
  int d0 = -1, d1 = -1, root_ = -1;
};

// Letters match regardless of case, so 'f' reaches the second disk. Letters with no disk, a digit,
// a physical number past the last disk, a negative number and the character 'D' used as a number
// all give kNoDisk.
TEST_F(BenchDisksTest, OpensByLetterOrNumberAndReachesThatDiskOnly) {
  const platform::DiskHandle a = disks().OpenLetter('E');
  const platform::DiskHandle b = disks().OpenPhysical(1);
  const platform::DiskHandle c = disks().OpenLetter('f');
  ASSERT_NE(a, kNoDisk);
  ASSERT_NE(b, kNoDisk);
  EXPECT_EQ(Id(a), "FIRST");
  EXPECT_EQ(Id(b), "SECOND");
  EXPECT_EQ(Id(c), "SECOND");
  for (platform::DiskHandle none : {disks().OpenLetter('G'), disks().OpenLetter('B'),
                                    disks().OpenLetter('1'), disks().OpenPhysical(2),
                                    disks().OpenPhysical(-1), disks().OpenPhysical('D')})
    EXPECT_EQ(none, kNoDisk);
}

// Two hundred open-close rounds alternate between two benches, and inserting each handle into a
// set proves no id repeats, even after a close or on the other bench.
TEST_F(BenchDisksTest, HandlesAreNeverReusedEvenAcrossBenches) {
  Bench other;
  const int r = other.AddRootHub(1);
  other.Plug(other.AddDisk(benchtest::SmallDisk("KR3301", 1, "OTHER")), r, 1);
  std::set<platform::DiskHandle> seen;
  for (int i = 0; i < 200; ++i) {
    const platform::DiskHandle h = (i % 2 ? other.Disks() : disks()).OpenLetter('E');
    ASSERT_NE(h, kNoDisk);
    EXPECT_TRUE(seen.insert(h).second) << "id " << h << " handed out twice";
    (i % 2 ? other.Disks() : disks()).Close(h);
  }
  // An id of one bench names nothing on the other, and a closed id nothing at all.
  const platform::DiskHandle mine = disks().OpenLetter('E');
  // transport false shows the frame was not carried. A foreign id, a closed id and an id never
  // issued all fail the same way, a second Close changes nothing, and OpenCount 0 confirms every
  // handle was closed.
  EXPECT_FALSE(benchtest::ReadId(other.Disks(), mine).transport);
  disks().Close(mine);
  EXPECT_FALSE(benchtest::ReadId(disks(), mine).transport);
  disks().Close(mine);  // twice: harmless
  EXPECT_FALSE(benchtest::ReadId(disks(), 123456789).transport);
  EXPECT_EQ(disks().OpenCount(), 0u);
}

// Replugging on another port brings the disk back under letter E, but the old handle stays dead;
// only a new open reaches the disk.
TEST_F(BenchDisksTest, UnplugKillsHandlesEvenAfterReplug) {
  const platform::DiskHandle h = disks().OpenLetter('E');
  ASSERT_TRUE(benchtest::ReadId(disks(), h).transport);
  ASSERT_TRUE(bench.Unplug(d0));
  EXPECT_FALSE(benchtest::ReadId(disks(), h).transport);
  ASSERT_TRUE(bench.Plug(d0, root_, 3));
  EXPECT_FALSE(benchtest::ReadId(disks(), h).transport);
  const platform::DiskHandle fresh = disks().OpenLetter('E');
  EXPECT_EQ(Id(fresh), "FIRST");
}

// Each case breaks one rule of the frame: a CDB length of 17 or 0, data longer than kMaxDataBytes,
// a null buffer, or a direction value of 7. A null sense buffer is refused too, and a command
// count of 0 shows nothing arrived at the disk.
TEST_F(BenchDisksTest, FramesTheTransportCannotCarryNeverReachTheDisk) {
  const platform::DiskHandle h = disks().OpenLetter('E');
  std::vector<uint8_t> cdb(17, 0);
  cdb[0] = 0xA1;
  std::vector<uint8_t> big(platform::kMaxDataBytes + 1);
  uint8_t sense[platform::kSenseBytes];
  struct Case { const char* what; uint32_t cdbLen; uint8_t* data; uint32_t len; uint8_t dir; };
  const Case cases[] = {
      {"17-byte CDB", 17, big.data(), 100, platform::kDataIn},
      {"empty CDB", 0, big.data(), 100, platform::kDataIn},
      {"data phase too long", 12, big.data(), platform::kMaxDataBytes + 1, platform::kDataIn},
      {"no buffer", 12, nullptr, 100, platform::kDataIn},
      {"bad direction", 12, big.data(), 100, 7},
  };
  for (const Case& c : cases)
    EXPECT_FALSE(disks().SendCdb(h, cdb.data(), c.cdbLen, c.dir, c.data, c.len, 10000, sense)) << c.what;
  EXPECT_FALSE(disks().SendCdb(h, cdb.data(), 12, platform::kDataIn, big.data(), 100, 10000, nullptr));
  EXPECT_EQ(bench.Disk(d0)->Stats().commands, 0u);
}

// A clock whose waits block until the test lets them go, so that a command
// can be held in flight inside the disk.
class GateClock : public platform::Clock {
 public:
  uint32_t TickMs() override { return 0; }
  // Each sleeping thread counts itself and wakes AwaitSleeper, then blocks until Open. open_ never
  // returns to false, so after Open every sleep returns at once.
  void SleepMs(uint32_t) override {
    std::unique_lock<std::mutex> lock(m_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  // Returns once at least one thread has entered SleepMs.
  void AwaitSleeper() {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait(lock, [&] { return waiting_ > 0; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(m_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int waiting_ = 0;
  bool open_ = false;
};

// The gate clock and a wait scale of 1 route the disk's waits through the gate, and the stall
// fault on the first 0xA1 command holds disk E busy there.
TEST_F(BenchDisksTest, StopClosesAHandleInUseAndItsCommandsFailWithoutReachingTheDisk) {
  GateClock gate;
  platform::SetClock(&gate);
  platform::SetWaitScale(1.0);
  emulator::Fault stall;
  stall.kind = emulator::Fault::Kind::kStall;
  stall.opcode = 0xA1;
  stall.nth = 1;
  bench.Disk(d0)->InjectFault(stall);

  const platform::DiskHandle busy = disks().OpenLetter('E');
  const platform::DiskHandle worker = disks().OpenLetter('E');
  const platform::DiskHandle cancelled = disks().OpenLetter('E');
  const platform::DiskHandle neighbour = disks().OpenLetter('F');
  std::thread first([&] { benchtest::ReadId(disks(), busy); });
  gate.AwaitSleeper();  // the disk is busy with the first command now
  // served is read while the first command is held, so any later rise could only come from the
  // closed or cancelled handles' commands.
  const uint64_t served = bench.Disk(d0)->Stats().commands;

  std::atomic<int> results{0};
  bool workerOk = true, cancelledOk = true;
  std::thread second([&] { workerOk = benchtest::ReadId(disks(), worker).transport; ++results; });
  std::thread third([&] { cancelledOk = benchtest::ReadId(disks(), cancelled).transport; ++results; });
  // Stop: the window closes the worker's handle while its command waits for
  // the busy disk; Cancel aborts the other one's command.
  while (!disks().Busy(worker) || !disks().Busy(cancelled)) std::this_thread::yield();
  disks().Close(worker);
  disks().Cancel(cancelled);
  // Other disks are not held up by the busy one.
  EXPECT_EQ(Id(neighbour), "SECOND");
  gate.Open();
  first.join();
  second.join();
  third.join();
  // The clock and wait scale are global, so they are restored before the checks and later tests do
  // not run on the gate clock.
  platform::SetWaitScale(0);
  platform::SetClock(nullptr);

  EXPECT_FALSE(workerOk);
  EXPECT_FALSE(cancelledOk);
  EXPECT_EQ(results, 2);
  EXPECT_FALSE(benchtest::ReadId(disks(), worker).transport);
  EXPECT_EQ(bench.Disk(d0)->Stats().commands, served) << "a closed handle's command reached the disk";
  // Cancel only aborts what is in flight: the handle itself still works.
  EXPECT_EQ(Id(cancelled), "FIRST");
}

// The vanish fault fires on disk F's next 0xA1 command. Draining the notices first leaves only the
// removal caused by that command for the later Poll.
TEST_F(BenchDisksTest, ADiskThatVanishesIsUnpluggedFromTheBench) {
  emulator::Fault vanish;
  vanish.kind = emulator::Fault::Kind::kVanish;
  vanish.opcode = 0xA1;
  bench.Disk(d1)->InjectFault(vanish);
  platform::DeviceNotice n;
  while (bench.Poll(&n)) {
  }
  const platform::DiskHandle h = disks().OpenLetter('F');
  EXPECT_FALSE(benchtest::ReadId(disks(), h).transport);
  EXPECT_FALSE(bench.IsPlugged(d1));
  EXPECT_EQ(bench.Letters(), std::vector<char>{'E'});
  // The removal arrives as a notice for letter F, and the letter can no longer be opened.
  ASSERT_TRUE(bench.Poll(&n));
  EXPECT_EQ(n.event, platform::DeviceEvent::kRemoveComplete);
  EXPECT_EQ(n.letter, 'F');
  EXPECT_EQ(disks().OpenLetter('F'), kNoDisk);
}

// The identity read costs bus time on disk F only, and disk E, which stayed silent, shows zero.
TEST_F(BenchDisksTest, CountsBusTimeForTheDiskThatTalked) {
  const platform::DiskHandle h = disks().OpenLetter('F');
  ASSERT_TRUE(benchtest::ReadId(disks(), h).transport);
  const uint64_t one = bench.BusMicros(d1);
  EXPECT_GT(one, 0u);
  EXPECT_EQ(bench.BusMicros(d0), 0u);
  // 0xA3 download read-back of 64 sectors: a long data phase costs more.
  std::vector<uint8_t> cdb(12, 0);
  cdb[0] = 0xA3;
  cdb[7] = 64;
  const uint64_t link = bench.LinkMicros(d1);
  benchtest::Send(disks(), h, cdb, platform::kDataIn, std::vector<uint8_t>(64 * 512));
  // Its bytes (31 + 13 of the command and status blocks, 12 of the CDB,
  // 32768 of data) at 35 MB/s take the links: 937 us; the 250 us turnaround
  // is the disk's own.
  EXPECT_EQ(bench.LinkMicros(d1) - link, 937u);
  EXPECT_EQ(bench.BusMicros(d1) - one, 250u + 937u);
  EXPECT_EQ(bench.LinkMicros(d0), 0u);
}

}  // namespace
