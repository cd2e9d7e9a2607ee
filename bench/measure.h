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

namespace benchmeasure {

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
