// The disk stage on an emulated disk, for every disk type and the part
// rates: each area exported and read by outside tools (sfdisk, fsck.fat,
// mtools, isoinfo, cmp).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "device/portmessages.h"
#include "platform/paths.h"
#include "platform/tests/outsidetools.h"
#include "production/opdisk_pb.h"
#include "production/tests/opdisk_testutil.h"

namespace {

namespace fs = std::filesystem;
using outside::Exec;
using outside::Q;
using outside::Scratch;

// Builds a value from four bytes, least significant first; for example, the bytes 00 10 00 00 give
// 4096.
uint32_t Le32(const uint8_t* p) {
  return p[0] | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// kBoot areas must also hold the three shipped boot files and kTool areas the shipped
// PASSWORD.EXE. kFat areas hold only the folders. A kCd area is compared against an ISO image
// instead of being read as FAT.
enum class Kind { kFat, kBoot, kTool, kCd };
// kJoliet and kElTorito images are built with Joliet names, and kElTorito adds a no-emulation boot
// image. kPlain has no Joliet tree. kShipped uses the image that ships with the program instead of
// building one.
enum class Iso { kNone, kJoliet, kPlain, kElTorito, kShipped };

// What one area must hold.
struct AreaCheck {
  // Index 0 to 3, matched against the area loop in OutsideToolsReadEveryArea.
  uint32_t area;
  Kind kind;
  // The entry width fsck.fat must report (12, 16 or 32), which also picks the expected partition
  // type.
  int fatBits;               // FAT areas
  // Also the byte offset, times 512, at which mtools opens the volume. When it is nonzero, sfdisk
  // must report it as the partition start.
  uint32_t volumeStart;      // sector of the boot sector in the area (0: no partition table)
  const char* label;         // shown by mdir / isoinfo; "" for none
  // Each listed entry's MakeFolder tree must appear in the area byte for byte. The area may hold
  // nothing else besides the shipped files its kind adds.
  std::vector<int> folders;  // entries whose folders it holds
};

// One staged production. The defaults give a 512-block disk at part rate 1000 with fatType 6 on
// all three entries. In the cases, 6 goes with FAT16 areas and 11 with FAT32 areas.
struct StageCase {
  const char* id;
  uint32_t diskType = 0;
  uint32_t partRate = 1000;
  uint32_t part1Check = 0, part1Capacity = 0;
  uint32_t rebootType = 0;
  uint8_t pageTidy = 0;
  uint32_t gradedMB = 0;
  std::vector<uint32_t> fat = {6, 6, 6};
  std::vector<const char*> labels = {"", "", ""};
  std::vector<int> fileChecks = {};  // entries whose file check is set
  Iso iso = Iso::kNone;
  std::vector<AreaCheck> expect;
  uint32_t blocks = 512;
};

// Lets gtest print a failing parameter by its id instead of as raw bytes.
std::ostream& operator<<(std::ostream& os, const StageCase& c) { return os << c.id; }

// The user's folders, one per entry: a plain name, a long name, a subfolder.
fs::path MakeFolder(const Scratch& s, int entry) {
  const fs::path dir = s / ("folder" + std::to_string(entry));
  // Seeds of entry times ten, plus 0, 1 and 2 per file, give every file of every entry a different
  // pattern. This means a file copied into the wrong area cannot match by chance.
  const uint32_t seed = uint32_t(entry) * 10;
  outside::WriteFile(dir / ("ENTRY" + std::to_string(entry) + ".TXT"), outside::Pattern(700, seed));
  outside::WriteFile(dir / ("Long name of entry " + std::to_string(entry) + ".document"),
                     outside::Pattern(9000, seed + 1));
  outside::WriteFile(dir / ("sub" + std::to_string(entry)) / "nested.bin",
                     outside::Pattern(3000, seed + 2));
  return dir;
}

// A test ISO image made by xorriso from a small tree.
fs::path MakeIso(const Scratch& s, Iso kind) {
  // No tree is built and xorriso never runs for the shipped image.
  if (kind == Iso::kShipped) return platform::Paths::Resolve("AUTORUN\\DUPLER.ISO");
  const fs::path tree = s / "isotree";
  outside::WriteFile(tree / "README.TXT", outside::Pattern(3000, 77));
  outside::WriteFile(tree / "docs" / "Long file name.pdf", outside::Pattern(70000, 78));
  std::string options = "-J -V ORIGINALVOLUMEID";
  // kPlain replaces the options instead of adding to them, which is what drops -J. kElTorito
  // appends to the Joliet options.
  if (kind == Iso::kPlain) options = "-V ORIGINAL";
  if (kind == Iso::kElTorito) {
    outside::WriteFile(tree / "boot.img", outside::Pattern(2048, 79));
    options += " -b boot.img -no-emul-boot -boot-load-size 4";
  }
  const fs::path iso = s / "test.iso";
  const auto r = Exec("xorriso -as mkisofs -quiet " + options + " -o " + Q(iso) + " " + Q(tree), s);
  // EXPECT rather than ASSERT, because the helper returns a value. A failed build is recorded, and
  // the path is still returned for the caller to fail on.
  EXPECT_EQ(r.rc, 0) << r.out;
  return iso;
}

// The volume identifier a descriptor carries, UCS-2 decoded for Joliet (ASCII only).
std::string VolumeId(const uint8_t* d, bool joliet) {
  std::string id;
  // The identifier is the 32 bytes at offset 40. Joliet stores 16 big-endian UCS-2 characters, so
  // only the low byte at each odd offset is taken; for example, 00 41 reads as 'A'.
  for (int i = 0; i < 32; i += joliet ? 2 : 1) id += char(d[40 + i + (joliet ? 1 : 0)]);
  // Trailing spaces are trimmed. For an all-space field, find_last_not_of gives npos, and npos + 1
  // wraps to 0, which leaves an empty string.
  return id.substr(0, id.find_last_not_of(' ') + 1);
}

class Stage : public ::testing::TestWithParam<StageCase> {
 protected:
  // Reads one FAT area with four outside tools. sfdisk checks the partition table, fsck.fat checks
  // the volume, mdir checks the label and mcopy copies the files out. `sectors` is the size
  // GetAreaSectors reports for the area.
  void CheckFat(const AreaCheck& c, const fs::path& area, uint32_t sectors) {
    const std::vector<uint8_t> head = outside::ReadFile(area);
    ASSERT_GE(head.size(), 512u);
    if (c.volumeStart) {
      const auto sf = Exec("sfdisk --json " + Q(area), scratch_);
      ASSERT_EQ(sf.rc, 0) << sf.out;
      EXPECT_EQ(outside::JsonField(sf.out, "start"), std::to_string(c.volumeStart)) << sf.out;
      EXPECT_EQ(outside::JsonField(sf.out, "type"), c.fatBits == 32 ? "b" : "6") << sf.out;
    }
    // The boot sector sits volumeStart sectors into the exported area; it is at the start when
    // there is no partition table.
    const uint8_t* bs = head.data() + uint64_t(c.volumeStart) * 512;
    ASSERT_EQ(bs[510], 0x55);
    // The volume's sector count comes from the 16-bit total at bytes 19 and 20. The 32-bit total
    // at byte 32 is used only when the 16-bit field is zero, as it is on large volumes.
    const uint32_t volume = bs[19] | bs[20] << 8 ? uint32_t(bs[19] | bs[20] << 8) : Le32(bs + 32);
    EXPECT_LE(c.volumeStart + volume, sectors) << "volume past its area";
    const fs::path cut = scratch_ / "volume.img";
    // fsck.fat is given the volume alone, cut from the area, so a partition table in front of it
    // does not confuse it.
    outside::CutSparse(area, c.volumeStart, volume, cut);
    const auto fsck = Exec("fsck.fat -n -v " + Q(cut), scratch_);
    EXPECT_EQ(fsck.rc, 0) << fsck.out;
    EXPECT_NE(fsck.out.find(std::to_string(c.fatBits) + " bit entries"), std::string::npos)
        << fsck.out;
    // Any line containing "wrong" fails the check, even when fsck.fat returns 0.
    EXPECT_EQ(fsck.out.find("wrong"), std::string::npos) << fsck.out;

    // mtools' image@@offset form opens the volume at a byte offset inside the area; for example,
    // volumeStart 63 gives @@32256.
    const std::string at = Q(area.string() + "@@" + std::to_string(uint64_t(c.volumeStart) * 512));
    const auto dir = Exec("mdir -i " + at + " ::", scratch_);
    EXPECT_EQ(dir.rc, 0) << dir.out;
    if (*c.label) {
      EXPECT_NE(dir.out.find("Volume in drive : is " + std::string(c.label)), std::string::npos)
          << dir.out;
    }

    // Every file byte for byte: the folders' and the stage's own.
    std::map<std::string, std::vector<uint8_t>> expected;
    for (int entry : c.folders) {
      const auto tree = outside::Tree(scratch_ / ("folder" + std::to_string(entry)));
      expected.insert(tree.begin(), tree.end());
    }
    // An ASSERT inside the lambda leaves only the lambda. The missing file still fails the test
    // through the empty entry it leaves behind.
    auto shipped = [&](const char* path, const char* name) {
      expected[name] = outside::ReadFile(platform::Paths::Resolve(path));
      ASSERT_FALSE(expected[name].empty()) << path;
    };
    if (c.kind == Kind::kTool) shipped("ENCRYPT\\PASSWORD.EXE", "PASSWORD.EXE");
    if (c.kind == Kind::kBoot) {
      shipped("CFG\\BOOT\\IO.SYS", "IO.SYS");
      shipped("CFG\\BOOT\\MSDOS.SYS", "MSDOS.SYS");
      shipped("CFG\\BOOT\\COMMAND.COM", "COMMAND.COM");
    }
    const fs::path out = scratch_ / ("out" + std::to_string(c.area));
    fs::create_directories(out);
    // With no expected files the copy is skipped, so the comparison below is between two empty
    // trees.
    if (!expected.empty()) {
      const auto copy = Exec("mcopy -s -n -i " + at + " '::*' " + Q(out), scratch_);
      ASSERT_EQ(copy.rc, 0) << copy.out;
    }
    EXPECT_EQ(outside::Tree(out), expected) << "area " << c.area;
  }

  // Checks a CD area against the ISO image it was written from. The label may change only the two
  // volume identifiers; El Torito and Joliet must survive unchanged, and every other byte must be
  // equal.
  void CheckCd(const AreaCheck& c, const fs::path& area, const fs::path& iso) {
    const auto info = Exec("isoinfo -d -i " + Q(area), scratch_);
    ASSERT_EQ(info.rc, 0) << info.out;
    const auto original = Exec("isoinfo -d -i " + Q(iso), scratch_);
    const std::vector<uint8_t> written = outside::ReadFile(area);
    const std::vector<uint8_t> source = outside::ReadFile(iso);
    ASSERT_GE(written.size(), source.size());
    // With no label, the expected identifier is the one in the image's own primary descriptor in
    // sector 16.
    const std::string label = *c.label ? c.label : VolumeId(source.data() + 16 * 2048, false);
    EXPECT_NE(info.out.find("Volume id: " + label + "\n"), std::string::npos) << info.out;
    // El Torito and Joliet survive the label: same lines as the image's own.
    for (const char* line :
         {"El Torito VD version 1 found, boot catalog is in sector", "Joliet with UCS level"}) {
      const size_t was = original.out.find(line), is = info.out.find(line);
      // Each line must be present in both outputs or in neither. When it is in both, the whole
      // line must be equal.
      EXPECT_EQ(was == std::string::npos, is == std::string::npos) << line;
      if (was != std::string::npos && is != std::string::npos) {
        EXPECT_EQ(original.out.substr(was, original.out.find('\n', was) - was),
                  info.out.substr(is, info.out.find('\n', is) - is));
      }
    }
    // Byte for byte outside the two volume identifiers that take the label.
    std::vector<size_t> patched;
    // Walks the volume descriptors from sector 16. It stops at the terminator (type 255), at a
    // sector without the CD001 mark, or at sector 32.
    for (uint32_t k = 16; k < 32; ++k) {
      const uint8_t* d = source.data() + k * 2048;
      if (std::memcmp(d + 1, "CD001", 5) || d[0] == 255) break;
      // A supplementary descriptor counts as Joliet when its escape sequence begins with '%' and
      // '/'.
      const bool joliet = d[0] == 2 && d[88] == '%' && d[89] == '/';
      if (d[0] == 1 || joliet) {
        patched.push_back(k * 2048 + 40);
        // A Joliet identifier holds 16 characters.
        std::string shown = joliet ? label.substr(0, 16) : label;
        shown = shown.substr(0, shown.find_last_not_of(' ') + 1);
        EXPECT_EQ(VolumeId(written.data() + k * 2048, joliet), shown) << "descriptor " << k;
      }
    }
    // The area can be longer than the image, so only its first source.size() bytes are compared.
    const fs::path head = scratch_ / "written.iso";
    outside::WriteFile(
        head, std::vector<uint8_t>(written.begin(), written.begin() + long(source.size())));
    const auto cmp = Exec("cmp -l " + Q(iso) + " " + Q(head), scratch_);
    std::istringstream lines(cmp.out);
    // Each cmp -l line gives a 1-based offset and the two byte values. Only the offset is used, so
    // every differing byte must fall inside a patched identifier.
    for (size_t offset, a, b; lines >> offset >> a >> b;) {
      const size_t byte = offset - 1;  // cmp counts from 1
      const bool inField = std::any_of(patched.begin(), patched.end(),
                                       [&](size_t f) { return byte >= f && byte < f + 32; });
      EXPECT_TRUE(inField) << "byte " << byte << " changed";
    }
    // cmp returns 0 only when the files are identical.
    if (!*c.label) {
      EXPECT_EQ(cmp.rc, 0) << "an empty label changes nothing";
    }
    // The Joliet tree still reads, with the names the image's own listing has.
    if (info.out.find("Joliet with UCS level") != std::string::npos) {
      const auto listed = Exec("isoinfo -J -l -i " + Q(area), scratch_);
      EXPECT_EQ(listed.out, Exec("isoinfo -J -l -i " + Q(iso), scratch_).out);
      EXPECT_NE(listed.out.find("README.TXT"), std::string::npos) << listed.out;
    }
  }

  Scratch scratch_;
};

// Stages a disk, writes the case into the port record, and runs PartitionAndFormat. It then checks
// each of the four areas: the listed areas with the outside tools, the others for being empty.
TEST_P(Stage, OutsideToolsReadEveryArea) {
  const StageCase& tc = GetParam();
  opdisktest::StagedDisk staged(tc.blocks, (scratch_ / "images").string());
  PortRecord r{};
  // FillRecord supplies the staged disk's geometry. The case's fields below then override the
  // production settings.
  staged.FillRecord(r);
  r.diskType = tc.diskType;
  r.partRate = tc.partRate;
  r.part1CapacityCheck = tc.part1Check;
  r.part1Capacity = tc.part1Capacity;
  r.rebootType = tc.rebootType;
  r.pageTidyStatus = tc.pageTidy;
  r.gradedCapacityMB = tc.gradedMB;
  for (int e = 0; e < 3; ++e) {
    r.partitions[e].fatType = tc.fat[size_t(e)];
    r.partitions[e].partType = 8;
    CopyTextField(r.partitions[e].label, tc.labels[size_t(e)]);
  }
  // Only entries listed in fileChecks get a folder. The other entries' areas must come out holding
  // no user files.
  for (int e : tc.fileChecks) {
    r.partitions[e].fileCheck = 1;
    CopyTextField(r.partitions[e].filePath, MakeFolder(scratch_, e).c_str());
  }
  fs::path iso;
  if (tc.iso != Iso::kNone) {
    iso = MakeIso(scratch_, tc.iso);
    CopyTextField(r.partitions[0].filePath, iso.c_str());
    // Rounded up to whole 512-byte sectors; for example, 75776 bytes give 148 sectors and 75777
    // bytes give 149.
    r.isoSectors = uint32_t((fs::file_size(iso) + 511) / 512);
  }

  COpDisk_PB op;
  ASSERT_TRUE(staged.StartProduction(op, r));
  RecordingPortSink sink;
  // Preset so that the checks below prove PartitionAndFormat wrote usedSectors itself.
  r.usedSectors = r.logicalSectors = 12345;
  // 4000 is the success code. On failure, the last error text sent to the sink is shown.
  ASSERT_EQ(op.PartitionAndFormat(&sink, &r), 4000)
      << (sink.Count(WM_PORT_ERROR_TEXT) ? sink.Messages(WM_PORT_ERROR_TEXT).back().text : "");
  EXPECT_NE(r.hDevice, platform::kNoDisk);
  EXPECT_GT(r.usedSectors, 0u);
  EXPECT_NE(r.usedSectors, 12345u);
  const emulator::DiskDiagnostics diagnostics = staged.Disk().Diagnostics();
  EXPECT_EQ(diagnostics.noBadBlockTable, 0u);
  EXPECT_EQ(diagnostics.areasPastCapacity, 0u);
  EXPECT_EQ(diagnostics.logicalOverruns, 0u);

  // An area that no case check lists must report zero sectors, so an extra area fails the test.
  for (uint32_t area = 0; area < 4; ++area) {
    const auto check = std::find_if(tc.expect.begin(), tc.expect.end(),
                                    [&](const AreaCheck& c) { return c.area == area; });
    if (check == tc.expect.end()) {
      EXPECT_EQ(op.GetAreaSectors(area), 0u) << "area " << area << " is not checked";
      continue;
    }
    SCOPED_TRACE("area " + std::to_string(area));
    const uint32_t sectors = op.GetAreaSectors(area);
    ASSERT_GT(sectors, 0u);
    // The returned string is the path of the exported image; an empty string means the area could
    // not be exported.
    const std::string image = staged.Disk().ExportArea(int(area));
    ASSERT_FALSE(image.empty());
    if (check->kind == Kind::kCd)
      CheckCd(*check, image, iso);
    else
      CheckFat(*check, image, sectors);
  }
}

// Areas of a disk of 511 good blocks of 256 sectors (130816 sectors):
// PART_RATE 500 gives two areas of 63488, a tool disk 2048 sectors.
const StageCase kCases[] = {
    {.id = "NormalWholeDisk",
     .labels = {"DUPLER", "", ""},
     .fileChecks = {0},
     .expect = {{0, Kind::kFat, 16, 63, "DUPLER", {0}}}},
    {.id = "NormalTwoAreas",
     .partRate = 500,
     .labels = {"PUBLIC", "PRIVATE", ""},
     .fileChecks = {0, 1},
     .expect = {{0, Kind::kFat, 16, 63, "PUBLIC", {0}}, {1, Kind::kFat, 16, 63, "PRIVATE", {1}}}},
    // PART_RATE 0: the one area has PART2's settings, and PART2's folder.
    {.id = "NormalRateZero",
     .partRate = 0,
     .fat = {6, 11, 6},
     .labels = {"FIRST", "SECOND", ""},
     .fileChecks = {0, 1},
     .expect = {{0, Kind::kFat, 16, 63, "SECOND", {1}}}},
    {.id = "NormalPart1Capacity",
     .part1Check = 1,
     .part1Capacity = 20,
     .labels = {"SMALL", "BIG", ""},
     .fileChecks = {0},
     .expect = {{0, Kind::kFat, 16, 63, "SMALL", {0}}, {1, Kind::kFat, 16, 63, "BIG", {}}}},
    // A FAT12 area far smaller than the image the graded capacity asks for.
    {.id = "Fat12AreaUnderLargeImage",
     .part1Check = 1,
     .part1Capacity = 4,
     .gradedMB = 2000,
     .labels = {"TINY", "REST", ""},
     .fileChecks = {0, 1},
     .expect = {{0, Kind::kFat, 12, 0, "TINY", {0}}, {1, Kind::kFat, 16, 63, "REST", {1}}}},
    {.id = "Fat32WholeDisk",
     .fat = {11, 6, 6},
     .labels = {"BIGDISK", "", ""},
     .fileChecks = {0},
     .expect = {{0, Kind::kFat, 32, 63, "BIGDISK", {0}}},
     .blocks = 2048},
    {.id = "PageTidyFat16AndFat32",
     .partRate = 200,
     .pageTidy = 1,
     .fat = {6, 11, 6},
     .labels = {"ALIGNED", "ALIGNED32", ""},
     .fileChecks = {1},
     // FAT32 from 64 + Fat32StartOffset(104448 - 128) = 64 + 8.
     .expect = {{0, Kind::kFat, 16, 64, "ALIGNED", {}}, {1, Kind::kFat, 32, 72, "ALIGNED32", {1}}}},
    {.id = "EncryptedHalf",
     .diskType = 1,
     .partRate = 500,
     .labels = {"TOOLS", "PART2", "PART1"},
     .fileChecks = {1, 2},
     .expect = {{0, Kind::kTool, 12, 0, "TOOLS", {}},
                {1, Kind::kFat, 16, 63, "PART2", {1}},
                {2, Kind::kFat, 16, 63, "PART1", {2}}}},
    {.id = "EncryptedRateZeroHasNoToolDisk",
     .diskType = 1,
     .partRate = 0,
     .labels = {"TOOLS", "ONLY", ""},
     .fileChecks = {1},
     .expect = {{1, Kind::kFat, 16, 63, "ONLY", {1}}}},
    {.id = "EncryptedWholeRate",
     .diskType = 1,
     .labels = {"", "", "PUBLIC"},
     .fileChecks = {2},
     .expect = {{0, Kind::kTool, 12, 0, "", {}}, {2, Kind::kFat, 16, 63, "PUBLIC", {2}}}},
    {.id = "AutorunJoliet",
     .diskType = 2,
     .labels = {"DUPLERCD", "DATA", ""},
     .fileChecks = {1},
     .iso = Iso::kJoliet,
     .expect = {{0, Kind::kCd, 0, 0, "DUPLERCD", {}}, {1, Kind::kFat, 16, 63, "DATA", {1}}}},
    {.id = "AutorunElToritoTwoAreas",
     .diskType = 2,
     .partRate = 500,
     .labels = {"A LONG CD LABEL 19", "ONE", "TWO"},
     .fileChecks = {1, 2},
     .iso = Iso::kElTorito,
     .expect = {{0, Kind::kCd, 0, 0, "A LONG CD LABEL 19", {}},
                {1, Kind::kFat, 16, 63, "ONE", {1}},
                {2, Kind::kFat, 16, 63, "TWO", {2}}}},
    {.id = "AutorunWithoutJoliet",
     .diskType = 2,
     .labels = {"PLAINCD", "", ""},
     .iso = Iso::kPlain,
     .expect = {{0, Kind::kCd, 0, 0, "PLAINCD", {}}, {1, Kind::kFat, 16, 63, "", {}}}},
    {.id = "AutorunShippedImageOwnNames",
     .diskType = 2,
     .iso = Iso::kShipped,
     .expect = {{0, Kind::kCd, 0, 0, "", {}}, {1, Kind::kFat, 16, 63, "", {}}}},
    {.id = "BootFromSector32",
     .diskType = 3,
     .labels = {"BOOT", "", ""},
     .fileChecks = {0},
     .expect = {{0, Kind::kBoot, 16, 32, "BOOT", {0}}}},
    {.id = "BootSecondPartitionMode",
     .diskType = 3,
     .partRate = 500,
     .rebootType = 1,
     .labels = {"BOOT", "DATA", ""},
     .fileChecks = {1},
     .expect = {{0, Kind::kBoot, 16, 63, "BOOT", {}}, {1, Kind::kFat, 16, 63, "DATA", {1}}}},
    {.id = "BootThirdMode",
     .diskType = 3,
     .rebootType = 2,
     .labels = {"BOOT3", "", ""},
     .expect = {{0, Kind::kBoot, 16, 32, "BOOT3", {}}}},
};

// Each instance is named by its case id.
INSTANTIATE_TEST_SUITE_P(DiskTypes, Stage, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.id); });

}  // namespace
