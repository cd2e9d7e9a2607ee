#pragma once
#include <cstdint>
#include <functional>

class CDupler2Dlg;
class CIniFile;
class QWidget;

// The Settings command: the password dialog, then, only after it accepted,
// the Settings dialog. true when the Settings dialog ended with OK (the file
// was written). noPortRunning is asked when the dialog opens and again at OK.
bool RunSettingsDialogs(CIniFile& config, CIniFile& flashDb, const char* flashName, uint32_t langId,
                        const std::function<uint32_t()>& noPortRunning, QWidget* parent);

// Gives the main window's Setting button these dialogs, over its own
// settings, flash database, record 0 and port state.
void InstallSettingsDialogs(CDupler2Dlg& window);
