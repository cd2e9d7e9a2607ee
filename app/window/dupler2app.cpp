#include "app/window/dupler2app.h"

#include <QMessageBox>
#include <filesystem>

#include "app/flashdatabase.h"
#include "app/window/dupler2dlg.h"
#include "control/flashidmap.h"
#include "platform/debuglog.h"
#include "platform/paths.h"
#include "platform/tempfiles.h"

CDupler2App::CDupler2App() {
  messageBox = [](const QString& text) { QMessageBox::information(nullptr, "Dupler", text); };
}

CDupler2App::~CDupler2App() { ExitInstance(); }

bool CDupler2App::StartUp() {
  instance_ = std::make_unique<platform::NamedMutex>(lockName);
  if (instance_->AlreadyExists()) {
    if (messageBox) messageBox("Dupler is running...");
    return false;
  }
  // A lock that cannot be made at all leaves the program unguarded, as the
  // system's did when its mutex could not be created.
  std::error_code ec;
  std::filesystem::current_path(platform::Paths::ProgramDir(), ec);

  // The deciphered database must not lie open to other users, nor survive the
  // run: it goes to a folder of this user's own, and what a run that crashed
  // left there goes first (the lock says that no other run uses it).
  const std::string folder = platform::TempFiles::PrivateFolder(lockName);
  if (!folder.empty()) {
    platform::TempFiles::RemoveStale(folder, "VH");
    flashDbPath = platform::TempFiles::CreateIn(folder, "VH");
  }
  const std::string database = platform::Paths::Resolve("CFG\\Flash.vh");
  if (flashDbPath.empty()) {
    platform::DebugOutput("Dupler: no private working copy of the flash database could be made\n");
  } else if (!ConvertFlashDatabase(database.c_str(), flashDbPath.c_str())) {
    // Absent and unreadable call for different remedies.
    platform::DebugOutput(std::filesystem::exists(database, ec)
                              ? "Dupler: CFG\\Flash.vh could not be deciphered; the flash "
                                "database is empty\n"
                              : "Dupler: CFG\\Flash.vh not found; the flash database is empty\n");
  }
  FlashIdMap::Publish(FlashIdMap::Build(flashDbPath.c_str()));
  configPath = "CFG\\Config.ini";
  return true;
}

void CDupler2App::RunWindow() {
  CDupler2Dlg window(configPath.c_str(), flashDbPath.c_str(), warningBox);
  if (prepare) prepare(window);
  window.exec();
}

bool CDupler2App::InitInstance() {
  if (StartUp()) RunWindow();
  return false;
}

int CDupler2App::ExitInstance() {
  instance_.reset();
  FlashIdMap::Publish(nullptr);
  if (!flashDbPath.empty()) {
    platform::TempFiles::Remove(flashDbPath);
    // The private folder goes with its last file (a bench run has one of its own).
    std::error_code ec;
    std::filesystem::remove(std::filesystem::path(flashDbPath).parent_path(), ec);
  }
  flashDbPath.clear();
  return exitCode;
}
