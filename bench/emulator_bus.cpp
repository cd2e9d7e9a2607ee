// A bench of 20 virtual disks on three hubs with the USB bus model on and an
// instant clock (the modelled time is booked, never waited), each disk driven
// from its own thread through the host's command classes: a scan-image
// download and a scan of 16 blocks (B9, EC, erase, key, test program, results,
// closing erase). Reported per command: the CPU time the host spends against
// the bus time the model books for the command (USB overhead and bytes), and
// the CPU time the emulator spends against the time the modelled device takes
// (bus and NAND). Targets: host <= 2 % of the bus time, or 20 ports cannot
// keep up; emulator <= 10 % of the device time, or a bench cannot keep time.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/measure.h"
#include "bench/scanworkload.h"
#include "device/vh128cmd_pb.h"
#include "emulator/bench.h"
#include "emulator/usebench.h"
#include "emulator/virtualdisk.h"
#include "platform/clock.h"
#include "platform/rawdisks.h"

namespace {

constexpr int kDisks = 20;

using benchmeasure::InstantClock;
using benchmeasure::ThreadCpuUs;
using benchmeasure::TimedDisks;
using scanworkload::DownloadAndScan;

struct Rig {
  Rig() {
    platform::SetClock(&clock);
    platform::SetWaitScale(0);  // bus time booked on the hubs, never waited
    const int root = bench.AddRootHub(4);
    const int hubs[] = {bench.AddHub(7, root, 1), bench.AddHub(7, root, 2), bench.AddHub(10, root, 3)};
    for (int i = 0; i < kDisks; ++i)
      bench.Plug(bench.AddDisk(scanworkload::Disk(i)), hubs[i % 3], i / 3 + 1);
    platform::UseBench(bench);
    timed = std::make_unique<TimedDisks>(platform::Disks());
    platform::SetDisks(timed.get());
    image = scanworkload::Image();
  }
  ~Rig() {
    platform::UseSystem();
    platform::SetClock(nullptr);
  }
  InstantClock clock;
  emulator::Bench bench;
  std::unique_ptr<TimedDisks> timed;  // over the bench's disks
  std::vector<uint8_t> image;
};

Rig& TheRig() {
  static Rig rig;
  return rig;
}

void BM_TwentyDisksOnHubs(benchmark::State& state) {
  Rig& rig = TheRig();
  const int disk = state.thread_index();
  CVH128CMD_PB cmd;
  const CVH128CMD_PB::Handle h = cmd.OpenDrive(static_cast<int8_t>(rig.bench.LetterOf(disk)));
  std::vector<uint8_t> image = rig.image;
  emulator::VirtualDisk* d = rig.bench.Disk(disk);
  const emulator::DiskStats stats0 = d->Stats();
  const uint64_t bus0 = rig.bench.BusMicros(disk);
  const double cpu0 = ThreadCpuUs(), inside0 = TimedDisks::InsideUs();
  for (auto _ : state) {
    if (!DownloadAndScan(cmd, h, image)) {
      state.SkipWithError("a command failed");
      break;
    }
  }
  const double cpuUs = ThreadCpuUs() - cpu0;
  const double emulatorUs = TimedDisks::InsideUs() - inside0;
  const emulator::DiskStats stats = d->Stats();
  const double commands = double(stats.commands - stats0.commands);
  const double nandUs = double(stats.nandBusyUs - stats0.nandBusyUs);
  const double busUs = double(rig.bench.BusMicros(disk) - bus0);
  cmd.CloseDrive(h);
  if (commands == 0) return;
  const double hostUs = cpuUs - emulatorUs - rig.timed->ClockCostUs(commands);
  using C = benchmark::Counter;
  state.counters["host_cpu_us_per_cmd"] = C(hostUs / commands, C::kAvgThreads);
  state.counters["emulator_cpu_us_per_cmd"] = C(emulatorUs / commands, C::kAvgThreads);
  state.counters["bus_us_per_cmd"] = C(busUs / commands, C::kAvgThreads);
  state.counters["nand_us_per_cmd"] = C(nandUs / commands, C::kAvgThreads);
  state.counters["commands"] = C(commands, C::kIsRate);
  if (state.thread_index() == 0) {
    benchmeasure::Targets targets;
    // The figures of one port (each thread drives one).
    targets.AtMost("host time per command", 100 * hostUs / busUs, 2, "% of the bus time");
    targets.AtMost("emulator time per command", 100 * emulatorUs / (busUs + nandUs), 10,
                   "% of the device time (bus and NAND)");
    targets.Report(state);
  }
}
BENCHMARK(BM_TwentyDisksOnHubs)->Threads(kDisks)->UseRealTime()->MeasureProcessCPUTime();

}  // namespace
