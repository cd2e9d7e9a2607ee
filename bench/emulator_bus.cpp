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
#include "device/vh128cmd_pb.h"
#include "emulator/bench.h"
#include "emulator/usebench.h"
#include "emulator/virtualdisk.h"
#include "platform/clock.h"
#include "platform/rawdisks.h"

namespace {

constexpr int kDisks = 20;
constexpr uint32_t kPages = 64, kSpp = 4, kBlocks = 256, kScanBlocks = 16, kImageSectors = 40;

using benchmeasure::InstantClock;
using benchmeasure::ThreadCpuUs;
using benchmeasure::TimedDisks;


struct Rig {
  Rig() {
    platform::SetClock(&clock);
    platform::SetWaitScale(0);  // bus time booked on the hubs, never waited
    const int root = bench.AddRootHub(4);
    const int hubs[] = {bench.AddHub(7, root, 1), bench.AddHub(7, root, 2), bench.AddHub(10, root, 3)};
    const char* models[] = {"KR3301", "KR3302", "KR3308"};
    const int types[] = {1, 3, 5};
    for (int i = 0; i < kDisks; ++i) {
      emulator::DiskConfig c;
      c.name = "disk" + std::to_string(i);
      c.model = models[i % 3];
      c.controllerType = types[i % 3];
      c.flashId = {0xEC, 0xD7, 0x94, 0x72};
      c.blocksPerChip = kBlocks;
      c.pagesPerBlock = kPages;
      c.sectorsPerPage = kSpp;
      c.seed = uint32_t(i + 1);
      c.realTiming = true;
      bench.Plug(bench.AddDisk(c), hubs[i % 3], i / 3 + 1);
    }
    platform::UseBench(bench);
    timed = std::make_unique<TimedDisks>(platform::Disks());
    platform::SetDisks(timed.get());
    image.resize(kImageSectors * 512);
    for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i * 13 + 1);
    std::memcpy(image.data() + 735, "HGFEDCBAKR3308V1", 16);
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

bool Raw(CVH128CMD_PB::Handle h, std::vector<uint8_t> cdb, uint8_t dir, uint8_t* data, uint32_t len) {
  uint8_t sense[platform::kSenseBytes];
  const bool ok = platform::Disks().SendCdb(h, cdb.data(), uint32_t(cdb.size()), dir, data, len,
                                            platform::kCdbTimeoutMs, sense);
  return ok && sense[2] == 0 && sense[12] == 0 && sense[13] == 0;
}

// One download and scan; false at the first command that fails.
bool DownloadAndScan(CVH128CMD_PB& cmd, CVH128CMD_PB::Handle h, std::vector<uint8_t>& image) {
  std::vector<uint8_t> prepare(16, 0), start(16, 0), down(12, 0), back(image.size());
  prepare[0] = start[0] = 0xA4;
  prepare[14] = 5;
  start[8] = 1;
  down[0] = 0xA2;
  down[7] = kImageSectors;
  if (!Raw(h, prepare, platform::kDataIn, nullptr, 0) ||
      !Raw(h, down, platform::kDataOut, image.data(), uint32_t(image.size())))
    return false;
  down[0] = 0xA3;
  if (!Raw(h, down, platform::kDataIn, back.data(), uint32_t(back.size())) || back != image ||
      !Raw(h, start, platform::kDataIn, nullptr, 0))
    return false;
  if (cmd.SetFlashParam(h, kSpp, kPages, kBlocks, 0, 0, 0, 0, 0, 1, kPages, 0) != 1 ||
      cmd.SetParamsEC(h, 2, 0, 0, 0, 0, 1, 0x81, 0) != 1)
    return false;
  uint8_t status[256];
  for (uint32_t b = 0; b < kScanBlocks; ++b)
    if (cmd.ReadBytes(h, b * kPages, 1, 0x8F, status) != 1) return false;
  uint8_t key[256];
  for (int i = 0; i < 256; ++i) key[i] = uint8_t((i * 37 + 5) & 127);
  const uint32_t keyLength = sizeof key;
  if (cmd.SendBlockVerified(h, key, &keyLength) != 0) return false;
  for (uint32_t b = 0; b < kScanBlocks; ++b)
    if (cmd.WritePages(h, b * kPages, 1, nullptr, 0, 0x8F, 0, 1, 0) != 1) return false;
  uint8_t results[kPages];
  for (uint32_t b = 0; b < kScanBlocks; ++b)
    if (cmd.ReadDataExact(h, b * kPages, kPages, results, 0) != 1) return false;
  for (uint32_t b = 0; b < kScanBlocks; ++b)
    if (cmd.ReadBytes(h, b * kPages, 1, 0x8F, status) != 1) return false;
  return true;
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
