// Whole productions on emulated disks, each in its own worker thread as the
// window starts them: results, serial indexes across runs and across twenty
// parallel workers, Stop in the middle of a run, and a soak of twenty disks
// with random faults over several rounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "control/businesslogic.h"
#include "control/liveworkers.h"
#include "control/taskmanager.h"
#include "control/tests/identify_rig.h"
#include "control/tests/run_rig.h"
#include "control/workerthread.h"
#include "device/inifile.h"
#include "emulator/benchdisks.h"
#include "emulator/faultplan.h"
#include "production/cfgimage_pb.h"

namespace {

using namespace identifytest;

// Small flashes, so that twenty disks scan and format quickly.
const char* const kDatabase =
    "[SLC256]\nFLASH_ID=ECF10095\nECC_MODE=2\nSECTOR_OF_PAGE=4\nPAGE_OF_BLOCK=32\n"
    "REAL_PAGE_OF_BLOCK=32\nBLOCK_OF_CHIPS=256\nCYCLETIME=11\nFC_CYCLE=12\nCELL_TYPE=1\n"
    "TYPE=0\nGTYPE=0\n"
    "[SLC512]\nFLASH_ID=ECDA1095\nECC_MODE=2\nSECTOR_OF_PAGE=4\nPAGE_OF_BLOCK=32\n"
    "REAL_PAGE_OF_BLOCK=32\nBLOCK_OF_CHIPS=512\nCYCLETIME=11\nFC_CYCLE=12\nCELL_TYPE=1\n"
    "TYPE=0\nGTYPE=0\n";

struct Kind {
  const char* model;
  int rom;
  std::vector<uint8_t> id;
  uint32_t blocks;
};
const Kind kKinds[] = {
    {"KR3302", 3, {0xEC, 0xF1, 0x00, 0x95}, 256},
    {"KR3308", 5, {0xEC, 0xDA, 0x10, 0x95}, 512},
    {"KR3301", 1, {0xEC, 0xF1, 0x00, 0x95}, 256},
    {"KR3302", 9, {0xEC, 0xDA, 0x10, 0x95}, 512},
};

// The window: every message, each slot's state when its result came, and a
// gate that holds a slot's worker inside its first progress message at or
// above a percent until the test lets it go.
class Window : public PortMessageSink {
 public:
  struct Seen {
    int32_t result = 0;
    bool running = true;
    platform::DiskHandle hDevice = platform::kNoDisk;
    bool lastProgressWasDone = false;  // the slot's message before: "*<bad blocks>" at 100 %
    uint32_t badBlocks = 0;
  };

  explicit Window(PortRecord* ports) : ports_(ports) {}

  intptr_t Send(uint32_t msg, uintptr_t wParam, intptr_t lParam) override {
    const RecordedPortMessage m = DecodePortMessage(msg, wParam, lParam);
    std::unique_lock<std::mutex> lock(mutex_);
    if (msg == WM_PORT_RESULT) {
      const PortRecord& r = ports_[m.slot];
      Seen s;
      s.result = m.result;
      s.running = IsPortRunning(r);
      s.hDevice = r.hDevice;
      s.badBlocks = r.badBlockCount;
      const auto last = last_.find(m.slot);
      s.lastProgressWasDone = last != last_.end() && last->second.msg == WM_PORT_PROGRESS &&
                              last->second.percent == 100 &&
                              last->second.text == "*" + std::to_string(r.badBlockCount);
      results_[m.slot].push_back(s);
    }
    last_[m.slot] = m;
    auto gate = gates_.find(m.slot);
    if (msg == WM_PORT_PROGRESS && gate != gates_.end() && !gate->second.reached &&
        m.percent >= gate->second.percent) {
      gate->second.reached = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return gates_[m.slot].released; });
    }
    return 0;
  }

  void Hold(int slot, int percent) {
    std::lock_guard<std::mutex> lock(mutex_);
    gates_[slot] = Gate{percent, false, false};
  }
  bool WaitHeld(int slot) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(120), [&] { return gates_[slot].reached; });
  }
  void Release(int slot) {
    std::lock_guard<std::mutex> lock(mutex_);
    gates_[slot].released = true;
    changed_.notify_all();
  }
  std::vector<Seen> ResultsOf(int slot) {
    std::lock_guard<std::mutex> lock(mutex_);
    return results_[slot];
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    results_.clear();
    last_.clear();
    gates_.clear();
  }

 private:
  struct Gate {
    int percent;
    bool reached;
    bool released;
  };
  PortRecord* ports_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<int, std::vector<Seen>> results_;
  std::map<int, RecordedPortMessage> last_;  // each slot's latest message
  std::map<int, Gate> gates_;
};

