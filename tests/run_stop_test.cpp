// The window's Stop at the steps of a run where it waits for its disk or
// takes it up again, in both families: after the Stop no command reaches the
// disk but the one in flight, not even through the shell's own handle, and
// the run ends with a failure result at once instead of waiting out the disk.
#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "control/businesslogic.h"
#include "control/liveworkers.h"
#include "control/workerthread.h"
#include "device/portmessages.h"
#include "emulator/benchdisks.h"
#include "emulator/virtualdisk.h"
#include "platform/clock.h"
#include "platform/shell.h"
#include "platform/tests/outsidetools.h"
#include "tests/production_rig.h"

namespace {

namespace fs = std::filesystem;
using productiontest::ProductionRig;

constexpr size_t kNever = static_cast<size_t>(-1);

// One thing the run did to its disk: opened it (itself or the shell's copy)
// or sent it a command.
struct Event {
  bool open = false;
  uint8_t op = 0;
  bool shell = false;
};

// The bench's disks and shell, noting what reaches the disk, and a clock
// that waits nothing but counts every wait at full length (wait scale 1).
// The window's Stop comes right after event stopAfter: after an open, before
// the run has the handle; after a command, while it is in flight (the disk
// has it, the run not yet its answer).
class Stopper : public platform::RawDisks, public platform::Shell, public platform::Clock {
 public:
  Stopper(emulator::Bench& bench, int disk, PortRecord* record, size_t stopAfter)
      : bench_(bench),
        shell_(platform::TheShell()),
        disk_(disk),
        record_(record),
        stopAfter_(stopAfter) {
    platform::SetDisks(this);
    platform::SetShell(this);
    platform::SetClock(this);
    platform::SetWaitScale(1.0);
  }
  ~Stopper() override {
    platform::SetWaitScale(0);
    platform::SetClock(nullptr);
    platform::SetShell(nullptr);
    platform::SetDisks(&bench_.Disks());
  }

  platform::DiskHandle OpenLetter(char letter) override {
    const platform::DiskHandle h = bench_.Disks().OpenLetter(letter);
    Note({true, 0, inShell_});
    return h;
  }
  platform::DiskHandle OpenPhysical(int n) override { return bench_.Disks().OpenPhysical(n); }
  void Close(platform::DiskHandle h) override { bench_.Disks().Close(h); }
  void Cancel(platform::DiskHandle h) override { bench_.Disks().Cancel(h); }
  bool SendCdb(platform::DiskHandle h, const uint8_t* cdb, uint32_t cdbLen, uint8_t dir,
               uint8_t* data, uint32_t dataLen, uint32_t timeoutMs,
               uint8_t sense[platform::kSenseBytes]) override {
    const uint64_t served = bench_.Disk(disk_)->Stats().commands;
    const bool ok = bench_.Disks().SendCdb(h, cdb, cdbLen, dir, data, dataLen, timeoutMs, sense);
    // Only what the disk took is the run's doing.
    if (bench_.Disk(disk_)->Stats().commands != served) Note({false, cdb[0], inShell_});
    return ok;
  }

  bool CopyFiles(const std::string& from, const std::string& to) override {
    return CopyFilesOnto(from, to, {});
  }
  bool CopyFilesOnto(const std::string& from, const std::string& to,
                     const std::function<bool(platform::DiskHandle)>& accept) override {
    inShell_ = true;
    const bool copied = shell_.CopyFilesOnto(from, to, accept);
    inShell_ = false;
    return copied;
  }

  uint32_t TickMs() override { return waited_; }
  void SleepMs(uint32_t ms) override {
    waited_ += ms;
    if (stopped) waitedAfterStop += ms;
  }

  std::vector<Event> events;
  bool stopped = false;
  size_t eventsAtStop = 0;
  uint64_t waitedAfterStop = 0;

 private:
  void Note(const Event& e) {
    events.push_back(e);
    if (events.size() - 1 != stopAfter_) return;
    // As the window's Stop does it for a running port.
    stopped = true;
    EXPECT_TRUE(StopDeviceWorker(record_));
    eventsAtStop = events.size();
  }

