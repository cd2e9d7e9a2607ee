// Detection on the bench: disks found by drive letter and by physical drive
// number, placed in port slots by where they are plugged, shown, refused and
// removed again, with the lines and messages the window gets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "control/businesslogic.h"
#include "control/liveworkers.h"
#include "control/tests/identify_rig.h"
#include "emulator/benchdisks.h"
#include "emulator/tests/disk_testutil.h"
#include "production/formatimage_pb.h"

namespace {

using namespace identifytest;
namespace fs = std::filesystem;

const char* const kDatabase =
    "[K9F1G08U0B]\nFLASH_ID=ECF10095\nECC_MODE=2\nSECTOR_OF_PAGE=4\nPAGE_OF_BLOCK=64\n"
    "BLOCK_OF_CHIPS=1024\n"
    "[NOGEOMETRY]\nFLASH_ID=98F18015\nSECTOR_OF_PAGE=4\nPAGE_OF_BLOCK=64\n";
const std::vector<uint8_t> kK9F = {0xEC, 0xF1, 0x00, 0x95};
const std::vector<uint8_t> kNoGeometry = {0x98, 0xF1, 0x80, 0x15};
// The K9F1G08U0B's line before any production: 1024 x 64 x 4 sectors.
const char* const kFreshLine = "K9F1G08U0B  ID:ECF10095  Chips:1  0/1024  PHY=128MB";

std::string Key(intptr_t v) { return v >= 'C' ? std::string(1, char(v)) : std::to_string(v); }

// One message as a line: what the window was told, in order.
std::string Line(const RecordedPortMessage& m) {
  const std::string slot = std::to_string(m.slot);
  switch (m.msg) {
    case WM_PORT_PAGE_SECTORS:
      return "PAGE " + slot;
    case WM_PORT_RESET:
      return "RESET " + slot + " " + Key(m.value);
    case WM_PORT_READY:
      return "READY " + slot + " " + m.text;
    case WM_PORT_ARRIVED:
      return "ARRIVED " + slot;
    case WM_PORT_PROGRESS:
      return "PROGRESS " + slot + " " + m.text;
    case WM_PORT_UNPLUG:
      return "UNPLUG " + slot;
    case WM_BANNER_TEXT:
      return "BANNER " + m.text;
    default:
      return "MESSAGE " + std::to_string(m.msg);
  }
}

class Detection : public ::testing::Test {
 protected:
  Detection() {
    rig.FlashDatabase(kDatabase);
    logic = std::make_unique<CBusinessLogic>();
    InitPortRecords(ports);
    root = bench().AddRootHub(15, "ROOT");
  }

  emulator::Bench& bench() { return rig.Bench(); }

  // A fresh KR3302 in its boot ROM, with a flash the database knows.
  static emulator::DiskConfig Fresh(std::vector<uint8_t> id = kK9F) {
    return identifytest::Disk("KR3302", 3, std::move(id));
  }
  int Plug(int hub, int port, const emulator::DiskConfig& config = Fresh()) {
    const int d = bench().AddDisk(config);
    EXPECT_TRUE(bench().Plug(d, hub, port)) << "hub " << hub << " port " << port;
    return d;
  }
  int NotOurs(int hub, int port) {
    emulator::DiskConfig c = Fresh();
    c.romSignature = "GENERIC USB DISK";
    return Plug(hub, port, c);
  }
  int SlotOf(int d) { return CBusinessLogic::FindSlotByLetter(ports, bench().LetterOf(d)); }
  int SlotOfNumber(int d) { return CBusinessLogic::FindSlotByLetter(ports, bench().PhysicalOf(d)); }

  // The messages since the last call, as lines.
  std::vector<std::string> Told() {
    std::vector<std::string> lines;
    for (const RecordedPortMessage& m : rig.Sink().Messages()) lines.push_back(Line(m));
    rig.Sink().Clear();
    return lines;
  }
  std::string Settings() {
    std::ifstream f(rig.Root() + "CFG/Config.ini");
    return {std::istreambuf_iterator<char>(f), {}};
  }

