// FAT image builder: the system area of a large FAT32 area (built in memory
// and written to a sparse file, as the disk stage would write it to the
// device) against mkfs.fat making the same volume on a sparse file.
// Counters: ours_ms and mkfs_ms per run, ratio = ours / mkfs (below 1 is
// faster than mkfs.fat).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "production/formatimage_pb.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void MakeSparse(const fs::path& path, uint64_t bytes) {
  { std::ofstream create(path, std::ios::binary | std::ios::trunc); }
  fs::resize_file(path, bytes);
}

void BM_Fat32SystemArea(benchmark::State& state) {
  const uint32_t v = static_cast<uint32_t>(state.range(0)) << 21;  // GB -> sectors
  const uint32_t m = ((v >> 8) & ~7u) + 128;  // the disk stage's image for a disk of that size
  const fs::path dir = fs::temp_directory_path();
  const std::string tag = std::to_string(std::random_device{}());
  const fs::path ours = dir / ("bench_fatimage_ours_" + tag + ".img");
  const fs::path theirs = dir / ("bench_fatimage_mkfs_" + tag + ".img");
  const std::string mkfs =
      "mkfs.fat -F 32 -s 8 -R 32 -h 63 -n BENCH '" + theirs.string() + "' > /dev/null 2>&1";

  double oursMs = 0, mkfsMs = 0;
  bool ok = true;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    CFormatImage_PB b;
    const uint32_t built = b.Build(2, 11, v, m, "BENCH", 0);
    MakeSparse(ours, uint64_t{v} * 512);
    {
      std::fstream out(ours, std::ios::binary | std::ios::in | std::ios::out);
      out.write(reinterpret_cast<const char*>(b.GetImage()),
                static_cast<std::streamsize>(uint64_t{b.SystemAreaSectors()} * 512));
      out.flush();
      ok = ok && built != 0 && out.good();
    }
    const auto t1 = Clock::now();
    MakeSparse(theirs, uint64_t{v} * 512);
    ok = ok && std::system(mkfs.c_str()) == 0;
    const auto t2 = Clock::now();
    oursMs += Ms(t1 - t0);
    mkfsMs += Ms(t2 - t1);
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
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
  state.counters["ratio"] = mkfsMs > 0 ? oursMs / mkfsMs : 0;
}

BENCHMARK(BM_Fat32SystemArea)
    ->Arg(32)
    ->Arg(64)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