class ProductionRuns : public ::testing::Test {
 protected:
  ProductionRuns() : window(ports) {
    rig.LinkImages();
    rig.CopyImage("CFG/Config.ini");
    rig.Setting("USER_CUSTOM", "A1_01", "1");
    rig.Setting("USER_CONFIG", "AUTO_DETECT_FLASH", "1");
    rig.Setting("USER_CONFIG", "SCAN_FILE", "SCAN.BIN");
    rig.Setting("USER_CONFIG", "CODE_FILE", "CODE.BIN");
    rig.Setting("USER_CONFIG", "SCAN_LEVEL", "0");
    // Counter serials: the index of each run can be read back from its disk.
    rig.Setting("USER_CONFIG", "CREATE_SN_TYPE", "2");
    rig.Setting("USER_CONFIG", "USB_SN_FIXED", "DUPLER0000000000");
    rig.Setting("USER_CONFIG", "USB_SN_MIN", "0");
    rig.Setting("USER_CONFIG", "USB_SN_MAX", "4000000000");
    rig.FlashDatabase(kDatabase);
    // The window's production logic reads the database published above.
    logic = std::make_unique<CBusinessLogic>();
    InitPortRecords(ports);
    CBusinessLogic::SetMainWindow(&window);
    // Twenty ports: a 10-port hub on each of two root ports.
    const int root = rig.Bench().AddRootHub(2, "BENCH");
    hubs[0] = rig.Bench().AddHub(10, root, 1, "LEFT");
    hubs[1] = rig.Bench().AddHub(10, root, 2, "RIGHT");
  }
  ~ProductionRuns() override { CBusinessLogic::SetMainWindow(nullptr); }

