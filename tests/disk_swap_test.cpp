// A disk pulled and another plugged at its port before the window has seen
// the removal: the new disk takes the old one's letter, number and location.
// A run never sends it a command, neither when the disk stage opens its disk
// again around a folder copy nor when a run starts on the slot, in both
// families; the next detection pass places the new disk with its own
// identification.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "control/businesslogic.h"
#include "device/portmessages.h"
#include "emulator/benchdisks.h"
#include "emulator/virtualdisk.h"
#include "platform/shell.h"
#include "platform/tests/outsidetools.h"
#include "tests/production_rig.h"

namespace {

namespace fs = std::filesystem;
using productiontest::ProductionRig;

// The moments of a folder copy at which the run's disk is swapped.
enum class Moment {
  kFirstClose,   // the disk closed to be opened again for the area switch
  kSecondClose,  // the next close (second family: before the next open; first: before the copy)
  kShellStart,   // the shell is about to write through the letter
  kShellWrite,   // the shell's first command, with its volume open on the old disk
  kShellDone,    // the copy went; the disk is opened again for the rest of the run
};

const char* Name(Moment m) {
  switch (m) {
    case Moment::kFirstClose:
      return "first close";
    case Moment::kSecondClose:
      return "second close";
    case Moment::kShellStart:
      return "shell start";
    case Moment::kShellWrite:
      return "shell write";
    case Moment::kShellDone:
      return "shell done";
  }
  return "";
}

// The bench's disks and shell, with the swap of disk `from` for disk `to` at
// its port armed for one moment of the folder copy. A folder copy begins with
// 0xB8 (the cache written out); closes are counted from the last one.
class Swapper : public platform::RawDisks, public platform::Shell {
 public:
  Swapper(emulator::Bench& bench, int from, int to, int hub, int port, Moment moment)
      : bench_(bench),
        shell_(platform::TheShell()),
        from_(from),
        to_(to),
        hub_(hub),
        port_(port),
        moment_(moment) {
    platform::SetDisks(this);
    platform::SetShell(this);
  }
  ~Swapper() override {
    platform::SetShell(nullptr);
    platform::SetDisks(&bench_.Disks());
  }

  platform::DiskHandle OpenLetter(char letter) override {
    return bench_.Disks().OpenLetter(letter);
  }
  platform::DiskHandle OpenPhysical(int n) override { return bench_.Disks().OpenPhysical(n); }
  void Close(platform::DiskHandle h) override {
    bench_.Disks().Close(h);
    ++closes_;
    if ((moment_ == Moment::kFirstClose && closes_ == 1) ||
        (moment_ == Moment::kSecondClose && closes_ == 2))
      Swap();
  }
  void Cancel(platform::DiskHandle h) override { bench_.Disks().Cancel(h); }
  bool SendCdb(platform::DiskHandle h, const uint8_t* cdb, uint32_t cdbLen, uint8_t dir,
               uint8_t* data, uint32_t dataLen, uint32_t timeoutMs,
               uint8_t sense[platform::kSenseBytes]) override {
    if (cdb[0] == 0xB8) closes_ = 0;
    if (inShell_ && moment_ == Moment::kShellWrite) Swap();
    return bench_.Disks().SendCdb(h, cdb, cdbLen, dir, data, dataLen, timeoutMs, sense);
  }

  bool CopyFiles(const std::string& from, const std::string& to) override {
    return CopyFilesOnto(from, to, {});
  }
  bool CopyFilesOnto(const std::string& from, const std::string& to,
                     const std::function<bool(platform::DiskHandle)>& accept) override {
    if (moment_ == Moment::kShellStart) Swap();
    inShell_ = true;
    const bool copied = shell_.CopyFilesOnto(from, to, accept);
    inShell_ = false;
    if (moment_ == Moment::kShellDone) Swap();
    return copied;
  }

  bool swapped = false;

