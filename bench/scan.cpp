// Host cost of scanning and deciding a 64 GB device (4 chips x 4096 blocks of
// 256 pages, 8 sectors per page) against a device that answers at once: CPU
// time per block of the block scan and of the decisions that follow it, and
// the memory one worker's scan state takes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>

#include <fstream>

#include "device/portmessages.h"
#include "emulator/bench.h"
#include "emulator/usebench.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "scan/badtableimage_pb.h"

namespace {

constexpr uint32_t kChips = 4, kBlocks = 4096, kPages = 256, kSectors = 8;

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

// The full block scan (scan level 5: ends with the threshold tuning).
void BM_ScanBlocks64GB(benchmark::State& state) {
  Setup setup;
  NullSink sink;
  PortRecord port = Port();
  CBadTableImage_PB table;
  table.AllocTables(&port);
  uint8_t flags[256] = {};
  for (auto _ : state) {
    port.eccCnt = 8;
    benchmark::DoNotOptimize(table.ScanBlocks(&sink, &port, flags, 256, 0));
  }
  const double blocks = double(kChips) * kBlocks;
  state.counters["cpu_per_block"] =
      benchmark::Counter(blocks * state.iterations(),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["worker_bytes"] = double(sizeof(CBadTableImage_PB)) +
                                   double(kChips) * kBlocks * (kPages + 1 + sizeof(void*)) +
                                   kBlocks + table.workBuffer.size();
}
BENCHMARK(BM_ScanBlocks64GB)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

// The decisions on the scan's results: threshold tuning, good-block count with
// a page map, the histogram for the window.
void BM_Decide64GB(benchmark::State& state) {
  Setup setup;
  NullSink sink;
  PortRecord port = Port();
  CBadTableImage_PB table;
  table.AllocTables(&port);
  uint8_t flags[256] = {};
  table.ScanBlocks(&sink, &port, flags, 256, 0);
  uint8_t map[256] = {};
  for (int p = 1; p < 256; p += 2) map[p] = 1;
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
  state.counters["cpu_per_block"] =
      benchmark::Counter(double(kChips) * kBlocks * state.iterations(),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Decide64GB)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

// The same scan against the emulator with instant answers: host and device
// model together (the device side's cost is in this figure, not in the one
// above).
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
  for (auto _ : state) {
    port.eccCnt = 8;
    if (table.ScanBlocks(&sink, &port, flags, 256, 0) != 0) state.SkipWithError("scan failed");
  }
  platform::UseSystem();
  platform::SetDisks(&setup.disks);
  state.counters["cpu_per_block"] =
      benchmark::Counter(double(kChips) * kBlocks * state.iterations(),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ScanBlocks64GBEmulated)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Iterations(2);

}  // namespace
