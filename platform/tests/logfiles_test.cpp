#include "platform/logfiles.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

#include "platform/paths.h"

namespace {

namespace fs = std::filesystem;
using platform::LogFiles;

// The folder is made when missing and found in any case; a name taken gets
// the next free suffix, so no log replaces another.
TEST(LogFiles, NewFilesInTheLogFolderOfAnyCase) {
  const std::string root = (fs::temp_directory_path() / ("dupler_logfiles_" + std::to_string(std::random_device{}()))).string() + "/";
  fs::remove_all(root);
  fs::create_directories(root);
  platform::Paths::SetProgramDir(root);
  for (int i = 0; i < 3; ++i) {
    std::FILE* f = LogFiles::Create("LOG\\", "t", ".txt");
    ASSERT_NE(f, nullptr);
    std::fputs("x", f);
    std::fclose(f);
  }
  EXPECT_TRUE(fs::exists(root + "LOG/t.txt"));
  EXPECT_TRUE(fs::exists(root + "LOG/t_1.txt"));
  EXPECT_TRUE(fs::exists(root + "LOG/t_2.txt"));
  std::FILE* f = LogFiles::Create("Log", "u", ".bin");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  EXPECT_TRUE(fs::exists(root + "LOG/u.bin"));
  EXPECT_FALSE(fs::exists(root + "Log"));
  const std::tm now = LogFiles::LocalNow();
  EXPECT_GE(now.tm_year, 120);
  platform::Paths::SetProgramDir("");
  fs::remove_all(root);
}

}  // namespace
