// Whole first-family productions through CBusinessLogic::RunNonPB on emulated
// KR3301 and KR3302 disks: the configuration flow on a disk that keeps its
// table, the areas of every disk type written, and the disk checked by the
// outside tools after a re-plug; a produced disk produced again through its
// kept table.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "control/businesslogic.h"
#include "device/portmessages.h"
#include "emulator/virtualdisk.h"
#include "platform/paths.h"
#include "platform/tests/outsidetools.h"
#include "tests/production_checks.h"
#include "tests/production_rig.h"

namespace {

namespace fs = std::filesystem;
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
    out.push_back({"normal500", type, 0, 500, 0, 0,
                   {{AreaKind::kFat, "DUPLER", "FILES1"}, {AreaKind::kFat, "SECOND", "FILES2"}}});
    out.push_back({"encrypted", type, 1, 500, 0, 0,
                   {{AreaKind::kTool}, {AreaKind::kFat, "SECOND", "FILES2"},
                    {AreaKind::kFat, "DUPLER", "FILES1"}}});
    out.push_back({"autorun", type, 2, 1000, 0, 1,
                   {{AreaKind::kCdrom, "ABC"}, {AreaKind::kFat, "DUPLER", "FILES1"}}});
    out.push_back({"eltorito", type, 2, 1000, 0, 2,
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
    const auto made = outside::Exec("xorriso -as mkisofs -quiet -J -V BOOTCD -b boot.img "
                                    "-no-emul-boot -o " + outside::Q(iso) + " " + outside::Q(tree),
                                    scratch);
    EXPECT_EQ(made.rc, 0) << made.out;
    return iso;
  }

  // The FAT volume of an exported area: fsck.fat clean, its label, and the
  // files mcopy takes out of it, byte for byte.
  void CheckFat(const fs::path& image, const AreaCheck& want, const std::vector<std::string>& extra) {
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
    rig.Setting("USER_CONFIG", "ISO_FILE", c.iso == 2 ? "AUTORUN\\BOOT.ISO" : "AUTORUN\\DUPLER.ISO");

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
            EXPECT_EQ(std::vector<uint8_t>(written.begin() + 0x8828, written.begin() + 0x8848), name);
            const auto listed = outside::Exec("isoinfo -J -l -i " + outside::Q(image), scratch);
            EXPECT_EQ(listed.rc, 0) << listed.out;
            // Nothing else of the image changed.
            for (size_t b = 0x8828; b < 0x8848; ++b) written[b] = source[b];
          } else {
            const auto info = outside::Exec("xorriso -indev " + outside::Q(image) +
                                                " -report_el_torito plain",
                                            scratch);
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

}  // namespace
