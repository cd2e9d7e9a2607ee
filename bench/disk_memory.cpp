// The memory a produced 64 GiB disk takes in the emulator: a whole default
// production (the shipped settings: format mode 0, one FAT32 area) of a disk
// of four chips (4 x 8192 blocks of 256 pages of 16 sectors) with an instant
// clock, and of twenty such disks at once, each from its own worker thread as
// the program runs them. Each run happens in a child process, so that
// getrusage's peak resident memory is that of the run.
//
// Reported: the bytes the disks hold (the sectors written to them and not
// erased since) against what their stores take for them, and what the
// process grew by during the productions (getrusage's peak resident memory
// after, less before).
// Targets: a store at most 1.1 x the bytes it holds plus 1 MB; the process
// at most 1.1 x the bytes held plus 40 MB a disk (its worker's scan tables
// and buffers, the NAND state of the emulated disk), so twenty 64 GiB disks
// are produced on a machine of 24 GB with room to spare.
#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "bench/measure.h"
#include "bench/productionrecord.h"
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

constexpr uint32_t kChips = 4, kBlocks = 8192, kPages = 256, kSpp = 16;
constexpr double kFixedMbPerDisk = 40;  // a worker and the NAND state of its disk
constexpr double kStoreFixedMb = 1;     // a store's indexes

using benchmeasure::InstantClock;

class NullSink : public PortMessageSink {
 public:
  intptr_t Send(uint32_t, uintptr_t, intptr_t) override { return 0; }
};

struct Result {
  bool ok = false;
  double grewMb = 0;
  double heldMb = 0;   // sectors the disks hold, in MB
  double storeMb = 0;  // what their stores take for them, in MB
};

// Produces `disks` 64 GiB disks at once; run in a child process.
bool ProduceDisks(int disks, Result* out) {
  InstantClock clock;
  platform::SetClock(&clock);
  platform::SetWaitScale(0);
  emulator::Bench bench;
  std::vector<int> ids;
  for (int i = 0; i < disks; ++i) {
    const int hub = bench.AddRootHub(1);
    emulator::DiskConfig c =
        benchmeasure::ProductionDisk("64GiB-" + std::to_string(i), kChips, kBlocks, kPages, kSpp);
    c.seed = uint32_t(i + 1);
    const int d = bench.AddDisk(c);
    bench.Plug(d, hub, 1);
    ids.push_back(d);
  }
  platform::UseBench(bench);
  const double before = benchmeasure::PeakResidentMb();
  std::vector<int> results(ids.size(), 0);
  std::vector<std::thread> workers;
  for (size_t i = 0; i < ids.size(); ++i)
    workers.emplace_back([&, i] {
      auto ports = std::make_unique<PortRecord[]>(kPortRecordCount);
      benchmeasure::FillProductionRecord(ports.get(), bench.LetterOf(ids[i]), kChips, kBlocks,
                                         kPages, kSpp);
      PortRecord& r = ports[0];
      auto flow = std::make_unique<COpDisk_PB>();
      CIniFile settings("CFG\\Config.ini");
      NullSink window;
      r.hDevice = flow->OpenDevice(r.driveLetter);
      results[i] = flow->Produce(&window, &r, &settings);
      flow->CloseDevice(r.hDevice);
    });
  for (auto& w : workers) w.join();
  out->grewMb = benchmeasure::PeakResidentMb() - before;
  uint64_t sectors = 0, store = 0;
  for (int d : ids) {
    sectors += bench.Disk(d)->StoredSectors();
    store += bench.Disk(d)->StoreBytes();
  }
  out->heldMb = double(sectors) * 512 / (1024.0 * 1024.0);
  out->storeMb = double(store) / (1024.0 * 1024.0);
  platform::UseSystem();
  for (int r : results)
    if (r != 4000) return false;
  return true;
}

void BM_Produced64GiBDisksMemory(benchmark::State& state) {
  if (!std::filesystem::exists(platform::Paths::Resolve("CFG\\KR3302\\PB\\PNORPAGES\\SCAN.BIN"))) {
    state.SkipWithError("firmware images not built (build the dupler_runtime target)");
    return;
  }
  const int disks = int(state.range(0));
  Result result;
  for (auto _ : state) {
    // The child's result comes back through a pipe of fixed records: the
    // figures ride in the child's own report.
    int fds[2];
    if (pipe(fds) != 0) {
      state.SkipWithError("no pipe");
      return;
    }
    const benchmeasure::ChildRun run = benchmeasure::RunInChild([&] {
      Result mine;
      const bool ok = ProduceDisks(disks, &mine);
      mine.ok = ok;
      const ssize_t n = write(fds[1], &mine, sizeof mine);
      return ok && n == ssize_t(sizeof mine);
    });
    close(fds[1]);
    const ssize_t n = read(fds[0], &result, sizeof result);
    close(fds[0]);
    if (!run.ok || n != ssize_t(sizeof result) || !result.ok) {
      state.SkipWithError("a production failed");
      return;
    }
    state.SetIterationTime(run.seconds);
  }
  state.counters["disks"] = disks;
  state.counters["grew_mb"] = result.grewMb;
  state.counters["held_mb"] = result.heldMb;
  state.counters["store_mb"] = result.storeMb;
  benchmeasure::Targets targets;
  targets.AtMost("disk store", result.storeMb, 1.1 * result.heldMb + kStoreFixedMb * disks, "MB",
                 "(1.1 x the bytes held + 1 MB a disk)");
  targets.AtMost("process grew", result.grewMb, 1.1 * result.heldMb + kFixedMbPerDisk * disks, "MB",
                 "(1.1 x the bytes held + 40 MB a disk)");
  targets.Report(state);
}
// Arg: disks produced at once.
BENCHMARK(BM_Produced64GiBDisksMemory)
    ->Arg(1)
    ->Arg(20)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