 private:
  void Swap() {
    if (swapped) return;
    swapped = true;
    EXPECT_TRUE(bench_.Unplug(from_));
    EXPECT_TRUE(bench_.Plug(to_, hub_, port_));
  }

  emulator::Bench& bench_;
  platform::Shell& shell_;
  const int from_, to_, hub_, port_;
  const Moment moment_;
  int closes_ = 0;
  bool inShell_ = false;
};

class DiskSwap : public ::testing::Test {
 protected:
  DiskSwap() {
    CBusinessLogic::SetMainWindow(&rig.Sink());
    outside::WriteFile(fs::path(rig.Rig().Root()) / "FILES1" / "A.TXT", outside::Pattern(3000, 5));
    rig.Setting("USER_CONFIG", "PART1_FILE_CHECK", "1");
    rig.Setting("USER_CONFIG", "PART1_FILE_PATH", "FILES1");
  }
  ~DiskSwap() override { CBusinessLogic::SetMainWindow(nullptr); }

  // Controller type of the family: 9 (KR3302, second family) or 3 (KR3302,
  // first family).
  static uint32_t TypeOf(int family) { return family == 1 ? 3 : 9; }
  // A disk of the family on the bench, not plugged: it is the one swapped in.
  int Spare(int family, uint32_t chips) {
    emulator::DiskConfig c = rig.DiskConfig(TypeOf(family), 0, chips, 77);
    c.name = "spare";
    return rig.Bench().AddDisk(c);
  }
  // One run of the slot on an object of its own, as a worker makes it; the
  // results the window received.
  std::vector<int32_t> Run(int family, int slot) {
    logic = std::make_unique<CBusinessLogic>();
    rig.Sink().Clear();
    if (family == 1) {
      logic->RunNonPB(&rig.ports[slot]);
    } else {
      logic->RunPB(&rig.ports[slot]);
    }
    std::vector<int32_t> results;
    for (const RecordedPortMessage& m : rig.Sink().Messages())
      if (m.msg == WM_PORT_RESULT) results.push_back(m.result);
    return results;
  }
  // The first family's settings, as its own runs take them (the second
  // family's runs come first).
  void SetFamily(int family) {
    if (family == 1) {
      rig.Setting("USER_CONFIG", "SCAN_LEVEL", "0");
      rig.Setting("USER_CONFIG", "RESERVE_BAD_BLOCK_TABLE", "1");
      rig.Setting("USER_CONFIG", "CREATE_SN_TYPE", "1");
      rig.Setting("USER_CONFIG", "USB_SN_FIXED", "FIRSTFAMILY00026");
    }
  }
  // Both disks off the bench, and detection told.
  void Clear(int a, int b) {
    if (rig.Bench().IsPlugged(b)) {
      EXPECT_TRUE(rig.Bench().Unplug(b));
    }
    rig.Discard(a);
  }

