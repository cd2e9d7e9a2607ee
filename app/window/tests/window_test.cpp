// The main window on an emulated bench: start-up, detection, Start, Stop,
// Refresh, the timers, device notices, closing, the location menu, pop-ups.
#include <QApplication>
#include <QContextMenuEvent>
#include <QLabel>
#include <QLayout>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QThread>
#include <QTimer>
#include <thread>

#include "app/window/bigfontstatic.h"
#include "app/window/progressedit.h"
#include "app/window/showinfo.h"
#include "app/window/tests/window_rig.h"
#include "control/workerthread.h"

namespace {

// The demo bench, produced through the window: every disk is placed by the
// first detection and ends with a success line.
TEST(Window, DetectsTheBenchAndProducesEveryDisk) {
  WindowRig rig;
  rig.LoadDemoBench();
  CDupler2Dlg& w = rig.Open();
  EXPECT_FALSE(w.stopButton->isEnabled());
  ASSERT_TRUE(rig.WaitPlaced()) << rig.Placed() << " of " << rig.PluggedDisks();
  for (int d = 0; d < rig.Bench().DiskCount(); ++d) {
    if (!rig.Bench().IsPlugged(d)) continue;
    const int k = rig.SlotOfDisk(d);
    ASSERT_GE(k, 0);
    EXPECT_EQ(w.portButton[k]->text().toStdString(), std::string(1, rig.Bench().LetterOf(d)));
    EXPECT_NE(rig.SlotText(k).find("  Ready"), std::string::npos) << rig.SlotText(k);
  }
  QTest::mouseClick(w.startButton, Qt::LeftButton);
  EXPECT_TRUE(w.stopButton->isEnabled());
  EXPECT_FALSE(w.refreshButton->isEnabled());
  ASSERT_TRUE(rig.WaitIdle());
  for (int k = 0; k < kSlotCount; ++k) {
    if (!w.ports[k].occupied) continue;
    EXPECT_TRUE(w.ports[k].ready) << k;
    EXPECT_EQ(w.ports[k].resultCode, 4000u) << k << ": " << rig.SlotText(k);
    const std::string text = rig.SlotText(k);
    EXPECT_EQ(text.substr(text.size() - 3), " OK") << text;
    EXPECT_EQ(w.progressCtrl[k]->percent, 100);
    EXPECT_EQ(w.progressCtrl[k]->state, 1u);
    EXPECT_EQ(w.progressCtrl[k]->text.toStdString(), text);
  }
  // The button timer brings Start and Refresh back.
  EXPECT_TRUE(QTest::qWaitFor([&] { return w.refreshButton->isEnabled(); }, 3000));
  EXPECT_TRUE(w.startButton->isEnabled());
  EXPECT_FALSE(w.stopButton->isEnabled());
  // A port button after its run does nothing until the disk is found again.
  const int first = rig.SlotOfDisk(0);
  QTest::mouseClick(w.portButton[first], Qt::LeftButton);
  EXPECT_FALSE(IsPortRunning(w.ports[first]));
}

// Messages from a worker are handled on the window's thread while the worker
// waits; from the window's thread they are handled at once.
TEST(Window, PortMessagesReachTheWindowThread) {
  WindowRig rig;
  CDupler2Dlg& w = rig.Open();
  QThread* handledOn = nullptr;
  auto draw = w.display.changed;
  w.display.changed = [&](int k) {
    handledOn = QThread::currentThread();
    draw(k);
  };
  PortMessageSink* sink = CBusinessLogic::MainWindow();
  ASSERT_NE(sink, nullptr);

  ProgressMsg msg;
  msg.text = "IDfrom the window";
  msg.slot = 4;
  msg.percent = 30;
  sink->Send(WM_PORT_READY, reinterpret_cast<uintptr_t>(&msg), 0);
  EXPECT_EQ(handledOn, QThread::currentThread());

  handledOn = nullptr;
  std::atomic<bool> returned{false};
  std::string seenAtReturn;
  std::thread worker([&] {
    ProgressMsg m;
    m.text = "IDfrom a worker";
    m.slot = 5;
    m.percent = 40;
    sink->Send(WM_PORT_READY, reinterpret_cast<uintptr_t>(&m), 0);
    seenAtReturn = w.display.statusText[5];  // handled before Send returned
    returned = true;
  });
  ASSERT_TRUE(QTest::qWaitFor([&] { return returned.load(); }, 5000));
  worker.join();
  EXPECT_EQ(handledOn, QThread::currentThread());
  EXPECT_EQ(seenAtReturn, "IDfrom a worker");
  EXPECT_EQ(w.progressCtrl[5]->percent, 40);
}

// A long production on a real-timing disk: Stop closes its handle, the run
// ends with a failure of its own, the slot is given up after the result,
// and the disk takes no further command.
TEST(Window, StopEndsARunThroughItsHandle) {
  WindowRig rig(1.0);
  rig.LoadDemoBench();
  CDupler2Dlg& w = rig.Open();
  ASSERT_TRUE(rig.WaitPlaced());
  const int disk = 4;  // the largest of the demo's disks
  const int k = rig.SlotOfDisk(disk);
  ASSERT_GE(k, 0);
  w.OnPortButton(CDupler2Dlg::kFirstPortButton + k);
  ASSERT_TRUE(IsPortRunning(w.ports[k]));
  QTest::qWait(400);
  ASSERT_TRUE(IsPortRunning(w.ports[k])) << "the run should still be going";
  // The running time counts while the worker works on the record.
  for (int i = 0; i < 3; ++i) {
    w.TickRunningPorts();
    QTest::qWait(50);
  }
  EXPECT_GE(w.display.seconds[k], 3u);
  EXPECT_NE(rig.SlotText(k).find(w.display.TimeText(k)), std::string::npos) << rig.SlotText(k);

  // Exit while it runs: the window stays and its timers keep counting.
  w.OnCancel();
  EXPECT_TRUE(w.isVisible());
  EXPECT_TRUE(w.Timer(CDupler2Dlg::kButtonTimer)->isActive());
  EXPECT_TRUE(w.Timer(CDupler2Dlg::kTickTimer)->isActive());

  w.OnStop();
  EXPECT_FALSE(IsPortRunning(w.ports[k]));
  ASSERT_TRUE(rig.WaitIdle(60000));
  const uint64_t served = rig.Bench().Disk(disk)->Stats().commands;
  EXPECT_NE(w.ports[k].resultCode, 4000u);
  EXPECT_EQ(rig.SlotText(k).rfind("Fail!", 0), 0u) << rig.SlotText(k);
  EXPECT_EQ(w.ports[k].occupied, 0);
  EXPECT_EQ(w.ports[k].driveLetter, ' ');
  EXPECT_EQ(w.ports[k].hDevice, 0);
  QTest::qWait(300);
  EXPECT_EQ(rig.Bench().Disk(disk)->Stats().commands, served);

  // Refresh finds it again; now the window closes.
  (void)QTest::qWaitFor([&] { return w.refreshButton->isEnabled(); }, 3000);
  w.OnRefresh();
  for (int s = 0; s < kSlotCount; ++s) {
    EXPECT_EQ(w.progressCtrl[s]->state, 3u);
    EXPECT_TRUE(w.progressCtrl[s]->text.isEmpty());
    EXPECT_TRUE(w.portButton[s]->text().isEmpty());
    EXPECT_EQ(w.ports[s].occupied, 0);
  }
  EXPECT_EQ(w.logic.lastInterfaceCount, -1);
  EXPECT_TRUE(w.Timer(CDupler2Dlg::kLetterTimer)->isActive());
  ASSERT_TRUE(QTest::qWaitFor([&] { return rig.SlotOfDisk(disk) >= 0; }, 20000));
  w.OnCancel();
  EXPECT_FALSE(w.isVisible());
}

// Auto production starts ports during detection: the pass leaves Start off
// (Start would stop them) and Stop on.
TEST(Window, DetectionDoesNotReArmStartWhilePortsRun) {
  WindowRig rig(1.0);
  rig.Setting("USER_CONFIG", "AUTO_PRODUCT", "1");
  rig.LoadDemoBench();
  CDupler2Dlg& w = rig.Open();
  w.Timer(CDupler2Dlg::kLetterTimer)->stop();
  w.OnTimer(CDupler2Dlg::kLetterTimer);
  ASSERT_TRUE(w.AnyRecordRunning());
  EXPECT_FALSE(w.startButton->isEnabled());
  EXPECT_FALSE(w.refreshButton->isEnabled());
  EXPECT_TRUE(w.stopButton->isEnabled());
  // The window object goes while its ports run (a closed window never does):
  // its workers are stopped and have ended before their records go.
  platform::SetWaitScale(0);  // the stopped runs end without the flow's fixed waits
  rig.Close();
  std::vector<uint64_t> served;
  for (int d = 0; d < rig.Bench().DiskCount(); ++d)
    served.push_back(rig.Bench().Disk(d)->Stats().commands);
  QTest::qWait(200);
  for (int d = 0; d < rig.Bench().DiskCount(); ++d)
    EXPECT_EQ(rig.Bench().Disk(d)->Stats().commands, served[size_t(d)])
        << "disk " << d << " still served";
}

TEST(Window, PortButtonsOutsideTheTwentySlotsAreIgnored) {
  WindowRig rig;
  CDupler2Dlg& w = rig.Open();
  w.ports[20].occupied = 1;
  w.ports[20].ready = 1;
  w.OnPortButton(CDupler2Dlg::kFirstPortButton + 20);
  w.OnPortButton(CDupler2Dlg::kFirstPortButton - 1);
  EXPECT_FALSE(IsPortRunning(w.ports[20]));
  // An empty bench: Start starts nothing and clears every ECC text.
  w.display.eccText[3] = "ECC 0=   1";
  w.ports[3].hDevice = -1;
  w.OnStart();
  EXPECT_FALSE(w.AnyRecordRunning());
  EXPECT_TRUE(w.display.eccText[3].empty());
}

// The tick counts running records only. Its line shows the record as the
// worker last showed it in a message: between messages the worker writes it.
TEST(Window, TheTickCountsRunningRecordsOnly) {
  WindowRig rig;
  CDupler2Dlg& w = rig.Open();
  SetPortRunning(w.ports[2], true);
  SetPortRunning(w.ports[25], true);  // loaded but never shown
  w.display.seconds[7] = 9;
  std::snprintf(w.ports[2].flashName, sizeof w.ports[2].flashName, "K9F1G08");
  w.ports[2].chipsNum = 1;
  w.ports[2].blockOfChips = 1024;
  w.ports[2].badBlockCount = 5;
  ProgressMsg scan;
  scan.text = "*";
  scan.slot = 2;
  scan.percent = 40;
  CBusinessLogic::MainWindow()->Send(WM_PORT_PROGRESS, reinterpret_cast<uintptr_t>(&scan), 0);
  w.ports[2].badBlockCount = 9;  // the worker goes on
  w.TickRunningPorts();
  w.TickRunningPorts();
  EXPECT_EQ(w.display.seconds[2], 2u);
  EXPECT_EQ(w.display.seconds[25], 2u);
  EXPECT_EQ(w.display.seconds[7], 0u);
  EXPECT_EQ(rig.SlotText(2).rfind("K9F1G08  Chips:1  5/1024  PHY=0MB   0min,2sec", 0), 0u)
      << rig.SlotText(2);
  EXPECT_EQ(w.progressCtrl[2]->percent, 40) << "a tick keeps the bar";
  SetPortRunning(w.ports[2], false);
  SetPortRunning(w.ports[25], false);
}

// Notices arm the detection timers; the banner takes the colour of the event.
TEST(Window, DeviceNoticesArmTheDetectionTimers) {
  WindowRig rig;
  rig.LoadDemoBench();
  const int hub = rig.Bench().AddRootHub(4, "SPARE");
  CDupler2Dlg& w = rig.Open();
  ASSERT_TRUE(rig.WaitPlaced());
  for (int id :
       {CDupler2Dlg::kLetterTimer, CDupler2Dlg::kRemovalTimer, CDupler2Dlg::kPhysicalTimer})
    w.Timer(id)->stop();

  EXPECT_TRUE(w.OnDeviceChange(0x8000, true));
  EXPECT_TRUE(w.Timer(CDupler2Dlg::kLetterTimer)->isActive());
  EXPECT_EQ(w.banner->textColor, 0xFF0000u);
  EXPECT_TRUE(w.OnDeviceChange(0x8004, true));
  EXPECT_TRUE(w.Timer(CDupler2Dlg::kRemovalTimer)->isActive());
  EXPECT_EQ(w.banner->textColor, 0x0000FFu);
  EXPECT_FALSE(w.OnDeviceChange(0x0007, false));
  EXPECT_FALSE(w.OnDeviceChange(0x8000, false));
  EXPECT_FALSE(w.Timer(CDupler2Dlg::kPhysicalTimer)->isActive());
  w.phyDisk = 1;
  EXPECT_TRUE(w.OnDeviceChange(0x8004, true));
  EXPECT_TRUE(w.Timer(CDupler2Dlg::kPhysicalTimer)->isActive());
  w.phyDisk = 0;
  QTest::qWait(400);

  // Pulling a disk out: the notice arms the removal pass, which frees its slot.
  const int k = rig.SlotOfDisk(0);
  ASSERT_GE(k, 0);
  ASSERT_TRUE(rig.Bench().Unplug(0));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !w.ports[k].occupied; }, 5000));
  // Plugging it in elsewhere: the arrival places it again.
  ASSERT_TRUE(rig.Bench().Plug(0, hub, 2));
  ASSERT_TRUE(QTest::qWaitFor([&] { return rig.SlotOfDisk(0) >= 0; }, 10000));
}