  void LoadSettings() {
    CIniFile config((rig.Root() + "CFG/Config.ini").c_str());
    LoadUserConfig(config, ports, [] {});
    // As the window does at start-up: the tool's version goes into every
    // table it writes, and detection takes a produced disk again only when
    // that version is recent enough.
    StoreToolVersion(ports, "Dupler2_V1.1.5");
  }
  int AddDisk(int i) {
    const Kind& k = kKinds[i % std::size(kKinds)];
    emulator::DiskConfig c = Disk(k.model, k.rom, k.id);
    c.name = "disk" + std::to_string(i);
    c.blocksPerChip = k.blocks;
    c.pagesPerBlock = 32;
    c.errors.factoryBadBlocks = {static_cast<uint32_t>(10 + i % 5)};
    c.seed = 500 + static_cast<uint32_t>(i);
    c.strictProtocol = true;
    c.imageFolder = rig.Root() + "areas";
    const int d = rig.Bench().AddDisk(c);
    EXPECT_TRUE(Plug(d));
    return d;
  }
  // Disk d's own port: port d / 2 + 1 of hub d % 2.
  bool Plug(int d) { return rig.Bench().Plug(d, hubs[d % 2], d / 2 + 1); }
  // Detection as the window runs it: settings, then every new disk placed.
  void Detect() {
    LoadSettings();
    logic->ScanAllDrives(ports);
  }
  // Every disk out and in again, then detected anew.
  void ReplugAll(int disks) {
    for (int d = 0; d < disks; ++d) EXPECT_TRUE(rig.Bench().Unplug(d));
    logic->CheckRemovedDrives(ports);
    for (int d = 0; d < disks; ++d) EXPECT_TRUE(Plug(d));
    Detect();
  }
  int SlotOf(int d) { return CBusinessLogic::FindSlotByLetter(ports, rig.Bench().LetterOf(d)); }
  bool WaitAllEnded() { return runtest::WaitWorkersEnded(ports, 120); }
  // The serial index a produced disk carries ("DUPLER00" + 8 hex digits).
  long SerialIndexOf(int d) {
    CCfgImage_PB cfg;
    const auto h = cfg.OpenDrive(static_cast<int8_t>(rig.Bench().LetterOf(d)));
    uint8_t serial[17] = {};
    const int ok = cfg.ReadDeviceSerial(h, serial);
    cfg.CloseDrive(h);
    unsigned value = 0;
    if (!ok || std::sscanf(reinterpret_cast<const char*>(serial) + 8, "%8X", &value) != 1)
      return -1;
    return static_cast<long>(value);
  }
  void ExpectProduced(int slot) {
    SCOPED_TRACE("slot " + std::to_string(slot));
    const auto results = window.ResultsOf(slot);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].result, 4000);
    EXPECT_TRUE(results[0].lastProgressWasDone) << "\"*<bad blocks>\" at 100 % comes first";
    EXPECT_FALSE(results[0].running);
    EXPECT_EQ(results[0].hDevice, 0);
    EXPECT_EQ(ports[slot].serialCounter, -1);
    EXPECT_EQ(ports[slot].hasLastInfo, 1u);
  }

  IdentifyRig rig;
  PortRecord ports[kPortRecordCount] = {};
  Window window;
  std::unique_ptr<CBusinessLogic> logic;
  int hubs[2] = {-1, -1};
};

TEST_F(ProductionRuns, DisksOfEveryKindAreProducedThroughWorkerThreads) {
  for (int i = 0; i < 4; ++i) AddDisk(i);
  Detect();
  for (int d = 0; d < 4; ++d) ASSERT_TRUE(StartDeviceWorker(&ports[SlotOf(d)]));
  ASSERT_TRUE(WaitAllEnded());
  for (int d = 0; d < 4; ++d) ExpectProduced(SlotOf(d));
  EXPECT_EQ(rig.Bench().Disks().OpenCount(), 0u);
}

// Format mode 11 scans only, mode 13 needs the table of an earlier
// production: a disk without one fails, as does a scan without its image.
TEST_F(ProductionRuns, FailedSpecialModesEndWith200) {
  const int scanned = AddDisk(0);
  const int noTable = AddDisk(1);
  Detect();
  ports[SlotOf(scanned)].scanLevel = 11;
  ports[SlotOf(noTable)].scanLevel = 13;
  for (int d : {scanned, noTable}) ASSERT_TRUE(StartDeviceWorker(&ports[SlotOf(d)]));
  ASSERT_TRUE(WaitAllEnded());
  ASSERT_EQ(window.ResultsOf(SlotOf(scanned)).size(), 1u);
  EXPECT_EQ(window.ResultsOf(SlotOf(scanned))[0].result, 4000) << "a scan-only run that worked";
  ASSERT_EQ(window.ResultsOf(SlotOf(noTable)).size(), 1u);
  EXPECT_EQ(window.ResultsOf(SlotOf(noTable))[0].result, 200);

  window.Clear();
  rig.Setting("USER_CONFIG", "SCAN_FILE", "MISSING.BIN");
  ReplugAll(2);
  ports[SlotOf(scanned)].scanLevel = 11;
  ASSERT_TRUE(StartDeviceWorker(&ports[SlotOf(scanned)]));
  ASSERT_TRUE(WaitAllEnded());
  ASSERT_EQ(window.ResultsOf(SlotOf(scanned)).size(), 1u);
  EXPECT_EQ(window.ResultsOf(SlotOf(scanned))[0].result, 200);
}

