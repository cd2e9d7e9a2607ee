/*
 * Tests for Paths, Process and the debug log. Paths turns backslash system paths into paths under
 * the program folder or a drive root, and ResolveExisting also matches existing folder names
 * without regard to case. The program folder and drive root are set through static calls, so each
 * test puts back what it set before it ends.
 */
#include "platform/paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

#include "platform/debuglog.h"
#include "platform/process.h"

using platform::Paths;

TEST(Paths, ProgramFolderIsWhereTheTestRuns) {
  const std::string dir = Paths::ProgramDir();
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(dir.back(), '/');
  // The test binary sits in ProgramDir, so the default is the folder of the running executable.
  EXPECT_TRUE(std::filesystem::exists(dir + "dupler_platform_tests"));
}

TEST(Paths, ResolvesSystemPaths) {
  Paths::SetProgramDir("/opt/dupler");
  Paths::SetDriveRoot("");
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"CFG\\Config.ini", "/opt/dupler/CFG/Config.ini"},
      {"c:\\TestModel.mod", "/opt/dupler/TestModel.mod"},  // drive root defaults to the program
      {"/tmp/x.ini", "/tmp/x.ini"},
      {"Log\\", "/opt/dupler/Log/"},
  };
  for (const auto& c : cases) EXPECT_EQ(Paths::Resolve(c.in), c.out) << c.in;
  Paths::SetDriveRoot("/srv/c");
  EXPECT_EQ(Paths::Resolve("C:\\Plan0.mod"), "/srv/c/Plan0.mod");
  // The drive letter itself is dropped: d: lands under the same root as C:.
  EXPECT_EQ(Paths::Resolve("d:\\dir\\f.txt"), "/srv/c/dir/f.txt");
  Paths::SetDriveRoot("");
  Paths::SetProgramDir("");
  // An empty program folder brings back the default, which differs from the one set above.
  EXPECT_NE(Paths::ProgramDir(), "/opt/dupler/");
}

// The system's names never told case apart: "LOG\" is whatever the folder is
// called on this machine; a name not there stays as given.
TEST(Paths, ExistingNamesAreFoundWithoutRegardToCase) {
  namespace fs = std::filesystem;
  // A random suffix keeps separate runs from sharing a folder.
  const std::string root = (fs::temp_directory_path() / ("dupler_paths_case_" + std::to_string(std::random_device{}()))).string() + "/";
  fs::remove_all(root);
  fs::create_directories(root + "log/Sub");
  Paths::SetProgramDir(root);
  EXPECT_EQ(Paths::ResolveExisting("LOG\\"), root + "log/");
  EXPECT_EQ(Paths::ResolveExisting("Log\\SUB\\x.txt"), root + "log/Sub/x.txt");
  // CFG does not exist, so its name keeps the case it was given in.
  EXPECT_EQ(Paths::ResolveExisting("CFG\\Config.ini"), root + "CFG/Config.ini");
  fs::create_directories(root + "Log");  // an exact match wins over another case
  EXPECT_EQ(Paths::ResolveExisting("Log\\a"), root + "Log/a");
  EXPECT_EQ(Paths::ResolveExisting("LOG\\a"), root + "Log/a");  // the first in sorted order
  EXPECT_EQ(Paths::ResolveExisting("/abs/LOG"), "/abs/LOG");
  Paths::SetProgramDir("");
  fs::remove_all(root);
}

TEST(Process, StartsOnlyWhatExists) {
  // StartDetached succeeds only when the executable exists; "E:\" is passed on unchanged.
  EXPECT_TRUE(platform::Process::StartDetached("/bin/true", {"E:\\"}));
  EXPECT_FALSE(platform::Process::StartDetached("/no/such/RemoveDrive.exe", {"E:\\"}));
}

TEST(DebugLog, LinesReachTheSink) {
  std::string got;
  platform::SetDebugSink([&](const std::string& s) { got += s; });
  platform::DebugPrintf("Address = %8X\n", 0x1234u);
  platform::SetDebugSink(nullptr);
  // %8X pads 0x1234 to width 8 with four leading blanks.
  EXPECT_EQ(got, "Address =     1234\n");
}