TEST(Window, TitleAndSettingsSummary) {
  WindowRig rig;
  rig.Setting("USER_CONFIG", "REV_VERSION", "R2");
  rig.Setting("USER_CONFIG", "SCAN_LEVEL", "11");
  rig.Setting("USER_CONFIG", "ECC_CNT", "5");
  rig.Setting("USER_CONFIG", "ADVACE_SCAN", "1");
  rig.Setting("USER_CONFIG", "RESERVE_BAD_BLOCK_TABLE", "1");
  rig.Setting("USER_CONFIG", "AUTO_DETECT_FLASH", "0");
  CDupler2Dlg& w = rig.Open();
  EXPECT_EQ(w.windowTitle().toStdString(), "Dupler2_A1_V1.1.5 R2");
  EXPECT_EQ(w.info[0]->text().toStdString(), "Dupler");
  EXPECT_EQ(w.info[1]->text().toStdString(), "USB Flash Disk");
  EXPECT_EQ(w.info[2]->text().toStdString(), "The designed model of user");
  EXPECT_EQ(w.info[3]->text().toStdString(), "Low Format 19(ECC=5)+Default+Advace Scan+Save BT");
  EXPECT_EQ(std::string(w.ports[0].toolVersion, 5), "1.1.5");
  // About: the program's name and version.
  QString aboutText;
  QTimer::singleShot(0, [&] {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      aboutText = box->text();
      box->accept();
    }
  });
  w.OnAbout();
  EXPECT_EQ(aboutText.toStdString(), "Dupler2_V1.1.5");
  // The scan types that share a text, and one without any.
  const struct {
    uint32_t level;
    const char* text;
  } levels[] = {{9, "Low Format 13"}, {21, "Low Format 13"}, {2, "Erase"}, {14, ""}};
  for (const auto& l : levels) {
    w.ports[0].scanLevel = l.level;
    w.ShowSettingsInfo();
    EXPECT_EQ(w.info[3]->text().toStdString().rfind(std::string(l.text) + "(ECC=", 0), 0u)
        << l.level;
  }
}

