// The first family's code-file loader: where it looks, and what it loads.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "device/inifile.h"
#include "firstfamily/tests/firstfamily_testutil.h"

namespace {

using namespace fftest;
namespace fs = std::filesystem;

class LoadCodeFile : public ::testing::Test {
 protected:
  LoadCodeFile() {
    // Drive-rooted names such as "C:\x.bin" resolve under the folder's c/ subfolder.
    platform::Paths::SetDriveRoot(folder.Path() + "c/");
    fs::create_directories(folder.Path() + "CFG");
    settings.SetPath("CFG\\Config.ini");
    record = Geometry(1, 1024, 64);
    // The record's names differ from the settings' names so each case shows which source the path
    // came from.
    std::strcpy(record.scanFile, "OWNSCAN.BIN");
    std::strcpy(record.codeFile, "OWNCODE.BIN");
  }
  ~LoadCodeFile() override { platform::Paths::SetDriveRoot(""); }
  void Names(const char* scan, const char* code) {
    settings.WriteString("USER_CONFIG", "SCAN_FILE", scan);
    settings.WriteString("USER_CONFIG", "CODE_FILE", code);
  }
  // A file of `bytes` bytes under the program folder (or the drive root).
  void File(const std::string& relative, size_t bytes, char fill = 'c') {
    const fs::path p = folder.Path() + relative;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << std::string(bytes, fill);
  }

  ScopedFolder folder{"loader"};
  CIniFile settings;
  PortRecord record;
  CXRAMImage loader;
  std::vector<uint8_t> buffer = std::vector<uint8_t>(32768, 0);
};

TEST_F(LoadCodeFile, FolderByControllerTypeAndNameBySettingsOrRecord) {
  Names("SCAN.BIN", "CODE.BIN");
  const struct {
    uint32_t type;
    int kind;
    const char* path;
  } cases[] = {
      {1, 0, "CFG\\KR3301\\SCAN.BIN"},     {2, 1, "CFG\\KR3301\\CODE.BIN"},
      {3, 0, "CFG\\KR3302\\OWNSCAN.BIN"},  {4, 1, "CFG\\KR3302\\OWNCODE.BIN"},
      {5, 0, ""},                           {0, 1, ""},
      {3, 2, ""},
  };
  // Types 1 and 2 take the settings' name under KR3301, types 3 and 4 the record's own name under
  // KR3302; type 5, type 0 and kind 2 give no path.
  for (const auto& c : cases)
    EXPECT_EQ(CXRAMImage::CodeFilePath(&settings, c.kind, c.type, &record), c.path)
        << c.type << " " << c.kind;

  // A drive-rooted name stands for itself; an empty one loads nothing.
  Names("C:\\x.bin", "");
  EXPECT_EQ(CXRAMImage::CodeFilePath(&settings, 0, 3, &record), "C:\\x.bin");
  EXPECT_EQ(CXRAMImage::CodeFilePath(&settings, 1, 3, &record), "");
  File("c/x.bin", 1000);
  // The drive-rooted name is returned before the controller type is looked at, so even type 7
  // loads it: 1000 bytes give 2 sectors.
  EXPECT_EQ(loader.LoadCodeFile(&settings, buffer.data(), 0, 7, &record), 2u);
  // An empty CODE_FILE loads nothing even though the record names OWNCODE.BIN.
  EXPECT_EQ(loader.LoadCodeFile(&settings, buffer.data(), 1, 3, &record), 0u);
}

TEST_F(LoadCodeFile, SectorsRoundUpAndStopAt52) {
  Names("SCAN.BIN", "CODE.BIN");
  File("CFG/KR3301/SCAN.BIN", 60 * 512, 's');
  // A 60-sector file is cut to 52 sectors; the buffer started as zeros, so byte 52 x 512 staying 0
  // shows nothing past the limit was written.
  EXPECT_EQ(loader.LoadCodeFile(&settings, buffer.data(), 0, 1, &record), 52u);
  EXPECT_EQ(buffer[52 * 512 - 1], 's');
  EXPECT_EQ(buffer[52 * 512], 0);  // nothing past the code area
  File("CFG/KR3302/OWNCODE.BIN", 513, 'o');
  // 513 bytes round up to 2 sectors.
  EXPECT_EQ(loader.LoadCodeFile(&settings, buffer.data(), 1, 4, &record), 2u);
  EXPECT_EQ(loader.LoadCodeFile(&settings, buffer.data(), 0, 3, &record), 0u);  // no OWNSCAN.BIN
}

// GetXRAMCode clears the buffer first and takes more than 2 sectors only.
TEST_F(LoadCodeFile, GetXRAMCodeNeedsMoreThanTwoSectors) {
  Names("SCAN.BIN", "CODE.BIN");
  Probe p;
  // The 0xEE fill shows whether GetXRAMCode clears the buffer before loading.
  std::fill(p.Code().begin(), p.Code().end(), 0xEE);
  File("CFG/KR3301/SCAN.BIN", 1025);
  ASSERT_EQ(p.GetXRAMCode(&settings, 0, 1, &record), 1);
  EXPECT_EQ(p.GetCodeSectors(), 3u);
  // 1025 bytes give 3 sectors; byte 1025 is 0, not 0xEE, because the buffer was cleared.
  EXPECT_EQ(p.Code()[1024], 'c');
  EXPECT_EQ(p.Code()[1025], 0);
  File("CFG/KR3301/CODE.BIN", 1024);
  // 1024 bytes are only 2 sectors, so the call fails although the sector count still reports 2.
  EXPECT_EQ(p.GetXRAMCode(&settings, 1, 2, &record), 0);
  EXPECT_EQ(p.GetCodeSectors(), 2u);
}

}  // namespace
