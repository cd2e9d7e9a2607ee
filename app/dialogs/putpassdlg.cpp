/*
 * Asks for the settings password and, when the change box is ticked, for a new one typed twice.
 * All checking and storing happens in CheckSettingsPassword, which accept calls with the four
 * entries and the language. Its outcome may carry a message, shown through the replaceable
 * showMessage, and it decides whether the dialog closes as accepted. The new-password fields stay
 * disabled until change mode is switched on.
 */
#include "app/dialogs/putpassdlg.h"

#include <QApplication>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/stringtable.h"

namespace {

// Cap on the characters typed into each password field; the line edit itself refuses longer input.
constexpr int kEntryLimit = 16;

QLineEdit* PasswordEdit(const char* name) {
  auto* e = new QLineEdit;
  e->setObjectName(name);
  e->setEchoMode(QLineEdit::Password);
  e->setMaxLength(kEntryLimit);
  return e;
}

}  // namespace

CputPassDlg::CputPassDlg(CIniFile& config, uint32_t langId, QWidget* parent)
    : QDialog(parent), config_(config), langId_(langId) {
  const bool zh = langId == kLangChinese;
  setWindowTitle("Password");
  // The box lives on the stack and runs modally, so showMessage returns only after the user closes
  // it; an empty caption falls back to the application's display name.
  showMessage = [this](const SettingsMessage& m) {
    const QString caption = m.caption.empty() ? QApplication::applicationDisplayName()
                                              : QString::fromStdString(m.caption);
    QMessageBox box(QMessageBox::Critical, caption, QString::fromStdString(m.text), QMessageBox::Ok,
                    this);
    box.exec();
  };
  password_ = PasswordEdit("id1063");
  newPassword_ = PasswordEdit("id1046");
  confirmPassword_ = PasswordEdit("id1048");
  changeMode_ = new QCheckBox(zh ? "修改密码" : "Change Password");
  changeMode_->setObjectName("id1097");
  // Disabled at start to match the unchecked change box; the toggled handler below keeps them in
  // step afterwards.
  newPassword_->setEnabled(false);
  confirmPassword_->setEnabled(false);
  connect(changeMode_, &QCheckBox::toggled, this, [this](bool on) {
    newPassword_->setEnabled(on);
    confirmPassword_->setEnabled(on);
  });

  auto* form = new QFormLayout;
  form->addRow(zh ? "密码" : "Password:", password_);
  form->addRow(changeMode_);
  form->addRow(zh ? "新密码" : "New Password:", newPassword_);
  form->addRow(zh ? "确认新密码" : "Confirm Password:", confirmPassword_);

  auto* buttons = new QDialogButtonBox;
  buttons->addButton(zh ? "确定(&R)" : "OK(&R)", QDialogButtonBox::AcceptRole)->setObjectName("ok");
  buttons->addButton(zh ? "取消(&C)" : "Cancel(&C)", QDialogButtonBox::RejectRole)
      ->setObjectName("cancel");
  connect(buttons, &QDialogButtonBox::accepted, this, &CputPassDlg::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &CputPassDlg::reject);

  auto* layout = new QVBoxLayout(this);
  layout->addLayout(form);
  layout->addWidget(buttons);
}

void CputPassDlg::accept() {
  const PasswordOutcome out = CheckSettingsPassword(
      config_, password_->text().toStdString(), changeMode_->isChecked(),
      newPassword_->text().toStdString(), confirmPassword_->text().toStdString(), langId_);
  // The message comes first, so a refused password leaves the dialog open with its error, and an
  // accepted one closes it only after any message is dismissed.
  if (out.message) showMessage(*out.message);
  if (out.accepted) QDialog::accept();
}