  IdentifyRig rig;
  std::unique_ptr<CBusinessLogic> logic;
  PortRecord ports[kPortRecordCount];
  int root = -1;
};

TEST_F(Detection, ByLetterPlacesShowsAndClosesEachNewDisk) {
  const int second = Plug(root, 12);  // E
  const int first = Plug(root, 3);    // F
  NotOurs(root, 4);                   // G
  const int third = Plug(root, 5);    // H
  EXPECT_EQ(logic->ScanAllDrives(ports), 1);

  EXPECT_EQ(SlotOf(second), 0);
  EXPECT_EQ(SlotOf(first), 1);
  EXPECT_EQ(SlotOf(third), 2);
  EXPECT_EQ(Told(), (std::vector<std::string>{
                        "PAGE 0", "RESET 0 E", std::string("READY 0 ") + kFreshLine, "ARRIVED 0",
                        "PAGE 1", "RESET 1 F", std::string("READY 1 ") + kFreshLine, "ARRIVED 1",
                        "PAGE 2", "RESET 2 H", std::string("READY 2 ") + kFreshLine, "ARRIVED 2"}));
  const PortRecord& r = ports[0];
  EXPECT_EQ(r.occupied, 1);
  EXPECT_EQ(r.ready, 1);
  EXPECT_EQ(r.driveLetter, 'E');
  EXPECT_EQ(r.hDevice, platform::kNoDisk);
  EXPECT_EQ(r.portIndex, 0u);
  EXPECT_EQ(r.present, 1u);
  EXPECT_STREQ(r.usbLocation, "ROOT_15_12");
  EXPECT_EQ(r.chipMaskMode, 1u) << "the old KR3302 boot ROM selects chips by bit";
  EXPECT_EQ(r.fatCapacityMB, 0u);
  EXPECT_EQ(bench().Disks().OpenCount(), 0u) << "detection closes what it opened";

  // Placed disks are not looked at again.
  EXPECT_EQ(logic->ScanAllDrives(ports), 1);
  EXPECT_TRUE(Told().empty());
}

TEST_F(Detection, RefusedDisksGetNoSlotAndNoMessage) {
  emulator::DiskConfig multi = Fresh();
  multi.multiChipFlag = 1;  // chip 0's status refuses the disk
  const int placed = Plug(root, 1);
  const int refused = Plug(root, 2, multi);
  logic->ScanAllDrives(ports);
  EXPECT_EQ(SlotOf(placed), 0);
  EXPECT_EQ(SlotOf(refused), -1);
  EXPECT_EQ(Told().size(), 4u) << "the placed disk's four messages only";
  EXPECT_EQ(ports[1].driveLetter, ' ');
  EXPECT_EQ(ports[1].occupied, 0);
  EXPECT_EQ(ports[1].hDevice, platform::kNoDisk);
  EXPECT_EQ(bench().Disks().OpenCount(), 0u);

  const int next = Plug(root, 3);
  logic->ScanAllDrives(ports);
  EXPECT_EQ(SlotOf(next), 1) << "the refused disk's slot stayed free";
}

// Mode 2: a 4-port hub's ports take four neighbouring slots, hub after hub,
// up to four hubs; everything else takes the first free slot.
TEST_F(Detection, FourPortHubsReserveFourSlotsEach) {
  logic->locationMode = 2;
  int hub[6];
  for (int i = 0; i < 5; ++i) hub[i] = bench().AddHub(4, root, i + 1, "H" + std::to_string(i + 1));
  hub[5] = bench().AddHub(7, root, 6, "SEVEN");

  struct Step {
    int hub;  // -1: the root hub
    int port;
    bool locatable;
    int slot;
    const char* why;
  } steps[] = {
      {0, 3, true, 2, "first hub: its keys 1..4 take slots 0..3"},
      {0, 1, true, 0, "its port 1"},
      {-1, 9, true, 1, "a root-hub port: first free"},
      {5, 1, true, 3, "a 7-port hub: first free (slot 3 is only reserved)"},
      {1, 2, true, 5, "second hub: slots 4..7"},
      {-1, 10, false, 4, "not located: first free"},
      {2, 4, true, 11, "third hub: slots 8..11"},
      {3, 1, true, 12, "fourth hub: slots 12..15"},
      {4, 1, true, 6, "fifth hub: 16 keys are there, four more do not fit"},
      {0, 2, true, 7, "its slot 1 holds the root-hub disk: first free"},
  };
  std::vector<int> disks;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.why);
    const int d = Plug(s.hub < 0 ? root : hub[s.hub], s.port);
    bench().SetLocatable(d, s.locatable);
    logic->ScanAllDrives(ports);
    EXPECT_EQ(SlotOf(d), s.slot);
    disks.push_back(d);
  }
  EXPECT_STREQ(ports[2].usbLocation, "H1_4_3");
  EXPECT_STREQ(ports[4].usbLocation, "");

  // A freed slot is anybody's; the disk that comes back to its port then
  // finds it taken and takes the first free one.
  ASSERT_TRUE(bench().Unplug(disks[0]));
  logic->CheckRemovedDrives(ports);
  const int other = Plug(root, 11);
  logic->ScanAllDrives(ports);
  EXPECT_EQ(SlotOf(other), 2);
  ASSERT_TRUE(bench().Plug(disks[0], hub[0], 3));
  logic->ScanAllDrives(ports);
  EXPECT_EQ(SlotOf(disks[0]), 8);
}