TEST(Window, ChineseTexts) {
  setenv("LANG", "zh_CN.UTF-8", 1);
  WindowRig rig;
  CDupler2Dlg& w = rig.Open();
  setenv("LANG", "C", 1);
  EXPECT_EQ(w.windowTitle().toStdString(), "Dupler_A1_V1.1.5");
  EXPECT_EQ(w.startButton->text().toStdString(), "运行(&R)");
  EXPECT_EQ(w.info[2]->text().toStdString(), "自动侦测");
  ProgressMsg msg;
  msg.text = "IDx";
  msg.slot = 0;
  w.display.OnPortReady(msg);
  EXPECT_EQ(w.progressCtrl[0]->text.toStdString(), "IDx  准备好");
}

// The hidden location menu and the modes it sets; closing saves PORT_SORT.
TEST(Window, LocationMenu) {
  WindowRig rig;
  rig.Setting("HUB_FIXED", "PORT_SORT", "1");
  CDupler2Dlg& w = rig.Open();
  EXPECT_EQ(w.logic.locationMode, 1);
  EXPECT_TRUE(w.menuItems[1]->isChecked());
  EXPECT_TRUE(w.menuItems[3]->isEnabled());

  (void)QTest::qWaitFor([&] { return w.refreshButton->isEnabled(); }, 3000);
  EXPECT_FALSE(w.ContextMenuAllowed(w.mapToGlobal(QPoint(5, 5))));
  EXPECT_TRUE(w.ContextMenuAllowed(w.mapToGlobal(QPoint(30, 30))));
  EXPECT_FALSE(w.ContextMenuAllowed(w.mapToGlobal(QPoint(61, 30))));
  w.refreshButton->setEnabled(false);
  EXPECT_FALSE(w.ContextMenuAllowed(w.mapToGlobal(QPoint(30, 30))));
  w.refreshButton->setEnabled(true);

  w.menuItems[2]->trigger();  // 4 Ports Hub Location
  EXPECT_EQ(w.portSort, 2u);
  EXPECT_EQ(w.logic.locationMode, 2);
  EXPECT_TRUE(w.menuItems[2]->isChecked());
  EXPECT_FALSE(w.menuItems[1]->isChecked());
  EXPECT_FALSE(w.menuItems[3]->isEnabled());
  EXPECT_FALSE(w.menuItems[4]->isEnabled());
  w.menuItems[1]->trigger();
  EXPECT_TRUE(w.menuItems[3]->isEnabled());
  w.menuItems[0]->trigger();
  EXPECT_EQ(w.portSort, 0u);
  EXPECT_FALSE(w.menuItems[4]->isEnabled());
  w.menuItems[2]->trigger();

  // A right click in the corner opens the menu; elsewhere it does not.
  QMenu* shown = nullptr;
  QTimer::singleShot(0, [&] {
    shown = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    if (shown) shown->close();
  });
  QContextMenuEvent corner(QContextMenuEvent::Mouse, QPoint(30, 30), w.mapToGlobal(QPoint(30, 30)));
  QApplication::sendEvent(&w, &corner);
  EXPECT_EQ(shown, w.contextMenu);
  QContextMenuEvent outside(QContextMenuEvent::Mouse, QPoint(5, 5), w.mapToGlobal(QPoint(5, 5)));
  QApplication::sendEvent(&w, &outside);
  EXPECT_EQ(QApplication::activePopupWidget(), nullptr);

  QTest::mouseClick(w.exitButton, Qt::LeftButton);
  EXPECT_FALSE(w.isVisible());
  EXPECT_EQ(rig.Read("HUB_FIXED", "PORT_SORT"), "2");
}