  emulator::Bench& bench_;
  platform::Shell& shell_;
  const int disk_;
  PortRecord* const record_;
  const size_t stopAfter_;
  bool inShell_ = false;
  uint32_t waited_ = 0;
};

// The steps at which Stop comes, found in the events of a run that went
// through. A folder copy begins with 0xB8 (the cache written out); the run
// then opens the disk again, presents the area (0xBF), in the second family
// opens it again and polls it, closes it for the shell's copy and opens it
// once more afterwards. A code image is started (0xA4) right after its last
// part went (0xA3), and the disk is waited for.
enum class Step {
  kRunOpen,      // the run's first open of its disk
  kScanStarted,  // the scan image started
  kCodeStarted,  // the last image before the disk stage started
  kFirstOpen,    // the folder copy's first open
  kAreaSwitch,   // the area switch
  kSecondOpen,   // the open after the area switch, before the ready polls
  kShellOpen,    // the shell's open of the drive for its copy
  kShellWrite,   // the shell's first WRITE(10)
  kLastOpen,     // the open after the copy went
};

const char* Name(Step s) {
  switch (s) {
    case Step::kRunOpen:
      return "run's open";
    case Step::kScanStarted:
      return "scan image started";
    case Step::kCodeStarted:
      return "code image started";
    case Step::kFirstOpen:
      return "copy's first open";
    case Step::kAreaSwitch:
      return "area switch";
    case Step::kSecondOpen:
      return "open after the switch";
    case Step::kShellOpen:
      return "shell's open";
    case Step::kShellWrite:
      return "shell's first write";
    case Step::kLastOpen:
      return "copy's last open";
  }
  return "";
}

size_t FindStep(const std::vector<Event>& ev, Step step) {
  const size_t n = ev.size();
  auto first = [&](size_t from, size_t to, const std::function<bool(const Event&)>& is) {
    for (size_t i = from; i < to && i < n; ++i)
      if (is(ev[i])) return i;
    return kNever;
  };
  auto runOpen = [](const Event& e) { return e.open && !e.shell; };
  size_t shellFirst = first(0, n, [](const Event& e) { return e.shell; });
  size_t shellLast = kNever;
  for (size_t i = 0; i < n; ++i)
    if (ev[i].shell) shellLast = i;
  if (shellFirst == kNever) return kNever;
  size_t copyStart = kNever;
  for (size_t i = 0; i < shellFirst; ++i)
    if (!ev[i].open && ev[i].op == 0xB8) copyStart = i;
  if (copyStart == kNever) return kNever;
  const size_t firstOpen = first(copyStart, shellFirst, runOpen);
  const size_t areaSwitch =
      firstOpen == kNever
          ? kNever
          : first(firstOpen, shellFirst, [](const Event& e) { return !e.open && e.op == 0xBF; });
  auto started = [&](size_t i) { return i > 0 && ev[i].op == 0xA4 && ev[i - 1].op == 0xA3; };
  switch (step) {
    case Step::kRunOpen:
      return first(0, n, runOpen);
    case Step::kScanStarted:
      for (size_t i = 0; i < copyStart; ++i)
        if (started(i)) return i;
      return kNever;
    case Step::kCodeStarted:
      for (size_t i = copyStart; i-- > 0;)
        if (started(i)) return i;
      return kNever;
    case Step::kFirstOpen:
      return firstOpen;
    case Step::kAreaSwitch:
      return areaSwitch;
    case Step::kSecondOpen:
      return areaSwitch == kNever ? kNever : first(areaSwitch, shellFirst, runOpen);
    case Step::kShellOpen:
      return first(shellFirst, n, [](const Event& e) { return e.shell && e.open; });
    case Step::kShellWrite:
      return first(shellFirst, n, [](const Event& e) { return e.shell && e.op == 0x2A; });
    case Step::kLastOpen:
      return first(shellLast, n, runOpen);
  }
  return kNever;
}

class RunStop : public ::testing::Test {
 protected:
  RunStop() {
    CBusinessLogic::SetMainWindow(&rig.Sink());
    outside::WriteFile(fs::path(rig.Rig().Root()) / "FILES1" / "A.TXT", outside::Pattern(3000, 5));
    outside::WriteFile(fs::path(rig.Rig().Root()) / "FILES1" / "B.TXT", outside::Pattern(700, 6));
    rig.Setting("USER_CONFIG", "PART1_FILE_CHECK", "1");
    rig.Setting("USER_CONFIG", "PART1_FILE_PATH", "FILES1");
  }
  ~RunStop() override { CBusinessLogic::SetMainWindow(nullptr); }

