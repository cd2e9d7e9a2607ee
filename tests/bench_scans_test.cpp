// Twenty scans at once on an emulated bench, as a production line runs them:
// one worker per port, each opening its disk by letter, loading the scan
// firmware from the CFG tree and running the low-level format, while the
// window's thread may stop some of them by closing their handles.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "device/devop_pb.h"
#include "device/portmessages.h"
#include "device/portrecord.h"
#include "emulator/bench.h"
#include "emulator/nandarray.h"
#include "emulator/tests/scan_expectation.h"
#include "emulator/usebench.h"
#include "emulator/virtualdisk.h"
#include "platform/clock.h"
#include "scan/badtableimage_pb.h"

namespace {

using emulator::DiskConfig;

// One kind of disk: the controller, the flash as the database would describe
// it, and a seeded error profile.
struct Kind {
  const char* model;
  int romType;          // the disk's boot ROM identity
  uint32_t hostType;    // the controller type identification settles on
  uint32_t chips, blocks, realPages, pages, spp;
  uint8_t cellType;
  uint32_t eccMode, eccCnt, eccFineTuning, cellGroup, gType;
  uint32_t factoryBad, grownBad, weakPages, badSectors;  // per mille
  bool paired;
};

const Kind kKinds[] = {
    {"KR3301", 1, 1, 1, 160, 32, 32, 4, 0, 2, 8, 0, 0, 0, 20, 10, 3, 0, false},
    {"KR3302", 3, 4, 2, 96, 16, 16, 4, 0, 3, 2, 3, 1, 1, 15, 15, 4, 0, false},
    {"KR3302", 9, 9, 1, 200, 16, 16, 2, 0, 5, 8, 6, 0, 4, 10, 10, 2, 0, true},
    {"KR3308", 5, 5, 2, 64, 32, 32, 8, 0, 5, 3, 1, 2, 0, 30, 10, 3, 0, false},
    {"KR3308", 7, 8, 4, 48, 16, 16, 4, 0, 2, 1, 2, 0, 9, 20, 20, 5, 1, false},
    {"KR3308", 11, 12, 1, 256, 32, 24, 4, 3, 4, 3, 4, 3, 0, 10, 5, 2, 0, false},
    {"KR3302", 3, 3, 1, 128, 16, 16, 1, 0, 2, 1, 0, 0, 0, 20, 10, 4, 0, false},
    {"KR3308", 5, 6, 2, 80, 16, 16, 8, 0, 3, 2, 5, 0, 0, 10, 30, 3, 1, false},
    {"KR3301", 1, 2, 2, 64, 64, 64, 4, 0, 2, 8, 7, 0, 1, 25, 0, 2, 0, false},
    {"KR3302", 9, 10, 1, 300, 8, 8, 4, 0, 5, 4, 5, 0, 0, 5, 5, 5, 1, false},
};

constexpr int kDisks = 20;

// The ports the stop test stops: half of them, one of every kind of disk.
bool Stopped(int i) { return i % 4 == 1 || i % 4 == 2; }

DiskConfig ConfigOf(int i) {
  const Kind& k = kKinds[i % std::size(kKinds)];
  DiskConfig c;
  c.name = "disk" + std::to_string(i);
  c.model = k.model;
  c.controllerType = k.romType;
  c.flashId = {0xEC, 0xD7, static_cast<uint8_t>(i), 0xB6};
  c.chips = k.chips;
  c.blocksPerChip = k.blocks;
  c.pagesPerBlock = k.realPages;
  c.sectorsPerPage = k.spp;
  c.gType = k.gType;
  c.cellGroup = k.cellGroup;
  c.errors.factoryBadPermille = k.factoryBad;
  c.errors.grownBadPermille = k.grownBad;
  c.errors.weakPagePermille = k.weakPages;
  c.errors.badSectorPermille = k.badSectors;
  c.errors.pairedPageWeakness = k.paired;
  c.errors.factoryBadBlocks = {static_cast<uint32_t>(i % 7)};  // always at least one
  c.seed = 1000 + static_cast<uint32_t>(i);
  c.strictProtocol = true;  // a host that strays from the protocol fails here
  return c;
}

// The geometry identification would put into the port record.
void Identify(PortRecord& port, const Kind& k) {
  port.controllerType = k.hostType;
  port.chipsNum = k.chips;
  port.blockOfChips = k.blocks;
  port.pageOfBlock = k.pages;
  port.realPageOfBlock = k.realPages;
  port.cellType = k.cellType;
  port.sectorsPerPage = k.spp;
  port.sectorOfPage = k.spp;
  port.sectorsPerPageCfg = static_cast<uint8_t>(k.spp);
  port.cycleTime = 1;
  port.eccMode = k.eccMode;
  port.eccCnt = k.eccCnt;
  port.eccFineTuning = k.eccFineTuning;
  port.cellGroup = k.cellGroup;
  port.gType = k.gType;
  port.scanLevel = 3;  // low-level format
  port.levelOption = 0;
}

// The port's window: records every message and, when armed, holds the worker
// inside its first progress message at or above a percent until released,
// as a busy window thread would.
class PortWindow : public PortMessageSink {
 public:
  intptr_t Send(uint32_t msg, uintptr_t wParam, intptr_t lParam) override {
    record.Send(msg, wParam, lParam);
    if (msg != WM_PORT_PROGRESS || gate_ < 0) return 0;
    const int percent = reinterpret_cast<const ProgressMsg*>(wParam)->percent;
    std::unique_lock<std::mutex> lock(mutex_);
    if (reached_ || percent < gate_) return 0;
    reached_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
    return 0;
  }
  void Arm(int percent) { gate_ = percent; }
  bool WaitReached() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [this] { return reached_; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

  RecordingPortSink record;

 private:
  int gate_ = -1;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool reached_ = false;
  bool released_ = false;
};

class BenchScans : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetWaitScale(0);
    const int root = bench.AddRootHub(4);
    const int hubs[] = {bench.AddHub(7, root, 1), bench.AddHub(7, root, 2),
                        bench.AddHub(10, root, 3)};
    for (int i = 0; i < kDisks; ++i) {
      configs.push_back(ConfigOf(i));
      ASSERT_EQ(bench.AddDisk(configs.back()), i);
      ASSERT_TRUE(bench.Plug(i, hubs[i % 3], i / 3 + 1));
    }
    platform::UseBench(bench);
    InitPortRecords(ports.data());
    for (int i = 0; i < kDisks; ++i) {
      tables.push_back(std::make_unique<CBadTableImage_PB>());
      windows.push_back(std::make_unique<PortWindow>());
      results.push_back(-9999);
    }
  }
  void TearDown() override { platform::UseSystem(); }

