// The older image loader and the two presets of a port record, which no
// step of the program calls.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "control/businesslogic.h"
#include "device/inifile.h"
#include "platform/paths.h"

namespace {

namespace fs = std::filesystem;

// Each test gets a fresh temporary program folder whose settings name scan.bin and code.bin, and a
// new CBusinessLogic that is built only after those settings exist.
class OlderLoader : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random suffix keeps separate runs from sharing one folder. The trailing slash lets later
    // paths be written as root + relative.
    root = (fs::temp_directory_path() / ("dupler_img_" + std::to_string(std::random_device{}())))
               .string() +
           "/";
    fs::create_directories(root + "CFG");
    // The program folder is set before anything is written or loaded, because the image loads
    // below find relative names under it.
    platform::Paths::SetProgramDir(root);
    settings.SetPath("CFG\\Config.ini");
    settings.WriteString("USER_CONFIG", "SCAN_FILE", "scan.bin");
    settings.WriteString("USER_CONFIG", "CODE_FILE", "code.bin");
    logic = std::make_unique<CBusinessLogic>();
  }
  void TearDown() override {
    // The logic object is released before the program folder is cleared and its files removed.
    logic.reset();
    platform::Paths::SetProgramDir("");
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    fs::remove_all(root, ec);
  }
  // Writes `bytes` copies of 'i', creating parent folders first. A second call on the same path
  // overwrites the file.
  void Put(const std::string& relative, size_t bytes) {
    fs::create_directories(fs::path(root + relative).parent_path());
    std::ofstream(root + relative, std::ios::binary) << std::string(bytes, 'i');
  }
  std::string root;
  CIniFile settings;
  std::unique_ptr<CBusinessLogic> logic;
};

// The controller type and the record's fields pick the folder. kind 0 picks the scan name and kind
// 1 the code name, both read from the settings. An unknown type or kind gives an empty path.
TEST_F(OlderLoader, FoldersOfThePBSetOnlyAndTheNameFromTheSettings) {
  struct Case {
    uint32_t type, sppCfg, pages, cellGroup;
    // When set, the four fields assigned in the loop below are all turned on together.
    bool mapKept;  // format mode 0 on a kept table with the device's sector map
    int kind;
    const char* path;
  } cases[] = {
      {1, 4, 64, 0, false, 0, "CFG\\KR3301\\scan.bin"},
      {2, 4, 64, 0, true, 1, "CFG\\KR3301\\code.bin"},  // no SCTNORPAGES
      {3, 1, 64, 0, false, 1, "CFG\\KR3302\\PB\\1SECTORS\\code.bin"},
      {5, 4, 16, 5, false, 0, "CFG\\KR3302\\PB\\4PAGES\\scan.bin"},
      {7, 4, 128, 5, false, 1, "CFG\\KR3302\\PB\\STPNORPAGES\\code.bin"},
      {9, 4, 128, 5, false, 1, "CFG\\KR3302\\PB\\STNORPAGES\\code.bin"},
      {6, 8, 64, 1, false, 0, "CFG\\KR3302\\PB\\PNORPAGES\\scan.bin"},
      {8, 4, 64, 0, true, 1, "CFG\\KR3302\\PB\\PNORPAGES\\code.bin"},  // no sector-map folder
      {10, 4, 256, 0, false, 0, "CFG\\KR3302\\PB\\NORPAGES\\scan.bin"},
      // No refusal of 2 or 3 sectors per page in this form: they take the
      // folder of the page count like any other.
      {4, 2, 64, 0, false, 1, "CFG\\KR3302\\PB\\NORPAGES\\code.bin"},
      {11, 4, 64, 0, false, 1, ""},  // types 1..10 only
      {0, 4, 64, 0, false, 1, ""},
      {3, 4, 64, 0, false, 2, ""},  // no such kind
  };
  for (const Case& c : cases) {
    // Zero-initialised for each case, so no field carries over from the previous row.
    PortRecord r{};
    r.sectorsPerPageCfg = c.sppCfg;
    r.pageOfBlock = c.pages;
    r.cellGroup = c.cellGroup;
    r.optimizeOption = 1;  // the older loader has no PBEx set
    // The record's own file names are "record.bin". Every expected path ends in scan.bin or
    // code.bin, which shows that the settings name wins over the record's.
    std::strcpy(r.scanFile, "record.bin");
    std::strcpy(r.codeFile, "record.bin");
    if (c.mapKept) {
      r.scanLevel = 0;
      r.reserveBadBlockTable = 1;
      r.devSectorMap = 1;
      r.sectorMapFirmware = 1;
    }
    EXPECT_EQ(CBusinessLogic::ImageFilePath(&r, &settings, c.kind, c.type), c.path)
        << "type " << c.type;
  }
}

