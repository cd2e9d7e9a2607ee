// What the window tells the operator about disks it cannot produce: the files
// missing at start-up, the failure line of a disk that was never identified,
// and a disk that could not be opened when it arrived.
#include <QMessageBox>
#include <QPushButton>
#include <QString>
#include <QTimer>
#include <fstream>

#include "app/window/progressedit.h"
#include "app/window/tests/window_rig.h"
#include "control/liveworkers.h"
#include "control/workerthread.h"

namespace {

// A machine whose mount table cannot be read: no disk can be told free of
// the system's use, so none is listed.
class NoMountTable : public platform::Drives {
 public:
  std::vector<char> Letters() override { return {}; }
  platform::DriveType TypeOf(char) override { return platform::DriveType::kNoRootDir; }
  std::vector<int> PhysicalNumbers() override { return {}; }
  int DeviceNumber(int) override { return -1; }
  int DiskInterfaceCount() override { return 0; }
  std::string UnreadableTables() override { return "/proc/self/mountinfo"; }
};

// Without the flash database every disk is placed unidentified: the start-up
// warning names the file, and Start gives each such slot a failure line with
// the reason at once instead of leaving its detection line ("... Doing...")
// or a running time that never ends.
TEST(Readiness, WithoutTheFlashDatabaseStartFailsEachSlotWithItsReason) {
  WindowRig rig;
  fs::remove(rig.Root() + "CFG/Flash.vh");
  std::ofstream(rig.Database(), std::ios::trunc).flush();  // its working copy is empty
  FlashIdMap::Publish(FlashIdMap::Build(rig.Database().c_str()));
  rig.LoadDemoBench();
  CDupler2Dlg& w = rig.Open();
  ASSERT_EQ(rig.warnings_.size(), 1u);
  const std::string warning = rig.warnings_[0].toStdString();
  EXPECT_NE(warning.find("CFG\\Flash.vh"), std::string::npos) << warning;
  EXPECT_EQ(warning.find("SCAN.BIN"), std::string::npos) << "the images are all there: " << warning;

  ASSERT_TRUE(QTest::qWaitFor([&] { return rig.Placed() > 0; }, 60000));
  QTest::qWait(500);  // the rest of the pass
  QTest::mouseClick(w.startButton, Qt::LeftButton);
  int failed = 0;
  for (int k = 0; k < kSlotCount; ++k) {
    if (!w.ports[k].occupied) continue;
    ASSERT_FALSE(w.ports[k].ready) << k;
    EXPECT_FALSE(IsPortRunning(w.ports[k])) << k;
    EXPECT_FALSE(LiveWorkers::IsAlive(&w.ports[k])) << k;
    // The reason, then the ids that detection read and found in no database.
    EXPECT_EQ(rig.SlotText(k).rfind("Fail!  No flash database (CFG\\Flash.vh)  ID0= 0x", 0), 0u)
        << rig.SlotText(k);
    EXPECT_EQ(w.progressCtrl[k]->state, 2u);
    EXPECT_EQ(w.progressCtrl[k]->percent, 100);
    ++failed;
  }
  EXPECT_GT(failed, 0);
  // Nothing runs: the tick never turns a line back into a running one, and
  // Start again keeps the line.
  std::vector<std::string> lines;
  for (int k = 0; k < kSlotCount; ++k) lines.push_back(rig.SlotText(k));
  QTest::qWait(1200);
  w.OnStart();
  for (int k = 0; k < kSlotCount; ++k) EXPECT_EQ(rig.SlotText(k), lines[size_t(k)]) << k;
}

// Each missing image is named; a controller folder missing as a whole is
// named once, and images missing from many folders share a line, so that the
// warning fits a small screen. With everything in place nothing is shown.
TEST(Readiness, MissingImagesAreNamedAtStartUp) {
  {
    WindowRig rig;
    rig.Open();
    EXPECT_TRUE(rig.warnings_.empty()) << rig.warnings_[0].toStdString();
  }
  {
    // Production images that the settings name but nobody copied.
    WindowRig rig;
    rig.Setting("USER_CONFIG", "SCAN_FILE", "NEWSCAN.BIN");
    rig.Setting("USER_CONFIG", "CODE_FILE", "NEWCODE.BIN");
    rig.Open();
    ASSERT_EQ(rig.warnings_.size(), 1u);
    EXPECT_EQ(rig.warnings_[0].toStdString(),
              "Files the program needs are missing:\n"
              "  NEWCODE.BIN, NEWSCAN.BIN: missing in 21 controller folders\n"
              "Disks that need them cannot be identified or produced.");
    // The box that shows it, and a window frame round that, fit 800 x 600.
    QMessageBox box(QMessageBox::Warning, "Warning", rig.warnings_[0], QMessageBox::Ok,
                    &rig.Window());
    box.show();
    EXPECT_LE(box.width() + 8, 800);
    EXPECT_LE(box.height() + 32, 600);
  }
  WindowRig rig;
  fs::remove(rig.Root() + "CFG/KR3302/PB/PNORPAGES/SCAN.BIN");
  fs::remove(rig.Root() + "CFG/KR3301/CODE.BIN");
  fs::remove_all(rig.Root() + "CFG/KR3302/PBEx");
  rig.Open();
  ASSERT_EQ(rig.warnings_.size(), 1u);
  const std::string warning = rig.warnings_[0].toStdString();
  EXPECT_EQ(warning,
            "Files the program needs are missing:\n"
            "  CFG\\KR3301\\CODE.BIN\n"
            "  CFG\\KR3302\\PB\\PNORPAGES\\SCAN.BIN\n"
            "  CFG\\KR3302\\PBEx\\\n"
            "Disks that need them cannot be identified or produced.");
}

// A disk whose device node is not ready when it arrives: the window walks
// again by itself while it waits, so it is placed without a further notice;
// one that never opens is given up after the waiting passes.
TEST(Readiness, ADiskNotOpenableAtItsArrivalIsPlacedWithoutAnotherNotice) {
  for (const char* physical : {"0", "1"}) {
    SCOPED_TRACE(std::string("PHY_DISK=") + physical);
    WindowRig rig;
    rig.Setting("USER_CONFIG", "PHY_DISK", physical);
    rig.LoadDemoBench();
    rig.Bench().SetOpenable(0, false);
    rig.Bench().SetOpenable(1, false);
    CDupler2Dlg& w = rig.Open();
    // A slot's key is the disk's letter, or its physical number.
    const bool byNumber = std::string(physical) == "1";
    auto slotOf = [&](int disk) {
      const int key = byNumber ? rig.Bench().PhysicalOf(disk) : rig.Bench().LetterOf(disk);
      for (int k = 0; k < kSlotCount; ++k)
        if (w.ports[k].occupied && w.ports[k].driveLetter == char(key)) return k;
      return -1;
    };
    ASSERT_TRUE(QTest::qWaitFor([&] { return rig.Placed() == rig.PluggedDisks() - 2; }, 60000));
    QTest::qWait(300);
    EXPECT_LT(slotOf(0), 0);
    EXPECT_LT(slotOf(1), 0);
    // The node appears; the bench sends no notice for it.
    rig.Bench().SetOpenable(1, true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return slotOf(1) >= 0; }, 5000));
    EXPECT_NE(rig.SlotText(slotOf(1)).find("  Ready"), std::string::npos);
    // Disk 0 never opens: the passes stop after their count.
    QTimer* timer = w.Timer(byNumber ? CDupler2Dlg::kPhysicalTimer : CDupler2Dlg::kLetterTimer);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return !timer->isActive() && w.waitingPasses == CDupler2Dlg::kWaitingPasses; },
        CDupler2Dlg::kWaitingPasses * CDupler2Dlg::kWaitingPassMs + 10000));
    QTest::qWait(CDupler2Dlg::kWaitingPassMs * 2);
    EXPECT_FALSE(timer->isActive());
    EXPECT_LT(slotOf(0), 0);
  }
}

}  // namespace

// The start-up warning says why no disk will be listed.
TEST(Readiness, AnUnreadableMountTableIsNamedAtStartUp) {
  NoMountTable drives;
  WindowRig rig;
  rig.LoadDemoBench();
  rig.UseDrives(&drives);
  rig.Open();
  ASSERT_EQ(rig.warnings_.size(), 1u);
  EXPECT_EQ(rig.warnings_[0].toStdString(), "Cannot read /proc/self/mountinfo: no disk is listed.");
  QTest::qWait(1000);  // a detection pass
  EXPECT_EQ(rig.Placed(), 0);
}
