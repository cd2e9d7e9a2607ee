#pragma once
#include <QDialog>
#include <cstdint>
#include <functional>

#include "app/settingsrules.h"

class CIniFile;
class QCheckBox;
class QLineEdit;

// The settings password: the Settings dialog opens only after this dialog
// accepted the password kept in [USER_CONFIG] DUPLER_PASSWORD. In change mode
// it also stores a new password.
class CputPassDlg : public QDialog {
 public:
  CputPassDlg(CIniFile& config, uint32_t langId, QWidget* parent = nullptr);

  // Replaceable for tests; the default opens a message box.
  std::function<void(const SettingsMessage&)> showMessage;

  QLineEdit* passwordEdit() const { return password_; }
  QLineEdit* newPasswordEdit() const { return newPassword_; }
  QLineEdit* confirmPasswordEdit() const { return confirmPassword_; }
  QCheckBox* changeModeBox() const { return changeMode_; }

  void accept() override;

 private:
  CIniFile& config_;
  uint32_t langId_;
  QLineEdit* password_;
  QLineEdit* newPassword_;
  QLineEdit* confirmPassword_;
  QCheckBox* changeMode_;
};
