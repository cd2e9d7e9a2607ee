// The bench's real timing: how close the wall time of disks that wait out
// their modelled bus and NAND time comes to that modelled time.
//
// - One disk alone, a scan-image download and a scan of 16 blocks, at wait
//   scales 0.05 and 1: wall time against the disk's modelled time (turnaround,
//   bytes and NAND, scaled). Target: at most 1.03 x, so a demo at any scale
//   shows the device's own pace.
// - Twenty disks on two hubs of ten (each hub on a root hub of its own), each
//   reading its RAM 200 times, all at once at wait scale 1: wall time against
//   the bound of the bus rule (emulator/README.md): no disk is done before its
//   own turnarounds, bytes and NAND time, and no link before the bytes of all
//   the disks it carries (the median of five runs, so that one run the
//   machine's load held up does not decide).
//   - Single sectors, where the turnarounds decide: at most 1.1 x the bound.
//     (Were the turnaround booked on the links, a hub of ten would take ten
//     times the bound.)
//   - 4 KiB and 8 KiB, where the hub links decide: at most 1.05 x the bound,
//     so that the pieces the links are shared in leave them no idle time.
//
// The machine's load counts here: the figures are wall time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "bench/measure.h"
#include "bench/scanworkload.h"
#include "emulator/bench.h"
#include "emulator/usebench.h"
#include "emulator/virtualdisk.h"
#include "platform/clock.h"

namespace {

double NowSeconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void BM_OneDiskKeepsItsSchedule(benchmark::State& state) {
  const double scale = double(state.range(0)) / 100;
  platform::SetClock(nullptr);
  platform::SetWaitScale(scale);
  emulator::Bench bench;
  const int disk = bench.AddDisk(scanworkload::Disk(2));
  bench.Plug(disk, bench.AddRootHub(4), 1);
  platform::UseBench(bench);
  CVH128CMD_PB cmd;
  const CVH128CMD_PB::Handle h = cmd.OpenDrive(static_cast<int8_t>(bench.LetterOf(disk)));
  std::vector<uint8_t> image = scanworkload::Image();
  double wall = 0, modelled = 0;
  for (auto _ : state) {
    const uint64_t bus0 = bench.BusMicros(disk), nand0 = bench.Disk(disk)->Stats().nandBusyUs;
    const double t0 = NowSeconds();
    if (!scanworkload::DownloadAndScan(cmd, h, image)) {
      state.SkipWithError("a command failed");
      break;
    }
    wall += NowSeconds() - t0;
    modelled +=
        double(bench.BusMicros(disk) - bus0 + bench.Disk(disk)->Stats().nandBusyUs - nand0) / 1e6 *
        scale;
  }
  cmd.CloseDrive(h);
  platform::UseSystem();
  platform::SetWaitScale(0);
  if (modelled == 0) return;
  state.counters["wall_ms"] = wall * 1e3 / double(state.iterations());
  state.counters["modelled_ms"] = modelled * 1e3 / double(state.iterations());
  benchmeasure::Targets targets;
  targets.AtMost("wall time", 100 * wall / modelled, 103, "% of the modelled time");
  targets.Report(state);
}
// Arg: the wait scale in hundredths.
BENCHMARK(BM_OneDiskKeepsItsSchedule)->Arg(5)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneDiskKeepsItsSchedule)->Arg(100)->Iterations(3)->Unit(benchmark::kMillisecond);

constexpr int kHubs = 2, kPerHub = 10, kReads = 200;

// Reads of `sectors` sectors of a disk's RAM, where an image was downloaded.
bool ReadRam(CVH128CMD_PB::Handle h, uint8_t sectors) {
  std::vector<uint8_t> cdb(12, 0);
  cdb[0] = 0xA3;
  cdb[7] = sectors;
  std::vector<uint8_t> data(size_t(sectors) * 512);
  for (int i = 0; i < kReads; ++i)
    if (!scanworkload::Raw(h, cdb, platform::kDataIn, data.data(), uint32_t(data.size())))
      return false;
  return true;
}

