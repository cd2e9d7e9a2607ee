// Whole first-family productions through CBusinessLogic::RunNonPB on emulated
// KR3301 and KR3302 disks: the configuration flow on a disk that keeps its
// table, the areas of every disk type written, and the disk checked by the
// outside tools after a re-plug; a produced disk produced again through its
// kept table.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "control/businesslogic.h"
#include "control/liveworkers.h"
#include "device/portmessages.h"
#include "emulator/benchdisks.h"
#include "emulator/virtualdisk.h"
#include "firstfamily/cfgimage.h"
#include "platform/guid.h"
#include "platform/paths.h"
#include "platform/tests/outsidetools.h"
#include "tests/production_checks.h"
#include "tests/production_rig.h"

namespace {

namespace fs = std::filesystem;
using emulator::Fault;
using productiontest::AreaKind;
using productiontest::AreaWant;
using productiontest::ProductionRig;

class FirstFamilyRuns : public ::testing::Test {
 protected:
  FirstFamilyRuns() {
    rig.Setting("USER_CONFIG", "SCAN_LEVEL", "0");
    rig.Setting("USER_CONFIG", "RESERVE_BAD_BLOCK_TABLE", "1");
    rig.Setting("USER_CONFIG", "CREATE_SN_TYPE", "1");
    rig.Setting("USER_CONFIG", "USB_SN_FIXED", "FIRSTFAMILY00026");
    CBusinessLogic::SetMainWindow(&rig.Sink());
  }
  ~FirstFamilyRuns() override { CBusinessLogic::SetMainWindow(nullptr); }

  // One first-family run of the slot on a production object of its own, as
  // a worker makes it; the result the window received.
  int32_t Run(int slot) {
    logic = std::make_unique<CBusinessLogic>();
    const size_t before = Results().size();
    logic->RunNonPB(&rig.ports[slot]);
    const std::vector<int32_t> after = Results();
    EXPECT_EQ(after.size(), before + 1) << "one result a run";
    return after.empty() ? 0 : after.back();
  }
  std::vector<int32_t> Results() {
    std::vector<int32_t> out;
    for (const RecordedPortMessage& m : rig.Sink().Messages())
      if (m.msg == WM_PORT_RESULT) out.push_back(m.result);
    return out;
  }

  ProductionRig rig;
  std::unique_ptr<CBusinessLogic> logic;
  outside::Scratch scratch;
};

// One disk's areas as the outside tools read them after a re-plug.
struct AreaCheck {
  AreaKind kind = AreaKind::kNone;
  const char* label = "";
  const char* files = "";  // the user folder copied there ("" none)
};

struct RunCase {
  const char* name;
  uint32_t type;  // controller type of the fresh disk: 1 (KR3301) or 3 (KR3302)
  uint32_t diskType, partRate, rebootType;
  int iso;  // disk type 2: 1 a Joliet image labelled by CD_LABEL, 2 an El Torito one
  std::vector<AreaCheck> areas;
};

std::vector<RunCase> Cases() {
  std::vector<RunCase> out;
  for (uint32_t type : {1u, 3u}) {
    out.push_back({"normal", type, 0, 1000, 0, 0, {{AreaKind::kFat, "DUPLER", "FILES1"}}});
    // PART_RATE 0: the one area takes the second entry's file system, label and folder.
    out.push_back({"normal0", type, 0, 0, 0, 0, {{AreaKind::kFat, "SECOND", "FILES2"}}});
    out.push_back({"normal500",
                   type,
                   0,
                   500,
                   0,
                   0,
                   {{AreaKind::kFat, "DUPLER", "FILES1"}, {AreaKind::kFat, "SECOND", "FILES2"}}});
    out.push_back({"encrypted",
                   type,
                   1,
                   500,
                   0,
                   0,
                   {{AreaKind::kTool},
                    {AreaKind::kFat, "SECOND", "FILES2"},
                    {AreaKind::kFat, "DUPLER", "FILES1"}}});
    out.push_back({"autorun",
                   type,
                   2,
                   1000,
                   0,
                   1,
                   {{AreaKind::kCdrom, "ABC"}, {AreaKind::kFat, "DUPLER", "FILES1"}}});
    out.push_back({"eltorito",
                   type,
                   2,
                   1000,
                   0,
                   2,
                   {{AreaKind::kCdrom}, {AreaKind::kFat, "DUPLER", "FILES1"}}});
    out.push_back({"zip", type, 3, 1000, 0, 0, {{AreaKind::kBoot, "DUPLER", "FILES1"}}});
    out.push_back({"hdd", type, 3, 1000, 1, 0, {{AreaKind::kBoot, "DUPLER", "FILES1"}}});
  }
  return out;
}

class FirstFamilyDisks : public FirstFamilyRuns {
 protected:
  FirstFamilyDisks() {
    const fs::path root = rig.Rig().Root();
    outside::WriteFile(root / "FILES1" / "Welcome.txt", outside::Pattern(5000, 1));
    outside::WriteFile(root / "FILES1" / "drivers" / "SETUP.INF", outside::Pattern(300, 2));
    outside::WriteFile(root / "FILES2" / "DATA.BIN", outside::Pattern(70000, 3));
    rig.Setting("USER_CONFIG", "PART1_FILE_CHECK", "1");
    rig.Setting("USER_CONFIG", "PART1_FILE_PATH", "FILES1");
    rig.Setting("USER_CONFIG", "PART2_LABEL", "SECOND");
    rig.Setting("USER_CONFIG", "PART2_FILE_CHECK", "1");
    rig.Setting("USER_CONFIG", "PART2_FILE_PATH", "FILES2");
  }

