// The failures of a production: every result of the flow reached by a fault
// of the disk, a missing or broken input or an impossible setting, each
// reported, none taken for success, and the disk left so that the next
// production on it succeeds. Also the retries with the next page model, Stop
// while a folder is copied, and the ejection's commands.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "control/liveworkers.h"
#include "emulator/benchdisks.h"
#include "emulator/tests/disk_testutil.h"
#include "platform/shell.h"
#include "platform/tests/outsidetools.h"
#include "tests/production_checks.h"
#include "tests/production_rig.h"

namespace {

namespace fs = std::filesystem;
using namespace productiontest;
using emulator::Fault;

using disktest::FaultOn;

using Settings = std::vector<std::pair<const char*, std::string>>;

struct FailureCase {
  const char* what;
  int flowResult;  // what the flow returns
  uint32_t type = 11;
  uint32_t cellGroup = 0;
  Settings settings = {};  // [USER_CONFIG] of the run
  // Faults and changes after detection; then what puts the inputs right for
  // the next production (the settings go back to the shipped ones).
  std::function<void(ProductionRig&, int disk, PortRecord&)> arm = {};
  std::function<void(ProductionRig&)> fix = {};
  int32_t tableError = 0;
  bool producedBefore = false;
  // A disk made so that it cannot be produced; the next production fails the
  // same way.
  std::function<void(emulator::DiskConfig&)> disk = {};
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.what; }

auto Inject(std::vector<Fault> faults) {
  return [faults](ProductionRig& p, int d, PortRecord&) {
    for (const Fault& f : faults) p.Disk(d).InjectFault(f);
  };
}
auto Remove(const char* file) {
  return [file](ProductionRig& p, int, PortRecord&) { fs::remove(p.Rig().Root() + file); };
}
auto PutBack(const char* file) {
  return [file](ProductionRig& p) { p.Rig().CopyImage(file); };
}

const FailureCase kFailures[] = {
    {"tables refused for the geometry",
     -1000,
     11,
     0,
     {},
     [](ProductionRig&, int, PortRecord& r) { r.chipsNum = 0; }},
    {"scan image missing", -1001, 11, 0, {{"SCAN_FILE", "MISSING.BIN"}}},
    {"code image missing", -1001, 11, 0, {{"CODE_FILE", "MISSING.BIN"}}},
    {"scan image read back wrong",
     -1002,
     11,
     0,
     {},
     Inject({FaultOn(0xA3, 1, Fault::Kind::kWrongData, 0)})},
    {"code image read back wrong",
     -1002,
     11,
     0,
     {},
     Inject({FaultOn(0xA3, 2, Fault::Kind::kWrongData, 0)})},
    {"scan parameters of a KR3302 v1", 4003, 3, 0, {}, Inject({FaultOn(0xEC, 1)})},
    {"logical access not switched off", -1003, 11, 0, {}, Inject({FaultOn(0xB7, 1)})},
    {"a scan command fails", -1003, 11, 0, {}, Inject({FaultOn(0xAF, 100)})},
    {"format mode 21 has no scan", -1003, 11, 0, {{"SCAN_LEVEL", "21"}}},
    {"counter serial past USB_SN_MAX",
     -1005,
     11,
     0,
     {{"CREATE_SN_TYPE", "2"}, {"USB_SN_MIN", "5"}, {"USB_SN_MAX", "4"}}},
    // Format mode 9 takes model 6 on cell group 2: lower pages only, and a
    // KR3302's boot ROM reads its record from upper pages.
    {"no anchor page that the model leaves in use", -1006, 3, 2, {{"SCAN_LEVEL", "9"}}},
    {"no block left for data",
     -1018,
     11,
     0,
     {},
     {},
     {},
     0,
     false,
     [](emulator::DiskConfig& c) {
       for (uint32_t b = 6; b < c.blocksPerChip; ++b) c.errors.factoryBadBlocks.push_back(b);
     }},
    {"ISO image larger than the disk",
     -1007,
     11,
     0,
     {{"DISK_TYPE", "2"}},
     [](ProductionRig&, int, PortRecord& r) { r.isoSectors = 1u << 20; }},
    {"password sector not written", -1009, 11, 0, {{"DISK_TYPE", "1"}}, Inject({FaultOn(0xB4, 1)})},
    {"flash geometry of the table write", -1010, 11, 0, {}, Inject({FaultOn(0xB9, 2)})},
    {"table written under the wrong ECC mode",
     -1010,
     11,
     0,
     {},
     Inject({FaultOn(0xEC, 2)}),
     {},
     CBadTableImage_PB::kTableErrorSystemPages},
    {"boot record written under the wrong ECC mode",
     -1010,
     11,
     0,
     {},
     Inject({FaultOn(0xEC, 3)}),
     {},
     CBadTableImage_PB::kTableErrorBootRecord},
    {"system pages not written",
     -1010,
     11,
     0,
     {},
     Inject({FaultOn(0xC7, 1)}),
     {},
     CBadTableImage_PB::kTableErrorSystemPages},
    {"status copy of the table not written",
     -1010,
     9,
     0,
     {},
     Inject({FaultOn(0xC7, 3)}),
     {},
     CBadTableImage_PB::kTableErrorStatusCopy},
    {"table image not written",
     -1010,
     9,
     0,
     {},
     Inject({FaultOn(0xC7, 4)}),
     {},
     CBadTableImage_PB::kTableErrorImage},
    {"code pages not written",
     -1010,
     9,
     0,
     {},
     Inject({FaultOn(0xB4, 2)}),
     {},
     CBadTableImage_PB::kTableErrorCodePages},
    {"area not placed", -1011, 11, 0, {}, Inject({FaultOn(0xBC, 1)})},
    {"file system read back wrong twice",
     -1011,
     11,
     0,
     {},
     Inject(
         {FaultOn(0x28, 1, Fault::Kind::kWrongData), FaultOn(0x28, 2, Fault::Kind::kWrongData)})},
    {"the end of the disk stage", -1011, 11, 0, {}, Inject({FaultOn(0xB8, 1)})},
    {"MTDATA.bin missing in format mode 3",
     -1012,
     11,
     0,
     {{"SCAN_LEVEL", "3"}},
     Remove("ENCRYPT/MD/MTDATA.bin"),
     PutBack("ENCRYPT/MD/MTDATA.bin")},
    {"GDATA.bin missing for cell group 2 in format mode 9",
     -1012,
     11,
     2,
     {{"SCAN_LEVEL", "9"}},
     Remove("ENCRYPT/MD/GDATA.bin"),
     PutBack("ENCRYPT/MD/GDATA.bin")},
    {"format mode 3, the trial's scan image read back wrong",
     4002,
     11,
     0,
     {{"SCAN_LEVEL", "3"}},
     Inject({FaultOn(0xA3, 2, Fault::Kind::kWrongData, 0)})},
    {"format mode 3, the trial's scan parameters",
     4003,
     3,
     0,
     {{"SCAN_LEVEL", "3"}},
     Inject({FaultOn(0xEC, 3)})},
    {"format mode 11 without its scan image",
     4001,
     11,
     0,
     {{"SCAN_LEVEL", "11"}, {"SCAN_FILE", "MISSING.BIN"}}},
    {"format mode 11, scan image read back wrong",
     4002,
     11,
     0,
     {{"SCAN_LEVEL", "11"}},
     Inject({FaultOn(0xA3, 1, Fault::Kind::kWrongData, 0)})},
    {"format mode 11, scan parameters",
     4003,
     3,
     0,
     {{"SCAN_LEVEL", "11"}},
     Inject({FaultOn(0xEC, 1)})},
    {"format mode 11, tables refused",
     4004,
     11,
     0,
     {{"SCAN_LEVEL", "11"}},
     [](ProductionRig&, int, PortRecord& r) { r.chipsNum = 0; }},
    {"format mode 13 on a disk without a table", 4005, 11, 0, {{"SCAN_LEVEL", "13"}}},
    {"format mode 13, the disk stage fails",
     4008,
     11,
     0,
     {{"SCAN_LEVEL", "13"}},
     Inject({FaultOn(0xBC, 1)}),
     {},
     0,
     true},
    {"format mode 13, code image missing",
     4001,
     11,
     0,
     {{"SCAN_LEVEL", "13"}, {"CODE_FILE", "MISSING.BIN"}},
     {},
     {},
     0,
     true},
};

class ProductionFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ProductionFailure, EndsWithItsCodeAndTheNextProductionSucceeds) {
  const FailureCase& c = GetParam();
  ProductionRig p;
  emulator::DiskConfig config = p.DiskConfig(c.type, c.cellGroup);
  if (c.disk) c.disk(config);
  const int d = p.AddDisk(config);
  if (c.producedBefore) {
    const int first = p.Detect(d);
    ASSERT_GE(first, 0);
    ASSERT_EQ(p.Run(first), 4000);
    p.Replug(d);
  }
  for (const auto& [key, value] : c.settings) p.Setting("USER_CONFIG", key, value);
  int slot = p.Detect(d);
  ASSERT_GE(slot, 0);
  if (c.arm) c.arm(p, d, p.ports[slot]);
  p.Sink().Clear();
  const int result = p.Run(slot);
  EXPECT_EQ(p.flowResult, c.flowResult);
  EXPECT_NE(result, 4000);
  const bool special = p.ports[slot].scanLevel == 11 || p.ports[slot].scanLevel == 13;
  EXPECT_EQ(result, special ? 200 : c.flowResult) << "what the run shows";
  EXPECT_EQ(p.ports[slot].tableError, c.tableError);
  // Reported to the window, except where the step leaves it to the step
  // below (the table preparation, the password sector).
  EXPECT_FALSE(p.Sink().Messages(WM_PORT_ERROR_TEXT).empty());
  EXPECT_EQ(p.ports[slot].hDevice, 0);
  EXPECT_EQ(p.Bench().Disks().OpenCount(), 0u);