// Right click: the ECC table; left click on a produced disk: its last run.
// Each slot keeps at most one pop-up, and one the operator closed is gone.
TEST(Window, SlotPopUps) {
  WindowRig rig;
  CDupler2Dlg& w = rig.Open();
  w.ports[3].driveLetter = 'G';
  EccReport report;
  for (int i = 0; i < 25; ++i) report.counts[i] = uint32_t(i);
  w.display.OnEccInfo(3, report);
  w.ports[5].driveLetter = 'H';
  w.display.OnEccInfo(5, report);

  // A right click on a slot without ECC text opens nothing.
  QTest::mouseClick(w.progressCtrl[0], Qt::RightButton);
  for (auto& p : w.popups) EXPECT_TRUE(p.isNull());

  QTest::mouseClick(w.progressCtrl[3], Qt::RightButton);
  ASSERT_FALSE(w.popups[3].isNull());
  CShowInfo* table = w.popups[3];
  EXPECT_EQ(table->windowTitle().toStdString(), "Total ECC");
  EXPECT_EQ(table->list->rowCount(), 2);
  EXPECT_EQ(table->list->item(0, 0)->text().toStdString(), "G");
  EXPECT_EQ(table->list->item(1, 24)->text().toStdString(), "23");

  // The operator closes it; the next click must not touch it again.
  table->close();
  (void)QTest::qWaitFor([&] { return w.popups[3].isNull(); }, 2000);
  QTest::mouseClick(w.progressCtrl[3], Qt::RightButton);
  ASSERT_FALSE(w.popups[3].isNull());
  QPointer<CShowInfo> second = w.popups[3];
  QTest::mouseClick(w.startButton, Qt::RightButton);  // any click closes it
  (void)QTest::qWaitFor([&] { return second.isNull(); }, 2000);
  EXPECT_TRUE(second.isNull());

  // Left click: only a disk with last-run information, only on its bar.
  w.ports[6].driveLetter = 'J';
  std::memcpy(w.ports[6].firmwareVersion, "1.1.5", 5);
  w.ports[6].lastScanMode = -2;
  w.ports[6].lastEcc = 7;
  w.ports[6].lastOptimize = 1;
  w.ports[6].lastPriority = 0;
  QTest::mouseClick(w.progressCtrl[6], Qt::LeftButton);
  EXPECT_TRUE(w.popups[6].isNull());
  w.ports[6].hasLastInfo = 1;
  LiveWorkers::Started(&w.ports[6]);  // a run rewrites what the last one left
  QTest::mouseClick(w.progressCtrl[6], Qt::LeftButton);
  EXPECT_TRUE(w.popups[6].isNull());
  LiveWorkers::Ended(&w.ports[6]);
  QTest::mouseClick(w.progressCtrl[6], Qt::LeftButton);
  ASSERT_FALSE(w.popups[6].isNull());
  EXPECT_EQ(w.popups[6]->windowTitle().toStdString(), "J:\\");
  EXPECT_EQ(w.popups[6]->summary->toPlainText().toStdString(),
            "最后一次次量产工具版本号:V1.1.5\n\n最后一次扫描级别:高格\n\n最后一次ECC值:7\n\n"
            "最后一次优化模式:容量优化1\n\n最后一次优先模式:默认\n\n");
  EXPECT_FALSE(w.popups[6]->list->isVisible());
}