  // An El Torito image: its boot record at ISO sector 17, Joliet after it.
  fs::path MakeElToritoIso() {
    const fs::path tree = scratch / "eltorito";
    outside::WriteFile(tree / "boot.img", outside::Pattern(2048, 9));
    outside::WriteFile(tree / "README.TXT", outside::Pattern(3000, 10));
    const fs::path iso = fs::path(rig.Rig().Root()) / "AUTORUN" / "BOOT.ISO";
    const auto made = outside::Exec(
        "xorriso -as mkisofs -quiet -J -V BOOTCD -b boot.img "
        "-no-emul-boot -o " +
            outside::Q(iso) + " " + outside::Q(tree),
        scratch);
    EXPECT_EQ(made.rc, 0) << made.out;
    return iso;
  }

  // The FAT volume of an exported area: fsck.fat clean, its label, and the
  // files mcopy takes out of it, byte for byte.
  void CheckFat(const fs::path& image, const AreaCheck& want,
                const std::vector<std::string>& extra) {
    const std::string listing = productiontest::CheckFatVolume(image, scratch);
    if (*want.label) {
      EXPECT_NE(listing.find("Volume in drive : is " + std::string(want.label)), std::string::npos)
          << listing;
    }
    const uint64_t start = productiontest::VolumeStart(image, scratch);
    const std::string at = outside::Q(image.string() + "@@" + std::to_string(start * 512));
    const fs::path out = scratch / ("out" + std::to_string(++outs));
    fs::create_directories(out);
    ASSERT_EQ(outside::Exec("mcopy -s -n -i " + at + " '::*' " + outside::Q(out), scratch).rc, 0);
    auto got = outside::Tree(out);
    const fs::path root = rig.Rig().Root();
    for (const std::string& file : extra) {
      const fs::path source = root / file;
      const std::string name = source.filename().string();
      ASSERT_TRUE(got.count(name)) << name << " on " << image;
      EXPECT_EQ(got[name], outside::ReadFile(source)) << name;
      got.erase(name);
    }
    if (*want.files) {
      EXPECT_EQ(got, outside::Tree(root / want.files)) << image;
    } else {
      EXPECT_TRUE(got.empty()) << image;
    }
  }

