#pragma once
#include <QDialog>
#include <QRect>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "app/settingsrules.h"

class CIniFile;
class QScrollArea;
class QWidget;

// The Settings dialog: every production setting of [USER_CONFIG], checked
// and written back on OK. The rules live in app/settingsrules; this class
// only shows the form and hands the operator's changes back to it.
class CSetting : public QDialog {
 public:
  // config and flashDb are borrowed. flashName is the flash name of record 0;
  // okEnabled is NoPortRunning at the time the dialog opens.
  CSetting(CIniFile& config, CIniFile& flashDb, const std::string& flashName, uint32_t okEnabled,
           uint32_t langId, QWidget* parent = nullptr);

  // Asked again at OK, since a port may start while the dialog is open.
  // Default: the okEnabled given at construction.
  std::function<uint32_t()> noPortRunning;
  // Replaceable for tests; the defaults open the platform's dialogs.
  std::function<void(const SettingsMessage&)> showMessage;
  std::function<std::string(const std::string& startFolder)> chooseIsoFile;  // "" = cancelled
  std::function<std::string()> chooseFolder;                                 // "" = cancelled
  std::function<std::optional<uint32_t>(uint32_t colour)> chooseColor;       // 0x00BBGGRR
  std::function<void()> openAdvance;

  // The control with a dialog id (nullptr for an id the dialog has not).
  QWidget* Control(int id) const;
  const SettingsForm& Form() const { return form_; }

  // OK: the checks, then every key; the dialog closes only when all passed.
  void accept() override { OnOK(); }

  // Where the dialog goes on a screen of exactly 800 x 600: at (8, 8) with
  // 800 x 600, as far as the screen's room (available, less the window
  // frame's size) allows; where that would push its right and bottom edge,
  // OK and Cancel, off the screen, into the top-left corner of the room with
  // as much of 800 x 600 as fits. Other screens: an empty rectangle, the
  // dialog stays where the system puts it.
  static QRect SmallScreenPlace(const QSize& screen, const QRect& available, const QSize& frame);
  // The size the dialog opens with: what its groups want, as far as the
  // room allows; on a smaller screen its groups scroll and OK and Cancel
  // stay in view.
  static QSize OpeningSize(const QSize& wanted, const QRect& available, const QSize& frame);
  // The room kept for a window frame (borders and a title bar) while the
  // real frame is not known.
  static constexpr QSize kFrameRoom{8, 32};

 protected:
  // The first show sizes and places the dialog for the screen.
  void showEvent(QShowEvent* event) override;

 private:
  void OnInitDialog();
  void LoadSettings(CIniFile& flashDb, const std::string& flashName);
  void OnOK();
  void Build();
  void ToWidgets();
  void FromWidgets();
  void Refresh();
  void CheckHexField(int id);
  void BrowseIsoFile();
  void BrowsePartitionFolder(int part);
  void OnColorButton(int row);
  void PaintColorButton(int row);
  void Show(const SettingsMessage& message);

  CIniFile& config_;
  uint32_t okEnabled_;
  uint32_t langId_;
  SettingsForm form_;
  std::map<int, QWidget*> controls_;
  // The groups above the fixed capacities, OK and Cancel; they scroll where
  // the dialog has less room than they want.
  QScrollArea* area_ = nullptr;
  bool filling_ = false;
  bool placed_ = false;
};