// What the run relays of the flow's failures, and the refusal it decides
// itself without opening the disk.
TEST_F(ProductionRuns, EachFailureCodeReachesTheWindow) {
  struct Case {
    const char* what;
    int opcode;  // -1: no fault
    const char* scanFile;
    uint32_t cellGroup;  // 5 refuses a KR3302
    int32_t result;
  } cases[] = {
      {"scan image missing", -1, "MISSING.BIN", 0, -1001},
      {"scan image not in RAM", 0xA2, "SCAN.BIN", 0, -1002},
      {"scan parameters", 0xEC, "SCAN.BIN", 0, 4003},
      {"logical access not switched off", 0xB7, "SCAN.BIN", 0, -1003},
      {"KR3302 with a cell-group-5 flash", -1, "SCAN.BIN", 5, -1020},
  };
  const int d = AddDisk(0);  // KR3302: family 1, so the 0xEC parameters go
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    window.Clear();
    rig.Setting("USER_CONFIG", "SCAN_FILE", c.scanFile);
    ReplugAll(1);
    const int slot = SlotOf(d);
    ASSERT_GE(slot, 0);
    if (c.opcode >= 0) {
      emulator::Fault f;
      f.opcode = c.opcode;
      f.nth = 1;
      rig.Bench().Disk(d)->InjectFault(f);
    }
    if (c.cellGroup) ports[slot].cellGroup = c.cellGroup;
    const uint64_t before = rig.Bench().Disk(d)->Stats().commands;
    ASSERT_TRUE(StartDeviceWorker(&ports[slot]));
    ASSERT_TRUE(WaitAllEnded());
    rig.Bench().Disk(d)->ClearFaults();
    const auto results = window.ResultsOf(slot);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].result, c.result);
    EXPECT_FALSE(results[0].running);
    if (c.result == -1020) {
      EXPECT_EQ(rig.Bench().Disk(d)->Stats().commands, before) << "the disk is not opened";
      EXPECT_EQ(ports[slot].hDevice, platform::kNoDisk);
    } else {
      EXPECT_EQ(results[0].hDevice, 0);
    }
  }
}

// Successful runs take consecutive serial indexes, whether they run one after
// the other or twenty at once; a failed run keeps its index for the next.
TEST_F(ProductionRuns, SerialIndexesAreConsecutiveAcrossRunsAndWorkers) {
  for (int i = 0; i < kSlotCount; ++i) AddDisk(i);
  Detect();

  std::set<long> previous;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    window.Clear();
    for (int d = 0; d < kSlotCount; ++d) ASSERT_TRUE(StartDeviceWorker(&ports[SlotOf(d)]));
    ASSERT_TRUE(WaitAllEnded());
    std::set<long> indexes;
    for (int d = 0; d < kSlotCount; ++d) {
      ExpectProduced(SlotOf(d));
      indexes.insert(SerialIndexOf(d));
    }
    ASSERT_EQ(indexes.size(), size_t(kSlotCount)) << "never a duplicate";
    EXPECT_EQ(*indexes.rbegin() - *indexes.begin(), kSlotCount - 1);
    if (!previous.empty()) {
      EXPECT_EQ(*indexes.begin(), *previous.rbegin() + 1) << "the counter runs on";
    }
    previous = indexes;
    ReplugAll(kSlotCount);
  }

  // A failure after the index was taken; the next run of that port reuses it.
  window.Clear();
  const int slot = SlotOf(0);
  emulator::Fault f;
  f.opcode = 0xB7;
  f.nth = 1;
  rig.Bench().Disk(0)->InjectFault(f);
  ASSERT_TRUE(StartDeviceWorker(&ports[slot]));
  ASSERT_TRUE(WaitAllEnded());
  rig.Bench().Disk(0)->ClearFaults();
  ASSERT_EQ(window.ResultsOf(slot).size(), 1u);
  EXPECT_NE(window.ResultsOf(slot)[0].result, 4000);
  EXPECT_EQ(ports[slot].serialCounter, *previous.rbegin() + 1);
  window.Clear();
  ReplugAll(kSlotCount);
  ASSERT_TRUE(StartDeviceWorker(&ports[SlotOf(0)]));
  ASSERT_TRUE(WaitAllEnded());
  ExpectProduced(SlotOf(0));
  EXPECT_EQ(SerialIndexOf(0), *previous.rbegin() + 1);
}