  ProductionRig rig;
  std::unique_ptr<CBusinessLogic> logic;
};

TEST_F(DiskSwap, ADiskSwappedDuringTheFolderCopyGetsNoCommand) {
  for (int family : {2, 1}) {
    for (Moment moment : {Moment::kFirstClose, Moment::kSecondClose, Moment::kShellStart,
                          Moment::kShellWrite, Moment::kShellDone}) {
      SCOPED_TRACE("family " + std::to_string(family) + ", " + Name(moment));
      SetFamily(family);
      const int a = rig.AddDisk(TypeOf(family), 0);
      const int slot = rig.Detect(a);
      ASSERT_GE(slot, 0);
      const char letter = rig.Bench().LetterOf(a);
      const int b = Spare(family, 1);
      std::vector<int32_t> results;
      bool swapped = false;
      {
        Swapper swapper(rig.Bench(), a, b, rig.Bench().FindHub("R1"), 1, moment);
        results = Run(family, slot);
        swapped = swapper.swapped;
      }
      ASSERT_TRUE(swapped) << "the moment never came";
      EXPECT_EQ(rig.Bench().LetterOf(b), letter) << "the new disk has the old one's letter";
      ASSERT_EQ(results.size(), 1u);
      EXPECT_NE(results[0], 4000);
      const emulator::DiskStats seen = rig.Bench().Disk(b)->Stats();
      EXPECT_EQ(seen.commands, 0u);
      EXPECT_EQ(seen.bytesOut, 0u);
      EXPECT_EQ(rig.Bench().Disks().OpenCount(), 0u);

      // The letter never went away, yet the next pass places the new disk
      // with its own identification.
      const int again = rig.Detect(b);
      ASSERT_GE(again, 0);
      EXPECT_EQ(rig.ports[again].diskId, rig.Bench().DiskId(letter));
      EXPECT_GT(rig.Bench().Disk(b)->Stats().commands, 0u) << "identified";

      Clear(a, b);
    }
  }
}

// The disk is swapped between two detection passes: the letter stays in the
// slot and the count of disks is the same, so detection sees nothing. The run
// finds another disk behind the letter, does not start, and the next pass
// places the new disk with its own identification.
TEST_F(DiskSwap, ADiskSwappedBetweenTwoPassesIsIdentifiedAnewBeforeItIsProduced) {
  for (int family : {2, 1}) {
    for (const bool byNumber : {false, true}) {
      SCOPED_TRACE("family " + std::to_string(family) +
                   (byNumber ? ", physical drive numbers" : ", drive letters"));
      SetFamily(family);
      // A disk known by its number has no letter for the shell to copy to.
      rig.Setting("USER_CONFIG", "PART1_FILE_CHECK", byNumber ? "0" : "1");
      // The window's own detection object: its interface count lives there.
      CBusinessLogic detection;
      auto detect = [&](int disk) {
        rig.Reload();
        if (byNumber) {
          detection.DetectNewDevices(rig.ports);
        } else {
          detection.ScanAllDrives(rig.ports);
        }
        const int key = byNumber ? rig.Bench().PhysicalOf(disk) : rig.Bench().LetterOf(disk);
        const int slot = CBusinessLogic::FindSlotByLetter(rig.ports, key);
        return slot >= 0 && rig.ports[slot].ready ? slot : -1;
      };
      const int a = rig.AddDisk(TypeOf(family), 0);
      const int slot = detect(a);
      ASSERT_GE(slot, 0);
      ASSERT_EQ(rig.ports[slot].chipsNum, 1u);
      const int b = Spare(family, 2);
      ASSERT_TRUE(rig.Bench().Unplug(a));
      ASSERT_TRUE(rig.Bench().Plug(b, rig.Bench().FindHub("R1"), 1));
      ASSERT_EQ(detect(b), slot) << "the slot still holds the first disk";
      ASSERT_EQ(rig.ports[slot].chipsNum, 1u);

      EXPECT_TRUE(Run(family, slot).empty()) << "the run does not start";
      EXPECT_EQ(rig.Bench().Disk(b)->Stats().commands, 0u);
      EXPECT_EQ(rig.Bench().Disks().OpenCount(), 0u);

      const int again = detect(b);
      ASSERT_GE(again, 0);
      EXPECT_EQ(rig.ports[again].chipsNum, 2u) << "the new disk's own identification";
      const std::vector<int32_t> results = Run(family, again);
      ASSERT_EQ(results.size(), 1u);
      EXPECT_EQ(results[0], 4000);
      EXPECT_GT(rig.Bench().Disk(b)->Stats().bytesOut, 0u);

      if (rig.Bench().IsPlugged(b)) {
        EXPECT_TRUE(rig.Bench().Unplug(b));
      }
      rig.Discard(a);
      detection.DetectNewDevices(rig.ports);  // the removal by location
      for (int k = 0; k < kSlotCount; ++k) EXPECT_FALSE(rig.ports[k].occupied) << k;
    }
  }
}

}  // namespace
