// Host cost of the page-model test on a 2-chip MLC disk (2 x 2048 blocks of
// 128 pages, 8 sectors per page, upper pages weak) on the emulated bench with
// instant answers: the model test of cell group 0 (seven models on 32 sample
// blocks, then the full scan), and the pre-test of cell group 2, whose
// disturb test reads back every earlier page after each program (O(pages^2)
// commands per block), then that group's model test. The cell-group-2 disk
// has 3 % of its blocks prone to program disturb; with its seed the first of
// them among the pre-test's blocks is the 15th of 16 (chip 1, block 258), so
// the pre-test reads back 14 blocks whole before the disturb sends it on to
// the model test (a disk without disturb chooses no model). The host's CPU
// time is the worker thread's time less the time spent inside the emulator;
// the bus time is what the bench's USB model books for the same commands.
//
// Target: host CPU at most 2 % of the bus time of the commands it sends, so
// that twenty ports' model tests never wait for the host (host_over_bus <= 0.02).
#include <benchmark/benchmark.h>
#include <time.h>

#include <filesystem>

#include "bench/measure.h"
#include "device/portmessages.h"
#include "emulator/bench.h"
#include "emulator/usebench.h"
#include "emulator/virtualdisk.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/rawdisks.h"
#include "scan/badtableimage_pb.h"

namespace {

constexpr uint32_t kChips = 2, kBlocks = 2048, kPages = 128, kSectors = 8;

uint64_t ThreadCpuNs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return uint64_t(t.tv_sec) * 1000000000u + uint64_t(t.tv_nsec);
}

// Forwards to the bench's disks and books the thread time spent there.
class TimedDisks : public platform::RawDisks {
 public:
  explicit TimedDisks(platform::RawDisks& inner) : inner_(inner) {}
  platform::DiskHandle OpenLetter(char letter) override { return inner_.OpenLetter(letter); }
  platform::DiskHandle OpenPhysical(int n) override { return inner_.OpenPhysical(n); }
  void Close(platform::DiskHandle h) override { inner_.Close(h); }
  void Cancel(platform::DiskHandle h) override { inner_.Cancel(h); }
  bool SendCdb(platform::DiskHandle h, const uint8_t* cdb, uint32_t cdbLen, uint8_t dir,
               uint8_t* data, uint32_t dataLen, uint32_t timeoutMs,
               uint8_t sense[platform::kSenseBytes]) override {
    const uint64_t t0 = ThreadCpuNs();
    const bool ok = inner_.SendCdb(h, cdb, cdbLen, dir, data, dataLen, timeoutMs, sense);
    deviceNs += ThreadCpuNs() - t0;
    return ok;
  }
  uint64_t deviceNs = 0;

 private:
  platform::RawDisks& inner_;
};

class NullSink : public PortMessageSink {
 public:
  intptr_t Send(uint32_t, uintptr_t, intptr_t) override { return 0; }
};

void ModelTest(benchmark::State& state, uint32_t cellGroup) {
  // The program folder of the build: model data and scan images are there.
  const std::string dir = platform::Paths::ProgramDir();
  if (!std::filesystem::exists(dir + "ENCRYPT/MD/MTDATA.bin")) {
    state.SkipWithError("model data not built (build the dupler_runtime target)");
    return;
  }
  platform::SetWaitScale(0);
  emulator::Bench bench;
  emulator::DiskConfig config;
  config.model = "KR3308";
  config.controllerType = 5;
  config.flashId = {0xEC, 0xD7, 0x55, 0xB6};
  config.chips = kChips;
  config.blocksPerChip = kBlocks;
  config.pagesPerBlock = kPages;
  config.sectorsPerPage = kSectors;
  config.cellGroup = cellGroup;
  config.errors.pairedPageWeakness = true;
  config.errors.pairedPageExtra = 20;
  config.errors.weakPagePermille = 5;
  if (cellGroup == 2) config.errors.programDisturbPermille = 30;  // seed 1: see above
  config.strictProtocol = true;
  const int disk = bench.AddDisk(config);
  bench.Plug(disk, bench.AddRootHub(4), 1);
  platform::UseBench(bench);
  TimedDisks timed(platform::Disks());
  platform::SetDisks(&timed);

  PortRecord port{};
  port.controllerType = 5;
  port.hDevice = platform::Disks().OpenLetter(bench.LetterOf(disk));
  port.sectorsPerPage = kSectors;
  port.sectorsPerPageCfg = kSectors;
  port.pageOfBlock = kPages;
  port.realPageOfBlock = kPages;
  port.blockOfChips = kBlocks;
  port.chipsNum = kChips;
  port.cellGroup = cellGroup;
  port.eccMode = 2;
  port.eccStep = 6;
  port.cycleTime = 1;
  NullSink sink;
  CBadTableImage_PB table;
  table.AllocTables(&port);
  if (table.LoadScanCode(&port, 0) != 0) state.SkipWithError("scan image not started");

  emulator::VirtualDisk* d = bench.Disk(disk);
  const uint64_t commands0 = d->Stats().commands, bus0 = bench.BusMicros(disk);
  uint64_t hostNs = 0;
  for (auto _ : state) {
    port.eccCnt = 8;
    port.pageModelId = -1;
    const uint64_t t0 = ThreadCpuNs(), device0 = timed.deviceNs;
    if (table.TestPageModels(&sink, &port) != 0 || port.pageModelId < 0)
      state.SkipWithError("no model chosen");
    hostNs += (ThreadCpuNs() - t0) - (timed.deviceNs - device0);
  }
  const double busUs = double(bench.BusMicros(disk) - bus0);
  const double n = double(state.iterations());
  state.counters["host_cpu_ms"] = double(hostNs) / 1e6 / n;
  state.counters["device_cpu_ms"] = double(timed.deviceNs) / 1e6 / n;
  state.counters["bus_ms"] = busUs / 1e3 / n;
  state.counters["commands"] = double(d->Stats().commands - commands0) / n;
  state.counters["host_over_bus"] = busUs > 0 ? double(hostNs) / 1e3 / busUs : 0;
  benchmeasure::Targets targets;
  targets.AtMost("host CPU", busUs > 0 ? 100 * double(hostNs) / 1e3 / busUs : 0, 2,
                 "% of the bus time");
  targets.Report(state);
  platform::SetDisks(nullptr);
  platform::UseSystem();
}

void BM_TestPageModelsMlc2Chips(benchmark::State& state) { ModelTest(state, 0); }
BENCHMARK(BM_TestPageModelsMlc2Chips)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_TestPageModelsCellGroup2PreTest(benchmark::State& state) { ModelTest(state, 2); }
BENCHMARK(BM_TestPageModelsCellGroup2PreTest)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
