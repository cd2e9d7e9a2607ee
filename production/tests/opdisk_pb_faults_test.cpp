// The disk stage's failures: every result 5001..5008 from a failing command,
// a missing or changed input file or a folder that cannot be copied; each
// reported, none taken for success.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "device/portmessages.h"
#include "platform/debuglog.h"
#include "platform/paths.h"
#include "platform/rawdisks.h"
#include "platform/tests/outsidetools.h"
#include "production/opdisk_pb.h"
#include "production/tests/cfgimage_testutil.h"
#include "production/tests/opdisk_testutil.h"

namespace {

namespace fs = std::filesystem;
using emulator::Fault;
using outside::Scratch;

using disktest::FaultOn;

// One production's disk stage on a freshly staged disk.
class StageRun {
 public:
  // Each case starts from the staged disk's own record; only the disk type, the rate and the FAT
  // and partition types of the first three entries are set here, so every case arms its fault on
  // the same layout.
  explicit StageRun(const Scratch& scratch, uint32_t diskType = 0, uint32_t rate = 500)
      : scratch_(scratch), staged_(512, (scratch / "images").string()) {
    staged_.FillRecord(r);
    r.diskType = diskType;
    r.partRate = rate;
    for (int e = 0; e < 3; ++e) {
      r.partitions[e].fatType = 6;
      r.partitions[e].partType = 8;
    }
  }
  // Entry e's folder copied: a folder of one file.
  void Folder(int e) {
    // Each entry gets its own folder, and the pattern is seeded with the entry number, so two
    // entries never share a path or the same file contents.
    const fs::path dir = scratch_ / ("folder" + std::to_string(e));
    outside::WriteFile(dir / "FILE.TXT", outside::Pattern(1000, uint32_t(e)));
    // The flag marks the entry as having a folder to copy; the copy reads its source from
    // filePath, which is set next.
    r.partitions[e].fileCheck = 1;
    CopyTextField(r.partitions[e].filePath, dir.c_str());
  }
  // An ISO image of `sectors` sectors as entry 0, recorded with its size.
  fs::path Iso() {
    const fs::path tree = scratch_ / "isotree";
    outside::WriteFile(tree / "README.TXT", outside::Pattern(100, 1));
    const fs::path iso = scratch_ / "cd.iso";
    // A failed image build is reported but the run goes on; the ISO cases then fail on the image,
    // not on a missing file.
    const auto made = outside::Exec(
        "xorriso -as mkisofs -quiet -J -o " + outside::Q(iso) + " " + outside::Q(tree), scratch_);
    EXPECT_EQ(made.rc, 0) << made.out;
    CopyTextField(r.partitions[0].filePath, iso.c_str());
    // Rounds up to whole 512-byte sectors: for example, a 364545-byte image gives (364545 + 511) /
    // 512 = 713 sectors. The shorter and grown cases rely on this recorded count staying fixed
    // while the file changes.
    r.isoSectors = uint32_t((fs::file_size(iso) + 511) / 512);
    return iso;
  }
  bool Start() { return staged_.StartProduction(op, r); }
  // stopped: Stop has closed the production's handle when the stage begins.
  int Run(const std::vector<Fault>& faults = {}, bool stopped = false) {
    // Faults are injected only after Start succeeds, so they can only hit commands sent after the
    // production has started.
    EXPECT_TRUE(Start());
    for (const Fault& f : faults) staged_.Disk().InjectFault(f);
    // Closing the handle here, after Start and before the stage, is what the "Stop closed the
    // handle" case checks.
    if (stopped) platform::Disks().Close(r.hDevice);
    return op.PartitionAndFormat(&sink, &r);
  }
  // The failure was reported under the stage's own source name.
  bool Reported() const {
    const auto texts = sink.Messages(WM_PORT_ERROR_TEXT);
    // rfind with position 0 is a starts-with test, and only the last error text counts, so an
    // earlier report under the same name is not enough.
    return !texts.empty() && texts.back().text.rfind("opdisk_pb ", 0) == 0;
  }
  emulator::VirtualDisk& Disk() { return staged_.Disk(); }