  int outs = 0;
};

TEST_F(FirstFamilyDisks, EveryDiskTypeIsProducedOnAKeptTableAndPassesTheOutsideTools) {
  for (const RunCase& c : Cases()) {
    SCOPED_TRACE(std::string(c.name) + " on type " + std::to_string(c.type));
    rig.Setting("USER_CONFIG", "DISK_TYPE", std::to_string(c.diskType));
    rig.Setting("USER_CONFIG", "PART_RATE", std::to_string(c.partRate));
    rig.Setting("USER_CONFIG", "REBOOT_TYPE", std::to_string(c.rebootType));
    rig.Setting("USER_CONFIG", "CD_LABEL", c.iso == 1 ? "ABC" : "");
    fs::path iso = fs::path(rig.Rig().Root()) / "AUTORUN" / "DUPLER.ISO";
    if (c.iso == 2) iso = MakeElToritoIso();
    rig.Setting("USER_CONFIG", "ISO_FILE",
                c.iso == 2 ? "AUTORUN\\BOOT.ISO" : "AUTORUN\\DUPLER.ISO");

    const int d = rig.AddDisk(c.type, 0, 1, 7 + c.type);
    const int slot = rig.Detect(d);
    ASSERT_GE(slot, 0);
    ASSERT_EQ(Run(slot), 4000);
    EXPECT_EQ(rig.ports[slot].hDevice, 0);
    rig.Replug(d);
    emulator::VirtualDisk& disk = rig.Disk(d);
    EXPECT_EQ(disk.State(), emulator::ControllerState::kProdFlash);

    for (size_t i = 0; i < c.areas.size(); ++i) {
      SCOPED_TRACE("area " + std::to_string(i));
      const AreaCheck& want = c.areas[i];
      ASSERT_GT(disk.AreaSectors(int(i)), 0u);
      const fs::path image = disk.ExportArea(int(i));
      ASSERT_FALSE(image.empty());
      switch (want.kind) {
        case AreaKind::kCdrom: {
          const std::vector<uint8_t> source = outside::ReadFile(iso);
          std::vector<uint8_t> written = outside::ReadFile(image);
          ASSERT_GE(written.size(), source.size());
          written.resize(source.size());
          if (c.iso == 1) {
            // The Joliet descriptor at ISO sector 17 names the volume "ABC":
            // big-endian UCS-2, blank-padded to its 32 bytes.
            ASSERT_EQ(written[0x8800], 2);
            std::vector<uint8_t> name(32);
            for (size_t k = 0; k < 16; ++k) name[2 * k + 1] = k < 3 ? uint8_t('A' + k) : ' ';
            EXPECT_EQ(std::vector<uint8_t>(written.begin() + 0x8828, written.begin() + 0x8848),
                      name);
            const auto listed = outside::Exec("isoinfo -J -l -i " + outside::Q(image), scratch);
            EXPECT_EQ(listed.rc, 0) << listed.out;
            // Nothing else of the image changed.
            for (size_t b = 0x8828; b < 0x8848; ++b) written[b] = source[b];
          } else {
            const auto info = outside::Exec(
                "xorriso -indev " + outside::Q(image) + " -report_el_torito plain", scratch);
            EXPECT_NE(info.out.find("El Torito boot img :   1  BIOS  y   none"), std::string::npos)
                << info.out;
          }
          EXPECT_TRUE(written == source) << "the image as it was, but for its Joliet name";
          break;
        }
        case AreaKind::kTool:
          CheckFat(image, want, {"ENCRYPT/PASSWORD.EXE"});
          break;
        case AreaKind::kBoot:
          EXPECT_EQ(productiontest::VolumeStart(image, scratch), c.rebootType == 1 ? 63u : 32u);
          CheckFat(image, want, {"CFG/BOOT/IO.SYS", "CFG/BOOT/COMMAND.COM", "CFG/BOOT/MSDOS.SYS"});
          break;
        default:
          CheckFat(image, want, {});
          break;
      }
    }
    rig.Discard(d);
  }
}

// A produced disk, re-plugged, is detected as production firmware of its
// controller (type 4 or 2) and produced again through the table it keeps:
// the run restarts a type-4 disk and reads its table back before the flow,
// every stored unit the flow needs is read back, and the zone tables it
// stores again list no page of the disk's bad blocks.
TEST_F(FirstFamilyRuns, AProducedDiskIsProducedAgainThroughItsKeptTable) {
  for (uint32_t type : {3u, 1u}) {
    SCOPED_TRACE("type " + std::to_string(type));
    emulator::DiskConfig config = rig.DiskConfig(type, 0, 1, 11);
    const std::vector<uint32_t> bad = {5, 37, 120, 200};
    config.errors.factoryBadBlocks = bad;
    const int d = rig.AddDisk(config);
    int slot = rig.Detect(d);
    ASSERT_GE(slot, 0);
    ASSERT_EQ(Run(slot), 4000);
    rig.Replug(d);
    slot = rig.Detect(d);
    ASSERT_GE(slot, 0);
    EXPECT_EQ(rig.ports[slot].controllerType, type + 1);

    emulator::VirtualDisk& disk = rig.Disk(d);
    const emulator::DiskStats before = disk.Stats();
    const emulator::FirstFamilyStats unitsBefore = disk.FirstFamily();
    ASSERT_EQ(Run(slot), 4000);
    const emulator::DiskStats after = disk.Stats();
    const emulator::FirstFamilyStats unitsAfter = disk.FirstFamily();
    if (type == 3) {
      EXPECT_GT(after.perOpcode[0xA4], before.perOpcode[0xA4]);
      EXPECT_GT(after.perOpcode[0xA3], before.perOpcode[0xA3]);
    }
    // The scan directory and the scan data it names.
    for (uint32_t tag : {0xEEEEEEEEu, 0xFFFFFFFFu}) {
      const uint64_t was = unitsBefore.unitReads.count(tag) ? unitsBefore.unitReads.at(tag) : 0;
      ASSERT_TRUE(unitsAfter.unitReads.count(tag)) << std::hex << tag;
      EXPECT_GT(unitsAfter.unitReads.at(tag), was) << std::hex << tag;
    }
    EXPECT_EQ(after.checkConditions, before.checkConditions) << "nothing refused";

    const uint32_t pages = config.pagesPerBlock;
    const auto tables = disk.StoredUnits(0xAAAAAAAAu);
    ASSERT_FALSE(tables.empty());
    for (const auto& [where, unit] : tables) {
      for (uint32_t i = 0; i < 401; ++i) {
        const uint32_t page = uint32_t(unit[3 * i]) << 16 | unit[3 * i + 1] << 8 | unit[3 * i + 2];
        EXPECT_EQ(std::count(bad.begin(), bad.end(), page / pages), 0) << "entry " << i;
      }
      const uint32_t listed = uint32_t(unit[2187]) << 8 | unit[2188];
      for (uint32_t i = 0; i < listed; ++i) {
        const uint32_t block = uint32_t(unit[2189 + 2 * i]) << 8 | unit[2190 + 2 * i];
        EXPECT_EQ(std::count(bad.begin(), bad.end(), block), 0) << "good block " << i;
      }
    }
    rig.Replug(d);
    productiontest::CheckAreas(disk, productiontest::AreasOf(0, 1000), scratch);
    rig.Discard(d);
  }
}

// An erase-only run (SCAN_LEVEL 2) ends after the level pass: no code image
// is loaded, no area written, and the disk is ejected.
TEST_F(FirstFamilyRuns, AnEraseOnlyRunEjectsTheDiskAfterItsLevels) {
  rig.Setting("USER_CONFIG", "SCAN_LEVEL", "2");
  for (uint32_t type : {1u, 3u}) {
    SCOPED_TRACE("type " + std::to_string(type));
    const int d = rig.AddDisk(type, 0, 1, 3);
    const int slot = rig.Detect(d);
    ASSERT_GE(slot, 0);
    const emulator::DiskStats before = rig.Disk(d).Stats();
    EXPECT_EQ(Run(slot), 4000);
    const emulator::DiskStats after = rig.Disk(d).Stats();
    EXPECT_EQ(after.perOpcode[0x1B] - before.perOpcode[0x1B], 1u);
    for (int op : {0xBE, 0xBC, 0xBF, 0xE0, 0xB4})
      EXPECT_EQ(after.perOpcode[op], before.perOpcode[op]) << std::hex << op;
    EXPECT_EQ(rig.Disk(d).State(), emulator::ControllerState::kScan) << "the scan image only";
    EXPECT_EQ(rig.ports[slot].hDevice, 0);
    rig.Discard(d);
  }
}

// This family has no scan of its own: a fresh disk that keeps no table
// cannot be produced.
TEST_F(FirstFamilyRuns, AFreshDiskWithoutAKeptTableEndsWith4005) {
  rig.Setting("USER_CONFIG", "RESERVE_BAD_BLOCK_TABLE", "0");
  for (uint32_t type : {1u, 3u}) {
    SCOPED_TRACE("type " + std::to_string(type));
    const int d = rig.AddDisk(type, 0, 1, 3);
    const int slot = rig.Detect(d);
    ASSERT_GE(slot, 0);
    EXPECT_EQ(Run(slot), 4005);
    EXPECT_EQ(rig.ports[slot].hDevice, 0);
    EXPECT_EQ(rig.Bench().Disks().OpenCount(), 0u);
    rig.Discard(d);
  }
}

// The fault sweep: a keep-table run fails its 1st, 2nd, ... last device
// command in turn, and separately the disk vanishes at each. Every run ends
// with a failure result and nothing left open, and the disk beside it is
// never written. Where the flow does not examine a command's outcome by
// design the run may succeed, and the disk is then produced, as its boot
// after a re-plug shows: the single commands of a RAM download whose RAM
// already holds the image (its read-back compare decides), the
// identification read after the start, and 0xBA, whose failure reads as "no
// configuration found", what a fresh disk answers anyway.
// The commands of the sweep that a pass tries. The plain and the ASan passes
// try every one; under ThreadSanitizer a run is some twenty times slower, so
// that pass takes a representative part: the first and last sixteen commands
// (where the run opens and ends the disk) and every eighth between.
static bool SweepTakes(uint32_t n, uint32_t commands) {
#if defined(__SANITIZE_THREAD__)
  return n <= 16 || n + 16 > commands || n % 8 == 0;
#else
  (void)n;
  (void)commands;
  return true;
#endif
}

TEST_F(FirstFamilyRuns, EveryCommandOfAKeptTableRunFailsOrVanishesInTurn) {
  const int bystander = rig.AddDisk(9, 0, 1, 99);
  ASSERT_GE(rig.Detect(bystander), 0);
  const emulator::DiskStats quiet = rig.Disk(bystander).Stats();
  for (uint32_t type : {3u, 1u}) {
    SCOPED_TRACE("type " + std::to_string(type));
    int d = rig.AddDisk(type, 0, 1, 5);
    int slot = rig.Detect(d);
    ASSERT_GE(slot, 0);
    const uint64_t before = rig.Disk(d).Stats().commands;
    ASSERT_EQ(Run(slot), 4000);
    const uint64_t commands = rig.Disk(d).Stats().commands - before;
    rig.Discard(d);
    ASSERT_GT(commands, 100u);
    for (Fault::Kind kind : {Fault::Kind::kFail, Fault::Kind::kVanish}) {
      for (uint32_t n = 1; n <= commands; ++n) {
        if (!SweepTakes(n, static_cast<uint32_t>(commands))) continue;
        SCOPED_TRACE(std::string(kind == Fault::Kind::kFail ? "command " : "vanishing at ") +
                     std::to_string(n));
        d = rig.AddDisk(type, 0, 1, 5);
        slot = rig.Detect(d);
        ASSERT_GE(slot, 0);
        Fault f;
        f.kind = kind;
        f.nth = n;
        rig.Disk(d).InjectFault(f);
        const int32_t result = Run(slot);
        EXPECT_EQ(rig.ports[slot].hDevice, 0);
        EXPECT_EQ(rig.Bench().Disks().OpenCount(), 0u);
        if (result == 4000) {
          rig.Disk(d).ClearFaults();
          rig.Replug(d);
          EXPECT_EQ(rig.Disk(d).State(), emulator::ControllerState::kProdFlash)
              << "a success that is none";
          EXPECT_GT(rig.Disk(d).AreaSectors(0), 0u);
        }
        rig.Discard(d);
      }
    }
  }
  const emulator::DiskStats after = rig.Disk(bystander).Stats();
  EXPECT_EQ(after.bytesOut, quiet.bytesOut) << "nothing written to the disk beside";
  EXPECT_EQ(after.perOpcode[0xB0], quiet.perOpcode[0xB0]) << "nor erased";
}

// Each step of the flow and of the disk writing, made to fail by its first
// device command (or by what it reads), ends the run with its own code.
TEST_F(FirstFamilyRuns, EachFailingStepEndsWithItsCode) {
  // The page of the first zone table a clean run on this disk stores.
  uint32_t zoneTable = 0;
  {
    const int d = rig.AddDisk(3, 0, 1, 21);
    const int slot = rig.Detect(d);
    ASSERT_GE(slot, 0);
    ASSERT_EQ(Run(slot), 4000);
    const auto tables = rig.Disk(d).StoredUnits(0xAAAAAAAAu);
    ASSERT_FALSE(tables.empty());
    zoneTable = uint32_t(tables[0].first >> 32) << 24 | uint32_t(tables[0].first);
    rig.Discard(d);
  }
  struct Row {
    const char* step;
    uint32_t type;
    int opcode;
    int64_t address;
    const char* key;  // a setting changed for the row
    const char* value;
    int32_t code;
  };
  const Row rows[] = {
      {"scan image missing", 3, -1, -1, "SCAN_FILE", "MISSING.BIN", 4001},
      {"download read back", 3, 0xA3, -1, nullptr, nullptr, 4002},
      {"device mode", 3, 0xEC, -1, nullptr, nullptr, 4003},
      {"scan step", 3, 0xB7, -1, nullptr, nullptr, 4005},
      {"scan step", 1, 0xB7, -1, nullptr, nullptr, 4005},
      {"code image missing", 3, -1, -1, "CODE_FILE", "MISSING.BIN", 4001},
      {"good-block map", 3, 0xE0, -1, nullptr, nullptr, 4101},
      {"configuration written", 3, 0xB4, -1, nullptr, nullptr, 4021},
      {"configuration written", 1, 0xB4, -1, nullptr, nullptr, 4021},
      {"zone tables", 3, 0xE0, zoneTable, nullptr, nullptr, 4102},
      {"area offset", 3, 0xBC, -1, nullptr, nullptr, 5001},
      {"area shown", 1, 0xBF, -1, nullptr, nullptr, 5002},
      {"file system", 3, 0xBE, -1, nullptr, nullptr, 5003},
      {"file system read back", 1, 0x28, -1, nullptr, nullptr, 5003},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.step) + " on type " + std::to_string(row.type));
    if (row.key) rig.Setting("USER_CONFIG", row.key, row.value);
    const int d = rig.AddDisk(row.type, 0, 1, 21);
    const int slot = rig.Detect(d);
    ASSERT_GE(slot, 0);
    if (row.opcode >= 0) {
      Fault f;
      f.opcode = row.opcode;
      f.address = row.address;
      f.nth = 1;
      rig.Disk(d).InjectFault(f);
    }
    EXPECT_EQ(Run(slot), row.code);
    EXPECT_EQ(rig.ports[slot].hDevice, 0);
    EXPECT_EQ(rig.Bench().Disks().OpenCount(), 0u);
    rig.Discard(d);
    rig.DefaultSettings();
    rig.Setting("USER_CONFIG", "RESERVE_BAD_BLOCK_TABLE", "1");
  }
}

