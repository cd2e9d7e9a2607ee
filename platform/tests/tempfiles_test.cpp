/*
 * Checks TempFiles against a fresh folder that each test makes under the system temporary
 * directory. The fixture points the class's folder setting at that folder before each test and
 * resets it after. The setting is static and shared, so every Create, PrivateFolder and CreateIn
 * call in a test resolves against it. The tests cover three things. Create makes distinct, empty,
 * owner-only files that Remove deletes exactly once. Bad prefixes and missing folders give an
 * empty path. PrivateFolder gives a 0700 folder per user and refuses one that is a link or is open
 * to others.
 */
#include "platform/tempfiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <set>

namespace fs = std::filesystem;
using platform::TempFiles;

class TempFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A random number in the name keeps runs from sharing a folder, so the equality checks on
    // parent_path and is_empty see only this test's files.
    dir_ = fs::temp_directory_path() / ("dupler_tmp_" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
    TempFiles::SetFolder(dir_.string());
  }
  void TearDown() override {
    // An empty folder means the system temporary folder, as the second test relies on. Without
    // this reset, later tests would write into a removed folder.
    TempFiles::SetFolder("");
    fs::remove_all(dir_);
  }
  fs::path dir_;
};

TEST_F(TempFilesTest, EachFileIsNewEmptyAndPrivate) {
  std::set<std::string> names;
  for (int i = 0; i < 20; ++i) {
    const std::string path = TempFiles::Create("BPT");
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(fs::path(path).parent_path(), dir_);
    // rfind with position 0 only matches at the start, so this checks that the file name begins
    // with the prefix.
    EXPECT_EQ(fs::path(path).filename().string().rfind("BPT", 0), 0u) << path;
    EXPECT_EQ(fs::file_size(path), 0u);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // Masking with 0777 drops the file-type bits and leaves the permission bits for comparison.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "other users must not read a port's scores";
    names.insert(path);
  }
  // Twenty inserts giving twenty entries proves that no path was handed out twice.
  EXPECT_EQ(names.size(), 20u);
  for (const auto& n : names) EXPECT_TRUE(TempFiles::Remove(n));
  // A second Remove of a deleted file reports false.
  EXPECT_FALSE(TempFiles::Remove(*names.begin()));
  // The folder being empty shows that Create left no other files behind.
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(TempFilesTest, RefusesWhatItCannotPlace) {
  EXPECT_EQ(TempFiles::Create("../escape"), "") << "a prefix names a file, not a folder";
  TempFiles::SetFolder((dir_ / "missing").string());
  // Create does not make a missing folder; it returns an empty path.
  EXPECT_EQ(TempFiles::Create("BPT"), "");
  TempFiles::SetFolder("");
  const std::string path = TempFiles::Create("BPT");
  ASSERT_FALSE(path.empty()) << "the system's temporary folder";
  EXPECT_TRUE(TempFiles::Remove(path));
}

// A folder of the user's own for files that must not be seen by others, and
// the clean-up of what an earlier run left in it.
TEST_F(TempFilesTest, PrivateFolderIsTheUsersAlone) {
  const std::string folder = TempFiles::PrivateFolder("Dupler");
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(fs::path(folder).parent_path(), dir_);
  struct stat st {};
  // lstat looks at the path itself, so a link in its place would not pass as a directory.
  ASSERT_EQ(lstat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(TempFiles::PrivateFolder("Dupler"), folder) << "the same folder next time";

  const std::string a = TempFiles::CreateIn(folder, "VH");
  const std::string b = TempFiles::CreateIn(folder, "VH");
  const std::string other = TempFiles::CreateIn(folder, "BPT");
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(other.empty());
  EXPECT_NE(a, b);
  ASSERT_EQ(stat(a.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The count is of files removed: a and b, but not the BPT file.
  EXPECT_EQ(TempFiles::RemoveStale(folder, "VH"), 2);
  EXPECT_FALSE(fs::exists(a));
  EXPECT_TRUE(fs::exists(other)) << "only the prefix's files go";
  // An empty folder argument gives an empty path rather than the default folder.
  EXPECT_EQ(TempFiles::CreateIn("", "VH"), "");

  // A folder someone could have prepared: a link, or one open to others.
  const uid_t uid = geteuid();
  fs::create_directories(dir_ / "elsewhere");
  // The link sits where PrivateFolder would look for its folder, which is the name followed by a
  // dash and the effective user id.
  fs::create_directory_symlink(dir_ / "elsewhere", dir_ / ("Linked-" + std::to_string(uid)));
  EXPECT_EQ(TempFiles::PrivateFolder("Linked"), "");
  fs::create_directories(dir_ / ("Open-" + std::to_string(uid)));
  fs::permissions(dir_ / ("Open-" + std::to_string(uid)), fs::perms(0755));
  EXPECT_EQ(TempFiles::PrivateFolder("Open"), "");
  // A name containing a path separator is refused.
  EXPECT_EQ(TempFiles::PrivateFolder("a/b"), "");
}