// A counter range with room for five serials and eight disks started at
// once: five are produced with five distinct serials, three are refused with
// the serial failure before their disk serves a command, and keep what an
// earlier production left on them. USB_SN_MAX raised, the three go on with
// the next serials of the counter.
TEST_F(ProductionRuns, ASerialRangeUsedUpIsRefusedBeforeTheDiskIsTouched) {
  constexpr int kDisks = 8;
  for (int i = 0; i < kDisks; ++i) AddDisk(i);
  Detect();
  for (int d = 0; d < kDisks; ++d) ASSERT_TRUE(StartDeviceWorker(&ports[SlotOf(d)]));
  ASSERT_TRUE(WaitAllEnded());
  std::map<int, long> earlier;  // each disk's serial index
  long next = 0;
  for (int d = 0; d < kDisks; ++d) {
    ExpectProduced(SlotOf(d));
    earlier[d] = SerialIndexOf(d);
    next = std::max(next, earlier[d] + 1);
  }
  auto area = [&](int d) {
    const std::string path = rig.Bench().Disk(d)->ExportArea(0);
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };

  window.Clear();
  rig.Setting("USER_CONFIG", "USB_SN_MAX", std::to_string(next + 4));
  ReplugAll(kDisks);
  std::map<int, std::string> content;
  std::map<int, uint64_t> served;
  for (int d = 0; d < kDisks; ++d) {
    content[d] = area(d);
    ASSERT_FALSE(content[d].empty());
    served[d] = rig.Bench().Disk(d)->Stats().commands;
  }
  for (int d = 0; d < kDisks; ++d) ASSERT_TRUE(StartDeviceWorker(&ports[SlotOf(d)]));
  ASSERT_TRUE(WaitAllEnded());
  std::set<long> produced;
  std::vector<int> refused;
  for (int d = 0; d < kDisks; ++d) {
    SCOPED_TRACE("disk " + std::to_string(d));
    const int slot = SlotOf(d);
    const auto results = window.ResultsOf(slot);
    ASSERT_EQ(results.size(), 1u);
    if (results[0].result == 4000) {
      produced.insert(SerialIndexOf(d));
      continue;
    }
    refused.push_back(d);
    EXPECT_EQ(results[0].result, -1005);
    EXPECT_FALSE(results[0].running);
    EXPECT_EQ(results[0].hDevice, 0);
    EXPECT_EQ(ports[slot].serialCounter, -1) << "no index taken";
    EXPECT_EQ(rig.Bench().Disk(d)->Stats().commands, served[d]) << "not one command";
    EXPECT_TRUE(area(d) == content[d]) << "the disk keeps what it had";
    EXPECT_EQ(SerialIndexOf(d), earlier[d]);
  }
  EXPECT_EQ(produced, (std::set<long>{next, next + 1, next + 2, next + 3, next + 4}));
  ASSERT_EQ(refused.size(), 3u);
  EXPECT_EQ(rig.Bench().Disks().OpenCount(), 0u);

  window.Clear();
  rig.Setting("USER_CONFIG", "USB_SN_MAX", std::to_string(next + 100));
  ReplugAll(kDisks);
  for (int d : refused) ASSERT_TRUE(StartDeviceWorker(&ports[SlotOf(d)]));
  ASSERT_TRUE(WaitAllEnded());
  std::set<long> after;
  for (int d : refused) {
    ExpectProduced(SlotOf(d));
    after.insert(SerialIndexOf(d));
  }
  EXPECT_EQ(after, (std::set<long>{next + 5, next + 6, next + 7})) << "no gap, no repeat";
}