// LoadImageFile returns the number of whole 512-byte sectors, rounding up. For example, 513 bytes
// gives 2 sectors, copies byte 512 and leaves byte 513 as it was. Exactly 52*512 bytes gives 52,
// while one byte more is refused with 0.
TEST_F(OlderLoader, LoadsWholeSectorsUpToTheCodeArea) {
  PortRecord r{};
  r.sectorsPerPageCfg = 4;
  r.pageOfBlock = 64;
  // Zero-filled so that the check on byte 513 shows the partial sector's tail was not written.
  std::vector<uint8_t> buffer(32768, 0);
  EXPECT_EQ(logic->LoadImageFile(buffer.data(), 1, 4, &r), 0u) << "no file";
  Put("CFG/KR3302/PB/NORPAGES/code.bin", 513);
  EXPECT_EQ(logic->LoadImageFile(buffer.data(), 1, 4, &r), 2u);
  EXPECT_EQ(buffer[512], 'i');
  EXPECT_EQ(buffer[513], 0);
  Put("CFG/KR3302/PB/NORPAGES/code.bin", 52 * 512);
  EXPECT_EQ(logic->LoadImageFile(buffer.data(), 1, 4, &r), 52u);
  Put("CFG/KR3302/PB/NORPAGES/code.bin", 52 * 512 + 1);
  EXPECT_EQ(logic->LoadImageFile(buffer.data(), 1, 4, &r), 0u) << "larger than the code area";
  // A null buffer returns 0 even though a valid file is present.
  EXPECT_EQ(logic->LoadImageFile(nullptr, 1, 4, &r), 0u);
  // An absolute name in the settings is taken as it stands.
  settings.WriteString("USER_CONFIG", "CODE_FILE", "X:\\nowhere\\code.bin");
  EXPECT_EQ(CBusinessLogic::ImageFilePath(&r, &settings, 1, 4), "X:\\nowhere\\code.bin");
  // With the code name empty, the load returns 0 even though code.bin still exists in the folder.
  settings.WriteString("USER_CONFIG", "CODE_FILE", "");
  EXPECT_EQ(logic->LoadImageFile(buffer.data(), 1, 4, &r), 0u) << "no name";
}

// PresetWholeDisk sets diskType to 0 and partRate to 1000 and leaves the table fields alone.
// PresetKeepTable applies those same two values and also sets scanLevel 0, reserveBadBlockTable 1
// and keepLastEcc 1. Neither preset touches eccCnt, and both return 0.
TEST(BusinessLogicPresets, KeepTheTableThenOneWholeArea) {
  CBusinessLogic logic;
  PortRecord r{};
  r.scanLevel = 6;
  r.diskType = 2;
  r.partRate = 300;
  r.eccCnt = 9;
  EXPECT_EQ(logic.PresetWholeDisk(&r), 0);
  EXPECT_EQ(r.diskType, 0u);
  EXPECT_EQ(r.partRate, 1000u);
  EXPECT_EQ(r.scanLevel, 6u) << "the table is not the whole-disk preset's business";
  EXPECT_EQ(r.reserveBadBlockTable, 0);

  // diskType and partRate are disturbed again to show that the keep-table preset applies the
  // whole-disk values as well.
  r.diskType = 3;
  r.partRate = 0;
  EXPECT_EQ(logic.PresetKeepTable(&r), 0);
  EXPECT_EQ(r.scanLevel, 0u);
  EXPECT_EQ(r.reserveBadBlockTable, 1);
  EXPECT_EQ(r.keepLastEcc, 1);
  EXPECT_EQ(r.diskType, 0u);
  EXPECT_EQ(r.partRate, 1000u);
  EXPECT_EQ(r.eccCnt, 9u);
}

}  // namespace