  // Controller type of the family: 9 (KR3302, second family) or 3 (KR3302,
  // first family).
  static uint32_t TypeOf(int family) { return family == 1 ? 3 : 9; }
  // The first family's settings, as its own runs take them.
  void SetFamily(int family) {
    if (family == 1) {
      rig.Setting("USER_CONFIG", "SCAN_LEVEL", "0");
      rig.Setting("USER_CONFIG", "RESERVE_BAD_BLOCK_TABLE", "1");
      rig.Setting("USER_CONFIG", "CREATE_SN_TYPE", "1");
      rig.Setting("USER_CONFIG", "USB_SN_FIXED", "FIRSTFAMILY00026");
    }
  }

  struct Outcome {
    std::vector<int32_t> results;
    std::vector<Event> events;
    bool stopped = false;
    size_t eventsAtStop = 0;
    uint64_t waitedAfterStop = 0;
    platform::DiskHandle hDevice = 0;
    bool running = false;
  };
  // A fresh disk of the family produced as its worker runs it, stopped
  // after event stopAfter; the disk taken off the bench again.
  Outcome Run(int family, size_t stopAfter) {
    Outcome o;
    const int d = rig.AddDisk(TypeOf(family), 0);
    const int slot = rig.Detect(d);
    EXPECT_GE(slot, 0);
    if (slot < 0) return o;
    PortRecord* r = &rig.ports[slot];
    auto logic = std::make_unique<CBusinessLogic>();
    rig.Sink().Clear();
    {
      Stopper stopper(rig.Bench(), d, r, stopAfter);
      SetPortRunning(*r, true);
      LiveWorkers::Started(r);
      if (family == 1) {
        logic->RunNonPB(r);
      } else {
        logic->RunPB(r);
      }
      LiveWorkers::Ended(r);
      o.events = stopper.events;
      o.stopped = stopper.stopped;
      o.eventsAtStop = stopper.eventsAtStop;
      o.waitedAfterStop = stopper.waitedAfterStop;
    }
    for (const RecordedPortMessage& m : rig.Sink().Messages())
      if (m.msg == WM_PORT_RESULT) o.results.push_back(m.result);
    o.hDevice = r->hDevice;
    o.running = IsPortRunning(*r);
    EXPECT_EQ(rig.Bench().Disks().OpenCount(), 0u);
    rig.Discard(d);
    return o;
  }

  ProductionRig rig;
};

TEST_F(RunStop, AtEachStepNothingMoreReachesTheDiskAndTheResultComesAtOnce) {
  for (int family : {2, 1}) {
    SetFamily(family);
    const Outcome whole = Run(family, kNever);
    ASSERT_EQ(whole.results, std::vector<int32_t>{4000}) << "family " << family;
    for (Step step : {Step::kRunOpen, Step::kScanStarted, Step::kCodeStarted, Step::kFirstOpen,
                      Step::kAreaSwitch, Step::kSecondOpen, Step::kShellOpen, Step::kShellWrite,
                      Step::kLastOpen}) {
      SCOPED_TRACE("family " + std::to_string(family) + ", " + Name(step));
      const size_t at = FindStep(whole.events, step);
      // The first family presents the area and closes the disk for the copy
      // without opening it in between.
      if (family == 1 && step == Step::kSecondOpen) {
        EXPECT_EQ(at, kNever);
        continue;
      }
      ASSERT_NE(at, kNever) << "the step never came";
      const Outcome o = Run(family, at);
      ASSERT_TRUE(o.stopped);
      // The same disk and settings, the same run up to the Stop.
      ASSERT_GE(o.events.size(), at + 1);
      EXPECT_EQ(o.events[at].open, whole.events[at].open);
      EXPECT_EQ(o.events[at].op, whole.events[at].op);
      ASSERT_EQ(o.results.size(), 1u);
      EXPECT_NE(o.results[0], 4000);
      EXPECT_EQ(o.events.size(), o.eventsAtStop) << "the disk was reached after the Stop";
      // The slot shows the result within a second of the Stop.
      EXPECT_LT(o.waitedAfterStop, 1000u);
      EXPECT_EQ(o.hDevice, 0);
      EXPECT_FALSE(o.running);
    }
  }
}

}  // namespace
