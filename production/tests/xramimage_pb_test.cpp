/*
 * Exercises CXRAMImage_PB against a throwaway program folder. SetUp builds every KR3302 layout
 * folder of both firmware sets, plus KR3301 and drive-rooted files, and points the platform paths
 * and Config.ini at that folder. Each file holds its own relative path padded with NULs. Loaded
 * runs one loader and returns the text at the buffer's start, so the folder that was chosen can be
 * compared as a string. The tests walk every folder branch for both loaders, the handling of
 * names, and the sector count against the code area limit.
 */
#include "production/xramimage_pb.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "device/inifile.h"
#include "platform/paths.h"

namespace {

namespace fs = std::filesystem;

// A program folder with every layout folder of both firmware sets, each
// holding a file whose contents name the folder it lies in.
class LoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A random number in the folder name keeps separate runs from sharing files; TearDown clears
    // both path roots and removes the whole tree.
    root = (fs::temp_directory_path() /
            ("dupler_xram_" + std::to_string(std::random_device{}())))
               .string() +
           "/";
    fs::create_directories(root + "CFG");
    // Relative names resolve below root, and a drive-rooted name such as C:\abs\img.bin resolves
    // below root + "c/", where the file of that name is put.
    platform::Paths::SetProgramDir(root);
    platform::Paths::SetDriveRoot(root + "c/");
    // Every layout folder of both sets gets its own own.bin, so a wrong folder or a wrong set
    // reads a different path string instead of failing.
    for (const char* set : {"PB", "PBEx"})
      for (const char* folder : {"SCTSTPNORPAGES", "SCTPNORPAGES", "3SECTORS", "SCTNORPAGES",
                                 "1SECTORS", "4PAGES", "STPNORPAGES", "STNORPAGES", "PNORPAGES",
                                 "NORPAGES"})
        Put(std::string("CFG/KR3302/") + set + "/" + folder + "/own.bin");
    Put("CFG/KR3302/own.bin");
    // The KR3301 files are named set.bin because controller types 1 and 2 take the file name from
    // the settings, not from the record.
    Put("CFG/KR3301/set.bin");
    Put("CFG/KR3301/SCTNORPAGES/set.bin");
    Put("c/abs/img.bin");
    // For KR3302 the settings names only need to be non-empty; the record's own.bin supplies the
    // file name.
    settings.SetPath("CFG\\Config.ini");
    settings.WriteString("USER_CONFIG", "SCAN_FILE", "set.bin");
    settings.WriteString("USER_CONFIG", "CODE_FILE", "set.bin");
    record = PortRecord{};
    CopyTextField(record.scanFile, "own.bin");
    CopyTextField(record.codeFile, "own.bin");
    record.sectorsPerPageCfg = 4;
    record.pageOfBlock = 128;
    record.scanLevel = 3;
  }
  void TearDown() override {
    platform::Paths::SetProgramDir("");
    platform::Paths::SetDriveRoot("");
    fs::remove_all(root);
  }
  void Put(const std::string& relative, size_t size = 1000) {
    fs::create_directories(fs::path(root + relative).parent_path());
    std::string body = relative;
    // The body is the relative path padded with NULs to size bytes, so the default 1000 bytes load
    // as (1000 + 511) / 512 = 2 sectors, the count Loaded checks.
    body.resize(size, '\0');
    std::ofstream(root + relative, std::ios::binary) << body;
  }
  // What the loader read, as the relative file name written into it.
  std::string Loaded(bool ex, int kind, uint32_t type) {
    uint8_t buffer[CXRAMImage_PB::kBufferBytes] = {};
    const uint32_t n = ex ? loader.LoadFilePBEx(&record, &settings, buffer, kind, type, &record)
                          : loader.LoadFilePB(&record, &settings, buffer, kind, type, &record);
    if (n == 0) return "";
    EXPECT_EQ(n, 2u);
    return std::string(reinterpret_cast<char*>(buffer));
  }
  std::string root;
  CIniFile settings;
  PortRecord record{};
  CXRAMImage_PB loader;
};

struct Row {
  const char* name;
  uint32_t type;
  uint32_t scanLevel;
  uint8_t reserve, devMap, mapFirmware, three, spc;
  uint32_t pageOfBlock, cellGroup;
  int kind;
  const char* pb;    // relative file LoadFilePB reads ("" = none)
  const char* pbex;  // relative file LoadFilePBEx reads
};

