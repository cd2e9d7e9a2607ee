#pragma once
#include <QString>
#include <functional>
#include <memory>
#include <string>

#include "platform/namedmutex.h"

class CDupler2Dlg;

// The application: one instance only, the program's folder as the current
// folder, the flash database deciphered into a private working copy, then the
// main window for the whole run. On the way out the lock is released and the
// working copy removed.
class CDupler2App {
 public:
  CDupler2App();
  ~CDupler2App();

  // Start-up, the window's modal run, and FALSE as the system's application
  // object returns it (there is no message loop of its own).
  bool InitInstance();
  // Releases the lock and removes the working copy. The exit code.
  int ExitInstance();

  // The steps before the window: false when another instance runs (the
  // message has been shown). Split from InitInstance for the tests.
  bool StartUp();
  // Builds the window, lets prepare see it, runs it modally.
  void RunWindow();

  // The lock's name: "Dupler"; a bench run takes one of its own.
  std::string lockName = "Dupler";
  // Shows "Dupler is running...". Default: a message box.
  std::function<void(const QString& text)> messageBox;
  // Shows the window's warnings (text, caption), also those of its start-up
  // before prepare sees it. Unset: the window's message boxes.
  std::function<void(const QString& text, const QString& caption)> warningBox;
  // Called with the window before its modal run (the bench's demo drives it).
  std::function<void(CDupler2Dlg& window)> prepare;
  // Exit code the window's run leaves (prepare may set it).
  int exitCode = 0;

  // Process-wide: the working copy of the flash database ("" when there is
  // none) and the settings file.
  std::string flashDbPath;
  std::string configPath = "CFG\\Config.ini";

 private:
  std::unique_ptr<platform::NamedMutex> instance_;
};