TEST_F(Detection, PortByPortLocationsAreSavedLoadedAndCleared) {
  rig.Setting("HUB_FIXED", "PORT_SORT", "1");
  // What a longer map saved once: it must not come back.
  rig.Setting("HUB_FIXED", "HUB_FIXED_2", "OLD_4_1\\3");
  rig.Setting("HUB_FIXED", "HUB_FIXED_7", "OLD_4_2\\4");
  logic->locationMode = 1;
  const int a = Plug(root, 7);
  const int b = Plug(root, 2);
  logic->ScanAllDrives(ports);
  ASSERT_EQ(SlotOf(a), 0);
  ASSERT_EQ(SlotOf(b), 1);
  logic->SaveFixedLocations();
  const std::string saved = Settings();
  EXPECT_NE(saved.find("HUB_FIXED_0=ROOT_15_2\\1\n"), std::string::npos) << saved;
  EXPECT_NE(saved.find("HUB_FIXED_1=ROOT_15_7\\0\n"), std::string::npos) << saved;
  EXPECT_EQ(saved.find("OLD_"), std::string::npos) << saved;
  EXPECT_NE(saved.find("PORT_SORT=1"), std::string::npos) << saved;

  // After a restart the same ports give the same slots while those are free,
  // whatever order the disks come in.
  ASSERT_TRUE(bench().Unplug(a));
  ASSERT_TRUE(bench().Unplug(b));
  CBusinessLogic restarted;
  restarted.locationMode = 1;
  restarted.LoadFixedLocations();
  PortRecord fresh[kPortRecordCount];
  InitPortRecords(fresh);
  ASSERT_TRUE(bench().Plug(b, root, 2));
  restarted.ScanAllDrives(fresh);
  ASSERT_TRUE(bench().Plug(a, root, 7));
  const int c = Plug(root, 9);
  restarted.ScanAllDrives(fresh);
  EXPECT_EQ(CBusinessLogic::FindSlotByLetter(fresh, bench().LetterOf(b)), 1);
  EXPECT_EQ(CBusinessLogic::FindSlotByLetter(fresh, bench().LetterOf(a)), 0);
  EXPECT_EQ(CBusinessLogic::FindSlotByLetter(fresh, bench().LetterOf(c)), 2)
      << "a new port: first free";

  // "Relocation", then "Save location": nothing is left to load.
  restarted.ClearFixedLocations();
  restarted.SaveFixedLocations();
  EXPECT_EQ(Settings().find("HUB_FIXED_"), std::string::npos) << Settings();
  EXPECT_NE(Settings().find("PORT_SORT=1"), std::string::npos);
}

// A location with a control character (a lone CR inside a line) could not be
// saved back whole: it would come back cut as another entry at the next start.
TEST_F(Detection, SavedLocationWithAControlCharacterIsNotTaken) {
  const std::string text = Settings();
  std::ofstream(rig.Root() + "CFG/Config.ini", std::ios::binary | std::ios::trunc)
      << "[HUB_FIXED]\nHUB_FIXED_0=BAD\r_4_1\\3\nHUB_FIXED_1=GOOD_4_1\\2\n" << text;
  logic->LoadFixedLocations();
  logic->SaveFixedLocations();
  const std::string saved = Settings();
  EXPECT_NE(saved.find("HUB_FIXED_0=GOOD_4_1\\2\n"), std::string::npos) << saved;
  EXPECT_EQ(saved.find("HUB_FIXED_1"), std::string::npos) << saved;
}