TEST_F(LoaderTest, FolderTableEveryRowBothLoaders) {
  // Trace of "row 5": scan level 0, a reserved table and devMap 1 keep the map. Type 4 is a second
  // model, threeSectors is 0, and cell group 5 adds no folder, so the result is
  // CFG/KR3302/own.bin. In the row after it the firmware flag is set but kind is 0, so the map is
  // not kept and the plain NORPAGES folder is chosen.
  const Row rows[] = {
      {"row 1", 7, 0, 1, 1, 0, 0, 4, 128, 5, 0,
       "CFG/KR3302/PB/SCTSTPNORPAGES/own.bin", "CFG/KR3302/PB/SCTSTPNORPAGES/own.bin"},
      {"row 1 code firmware", 11, 3, 0, 0, 1, 0, 4, 128, 5, 1,
       "CFG/KR3302/PB/SCTSTPNORPAGES/own.bin", "CFG/KR3302/PB/SCTSTPNORPAGES/own.bin"},
      {"row 2", 5, 0, 1, 1, 0, 0, 4, 128, 0, 0,
       "CFG/KR3302/PB/SCTPNORPAGES/own.bin", "CFG/KR3302/PBEx/SCTPNORPAGES/own.bin"},
      {"row 3", 9, 0, 1, 1, 0, 1, 4, 128, 5, 0,
       "CFG/KR3302/PB/3SECTORS/own.bin", "CFG/KR3302/PB/3SECTORS/own.bin"},
      {"row 4", 3, 3, 0, 0, 1, 0, 4, 128, 0, 1,
       "CFG/KR3302/PB/SCTNORPAGES/own.bin", "CFG/KR3302/PBEx/SCTNORPAGES/own.bin"},
      {"row 5", 4, 0, 1, 1, 0, 0, 4, 128, 5, 0, "CFG/KR3302/own.bin", "CFG/KR3302/own.bin"},
      {"firmware flag counts for code only", 3, 3, 0, 0, 1, 0, 4, 128, 0, 0,
       "CFG/KR3302/PB/NORPAGES/own.bin", "CFG/KR3302/PBEx/NORPAGES/own.bin"},
      {"row 6", 6, 3, 0, 0, 0, 0, 1, 128, 0, 0,
       "CFG/KR3302/PB/1SECTORS/own.bin", "CFG/KR3302/PBEx/1SECTORS/own.bin"},
      {"row 7 (2)", 5, 3, 0, 0, 0, 0, 2, 128, 0, 0, "", ""},
      {"row 7 (0)", 10, 3, 0, 0, 0, 0, 0, 128, 0, 1, "", ""},
      {"row 8 (4 pages)", 8, 3, 0, 0, 0, 0, 4, 4, 5, 0,
       "CFG/KR3302/PB/4PAGES/own.bin", "CFG/KR3302/PBEx/4PAGES/own.bin"},
      {"row 8 (<32)", 3, 3, 0, 0, 0, 0, 8, 16, 0, 1,
       "CFG/KR3302/PB/4PAGES/own.bin", "CFG/KR3302/PBEx/4PAGES/own.bin"},
      {"row 9", 7, 3, 0, 0, 0, 0, 4, 128, 5, 0,
       "CFG/KR3302/PB/STPNORPAGES/own.bin", "CFG/KR3302/PBEx/STPNORPAGES/own.bin"},
      {"row 10", 10, 3, 0, 0, 0, 0, 4, 32, 5, 1,
       "CFG/KR3302/PB/STNORPAGES/own.bin", "CFG/KR3302/PBEx/STNORPAGES/own.bin"},
      {"row 11", 12, 3, 0, 0, 0, 0, 4, 128, 2, 0,
       "CFG/KR3302/PB/PNORPAGES/own.bin", "CFG/KR3302/PBEx/PNORPAGES/own.bin"},
      {"row 12", 4, 3, 0, 0, 0, 0, 16, 256, 1, 1,
       "CFG/KR3302/PB/NORPAGES/own.bin", "CFG/KR3302/PBEx/NORPAGES/own.bin"},
      {"type 1", 1, 3, 0, 0, 0, 0, 2, 128, 0, 0, "CFG/KR3301/set.bin", "CFG/KR3301/set.bin"},
      {"type 2 with a kept map", 2, 0, 1, 1, 0, 0, 4, 128, 0, 1,
       "CFG/KR3301/SCTNORPAGES/set.bin", "CFG/KR3301/SCTNORPAGES/set.bin"},
      {"type 0", 0, 3, 0, 0, 0, 0, 4, 128, 0, 0, "", ""},
      {"type 13", 13, 3, 0, 0, 0, 0, 4, 128, 0, 0, "", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    record.scanLevel = r.scanLevel;
    record.reserveBadBlockTable = r.reserve;
    record.devSectorMap = r.devMap;
    record.sectorMapFirmware = r.mapFirmware;
    record.threeSectors = r.three;
    record.sectorsPerPageCfg = r.spc;
    record.pageOfBlock = r.pageOfBlock;
    record.cellGroup = r.cellGroup;
    record.controllerType = r.type;
    // Rows whose folder is fixed to PB (SCTSTPNORPAGES, 3SECTORS), or that have no folder, expect
    // the same file from both loaders; the other rows differ only in PB versus PBEx.
    EXPECT_EQ(Loaded(false, r.kind, r.type), r.pb);
    EXPECT_EQ(Loaded(true, r.kind, r.type), r.pbex);
  }
}

TEST_F(LoaderTest, NamesAbsolutePathsAndKinds) {
  record.controllerType = 5;
  // The system's own path form, for the record's name (types 3..12).
  EXPECT_EQ(CXRAMImage_PB::ImagePath(&record, &settings, 0, 5, false),
            "CFG\\KR3302\\PB\\PNORPAGES\\own.bin");
  // Kind 2 loads nothing; an empty setting loads nothing.
  EXPECT_EQ(Loaded(false, 2, 5), "");
  settings.WriteString("USER_CONFIG", "SCAN_FILE", "");
  EXPECT_EQ(Loaded(false, 0, 5), "");
  // A drive-rooted name is taken as given for every controller type.
  settings.WriteString("USER_CONFIG", "SCAN_FILE", "C:\\abs\\img.bin");
  // Type 13 is included because the drive-rooted test runs before the controller type is checked.
  for (uint32_t type : {1u, 4u, 7u, 13u}) EXPECT_EQ(Loaded(true, 0, type), "c/abs/img.bin");
  // A record name of all 64 characters has no terminator: it is cut there.
  std::memset(record.codeFile, 'x', sizeof record.codeFile);
  EXPECT_EQ(CXRAMImage_PB::ImagePath(&record, &settings, 1, 5, false),
            "CFG\\KR3302\\PB\\PNORPAGES\\" + std::string(64, 'x'));
}

TEST_F(LoaderTest, SizesUpToTheCodeArea) {
  record.controllerType = 5;
  struct Size {
    size_t bytes;
    uint32_t sectors;
  };
  // 26624 bytes is exactly 52 sectors, the whole code area. 26625 bytes rounds up to 53 and is
  // refused rather than cut, because Load passes cut false. An empty file gives 0 sectors and so
  // 0.
  for (const Size s : {Size{1, 1}, Size{512, 1}, Size{513, 2}, Size{26624, 52}, Size{26625, 0},
                       Size{30000, 0}, Size{0, 0}}) {
    Put("CFG/KR3302/PB/PNORPAGES/own.bin", s.bytes);
    uint8_t buffer[CXRAMImage_PB::kBufferBytes];
    std::memset(buffer, 0xEE, sizeof buffer);
    EXPECT_EQ(loader.LoadFilePB(&record, &settings, buffer, 0, 5, &record), s.sectors) << s.bytes;
    if (s.sectors) {
      EXPECT_EQ(buffer[0], 'C');
      // Only the file's own bytes are read, not the rest of its last sector.
      EXPECT_EQ(buffer[s.bytes], 0xEE);  // nothing past the file
    }
  }
  // A folder of that name is no image.
  fs::remove(root + "CFG/KR3302/PB/PNORPAGES/own.bin");
  // A directory at the image's path fails the regular-file test and loads nothing.
  fs::create_directories(root + "CFG/KR3302/PB/PNORPAGES/own.bin");
  uint8_t buffer[CXRAMImage_PB::kBufferBytes];
  EXPECT_EQ(loader.LoadFilePB(&record, &settings, buffer, 0, 5, &record), 0u);
}

}  // namespace
