// A whole default production (the shipped settings: format mode 0, one FAT32
// area) of a 16 GB disk of two chips (2 x 8192 blocks of 128 pages of 16
// sectors) on the emulated bench with the USB bus model on and an instant
// clock: the modelled bus and NAND time is booked, never waited, and so are
// the flow's own fixed waits. Reported: the CPU time the host spends (the
// worker thread's time less the time inside the emulator) against the bus
// time the model books for the commands the host sends.
//
// Target: host CPU at most 2 % of the bus time, so that twenty ports'
// productions are held up by the USB bus and the flash, never by the host.
#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <memory>

#include "bench/measure.h"
#include "bench/productionrecord.h"
#include "device/diskidentity.h"
#include "device/inifile.h"
#include "device/portmessages.h"
#include "device/portrecord.h"
#include "emulator/bench.h"
#include "emulator/usebench.h"
#include "emulator/virtualdisk.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "production/opdisk_pb.h"

namespace {

constexpr uint32_t kChips = 2, kBlocks = 8192, kPages = 128, kSpp = 16;

using benchmeasure::InstantClock;
using benchmeasure::ThreadCpuUs;
using benchmeasure::TimedDisks;

class NullSink : public PortMessageSink {
 public:
  intptr_t Send(uint32_t, uintptr_t, intptr_t) override { return 0; }
};

void BM_DefaultProduction16GbTwoChips(benchmark::State& state) {
  if (!std::filesystem::exists(platform::Paths::Resolve("CFG\\KR3302\\PB\\PNORPAGES\\SCAN.BIN"))) {
    state.SkipWithError("firmware images not built (build the dupler_runtime target)");
    return;
  }
  InstantClock clock;
  platform::SetClock(&clock);
  platform::SetWaitScale(0);
  double hostUs = 0, emulatorUs = 0, busUs = 0, nandUs = 0, commands = 0;
  for (auto _ : state) {
    state.PauseTiming();
    emulator::Bench bench;
    emulator::DiskConfig c = benchmeasure::ProductionDisk("16GB", kChips, kBlocks, kPages, kSpp);
    c.realTiming = true;
    const int disk = bench.AddDisk(c);
    bench.Plug(disk, bench.AddRootHub(4), 1);
    platform::UseBench(bench);
    TimedDisks timed(platform::Disks());
    platform::SetDisks(&timed);
    auto ports = std::make_unique<PortRecord[]>(kPortRecordCount);
    benchmeasure::FillProductionRecord(ports.get(), bench.LetterOf(disk), kChips, kBlocks, kPages,
                                       kSpp);
    PortRecord& r = ports[0];
    auto flow = std::make_unique<COpDisk_PB>();
    CIniFile settings("CFG\\Config.ini");
    NullSink window;
    state.ResumeTiming();

    const double cpu0 = ThreadCpuUs(), inside0 = TimedDisks::InsideUs();
    r.hDevice = flow->OpenDevice(r.driveLetter);
    const int result = flow->Produce(&window, &r, &settings);
    flow->CloseDevice(r.hDevice);
    const double cpuUs = ThreadCpuUs() - cpu0;

    state.PauseTiming();
    const emulator::DiskStats stats = bench.Disk(disk)->Stats();
    const double inside = TimedDisks::InsideUs() - inside0;
    hostUs += cpuUs - inside - timed.ClockCostUs(double(stats.commands));
    emulatorUs += inside;
    busUs += double(bench.BusMicros(disk));
    nandUs += double(stats.nandBusyUs);
    commands += double(stats.commands);
    platform::SetDisks(nullptr);
    platform::UseSystem();
    if (result != 4000) state.SkipWithError("the production failed");
    state.ResumeTiming();
  }
  platform::SetClock(nullptr);
  platform::SetWaitScale(1.0);
  const double n = double(state.iterations());
  if (n == 0 || busUs == 0) return;
  state.counters["host_cpu_ms"] = hostUs / 1e3 / n;
  state.counters["emulator_cpu_ms"] = emulatorUs / 1e3 / n;
  state.counters["bus_ms"] = busUs / 1e3 / n;
  state.counters["nand_ms"] = nandUs / 1e3 / n;
  state.counters["commands"] = commands / n;
  benchmeasure::Targets targets;
  targets.AtMost("host time", 100 * hostUs / busUs, 2, "% of the bus time");
  targets.Report(state);
}
BENCHMARK(BM_DefaultProduction16GbTwoChips)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