TEST_F(Detection, SavedLocationsLoadAsWrittenAndOnlyWithSlotsOfTheWindow) {
  const char* const values[] = {
      "A_4_1\\19", "B_4_1\\20", "C_4_1\\-1", "D_4_1\\x", "E_4_1", "\\5", "F_4\\1\\3", "G_4_1\\007",
  };
  int i = 0;
  for (const char* v : values)
    rig.Setting("HUB_FIXED", ("HUB_FIXED_" + std::to_string(i++)).c_str(), v);
  // More entries than the window has ports: saving writes them all, so
  // loading reads them all.
  for (int k = 0; k < 30; ++k)
    rig.Setting("HUB_FIXED", ("HUB_FIXED_" + std::to_string(i++)).c_str(),
                "HUB" + std::to_string(100 + k) + "_4_1\\" + std::to_string(k % 20));
  rig.Setting("HUB_FIXED", ("HUB_FIXED_" + std::to_string(i + 1)).c_str(), "LATE_4_1\\1");
  logic->LoadFixedLocations();
  logic->SaveFixedLocations();

  std::vector<std::string> kept;
  CIniFile ini((rig.Root() + "CFG/Config.ini").c_str());
  for (int k = 0;; ++k) {
    char value[1025];
    ini.GetString("HUB_FIXED", ("HUB_FIXED_" + std::to_string(k)).c_str(), "", value, sizeof value);
    if (!value[0]) break;
    kept.push_back(value);
  }
  ASSERT_EQ(kept.size(), 34u);
  // In key order: the empty location, A, F (split at its last backslash), G, the 30 hubs.
  EXPECT_EQ(kept[0], "\\5");
  EXPECT_EQ(kept[1], "A_4_1\\19");
  EXPECT_EQ(kept[2], "F_4\\1\\3");
  EXPECT_EQ(kept[3], "G_4_1\\7");
  EXPECT_EQ(kept[4], "HUB100_4_1\\0");
  EXPECT_EQ(kept[33], "HUB129_4_1\\9");
  EXPECT_EQ(Settings().find("LATE"), std::string::npos) << "loading stops at the first empty key";
}

TEST_F(Detection, RemovalByLetterLooksAtEveryLetterFromEToZ) {
  const int ten = bench().AddHub(10, root, 15, "TEN");
  std::vector<int> d;
  for (int i = 0; i < 22; ++i) d.push_back(i < 14 ? Plug(root, i + 1) : Plug(ten, i - 13));
  ASSERT_EQ(bench().LetterOf(d[21]), 'Z');
  for (int i = 1; i <= 19; ++i) ASSERT_TRUE(bench().Unplug(d[i]));
  logic->ScanAllDrives(ports);
  ASSERT_EQ(SlotOf(d[0]), 0);   // E
  ASSERT_EQ(SlotOf(d[20]), 1);  // Y
  ASSERT_EQ(SlotOf(d[21]), 2);  // Z
  Told();

  // The disk on E ran and was ejected.
  ports[0].resultCode = 4000;
  ports[0].popUpDisk = 1;
  logic->CheckRemovedDrives(ports);
  EXPECT_TRUE(Told().empty()) << "every present letter counts, Y and Z too";

  ASSERT_TRUE(bench().Unplug(d[0]));
  ASSERT_TRUE(bench().Unplug(d[21]));
  logic->CheckRemovedDrives(ports);
  EXPECT_EQ(Told(), (std::vector<std::string>{"BANNER 0", "UNPLUG 0", "RESET 0 0", "BANNER 0",
                                              "PROGRESS 2 0", "RESET 2 0"}));
  for (int slot : {0, 2}) {
    EXPECT_EQ(ports[slot].driveLetter, ' ');
    EXPECT_EQ(ports[slot].occupied, 0);
    EXPECT_EQ(ports[slot].hDevice, platform::kNoDisk);
    EXPECT_EQ(ports[slot].present, 0u);
    EXPECT_STREQ(ports[slot].usbLocation, "");
  }
  EXPECT_EQ(ports[1].driveLetter, 'Y');
  EXPECT_EQ(ports[1].occupied, 1);
}

TEST_F(Detection, PhysicalWalkPassesDisksNotOursAndGaps) {
  NotOurs(root, 1);                  // 0
  NotOurs(root, 2);                  // 1
  const int gap = Plug(root, 3);     // 2, gone before the pass
  const int third = Plug(root, 4);   // 3
  const int fourth = Plug(root, 5);  // 4
  ASSERT_TRUE(bench().Unplug(gap));
  EXPECT_EQ(logic->DetectNewDevices(ports), 1);
  EXPECT_EQ(SlotOfNumber(third), 0);
  EXPECT_EQ(SlotOfNumber(fourth), 1);
  EXPECT_EQ(ports[0].driveLetter, 3);
  EXPECT_EQ(ports[0].hDevice, platform::kNoDisk);
  EXPECT_EQ(Told(), (std::vector<std::string>{
                        "PAGE 0", "RESET 0 3", std::string("READY 0 ") + kFreshLine, "ARRIVED 0",
                        "PAGE 1", "RESET 1 4", std::string("READY 1 ") + kFreshLine, "ARRIVED 1"}));

  // The count of disks did not change: nothing is looked at, not even a disk
  // that took the place of another.
  const int late = Plug(root, 6);  // takes number 2
  ASSERT_TRUE(bench().Unplug(bench().DiskAt(0)));
  logic->DetectNewDevices(ports);
  EXPECT_EQ(SlotOfNumber(late), -1);
  EXPECT_TRUE(Told().empty());
  // Refresh forgets the count.
  logic->lastInterfaceCount = -1;
  logic->DetectNewDevices(ports);
  EXPECT_EQ(SlotOfNumber(late), 2);
  EXPECT_EQ(bench().Disks().OpenCount(), 0u);
}

