#include "platform/profile.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using platform::Profile;

namespace {

class ProfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("dupler_profile_" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
    file_ = (dir_ / "t.ini").string();
  }
  void TearDown() override { fs::remove_all(dir_); }
  void Put(const std::string& text) { std::ofstream(file_, std::ios::binary) << text; }
  std::string Text() {
    std::ifstream in(file_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string Get(const char* s, const char* k, const char* def = "dflt", uint32_t size = 64) {
    std::vector<char> buf(size + 1, '#');
    const uint32_t n = Profile::GetString(s, k, def, buf.data(), size, file_.c_str());
    EXPECT_EQ(n, std::string(buf.data()).size());
    return buf.data();
  }
  fs::path dir_;
  std::string file_;
};

TEST_F(ProfileTest, ReadsWithPrivateProfileRules) {
  Put("; comment\r\n"
      "[Main]\r\n"
      "  Name = Value with blanks  \r\n"
      "quoted=\"  in quotes \"\r\n"
      "single='x'\r\n"
      "empty=\r\n"
      "dup=first\r\n"
      "dup=second\r\n"
      "[ Other ]\r\n"
      "name=other\r\n"
      "[main]\r\n"
      "late=ignored\r\n");
  struct Case {
    const char* section;
    const char* key;
    std::string want;
  } cases[] = {
      {"MAIN", "NAME", "Value with blanks"},  // names without case, blanks trimmed
      {"Main", "quoted", "  in quotes "},     // one pair of quotes dropped
      {"Main", "single", "x"},
      {"Main", "empty", ""},       // present but empty
      {"Main", "dup", "first"},    // first key wins
      {"other", "NAME", "other"},  // section name trimmed
      {"Main", "missing", "dflt"},
      {"Nope", "name", "dflt"},
      {"Main", "late", "dflt"},  // only the first section of a name counts
      {"Main", "; comment", "dflt"},
  };
  for (const auto& c : cases) EXPECT_EQ(Get(c.section, c.key), c.want) << c.section << "/" << c.key;
  EXPECT_EQ(Get("Main", "Name", "", 6), "Value");  // cut at the caller's size
  EXPECT_EQ(Get("Main", "x", "def   "), "def");    // trailing blanks of a default go
  EXPECT_EQ(Get("Main", "x", nullptr), "");
}

TEST_F(ProfileTest, ListsSectionsAndKeys) {
  Put("[A]\nk1=1\nk2=2\n[BB]\n[C]\n");
  char buf[32];
  uint32_t n = Profile::GetSectionNames(buf, sizeof buf, file_.c_str());
  EXPECT_EQ(std::string(buf, n + 1), std::string("A\0BB\0C\0\0", 8));
  n = Profile::GetString("a", nullptr, "", buf, sizeof buf, file_.c_str());
  EXPECT_EQ(std::string(buf, n + 1), std::string("k1\0k2\0\0", 7));
  // A list cut short still ends with two zeros.
  n = Profile::GetSectionNames(buf, 5, file_.c_str());
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(std::string(buf, 5), std::string("A\0B\0\0", 5));
  // A missing file has no sections.
  fs::remove(file_);
  buf[0] = buf[1] = 'x';
  EXPECT_EQ(Profile::GetSectionNames(buf, sizeof buf, file_.c_str()), 0u);
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(buf[1], 0);
}

TEST_F(ProfileTest, WritesInPlaceAndKeepsEveryOtherLine) {
  Put("; keep me\r\n[S]\r\nKey = old\r\nother=1\r\n\r\n[T]\r\nx=1\r\n");
  ASSERT_TRUE(Profile::WriteString("s", "KEY", "new", file_.c_str()));
  ASSERT_TRUE(Profile::WriteString("S", "added", "2", file_.c_str()));
  ASSERT_TRUE(Profile::WriteString("U", "k", "v", file_.c_str()));
  EXPECT_EQ(
      Text(),
      "; keep me\r\n[S]\r\nKey=new\r\nother=1\r\nadded=2\r\n\r\n[T]\r\nx=1\r\n[U]\r\nk=v\r\n");
  // Deleting a key, then a whole section.
  ASSERT_TRUE(Profile::WriteString("S", "other", nullptr, file_.c_str()));
  ASSERT_TRUE(Profile::WriteString("T", nullptr, nullptr, file_.c_str()));
  EXPECT_EQ(Text(), "; keep me\r\n[S]\r\nKey=new\r\nadded=2\r\n\r\n[U]\r\nk=v\r\n");
  // A line break in a value cannot smuggle in a line of its own.
  ASSERT_TRUE(Profile::WriteString("U", "k", "a\n[Evil]\nx=1", file_.c_str()));
  EXPECT_EQ(Get("U", "k"), "a");
  EXPECT_EQ(Get("Evil", "x"), "dflt");
}

// A file whose lines end differently (edited with several tools) is rewritten
// with every other line as it was, so no other value changes under a write.
TEST_F(ProfileTest, RewriteKeepsEachLinesOwnLineBreak) {
  Put("[S]\nk=1\r\nv=a\r\r\nw=b\n[T]\r\nx=1");
  EXPECT_EQ(Get("S", "v"), "a\r");
  ASSERT_TRUE(Profile::WriteString("S", "k", "2", file_.c_str()));
  ASSERT_TRUE(Profile::WriteString("T", "y", "3", file_.c_str()));
  EXPECT_EQ(Text(), "[S]\nk=2\r\nv=a\r\r\nw=b\n[T]\r\nx=1\ny=3\n");
  EXPECT_EQ(Get("S", "v"), "a\r");
}

// A name that cannot stand in a list (empty, or cut by a zero byte) must not
// end the list early: every later section and key is still listed.
TEST_F(ProfileTest, ListsGoOnPastNamesTheyCannotHold) {
  Put(std::string("[S]\n=empty\nbad\0key=1\nlast=2\n[]\nx=1\n[T]\ny=2\n", 43));
  std::vector<char> buf(256, '#');
  uint32_t n = Profile::GetString("S", nullptr, nullptr, buf.data(), 256, file_.c_str());
  EXPECT_EQ(std::string(buf.data(), n), std::string("bad\0last\0", 9));
  EXPECT_EQ(buf[n], 0);
  n = Profile::GetSectionNames(buf.data(), 256, file_.c_str());
  EXPECT_EQ(std::string(buf.data(), n), std::string("S\0T\0", 4));
  EXPECT_EQ(Get("T", "y"), "2");
}

TEST_F(ProfileTest, ByteOrderMarkIsNoPartOfTheFirstSection) {
  Put("\xEF\xBB\xBF[USER_CONFIG]\r\nA=1\r\n");
  EXPECT_EQ(Get("USER_CONFIG", "A"), "1");
  ASSERT_TRUE(Profile::WriteString("USER_CONFIG", "A", "2", file_.c_str()));
  EXPECT_EQ(Text(), "\xEF\xBB\xBF[USER_CONFIG]\r\nA=2\r\n");
}

TEST_F(ProfileTest, CreatesMissingFileAndFailsWhereItCannotWrite) {
  ASSERT_TRUE(Profile::WriteString("S", "k", "v", file_.c_str()));
  EXPECT_EQ(Text(), "[S]\nk=v\n");
  const std::string fresh = (dir_ / "fresh.ini").string();
  EXPECT_TRUE(Profile::Touch(fresh.c_str()));
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_FALSE(Profile::Touch(dir_.string().c_str()));  // a folder is no file
  const std::string nowhere = (dir_ / "no" / "such" / "x.ini").string();
  EXPECT_FALSE(Profile::Touch(nowhere.c_str()));
  EXPECT_FALSE(Profile::WriteString("S", "k", "v", nowhere.c_str()));
}

// Rewriting a key with the line it already has leaves the file untouched
// (every write flushes the file to the medium); any other line is written.
TEST_F(ProfileTest, AWriteThatChangesNothingLeavesTheFileAlone) {
  Put("[S]\nk=1\n j = 2\n");
  const fs::file_time_type old = fs::last_write_time(file_) - std::chrono::hours(1);
  fs::last_write_time(file_, old);
  ASSERT_TRUE(Profile::WriteString("S", "k", "1", file_.c_str()));
  ASSERT_TRUE(Profile::WriteString("s", "K", "1", file_.c_str()));
  ASSERT_TRUE(Profile::WriteString("S", "gone", nullptr, file_.c_str()));
  EXPECT_TRUE(fs::last_write_time(file_) == old);
  ASSERT_TRUE(Profile::WriteString("S", "j", "2", file_.c_str()));
  EXPECT_EQ(Text(), "[S]\nk=1\nj=2\n");
  EXPECT_TRUE(fs::last_write_time(file_) != old);
}

// A write replaces the file whole: its mode stays, a link keeps pointing at the
// settings it names, and no half-written copy is left behind.
TEST_F(ProfileTest, RewriteKeepsModeLinkAndLeavesNoTemporaryFile) {
  Put("[S]\nk=1\n");
  fs::permissions(file_, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  const fs::path link = dir_ / "link.ini";
  fs::create_symlink(file_, link);
  ASSERT_TRUE(Profile::WriteString("S", "k", "2", link.string().c_str()));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(Text(), "[S]\nk=2\n");
  EXPECT_EQ(fs::status(file_).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  int files = 0;
  for (const auto& e : fs::directory_iterator(dir_))
    files += e.is_regular_file() && !e.is_symlink();
  EXPECT_EQ(files, 1);
}

TEST_F(ProfileTest, ThreadsWritingOneFileLoseNothing) {
  constexpr int kThreads = 8, kKeys = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int k = 0; k < kKeys; ++k) {
        const std::string key = "k" + std::to_string(t) + "_" + std::to_string(k);
        Profile::WriteString(t % 2 ? "Odd" : "Even", key.c_str(), key.c_str(), file_.c_str());
      }
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t)
    for (int k = 0; k < kKeys; ++k) {
      const std::string key = "k" + std::to_string(t) + "_" + std::to_string(k);
      ASSERT_EQ(Get(t % 2 ? "Odd" : "Even", key.c_str()), key);
    }
}

}  // namespace
