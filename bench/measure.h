#pragma once
// What the benchmarks measure beside Google Benchmark's own timers: peak
// resident memory by getrusage, the CPU time of the calling thread, and the
// target each figure is held to, printed beside it.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "platform/clock.h"
#include "platform/rawdisks.h"

namespace benchmeasure {

// Sleeps return at once: the modelled NAND and bus times, and the host's
// fixed waits, are counted, never waited.
class InstantClock : public platform::Clock {
 public:
  uint32_t TickMs() override { return 0; }
  void SleepMs(uint32_t) override {}
};

// Peak resident memory of this process so far, in MB.
inline double PeakResidentMb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KB
}

// CPU time of the calling thread, in microseconds.
inline double ThreadCpuUs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// The raw disks of the platform with the CPU time each thread spends inside
// them (the emulator's work) counted apart, so that a benchmark can tell the
// host's CPU time from the device model's. Put it over the disks in use
// (platform::SetDisks(&timed)) and take it off before they go.
class TimedDisks : public platform::RawDisks {
 public:
  explicit TimedDisks(platform::RawDisks& inner) : inner_(inner) {
    // Reading the thread's CPU clock costs time of its own: half of each pair
    // of readings lands inside, half outside. Measured once, taken off below.
    const double t0 = ThreadCpuUs();
    for (int i = 0; i < 1000; ++i) ThreadCpuUs();
    clockUs_ = (ThreadCpuUs() - t0) / 1001;
  }
  // CPU time this thread spent inside the disks so far, in microseconds.
  static double& InsideUs() {
    thread_local double us = 0;
    return us;
  }
  // The clock readings' own cost for `commands` commands, the part that lands
  // on the caller's side.
  double ClockCostUs(double commands) const { return commands * clockUs_; }

  platform::DiskHandle OpenLetter(char letter) override { return inner_.OpenLetter(letter); }
  platform::DiskHandle OpenPhysical(int number) override { return inner_.OpenPhysical(number); }
  void Close(platform::DiskHandle h) override { inner_.Close(h); }
  void Cancel(platform::DiskHandle h) override { inner_.Cancel(h); }
  bool SendCdb(platform::DiskHandle h, const uint8_t* cdb, uint32_t cdbLen, uint8_t dir,
               uint8_t* data, uint32_t dataLen, uint32_t timeoutMs,
               uint8_t sense[platform::kSenseBytes]) override {
    const double t0 = ThreadCpuUs();
    const bool ok = inner_.SendCdb(h, cdb, cdbLen, dir, data, dataLen, timeoutMs, sense);
    InsideUs() += ThreadCpuUs() - t0 - clockUs_;
    return ok;
  }

 private:
  platform::RawDisks& inner_;
  double clockUs_ = 0;
};

// Runs work in a child process of its own, so that getrusage's peak belongs
// to that work alone (plus the few MB of a bare benchmark process). The child
// reports its peak resident memory in MB and whether work succeeded.
struct ChildRun {
  bool ok = false;
  double peakMb = 0;
  double seconds = 0;  // wall time of the work itself
};
inline ChildRun RunInChild(const std::function<bool()>& work) {
  ChildRun result;
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return result;
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    close(pipeFds[0]);
    close(pipeFds[1]);
    return result;
  }
  if (pid == 0) {
    close(pipeFds[0]);
    timespec t0{}, t1{};
    clock_gettime(CLOCK_MONOTONIC, &t0);
    ChildRun mine;
    mine.ok = work();
    clock_gettime(CLOCK_MONOTONIC, &t1);
    mine.seconds = static_cast<double>(t1.tv_sec - t0.tv_sec) +
                   static_cast<double>(t1.tv_nsec - t0.tv_nsec) / 1e9;
    mine.peakMb = PeakResidentMb();
    const ssize_t sent = write(pipeFds[1], &mine, sizeof mine);
    _exit(sent == static_cast<ssize_t>(sizeof mine) ? 0 : 1);
  }
  close(pipeFds[1]);
  ChildRun got;
  const ssize_t n = read(pipeFds[0], &got, sizeof got);
  close(pipeFds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (n == static_cast<ssize_t>(sizeof got) && WIFEXITED(status) && WEXITSTATUS(status) == 0)
    result = got;
  return result;
}

// "name: figure unit, target <= limit unit" (and "MISSED" when it is not met),
// printed beside the benchmark's row; several are joined with "; ".
class Targets {
 public:
  // Lower is better: met when figure <= limit.
  void AtMost(const std::string& name, double figure, double limit, const std::string& unit,
              const std::string& note = "") {
    Add(name, figure, "<=", limit, unit, note, figure <= limit);
  }
  // Higher is better: met when figure >= limit.
  void AtLeast(const std::string& name, double figure, double limit, const std::string& unit,
               const std::string& note = "") {
    Add(name, figure, ">=", limit, unit, note, figure >= limit);
  }
  void Report(benchmark::State& state) const { state.SetLabel(text_); }

 private:
  void Add(const std::string& name, double figure, const char* op, double limit,
           const std::string& unit, const std::string& note, bool met) {
    char line[256];
    std::snprintf(line, sizeof line, "%s: %.3g %s, target %s %.3g %s%s%s%s", name.c_str(), figure,
                  unit.c_str(), op, limit, unit.c_str(), note.empty() ? "" : " ", note.c_str(),
                  met ? "" : " MISSED");
    if (!text_.empty()) text_ += "; ";
    text_ += line;
  }
  std::string text_;
};

}  // namespace benchmeasure
