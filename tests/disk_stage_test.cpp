// The disk stage as the settings file drives it: the shipped Config.ini with
// an autorun disk chosen, loaded into the port records, then the areas
// produced on an emulated disk from the shipped sample ISO image and a user
// folder named by a drive path.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "device/inifile.h"
#include "device/portmessages.h"
#include "device/portrecord.h"
#include "platform/paths.h"
#include "platform/tests/outsidetools.h"
#include "production/opdisk_pb.h"
#include "production/tests/opdisk_testutil.h"

namespace {

namespace fs = std::filesystem;
using outside::Exec;
using outside::Q;

// Works on a copy of the shipped settings in the scratch folder, so the writes below change only
// that copy.
TEST(DiskStage, TheShippedSettingsProduceTheirAreas) {
  outside::Scratch scratch;
  const fs::path settings = scratch / "Config.ini";
  fs::copy_file(platform::Paths::Resolve("CFG\\Config.ini"), settings);
  // "D:\" is the scratch folder: the user's folder is named as on the line.
  platform::Paths::SetDriveRoot(scratch.path().string());
  // The folder holds a file at its top and one in a subfolder, so the copy onto the disk must be
  // recursive for the trees to match at the end.
  outside::WriteFile(scratch / "userfiles" / "Welcome.txt", outside::Pattern(5000, 1));
  outside::WriteFile(scratch / "userfiles" / "drivers" / "SETUP.INF", outside::Pattern(300, 2));
  {
    // These writes sit in their own scope, so this object is gone before the second one below
    // opens the same file.
    CIniFile ini(settings.c_str());
    // Disk type 2 is the autorun disk: its area 0 is the CD image, which must carry CD_LABEL as
    // its volume id.
    ini.WriteString("USER_CONFIG", "DISK_TYPE", "2");
    ini.WriteString("USER_CONFIG", "CD_LABEL", "SAMPLE CD");
    // With PART_RATE 500 both the PART1 and PART2 entries get an area, checked below as areas 1
    // and 2.
    ini.WriteString("USER_CONFIG", "PART_RATE", "500");
    ini.WriteString("USER_CONFIG", "PART1_LABEL", "FILES");
    ini.WriteString("USER_CONFIG", "PART1_FILE_CHECK", "1");
    // Resolved through the drive root set above, so this names the scratch userfiles folder.
    ini.WriteString("USER_CONFIG", "PART1_FILE_PATH", "D:\\userfiles\\");
    ini.WriteString("USER_CONFIG", "PART2_LABEL", "SPARE");
  }
  std::vector<PortRecord> ports(kPortRecordCount);
  InitPortRecords(ports.data());
  bool warned = false;
  CIniFile ini(settings.c_str());
  // The loader calls the callback on a warning; the test only records that it was called.
  LoadUserConfig(ini, ports.data(), [&] { warned = true; });
  EXPECT_FALSE(warned) << "the shipped ISO_FILE names the sample image";
  PortRecord& r = ports[0];
  const fs::path iso = platform::Paths::Resolve("AUTORUN\\DUPLER.ISO");
  // The record counts the image in 512-byte sectors, rounded up: a 1000-byte file gives (1000 +
  // 511) / 512 = 2.
  EXPECT_EQ(r.isoSectors, (fs::file_size(iso) + 511) / 512);

  opdisktest::StagedDisk staged(512, (scratch / "images").string());
  staged.FillRecord(r);
  COpDisk_PB op;
  ASSERT_TRUE(staged.StartProduction(op, r));
  RecordingPortSink sink;
  // 4000 is the success result of the stage.
  EXPECT_EQ(op.PartitionAndFormat(&sink, &r), 4000);
  platform::Paths::SetDriveRoot("");

  const std::string cd = staged.Disk().ExportArea(0);
  const auto info = Exec("isoinfo -d -i " + Q(cd), scratch);
  EXPECT_NE(info.out.find("Volume id: SAMPLE CD\n"), std::string::npos) << info.out;
  const auto listed = Exec("isoinfo -J -l -i " + Q(cd), scratch);
  EXPECT_NE(listed.out.find("README.TXT"), std::string::npos) << listed.out;

  const std::string files = staged.Disk().ExportArea(1);
  // The "@@" suffix gives mtools a byte offset into the image: 63 * 512 = 32256, the start of the
  // volume in the area.
  const std::string at = Q(files + "@@" + std::to_string(63 * 512));
  const auto dir = Exec("mdir -i " + at + " ::", scratch);
  EXPECT_NE(dir.out.find("Volume in drive : is FILES"), std::string::npos) << dir.out;
  fs::create_directories(scratch / "out");
  // -s copies subfolders too; -n copies without asking before overwriting.
  ASSERT_EQ(Exec("mcopy -s -n -i " + at + " '::*' " + Q(scratch / "out"), scratch).rc, 0);
  EXPECT_EQ(outside::Tree(scratch / "out"), outside::Tree(scratch / "userfiles"));

  const std::string spare = staged.Disk().ExportArea(2);
  const auto spareDir =
      Exec("mdir -i " + Q(spare + "@@" + std::to_string(63 * 512)) + " ::", scratch);
  // The spare area has no folder, so only its label is checked.
  EXPECT_NE(spareDir.out.find("Volume in drive : is SPARE"), std::string::npos) << spareDir.out;
}

}  // namespace