// Setting runs the settings hook; without OK nothing is reloaded, with OK
// the settings are read again and the summary follows; while a port runs
// the reload waits until it has ended.
TEST(Window, SettingsHook) {
  WindowRig rig;
  CDupler2Dlg& w = rig.Open();
  EXPECT_EQ(w.info[0]->text().toStdString(), "Dupler");
  w.OnSetting();  // no dialog: nothing happens
  bool answer = false;
  int shown = 0;
  w.settingsDialog = [&](QWidget* parent) {
    EXPECT_EQ(parent, &w);
    ++shown;
    rig.Setting("USER_CONFIG", "VENDOR_NAME", "Acme");
    return answer;
  };
  QTest::mouseClick(w.settingButton, Qt::LeftButton);
  EXPECT_EQ(shown, 1);
  EXPECT_EQ(w.info[0]->text().toStdString(), "Dupler");
  answer = true;
  SetPortRunning(w.ports[1], true);
  w.OnSetting();
  EXPECT_EQ(w.info[0]->text().toStdString(), "Dupler") << "not under a running port";
  SetPortRunning(w.ports[1], false);
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.info[0]->text() == "Acme"; }, 3000));
  EXPECT_EQ(std::string(w.ports[0].vendorName), "Acme");
}

}  // namespace