TEST_F(Detection, RemovalByLocationWhenDisksGo) {
  const int a = Plug(root, 1);
  const int lost = Plug(root, 2);
  const int c = Plug(root, 3);
  bench().SetLocatable(lost, false);
  logic->DetectNewDevices(ports);
  ASSERT_EQ(SlotOfNumber(a), 0);
  ASSERT_EQ(SlotOfNumber(lost), 1);
  ASSERT_EQ(SlotOfNumber(c), 2);
  EXPECT_STREQ(ports[1].usbLocation, "");
  Told();

  // Two go, the one that could never be located among them, and another disk
  // takes the first one's number on another port.
  ASSERT_TRUE(bench().Unplug(a));
  ASSERT_TRUE(bench().Unplug(lost));
  const int z = Plug(root, 9);
  ASSERT_EQ(bench().PhysicalOf(z), 0);
  logic->DetectNewDevices(ports);
  EXPECT_EQ(Told(), (std::vector<std::string>{"BANNER 0", "PROGRESS 0 0", "RESET 0 0", "BANNER 0",
                                              "PROGRESS 1 0", "RESET 1 0"}));
  for (int slot : {0, 1}) {
    EXPECT_EQ(ports[slot].driveLetter, ' ');
    EXPECT_EQ(ports[slot].occupied, 0);
    EXPECT_EQ(ports[slot].present, 0u);
    EXPECT_STREQ(ports[slot].usbLocation, "");
  }
  EXPECT_EQ(ports[2].driveLetter, 2);
  EXPECT_EQ(ports[2].present, 1u);
}

TEST_F(Detection, ADiskLeftWithoutASlotIsPlacedOnceOneIsFree) {
  const int ten = bench().AddHub(10, root, 15, "TEN");
  std::vector<int> d;
  for (int i = 0; i < 21; ++i) d.push_back(i < 14 ? Plug(root, i + 1) : Plug(ten, i - 13));
  logic->DetectNewDevices(ports);
  EXPECT_EQ(SlotOfNumber(d[19]), 19);
  EXPECT_EQ(SlotOfNumber(d[20]), -1);

  ASSERT_TRUE(bench().Unplug(d[5]));
  logic->DetectNewDevices(ports);
  EXPECT_EQ(SlotOfNumber(d[5]), -1);
  EXPECT_EQ(SlotOfNumber(d[20]), 5) << "the waiting disk is tried again";
}

TEST_F(Detection, ADiskNotReadyAtItsArrivalIsPlacedAtTheNextPass) {
  const int slow = Plug(root, 1);
  bench().SetOpenable(slow, false);
  const int quick = Plug(root, 2);
  logic->DetectNewDevices(ports);
  EXPECT_EQ(SlotOfNumber(slow), -1);
  EXPECT_EQ(SlotOfNumber(quick), 0);
  bench().SetOpenable(slow, true);
  bench().PostOther();  // any notice arms the next pass
  logic->DetectNewDevices(ports);
  EXPECT_EQ(SlotOfNumber(slow), 1) << "the count of disks did not change";
  Told();
  logic->DetectNewDevices(ports);
  EXPECT_TRUE(Told().empty()) << "nothing left to try";
}

TEST_F(Detection, ASlotWithALiveWorkerIsNeverGivenAway) {
  const int a = Plug(root, 1);
  logic->ScanAllDrives(ports);
  ASSERT_EQ(SlotOf(a), 0);
  // The worker opened the disk for its run.
  LiveWorkers::Started(&ports[0]);
  const platform::DiskHandle h = platform::Disks().OpenLetter('E');
  ports[0].hDevice = h;
  LiveWorkers::UseHandle(&ports[0], h);
  Told();

  ASSERT_TRUE(bench().Unplug(a));
  logic->CheckRemovedDrives(ports);
  EXPECT_EQ(ports[0].hDevice, h) << "the worker's field";
  EXPECT_EQ(bench().Disks().OpenCount(), 0u) << "the worker's handle is closed";
  EXPECT_EQ(ports[0].occupied, 0);
  EXPECT_EQ(ports[0].driveLetter, ' ');
  EXPECT_EQ(Told(), (std::vector<std::string>{"PROGRESS 0 0", "RESET 0 0"}))
      << "no banner: the run's capacity fields are the worker's";

  // The same port again, and another disk: neither gets slot 0 while the worker runs.
  ASSERT_TRUE(bench().Plug(a, root, 1));
  logic->ScanAllDrives(ports);
  EXPECT_EQ(SlotOf(a), 1);
  LiveWorkers::Ended(&ports[0]);
  const int b = Plug(root, 2);
  logic->ScanAllDrives(ports);
  EXPECT_EQ(SlotOf(b), 0);
}

