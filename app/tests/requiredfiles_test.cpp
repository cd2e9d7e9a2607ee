// The files the program needs beside it, and why a placed disk is not ready.
#include "app/requiredfiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "app/stringtable.h"
#include "app/tests/tempdir.h"
#include "device/inifile.h"
#include "device/portrecord.h"
#include "platform/paths.h"

namespace {

namespace fs = std::filesystem;

class RequiredFilesTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::Paths::SetProgramDir(dir.path().string() + "/"); }
  void TearDown() override { platform::Paths::SetProgramDir(""); }
  void Put(const std::string& relative, const std::string& text = "x") {
    fs::create_directories((dir / relative).parent_path());
    std::ofstream(dir / relative) << text;
  }
  TempDir dir;
};

TEST_F(RequiredFilesTest, EveryImageFolderAndTheConfiguredNames) {
  Put("CFG/Config.ini", "[USER_CONFIG]\nSCAN_FILE=SCAN.BIN\nCODE_FILE=PROD.BIN\n");
  CIniFile config((dir / "CFG/Config.ini").c_str());
  // Nothing there yet but the settings: the CFG folder exists, so its
  // database and the controller folders are named, each once.
  std::vector<std::string> missing = RequiredFiles::Missing(config);
  EXPECT_EQ(missing, (std::vector<std::string>{"CFG\\Flash.vh", "CFG\\KR3301\\", "CFG\\KR3302\\"}));

  for (std::string f : RequiredFiles::List(config)) {
    std::replace(f.begin(), f.end(), '\\', '/');
    Put(f);
  }
  EXPECT_TRUE(RequiredFiles::Missing(config).empty());
  // The production image by its configured name, in a layout folder.
  fs::remove(dir / "CFG/KR3302/PB/4PAGES/PROD.BIN");
  // A drive-rooted name is not looked for in the folders.
  config.WriteString("USER_CONFIG", "SCAN_FILE", "c:\\SCAN.BIN");
  missing = RequiredFiles::Missing(config);
  EXPECT_EQ(missing, (std::vector<std::string>{"CFG\\KR3302\\PB\\4PAGES\\PROD.BIN"}));
  EXPECT_EQ(RequiredFiles::Warning({}, kLangEnglish), "");
  EXPECT_EQ(
      RequiredFiles::Warning(missing, kLangChinese),
      "缺少程序需要的文件:\n  CFG\\KR3302\\PB\\4PAGES\\PROD.BIN\n需要它们的设备无法识别或量产。");
}

// Images configured by SCAN_FILE and CODE_FILE but never copied are missing
// from every controller folder: named once each, with the count of folders,
// and together where they miss from the same folders. An image missing from
// a few folders keeps its paths.
TEST_F(RequiredFilesTest, ImagesMissingFromManyFoldersShareALine) {
  Put("CFG/Config.ini", "[USER_CONFIG]\nSCAN_FILE=NEWSCAN.BIN\nCODE_FILE=NEWCODE.BIN\n");
  CIniFile config((dir / "CFG/Config.ini").c_str());
  const std::vector<std::string> files = RequiredFiles::List(config);
  for (std::string f : files) {
    std::replace(f.begin(), f.end(), '\\', '/');
    if (f.find("/NEW") == std::string::npos) Put(f);
  }
  std::vector<std::string> missing = RequiredFiles::Missing(config);
  EXPECT_EQ(missing.size(), 42u);
  EXPECT_EQ(RequiredFiles::Warning(missing, kLangEnglish),
            "Files the program needs are missing:\n"
            "  NEWCODE.BIN, NEWSCAN.BIN: missing in 21 controller folders\n"
            "Disks that need them cannot be identified or produced.");
  EXPECT_EQ(RequiredFiles::Warning(missing, kLangChinese),
            "缺少程序需要的文件:\n"
            "  NEWCODE.BIN, NEWSCAN.BIN: 在21个控制器文件夹中缺失\n"
            "需要它们的设备无法识别或量产。");

  // The code image copied into all folders but two, the scan image into one.
  for (std::string f : files) {
    std::replace(f.begin(), f.end(), '\\', '/');
    if (f.find("/NEWCODE.BIN") != std::string::npos) Put(f);
  }
  fs::remove(dir / "CFG/KR3301/SCTNORPAGES/NEWCODE.BIN");
  fs::remove(dir / "CFG/KR3302/PBEx/4PAGES/NEWCODE.BIN");
  Put("CFG/KR3301/NEWSCAN.BIN");
  missing = RequiredFiles::Missing(config);
  EXPECT_EQ(RequiredFiles::Warning(missing, kLangEnglish),
            "Files the program needs are missing:\n"
            "  CFG\\KR3301\\SCTNORPAGES\\NEWCODE.BIN\n"
            "  NEWSCAN.BIN: missing in 20 controller folders\n"
            "  CFG\\KR3302\\PBEx\\4PAGES\\NEWCODE.BIN\n"
            "Disks that need them cannot be identified or produced.");
}

TEST_F(RequiredFilesTest, WhyADiskIsNotReady) {
  Put("flash.ini", "[K9F1G08U0B]\nFLASH_ID=ECF1001540\n[H27UAG8T2A]\nFLASH_ID=ADD59425\n");
  Put("empty.ini", "");
  Put("CFG/KR3302/PB/NORPAGES/SCAN.BIN");
  CIniFile database((dir / "flash.ini").c_str());
  CIniFile empty((dir / "empty.ini").c_str());
  struct Case {
    CIniFile* db;
    uint32_t type;
    uint32_t cellGroup;
    const char* flash;
    const char* english;
    const char* chinese;
  } cases[] = {
      {&empty, 4, 0, "K9F1G08U0B", "No flash database (CFG\\Flash.vh)",
       "没有Flash数据库 (CFG\\Flash.vh)"},
      // KR3308 parts run a scan image to read their flash ids.
      {&database, 5, 0, "", "Missing CFG\\KR3302\\PB\\PNORPAGES\\SCAN.BIN",
       "缺少 CFG\\KR3302\\PB\\PNORPAGES\\SCAN.BIN"},
      {&database, 11, 5, "", "Missing CFG\\KR3302\\PB\\STPNORPAGES\\SCAN.BIN",
       "缺少 CFG\\KR3302\\PB\\STPNORPAGES\\SCAN.BIN"},
      // The KR3301 image's path is built with a doubled separator.
      {&database, 1, 0, "", "Missing CFG\\KR3301\\SCAN.BIN", "缺少 CFG\\KR3301\\SCAN.BIN"},
      {&database, 9, 0, "H27UAG8T2A", "Disk not identified", "设备识别失败"},  // image there
      {&database, 4, 0, "", "Unknown flash", "未知Flash"},
      {&database, 4, 0, "K9F1G08U0", "Unknown flash", "未知Flash"},  // a prefix is not the name
      {&database, 4, 0, "H27UAG8T2A", "Disk not identified", "设备识别失败"},
  };
  for (const Case& c : cases) {
    PortRecord r{};
    r.controllerType = c.type;
    r.cellGroup = c.cellGroup;
    CopyTextField(r.flashName, c.flash);
    EXPECT_EQ(RequiredFiles::NotReadyReason(r, *c.db, kLangEnglish), c.english) << c.type;
    EXPECT_EQ(RequiredFiles::NotReadyReason(r, *c.db, kLangChinese), c.chinese) << c.type;
  }
}

}  // namespace