// The bad-block table log that cannot be written (a file where its folder
// goes) fails the run with 4012 when SAVE_BADBLKTABLE asks for it.
TEST_F(FirstFamilyRuns, AnUnwritableTableLogEndsWith4012) {
  rig.Setting("USER_CONFIG", "SAVE_BADBLKTABLE", "1");
  outside::WriteFile(fs::path(rig.Rig().Root()) / "LOG", {1});
  const int d = rig.AddDisk(3, 0, 1, 21);
  const int slot = rig.Detect(d);
  ASSERT_GE(slot, 0);
  EXPECT_EQ(Run(slot), 4012);
}

// What an area needs from the program folder or the settings is gone by the
// time the run writes it: a boot disk without IO.SYS fails with 5006, an
// autorun disk whose ISO was cut short with 5004, a disk whose user folder
// went with 5003 (its files are never silently left out); a tool disk
// without PASSWORD.EXE is made without it.
TEST_F(FirstFamilyDisks, MissingFilesFailTheirAreasButThePasswordProgram) {
  const fs::path root = rig.Rig().Root();
  const struct {
    const char* name;
    uint32_t diskType;
    std::function<void()> take;
    int32_t code;
  } rows[] = {
      {"IO.SYS", 3, [&] { fs::remove(root / "CFG" / "BOOT" / "IO.SYS"); }, 5006},
      {"ISO", 2, [&] { fs::resize_file(root / "AUTORUN" / "DUPLER.ISO", 40 * 2048); }, 5004},
      {"PASSWORD.EXE", 1, [&] { fs::remove(root / "ENCRYPT" / "PASSWORD.EXE"); }, 4000},
      {"user folder", 0, [&] { fs::remove_all(root / "FILES1"); }, 5003},
  };
  rig.Setting("USER_CONFIG", "PART_RATE", "500");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    rig.Setting("USER_CONFIG", "DISK_TYPE", std::to_string(row.diskType));
    const int d = rig.AddDisk(3, 0, 1, 5);
    const int slot = rig.Detect(d);
    ASSERT_GE(slot, 0);
    row.take();
    EXPECT_EQ(Run(slot), row.code);
    EXPECT_EQ(rig.ports[slot].hDevice, 0);
    if (row.code == 4000) {
      rig.Replug(d);
      const fs::path tool = rig.Disk(d).ExportArea(0);
      const std::string listing = productiontest::CheckFatVolume(tool, scratch);
      EXPECT_EQ(listing.find("PASSWORD"), std::string::npos) << listing;
    }
    rig.Discard(d);
  }
}

