/*
 * Runs the main window: a grid of slots, each a port button beside a progress line, redrawn from a
 * PortDisplay whose changed callback names a slot, or the banner with a negative index. Worker
 * messages reach the display through a QtPortSink whose handled callback copies the record, when
 * it holds still, into tickView_, and the one-second tick draws running time from that copy.
 * Device notices, polled every 50 ms, start single-shot detection timers; an 800 ms timer
 * refreshes buttons, frees slots of stopped runs and applies held-back settings. Closing and
 * settings reloads wait until no port runs and no worker lives.
 */
#include "app/window/dupler2dlg.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>
#include <chrono>
#include <cstdio>
#include <thread>

#include "app/requiredfiles.h"
#include "app/stringtable.h"
#include "app/window/bigfontstatic.h"
#include "app/window/progressedit.h"
#include "app/window/qtportsink.h"
#include "app/window/showinfo.h"
#include "control/flashidmap.h"
#include "control/liveworkers.h"
#include "control/workerthread.h"
#include "device/diskidentity.h"
#include "device/portmessages.h"
#include "platform/devicenotices.h"
#include "platform/drives.h"
#include "platform/systeminfo.h"

namespace {

constexpr const char* kUserConfig = "USER_CONFIG";
constexpr const char* kHubFixed = "HUB_FIXED";
constexpr char kBlank = ' ';
constexpr uint32_t kNoticePollMs = 50;

// Reads a fixed-size text field that need not end in a terminator: strnlen stops at size, so a
// full field gives exactly size characters.
QString Field(const char* text, size_t size) {
  return QString::fromUtf8(text, int(strnlen(text, size)));
}

}  // namespace

// Looks up string id in the window's language and reads the entry as UTF-8.
QString CDupler2Dlg::S(uint32_t id) const {
  return QString::fromUtf8(StringTable::Get(id, langId));
}

CDupler2Dlg::CDupler2Dlg(const char* configPath, const char* flashDbPathIn, WarningBox warnings,
                         QWidget* parent)
    : QDialog(parent), flashDbPath(flashDbPathIn ? flashDbPathIn : "") {
  InitPortRecords(ports);
  InitPortRecords(tickView_);
  sink_ = new QtPortSink(display, this);
  sink_->handled = [this](uint32_t msg, uintptr_t wParam, intptr_t lParam, bool fromWorker) {
    OnPortMessageHandled(msg, wParam, lParam, fromWorker);
  };
  // A negative k from the display means the banner; a slot's start request is handled as a click
  // on its port button.
  display.changed = [this](int k) { Changed(k); };
  display.startPort = [this](int k) { OnPortButton(kFirstPortButton + k); };
  display.warningBox = [this](const std::string& text, const std::string& caption) {
    if (warningBox) warningBox(QString::fromUtf8(text.c_str()), QString::fromUtf8(caption.c_str()));
  };
  // display.warningBox reads this member at call time, so it sees whichever box is chosen here.
  warningBox =
      warnings ? std::move(warnings) : [this](const QString& text, const QString& caption) {
        QMessageBox::warning(this, caption, text);
      };
  // Every timer but the notice poll reports through OnTimer with its own id; the id is copied so
  // the lambda holds a plain value.
  for (auto [timer, id] : {std::pair{&buttonTimer_, kButtonTimer},
                           {&tickTimer_, kTickTimer},
                           {&physicalTimer_, kPhysicalTimer},
                           {&letterTimer_, kLetterTimer},
                           {&removalTimer_, kRemovalTimer}}) {
    const int timerId = id;
    connect(timer, &QTimer::timeout, this, [this, timerId] { OnTimer(timerId); });
  }
  buttonTimer_.setInterval(800);
  tickTimer_.setInterval(1000);
  // Single-shot: each start schedules one pass, and starting a timer that is still waiting moves
  // it back, so a burst of notices within 200 ms gives one detection.
  for (QTimer* t : {&physicalTimer_, &letterTimer_, &removalTimer_}) t->setSingleShot(true);
  connect(&noticeTimer, &QTimer::timeout, this, [this] { PollDeviceNotices(); });

  // langId must be set before BuildLayout, which picks captions by it; warningBox and the ini path
  // before OnInitDialog, which warns and reads settings through them.
  langId = platform::SystemInfo::DefaultLanguageId();
  display.langId = langId;
  BuildLayout();
  configIni.SetPath(configPath);
  OnInitDialog();
}