// The bench with one disk seen twice: under its own key and under another
// letter and number, as a drive table that took a new medium in the disk for
// a new disk would show it. Opens and questions of the other key reach the
// same disk.
class TwiceSeenDisk : public platform::Drives,
                      public platform::UsbTopology,
                      public platform::RawDisks {
 public:
  TwiceSeenDisk(emulator::Bench& bench, char letter, int number)
      : bench_(bench), letter_(letter), number_(number) {}

  std::vector<char> Letters() override {
    std::vector<char> letters = bench_.Letters();
    letters.push_back(kLetter);
    return letters;
  }
  platform::DriveType TypeOf(char letter) override { return bench_.TypeOf(Own(letter)); }
  std::vector<int> PhysicalNumbers() override {
    std::vector<int> numbers = bench_.PhysicalNumbers();
    numbers.push_back(kNumber);
    return numbers;
  }
  int DeviceNumber(int key) override {
    return key == kLetter || key == kNumber ? kNumber : bench_.DeviceNumber(key);
  }
  uint64_t DiskId(int key) override { return bench_.DiskId(Own(key)); }
  int DiskInterfaceCount() override { return bench_.DiskInterfaceCount() + 1; }
  bool Locate(int key, platform::UsbLocation* out) override { return bench_.Locate(Own(key), out); }
  platform::DiskHandle OpenLetter(char letter) override {
    return letter == kLetter ? bench_.Disks().OpenLetter(letter_)
                             : bench_.Disks().OpenLetter(letter);
  }
  platform::DiskHandle OpenPhysical(int number) override {
    return bench_.Disks().OpenPhysical(number == kNumber ? number_ : number);
  }
  void Close(platform::DiskHandle h) override { bench_.Disks().Close(h); }
  void Cancel(platform::DiskHandle h) override { bench_.Disks().Cancel(h); }
  bool SendCdb(platform::DiskHandle h, const uint8_t* cdb, uint32_t cdbLen, uint8_t dir,
               uint8_t* data, uint32_t dataLen, uint32_t timeoutMs,
               uint8_t sense[platform::kSenseBytes]) override {
    return bench_.Disks().SendCdb(h, cdb, cdbLen, dir, data, dataLen, timeoutMs, sense);
  }

  static constexpr char kLetter = 'K';
  static constexpr int kNumber = 9;

 private:
  int Own(int key) const { return key == kLetter ? letter_ : key == kNumber ? number_ : key; }

  emulator::Bench& bench_;
  char letter_;
  int number_;
};

// While a disk's run is on, detection sends it nothing, whatever key the
// drive table shows it under; once the run has ended it is a disk like any.
TEST_F(Detection, ADiskWhoseRunIsOnIsNeverIdentifiedUnderAnotherKey) {
  for (const bool physical : {false, true}) {
    SCOPED_TRACE(physical ? "by number" : "by letter");
    const int a = Plug(root, 1);
    const int b = Plug(root, 2);
    auto detect = [&] {
      if (physical) {
        logic->DetectNewDevices(ports);
      } else {
        logic->ScanAllDrives(ports);
      }
    };
    detect();
    const int slot = physical ? SlotOfNumber(a) : SlotOf(a);
    ASSERT_GE(slot, 0);
    LiveWorkers::Started(&ports[slot]);
    TwiceSeenDisk twice(bench(), bench().LetterOf(a), bench().PhysicalOf(a));
    platform::SetDrives(&twice);
    platform::SetUsbTopology(&twice);
    platform::SetDisks(&twice);
    const uint64_t commands = rig.Disk(a).Stats().commands;
    const int key = physical ? TwiceSeenDisk::kNumber : TwiceSeenDisk::kLetter;

    detect();
    EXPECT_EQ(rig.Disk(a).Stats().commands, commands) << "the running disk was sent commands";
    EXPECT_EQ(CBusinessLogic::FindSlotByLetter(ports, key), -1);
    EXPECT_TRUE(logic->DiskWaiting());

    LiveWorkers::Ended(&ports[slot]);
    detect();
    EXPECT_GT(rig.Disk(a).Stats().commands, commands);
    EXPECT_GE(CBusinessLogic::FindSlotByLetter(ports, key), 0);

    platform::UseBench(bench());
    ASSERT_TRUE(bench().Unplug(a));
    ASSERT_TRUE(bench().Unplug(b));
    InitPortRecords(ports);
    logic = std::make_unique<CBusinessLogic>();
  }
}