// The window that stops the run at its n-th message, as the Stop button
// does: the worker's handle is closed under it.
class StoppingWindow : public PortMessageSink {
 public:
  StoppingWindow(PortRecord* record, emulator::VirtualDisk& disk, int n)
      : record_(record), disk_(disk), n_(n) {}
  intptr_t Send(uint32_t msg, uintptr_t wParam, intptr_t lParam) override {
    seen.Send(msg, wParam, lParam);
    if (msg != WM_PORT_RESULT && ++count_ == n_) {
      EXPECT_TRUE(LiveWorkers::CloseHandle(record_));
      servedAtStop = disk_.Stats().commands;
    }
    return 0;
  }
  RecordingPortSink seen;
  uint64_t servedAtStop = 0;

 private:
  PortRecord* record_;
  emulator::VirtualDisk& disk_;
  int n_, count_ = 0;
};

// Stop at each message a run sends: the run ends with a failure, its disk
// serves no further command, and nothing stays open.
TEST_F(FirstFamilyRuns, StopDuringARunEndsItWithAFailure) {
  int messages = 0;
  {
    const int d = rig.AddDisk(3, 0, 1, 8);
    const int slot = rig.Detect(d);
    ASSERT_GE(slot, 0);
    const size_t before = rig.Sink().Messages().size();
    ASSERT_EQ(Run(slot), 4000);
    messages = int(rig.Sink().Messages().size() - before) - 1;
    rig.Discard(d);
  }
  ASSERT_GT(messages, 0);
  for (int n = 1; n <= messages; ++n) {
    SCOPED_TRACE("stopped at message " + std::to_string(n));
    const int d = rig.AddDisk(3, 0, 1, 8);
    const int slot = rig.Detect(d);
    ASSERT_GE(slot, 0);
    PortRecord* r = &rig.ports[slot];
    StoppingWindow window(r, rig.Disk(d), n);
    CBusinessLogic::SetMainWindow(&window);
    LiveWorkers::Started(r);
    logic = std::make_unique<CBusinessLogic>();
    logic->RunNonPB(r);
    LiveWorkers::Ended(r);
    CBusinessLogic::SetMainWindow(&rig.Sink());
    int32_t result = 0;
    for (const RecordedPortMessage& m : window.seen.Messages())
      if (m.msg == WM_PORT_RESULT) result = m.result;
    EXPECT_NE(result, 4000);
    EXPECT_NE(result, 0);
    EXPECT_EQ(r->hDevice, 0);
    EXPECT_EQ(rig.Disk(d).Stats().commands, window.servedAtStop) << "nothing after the stop";
    EXPECT_EQ(rig.Bench().Disks().OpenCount(), 0u);
    rig.Discard(d);
  }
}