  p.Disk(d).ClearFaults();
  if (c.fix) c.fix(p);
  p.DefaultSettings();
  p.Replug(d);
  slot = p.Detect(d);
  ASSERT_GE(slot, 0);
  if (c.disk) {
    EXPECT_EQ(p.Run(slot), c.flowResult) << "the same again";
    return;
  }
  EXPECT_EQ(p.Run(slot), 4000) << "the disk is produced after the failure";
  p.Replug(d);
  EXPECT_EQ(p.Disk(d).State(), emulator::ControllerState::kProdFlash);
}

INSTANTIATE_TEST_SUITE_P(Codes, ProductionFailure, ::testing::ValuesIn(kFailures),
                         [](const auto& info) {
                           std::string name;
                           for (const char* c = info.param.what; *c; ++c)
                             if (isalnum(static_cast<unsigned char>(*c))) name += *c;
                           return name;
                         });

}  // namespace

namespace {

// Passes every message on to the rig's window; at the end of the first table
// preparation (its ECC report, after the progress from 94 %) it arms a fault
// on the disk, so that the first candidate fails at table writing.
class FailFirstTableWrite : public PortMessageSink {
 public:
  FailFirstTableWrite(ProductionRig& p, int disk, Fault fault)
      : p_(p), disk_(disk), fault_(fault) {}
  intptr_t Send(uint32_t msg, uintptr_t wParam, intptr_t lParam) override {
    const RecordedPortMessage m = DecodePortMessage(msg, wParam, lParam);
    if (msg == WM_PORT_ECC && lastPercent_ >= 94 && !armed_) {
      p_.Disk(disk_).InjectFault(fault_);
      armed_ = true;
    }
    if (msg == WM_PORT_PROGRESS) lastPercent_ = m.percent;
    return p_.Sink().Send(msg, wParam, lParam);
  }

