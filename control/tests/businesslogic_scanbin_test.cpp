/*
 * Checks how LoadScanBin finds and reads SCAN.BIN under the program folder. The controller type
 * and cell group choose a CFG subfolder, while types 2, 4 and 12 read it from the folder's root.
 * The loader reports sectors rounded up and returns a distinct negative code for a missing file, a
 * buffer too small or a null buffer.
 */
#include "control/businesslogic.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "platform/paths.h"

namespace {

namespace fs = std::filesystem;

TEST(BusinessLogicScanBin, PathPerControllerTypeAndLimits) {
  const std::string root =
      (fs::temp_directory_path() / ("dupler_bl_" + std::to_string(std::random_device{}())))
          .string() + "/";
  platform::Paths::SetProgramDir(root);
  struct Row {
    uint32_t type, cellGroup;
    const char* file;  // relative to the program folder
  };
  const Row rows[] = {
      {1, 0, "CFG/KR3301/SCAN.BIN"},          {3, 0, "CFG/KR3302/PB/NORPAGES/SCAN.BIN"},
      {9, 5, "CFG/KR3302/PB/STNORPAGES/SCAN.BIN"}, {5, 0, "CFG/KR3302/PB/PNORPAGES/SCAN.BIN"},
      {7, 5, "CFG/KR3302/PB/STPNORPAGES/SCAN.BIN"}, {11, 1, "CFG/KR3302/PB/PNORPAGES/SCAN.BIN"},
      {2, 0, "SCAN.BIN"},                     {4, 5, "SCAN.BIN"},
      {12, 0, "SCAN.BIN"},
  };
  CBusinessLogic logic;
  std::vector<uint8_t> buffer(32768);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.type);
    PortRecord record{};
    record.controllerType = r.type;
    record.cellGroup = r.cellGroup;
    uint32_t sectors = 0;
    // The folder is wiped before each row, so the first load must fail with -3 because no file
    // exists yet.
    fs::remove_all(root);
    EXPECT_EQ(logic.LoadScanBin(&record, buffer.data(), 32768, &sectors), -3);
    fs::create_directories(fs::path(root + r.file).parent_path());
    std::ofstream(root + r.file, std::ios::binary) << std::string(513, 's');
    EXPECT_EQ(logic.LoadScanBin(&record, buffer.data(), 32768, &sectors), 0);
    // 513 bytes round up to 2 sectors.
    EXPECT_EQ(sectors, 2u);
    // A 512-byte buffer cannot hold the 513-byte file, giving -4.
    EXPECT_EQ(logic.LoadScanBin(&record, buffer.data(), 512, &sectors), -4);
    // A null buffer gives -1 even when the file exists.
    EXPECT_EQ(logic.LoadScanBin(&record, nullptr, 32768, &sectors), -1);
  }
  platform::Paths::SetProgramDir("");
  fs::remove_all(root);
}

}  // namespace