namespace {

// The flash-detect setting changed to a named flash: each waiting disk takes
// that flash's geometry and is measured again through a fresh open (a
// produced disk shows its FAT capacity); back to automatic detection, the
// disks are detected anew by the mode in use.
TEST(Window, FlashDetectChange) {
  WindowRig rig;
  rig.LoadDemoBench();
  CDupler2Dlg& w = rig.Open();
  ASSERT_TRUE(rig.WaitPlaced());
  // Disk 0 (K9F1G08U0B, one chip) is produced, then found again.
  const int k0 = rig.SlotOfDisk(0);
  w.OnPortButton(CDupler2Dlg::kFirstPortButton + k0);
  ASSERT_TRUE(rig.WaitIdle());
  ASSERT_EQ(w.ports[k0].resultCode, 4000u);
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.refreshButton->isEnabled(); }, 3000));
  w.OnRefresh();
  ASSERT_TRUE(QTest::qWaitFor([&] { return rig.Placed() == rig.PluggedDisks(); }, 20000));
  const int produced = rig.SlotOfDisk(0);
  const int fresh = rig.SlotOfDisk(2);  // TC58NVG0S3E, one chip, never produced
  ASSERT_GE(produced, 0);
  ASSERT_GE(fresh, 0);

  w.settingsDialog = [&](QWidget*) {
    rig.Setting("USER_CONFIG", "AUTO_DETECT_FLASH", "0");
    rig.Setting("USER_CONFIG", "FLASH_NAME", "K9F2G08U0A");
    return true;
  };
  w.OnSetting();
  EXPECT_EQ(w.info[2]->text().toStdString(), "The designed model of user");
  const std::string freshLine = rig.SlotText(fresh);
  EXPECT_EQ(freshLine.rfind("K9F2G08U0A  ID:", 0), 0u) << freshLine;
  EXPECT_NE(freshLine.find("  Chips:1  0/2048  PHY="), std::string::npos)
      << "the named flash's blocks";
  EXPECT_EQ(w.ports[fresh].blockOfChips, 2048u);
  const std::string producedLine = rig.SlotText(produced);
  EXPECT_NE(producedLine.find("/2048  LOG="), std::string::npos) << producedLine;
  EXPECT_GT(w.ports[produced].fatCapacityMB, 100u);
  EXPECT_EQ(w.ports[produced].logicalSectors, w.ports[produced].fatCapacityMB * 2048);
  EXPECT_EQ(w.lastFlashDetectMode, 0);

  w.settingsDialog = [&](QWidget*) {
    rig.Setting("USER_CONFIG", "AUTO_DETECT_FLASH", "1");
    return true;
  };
  w.OnSetting();
  EXPECT_EQ(w.lastFlashDetectMode, 1);
  ASSERT_TRUE(QTest::qWaitFor([&] { return rig.Placed() == rig.PluggedDisks(); }, 20000));
  const int again = rig.SlotOfDisk(2);
  ASSERT_GE(again, 0);
  EXPECT_EQ(std::string(w.ports[again].flashName), "TC58NVG0S3E")
      << "detected, not the named flash";
}

}  // namespace

