/*
 * Checks the lock NamedMutex takes by name in a folder set per test: one holder per name, later
 * ones told it already exists, release or the holder's death frees it, and names that could leave
 * the folder take nothing.
 */
#include "platform/namedmutex.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>

namespace fs = std::filesystem;
using platform::NamedMutex;

class NamedMutexTest : public ::testing::Test {
 protected:
  // Each test gets its own random folder so locks from other runs cannot clash; TearDown restores
  // the default before removing it.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("dupler_lock_" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
    NamedMutex::SetFolder(dir_.string());
  }
  void TearDown() override {
    NamedMutex::SetFolder("");
    fs::remove_all(dir_);
  }
  fs::path dir_;
};

TEST_F(NamedMutexTest, TheFirstHolderKeepsItUntilItLetsGo) {
  NamedMutex first("Dupler");
  EXPECT_TRUE(first.Held());
  EXPECT_FALSE(first.AlreadyExists());
  {
    NamedMutex second("Dupler");
    EXPECT_FALSE(second.Held());
    EXPECT_TRUE(second.AlreadyExists());
    NamedMutex other("Dupler-bench-1");
    EXPECT_TRUE(other.Held()) << "another name is another lock";
  }
  first.Release();
  NamedMutex third("Dupler");
  EXPECT_TRUE(third.Held());

  // A name that could leave the folder takes nothing and blocks nothing.
  for (const char* bad : {"", "../Dupler", "a/b", ".hidden"}) {
    NamedMutex m(bad);
    EXPECT_FALSE(m.Held()) << bad;
    EXPECT_FALSE(m.AlreadyExists()) << bad;
  }
}

TEST_F(NamedMutexTest, AHolderThatDiesLetsGo) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    NamedMutex held("Dupler");
    // _exit skips destructors, so the lock can be freed only by the process ending.
    _exit(held.Held() ? 0 : 1);  // ends without releasing
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  NamedMutex after("Dupler");
  EXPECT_TRUE(after.Held());
}