// A produced disk running its production firmware, whose first area holds
// `sectors` user sectors; the last production counted 17 bad blocks.
class DetectionOfProducedDisks : public Detection {
 protected:
  static constexpr uint32_t kAreaSectors = 0x20000;

  int Produced(std::vector<uint8_t> image = ProducedImage()) {
    emulator::DiskConfig c = identifytest::Disk("KR3308", 11, kK9F);
    c.blocksPerChip = 2048;  // 2048 x 16 pages x 4 sectors: the area
    const int d = Plug(root, nextPort++, c);
    EXPECT_TRUE(disktest::Download(rig.Disk(d), image));
    return d;
  }
  static std::vector<uint8_t> ProducedImage() {
    std::vector<uint8_t> image = disktest::ProductionImage({{0, kAreaSectors}});
    disktest::PutLe32(image.data() + 572 + 530, 17);
    return image;
  }
  // Writes the non-empty sectors of an image to the disk's area from LBA 0.
  void WriteArea(int d, const uint8_t* image, uint32_t sectors) {
    constexpr uint32_t kChunk = 128;
    for (uint32_t lba = 0; lba < sectors; lba += kChunk) {
      const uint32_t n = std::min(kChunk, sectors - lba);
      std::vector<uint8_t> chunk(image + uint64_t{lba} * 512, image + uint64_t{lba + n} * 512);
      if (std::all_of(chunk.begin(), chunk.end(), [](uint8_t b) { return b == 0; })) continue;
      ASSERT_TRUE(disktest::Out(rig.Disk(d), disktest::Cdb(0x2A, 10).Be32(2, lba).Be16(7, n), chunk)
                      .Good());
    }
  }
  std::string ReadyLine(int slot) {
    std::string line;
    for (const RecordedPortMessage& m : rig.Sink().Messages(WM_PORT_READY))
      if (m.slot == slot) line = m.text;
    return line;
  }

  int nextPort = 1;
};

// What fsck.fat reads from a volume's boot sector.
struct FsckView {
  int fatBits = 0;
  uint64_t dataSectors = 0;  // total sectors less the sector the data area starts at
};

FsckView Fsck(const fs::path& volume) {
  FsckView v;
  const std::string command = "fsck.fat -n -v '" + volume.string() + "' 2>&1";
  FILE* p = popen(command.c_str(), "r");
  if (!p) return v;
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  if (pclose(p) != 0) return v;
  const size_t bits = out.find(" bit entries");
  const size_t data = out.find("Data area starts at byte");
  const size_t total = out.find(" sectors total");
  if (bits == std::string::npos || data == std::string::npos || total == std::string::npos)
    return v;
  unsigned long long dataByte = 0, dataStart = 0, sectors = 0;
  std::sscanf(out.c_str() + out.rfind(' ', bits - 1), "%d", &v.fatBits);
  std::sscanf(out.c_str() + data, "Data area starts at byte %llu (sector %llu)", &dataByte,
              &dataStart);
  std::sscanf(out.c_str() + out.rfind('\n', total) + 1, "%llu", &sectors);
  v.dataSectors = sectors - dataStart;
  return v;
}

uint32_t Le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