// Wall time of twenty disks reading their RAM all at once, against the bus
// rule's bound; target in percent of the bound.
void TwentyDisksOnTwoHubs(benchmark::State& state, uint8_t sectors, double targetPercent) {
  platform::SetClock(nullptr);
  platform::SetWaitScale(1);
  emulator::Bench bench;
  std::vector<int> disks;
  std::vector<std::vector<int>> onHub(kHubs);
  for (int k = 0; k < kHubs; ++k) {
    const int hub = bench.AddHub(10, bench.AddRootHub(1), 1);
    for (int p = 1; p <= kPerHub; ++p) {
      const int d = bench.AddDisk(scanworkload::Disk(int(disks.size())));
      bench.Plug(d, hub, p);
      disks.push_back(d);
      onHub[k].push_back(d);
    }
  }
  platform::UseBench(bench);
  double wall = 0, bound = 0;
  // Per run: the median is the figure, a run hit by the machine's load aside.
  std::vector<double> ratios;
  bool failed = false;
  for (auto _ : state) {
    std::vector<uint64_t> bus0, link0, nand0;
    std::atomic<int> ready{0};
    std::atomic<bool> go{false}, ok{true};
    std::vector<std::thread> threads;
    for (int d : disks)
      threads.emplace_back([&, d] {
        CVH128CMD_PB cmd;
        const CVH128CMD_PB::Handle h = cmd.OpenDrive(static_cast<int8_t>(bench.LetterOf(d)));
        std::vector<uint8_t> image = scanworkload::Image();
        if (!scanworkload::Download(h, image)) ok = false;
        ++ready;
        while (!go) std::this_thread::yield();
        if (!ReadRam(h, sectors)) ok = false;
        cmd.CloseDrive(h);
      });
    while (ready < int(disks.size())) std::this_thread::yield();
    for (int d : disks) {
      bus0.push_back(bench.BusMicros(d));
      link0.push_back(bench.LinkMicros(d));
      nand0.push_back(bench.Disk(d)->Stats().nandBusyUs);
    }
    const double t0 = NowSeconds();
    go = true;
    for (auto& t : threads) t.join();
    const double runWall = NowSeconds() - t0;
    wall += runWall;
    if (!ok) {
      failed = true;
      state.SkipWithError("a command failed");
      break;
    }
    // The bound of the rule: each disk's own time, each link's bytes.
    double most = 0;
    for (size_t i = 0; i < disks.size(); ++i) {
      const int d = disks[i];
      most = std::max(most, double(bench.BusMicros(d) - bus0[i] +
                                   bench.Disk(d)->Stats().nandBusyUs - nand0[i]));
    }
    for (const auto& hub : onHub) {
      double bytes = 0;
      for (int d : hub) {
        const size_t i = size_t(std::find(disks.begin(), disks.end(), d) - disks.begin());
        bytes += double(bench.LinkMicros(d) - link0[i]);
      }
      most = std::max(most, bytes);
    }
    bound += most / 1e6;
    ratios.push_back(runWall / (most / 1e6));
  }
  platform::UseSystem();
  platform::SetWaitScale(0);
  if (failed || bound == 0) return;
  state.counters["wall_ms"] = wall * 1e3 / double(state.iterations());
  state.counters["bound_ms"] = bound * 1e3 / double(state.iterations());
  benchmeasure::Targets targets;
  std::sort(ratios.begin(), ratios.end());
  targets.AtMost("wall time", 100 * ratios[ratios.size() / 2], targetPercent,
                 "% of the bus rule's bound", "(median of the runs)");
  targets.Report(state);
}

void BM_TwentyDisksOnTwoHubs(benchmark::State& state) { TwentyDisksOnTwoHubs(state, 1, 110); }
BENCHMARK(BM_TwentyDisksOnTwoHubs)->Iterations(5)->Unit(benchmark::kMillisecond);

// Arg: KiB per read.
void BM_TwentyDisksOnTwoHubsLargeReads(benchmark::State& state) {
  TwentyDisksOnTwoHubs(state, uint8_t(state.range(0) * 2), 105);
}
BENCHMARK(BM_TwentyDisksOnTwoHubsLargeReads)
    ->Arg(4)
    ->Arg(8)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

}  // namespace