 private:
  ProductionRig& p_;
  int disk_;
  Fault fault_;
  int lastPercent_ = 0;
  bool armed_ = false;
};

// A run whose first table write fails (the first 0xB9 after the first table
// preparation); the disk's figures before and after it.
int RunFailingFirstTableWrite(ProductionRig& p, int disk, int slot, emulator::DiskStats* before,
                              emulator::DiskStats* after) {
  FailFirstTableWrite window(p, disk, FaultOn(0xB9, 1));
  p.window = &window;
  *before = p.Disk(disk).Stats();
  const int result = p.Run(slot);
  p.window = nullptr;
  *after = p.Disk(disk).Stats();
  return result;
}

// Ten blocks whose page 5 does not read: the blocks fall into two page maps.
emulator::DiskConfig TwoKindsOfBlocks(ProductionRig& p, const char* name) {
  emulator::DiskConfig c = p.DiskConfig(11, 0, 1, 21);
  c.name = name;
  for (uint32_t b = 20; b < 30; ++b) c.errors.placed.push_back({0, b, 5, 0, 255});
  return c;
}

std::vector<uint8_t> TableOf(const COpDisk_PB& flow) {
  std::vector<uint8_t> t(flow.tableImage, flow.tableImage + sizeof flow.tableImage);
  t.insert(t.end(), flow.paramTable, flow.paramTable + CCfgImage_PB::kTableCopyBytes);
  return t;
}

// A candidate that fails is followed by a whole new try: the scan image
// downloaded and started again, the code image loaded again, and the table
// built from the scan's own results, as a production that tried only that
// candidate builds it.
TEST(ProductionRetries, TheNextPageMapStartsAgainFromTheScanImage) {
  ProductionRig p;
  p.Setting("USER_CONFIG", "SCAN_LEVEL", "6");
  p.Setting("USER_CONFIG", "CREATE_SN_TYPE", "1");
  p.Setting("USER_CONFIG", "USB_SN_FIXED", "RETRY00000000001");
  const int a = p.AddDisk(TwoKindsOfBlocks(p, "retried"));
  const int b = p.AddDisk(TwoKindsOfBlocks(p, "alone"));
  const int slotA = p.Detect(a);
  const int slotB = p.Detect(b);
  ASSERT_GE(slotA, 0);
  ASSERT_GE(slotB, 0);

  emulator::DiskStats before, after;
  ASSERT_EQ(RunFailingFirstTableWrite(p, a, slotA, &before, &after), 4000);
  EXPECT_EQ(after.checkConditions - before.checkConditions, 1u) << "the first candidate failed";
  // Scan image, scan image again for the second try, code image: each one
  // prepared for and started.
  EXPECT_EQ(after.perOpcode[0xA4] - before.perOpcode[0xA4], 6u);
  const std::vector<uint8_t> retried = TableOf(*p.flow);

  // The second candidate alone, on a disk just like the first.
  COpDisk_PB alone;
  PortRecord& r = p.ports[slotB];
  CIniFile settings((p.Rig().Root() + "CFG/Config.ini").c_str());
  r.hDevice = alone.OpenDevice(r.driveLetter);
  r.serialCounter = 0;
  ASSERT_EQ(alone.AllocTables(&r), 1);
  ASSERT_EQ(alone.LoadCode(&r, &settings, 0, r.controllerType, &r), 1);
  ASSERT_EQ(alone.DownloadCode(r.hDevice, r.controllerFamily), 1);
  ASSERT_EQ(alone.ScanFlash(&p.Sink(), &r), 0);
  ASSERT_EQ(alone.LoadCode(&r, &settings, 1, r.controllerType, &r), 1);
  ASSERT_EQ(alone.InitUDiskParam(), 1);
  ASSERT_EQ(alone.SetSerial(&r), 1);
  std::vector<CBadTableImage_PB::PageMapRecord> candidates;
  ASSERT_EQ(alone.SelectPageMaps(&p.Sink(), &r, r.blockOfChips, nullptr, candidates), 0);
  ASSERT_GE(candidates.size(), 2u);
  EXPECT_NE(std::memcmp(candidates[0].map, candidates[1].map, 256), 0);
  ASSERT_EQ(alone.RunProductionSteps(&p.Sink(), &r, candidates[1].map), 0);
  alone.FreeTables();
  alone.CloseDevice(r.hDevice);
  EXPECT_EQ(retried, TableOf(alone));

  p.Replug(a);
  EXPECT_EQ(p.Disk(a).State(), emulator::ControllerState::kProdFlash);
}

// Format mode 3 with cell group 2: the group's models, best capacity first,
// each with a new download of the scan image; one that failed is not tried
// again.
TEST(ProductionRetries, ModelsAreTriedByCapacityEachFromTheScanImage) {
  ProductionRig p;
  p.Setting("USER_CONFIG", "SCAN_LEVEL", "3");
  const int d = p.AddDisk(11, 2);
  const int slot = p.Detect(d);
  ASSERT_GE(slot, 0);
  emulator::DiskStats before, after;
  ASSERT_EQ(RunFailingFirstTableWrite(p, d, slot, &before, &after), 4000);
  EXPECT_EQ(after.checkConditions - before.checkConditions, 1u) << "the first model failed";
  EXPECT_EQ(after.perOpcode[0xA4] - before.perOpcode[0xA4], 8u)
      << "the scan image, then each of two trials from the scan image, then the code image";

  // One line per model of the group with its capacity, then the failed one.
  const auto lines = p.Sink().Messages(WM_PORT_LOG_TEXT);
  ASSERT_EQ(lines.size(), 6u);
  std::vector<std::pair<int, int>> scores;
  for (size_t i = 0; i < 5; ++i) {
    int id = 0, score = 0, zero = -1;
    ASSERT_EQ(std::sscanf(lines[i].text.c_str(), "%d, 1%d, %d", &id, &score, &zero), 3)
        << lines[i].text;
    EXPECT_EQ(zero, 0);
    scores.push_back({id, score});
  }
  EXPECT_EQ(scores[0].first, 5);
  int failed = 0, code = 0;
  ASSERT_EQ(std::sscanf(lines[5].text.c_str(), "%d, %d", &failed, &code), 2);
  EXPECT_EQ(code, -1010);
  int best = 0;
  for (const auto& s : scores) best = std::max(best, s.second);
  for (const auto& s : scores) {
    if (s.first == failed) {
      EXPECT_EQ(s.second, best) << "the best model was tried first";
    }
  }
  // The ECC report names the model that was used in the end.
  const auto ecc = p.Sink().Messages(WM_PORT_ECC);
  ASSERT_FALSE(ecc.empty());
  EXPECT_NE(ecc.back().ecc.counts[24], uint32_t(failed));
  p.Replug(d);
  EXPECT_EQ(p.Disk(d).State(), emulator::ControllerState::kProdFlash);
}

}  // namespace