  PortRecord r{};
  COpDisk_PB op;
  RecordingPortSink sink;

 private:
  // Held by reference, so the Scratch must outlive the run; every test declares it first in the
  // same scope.
  const Scratch& scratch_;
  opdisktest::StagedDisk staged_;
};

// arm may edit the record or the folders through the StageRun before the stage starts, and it
// returns the faults to inject; stopped is passed to Run.
struct FaultCase {
  const char* what;
  int expected;
  uint32_t diskType = 0;
  uint32_t rate = 500;
  std::function<std::vector<Fault>(StageRun&)> arm;
  bool stopped = false;
};

TEST(OpDiskStageFaults, EveryFailureEndsTheStageWithItsCode) {
  const FaultCase cases[] = {
      {"0xBC of area 0", 5001, 0, 500, [](StageRun&) { return std::vector{FaultOn(0xBC, 1)}; }},
      {"0xBC of area 1", 5001, 0, 500, [](StageRun&) { return std::vector{FaultOn(0xBC, 2)}; }},
      {"0xBF of area 0", 5002, 0, 500, [](StageRun&) { return std::vector{FaultOn(0xBF, 1)}; }},
      {"WRITE(10) twice", 5003, 0, 500, [](StageRun&) { return std::vector{FaultOn(0x2A, 0)}; }},
      {"read-back differs twice", 5003, 0, 500,
       [](StageRun&) { return std::vector{FaultOn(0x28, 0, Fault::Kind::kWrongData)}; }},
      {"the disk vanishes while written", 5003, 0, 500,
       [](StageRun&) { return std::vector{FaultOn(0x2A, 1, Fault::Kind::kVanish)}; }},
      {"no volume for the area", 5003, 0, 1000,
       [](StageRun& s) {
         // Neither FAT16 nor FAT32 where the size leaves the choice.
         s.r.partitions[0].fatType = 7;
         s.r.pageTidyStatus = 1;
         return std::vector<Fault>{};
       }},
      {"folder missing", 5003, 0, 1000,
       [](StageRun& s) {
         s.Folder(0);
         // The folder is made and flagged first, and then only the path is replaced, so the copy
         // is still asked for but its source does not exist.
         CopyTextField(s.r.partitions[0].filePath, "/nonexistent/dupler/folder");
         return std::vector<Fault>{};
       }},
      {"folder not named", 5003, 0, 1000,
       [](StageRun& s) {
         s.Folder(0);
         // An empty path with the copy flag still set.
         s.r.partitions[0].filePath[0] = 0;
         return std::vector<Fault>{};
       }},
      {"folder onto a disk without a drive letter", 5003, 0, 1000,
       [](StageRun& s) {
         s.Folder(0);
         s.r.driveLetter = 0;  // physical drive 0: the system shows it under no letter
         return std::vector<Fault>{};
       }},
      {"0xBF keep before a folder copy", 5002, 0, 1000,
       [](StageRun& s) {
         s.Folder(0);
         return std::vector{FaultOn(0xBF, 2)};
       }},
      {"the drive never gets ready", 5002, 0, 1000,
       [](StageRun& s) {
         s.Folder(0);
         return std::vector{FaultOn(0x00, 0)};
       }},
      {"CD area not selected", 5004, 2, 1000,
       [](StageRun& s) {
         s.Iso();
         return std::vector{FaultOn(0xBC, 1)};
       }},
      {"CD write", 5004, 2, 1000,
       [](StageRun& s) {
         s.Iso();
         return std::vector{FaultOn(0xBE, 2)};
       }},
      {"no ISO image", 5004, 2, 1000, [](StageRun&) { return std::vector<Fault>{}; }},
      {"ISO image shorter than when the settings were read", 5004, 2, 1000,
       [](StageRun& s) {
         const fs::path iso = s.Iso();
         fs::resize_file(iso, fs::file_size(iso) - 2048);
         return std::vector<Fault>{};
       }},
      {"ISO image grown since", 5004, 2, 1000,
       [](StageRun& s) {
         const fs::path iso = s.Iso();
         fs::resize_file(iso, fs::file_size(iso) + 2048);
         return std::vector<Fault>{};
       }},
      {"ISO image unreadable", 5004, 2, 1000,
       [](StageRun& s) {
         const fs::path iso = s.Iso();
         fs::remove(iso);
         // The name still exists but is a directory, so it cannot be read as an image.
         fs::create_directory(iso);
         return std::vector<Fault>{};
       }},
      {"tool disk write", 5005, 1, 500, [](StageRun&) { return std::vector{FaultOn(0xBE, 1)}; }},
      {"tool disk read-back differs", 5005, 1, 500,
       [](StageRun&) { return std::vector{FaultOn(0x28, 1, Fault::Kind::kWrongData)}; }},
      {"tool disk 0xB8", 5005, 1, 500, [](StageRun&) { return std::vector{FaultOn(0xB8, 1)}; }},
      {"Stop closed the handle", 5001, 0, 500, [](StageRun&) { return std::vector<Fault>{}; },
       true},
      {"the disk pulled while the drive is awaited", 5002, 0, 1000,
       [](StageRun& s) {
         s.Folder(0);
         return std::vector{FaultOn(0x00, 1, Fault::Kind::kVanish)};
       }},
      {"0xB7 first", 5007, 0, 500, [](StageRun&) { return std::vector{FaultOn(0xB7, 1)}; }},
      {"0xB7 last", 5007, 0, 500, [](StageRun&) { return std::vector{FaultOn(0xB7, 2)}; }},
      {"0xB8 before a folder copy", 5008, 0, 500,
       [](StageRun&) { return std::vector{FaultOn(0xB8, 1)}; }},
      {"0xB8 at the end", 5008, 0, 1000, [](StageRun&) { return std::vector{FaultOn(0xB8, 2)}; }},
  };
  // A fresh Scratch and StageRun for each case keep one case's faults and record edits out of the
  // next.
  for (const FaultCase& c : cases) {
    Scratch scratch;
    StageRun run(scratch, c.diskType, c.rate);
    const std::vector<Fault> faults = c.arm(run);
    EXPECT_EQ(run.Run(faults, c.stopped), c.expected) << c.what;
    // A failing code alone is not enough: the failure must also have been reported.
    EXPECT_TRUE(run.Reported()) << c.what;
  }
}

TEST(OpDiskStageFaults, MissingShippedFilesFailTheirArea) {
  struct Case {
    const char* what;
    uint32_t diskType;
    std::vector<const char*> present;  // files of the program folder
    int expected;
  };
  const Case cases[] = {
      {"no password tool",
       1,
       {"CFG/BOOT/IO.SYS", "CFG/BOOT/MSDOS.SYS", "CFG/BOOT/COMMAND.COM"},
       5005},
      {"no MSDOS.SYS",
       3,
       {"ENCRYPT/PASSWORD.EXE", "CFG/BOOT/IO.SYS", "CFG/BOOT/COMMAND.COM"},
       5006},
      {"no COMMAND.COM", 3, {"CFG/BOOT/IO.SYS", "CFG/BOOT/MSDOS.SYS"}, 5006},
      {"all there", 3, {"CFG/BOOT/IO.SYS", "CFG/BOOT/MSDOS.SYS", "CFG/BOOT/COMMAND.COM"}, 4000},
  };
  for (const Case& c : cases) {
    // Only the listed shipped files are read and put into the fresh program folder, so each case
    // leaves out exactly the files it does not name.
    std::vector<std::vector<uint8_t>> shipped;
    for (const char* f : c.present)
      shipped.push_back(outside::ReadFile(platform::Paths::Resolve(f)));
    cfgtest::ProgramFolder program;
    for (size_t i = 0; i < shipped.size(); ++i) program.Put(c.present[i], shipped[i]);
    Scratch scratch;
    StageRun run(scratch, c.diskType, 1000);
    EXPECT_EQ(run.Run(), c.expected) << c.what;
    // 4000 is the result when nothing fails, and it is the only result that must come without a
    // report.
    EXPECT_EQ(run.Reported(), c.expected != 4000) << c.what;
  }
}

TEST(OpDiskStageFaults, AFailedImageWriteIsTriedOnceMore) {
  Scratch scratch;
  StageRun run(scratch, 0, 1000);
  std::vector<std::string> debug;
  // The capture is removed before the assertions below, so no later debug line is written into
  // this local vector after the test ends.
  platform::SetDebugSink([&](const std::string& line) { debug.push_back(line); });
  // A single WRITE fault: the stage still ends in success and logs the failed write exactly once.
  const int rc = run.Run({FaultOn(0x2A, 1)});
  platform::SetDebugSink({});
  EXPECT_EQ(rc, 4000);
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_EQ(debug[0].rfind("2A Write failed!   Total Sector = ", 0), 0u) << debug[0];
  // The handle is still open after the retried write.
  EXPECT_EQ(run.r.hDevice == platform::kNoDisk, false);
}

// FORMAT_COMPARE 1 reads back the first 64 KB of an image only.
TEST(OpDiskStageFaults, FormatCompareOneReadsTheFirstChunkOnly) {
  for (uint8_t compare : {0, 1}) {
    Scratch scratch;
    StageRun run(scratch, 0, 1000);
    run.r.formatCompare = compare;
    run.r.partitions[0].fatType = 11;  // FAT32 of a 64 MB area: more than 128 system sectors
    run.r.pageTidyStatus = 1;
    // The opcode counters keep adding up across the run, so only the reads made after this
    // snapshot are counted.
    const uint64_t before = run.Disk().Stats().perOpcode[0x28];
    ASSERT_EQ(run.Run(), 4000);
    const uint64_t reads = run.Disk().Stats().perOpcode[0x28] - before;
    if (compare == 1) {
      // With compare 1 the whole image is checked by one read of its first chunk.
      EXPECT_EQ(reads, 1u);
    } else {
      EXPECT_GT(reads, 1u);
    }
  }
}

// The tool disk's last partial chunk is written like the others: an area of
// 1000 sectors (7 x 128 + 104) gets them all.
TEST(OpDiskStageFaults, ToolDiskWritesItsLastPartialChunk) {
  Scratch scratch;
  StageRun run(scratch, 1, 500);
  ASSERT_TRUE(run.Start());
  // The area has to be selected before the tool disk is made.
  ASSERT_EQ(run.op.SelectArea0(run.r.hDevice), 1);
  // Taken after the selection, so the selection's own commands are left out of the counts.
  const emulator::DiskStats before = run.Disk().Stats();
  ASSERT_TRUE(run.op.CreateToolDisk(&run.sink, run.r.hDevice, 0, 1000, &run.r.partitions[0]));
  const emulator::DiskStats after = run.Disk().Stats();
  // 7 full 128-sector chunks plus the 104-sector remainder make 8 writes, and 1000 × 512 = 512000
  // bytes out.
  EXPECT_EQ(after.perOpcode[0xBE] - before.perOpcode[0xBE], 8u);
  EXPECT_EQ(after.bytesOut - before.bytesOut, 1000u * 512);  // only 0xBE carries data out
  EXPECT_EQ(after.perOpcode[0xB8] - before.perOpcode[0xB8], 1u);
}

// A disk type without a layout of its own gets no area work, only the end.
TEST(OpDiskStageFaults, OtherDiskTypesOnlyEndTheStage) {
  Scratch scratch;
  StageRun run(scratch, 4, 1000);
  ASSERT_TRUE(run.Start());
  const emulator::DiskStats before = run.Disk().Stats();
  EXPECT_EQ(run.op.PartitionAndFormat(&run.sink, &run.r), 4000);
  const emulator::DiskStats after = run.Disk().Stats();
  // None of the area or write commands is sent for disk type 4.
  for (uint8_t op : {0xBC, 0xBF, 0x2A, 0xBE}) EXPECT_EQ(after.perOpcode[op], before.perOpcode[op]);
  // Two 0xB7 and one 0xB8 are all that disk type 4 gets, and the stage still returns 4000.
  EXPECT_EQ(after.perOpcode[0xB7] - before.perOpcode[0xB7], 2u);
  EXPECT_EQ(after.perOpcode[0xB8] - before.perOpcode[0xB8], 1u);
}

}  // namespace