class NoGuids : public platform::Guid {
 public:
  NoGuids() { platform::SetGuid(this); }
  ~NoGuids() override { platform::SetGuid(nullptr); }
  bool Create(uint8_t (&)[16]) override { return false; }
};

// The steps that fail without a device command: the configuration head
// without its random GUIDs (4011); a flash of 16 pages a block, which no
// configuration image fits (4004); an ISO larger than the disk, which no area
// map holds (4017).
TEST_F(FirstFamilyRuns, StepsFailingOnWhatTheyAreGivenEndWithTheirCodes) {
  {
    SCOPED_TRACE("no GUIDs");
    const int d = rig.AddDisk(3, 0, 1, 4);
    const int slot = rig.Detect(d);
    ASSERT_GE(slot, 0);
    NoGuids none;
    EXPECT_EQ(Run(slot), 4011);
    rig.Discard(d);
  }
  {
    SCOPED_TRACE("16 pages a block");
    rig.Rig().FlashDatabase(std::string(productiontest::Database()) +
                            "[SLC16]\nFLASH_ID=ECF10015\nECC_MODE=2\nSECTOR_OF_PAGE=4\n"
                            "PAGE_OF_BLOCK=16\nREAL_PAGE_OF_BLOCK=16\nBLOCK_OF_CHIPS=512\n"
                            "CYCLETIME=11\nFC_CYCLE=12\nCELL_TYPE=1\nTYPE=0\nGTYPE=0\n");
    emulator::DiskConfig c = rig.DiskConfig(3, 0, 1, 4);
    c.flashId = {0xEC, 0xF1, 0x00, 0x15};
    c.pagesPerBlock = 16;
    c.blocksPerChip = 512;
    const int d = rig.AddDisk(c);
    const int slot = rig.Detect(d);
    ASSERT_GE(slot, 0);
    EXPECT_EQ(Run(slot), 4004);
    rig.Discard(d);
    rig.Rig().FlashDatabase(productiontest::Database());
  }
  {
    SCOPED_TRACE("ISO larger than the disk");
    rig.Setting("USER_CONFIG", "DISK_TYPE", "2");
    fs::resize_file(fs::path(rig.Rig().Root()) / "AUTORUN" / "DUPLER.ISO", 64ull << 20);
    const int d = rig.AddDisk(3, 0, 1, 4);
    const int slot = rig.Detect(d);
    ASSERT_GE(slot, 0);
    EXPECT_EQ(Run(slot), 4017);
    rig.Discard(d);
  }
}

