// Whole productions on strict emulated disks, one per row: every format mode
// (with and without the kept bad-block table where a mode keeps it), every
// disk type, controller types 1 to 12, cell groups 0, 2 and 5, and the
// removal after success. Each success is re-plugged: the disk boots its own
// system area, presents its areas to the outside tools, holds the parameter
// table the production built and is read back by detection.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

#include "platform/tests/outsidetools.h"
#include "tests/production_checks.h"
#include "tests/production_rig.h"

namespace {

using namespace productiontest;

struct Row {
  const char* name;
  uint32_t type = 11;  // host controller type when produced (even: produced before)
  uint32_t cellGroup = 0;
  uint32_t scanLevel = 0;
  bool reserve = false;
  uint32_t diskType = 0;
  uint32_t partRate = 1000;
  bool popUp = false;
  uint32_t chips = 1;
  bool folder = false;  // PART1's folder copied onto the disk
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

Row Level(const char* name, uint32_t level, bool reserve = false) {
  Row r{name};
  r.scanLevel = level;
  r.reserve = reserve;
  return r;
}
Row Type(const char* name, uint32_t type, uint32_t group = 0, uint32_t level = 0) {
  Row r{name};
  r.type = type;
  r.cellGroup = group;
  r.scanLevel = level;
  return r;
}
Row DiskType(const char* name, uint32_t diskType, uint32_t partRate, bool folder = false) {
  Row r{name};
  r.type = 9;
  r.diskType = diskType;
  r.partRate = partRate;
  r.folder = folder;
  return r;
}

const Row kRows[] = {
    Level("Mode0", 0),
    Level("Mode0KeptTable", 0, true),
    Level("Mode1", 1),
    Level("Mode1KeptTable", 1, true),
    Level("Mode2EraseOnly", 2),
    Level("Mode3", 3),
    Level("Mode3KeptTable", 3, true),
    Level("Mode4", 4),
    Level("Mode5", 5),
    Level("Mode6", 6),
    Level("Mode6KeptTable", 6, true),
    Level("Mode7", 7),
    Level("Mode8", 8),
    Level("Mode9", 9),
    Level("Mode10", 10),
    Level("Mode11ScanOnly", 11),
    Level("Mode12", 12),
    Level("Mode12KeptTableSet", 12, true),
    Level("Mode13OldTable", 13),
    Type("Type1", 1),
    Type("Type2", 2),
    Type("Type3", 3),
    Type("Type4", 4),
    Type("Type5", 5),
    Type("Type6", 6),
    Type("Type7", 7),
    Type("Type8", 8),
    Type("Type9", 9),
    Type("Type10", 10),
    Type("Type12", 12),
    Type("Type1Group2", 1, 2),
    Type("Type3Group2", 3, 2),
    Type("Type5Group2Mode4", 5, 2, 4),
    Type("Type7Group5Mode5", 7, 5, 5),
    Type("Type9Group2Mode6", 9, 2, 6),
    Type("Type11Group2", 11, 2),
    Type("Type11Group5", 11, 5),
    Type("Type12Group5Mode3", 12, 5, 3),
    DiskType("Normal", 0, 500, true),
    DiskType("Encrypted", 1, 500),
    DiskType("Autorun", 2, 1000),
    DiskType("AutorunTwoAreas", 2, 500),
    DiskType("Boot", 3, 500),
    [] {
      Row r{"PopUp"};
      r.popUp = true;
      return r;
    }(),
    [] {
      Row r{"TwoChips", 11, 2};
      r.chips = 2;
      return r;
    }(),
};

class ProductionRow : public ::testing::TestWithParam<Row> {
 protected:
  void Settings(const Row& row) {
    p.Setting("USER_CONFIG", "SCAN_LEVEL", std::to_string(row.scanLevel));
    p.Setting("USER_CONFIG", "RESERVE_BAD_BLOCK_TABLE", row.reserve ? "1" : "0");
    p.Setting("USER_CONFIG", "DISK_TYPE", std::to_string(row.diskType));
    p.Setting("USER_CONFIG", "PART_RATE", std::to_string(row.partRate));
    p.Setting("USER_CONFIG", "POP_UP_DISK", row.popUp ? "1" : "0");
  }