  // One production's scan on port i, on the given handle or one it opens.
  void Scan(int i, platform::DiskHandle handle) {
    CBadTableImage_PB& table = *tables[i];
    PortRecord& port = ports[i];
    PortWindow& window = *windows[i];
    port.driveLetter = bench.LetterOf(i);
    port.hDevice = handle != platform::kNoDisk ? handle : table.OpenDrive(port.driveLetter);
    Identify(port, kKinds[i % std::size(kKinds)]);
    int r = port.hDevice == platform::kNoDisk ? -100 : 0;
    if (r == 0 && table.LoadScanCode(&port, 0) != 0) r = -101;
    if (r == 0 && table.AllocTables(&port) != 1) r = -102;
    if (r == 0 && table.DisableLogicReadWrite(port.hDevice) != 1) r = -103;
    if (r == 0) r = table.RunScan(&window, &port);
    if (r == 0) {
      // The table preparation that follows a low-level format: every page in
      // use, then each block's level and the histogram.
      static const uint8_t kAllPages[256] = {};
      r = table.BuildUsablePageList(&window, &port, kAllPages, 0);
      if (r == 0) r = table.ComputeBlockLevels(&window, &port);
    }
    table.CloseDrive(port.hDevice);
    results[i] = r;
  }

  // What disk i's profile implies for its finished scan.
  void ExpectProfileResults(int i) {
    SCOPED_TRACE("disk " + std::to_string(i));
    const Kind& k = kKinds[i % std::size(kKinds)];
    const PortRecord& port = ports[i];
    const CBadTableImage_PB& table = *tables[i];
    ASSERT_EQ(results[i], 0);
    const emulator::NandArray nand(configs[i]);
    // The ecc byte of 0xEC: one-sector pages run the weakest mode.
    const uint32_t unit = benchtest::EccUnitSectors(configs[i], k.spp == 1 ? 1 : k.eccMode);
    uint32_t want[24] = {};
    std::ostringstream wrongPages;
    for (uint32_t c = 0; c < k.chips; ++c)
      for (uint32_t b = 0; b < k.blocks; ++b) {
        const uint32_t worst = benchtest::ExpectedBlockWorst(nand, k.spp, unit, k.pages, c, b);
        for (uint32_t l = 0; l < 24; ++l) want[l] += worst > l;
        for (uint32_t p = 0; p < k.pages; ++p) {
          const uint8_t score = benchtest::ProfileBad(nand, c, b)
                                    ? 0xFF
                                    : benchtest::ExpectedPageScore(nand, k.spp, unit, c, b, p);
          if (table.scores[c][b][p] != score && wrongPages.tellp() < 200)
            wrongPages << " " << c << "/" << b << "/" << p << "=" << int(table.scores[c][b][p])
                       << "!=" << int(score);
        }
      }
    EXPECT_EQ(wrongPages.str(), "") << "page scores (chip/block/page)";
    ASSERT_LE(port.eccCnt, 24u);
    EXPECT_GT(want[port.eccCnt], 0u);  // every profile holds blocks the host must call bad
    EXPECT_EQ(port.badBlockCount, want[port.eccCnt]);

    const auto ecc = windows[i]->record.Messages(WM_PORT_ECC);
    ASSERT_EQ(ecc.size(), 1u);
    EXPECT_EQ(ecc[0].slot, i);
    for (uint32_t l = 0; l < 24; ++l) EXPECT_EQ(ecc[0].ecc.counts[l], want[l]) << "level " << l;

    const auto progress = windows[i]->record.Messages(WM_PORT_PROGRESS);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back().text, "*" + std::to_string(port.badBlockCount));
  }

  // Progress of a port comes for its own slot only, in non-decreasing percent.
  void ExpectOwnOrderedProgress(int i) {
    SCOPED_TRACE("disk " + std::to_string(i));
    int last = 0;
    for (const auto& m : windows[i]->record.Messages(WM_PORT_PROGRESS)) {
      ASSERT_EQ(m.slot, i);
      ASSERT_GE(m.percent, last);
      ASSERT_LE(m.percent, 100);
      last = m.percent;
    }
    for (const auto& m : windows[i]->record.Messages()) ASSERT_EQ(m.slot, i) << "message " << m.msg;
  }

  emulator::Bench bench;
  std::vector<DiskConfig> configs;
  std::vector<PortRecord> ports = std::vector<PortRecord>(kPortRecordCount);
  std::vector<std::unique_ptr<CBadTableImage_PB>> tables;
  std::vector<std::unique_ptr<PortWindow>> windows;
  std::vector<int> results;
};

