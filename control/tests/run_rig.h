#pragma once
// A rig for production runs without a real production: scripted disks that
// count their opens, port records of placed disks, a private program folder
// and a window that notes each slot's state when its result arrives.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "control/businesslogic.h"
#include "control/liveworkers.h"
#include "control/workerthread.h"
#include "device/diskidentity.h"
#include "device/portmessages.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/scripteddisks.h"

namespace runtest {

namespace fs = std::filesystem;

// Scripted disks E..X (slots 0..19) and physical drives 0..19 whose opens
// are counted by the key they name.
class CountingDisks : public platform::ScriptedDisks {
 public:
  CountingDisks() {
    for (int i = 0; i < kSlotCount; ++i) {
      AddLetter(static_cast<char>('E' + i));
      AddPhysical(i);
    }
  }
  platform::DiskHandle OpenLetter(char letter) override {
    return Note(letter, ScriptedDisks::OpenLetter(letter));
  }
  platform::DiskHandle OpenPhysical(int number) override {
    return Note(number, ScriptedDisks::OpenPhysical(number));
  }
  int Opens(int key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = opens_.find(key);
    return it == opens_.end() ? 0 : it->second;
  }
  // The last handle opened on the key; kNoDisk when none was.
  platform::DiskHandle LastHandle(int key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = last_.find(key);
    return it == last_.end() ? platform::kNoDisk : it->second;
  }

 private:
  platform::DiskHandle Note(int key, platform::DiskHandle h) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++opens_[key];
    last_[key] = h;
    return h;
  }
  mutable std::mutex mutex_;
  std::map<int, int> opens_;
  std::map<int, platform::DiskHandle> last_;
};

// What the window saw of a slot when its result came.
struct ResultSeen {
  int slot = -1;
  int32_t result = 0;
  bool running = true;
  platform::DiskHandle hDevice = platform::kNoDisk;
  int32_t serialCounter = 0;
  uint32_t hasLastInfo = 0;
  bool handleOpen = true;  // the last handle opened on the slot's disk is still open
};

// The window: every message recorded; a result also notes the slot's state.
class RunWindow : public PortMessageSink {
 public:
  RunWindow(PortRecord* ports, CountingDisks& disks) : ports_(ports), disks_(disks) {}
  intptr_t Send(uint32_t msg, uintptr_t wParam, intptr_t lParam) override {
    messages.Send(msg, wParam, lParam);
    if (msg != WM_PORT_RESULT) return 0;
    const auto* r = reinterpret_cast<const PortResult*>(wParam);
    const PortRecord& port = ports_[r->slot];
    ResultSeen seen;
    seen.slot = r->slot;
    seen.result = r->result;
    seen.running = IsPortRunning(port);
    seen.hDevice = port.hDevice;
    seen.serialCounter = port.serialCounter;
    seen.hasLastInfo = port.hasLastInfo;
    seen.handleOpen = disks_.IsOpen(disks_.LastHandle(port.driveLetter));
    std::lock_guard<std::mutex> lock(mutex_);
    results_.push_back(seen);
    return 0;
  }
  std::vector<ResultSeen> Results() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return results_;
  }
  std::vector<ResultSeen> ResultsOf(int slot) const {
    std::vector<ResultSeen> out;
    for (const ResultSeen& r : Results())
      if (r.slot == slot) out.push_back(r);
    return out;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    results_.clear();
    messages.Clear();
  }

  RecordingPortSink messages;

 private:
  PortRecord* ports_;
  CountingDisks& disks_;
  mutable std::mutex mutex_;
  std::vector<ResultSeen> results_;
};

// Waits until no worker is alive on slots 0..19 of ports; false after the
// given time.
inline bool WaitWorkersEnded(const PortRecord* ports, int seconds = 60) {
  for (int n = 0; n < seconds * 100; ++n) {
    bool alive = false;
    for (int i = 0; i < kSlotCount; ++i) alive = alive || LiveWorkers::IsAlive(&ports[i]);
    if (!alive) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class RunRig {
 public:
  RunRig() : scoped_(disks), window(ports, disks) {
    platform::SetWaitScale(0);
    root_ = (fs::temp_directory_path() / ("dupler_run_" + std::to_string(std::random_device{}())))
                .string() +
            "/";
    fs::create_directories(root_ + "CFG");
    platform::Paths::SetProgramDir(root_);
    InitPortRecords(ports);
    for (int i = 0; i < kSlotCount; ++i) Place(i);
    CBusinessLogic::SetMainWindow(&window);
  }
  ~RunRig() {
    CBusinessLogic::SetMainWindow(nullptr);
    platform::Paths::SetProgramDir("");
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // A disk placed in slot i as detection leaves it: ready, its letter, no
  // device open.
  void Place(int i) {
    PortRecord& r = ports[i];
    r.occupied = 1;
    r.ready = 1;
    r.present = 1;
    r.driveLetter = static_cast<char>('E' + i);
    r.hDevice = platform::kNoDisk;
    r.controllerType = 4;
    r.controllerFamily = 1;
    r.cellGroup = 0;
    r.eccCnt = 4;
    r.eccMode = 3;
    NoteDiskIdentity(&r, r.driveLetter);
  }
  static int KeyOf(int i) { return 'E' + i; }

  bool WaitAllEnded() { return WaitWorkersEnded(ports); }

  CountingDisks disks;
  platform::ScriptedDrives drives{disks};

 private:
  platform::ScopedDisks scoped_;
  std::string root_;

 public:  // after the two above, which they need built first
  PortRecord ports[kPortRecordCount];
  RunWindow window;
};

}  // namespace runtest
