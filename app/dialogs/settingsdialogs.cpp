/*
 * Runs the Settings command: the password dialog must be accepted before the Settings dialog
 * opens, and the main window's button is bound to that sequence.
 */
#include "app/dialogs/settingsdialogs.h"

#include "app/dialogs/putpassdlg.h"
#include "app/dialogs/setting.h"
#include "app/window/dupler2dlg.h"

bool RunSettingsDialogs(CIniFile& config, CIniFile& flashDb, const char* flashName, uint32_t langId,
                        const std::function<uint32_t()>& noPortRunning, QWidget* parent) {
  CputPassDlg password(config, langId, parent);
  if (password.exec() != QDialog::Accepted) return false;
  CSetting setting(config, flashDb, flashName, noPortRunning(), langId, parent);
  setting.noPortRunning = noPortRunning;
  return setting.exec() == QDialog::Accepted;
}

void InstallSettingsDialogs(CDupler2Dlg& window) {
  // The window is captured by reference, so it must outlive this stored function.
  window.settingsDialog = [&window](QWidget* parent) {
    return RunSettingsDialogs(
        window.configIni, window.flashDbIni, window.ports[0].flashName, window.langId,
        [&window]() -> uint32_t { return window.NoPortRunning() ? 1 : 0; }, parent);
  };
}
