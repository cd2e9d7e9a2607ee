// Host cost of scanning and deciding a 64 GB device (4 chips x 4096 blocks of
// 256 pages, 8 sectors per page): CPU time per block of the block scan and of
// the decisions that follow it against a device that answers at once, the
// same scan against the emulator with the host's and the emulator's CPU time
// told apart, and the peak memory of one worker's scan.
//
// Targets: the host's CPU time per block <= 2 % of the bus time of the block's
// commands (every command costs the bus at least 250 us); the emulator's <= 10 %
// of the time the device it models takes (bus and NAND), so that a bench keeps
// time; one worker's scan state <= 16 MB (the stack reserve each worker has).
#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include "bench/measure.h"
#include "device/portmessages.h"
#include "emulator/bench.h"
#include "emulator/usebench.h"
#include "emulator/virtualdisk.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "scan/badtableimage_pb.h"

namespace {

using benchmeasure::ThreadCpuUs;
using benchmeasure::TimedDisks;

constexpr uint32_t kChips = 4, kBlocks = 4096, kPages = 256, kSectors = 8;
constexpr double kBlockCount = double(kChips) * kBlocks;
constexpr double kCommandBusUs = 250;  // the bus model's cost of a command without its bytes

// Answers every command of the scan at once: erase status "pass", the key
// read back, per-page error bytes of a fixed pattern.
class InstantDisks : public platform::RawDisks {
 public:
  platform::DiskHandle OpenLetter(char) override { return 1; }
  platform::DiskHandle OpenPhysical(int) override { return 1; }
  void Close(platform::DiskHandle) override {}
  void Cancel(platform::DiskHandle) override {}
  bool SendCdb(platform::DiskHandle, const uint8_t* cdb, uint32_t, uint8_t, uint8_t* data,
               uint32_t dataLen, uint32_t, uint8_t sense[platform::kSenseBytes]) override {
    ++commands;
    std::memset(sense, 0, platform::kSenseBytes);
    switch (cdb[0]) {
      case 0xA2: std::memcpy(key_, data, std::min<uint32_t>(dataLen, sizeof key_)); break;
      case 0xA3: std::memcpy(data, key_, std::min<uint32_t>(dataLen, sizeof key_)); break;
      case 0xB0: if (dataLen) data[0] = 0xE0; break;
      case 0xE2:
        for (uint32_t p = 0; p < dataLen; ++p)
          data[p] = static_cast<uint8_t>(((p * 7 + cdb[5]) % 13) ^ key_[p]);
        break;
      default: break;
    }
    return true;
  }
  uint64_t commands = 0;

