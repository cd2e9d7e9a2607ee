#pragma once
#include <QDialog>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <array>
#include <functional>

#include "app/portdisplay.h"
#include "control/businesslogic.h"
#include "device/inifile.h"
#include "device/portrecord.h"

class CBigFontStatic;
class CProgressEdit;
class CShowInfo;
class QActionGroup;
class QLabel;
class QMenu;
class QPushButton;
class QtPortSink;

// The operator's window: 20 port slots, each a progress bar and a port button
// captioned with its disk's drive letter; Start, Stop, Refresh, Setting and
// Exit; the banner and the settings summary. It owns the port records,
// watches device arrival and removal through timers, starts and stops the
// worker of each port and shows what the workers report (PortDisplay).
class CDupler2Dlg : public QDialog {
 public:
  // Control ids of the system, as the handlers name them.
  static constexpr int kStart = 1033, kSetting = 1034, kStop = 1036, kRefresh = 1037;
  static constexpr int kFirstPortButton = 1217;
  static constexpr int kFirstProgress = 1197;
  // Timer ids.
  static constexpr int kButtonTimer = 2000, kTickTimer = 3000, kPhysicalTimer = 2200,
                       kLetterTimer = 2300, kRemovalTimer = 2400;
  // Location menu items.
  static constexpr int kNotLocation = 32777, kPortLocation = 32779, kHubLocation = 32771,
                       kSaveLocation = 32772, kRelocation = 32773;

  // Shows a warning (text, caption).
  using WarningBox = std::function<void(const QString& text, const QString& caption)>;

  // configPath: the settings file ("CFG\Config.ini"); flashDbPath: the flash
  // database working copy ("" when there is none). Initialises at once
  // (timers, settings, slots, the first detection 200 ms later), so the
  // warnings of loading the settings go to warnings (unset: a message box).
  CDupler2Dlg(const char* configPath, const char* flashDbPath, WarningBox warnings = {},
              QWidget* parent = nullptr);
  ~CDupler2Dlg() override;

  // The settings dialogs (password, then settings), run modally over parent;
  // true when they ended with OK. Unset: Setting shows nothing.
  std::function<bool(QWidget* parent)> settingsDialog;
  // Shows a warning (text, caption). Default: a message box.
  WarningBox warningBox;

  // ---- handlers ----
  void OnTimer(int id);
  void TickRunningPorts();
  // A device-change notice: event 0x8000 arrival, 0x8004 removal; data is
  // whether it names a drive. true when handled.
  bool OnDeviceChange(int event, bool data);
  // Drains the platform's device notices (a timer does it).
  void PollDeviceNotices();
  void OnPortButton(int id);
  void OnStart();
  void OnStop();
  void OnRefresh();
  void OnSetting();
  void ApplyFlashDetectChange();
  void OnLocationCommand(int item);
  void OnAbout();
  // Exit (and Esc): closes unless a port runs.
  void OnCancel();

  // No record runs and no worker is alive on any: what closing and the
  // settings' OK need.
  bool NoPortRunning() const;
  bool AnyRecordRunning() const;

  void ShowSettingsInfo();
  void InitSlots();
  void ResetSlot(int k, int8_t letter) { display.ResetSlot(k, letter); }
  // Opens the ECC table (right button) or the last-run summary (left button)
  // for a click at a global position; what a mouse press over the window does.
  void OnSlotClick(Qt::MouseButton button, const QPoint& globalPos, QObject* target);
  // Shows the location menu for a right click at a global position when it
  // may be shown; the menu's own loop runs until it closes.
  void OnContextMenu(const QPoint& globalPos);
  // The location menu may be shown for this global point (inside the square
  // (10,10)-(60,60) of the client area, while Refresh is enabled).
  bool ContextMenuAllowed(const QPoint& globalPos) const;

  PortRecord ports[kPortRecordCount];
  CBusinessLogic logic;
  PortDisplay display{ports};
  CIniFile configIni;
  CIniFile flashDbIni;
  std::string flashDbPath;
  uint32_t autoDetectFlash = 0;
  uint32_t phyDisk = 1;
  uint32_t portSort = 0;
  uint32_t langId = 2052;
  QString title;

  // Widgets.
  CProgressEdit* progressCtrl[kSlotCount] = {};
  QPushButton* portButton[kSlotCount] = {};
  QPushButton* startButton = nullptr;
  QPushButton* stopButton = nullptr;
  QPushButton* refreshButton = nullptr;
  QPushButton* settingButton = nullptr;
  QPushButton* exitButton = nullptr;
  CBigFontStatic* banner = nullptr;
  QLabel* info[4] = {};  // 1084 vendor, 1085 product, 1086 flash detection, 1087 scan type
  QMenu* contextMenu = nullptr;
  QAction* menuItems[5] = {};  // kNotLocation, kPortLocation, kHubLocation, kSave, kRelocation
  std::array<QPointer<CShowInfo>, kSlotCount> popups;

  QTimer* Timer(int id);
  QTimer noticeTimer;
  // While a disk waits to be placed (it could not be opened yet), the window
  // walks again every kWaitingPassMs, at most kWaitingPasses times after the
  // notice or Refresh that started the detection.
  static constexpr int kWaitingPassMs = 500, kWaitingPasses = 20;
  int waitingPasses = 0;
  int lastFlashDetectMode = -1;

 protected:
  void reject() override;  // Esc
  void closeEvent(QCloseEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void OnInitDialog();
  void WarnMissingFiles();
  void BuildLayout();
  void UpdateButtons();
  void Detect(bool physical);
  // Pushes slot k of the display (or the banner for -1) to its widgets.
  void Changed(int k);
  void SetLocationMarks(bool atStartUp);
  QAction* MenuItem(int item) const;
  // A worker stopped by Stop or Refresh still ends its run with the record;
  // its slot is given up once that run has sent its result.
  void FreeSlot(int k);
  void FreeStoppedSlots();
  void OnPortMessageHandled(uint32_t msg, uintptr_t wParam, intptr_t lParam, bool fromWorker);
  void ReloadSettings();
  void SaveOnDestroy();
  QString S(uint32_t id) const;

  // What the running time's line shows of each record: a copy taken while
  // its worker waits on one of its messages (or before it starts), since the
  // worker writes the record between its messages.
  PortRecord tickView_[kPortRecordCount];
  QtPortSink* sink_ = nullptr;
  QTimer buttonTimer_, tickTimer_, physicalTimer_, letterTimer_, removalTimer_;
  bool freeWhenEnded_[kLoadedRecordCount] = {};
  bool reloadWhenIdle_ = false;
  bool destroyed_ = false;
};
