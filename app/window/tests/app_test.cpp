// Start-up: one instance, the program's folder, the private working copy of
// the flash database and its removal.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QString>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "app/window/dupler2app.h"
#include "control/flashidmap.h"
#include "platform/debuglog.h"
#include "platform/namedmutex.h"
#include "platform/paths.h"
#include "platform/tempfiles.h"

namespace {

namespace fs = std::filesystem;

// The fixture builds a random root in the system temp folder with three parts: program/CFG holding
// only a copy of the build's Flash.vh, tmp for temp files and named mutexes, and "elsewhere" made
// current, so that the tests see whether start-up moves to the program folder by itself. TearDown
// undoes each redirect and removes the root.
class AppStartUp : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = platform::Paths::ProgramDir();
    root_ = fs::temp_directory_path() / ("dupler_start_" + std::to_string(std::random_device{}()));
    fs::create_directories(root_ / "program" / "CFG");
    fs::create_directories(root_ / "tmp");
    fs::create_directories(root_ / "elsewhere");
    // runtime_ is joined directly to "CFG/Flash.vh", so the program folder string ends with a
    // separator; the folder set below keeps the same trailing "/".
    fs::copy_file(runtime_ + "CFG/Flash.vh", root_ / "program" / "CFG" / "Flash.vh");
    platform::Paths::SetProgramDir((root_ / "program").string() + "/");
    // Both point into tmp, so the working copy and the single-instance mutex live under the root
    // and are removed with it.
    platform::TempFiles::SetFolder((root_ / "tmp").string());
    platform::NamedMutex::SetFolder((root_ / "tmp").string());
    cwd_ = fs::current_path();
    fs::current_path(root_ / "elsewhere");
  }
  void TearDown() override {
    // The sink goes first, because a test's sink captures locals that are gone after the test body
    // returns.
    platform::SetDebugSink({});
    // After StartUp the current folder lies inside root_, so it is restored before the tree is
    // removed.
    fs::current_path(cwd_);
    platform::Paths::SetProgramDir("");
    platform::TempFiles::SetFolder("");
    platform::NamedMutex::SetFolder("");
    fs::remove_all(root_);
  }
  // Reads the whole file byte for byte, with no newline translation.
  static std::string Text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string runtime_;
  fs::path root_;
  fs::path cwd_;
};

// Only the first StartUp gets a working copy. A refused second instance gets none and must leave
// the first's copy alone on ExitInstance. Only the first's exit removes the copy, its folder and
// the published entries.
TEST_F(AppStartUp, OneInstanceWithAPrivateWorkingCopy) {
  CDupler2App first;
  first.messageBox = [](const QString&) { ADD_FAILURE() << "the first start shows nothing"; };
  ASSERT_TRUE(first.StartUp());
  EXPECT_EQ(fs::current_path(), root_ / "program") << "started from another folder";
  EXPECT_EQ(first.configPath, "CFG\\Config.ini");
  const std::string copy = first.flashDbPath;
  ASSERT_FALSE(copy.empty());
  // A starts-with test: rfind at position 0 returns 0 only when the name begins with "VH".
  EXPECT_EQ(fs::path(copy).filename().string().rfind("VH", 0), 0u);
  struct stat st {};
  ASSERT_EQ(stat(copy.c_str(), &st), 0);
  // Owner-only access: the file is read/write for its owner, its folder owner-only too.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(fs::path(copy).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The plain database, as identification reads it.
  EXPECT_NE(Text(copy).find("[K9F1G08U0B]"), std::string::npos);
  EXPECT_GT(FlashIdMap::Current()->Size(), 0u);
  EXPECT_EQ(FlashIdMap::Current()->DatabasePath(), copy);

  CDupler2App second;
  QString shown;
  // The hook takes the text in place of a real box, so the refusal can be checked.
  second.messageBox = [&](const QString& text) { shown = text; };
  EXPECT_FALSE(second.StartUp());
  EXPECT_EQ(shown.toStdString(), "Dupler is running...");
  EXPECT_TRUE(second.flashDbPath.empty());
  second.ExitInstance();
  EXPECT_TRUE(fs::exists(copy)) << "the running copy's working copy is untouched";
  EXPECT_FALSE(second.InitInstance()) << "FALSE in every case";

  first.ExitInstance();
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_FALSE(fs::exists(fs::path(copy).parent_path())) << "its empty folder goes too";
  EXPECT_EQ(FlashIdMap::Current()->Size(), 0u);
}

// What a run that crashed left is removed at the next start; a missing
// database gives an empty one, and the diagnostic says it is not there.
TEST_F(AppStartUp, LeftoversGoAndAMissingDatabaseIsEmpty) {
  // Stages a crashed run's leftovers: a VH file in the private folder before any StartUp.
  const std::string folder = platform::TempFiles::PrivateFolder("Dupler");
  ASSERT_FALSE(folder.empty());
  const std::string stale = platform::TempFiles::CreateIn(folder, "VH");
  std::ofstream(stale) << "[OLD]\nFLASH_ID=00000000\n";
  fs::remove(root_ / "program" / "CFG" / "Flash.vh");
  std::string said;
  platform::SetDebugSink([&](const std::string& line) { said += line; });

  CDupler2App app;
  ASSERT_TRUE(app.StartUp());
  EXPECT_FALSE(fs::exists(stale));
  ASSERT_FALSE(app.flashDbPath.empty());
  EXPECT_EQ(fs::file_size(app.flashDbPath), 0u);
  EXPECT_EQ(FlashIdMap::Current()->Size(), 0u);
  EXPECT_EQ(said, "Dupler: CFG\\Flash.vh not found; the flash database is empty\n");
  app.ExitInstance();
  EXPECT_FALSE(fs::exists(folder));

  // One that is there but cannot be read is another fault.
  fs::create_directories(root_ / "program" / "CFG" / "Flash.vh");
  said.clear();
  CDupler2App again;
  ASSERT_TRUE(again.StartUp());
  EXPECT_EQ(said, "Dupler: CFG\\Flash.vh could not be deciphered; the flash database is empty\n");
  again.ExitInstance();
}

}  // namespace