 private:
  uint8_t key_[512] = {};
};

class NullSink : public PortMessageSink {
 public:
  intptr_t Send(uint32_t, uintptr_t, intptr_t) override { return 0; }
};

PortRecord Port() {
  PortRecord r{};
  r.sectorsPerPage = kSectors;
  r.sectorsPerPageCfg = kSectors;
  r.pageOfBlock = kPages;
  r.realPageOfBlock = kPages;
  r.blockOfChips = kBlocks;
  r.chipsNum = kChips;
  r.eccMode = 4;
  r.eccCnt = 8;
  r.eccStep = 6;
  r.eccSlope = 10;
  r.controllerType = 7;
  r.scanLevel = 5;
  r.hDevice = 1;
  return r;
}

struct Setup {
  Setup() {
    folder = (std::filesystem::temp_directory_path() / "dupler_bench_scan").string() + "/";
    std::filesystem::create_directories(folder + "CFG");
    platform::Paths::SetProgramDir(folder);
    platform::SetWaitScale(0);
    platform::SetDisks(&disks);
  }
  ~Setup() {
    platform::SetDisks(nullptr);
    platform::Paths::SetProgramDir("");
  }
  std::string folder;
  InstantDisks disks;
};

// The host's time per block against its target: 2 % of the bus time of the
// commands it sent per block.
void HostTarget(benchmark::State& state, double hostUsPerBlock, double busUsPerBlock) {
  state.counters["host_us_per_block"] = hostUsPerBlock;
  benchmeasure::Targets targets;
  targets.AtMost("host time per block", hostUsPerBlock, 0.02 * busUsPerBlock, "us",
                 "(2 % of the bus time of its commands)");
  targets.Report(state);
}

// One worker's scan state, measured: a process of its own allocates the
// tables of the 64 GB device and scans it once. Registered first, before any
// other benchmark leaves freed memory in the process for the child to reuse.
void BM_ScanMemory64GB(benchmark::State& state) {
  double peakMb = 0;
  for (auto _ : state) {
    const benchmeasure::ChildRun run = benchmeasure::RunInChild([] {
      Setup setup;
      NullSink sink;
      PortRecord port = Port();
      auto table = std::make_unique<CBadTableImage_PB>();
      uint8_t flags[256] = {};
      return table->AllocTables(&port) == 1 && table->ScanBlocks(&sink, &port, flags, 256, 0) == 0;
    });
    if (!run.ok) {
      state.SkipWithError("scan failed");
      return;
    }
    peakMb = std::max(peakMb, run.peakMb);
    state.SetIterationTime(run.seconds);
  }
  // A bare child (the benchmark program itself) for comparison.
  const double bareMb = benchmeasure::RunInChild([] { return true; }).peakMb;
  state.counters["peak_mb"] = peakMb;
  state.counters["bare_process_mb"] = bareMb;
  benchmeasure::Targets targets;
  targets.AtMost("peak memory of one worker's scan", peakMb - bareMb, 16, "MB",
                 "(above a bare process)");
  targets.Report(state);
}
BENCHMARK(BM_ScanMemory64GB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// The full block scan (scan level 5: ends with the threshold tuning).
void BM_ScanBlocks64GB(benchmark::State& state) {
  Setup setup;
  NullSink sink;
  PortRecord port = Port();
  CBadTableImage_PB table;
  table.AllocTables(&port);
  uint8_t flags[256] = {};
  const double cpu0 = ThreadCpuUs();
  for (auto _ : state) {
    port.eccCnt = 8;
    benchmark::DoNotOptimize(table.ScanBlocks(&sink, &port, flags, 256, 0));
  }
  const double runs = double(state.iterations());
  HostTarget(state, (ThreadCpuUs() - cpu0) / runs / kBlockCount,
             double(setup.disks.commands) * kCommandBusUs / runs / kBlockCount);
}
BENCHMARK(BM_ScanBlocks64GB)->Unit(benchmark::kMillisecond);

// The decisions on the scan's results: threshold tuning, good-block count with
// a page map, the histogram for the window. Held to the scan's bus time.
void BM_Decide64GB(benchmark::State& state) {
  Setup setup;
  NullSink sink;
  PortRecord port = Port();
  CBadTableImage_PB table;
  table.AllocTables(&port);
  uint8_t flags[256] = {};
  table.ScanBlocks(&sink, &port, flags, 256, 0);
  const double scanBusUs = double(setup.disks.commands) * kCommandBusUs;
  uint8_t map[256] = {};
  for (int p = 1; p < 256; p += 2) map[p] = 1;
  const double cpu0 = ThreadCpuUs();
  for (auto _ : state) {
    port.eccCnt = 8;
    table.TuneThresholdFromHistogram(flags, &port);
    uint32_t good = 0, pages = 0, used = 0, bad = 0;
    table.CountGoodWithMap(&port, map, 256, &good, &pages, &used);
    table.CountBadBlocksWithMap(&port, map, 256, &bad);
    for (uint32_t d = 0; d < kChips; ++d)
      for (uint32_t b = 0; b < kBlocks; ++b) table.blockStatus[d][b] = table.scores[d][b][0];
    table.ReportEccHistogram(&sink, &port, 1);
    benchmark::DoNotOptimize(good + bad);
  }
  HostTarget(state, (ThreadCpuUs() - cpu0) / double(state.iterations()) / kBlockCount,
             scanBusUs / kBlockCount);
}
BENCHMARK(BM_Decide64GB)->Unit(benchmark::kMillisecond);


// The same scan against the emulator with instant answers, the host's and the
// emulator's CPU time apart, each against the bus time the model books.
void BM_ScanBlocks64GBEmulated(benchmark::State& state) {
  Setup setup;
  emulator::Bench bench;
  emulator::DiskConfig config;
  config.model = "KR3308";
  config.controllerType = 7;
  config.flashId = {0xEC, 0xD7, 0x55, 0xB6};
  config.chips = kChips;
  config.blocksPerChip = kBlocks;
  config.pagesPerBlock = kPages;
  config.sectorsPerPage = kSectors;
  config.errors.weakPagePermille = 20;
  config.errors.grownBadPermille = 5;
  const int hub = bench.AddRootHub(4);
  const int disk = bench.AddDisk(config);
  bench.Plug(disk, hub, 1);
  platform::UseBench(bench);
  TimedDisks timed(platform::Disks());
  platform::SetDisks(&timed);
  PortRecord port = Port();
  port.hDevice = platform::Disks().OpenLetter(bench.LetterOf(disk));
  std::string image(40 * 512, '\0');
  image.replace(735, 16, "HGFEDCBAKR3308V1");
  const std::string path = platform::Paths::Resolve(CBadTableImage_PB::ScanCodePath(&port, 0));
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << image;
  NullSink sink;
  CBadTableImage_PB table;
  table.AllocTables(&port);
  if (table.LoadScanCode(&port, 0) != 0) state.SkipWithError("scan image not started");
  uint8_t flags[256] = {};
  const emulator::DiskStats stats0 = bench.Disk(disk)->Stats();
  const uint64_t bus0 = bench.BusMicros(disk);
  const double cpu0 = ThreadCpuUs(), inside0 = TimedDisks::InsideUs();
  for (auto _ : state) {
    port.eccCnt = 8;
    if (table.ScanBlocks(&sink, &port, flags, 256, 0) != 0) state.SkipWithError("scan failed");
  }
  const double blocks = kBlockCount * double(state.iterations());
  const emulator::DiskStats stats = bench.Disk(disk)->Stats();
  const double commands = double(stats.commands - stats0.commands);
  const double nandUs = double(stats.nandBusyUs - stats0.nandBusyUs);
  const double emulatorUs = TimedDisks::InsideUs() - inside0;
  const double hostUs = ThreadCpuUs() - cpu0 - emulatorUs - timed.ClockCostUs(commands);
  const double busUs = double(bench.BusMicros(disk) - bus0);
  platform::UseSystem();
  platform::SetDisks(&setup.disks);
  state.counters["host_us_per_block"] = hostUs / blocks;
  state.counters["emulator_us_per_block"] = emulatorUs / blocks;
  state.counters["bus_us_per_block"] = busUs / blocks;
  state.counters["nand_us_per_block"] = nandUs / blocks;
  benchmeasure::Targets targets;
  targets.AtMost("host time per block", 100 * hostUs / busUs, 2, "% of the bus time");
  targets.AtMost("emulator time per block", 100 * emulatorUs / (busUs + nandUs), 10,
                 "% of the device time (bus and NAND)");
  targets.Report(state);
}
BENCHMARK(BM_ScanBlocks64GBEmulated)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