  ProductionRig p;
  outside::Scratch scratch;
};

TEST_P(ProductionRow, IsProducedAndBootsItsOwnSystemArea) {
  const Row& row = GetParam();
  p.Setting("USER_CONFIG", "PART1_LABEL", "DUPLER");
  p.Setting("USER_CONFIG", "PART2_LABEL", "SECOND");
  p.Setting("USER_CONFIG", "PART2_FAT", "0");
  p.Setting("USER_CONFIG", "CD_LABEL", "DUPLERCD");
  p.Setting("USER_CONFIG", "PASS_WORD", "secret");
  p.Setting("USER_CONFIG", "CREATE_SN_TYPE", "0");
  // The page model of format mode 12: every page but the last two.
  std::string model(256, '\0');
  model[30] = model[31] = model[62] = model[63] = char(0xFF);
  std::ofstream(p.Rig().Root() + "TestModel.mod", std::ios::binary) << model;
  if (row.folder) {
    outside::WriteFile(scratch / "files" / "Welcome.txt", outside::Pattern(5000, 1));
    outside::WriteFile(scratch / "files" / "sub" / "DATA.BIN", outside::Pattern(70000, 2));
    p.Setting("USER_CONFIG", "PART1_FILE_CHECK", "1");
    p.Setting("USER_CONFIG", "PART1_FILE_PATH", (scratch / "files").string());
  }

  // A disk of an even type, or one whose table or system area a mode keeps,
  // is a disk produced before.
  const bool producedBefore = row.type % 2 == 0 || row.reserve || row.scanLevel == 13;
  const uint32_t rom = row.type % 2 ? row.type : row.type - 1;
  const int d = p.AddDisk(rom, row.cellGroup, row.chips, 7 + row.type);
  uint8_t tableChip = 0xFF;
  uint32_t tableBlock = 0xFFFFFFFF;
  if (producedBefore) {
    const int first = p.Detect(d);
    ASSERT_GE(first, 0);
    ASSERT_EQ(p.Run(first), 4000);
    p.flow->GetTableLocation(&tableChip, &tableBlock);
    p.Replug(d);
  }
  Settings(row);
  const int slot = p.Detect(d);
  ASSERT_GE(slot, 0) << "detected and ready";
  ASSERT_EQ(p.ports[slot].controllerType, producedBefore ? rom + 1 : rom);
  const uint64_t commandsBefore = p.Disk(d).Stats().commands;
  const auto writesBefore = p.Disk(d).Stats().perOpcode;

  p.Sink().Clear();
  const int result = p.Run(slot);
  std::string reported;
  for (const auto& m : p.Sink().Messages(WM_PORT_ERROR_TEXT)) reported += m.text + "; ";
  ASSERT_EQ(result, 4000) << reported;
  EXPECT_TRUE(reported.empty()) << reported;
  EXPECT_GT(p.Disk(d).Stats().commands, commandsBefore);
  const PortRecord produced = p.ports[slot];
  EXPECT_EQ(produced.hDevice, 0);
  EXPECT_EQ(p.Bench().IsPlugged(d), !row.popUp) << "removed after success when asked";
  p.Replug(d);

  if (row.scanLevel == 2 || row.scanLevel == 11) {
    // Scanned (and erased) only: no table, no code, no area was written.
    const auto now = p.Disk(d).Stats().perOpcode;
    for (int op : {0x2A, 0xBE, 0xB4, 0xC7, 0xCA, 0xBC, 0xBF})
      EXPECT_EQ(now[op], writesBefore[op]) << "opcode " << op;
    EXPECT_EQ(p.Disk(d).State(), emulator::ControllerState::kRom);
    return;
  }

  ASSERT_EQ(p.Disk(d).State(), emulator::ControllerState::kProdFlash) << "boots from the flash";
  const emulator::DiskDiagnostics diag = p.Disk(d).Diagnostics();
  EXPECT_EQ(diag.noBadBlockTable, 0u);
  EXPECT_EQ(diag.capacityOverReported, 0u);
  EXPECT_EQ(diag.areasPastCapacity, 0u);
  EXPECT_EQ(diag.logicalOverruns, 0u);
  EXPECT_EQ(diag.thirdCountMismatches, 0u);
  EXPECT_EQ(diag.unknownReadOnlyMarks, 0u);
  CheckAreas(p.Disk(d), AreasOf(row.diskType, row.partRate), scratch);
  if (row.folder) {
    const std::string image = p.Disk(d).ExportArea(0);
    const auto out = scratch / "copied";
    std::filesystem::create_directories(out);
    const std::string at = image + "@@" + std::to_string(VolumeStart(image, scratch) * 512);
    const auto copy =
        outside::Exec("mcopy -s -n -i " + outside::Q(at) + " '::*' " + outside::Q(out), scratch);
    ASSERT_EQ(copy.rc, 0) << copy.out;
    EXPECT_EQ(outside::Tree(out), outside::Tree(scratch / "files"));
  }

  uint8_t readOnly[4] = {0, 0, 0, 0};
  if (row.diskType == 1 || row.diskType == 3) readOnly[0] = 8;
  if (row.diskType == 3 && row.partRate != 1000) readOnly[1] = 8;
  if (row.diskType == 2) readOnly[0] = row.partRate == 1000 ? 0xB2 : 8;
  {
    COpDisk_PB reader;
    const auto h = reader.OpenDrive(static_cast<int8_t>(p.Bench().LetterOf(d)));
    CheckTableReadBack(h, p.producedCode, readOnly);
    reader.CloseDrive(h);
  }

  const int again = p.Detect(d);
  ASSERT_GE(again, 0);
  CheckDetectedAgain(p.ports[again], produced, *p.flow);
  // Modes 0, 1 and 6 keep the table they reloaded, mode 13 the one it found
  // through the boot record; mode 3 builds it anew, and so do the modes whose
  // scan reloads none.
  const bool kept = row.reserve && (row.scanLevel == 0 || row.scanLevel == 1 || row.scanLevel == 6);
  if (kept || row.scanLevel == 13) {
    EXPECT_EQ(p.ports[again].badTableChip, tableChip) << "the table stays where it was";
    EXPECT_EQ(p.ports[again].badTableBlock, tableBlock);
  }
}

// What detection reads back of a production steers the next one: a disk
// produced with a sector map (one sector position of every page fails) is
// produced again keeping its table, its sector map and, with CREATE_SN_TYPE 3,
// its serial number.
TEST(ProductionRoundTrip, TheNextProductionKeepsWhatTheDiskHolds) {
  ProductionRig p;
  p.Setting("USER_CONFIG", "SCAN_LEVEL", "4");
  emulator::DiskConfig c = p.DiskConfig(9, 0);
  c.errors.weakSectorPositions = {3};
  const int d = p.AddDisk(c);
  int slot = p.Detect(d);
  ASSERT_GE(slot, 0);
  ASSERT_EQ(p.Run(slot), 4000);
  const PortRecord first = p.ports[slot];
  EXPECT_EQ(first.sectorMapUsed, 1);
  uint8_t tableChip = 0;
  uint32_t tableBlock = 0;
  p.flow->GetTableLocation(&tableChip, &tableBlock);
  p.Replug(d);

  p.Setting("USER_CONFIG", "SCAN_LEVEL", "0");
  p.Setting("USER_CONFIG", "RESERVE_BAD_BLOCK_TABLE", "1");
  p.Setting("USER_CONFIG", "CREATE_SN_TYPE", "3");
  slot = p.Detect(d);
  ASSERT_GE(slot, 0);
  CheckDetectedAgain(p.ports[slot], first, *p.flow);
  EXPECT_EQ(p.ports[slot].devSectorMap, 1);
  ASSERT_EQ(p.Run(slot), 4000);
  const PortRecord second = p.ports[slot];
  EXPECT_EQ(second.sectorsPerPage, first.sectorsPerPage) << "the device's sector map kept";
  p.Replug(d);
  ASSERT_EQ(p.Disk(d).State(), emulator::ControllerState::kProdFlash);

  slot = p.Detect(d);
  ASSERT_GE(slot, 0);
  CheckDetectedAgain(p.ports[slot], second, *p.flow);
  EXPECT_EQ(std::string(p.ports[slot].usbSerial, 16), std::string(first.usbSerial, 16))
      << "the disk keeps its serial";
  EXPECT_EQ(p.ports[slot].badTableChip, tableChip);
  EXPECT_EQ(p.ports[slot].badTableBlock, tableBlock);
  EXPECT_EQ(p.ports[slot].lastScanMode, -3) << "quick format keeping the table";
}

INSTANTIATE_TEST_SUITE_P(Rows, ProductionRow, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
