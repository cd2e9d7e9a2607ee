// Read-only areas on produced disks of both families: the marks the table
// carries (8 read-only, 0 writable) and what the re-plugged disk does with a
// WRITE(10) into each of its areas.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "control/businesslogic.h"
#include "device/portmessages.h"
#include "emulator/tests/disk_testutil.h"
#include "emulator/virtualdisk.h"
#include "tests/production_rig.h"

namespace {

using productiontest::ProductionRig;

struct Case {
  const char* name;
  bool firstFamily;
  uint32_t diskType;
  bool part1, part2;  // PART1_READ_ONLY, PART2_READ_ONLY
  uint8_t marks[4];   // table bytes 89..92 on the re-plugged disk
};

// PART_RATE 500 throughout. Normal disk: area 0 PART1, area 1 PART2.
// Encrypted: area 0 the tool disk (always read-only), area 1 PART2, area 2
// PART1. Boot disk: area 0 PART1, area 1 PART2; the second family marks both
// read-only whatever the settings, the first takes the partitions' flags.
const Case kCases[] = {
    {"NormalPart1", false, 0, true, false, {8, 0, 0, 0}},
    {"NormalPart2", false, 0, false, true, {0, 8, 0, 0}},
    {"EncryptedPart1", false, 1, true, false, {8, 0, 8, 0}},
    {"EncryptedPart2", false, 1, false, true, {8, 8, 0, 0}},
    {"BootPart1", false, 3, true, false, {8, 8, 0, 0}},
    {"BootNone", false, 3, false, false, {8, 8, 0, 0}},
    {"FirstNormalPart1", true, 0, true, false, {8, 0, 0, 0}},
    {"FirstNormalPart2", true, 0, false, true, {0, 8, 0, 0}},
    {"FirstEncryptedPart1", true, 1, true, false, {8, 0, 8, 0}},
    {"FirstEncryptedPart2", true, 1, false, true, {8, 8, 0, 0}},
    {"FirstBootPart1", true, 3, true, false, {8, 0, 0, 0}},
    {"FirstBootPart2", true, 3, false, true, {0, 8, 0, 0}},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ReadOnlyAreas : public ::testing::TestWithParam<Case> {
 protected:
  ~ReadOnlyAreas() override { CBusinessLogic::SetMainWindow(nullptr); }

  // One first-family run as a worker makes it; the result the window got.
  int32_t RunFirstFamily(int slot) {
    CBusinessLogic::SetMainWindow(&rig.Sink());
    CBusinessLogic logic;
    logic.RunNonPB(&rig.ports[slot]);
    int32_t result = 0;
    for (const RecordedPortMessage& m : rig.Sink().Messages())
      if (m.msg == WM_PORT_RESULT) result = m.result;
    return result;
  }

  ProductionRig rig;
};

TEST_P(ReadOnlyAreas, MarkedEightAndRefuseWritesAfterTheReplug) {
  const Case& c = GetParam();
  rig.Setting("USER_CONFIG", "DISK_TYPE", std::to_string(c.diskType));
  rig.Setting("USER_CONFIG", "PART_RATE", "500");
  rig.Setting("USER_CONFIG", "PART1_READ_ONLY", c.part1 ? "1" : "0");
  rig.Setting("USER_CONFIG", "PART2_READ_ONLY", c.part2 ? "1" : "0");
  rig.Setting("USER_CONFIG", "PASS_WORD", "secret");
  rig.Setting("USER_CONFIG", "CREATE_SN_TYPE", "1");
  rig.Setting("USER_CONFIG", "USB_SN_FIXED", "READONLYAREAS026");
  if (c.firstFamily) {
    rig.Setting("USER_CONFIG", "SCAN_LEVEL", "0");
    rig.Setting("USER_CONFIG", "RESERVE_BAD_BLOCK_TABLE", "1");
  }
  const uint32_t type = c.firstFamily ? 1 : 9;
  const int d = rig.AddDisk(type, 0, 1, 7 + type);
  const int slot = rig.Detect(d);
  ASSERT_GE(slot, 0);
  ASSERT_EQ(c.firstFamily ? RunFirstFamily(slot) : rig.Run(slot), 4000);
  rig.Replug(d);
  emulator::VirtualDisk& disk = rig.Disk(d);
  ASSERT_EQ(disk.State(), emulator::ControllerState::kProdFlash);
  EXPECT_EQ(disk.Diagnostics().unknownReadOnlyMarks, 0u);

  // The table the firmware booted with, from its RAM.
  std::vector<uint8_t> ram(2 * 512);
  ASSERT_TRUE(disktest::In(disk, disktest::Cdb(0xA3).Be32(2, 0).Le16(7, 2), ram).Good());
  for (int i = 0; i < 4; ++i) EXPECT_EQ(ram[572 + 89 + i], c.marks[i]) << "area " << i;

  // A WRITE(10) of the last sector of every area the disk presents.
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE("area " + std::to_string(i));
    const uint32_t sectors = disk.AreaSectors(i);
    if (!sectors) continue;
    const uint8_t* start = ram.data() + 572 + 57 + 4 * i;
    const uint32_t first = uint32_t(start[0]) << 24 | start[1] << 16 | start[2] << 8 | start[3];
    std::vector<uint8_t> four(4);
    const auto offset = disktest::Cdb(0xBC).Set(1, 1).Be32(2, first).Set(6, uint8_t(i));
    ASSERT_TRUE(disktest::In(disk, offset, four).Good());
    const auto show = disktest::Cdb(0xBF).Set(2, 1).Set(3, 0xFF).Set(4, uint8_t(i));
    ASSERT_TRUE(disktest::Send(disk, show).Good());
    std::vector<uint8_t> sector(512);
    ASSERT_TRUE(
        disktest::In(disk, disktest::Cdb(0x28).Be32(2, sectors - 1).Be16(7, 1), sector).Good());
    const auto wrote =
        disktest::Out(disk, disktest::Cdb(0x2A).Be32(2, sectors - 1).Be16(7, 1), sector);
    if (c.marks[i] == 8) {
      EXPECT_EQ(wrote.sense, disktest::kWriteProtect);
    } else {
      EXPECT_TRUE(wrote.Good()) << std::hex << wrote.sense;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Productions, ReadOnlyAreas, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