// Stop in the middle of the scan: the stopped run ends with a failure and
// its disk serves no further command; the other disks are produced.
TEST_F(ProductionRuns, StopDuringARunEndsThatRunAlone) {
  constexpr int kDisks = 6;
  for (int i = 0; i < kDisks; ++i) AddDisk(i);
  Detect();
  const std::set<int> stopped = {1, 4};
  for (int d : stopped) window.Hold(SlotOf(d), 30);
  for (int d = 0; d < kDisks; ++d) ASSERT_TRUE(StartDeviceWorker(&ports[SlotOf(d)]));
  std::map<int, uint64_t> servedAtStop;
  for (int d : stopped) {
    ASSERT_TRUE(window.WaitHeld(SlotOf(d)));
    EXPECT_TRUE(StopDeviceWorker(&ports[SlotOf(d)]));
    servedAtStop[d] = rig.Bench().Disk(d)->Stats().commands;
    window.Release(SlotOf(d));
  }
  ASSERT_TRUE(WaitAllEnded());
  for (int d = 0; d < kDisks; ++d) {
    const int slot = SlotOf(d);
    if (!stopped.count(d)) {
      ExpectProduced(slot);
      continue;
    }
    SCOPED_TRACE("stopped disk " + std::to_string(d));
    const auto results = window.ResultsOf(slot);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_NE(results[0].result, 4000);
    EXPECT_FALSE(results[0].running);
    EXPECT_EQ(results[0].hDevice, 0);
    EXPECT_EQ(rig.Bench().Disk(d)->Stats().commands, servedAtStop[d]) << "nothing after the stop";
  }
  EXPECT_EQ(rig.Bench().Disks().OpenCount(), 0u);
}

// Twenty disks produced in parallel, round after round, with random faults
// on some and Stop on a few: every run ends with exactly one result, a disk
// without a fault is produced, nothing stays open and every thread is
// reaped. Runs in the ThreadSanitizer pass too.
TEST_F(ProductionRuns, SoakOfTwentyDisksWithRandomFaults) {
  CTaskManager::Instance().ReapFinished();
  const size_t threadsBefore = CTaskManager::Instance().ThreadCount();
  for (int i = 0; i < kSlotCount; ++i) AddDisk(i);
  Detect();
  std::mt19937 random(4000);
  const int opcodes[] = {0xA2, 0xA3, 0xA4, 0xB7, 0xEC, 0x2A, 0x28};
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    window.Clear();
    std::set<int> faulty, stopped;
    for (int d = 0; d < kSlotCount; ++d) {
      if (random() % 4 == 0) {
        emulator::Fault f;
        f.kind =
            random() % 3 == 0 ? emulator::Fault::Kind::kWrongData : emulator::Fault::Kind::kFail;
        f.opcode = opcodes[random() % std::size(opcodes)];
        f.nth = 1 + random() % 3;
        rig.Bench().Disk(d)->InjectFault(f);
        faulty.insert(d);
      } else if (random() % 8 == 0) {
        stopped.insert(d);
      }
    }
    for (int d = 0; d < kSlotCount; ++d) ASSERT_TRUE(StartDeviceWorker(&ports[SlotOf(d)]));
    for (int d : stopped) StopDeviceWorker(&ports[SlotOf(d)]);
    ASSERT_TRUE(WaitAllEnded());
    for (int d = 0; d < kSlotCount; ++d) {
      SCOPED_TRACE("disk " + std::to_string(d));
      const int slot = SlotOf(d);
      const auto results = window.ResultsOf(slot);
      ASSERT_EQ(results.size(), 1u);
      EXPECT_FALSE(results[0].running);
      if (stopped.count(d)) {
        EXPECT_NE(results[0].result, 4000);
      } else if (!faulty.count(d)) {
        EXPECT_EQ(results[0].result, 4000);
      }
      rig.Bench().Disk(d)->ClearFaults();
    }
    EXPECT_EQ(rig.Bench().Disks().OpenCount(), 0u);
    ReplugAll(kSlotCount);
  }
  for (int i = 0; i < 1000 && CTaskManager::Instance().ThreadCount() > threadsBefore; ++i) {
    CTaskManager::Instance().ReapFinished();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(CTaskManager::Instance().ThreadCount(), threadsBefore);
}

}  // namespace
