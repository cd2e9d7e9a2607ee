// FAT image builder: the system area of a large FAT32 area, built in memory
// and written in 64 KB chunks to a sparse file (as the disk stage writes it to
// the device; chunks of zeros are left to the sparse file), against mkfs.fat
// making the same volume on a sparse file.
//
// Each run happens in a child process, so that getrusage's peak resident
// memory is that of one area build (twenty ports build areas at once).
// Targets: peak memory <= 16 MB per area build at 64 GB; build and write no
// slower than mkfs.fat making the same volume.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "bench/measure.h"
#include "production/formatimage_pb.h"

namespace {

namespace fs = std::filesystem;
using benchmeasure::ChildRun;
using benchmeasure::RunInChild;

constexpr uint32_t kChunkSectors = 128;

void MakeSparse(const fs::path& path, uint64_t bytes) {
  { std::ofstream create(path, std::ios::binary | std::ios::trunc); }
  fs::resize_file(path, bytes);
}

bool AllZero(const uint8_t* p, size_t n) {
  return n == 0 || (p[0] == 0 && std::memcmp(p, p + 1, n - 1) == 0);
}

// Build the area's image and write its system area; true when both worked.
bool BuildAndWrite(uint32_t v, uint32_t m, const fs::path& file) {
  CFormatImage_PB b;
  if (b.Build(2, 11, v, m, "BENCH", 0) == 0) return false;
  MakeSparse(file, uint64_t{v} * 512);
  std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
  const uint8_t* image = b.GetImage();
  const uint32_t n = b.SystemAreaSectors();
  for (uint32_t s = 0; s < n; s += kChunkSectors) {
    const size_t bytes = size_t{std::min(kChunkSectors, n - s)} * 512;
    const uint8_t* chunk = image + size_t{s} * 512;
    if (AllZero(chunk, bytes)) continue;
    out.seekp(static_cast<std::streamoff>(uint64_t{s} * 512));
    out.write(reinterpret_cast<const char*>(chunk), static_cast<std::streamsize>(bytes));
  }
  out.flush();
  return out.good();
}

void BM_Fat32SystemArea(benchmark::State& state) {
  const uint32_t gb = static_cast<uint32_t>(state.range(0));
  const uint32_t v = gb << 21;                // GB -> sectors
  const uint32_t m = ((v >> 8) & ~7u) + 128;  // the disk stage's image for a disk of that size
  const fs::path dir = fs::temp_directory_path();
  const std::string tag = std::to_string(std::random_device{}());
  const fs::path ours = dir / ("bench_fatimage_ours_" + tag + ".img");
  const fs::path theirs = dir / ("bench_fatimage_mkfs_" + tag + ".img");
  const std::string mkfs =
      "mkfs.fat -F 32 -s 8 -R 32 -h 63 -n BENCH '" + theirs.string() + "' > /dev/null 2>&1";

  double oursMs = 0, mkfsMs = 0, peakMb = 0;
  bool ok = true;
  for (auto _ : state) {
    const ChildRun run = RunInChild([&] { return BuildAndWrite(v, m, ours); });
    const ChildRun tool = RunInChild([&] {
      MakeSparse(theirs, uint64_t{v} * 512);
      return std::system(mkfs.c_str()) == 0;
    });
    ok = ok && run.ok && tool.ok;
    oursMs += run.seconds * 1e3;
    mkfsMs += tool.seconds * 1e3;
    peakMb = std::max(peakMb, run.peakMb);
    state.SetIterationTime(run.seconds);
  }
  std::error_code ec;
  fs::remove(ours, ec);
  fs::remove(theirs, ec);
  if (!ok) {
    state.SkipWithError("build or mkfs.fat failed");
    return;
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = oursMs / runs;
  state.counters["mkfs_ms"] = mkfsMs / runs;
  state.counters["peak_mb"] = peakMb;
  benchmeasure::Targets targets;
  targets.AtMost("peak memory of one area build", peakMb, 16, "MB");
  targets.AtMost("build and write", oursMs / runs, mkfsMs / runs, "ms", "(mkfs.fat)");
  targets.Report(state);
}

BENCHMARK(BM_Fat32SystemArea)
    ->Arg(32)
    ->Arg(64)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
