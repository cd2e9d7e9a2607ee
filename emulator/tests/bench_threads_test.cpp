#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "device/vh128cmd_pb.h"
#include "emulator/bench.h"
#include "emulator/tests/bench_testutil.h"
#include "emulator/usebench.h"
#include "emulator/virtualdisk.h"
#include "platform/clock.h"
#include "platform/drives.h"
#include "platform/rawdisks.h"

namespace {

// Twenty disks of mixed models on three hubs, each driven by its own thread
// through the platform's raw disks with the host's command classes: every
// answer must come from the thread's own disk.
TEST(BenchThreads, TwentyDisksFromTwentyThreadsKeepTheirOwnAnswers) {
  platform::SetWaitScale(0);
  emulator::Bench bench;
  const int root = bench.AddRootHub(4);
  const int hubs[] = {bench.AddHub(7, root, 1), bench.AddHub(7, root, 2), bench.AddHub(10, root, 3)};
  struct Model {
    const char* model;
    int type;
    const char* afterScan;  // A1 once the KR3308 scan image runs (types 7 and 9 patch it)
  };
  const Model models[] = {{"KR3301", 1, "HGFEDCBAKR3308V1"}, {"KR3302", 3, "HGFEDCBAKR3308V1"},
                          {"KR3302", 9, "HGFEDCBAKR3302V2"}, {"KR3308", 5, "HGFEDCBAKR3308V1"},
                          {"KR3308", 7, "HGFEDCBAKR3308V2"}, {"KR3308", 11, "HGFEDCBAKR3308V3"}};
  constexpr int kDisks = 20;
  for (int i = 0; i < kDisks; ++i) {
    const Model& m = models[i % 6];
    const int d = bench.AddDisk(benchtest::SmallDisk(m.model, m.type, "ROM OF DISK " + std::to_string(i),
                                                     static_cast<uint8_t>(0x10 + i)));
    ASSERT_TRUE(bench.Plug(d, hubs[i % 3], i / 3 + 1));
  }

  platform::UseBench(bench);
  ASSERT_EQ(platform::TheDrives().DiskInterfaceCount(), kDisks);
  std::vector<std::string> failures(kDisks);
  std::vector<std::thread> threads;
  for (int i = 0; i < kDisks; ++i) {
    threads.emplace_back([&, i] {
      CVH128CMD_PB cmd;
      const Model& m = models[i % 6];
      const uint32_t type = static_cast<uint32_t>(m.type);
      const std::string rom = "ROM OF DISK " + std::to_string(i);
      for (int round = 0; round < 10 && failures[i].empty(); ++round) {
        // A fresh handle each round, as detection and the disk stage open and close.
        const CVH128CMD_PB::Handle h = cmd.OpenDrive(static_cast<int8_t>(bench.LetterOf(i)));
        uint8_t id[100] = {}, status[20] = {};
        if (cmd.ReadDeviceStatus(h, status, 0, 0) != 1 || status[1] != 0x10 + i)
          failures[i] = "flash id of another disk";
        if (cmd.DownloadFirmwareFile(h, "CFG\\KR3302\\PB\\PNORPAGES\\SCAN.BIN", &type) != 0)
          failures[i] = "download failed";
        if (cmd.ReadFirmwareInfo(h, id) != 1 || std::memcmp(id, m.afterScan, 16) != 0)
          failures[i] = "scan image answers " + std::string(reinterpret_cast<char*>(id), 16);
        // Back to the boot ROM, which names this very disk.
        std::vector<uint8_t> prepare(16, 0);
        prepare[0] = 0xA4;
        prepare[14] = 5;
        benchtest::Send(platform::Disks(), h, prepare, platform::kDataIn, {});
        std::memset(id, 0, sizeof id);
        if (cmd.ReadFirmwareInfo(h, id) != 1 || rom != reinterpret_cast<char*>(id))
          failures[i] = "identification of another disk";
        cmd.CloseDrive(h);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  platform::UseSystem();
  for (int i = 0; i < kDisks; ++i) EXPECT_EQ(failures[i], "") << "disk " << i;
}

}  // namespace