namespace {

// The flash named in the settings while a disk was swapped for another at the
// same letter and port, before the window saw the removal: the disk behind the
// letter is not the one placed there, so it is not opened to be measured; the
// next pass places it with its own identification.
TEST(Window, FlashDetectChangeOpensOnlyThePlacedDisk) {
  WindowRig rig;
  rig.LoadDemoBench();
  CDupler2Dlg& w = rig.Open();
  ASSERT_TRUE(rig.WaitPlaced());
  const int slot = rig.SlotOfDisk(2);
  ASSERT_GE(slot, 0);
  const char letter = rig.Bench().LetterOf(2);
  platform::UsbLocation where;
  ASSERT_TRUE(rig.Bench().Locate(letter, &where));
  emulator::DiskConfig spareConfig = rig.Bench().Disk(2)->Config();
  spareConfig.name = "spare";
  const int spare = rig.Bench().AddDisk(spareConfig);
  // No event is handled between the pull and the plug.
  ASSERT_TRUE(rig.Bench().Unplug(2));
  ASSERT_TRUE(rig.Bench().Plug(spare, rig.Bench().FindHub(where.hubId), where.port));
  ASSERT_EQ(rig.Bench().LetterOf(spare), letter);

  w.settingsDialog = [&](QWidget*) {
    rig.Setting("USER_CONFIG", "AUTO_DETECT_FLASH", "0");
    rig.Setting("USER_CONFIG", "FLASH_NAME", "K9F2G08U0A");
    return true;
  };
  w.OnSetting();
  EXPECT_EQ(rig.Bench().Disk(spare)->Stats().commands, 0u) << "the swapped-in disk was opened";
  EXPECT_NE(rig.SlotText(slot).find("  0/2048  PHY="), std::string::npos) << rig.SlotText(slot);

  // Detection places the new disk with its own identification.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        const int k = rig.SlotOfDisk(spare);
        return k >= 0 && w.ports[k].diskId == rig.Bench().DiskId(letter);
      },
      20000));
  EXPECT_GT(rig.Bench().Disk(spare)->Stats().commands, 0u);
}