CDupler2Dlg::~CDupler2Dlg() {
  // The window is not closed while a worker is alive; should it go anyway,
  // the workers are stopped and their last messages handled before the
  // records they work on go with it.
  for (int k = 0; k < kLoadedRecordCount; ++k)
    if (LiveWorkers::IsAlive(&ports[k])) StopDeviceWorker(&ports[k]);
  // Up to 60000 turns of about 1 ms, near a minute: each turn drains the sink so workers waiting
  // on their sends can return and end.
  for (int waited = 0; waited < 60000 && !NoPortRunning(); ++waited) {
    sink_->Drain();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  SaveOnDestroy();
  for (QTimer* t :
       {&buttonTimer_, &tickTimer_, &physicalTimer_, &letterTimer_, &removalTimer_, &noticeTimer})
    t->stop();
  if (CBusinessLogic::MainWindow() == sink_) CBusinessLogic::SetMainWindow(nullptr);
  qApp->removeEventFilter(this);
}

// Maps an OnTimer id to its timer; the notice timer has no id and any other value gives nullptr.
QTimer* CDupler2Dlg::Timer(int id) {
  switch (id) {
    case kButtonTimer:
      return &buttonTimer_;
    case kTickTimer:
      return &tickTimer_;
    case kPhysicalTimer:
      return &physicalTimer_;
    case kLetterTimer:
      return &letterTimer_;
    case kRemovalTimer:
      return &removalTimer_;
    default:
      return nullptr;
  }
}

void CDupler2Dlg::BuildLayout() {
  auto* top = new QVBoxLayout(this);
  top->setContentsMargins(6, 6, 6, 6);
  auto* head = new QHBoxLayout;
  auto* infoBox = new QGroupBox(this);
  auto* infoLayout = new QVBoxLayout(infoBox);
  for (QLabel*& label : info) {
    label = new QLabel(infoBox);
    label->setMinimumWidth(320);
    infoLayout->addWidget(label);
  }
  infoBox->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  infoLayout->setSpacing(2);
  head->addWidget(infoBox);
  banner = new CBigFontStatic(this);
  QFont arial("Arial");
  banner->setFont(arial);
  banner->setFixedHeight(96);
  head->addWidget(banner, 1);
  top->addLayout(head, 0);

  auto* grid = new QGridLayout;
  grid->setHorizontalSpacing(4);
  grid->setVerticalSpacing(3);
  for (int k = 0; k < kSlotCount; ++k) {
    // Slots fill columns of ten: slot 13 goes to row 3 of the second group, columns 3 to 5; only
    // the progress columns 2 and 5 take spare width.
    const int row = k % 10;
    const int column = (k / 10) * 3;
    auto* number = new QLabel(QString::number(k + 1), this);
    number->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    number->setMinimumWidth(16);
    portButton[k] = new QPushButton(this);
    portButton[k]->setFixedWidth(36);
    portButton[k]->setFocusPolicy(Qt::TabFocus);
    const int id = kFirstPortButton + k;
    connect(portButton[k], &QPushButton::clicked, this, [this, id] { OnPortButton(id); });
    progressCtrl[k] = new CProgressEdit(this);
    // Two columns of slots fit a 1024 x 768 screen.
    progressCtrl[k]->setMinimumWidth(400);
    progressCtrl[k]->setMinimumHeight(26);
    progressCtrl[k]->setMaximumHeight(44);
    progressCtrl[k]->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    grid->addWidget(number, row, column);
    grid->addWidget(portButton[k], row, column + 1);
    grid->addWidget(progressCtrl[k], row, column + 2);
  }
  grid->setColumnStretch(2, 1);
  grid->setColumnStretch(5, 1);
  top->addLayout(grid, 1);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  startButton =
      new QPushButton(langId == kLangChinese ? QString::fromUtf8("运行(&R)") : "Start(&R)", this);
  stopButton =
      new QPushButton(langId == kLangChinese ? QString::fromUtf8("停止(&T)") : "Stop(&T)", this);
  refreshButton =
      new QPushButton(langId == kLangChinese ? QString::fromUtf8("刷新(&F)") : "Refresh(&F)", this);
  settingButton =
      new QPushButton(langId == kLangChinese ? QString::fromUtf8("设置(&S)") : "Setting(&S)", this);
  exitButton =
      new QPushButton(langId == kLangChinese ? QString::fromUtf8("退出(&E)") : "Exit(&E)", this);
  for (QPushButton* b : {startButton, stopButton, refreshButton, settingButton, exitButton}) {
    // Without auto-default none of them is pressed by Enter in the dialog.
    b->setAutoDefault(false);
    b->setMinimumWidth(96);
    buttons->addWidget(b);
  }
  connect(startButton, &QPushButton::clicked, this, [this] { OnStart(); });
  connect(stopButton, &QPushButton::clicked, this, [this] { OnStop(); });
  connect(refreshButton, &QPushButton::clicked, this, [this] { OnRefresh(); });
  connect(settingButton, &QPushButton::clicked, this, [this] { OnSetting(); });
  connect(exitButton, &QPushButton::clicked, this, [this] { OnCancel(); });
  top->addLayout(buttons);

  // The location menu; it opens from a hidden corner of the window.
  contextMenu = new QMenu(this);
  const bool zh = langId == kLangChinese;
  const struct {
    int item;
    const char* english;
    const char* chinese;
  } items[] = {{kNotLocation, "Not Location", "不定位"},
               {kPortLocation, "1 by 1 Port Location", "逐端口定位"},
               {kHubLocation, "4 Ports Hub Location", "4端口Hub定位"},
               {kSaveLocation, "Save location", "保存定位信息"},
               {kRelocation, "Relocation", "重新定位"}};
  auto* modes = new QActionGroup(this);
  modes->setExclusive(true);
  // The first three items are exclusive, checkable location modes matching portSort 0 to 2, with a
  // separator after them; the last two are commands. Each action keeps its item id as data, which
  // MenuItem searches by.
  for (int i = 0; i < 5; ++i) {
    QAction* a =
        contextMenu->addAction(QString::fromUtf8(zh ? items[i].chinese : items[i].english));
    a->setData(items[i].item);
    if (i < 3) {
      a->setCheckable(true);
      modes->addAction(a);
    }
    if (i == 2) contextMenu->addSeparator();
    const int item = items[i].item;
    connect(a, &QAction::triggered, this, [this, item] { OnLocationCommand(item); });
    menuItems[i] = a;
  }

  // About, from the banner's own menu or F1.
  auto* about = new QAction(S(101), this);
  about->setShortcut(QKeySequence::HelpContents);
  connect(about, &QAction::triggered, this, [this] { OnAbout(); });
  addAction(about);
  banner->addAction(about);
  banner->setContextMenuPolicy(Qt::ActionsContextMenu);
  // Wide enough for a whole result line, within the screen it opens on; on a
  // narrower screen the slots' lines are drawn a little smaller.
  const QSize preferred(1180, 640);
  QSize size = preferred;
  // Capped at the available area less 8 by 48 pixels: a 1024 x 728 area gives a cap of 1016 x 680,
  // so the size becomes 1016 x 640, narrower than 1180, and every progress line drops to 90 % of
  // its font size.
  if (QScreen* s = screen()) size = size.boundedTo(s->availableGeometry().size() - QSize(8, 48));
  if (size.width() < preferred.width()) {
    for (CProgressEdit* c : progressCtrl) {
      QFont smaller = c->font();
      smaller.setPointSizeF(smaller.pointSizeF() * 0.9);
      c->setFont(smaller);
    }
  }
  resize(size.expandedTo(minimumSizeHint()));
}

void CDupler2Dlg::OnInitDialog() {
  logic.LoadFixedLocations();
  if (!flashDbPath.empty()) flashDbIni.SetPath(flashDbPath.c_str());
  stopButton->setEnabled(false);
  buttonTimer_.start();
  tickTimer_.start();

  const std::string name = StringTable::Get(102, langId);
  StoreToolVersion(ports, name);
  char rev[512] = {};
  configIni.GetString(kUserConfig, "REV_VERSION", "", rev, sizeof rev);
  std::string text = name;
  if (rev[0]) text += std::string(" ") + rev;
  // The title is the tool name plus REV_VERSION if set, with A1_ put before the first V: a name of
  // "Tool V1.0" becomes "Tool A1_V1.0".
  const size_t v = text.find('V');
  if (v != std::string::npos) text.insert(v, "A1_");
  title = QString::fromUtf8(text.c_str());
  setWindowTitle(title);

  // From here the logic addresses this window's sink; the destructor clears it if it still does.
  CBusinessLogic::SetMainWindow(sink_);
  display.LoadUserConfig(configIni);
  ShowSettingsInfo();
  InitSlots();
  WarnMissingFiles();
  if (configIni.GetUIntValue(kUserConfig, "AUTO_DETECT_FLASH", 0) == 1) autoDetectFlash = 1;
  phyDisk = configIni.GetUIntValue(kUserConfig, "PHY_DISK", 0);
  (phyDisk == 1 ? physicalTimer_ : letterTimer_).start(200);
  noticeTimer.start(kNoticePollMs);
  portSort = configIni.GetUIntValue(kHubFixed, "PORT_SORT", 0);
  logic.locationMode = int(portSort);
  // At start-up the save and relocation items keep their default enabled state in mode 1.
  SetLocationMarks(true);
  // Application-wide, so presses on any child widget reach eventFilter and OnSlotClick.
  qApp->installEventFilter(this);
  startButton->setFocus();
}

void CDupler2Dlg::WarnMissingFiles() {
  // The missing-file warning and the unreadable-table note are joined by a blank line; with both
  // empty, or no warning box, nothing is shown.
  std::string text = RequiredFiles::Warning(RequiredFiles::Missing(configIni), langId);
  // Without the system's mount or swap table no disk is listed at all.
  const std::string unreadable = platform::TheDrives().UnreadableTables();
  if (!unreadable.empty()) {
    if (!text.empty()) text += "\n\n";
    text += langId == kLangChinese ? "无法读取 " + unreadable + "，不列出任何磁盘。"
                                   : "Cannot read " + unreadable + ": no disk is listed.";
  }
  if (!text.empty() && warningBox) warningBox(QString::fromUtf8(text.c_str()), "Warning");
}

void CDupler2Dlg::InitSlots() {
  for (int k = 0; k < kSlotCount; ++k) {
    // The tooltip reads eccText when shown, so later ECC text appears without touching the control
    // again.
    progressCtrl[k]->toolTipText = [this, k] {
      return QString::fromUtf8(display.eccText[k].c_str());
    };
    ResetSlot(k, 0);
  }
}

void CDupler2Dlg::ShowSettingsInfo() {
  // Fills the four info labels from record 0. Scan levels not listed (14 to 20, or above 21) leave
  // no name before the (ECC=n) part, and optimizeOption values other than 0 and 1 add nothing
  // after it.
  const PortRecord& r = ports[0];
  info[0]->setText(Field(r.vendorName, sizeof r.vendorName));
  info[1]->setText(Field(r.productName, sizeof r.productName));
  info[2]->setText(configIni.GetUIntValue(kUserConfig, "AUTO_DETECT_FLASH", 0) != 0 ? S(105)
                                                                                    : S(106));
  QString scan;
  switch (r.scanLevel) {
    case 0:
      scan = S(107);
      break;
    case 1:
      scan = S(108);
      break;
    case 2:
      scan = "Erase";
      break;
    case 3:
      scan = S(109);
      break;
    case 4:
      scan = S(112);
      break;
    case 5:
      scan = S(141);
      break;
    case 6:
      scan = S(126);
      break;
    case 7:
      scan = S(127);
      break;
    case 8:
      scan = S(128);
      break;
    case 9:
      scan = S(197);
      break;
    case 10:
      scan = S(198);
      break;
    case 11:
      scan = S(200);
      break;
    case 12:
      scan = S(120);
      break;
    case 13:
      scan = S(131);
      break;
    case 21:
      scan = S(110);
      break;
    default:
      break;
  }
  scan += QString::asprintf("(ECC=%d)+", int(r.eccCnt));
  if (r.optimizeOption == 0)
    scan += S(122);
  else if (r.optimizeOption == 1)
    scan += S(121);
  if (r.advanceScan) scan += "+" + S(129);
  if (r.reserveBadBlockTable) scan += "+" + S(130);
  info[3]->setText(scan);
}

void CDupler2Dlg::Changed(int k) {
  // k below zero redraws the banner; indexes that are not slots are ignored.
  if (k < 0) {
    banner->setText(QString::fromUtf8(display.bannerText.c_str()));
    banner->SetTextColor(display.bannerColour);
    banner->update();
    return;
  }
  if (!PortDisplay::IsSlot(k)) return;
  const SlotView& v = display.slots[k];
  CProgressEdit* c = progressCtrl[k];
  c->SetPercent(v.percent);
  c->SetText(QString::fromUtf8(v.text.c_str()));
  // A graded slot takes its colour from the view; any other state is passed on as it is.
  if (v.state == kSlotGraded)
    c->SetStateColor(v.colour);
  else
    c->SetState(v.state);
  if (v.highlightLength > 0 && v.highlightStart <= v.text.size()) {
    // The display counts bytes of UTF-8; the control counts characters.
    const int start = int(QString::fromUtf8(v.text.data(), int(v.highlightStart)).size());
    const int length =
        int(QString::fromUtf8(v.text.data() + v.highlightStart, int(v.highlightLength)).size());
    c->SetHighlight(uint32_t(start), uint32_t(length), 0x0000FF);
  }
  c->Redraw();
  portButton[k]->setText(QString::fromUtf8(v.buttonCaption.c_str()));
  portButton[k]->setEnabled(v.buttonEnabled);
}

// ---- timers and device changes ----

bool CDupler2Dlg::AnyRecordRunning() const {
  // Only the running flags; NoPortRunning also counts a worker still alive after its flag was
  // cleared.
  for (int k = 0; k < kLoadedRecordCount; ++k)
    if (IsPortRunning(ports[k])) return true;
  return false;
}

bool CDupler2Dlg::NoPortRunning() const {
  for (int k = 0; k < kLoadedRecordCount; ++k)
    if (IsPortRunning(ports[k]) || LiveWorkers::IsAlive(&ports[k])) return false;
  return true;
}

void CDupler2Dlg::UpdateButtons() {
  const bool running = AnyRecordRunning();
  startButton->setEnabled(!running);
  refreshButton->setEnabled(!running);
  stopButton->setEnabled(running);
}

void CDupler2Dlg::Detect(bool physical) {
  startButton->setEnabled(false);
  refreshButton->setEnabled(false);
  if (physical)
    logic.DetectNewDevices(ports);
  else
    logic.ScanAllDrives(ports);
  // Auto production may have started ports during the pass: Start would now
  // stop them, so the buttons follow what runs.
  UpdateButtons();
}

void CDupler2Dlg::OnTimer(int id) {
  switch (id) {
    case kButtonTimer:
      UpdateButtons();
      FreeStoppedSlots();
      if (reloadWhenIdle_ && NoPortRunning()) {
        reloadWhenIdle_ = false;
        ReloadSettings();
      }
      break;
    case kTickTimer:
      TickRunningPorts();
      break;
    case kPhysicalTimer:
    case kLetterTimer: {
      QTimer& timer = id == kPhysicalTimer ? physicalTimer_ : letterTimer_;
      timer.stop();
      Detect(id == kPhysicalTimer);
      // A disk that could not be opened yet (its device node is made a moment
      // after the notice that announced it) is looked for again, for a while.
      const bool modeInUse = (id == kPhysicalTimer) == (phyDisk == 1);
      if (modeInUse && logic.DiskWaiting() && waitingPasses < kWaitingPasses) {
        ++waitingPasses;
        timer.start(kWaitingPassMs);
      } else if (modeInUse && !logic.DiskWaiting()) {
        waitingPasses = 0;
      }
      break;
    }
    case kRemovalTimer:
      removalTimer_.stop();
      logic.CheckRemovedDrives(ports);
      break;
    default:
      break;
  }
}

void CDupler2Dlg::TickRunningPorts() {
  // Records 0..25: the window keeps a running time for each of them.
  for (int k = 0; k < kLoadedRecordCount; ++k) {
    // Each running record's counter goes up by one per 1000 ms tick and drops to 0 once it stops.
    if (IsPortRunning(ports[k])) {
      ++display.seconds[k];
      ProgressMsg tick;
      // The tick goes through the display's progress path as a message with text T and 0 percent.
      tick.text = "T";
      tick.slot = k;
      tick.percent = 0;
      // The line is made from the record as the worker last showed it, not
      // from the record it is writing now.
      PortRecord* live = display.ports;
      // display.ports is swapped for the snapshot during the call and put back after, so later
      // messages see the live records again.
      display.ports = tickView_;
      display.OnProgress(tick);
      display.ports = live;
    } else {
      display.seconds[k] = 0;
    }
  }
}

bool CDupler2Dlg::OnDeviceChange(int event, bool data) {
  waitingPasses = 0;
  // By physical number every notice, whatever its kind, leads to a pass 200 ms later.
  if (phyDisk == 1) {
    physicalTimer_.start(200);
    return true;
  }
  if (event == int(platform::DeviceEvent::kArrival) && data) {
    letterTimer_.start(200);
    // In 0x00BBGGRR, 0xFF0000 is blue for an arrival and 0x0000FF red for a removal; Changed(-1)
    // repaints the banner.
    display.bannerColour = 0xFF0000;
    Changed(-1);
    return true;
  }
  if (event == int(platform::DeviceEvent::kRemoveComplete) && data) {
    removalTimer_.start(20);
    display.bannerColour = 0x0000FF;
    Changed(-1);
    return true;
  }
  // Other notices, or ones naming no disk, are left unhandled.
  return false;
}

void CDupler2Dlg::PollDeviceNotices() {
  platform::DeviceNotice notice;
  // Drains every queued notice each poll; a notice names a disk when it has a letter or a physical
  // number of 0 or more.
  while (platform::TheDeviceNotices().Poll(&notice))
    OnDeviceChange(int(notice.event), notice.letter != kBlank || notice.physical >= 0);
}

// ---- ports ----

void CDupler2Dlg::OnPortButton(int id) {
  const int k = id - kFirstPortButton;
  if (k < 0 || k >= kSlotCount) return;
  PortRecord& r = ports[k];
  // While a worker is alive the record's handle is its own: ask the worker
  // registry, never hDevice.
  const bool alive = LiveWorkers::IsAlive(&r);
  // A slot with neither a live worker nor a handle has nothing to start or stop.
  if (!alive && r.hDevice == 0) return;
  display.eccText[k].clear();
  display.eccMap.clear();
  // Three cases: a running port is stopped, and if no worker takes the stop its running flag is
  // simply cleared; an occupied port that is not ready shows why; any other occupied port starts.
  if (IsPortRunning(r)) {
    if (!StopDeviceWorker(&r)) SetPortRunning(r, false);
  } else if (!alive && r.occupied && !r.ready) {
    // A run would end at once without a result: the slot says why instead of
    // keeping the line of its detection. The flash ids that detection showed
    // stay on the line.
    const std::string& seen = display.statusText[k];
    // A line already starting with Fail! is kept; a line starting with ID keeps its text after the
    // reason.
    if (seen.rfind("Fail!", 0) != 0) {
      std::string reason = RequiredFiles::NotReadyReason(r, flashDbIni, langId);
      if (seen.rfind("ID", 0) == 0) reason += "  " + seen;
      display.OnNotReady(k, reason);
    }
  } else if (!alive && r.occupied) {
    // The snapshot is taken before the worker starts, so the first ticks draw from the record as
    // it stood.
    tickView_[k] = r;
    StartDeviceWorker(&r);
  }
}

void CDupler2Dlg::OnStart() {
  // Presses every slot's button, so a slot already running is stopped, not started.
  for (int k = 0; k < kSlotCount; ++k) OnPortButton(kFirstPortButton + k);
  stopButton->setEnabled(true);
  refreshButton->setEnabled(false);
}

void CDupler2Dlg::FreeSlot(int k) {
  // A blank letter and no occupant make the record free for the next detection.
  freeWhenEnded_[k] = false;
  ports[k].driveLetter = kBlank;
  ports[k].occupied = 0;
}

void CDupler2Dlg::FreeStoppedSlots() {
  // On each button tick, frees a stopped run's slot once its worker is gone, for runs whose end
  // brought no WM_PORT_RESULT.
  for (int k = 0; k < kLoadedRecordCount; ++k)
    if (freeWhenEnded_[k] && !LiveWorkers::IsAlive(&ports[k])) FreeSlot(k);
}

void CDupler2Dlg::OnPortMessageHandled(uint32_t msg, uintptr_t wParam, intptr_t lParam,
                                       bool fromWorker) {
  const int k = DecodePortMessage(msg, wParam, lParam).slot;
  if (k < 0 || k >= kLoadedRecordCount) return;
  // A worker sends for its own record and waits until this returns: the
  // record holds still. From this thread, only a record no worker is on.
  if (fromWorker || !LiveWorkers::IsAlive(&ports[k])) tickView_[k] = ports[k];
  // The result is the run's last word on its record: the slot of a stopped
  // run is free from here.
  if (msg == WM_PORT_RESULT && freeWhenEnded_[k]) FreeSlot(k);
}

void CDupler2Dlg::OnStop() {
  QGuiApplication::setOverrideCursor(Qt::WaitCursor);
  startButton->setEnabled(false);
  stopButton->setEnabled(false);
  for (int k = 0; k < kLoadedRecordCount; ++k) {
    PortRecord& r = ports[k];
    if (!IsPortRunning(r)) continue;
    // Only the handle is closed: the worker's next command fails and its run
    // ends on its own; the slot is given up when it has.
    if (StopDeviceWorker(&r))
      freeWhenEnded_[k] = true;
    else {
      // No worker took the stop: the flag is cleared and the slot freed at once.
      SetPortRunning(r, false);
      FreeSlot(k);
    }
  }
  startButton->setEnabled(true);
  stopButton->setEnabled(true);
  QGuiApplication::restoreOverrideCursor();
}

void CDupler2Dlg::OnRefresh() {
  for (int k = 0; k < kSlotCount; ++k) {
    SlotView& v = display.slots[k];
    // Every slot's view is emptied and redrawn before its record is stopped and freed, or marked
    // to be freed when its worker ends.
    v.state = kSlotEmpty;
    v.text.clear();
    v.highlightLength = 0;
    v.buttonCaption.clear();
    Changed(k);
    PortRecord& r = ports[k];
    if (IsPortRunning(r)) StopDeviceWorker(&r);
    if (LiveWorkers::IsAlive(&r))
      freeWhenEnded_[k] = true;
    else
      FreeSlot(k);
  }
  // lastInterfaceCount is set to -1 and the retry count cleared before a fresh pass 50 ms later.
  logic.lastInterfaceCount = -1;
  waitingPasses = 0;
  (phyDisk == 1 ? physicalTimer_ : letterTimer_).start(50);
}

// ---- settings ----

void CDupler2Dlg::OnSetting() {
  // settingsDialog is an outside callback; unset or returning false, nothing is reloaded and focus
  // goes back to Start.
  if (!settingsDialog || !settingsDialog(this)) {
    startButton->setFocus();
    show();
    return;
  }
  ReloadSettings();
}

void CDupler2Dlg::ReloadSettings() {
  // The records are the workers' while they run: the new settings wait.
  if (!NoPortRunning()) {
    // Picked up by the button timer, which reloads once NoPortRunning holds.
    reloadWhenIdle_ = true;
    return;
  }
  display.LoadUserConfig(configIni);
  // The flash id map is built again from the working copy of the database and published.
  FlashIdMap::Publish(FlashIdMap::Build(flashDbPath.c_str()));
  ShowSettingsInfo();
  ApplyFlashDetectChange();
}

void CDupler2Dlg::ApplyFlashDetectChange() {
  const uint32_t mode = configIni.GetUIntValue(kUserConfig, "AUTO_DETECT_FLASH", 0);
  // Mode 0, a fixed flash: each occupied record with a handle and no live worker takes FLASH_NAME,
  // that flash's geometry and a fresh capacity, and gets a ready line.
  if (mode == 0) {
    char name[512] = {};
    configIni.GetString(kUserConfig, "FLASH_NAME", "", name, sizeof name);
    for (int k = 0; k < kLoadedRecordCount; ++k) {
      PortRecord& r = ports[k];
      if (!r.occupied || r.hDevice == 0 || LiveWorkers::IsAlive(&r)) continue;
      CopyTextField(r.flashName, name);
      // The geometry of the named flash, not the one detection found.
      logic.LoadFlashParams(&r);
      // Detection closed the disk: it is opened again by its key to measure it,
      // but only while the disk behind the key is still the one placed here (a
      // disk swapped in before the removal was handled is detected anew).
      const int8_t key = static_cast<int8_t>(r.driveLetter);
      CBusinessLogic::Handle h =
          ConfirmPlacedDisk(&r, key) ? logic.OpenDevice(key) : platform::kNoDisk;
      // Checked again after opening: a disk swapped in while it opened is closed unmeasured.
      if (h != platform::kNoDisk && !ConfirmPlacedDisk(&r, key)) {
        logic.CloseDevice(h);
        h = platform::kNoDisk;
      }
      const uint32_t capacity =
          h == platform::kNoDisk ? 0 : logic.GetFatCapacityMB(static_cast<unsigned char>(key), h);
      if (h != platform::kNoDisk) logic.CloseDevice(h);
      // Total blocks: 1024 blocks per chip on 4 chips gives 4096.
      const uint32_t blocks = r.blockOfChips * r.chipsNum;
      char line[1024];
      // Unmeasured shows 0 bad blocks and the physical size; measured shows the last bad-block
      // count and the logical size.
      if (capacity == 0) {
        std::snprintf(line, sizeof line, "%s  ID:%s  Chips:%d  0/%d  PHY=%dMB", r.flashName,
                      r.flashIdText, int(r.chipsNum), int(blocks),
                      int(k < kSlotCount ? display.PhysicalCapacityMB(k) : 0));
      } else {
        std::snprintf(line, sizeof line, "%s  ID:%s  Chips:%d  %d/%d  LOG=%dMB", r.flashName,
                      r.flashIdText, int(r.chipsNum), int(r.lastBadBlockCount), int(blocks),
                      int(capacity));
      }
      r.fatCapacityMB = capacity;
      // 2048 sectors per MB: 4000 MB gives 8192000 sectors.
      r.logicalSectors = capacity * 2048;
      ProgressMsg ready;
      ready.text = line;
      ready.slot = k;
      ready.percent = 0;
      display.OnPortReady(ready);
    }
    lastFlashDetectMode = 0;
    autoDetectFlash = 0;
  }
  // Mode 1 acts only when auto detection was off before: if it was already on since start-up, or
  // an earlier reload redetected, nothing more is done.
  if (lastFlashDetectMode == 1 || autoDetectFlash != 0) return;
  if (mode == 1) {
    for (int k = 0; k < kLoadedRecordCount; ++k) {
      PortRecord& r = ports[k];
      if (!r.occupied || r.hDevice == 0 || LiveWorkers::IsAlive(&r)) continue;
      // Idle records with a handle are emptied so the detection pass below finds their disks
      // afresh.
      r.occupied = 0;
      r.hDevice = 0;
      r.driveLetter = kBlank;
    }
    // The detection of the mode in use: letters and physical numbers never mix.
    if (phyDisk == 1) {
      logic.lastInterfaceCount = -1;
      logic.DetectNewDevices(ports);
    } else {
      logic.ScanAllDrives(ports);
    }
    lastFlashDetectMode = 1;
  }
}

// ---- closing ----

void CDupler2Dlg::OnCancel() {
  // The timers keep running while the window stays.
  if (!NoPortRunning()) return;
  // Stops the two repeating timers; the destructor stops the rest.
  SaveOnDestroy();
  buttonTimer_.stop();
  tickTimer_.stop();
  QDialog::reject();
}

// Escape and other rejects go through OnCancel, so they too are refused while anything runs.
void CDupler2Dlg::reject() { OnCancel(); }

void CDupler2Dlg::closeEvent(QCloseEvent* event) {
  // The close button is refused while a port runs or a worker lives.
  if (!NoPortRunning()) {
    event->ignore();
    return;
  }
  OnCancel();
  event->accept();
}

void CDupler2Dlg::SaveOnDestroy() {
  if (destroyed_) return;
  destroyed_ = true;
  configIni.WriteUInt(kHubFixed, "PORT_SORT", portSort);
  logic.SaveFixedLocations();
}

// ---- location menu, pop-ups, about ----

QAction* CDupler2Dlg::MenuItem(int item) const {
  for (QAction* a : menuItems)
    if (a && a->data().toInt() == item) return a;
  return nullptr;
}

void CDupler2Dlg::SetLocationMarks(bool atStartUp) {
  const int modeItems[3] = {kNotLocation, kPortLocation, kHubLocation};
  for (int m = 0; m < 3; ++m) MenuItem(modeItems[m])->setChecked(uint32_t(m) == portSort);
  // Modes 0 and 2 disable saving and relocating; mode 1 enables them, but at start-up leaves them
  // as built.
  if (portSort == 0 || portSort == 2) {
    MenuItem(kSaveLocation)->setEnabled(false);
    MenuItem(kRelocation)->setEnabled(false);
  } else if (portSort == 1 && !atStartUp) {
    MenuItem(kSaveLocation)->setEnabled(true);
    MenuItem(kRelocation)->setEnabled(true);
  }
}

void CDupler2Dlg::OnLocationCommand(int item) {
  switch (item) {
    case kNotLocation:
      portSort = 0;
      break;
    case kPortLocation:
      portSort = 1;
      break;
    case kHubLocation:
      portSort = 2;
      break;
    case kSaveLocation:
      logic.SaveFixedLocations();
      return;
    case kRelocation:
      logic.ClearFixedLocations();
      return;
    default:
      return;
  }
  logic.locationMode = int(portSort);
  SetLocationMarks(false);
}

bool CDupler2Dlg::ContextMenuAllowed(const QPoint& globalPos) const {
  // The menu opens only while Refresh is enabled, and only for a click in the square from (10, 10)
  // to (60, 60) of the window.
  if (!refreshButton->isEnabled()) return false;
  const QRect square(mapToGlobal(QPoint(10, 10)), mapToGlobal(QPoint(60, 60)));
  return square.contains(globalPos);
}

void CDupler2Dlg::OnContextMenu(const QPoint& globalPos) {
  if (ContextMenuAllowed(globalPos)) contextMenu->exec(globalPos);
}

void CDupler2Dlg::contextMenuEvent(QContextMenuEvent* event) { OnContextMenu(event->globalPos()); }

void CDupler2Dlg::OnSlotClick(Qt::MouseButton button, const QPoint& globalPos, QObject* target) {
  // Every click closes each slot's open pop-up as the loop passes it; the first slot the click
  // opens a pop-up for ends the loop.
  for (int k = 0; k < kSlotCount; ++k) {
    const QRect rectK(progressCtrl[k]->mapToGlobal(QPoint(0, 0)), progressCtrl[k]->size());
    if (popups[k]) popups[k]->close();  // it deletes itself
    popups[k] = nullptr;
    const bool inside = rectK.contains(globalPos);
    CShowInfo* popup = nullptr;
    if (button == Qt::RightButton) {
      // Right button: the ECC table, for a click anywhere inside a slot that has ECC text.
      if (!inside || display.eccText[k].empty()) continue;
      popup = new CShowInfo(this);
      popup->setWindowTitle("Total ECC");
      popup->ShowEccTable(display.eccMap);
    } else {
      // A running worker rewrites what its disk's last run left: nothing to show.
      if (!inside || target != progressCtrl[k] || LiveWorkers::IsAlive(&ports[k]) ||
          !ports[k].hasLastInfo)
        continue;
      popup = new CShowInfo(this);
      const char letter = ports[k].driveLetter;
      const QString drive =
          letter >= 'A' && letter <= 'Z' ? QString(QChar(letter)) : QString::number(int(letter));
      popup->setWindowTitle(drive + ":\\");
      const RunModeTexts t = display.FormatRunModes(k);
      popup->ShowLastRun(QString::fromUtf8(t.version.c_str()),
                         QString::fromUtf8(t.scanMode.c_str()), ports[k].lastEcc,
                         QString::fromUtf8(t.optimize.c_str()),
                         QString::fromUtf8(t.priority.c_str()));
    }
    popup->move(globalPos + QPoint(10, 0));
    popup->resize(popup->width(), popup->height() + 10);
    popup->show();
    popups[k] = popup;
    break;
  }
}

bool CDupler2Dlg::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::MouseButtonPress && watched->isWidgetType()) {
    auto* widget = static_cast<QWidget*>(watched);
    auto* mouse = static_cast<QMouseEvent*>(event);
    // A press travels up from the widget under the mouse to its parents:
    // only that widget's delivery counts, once per press.
    const bool deepest = widget->childAt(mouse->position().toPoint()) == nullptr;
    // Only presses inside this window, with the left or right button, count; the filter then
    // defers to the base class, so widgets still get their clicks.
    if (deepest && widget->window() == this &&
        (mouse->button() == Qt::RightButton || mouse->button() == Qt::LeftButton))
      OnSlotClick(mouse->button(), mouse->globalPosition().toPoint(), watched);
  }
  return QDialog::eventFilter(watched, event);
}

void CDupler2Dlg::OnAbout() {
  QString caption = S(101);
  // The menu text of string 101 loses its mnemonic and ellipsis to serve as a caption.
  caption.remove("(&A)").remove("...");
  QMessageBox::about(this, caption, S(102));
}