// FAT16 and FAT32 volumes as the disk stage builds them, of a size at which
// taking the sectors before the volume off its size once more would lose a MB.
TEST_F(DetectionOfProducedDisks, CapacityLineGivesTheDataAreaOfTheVolumeThisToolBuilt) {
  const fs::path dir = fs::path(rig.Root()) / "volumes";
  fs::create_directories(dir);
  struct Kind {
    uint32_t fsType, newStyle;
    int fatBits;
  } kinds[] = {{CFormatImage_PB::kFat16, 0, 16}, {CFormatImage_PB::kFat32, 1, 32}};
  uint32_t lastMB = 0;
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.fatBits);
    CFormatImage_PB builder;
    builder.SetNewStyle(kind.newStyle);
    uint32_t area = kAreaSectors, hidden = 0;
    for (int tries = 0; tries < 20; ++tries) {
      ASSERT_NE(builder.Build(2, kind.fsType, area, 4096, "DUPLER", 0), 0u);
      const uint32_t start = Le32(builder.GetImage() + 454);
      hidden = Le32(builder.GetImage() + uint64_t{start} * 512 + 28);
      const uint32_t over = builder.DataAreaSectors() % 2048;
      if (over < hidden) break;
      area -= over - hidden / 2;
    }
    const uint8_t* image = builder.GetImage();
    const int d = Produced();
    WriteArea(d, image, builder.ImageSectors());

    // The volume alone, for fsck.fat.
    const uint32_t start = Le32(image + 454), size = Le32(image + 458);
    const fs::path volume = dir / ("fat" + std::to_string(kind.fatBits) + ".img");
    {
      std::ofstream out(volume, std::ios::binary);
      out.write(reinterpret_cast<const char*>(image) + uint64_t{start} * 512,
                static_cast<std::streamsize>(uint64_t{builder.ImageSectors() - start} * 512));
    }
    fs::resize_file(volume, uint64_t{size} * 512);
    const FsckView view = Fsck(volume);
    ASSERT_EQ(view.fatBits, kind.fatBits);
    const uint32_t mb = static_cast<uint32_t>(view.dataSectors / 2048);
    ASSERT_EQ((view.dataSectors - hidden) / 2048, mb - 1) << "no size found that tells";

    const int slot = nextPort - 2;
    logic->ScanAllDrives(ports);
    ASSERT_EQ(SlotOf(d), slot);
    EXPECT_EQ(ReadyLine(slot),
              "K9F1G08U0B  ID:ECF10095  Chips:1  17/1024  LOG=" + std::to_string(mb) + "MB");
    EXPECT_EQ(ports[slot].fatCapacityMB, mb);
    EXPECT_EQ(ports[slot].logicalSectors, mb * 2048);
    EXPECT_EQ(ports[slot].ready, 1);
    lastMB = mb;
  }
  // The banner of its removal gives the capacity the disk had.
  Told();
  ASSERT_TRUE(bench().Unplug(bench().DiskAt('F')));
  logic->CheckRemovedDrives(ports);
  EXPECT_EQ(Told(), (std::vector<std::string>{"BANNER " + std::to_string(lastMB), "PROGRESS 1 0",
                                              "RESET 1 0"}));
  EXPECT_EQ(ports[1].fatCapacityMB, 0u);
}

TEST_F(DetectionOfProducedDisks, WithoutAVolumeToCountTheLineGivesThePhysicalSize) {
  if (std::system("command -v mkfs.fat >/dev/null") != 0) GTEST_SKIP() << "dosfstools missing";
  const int blank = Produced();  // no boot sector anywhere: no 55 AA either
  // A small FAT16 volume of another tool keeps its size in the 16-bit field.
  const std::string path = rig.Root() + "foreign.img";
  ASSERT_EQ(std::system(("mkfs.fat -C -F 16 '" + path + "' 20000 >/dev/null").c_str()), 0);
  std::ifstream f(path, std::ios::binary);
  const std::vector<uint8_t> foreignImage{std::istreambuf_iterator<char>(f), {}};
  ASSERT_EQ(foreignImage.size(), 40000u * 512);
  ASSERT_EQ(Le32(foreignImage.data() + 32), 0u);
  const int foreign = Produced();
  WriteArea(foreign, foreignImage.data(), 40000);

  logic->ScanAllDrives(ports);
  ASSERT_EQ(SlotOf(blank), 0);
  ASSERT_EQ(SlotOf(foreign), 1);
  for (int slot : {0, 1}) {
    EXPECT_EQ(ReadyLine(slot), kFreshLine) << slot;
    EXPECT_EQ(ports[slot].fatCapacityMB, 0u);
    EXPECT_EQ(ports[slot].ready, 1);
  }
}

TEST_F(DetectionOfProducedDisks, DisksNotReadyShowTheirVersionLine) {
  // A production of an older tool: a quick format with ECC 6.
  std::vector<uint8_t> image = ProducedImage();
  std::memcpy(image.data() + 751, "1.1.2\0\0\0", 8);
  disktest::PutLe32(image.data() + 572 + 534, static_cast<uint32_t>(-4));
  image[572 + 538] = 6;
  const int old = Produced(image);
  // A fresh disk whose flash the database gives no geometry for.
  const int fresh = Plug(root, nextPort++, Fresh(kNoGeometry));
  logic->ScanAllDrives(ports);
  ASSERT_EQ(SlotOf(old), 0);
  ASSERT_EQ(SlotOf(fresh), 1);
  EXPECT_EQ(ReadyLine(0), "V1.1.2   快格   ECC: 6");
  EXPECT_EQ(ReadyLine(1), "Unknow version") << "the boot ROM's text holds one dot";
  EXPECT_EQ(ports[0].ready, 0);
  EXPECT_EQ(ports[1].ready, 0);
  EXPECT_EQ(rig.Sink().Count(WM_PORT_ARRIVED), 2u);
}

}  // namespace
