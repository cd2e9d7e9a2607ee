// The settings file on a production line: detection and production make
// sure the per-site switches exist, and write them only when they are absent,
// so that Config.ini is not rewritten several times for every disk.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "control/businesslogic.h"
#include "device/portmessages.h"
#include "platform/profile.h"
#include "tests/production_rig.h"

namespace {

namespace fs = std::filesystem;
using productiontest::ProductionRig;

class SettingsFile : public ::testing::Test {
 protected:
  SettingsFile() : path(rig.Rig().Root() + "CFG/Config.ini") {
    CBusinessLogic::SetMainWindow(&rig.Sink());
    // A KR3302: detected and produced whatever A1_01 says.
    disk = rig.AddDisk(3, 0);
  }
  ~SettingsFile() override { CBusinessLogic::SetMainWindow(nullptr); }

  std::string Bytes() const {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // An hour back, so that any rewrite shows, however coarse the clock.
  fs::file_time_type Stamp() const {
    const fs::file_time_type t = fs::last_write_time(path) - std::chrono::hours(1);
    fs::last_write_time(path, t);
    return t;
  }
  // The disk detected, produced as a worker produces it, and detected again
  // with what its production left on it.
  void DetectProduceDetect() {
    const int slot = rig.Detect(disk);
    ASSERT_GE(slot, 0);
    auto logic = std::make_unique<CBusinessLogic>();
    logic->RunPB(&rig.ports[slot]);
    const auto results = rig.Sink().Messages(WM_PORT_RESULT);
    ASSERT_FALSE(results.empty());
    ASSERT_EQ(results.back().result, 4000);
    rig.Replug(disk);
    const int again = rig.Detect(disk);
    ASSERT_GE(again, 0);
    EXPECT_EQ(rig.ports[again].deviceInfoRead, 1u) << "the produced disk read back";
  }
  static size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  ProductionRig rig;
  const std::string path;
  int disk = -1;
};

TEST_F(SettingsFile, PresentSwitchesAreNotWrittenAgain) {
  rig.Setting("USER_CUSTOM", "A1_01", "0");  // as shipped
  const std::string before = Bytes();
  ASSERT_EQ(Count(before, "\nADJUST_SECTORMAP=0\n"), 1u);
  ASSERT_EQ(Count(before, "\nA1_01=0\n"), 1u);
  const fs::file_time_type stamped = Stamp();
  ASSERT_NO_FATAL_FAILURE(DetectProduceDetect());
  EXPECT_TRUE(Bytes() == before);
  EXPECT_TRUE(fs::last_write_time(path) == stamped) << "the file was rewritten";
}

TEST_F(SettingsFile, AbsentSwitchesAreAddedOnce) {
  ASSERT_TRUE(
      platform::Profile::WriteString("USER_CUSTOM", "ADJUST_SECTORMAP", nullptr, path.c_str()));
  ASSERT_TRUE(platform::Profile::WriteString("USER_CUSTOM", "A1_01", nullptr, path.c_str()));
  const std::string without = Bytes();
  ASSERT_EQ(Count(without, "ADJUST_SECTORMAP"), 0u);
  ASSERT_EQ(Count(without, "A1_01"), 0u);

  ASSERT_NO_FATAL_FAILURE(DetectProduceDetect());
  std::string added = Bytes();
  EXPECT_EQ(Count(added, "\nADJUST_SECTORMAP=0\n"), 1u);
  EXPECT_EQ(Count(added, "\nA1_01=0\n"), 1u);
  // Nothing else in the file changed.
  for (const char* line : {"ADJUST_SECTORMAP=0\n", "A1_01=0\n"})
    added.erase(added.find(line), std::string(line).size());
  EXPECT_TRUE(added == without);

  // From then on they are present.
  const std::string now = Bytes();
  const fs::file_time_type stamped = Stamp();
  ASSERT_NO_FATAL_FAILURE(DetectProduceDetect());
  EXPECT_TRUE(Bytes() == now);
  EXPECT_TRUE(fs::last_write_time(path) == stamped) << "the file was rewritten";
}

}  // namespace
