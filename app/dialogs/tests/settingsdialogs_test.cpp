// The main window's Setting button with the real dialogs: password first, then
// the Settings dialog, then the records reloaded.
#include "app/dialogs/settingsdialogs.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <functional>

#include "app/dialogs/putpassdlg.h"
#include "app/dialogs/setting.h"
#include "app/window/tests/window_rig.h"
#include "control/workerthread.h"

namespace {

// Acts on the next modal dialog of type T once its loop runs. The watch ends
// with owner, so a dialog that never came cannot reach a later test.
template <class T>
void WhenModal(QObject* owner, std::function<void(T*)> act) {
  auto* timer = new QTimer(owner);
  timer->setInterval(5);
  QObject::connect(timer, &QTimer::timeout, [timer, act] {
    if (T* dialog = dynamic_cast<T*>(QApplication::activeModalWidget())) {
      timer->stop();
      timer->deleteLater();
      act(dialog);
    }
  });
  timer->start();
}

class SettingsCommand : public ::testing::Test {
 protected:
  SettingsCommand() {
    rig.Setting("USER_CONFIG", "DUPLER_PASSWORD", "pw");
    window = &rig.Open();
    InstallSettingsDialogs(*window);
  }
  void EnterPassword(const char* text) {
    WhenModal<CputPassDlg>(&watches, [text](CputPassDlg* p) {
      p->showMessage = [p](const SettingsMessage&) { p->reject(); };  // wrong: give up
      p->passwordEdit()->setText(text);
      p->accept();
    });
  }

  WindowRig rig;
  CDupler2Dlg* window = nullptr;
  QObject watches;
};

TEST_F(SettingsCommand, NoSettingsWithoutThePassword) {
  bool settingsOpened = false;
  WhenModal<CSetting>(&watches, [&settingsOpened](CSetting* s) {
    settingsOpened = true;
    s->reject();
  });
  EnterPassword("PW");
  window->OnSetting();
  EXPECT_FALSE(settingsOpened);
  EXPECT_EQ(rig.Read("USER_CONFIG", "VENDOR_NAME"), "Dupler");
}

TEST_F(SettingsCommand, OkWritesTheFileAndReloadsTheRecords) {
  EnterPassword("pw");
  WhenModal<CSetting>(&watches, [](CSetting* s) {
    EXPECT_TRUE(s->Control(kIdOk)->isEnabled());
    static_cast<QLineEdit*>(s->Control(kIdVendorName))->setText("Acme");
    s->accept();
  });
  window->OnSetting();
  EXPECT_EQ(rig.Read("USER_CONFIG", "VENDOR_NAME"), "Acme");
  EXPECT_STREQ(window->ports[0].vendorName, "Acme");
  EXPECT_STREQ(window->ports[25].vendorName, "Acme");
}

TEST_F(SettingsCommand, CancelKeepsTheRecords) {
  EnterPassword("pw");
  WhenModal<CSetting>(&watches, [](CSetting* s) {
    static_cast<QLineEdit*>(s->Control(kIdVendorName))->setText("Acme");
    s->reject();
  });
  window->OnSetting();
  EXPECT_EQ(rig.Read("USER_CONFIG", "VENDOR_NAME"), "Dupler");
  EXPECT_STREQ(window->ports[0].vendorName, "Dupler");
}

TEST_F(SettingsCommand, OkIsOffWhileAPortRuns) {
  SetPortRunning(window->ports[3], true);
  EnterPassword("pw");
  bool okEnabled = true;
  WhenModal<CSetting>(&watches, [&okEnabled](CSetting* s) {
    okEnabled = s->Control(kIdOk)->isEnabled();
    s->accept();  // refused: nothing is written
  });
  // The refused OK leaves the dialog open: close it from outside.
  WhenModal<CSetting>(&watches,
                      [](CSetting* s) { QTimer::singleShot(20, s, [s] { s->reject(); }); });
  window->OnSetting();
  SetPortRunning(window->ports[3], false);
  EXPECT_FALSE(okEnabled);
  EXPECT_EQ(rig.Read("USER_CONFIG", "VENDOR_NAME"), "Dupler");
}

}  // namespace
