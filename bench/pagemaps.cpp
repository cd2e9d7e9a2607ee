// Host CPU time of the page-map selection and of the sample threshold search
// on a 32768-block device (4 chips x 8192 blocks, 256 pages).
// Targets: the page-map selection <= 2 % of the bus time of the block scan it
// follows (at least 1.75 commands of 250 us per chip and block, as the scan
// sends them); the threshold search <= 100 ms per call, its worst case (16
// sectors with scattered dead sectors) included.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>

#include "bench/measure.h"
#include "platform/paths.h"
#include "scan/badtableimage_pb.h"

namespace {

constexpr uint32_t kChips = 4;
constexpr uint32_t kBlocks = 8192;
constexpr uint32_t kPages = 256;
constexpr double kScanBusMsPerBlock = 1.75 * 0.25;  // bus time of the scan's commands per block

struct Fixture {
  Fixture() {
    const auto dir = std::filesystem::temp_directory_path() / "dupler_bench_pagemaps";
    std::filesystem::create_directories(dir / "CFG");
    platform::Paths::SetProgramDir(dir.string() + "/");
    img = std::make_unique<CBadTableImage_PB>();
    port = PortRecord{};
    port.chipsNum = kChips;
    port.blockOfChips = kBlocks;
    port.pageOfBlock = port.realPageOfBlock = kPages;
    port.sectorsPerPage = 16;
    port.sectorsPerPageCfg = 16;
    port.eccMode = 3;
    port.eccCnt = 15;
    port.eccStep = 8;
    port.controllerType = 5;
    img->AllocTables(&port);
  }
  std::unique_ptr<CBadTableImage_PB> img;
  PortRecord port{};
};

// An MLC part after its scan: 2 % bad blocks, upper (odd) pages weaker than
// lower ones, a few weak pages per block, and `randomWeak` per mille of pages
// anywhere above the threshold (many distinct page maps).
void FillScores(Fixture& f, uint32_t randomWeak) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> low(0, 6), high(4, 14), permille(0, 999);
  for (uint32_t d = 0; d < kChips; ++d)
    for (uint32_t b = 0; b < kBlocks; ++b) {
      uint8_t* row = f.img->scores[d][b];
      if (permille(rng) < 20) {
        std::memset(row, 0xFF, kPages);
        continue;
      }
      for (uint32_t p = 0; p < kPages; ++p) {
        row[p] = static_cast<uint8_t>(p & 1 ? high(rng) : low(rng));
        if (static_cast<uint32_t>(permille(rng)) < randomWeak) row[p] = 40;
      }
      if (permille(rng) < 100) row[kPages - 1] = 30;  // the last page is often weak
    }
}

void BM_SelectPageMaps(benchmark::State& state) {
  Fixture f;
  FillScores(f, static_cast<uint32_t>(state.range(0)));
  size_t groups = 0;
  const double cpu0 = benchmeasure::ThreadCpuUs();
  for (auto _ : state) {
    std::vector<CBadTableImage_PB::PageMapRecord> records;
    f.img->SelectPageMaps(nullptr, &f.port, kBlocks, nullptr, records);
    groups = records.size();
    benchmark::DoNotOptimize(records.data());
  }
  const double ms = (benchmeasure::ThreadCpuUs() - cpu0) / 1e3 / double(state.iterations());
  state.counters["records"] = static_cast<double>(groups);
  benchmeasure::Targets targets;
  targets.AtMost("host time per call", ms, 0.02 * kScanBusMsPerBlock * kChips * kBlocks, "ms",
                 "(2 % of the scan's bus time)");
  targets.Report(state);
}
BENCHMARK(BM_SelectPageMaps)->Arg(0)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

void BM_FindBestThreshold(benchmark::State& state) {
  Fixture f;
  // The model test's sample: 32 blocks of each chip, 8 sectors per sample
  // page (16 halved), clustered sector errors.
  constexpr uint32_t kSamples = 32;
  const uint32_t kSectors = static_cast<uint32_t>(state.range(1));
  std::vector<uint8_t> errs(static_cast<size_t>(kChips) * kSamples * kPages * kSectors);
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> base(0, 12), permille(0, 999);
  for (size_t k = 0; k < errs.size(); ++k) {
    const uint32_t sector = k % kSectors;
    errs[k] = static_cast<uint8_t>(base(rng) + (sector == 5 ? 8 : 0));
    if (permille(rng) < static_cast<int>(state.range(0))) errs[k] = 40;
  }
  std::vector<uint8_t> flags(256, 0);
  f.port.eccMode = 3;
  uint32_t best = 0;
  const double cpu0 = benchmeasure::ThreadCpuUs();
  for (auto _ : state) {
    f.img->FindBestThreshold(&f.port, kSamples, errs.data(), kSectors, flags.data(), &best);
    benchmark::DoNotOptimize(best);
  }
  const double ms = (benchmeasure::ThreadCpuUs() - cpu0) / 1e3 / double(state.iterations());
  state.counters["threshold"] = best;
  benchmeasure::Targets targets;
  targets.AtMost("host time per call", ms, 100, "ms");
  targets.Report(state);
}
// Args: per mille of dead sectors, sectors per sample page (8 = 16 halved).
BENCHMARK(BM_FindBestThreshold)->Args({0, 8})->Args({2, 8})->Args({0, 16})->Args({2, 16})->Unit(benchmark::kMillisecond);

}  // namespace