TEST_F(BenchScans, TwentyLowLevelFormatsAtOnceGiveEachDiskItsOwnProfile) {
  std::vector<std::thread> workers;
  for (int i = 0; i < kDisks; ++i) workers.emplace_back([this, i] { Scan(i, platform::kNoDisk); });
  for (auto& t : workers) t.join();
  for (int i = 0; i < kDisks; ++i) {
    ExpectProfileResults(i);
    ExpectOwnOrderedProgress(i);
  }
}

// Stop closes a running port's handle from the window's thread: that scan
// fails through its normal path, the others finish with their exact results,
// and a handle opened on the stopped disk afterwards serves a full scan
// without a single command of the stopped worker reaching the disk.
TEST_F(BenchScans, StopClosesHalfTheHandlesAndTheRestFinish) {
  // Stops land in each pass of the format: erase, test write, result read, closing erase.
  const int gates[] = {2, 20, 50, 77};
  for (int i = 0, n = 0; i < kDisks; ++i)
    if (Stopped(i)) windows[i]->Arm(gates[n++ % 4]);
  std::vector<std::thread> workers;
  for (int i = 0; i < kDisks; ++i) workers.emplace_back([this, i] { Scan(i, platform::kNoDisk); });

  CDevOP_PB window;
  std::vector<uint64_t> servedAtStop(kDisks, 0);
  std::vector<platform::DiskHandle> reopened(kDisks, platform::kNoDisk);
  for (int i = 0; i < kDisks; ++i) {
    if (!Stopped(i)) continue;
    const bool reached = windows[i]->WaitReached();
    EXPECT_TRUE(reached) << "disk " << i << " never reached its stop point";
    if (reached) {
      servedAtStop[i] = bench.Disk(i)->Stats().commands;
      window.CloseDrive(ports[i].hDevice);
      reopened[i] = window.OpenDrive(static_cast<int8_t>(bench.LetterOf(i)));
      EXPECT_NE(reopened[i], platform::kNoDisk);
    }
    windows[i]->Release();
  }
  for (auto& t : workers) t.join();

  for (int i = 0; i < kDisks; ++i) {
    ExpectOwnOrderedProgress(i);
    if (!Stopped(i)) {
      ExpectProfileResults(i);
      continue;
    }
    SCOPED_TRACE("stopped disk " + std::to_string(i));
    EXPECT_NE(results[i], 0);
    EXPECT_GT(servedAtStop[i], 0u);
    // The worker was held at its stop point: nothing was in flight, so the
    // disk must not have served anything since.
    EXPECT_EQ(bench.Disk(i)->Stats().commands, servedAtStop[i]);
  }

  // The stopped disks, scanned again on the handles opened after the stop.
  workers.clear();
  for (int i = 0; i < kDisks; ++i) {
    if (!Stopped(i)) continue;
    tables[i] = std::make_unique<CBadTableImage_PB>();
    windows[i] = std::make_unique<PortWindow>();
    workers.emplace_back([this, i, h = reopened[i]] { Scan(i, h); });
  }
  for (auto& t : workers) t.join();
  for (int i = 0; i < kDisks; ++i) {
    if (!Stopped(i)) continue;
    ExpectProfileResults(i);
    ExpectOwnOrderedProgress(i);
  }
}

}  // namespace