namespace {

// When every model fails, each was tried once, in descending capacity (of
// equal ones the later in the file first), and the run ends with the last
// model's failure.
TEST(ProductionRetries, WhenEveryModelFailsTheLastOnesFailureIsTheResult) {
  ProductionRig p;
  p.Setting("USER_CONFIG", "SCAN_LEVEL", "3");
  const int d = p.AddDisk(11, 2);
  const int slot = p.Detect(d);
  ASSERT_GE(slot, 0);
  FailFirstTableWrite window(p, d, FaultOn(0xB9, 0));  // from then on, every table write
  p.window = &window;
  EXPECT_EQ(p.Run(slot), COpDisk_PB::kErrWriteTables);
  p.window = nullptr;

  const auto lines = p.Sink().Messages(WM_PORT_LOG_TEXT);
  ASSERT_EQ(lines.size(), 10u);
  std::vector<std::pair<int, int>> scored;  // id, score in file order
  for (size_t i = 0; i < 5; ++i) {
    int id = 0, score = 0, zero = 0;
    ASSERT_EQ(std::sscanf(lines[i].text.c_str(), "%d, 1%d, %d", &id, &score, &zero), 3);
    scored.push_back({id, score});
  }
  std::vector<std::pair<int, int>> order = scored;
  std::reverse(order.begin(), order.end());
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  for (size_t i = 0; i < 5; ++i) {
    int id = 0, code = 0;
    ASSERT_EQ(std::sscanf(lines[5 + i].text.c_str(), "%d, %d", &id, &code), 2);
    EXPECT_EQ(id, order[i].first) << "trial " << i;
    EXPECT_EQ(code, COpDisk_PB::kErrWriteTables);
  }
}

// Every command on the bench's disks and every close, in order, and the
// removals the host asks for.
class Tracing : public platform::RawDisks, public platform::Drives {
 public:
  explicit Tracing(emulator::Bench& bench) : bench_(bench) {
    platform::SetDisks(this);
    platform::SetDrives(this);
  }
  ~Tracing() override {
    platform::SetDisks(&bench_.Disks());
    platform::SetDrives(&bench_);
  }
  platform::DiskHandle OpenLetter(char letter) override {
    return bench_.Disks().OpenLetter(letter);
  }
  platform::DiskHandle OpenPhysical(int n) override { return bench_.Disks().OpenPhysical(n); }
  void Close(platform::DiskHandle h) override {
    events.push_back("close");
    bench_.Disks().Close(h);
  }
  void Cancel(platform::DiskHandle h) override { bench_.Disks().Cancel(h); }
  bool SendCdb(platform::DiskHandle h, const uint8_t* cdb, uint32_t cdbLen, uint8_t dir,
               uint8_t* data, uint32_t dataLen, uint32_t timeoutMs,
               uint8_t sense[platform::kSenseBytes]) override {
    char text[64];
    std::snprintf(text, sizeof text, "%02X/%u/%u", cdb[0], cdbLen, dataLen);
    events.push_back(text);
    cdbs.emplace_back(cdb, cdb + cdbLen);
    return bench_.Disks().SendCdb(h, cdb, cdbLen, dir, data, dataLen, timeoutMs, sense);
  }
  std::vector<char> Letters() override { return bench_.Letters(); }
  platform::DriveType TypeOf(char letter) override { return bench_.TypeOf(letter); }
  std::vector<int> PhysicalNumbers() override { return bench_.PhysicalNumbers(); }
  int DeviceNumber(int key) override { return bench_.DeviceNumber(key); }
  int DiskInterfaceCount() override { return bench_.DiskInterfaceCount(); }
  bool RemoveDisk(int key) override {
    events.push_back("remove " + std::string(1, char(key)));
    return bench_.RemoveDisk(key);
  }