// What a second-family run left in the slot's chip fields does not reach the
// table: the flow starts with them cleared.
TEST_F(FirstFamilyRuns, ASlotsEarlierChipFieldsDoNotReachTheTable) {
  const int d = rig.AddDisk(3, 0, 1, 4);
  const int slot = rig.Detect(d);
  ASSERT_GE(slot, 0);
  PortRecord& r = rig.ports[slot];
  for (int i = 0; i < 5; ++i) {
    r.chipFirstRun[i] = uint8_t(10 + i);
    r.chipUsableBlocks[i] = uint16_t(1000 + i);
  }
  ASSERT_EQ(Run(slot), 4000);
  rig.Replug(d);
  CCfgImage reader;
  const auto h = reader.OpenDrive(static_cast<int8_t>(rig.Bench().LetterOf(d)));
  std::vector<uint8_t> ram(3 * 512);
  ASSERT_EQ(reader.ReadDeviceMemory(h, ram.data(), 3, 561), 1);
  reader.CloseDrive(h);
  const uint8_t* t = ram.data() + 11;
  EXPECT_EQ(std::vector<uint8_t>(t + 129, t + 144), std::vector<uint8_t>(15, 0));
}

// POP_UP_DISK: 0xF0 with 1 before the disk is closed, then the system takes
// the disk out.
TEST_F(FirstFamilyRuns, APoppedUpDiskIsPreparedAndTakenOut) {
  rig.Setting("USER_CONFIG", "POP_UP_DISK", "1");
  const int d = rig.AddDisk(3, 0, 1, 6);
  const int slot = rig.Detect(d);
  ASSERT_GE(slot, 0);
  const uint64_t f0 = rig.Disk(d).Stats().perOpcode[0xF0];
  EXPECT_EQ(Run(slot), 4000);
  EXPECT_EQ(rig.Disk(d).Stats().perOpcode[0xF0], f0 + 1);
  EXPECT_FALSE(rig.Bench().IsPlugged(d));
  EXPECT_EQ(rig.Bench().Disks().OpenCount(), 0u);
}

}  // namespace