// A disk ejected after its production: the removal pass shows the unplug
// prompt on its slot, the end of it in red, and its size on the banner.
TEST(Window, AnEjectedDiskAsksToBeUnplugged) {
  WindowRig rig;
  rig.Setting("USER_CONFIG", "POP_UP_DISK", "1");
  rig.LoadDemoBench();
  CDupler2Dlg& w = rig.Open();
  ASSERT_TRUE(rig.WaitPlaced());
  const int k = rig.SlotOfDisk(2);
  w.OnPortButton(CDupler2Dlg::kFirstPortButton + k);
  ASSERT_TRUE(rig.WaitIdle());
  ASSERT_EQ(w.ports[k].resultCode, 4000u) << rig.SlotText(k);
  EXPECT_FALSE(rig.Bench().IsPlugged(2)) << "ejected";
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return rig.SlotText(k).find("UnPlug") != std::string::npos; }, 5000));
  const std::string line = rig.SlotText(k);
  EXPECT_EQ(line.substr(line.size() - 7), " UnPlug") << line;
  const CProgressEdit* c = w.progressCtrl[k];
  EXPECT_EQ(c->highlightOn, 1u);
  EXPECT_EQ(c->text.mid(int(c->highlightStart), int(c->highlightLength)).toStdString(), "UnPlug");
  EXPECT_EQ(c->highlightColor, 0x0000FFu);
  EXPECT_EQ(c->state, 1u);
  EXPECT_FALSE(w.banner->text().isEmpty());
}

// Detection by physical drive numbers: the port buttons carry the numbers.
TEST(Window, PhysicalDiskDetection) {
  WindowRig rig;
  rig.Setting("USER_CONFIG", "PHY_DISK", "1");
  rig.LoadDemoBench();
  CDupler2Dlg& w = rig.Open();
  EXPECT_TRUE(w.Timer(CDupler2Dlg::kPhysicalTimer)->isActive());
  ASSERT_TRUE(QTest::qWaitFor([&] { return rig.Placed() == rig.PluggedDisks(); }, 60000));
  for (int d = 1; d < rig.Bench().DiskCount(); ++d) {
    const int number = rig.Bench().PhysicalOf(d);
    int k = -1;
    for (int s = 0; s < kSlotCount; ++s)
      if (w.ports[s].occupied && w.ports[s].driveLetter == char(number)) k = s;
    ASSERT_GE(k, 0) << d;
    EXPECT_EQ(w.portButton[k]->text().toStdString(), std::to_string(number));
  }
}

// The tool tip of a slot is its ECC text; Esc closes the window as Exit does.
TEST(Window, ToolTipAndEscape) {
  WindowRig rig;
  CDupler2Dlg& w = rig.Open();
  EXPECT_TRUE(w.progressCtrl[3]->toolTipText().isEmpty());
  w.ports[3].driveLetter = 'E';
  EccReport report;
  w.display.OnEccInfo(3, report);
  EXPECT_EQ(w.progressCtrl[3]->toolTipText().toStdString(), w.display.eccText[3]);
  EXPECT_EQ(w.display.eccText[3].substr(0, 10), "ECC 0=   0");

  SetPortRunning(w.ports[1], true);
  QTest::keyClick(&w, Qt::Key_Escape);
  EXPECT_TRUE(w.isVisible()) << "not while a port runs";
  SetPortRunning(w.ports[1], false);
  QTest::keyClick(&w, Qt::Key_Escape);
  EXPECT_FALSE(w.isVisible());
}

// The window fits a 1024 x 768 screen with room for its frame: both columns
// of slots and every button are inside it, each slot wide enough for a line.
TEST(Window, FitsATenTwentyFourBySevenSixtyEightScreen) {
  WindowRig rig;
  CDupler2Dlg& w = rig.Open();
  const QSize least = w.minimumSizeHint();
  EXPECT_LE(least.width(), 1024 - 16);
  EXPECT_LE(least.height(), 768 - 48);
  w.resize(1024 - 16, 768 - 48);
  w.layout()->activate();
  const QRect inside(QPoint(0, 0), w.size());
  for (QPushButton* b : w.findChildren<QPushButton*>()) {
    if (!b->isVisible()) continue;
    EXPECT_TRUE(inside.contains(QRect(b->mapTo(&w, QPoint(0, 0)), b->size())))
        << b->text().toStdString();
  }
  for (int k = 0; k < kSlotCount; ++k) {
    EXPECT_TRUE(inside.contains(
        QRect(w.progressCtrl[k]->mapTo(&w, QPoint(0, 0)), w.progressCtrl[k]->size())))
        << k;
    EXPECT_GE(w.progressCtrl[k]->width(), 400) << k;
  }
}

}  // namespace