  std::vector<std::string> events;
  std::vector<std::vector<uint8_t>> cdbs;

 private:
  emulator::Bench& bench_;
};

// With POP_UP_DISK the finished disk runs its scan image again, gets the
// bare 0xA2 and 0xA3 and 0xF0 with 0, and is removed only after its handle
// was closed.
TEST(ProductionEjection, ScanImageBareCommandsF0CloseThenRemoval) {
  ProductionRig p;
  p.Setting("USER_CONFIG", "POP_UP_DISK", "1");
  const int d = p.AddDisk(9, 0);
  const int slot = p.Detect(d);
  ASSERT_GE(slot, 0);
  const char letter = p.Bench().LetterOf(d);
  Tracing trace(p.Bench());
  ASSERT_EQ(p.Run(slot), 4000);
  const std::vector<std::string> tail(trace.events.end() - 10, trace.events.end());
  const std::vector<std::string> want = {
      "A4/16/0", "A2/12/20480", "A3/12/20480", "A4/16/0", "A1/12/100",
      "A2/12/0", "A3/12/0",     "F0/12/0",     "close",   "remove " + std::string(1, letter)};
  EXPECT_EQ(tail, want);
  const auto& f0 = trace.cdbs.back();
  EXPECT_EQ(f0, (std::vector<uint8_t>{0xF0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_FALSE(p.Bench().IsPlugged(d));
}

// Stop while the disk stage copies a user's folder: the device is closed
// and opened again around the copy, and Stop reaches the handle opened last.
TEST(ProductionStop, DuringTheFolderCopyEndsTheRun) {
  ProductionRig p;
  outside::Scratch scratch;
  outside::WriteFile(scratch / "files" / "A.TXT", outside::Pattern(3000, 5));
  p.Setting("USER_CONFIG", "PART1_FILE_CHECK", "1");
  p.Setting("USER_CONFIG", "PART1_FILE_PATH", (scratch / "files").string());
  const int d = p.AddDisk(9, 0);
  const int slot = p.Detect(d);
  ASSERT_GE(slot, 0);
  PortRecord* record = &p.ports[slot];

  // The window's Stop while the system copies onto the drive.
  class StopDuringCopy : public platform::Shell {
   public:
    StopDuringCopy(platform::Shell& real, PortRecord* record, emulator::VirtualDisk& disk)
        : real_(real), record_(record), disk_(disk) {}
    bool CopyFiles(const std::string& from, const std::string& to) override {
      const bool copied = real_.CopyFiles(from, to);
      EXPECT_TRUE(LiveWorkers::CloseHandle(record_));
      servedAtStop = disk_.Stats().commands;
      return copied;
    }
    uint64_t servedAtStop = 0;

   private:
    platform::Shell& real_;
    PortRecord* record_;
    emulator::VirtualDisk& disk_;
  } stop(platform::TheShell(), record, p.Disk(d));
  platform::SetShell(&stop);
  LiveWorkers::Started(record);
  const int result = p.Run(slot);
  LiveWorkers::Ended(record);
  platform::SetShell(nullptr);

  EXPECT_EQ(result, COpDisk_PB::kErrPartitionAndFormat);
  EXPECT_GT(stop.servedAtStop, 0u);
  EXPECT_EQ(p.Disk(d).Stats().commands, stop.servedAtStop) << "no command after the stop";
  EXPECT_EQ(p.Bench().Disks().OpenCount(), 0u);
}

}  // namespace
