/*
 * Checks CIniFile against real files in a fresh temp folder that serves as the program folder,
 * with its subfolder c as the drive root: binding paths and creating files, the path length limit,
 * reading signed, unsigned and hex numbers, writing values, listing sections and finding a section
 * by a key's value, and the static hex and folder helpers.
 */
#include "device/inifile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "platform/paths.h"

namespace fs = std::filesystem;

namespace {

class IniFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("dupler_ini_" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_ / "CFG");
    // Relative ini paths resolve under dir_ and drive-rooted ones under dir_/c, so every file the
    // tests create stays inside dir_.
    platform::Paths::SetProgramDir(dir_.string());
    platform::Paths::SetDriveRoot((dir_ / "c").string());
    fs::create_directories(dir_ / "c");
    path_ = (dir_ / "CFG" / "t.ini").string();
  }
  void TearDown() override {
    // The paths are cleared so that later tests do not resolve into the folder removed below.
    platform::Paths::SetProgramDir("");
    platform::Paths::SetDriveRoot("");
    fs::remove_all(dir_);
  }
  // Put replaces the file byte for byte and Text reads it back raw, so line endings are compared
  // exactly as written.
  void Put(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
  std::string Text() {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path dir_;
  std::string path_;
};

TEST_F(IniFileTest, BindsPathsAndCreatesTheFile) {
  CIniFile ini;
  EXPECT_FALSE(ini.IsOpen());
  // Relative: under the program's folder, backslashes and all.
  EXPECT_NE(ini.SetPath("CFG\\Config.ini"), 0);
  EXPECT_EQ(std::string(ini.GetPath()), dir_.string() + "/CFG\\Config.ini");
  EXPECT_TRUE(fs::exists(dir_ / "CFG" / "Config.ini"));
  // Drive-rooted: kept as given, the file lives under the drive root.
  EXPECT_NE(ini.SetPath("D:\\x.ini"), 0);
  EXPECT_STREQ(ini.GetPath(), "D:\\x.ini");
  EXPECT_TRUE(fs::exists(dir_ / "c" / "x.ini"));
  // A folder that does not exist: bound, but nothing can be opened.
  EXPECT_EQ(ini.SetPath("NOPE\\x.ini"), 0);
  EXPECT_TRUE(ini.IsOpen());
  uint32_t v = 0;
  // An unreadable bound file reports the key as not found and stores the default 7.
  EXPECT_EQ(ini.GetUInt("S", "k", 7, v), 0);
  EXPECT_EQ(v, 7u);
  EXPECT_EQ(ini.WriteInt("S", "k", 1), 0);
}

TEST_F(IniFileTest, PathOverTheLimitIsRefused) {
  // Folders that exist, so only the length can stop the open.
  std::string name;
  fs::path deep = dir_;
  // Each segment is 14 letters plus a backslash, 15 characters; 20 of them make 300, and "x.ini"
  // brings the path to 305.
  while (name.size() < 300) {
    name += "abcdefghijklmn\\";
    deep /= "abcdefghijklmn";
  }
  fs::create_directories(deep);
  name += "x.ini";
  CIniFile ini(path_.c_str());
  ASSERT_TRUE(ini.IsOpen());
  // A refused path unbinds the file even though a valid one was bound before: IsOpen turns false
  // and GetPath is empty.
  EXPECT_EQ(ini.SetPath(name.c_str()), 0);
  EXPECT_FALSE(ini.IsOpen());
  EXPECT_EQ(std::string(ini.GetPath()), "");
  EXPECT_FALSE(fs::exists(deep / "x.ini"));
  char buf[16];
  // An unbound file gives the default and returns its length, 3; writes return 0.
  EXPECT_EQ(ini.GetString("S", "k", "def", buf, sizeof buf), 3u);
  EXPECT_STREQ(buf, "def");
  EXPECT_EQ(ini.WriteString("S", "k", "v"), 0);
  // Exactly at the limit is fine.
  const std::string exact = "/" + std::string(CIniFile::kMaxPath - 1, 'b');
  CIniFile at;
  at.SetPath(exact.c_str());
  EXPECT_TRUE(at.IsOpen());
}

TEST_F(IniFileTest, NumberRules) {
  Put("[N]\nhex=0x1F\nHEX2=0XfF\nneg=-5\nbig=4294967295\nover=99999999999\n"
      "text=abc\nlead=12ab\nempty=\nspace=  42\nhexs=1234\nhexl=12 34 56 78 9A\nodd=abc\n"
      "neg1=-1\nhexbig=0xFFFFFFFF\n");
  CIniFile ini(path_.c_str());
  struct IntCase {
    const char* key;
    int32_t found;
    int32_t value;
  } ints[] = {
      {"hex", 1, 31},        {"hex2", 1, 255},         {"neg", 1, -5},    {"text", 1, 0},
      {"lead", 1, 12},       {"space", 1, 42},         {"empty", 0, -77}, {"missing", 0, -77},
      {"big", 1, INT32_MAX}, {"hexbig", 1, INT32_MAX},  // a 32-bit signed long saturates
  };
  // GetInt takes a 0x or 0X prefix as hex, skips leading spaces and stops at the first non-digit,
  // so "12ab" gives 12 and "abc" gives 0 but still counts as found; an empty value counts as
  // missing and gives the default -77. Section names match without regard to case, as do key
  // names, so "n" finds [N] and "hex2" finds HEX2.
  for (const auto& c : ints) {
    int32_t v = 0;
    EXPECT_EQ(ini.GetInt("n", c.key, -77, v), c.found) << c.key;
    EXPECT_EQ(v, c.value) << c.key;
  }
  struct UIntCase {
    const char* key;
    int32_t found;
    uint32_t value;
  } uints[] = {
      {"big", 1, 0xFFFFFFFFu},    {"over", 1, 0xFFFFFFFFu}, {"neg1", 1, 0xFFFFFFFFu},
      {"hexbig", 1, 0xFFFFFFFFu}, {"hex", 1, 31},           {"missing", 0, 9},
  };
  // GetUInt gives 0xFFFFFFFF for 4294967295, for a value past 32 bits, for -1 and for 0xFFFFFFFF.
  for (const auto& c : uints) {
    uint32_t v = 0;
    EXPECT_EQ(ini.GetUInt("N", c.key, 9, v), c.found) << c.key;
    EXPECT_EQ(v, c.value) << c.key;
  }
  // GetUIntValue returns the number itself, or the default when the key is missing.
  EXPECT_EQ(ini.GetUIntValue("N", "big", 1), 0xFFFFFFFFu);
  EXPECT_EQ(ini.GetUIntValue("N", "missing", 5), 5u);
  struct HexCase {
    const char* key;
    int32_t found;
    uint32_t value;
  } hexes[] = {
      {"hexs", 1, 0x1234},  {"hexl", 1, 0x3456789A},
      {"odd", 1, 0xABC0},   {"hex", 1, 0x01F0},  // "0x1F": the X is dropped, digits 0 1 F
      {"empty", 0, 0xDEAD},
  };
  // GetHexUInt reads hex digits only, skipping spaces and other characters, pads an odd count with
  // a zero nibble and keeps the last eight digits: "abc" gives 0xABC0, and "12 34 56 78 9A" gives
  // 0x3456789A.
  for (const auto& c : hexes) {
    uint32_t v = 0;
    EXPECT_EQ(ini.GetHexUInt("N", c.key, 0xDEAD, v), c.found) << c.key;
    EXPECT_EQ(v, c.value) << c.key;
  }
}

TEST_F(IniFileTest, WritesNumbersAndStrings) {
  CIniFile ini(path_.c_str());
  EXPECT_NE(ini.WriteHex("W", "hex", 255), 0);
  EXPECT_NE(ini.WriteInt("W", "int", -1), 0);
  EXPECT_NE(ini.WriteUInt("W", "uint", 0xFFFFFFFFu), 0);
  EXPECT_NE(ini.WriteUInt2("W", "uint2", 7), 0);
  EXPECT_NE(ini.WriteString("W", "int", "-2"), 0);  // in place
  // One section with LF line endings; hex is written in uppercase without a prefix, and the
  // rewritten int keeps its place between hex and uint.
  EXPECT_EQ(Text(), "[W]\nhex=FF\nint=-2\nuint=4294967295\nuint2=7\n");
  char buf[8];
  EXPECT_EQ(ini.GetString("w", "UINT", "", buf, sizeof buf), 7u);  // cut at the buffer
  // Seven characters and the terminator fill the 8-byte buffer, and the return is the 7 characters
  // copied.
  EXPECT_STREQ(buf, "4294967");
}

TEST_F(IniFileTest, SectionsAndLookupByValue) {
  Put("[K9F1G08]\nFLASH_ID=ECF1001540\n[H27U4G8]\nFLASH_ID=adDC109554\n[Empty]\n");
  CIniFile ini(path_.c_str());
  char list[64];
  // Names come back NUL-separated with one extra NUL ending the list, and n leaves that last NUL
  // out: 7+1+7+1+5+1 = 22, so n + 1 = 23 bytes cover the whole list.
  const uint32_t n = ini.GetSectionNames(list, sizeof list);
  EXPECT_EQ(std::string(list, n + 1), std::string("K9F1G08\0H27U4G8\0Empty\0\0", 23));
  char out[16];
  // The value matches without regard to case: ADDC109554 finds the stored adDC109554.
  ini.FindSectionByKeyValue("FLASH_ID", "ADDC109554", "NONE", out, sizeof out);
  EXPECT_STREQ(out, "H27U4G8");
  // With no match the default is copied.
  ini.FindSectionByKeyValue("FLASH_ID", "00", "NONE", out, sizeof out);
  EXPECT_STREQ(out, "NONE");
  char small[4];
  // The key name is matched without regard to case too, and the result is cut to fit: 4 bytes hold
  // "K9F" and its terminator.
  ini.FindSectionByKeyValue("flash_id", "ecf1001540", "NONE", small, sizeof small);
  EXPECT_STREQ(small, "K9F");
}

TEST(IniFileHex, HexTextAndBytes) {
  struct Case {
    const char* text;
    std::vector<uint8_t> bytes;
    const char* upper;
  } cases[] = {
      {"ec d3-51:95", {0xEC, 0xD3, 0x51, 0x95}, "EC D3-51:95"},
      {"0x1f", {0x01, 0xF0}, "0X1F"},
      {"abc", {0xAB, 0xC0}, "ABC"},
      {"zz", {}, "ZZ"},
  };
  // HexStringToBytes upper-cases the text in place and pairs hex digits into bytes, skipping other
  // characters; X is not a digit, so "0x1f" yields 01 F0, an odd last digit gets a zero low
  // nibble, and "zz" yields no bytes.
  for (const auto& c : cases) {
    char text[32];
    std::snprintf(text, sizeof text, "%s", c.text);
    uint8_t out[8] = {};
    uint32_t count = 99;
    CIniFile::HexStringToBytes(text, out, count);
    EXPECT_EQ(std::vector<uint8_t>(out, out + count), c.bytes) << c.text;
    EXPECT_STREQ(text, c.upper);
  }
  char text[] = "0102030405";
  uint8_t out[2];
  uint32_t count = 0;
  CIniFile::HexStringToBytes(text, out, count, sizeof out);  // stops at the room given
  EXPECT_EQ(count, 2u);

  struct Back {
    std::vector<uint8_t> bytes;
    const char* text;
  } backs[] = {
      {{0xEC, 0x00, 0x00, 0x11}, "EC"},
      {{0xEC, 0xD3, 0x51, 0x00}, "ECD351"},
      {{0x00, 0x05}, "0005"},
      {{0x0A}, "0A"},
      {{}, ""},
  };
  // EC 00 00 11 gives only "EC", while 00 05 keeps its leading zero as "0005"; no bytes give an
  // empty string, which replaces the old text.
  for (const auto& b : backs) {
    char hex[16] = "garbage";
    CIniFile::BytesToHexString(b.bytes.data(), static_cast<uint32_t>(b.bytes.size()), hex);
    EXPECT_STREQ(hex, b.text);
  }
}

TEST(IniFileExeDir, IsTheProgramFolder) {
  char dir[256];
  // GetExeDir gives the program folder with a trailing separator, so a file name can be appended
  // to it directly.
  CIniFile::GetExeDir(dir);
  EXPECT_EQ(std::string(dir), platform::Paths::ProgramDir());
  EXPECT_TRUE(fs::exists(std::string(dir) + "dupler_device_tests"));
}

}  // namespace
