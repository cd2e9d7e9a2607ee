// The first family's disk writing on a recording disk: the image size rule,
// the chunks of a file-system write, the tool disk, the boot files and the
// steps around a folder copy.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "device/diskidentity.h"
#include "firstfamily/opdisk.h"
#include "firstfamily/tests/firstfamily_testutil.h"
#include "platform/clock.h"
#include "platform/shell.h"
#include "platform/tests/outsidetools.h"

namespace {

namespace fs = std::filesystem;
using platform::ScriptedDisks;

// Drive E: whose sectors keep what 0xBE and WRITE(10) put there and READ(10)
// answers; every other command succeeds. corruptLba flips a byte of a read
// from there.
class SectorDisk {
 public:
  SectorDisk() : scoped_(disks) {
    disks.AddLetter('E');
    disks.SetResponder([this](const ScriptedDisks::Sent& s) { return Answer(s); });
  }
  std::vector<ScriptedDisks::Sent> Of(uint8_t op) const {
    std::vector<ScriptedDisks::Sent> out;
    for (const auto& s : disks.Log())
      if (s.cdb[0] == op) out.push_back(s);
    return out;
  }
  static uint32_t Lba(const ScriptedDisks::Sent& s) { return fftest::Be32(s.cdb.data() + 2); }
  static uint32_t Count(const ScriptedDisks::Sent& s) { return fftest::Be16(s.cdb.data() + 7); }

  ScriptedDisks disks;
  platform::ScriptedDrives drives{disks};
  std::map<uint32_t, std::vector<uint8_t>> sectors;
  uint32_t corruptLba = 0xFFFFFFFF;

 private:
  ScriptedDisks::Reply Answer(const ScriptedDisks::Sent& s) {
    const uint8_t op = s.cdb[0];
    if (op == 0xBE || op == 0x2A) {
      for (uint32_t k = 0; k < Count(s); ++k)
        sectors[Lba(s) + k].assign(s.data.begin() + k * 512, s.data.begin() + (k + 1) * 512);
      return ScriptedDisks::Ok();
    }
    if (op == 0x28) {
      std::vector<uint8_t> back(s.dataLen, 0);
      for (uint32_t k = 0; k < Count(s); ++k) {
        const auto it = sectors.find(Lba(s) + k);
        if (it != sectors.end())
          std::copy(it->second.begin(), it->second.end(), back.begin() + k * 512);
      }
      if (Lba(s) == corruptLba) back[7] ^= 1;
      return ScriptedDisks::Ok(back);
    }
    return ScriptedDisks::Ok();
  }
  platform::ScopedDisks scoped_;
};

class OpDiskWriting : public ::testing::Test {
 protected:
  OpDiskWriting() : folder("disks") { platform::SetWaitScale(0); }
  ~OpDiskWriting() override { platform::SetWaitScale(1.0); }

  fftest::ScopedFolder folder;
  SectorDisk disk;
  COpDisk op;
};

TEST(OpDiskImageSize, ByTheFlashAndTheFatTypes) {
  const struct {
    uint32_t blocks, chips, spp, fat2, sectors;
  } rows[] = {
      {4096, 1, 4, 6, 2048}, {4096, 2, 4, 6, 2048},  {4096, 1, 4, 11, 8192},
      {8192, 1, 4, 6, 2048}, {8193, 1, 4, 6, 16384}, {4096, 1, 8, 6, 16384},
  };
  for (const auto& row : rows) {
    PortRecord r{};
    r.blockOfChips = row.blocks;
    r.chipsNum = row.chips;
    r.sectorsPerPage = row.spp;
    r.partitions[0].fatType = r.partitions[1].fatType = 6;
    r.partitions[2].fatType = row.fat2;
    r.partitions[3].fatType = 11;  // the fourth entry does not count
    EXPECT_EQ(COpDisk::ImageSectorsFor(&r), row.sectors)
        << row.blocks << " x " << row.chips << ", " << row.spp << " sectors a page";
  }
}

TEST(OpDiskImageSize, TheToolDiskTakesAFourHundredthOfItsArea) {
  EXPECT_EQ(COpDisk::ToolDiskImageSectors(3000000), 10240u);
  EXPECT_EQ(COpDisk::ToolDiskImageSectors(50000), 8192u);
  EXPECT_EQ(COpDisk::ToolDiskImageSectors(4096), 4096u);
}

// A 300-sector image on a 1000-sector area goes as 128, 128 and 44 sectors,
// each read back; on a 100-sector area as its 100 sectors. Then 0xB8.
TEST_F(OpDiskWriting, AnImageIsWrittenInChunksAndReadBackNeverPastItsArea) {
  const struct {
    uint32_t area;
    std::vector<std::pair<uint32_t, uint32_t>> chunks;
  } rows[] = {{1000, {{0, 128}, {128, 128}, {256, 44}}}, {100, {{0, 100}}}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.area);
    disk.disks.ClearLog();
    ASSERT_NE(op.FormatImage().Build(0, CFormatImage::kFat16, 1000, 300, "X", 0), 0u);
    ASSERT_EQ(op.FormatImage().GetImageSectors(), 300u);
    const auto h = disk.disks.OpenLetter('E');
    EXPECT_EQ(op.WriteFileSys(nullptr, h, 0, row.area), 1);
    const auto writes = disk.Of(0xBE), reads = disk.Of(0x28);
    ASSERT_EQ(writes.size(), row.chunks.size());
    ASSERT_EQ(reads.size(), row.chunks.size());
    for (size_t i = 0; i < row.chunks.size(); ++i) {
      EXPECT_EQ(SectorDisk::Lba(writes[i]), row.chunks[i].first);
      EXPECT_EQ(SectorDisk::Count(writes[i]), row.chunks[i].second);
      EXPECT_EQ(SectorDisk::Lba(reads[i]), row.chunks[i].first);
      EXPECT_EQ(SectorDisk::Count(reads[i]), row.chunks[i].second);
    }
    EXPECT_EQ(disk.disks.Log().back().cdb[0], 0xB8);
  }
  // A difference in a read-back fails the write.
  disk.corruptLba = 128;
  const auto h = disk.disks.OpenLetter('E');
  EXPECT_EQ(op.WriteFileSys(nullptr, h, 0, 1000), 0);
}

// n = 20000: t = max(20000 / 256 rounded down to 2048, 8192) = 8192 sectors,
// written in 64 chunks of 128 without a read-back, then 0xB8.
TEST_F(OpDiskWriting, TheToolDiskCarriesThePasswordProgramWhenThereIsOne) {
  for (bool program : {true, false}) {
    SCOPED_TRACE(program ? "with PASSWORD.EXE" : "without");
    const fs::path exe = fs::path(folder.Path()) / "ENCRYPT" / "PASSWORD.EXE";
    if (program)
      outside::WriteFile(exe, outside::Pattern(3000, 4));
    else
      fs::remove(exe);
    disk.disks.ClearLog();
    disk.sectors.clear();
    PortPartition label{};
    std::strcpy(label.label, "TOOLS");
    const auto h = disk.disks.OpenLetter('E');
    ASSERT_EQ(op.CreateToolDisk(nullptr, h, 0, 20000, &label), 1);
    const auto writes = disk.Of(0xBE);
    ASSERT_EQ(writes.size(), 64u);
    for (size_t i = 0; i < writes.size(); ++i) {
      EXPECT_EQ(SectorDisk::Lba(writes[i]), 128 * i);
      EXPECT_EQ(SectorDisk::Count(writes[i]), 128u);
    }
    EXPECT_TRUE(disk.Of(0x28).empty());
    EXPECT_EQ(disk.disks.Log().back().cdb[0], 0xB8);
    // The written image as a disk: fsck.fat clean, and the program in it.
    outside::Scratch scratch;
    std::vector<uint8_t> bytes(20000 * 512, 0);
    for (const auto& [lba, data] : disk.sectors)
      std::copy(data.begin(), data.end(), bytes.begin() + lba * 512);
    const fs::path image = scratch / "tool.img";
    outside::WriteFile(image, bytes);
    const auto fsck = outside::Exec("fsck.fat -n " + outside::Q(image), scratch);
    EXPECT_EQ(fsck.rc, 0) << fsck.out;
    const auto dir = outside::Exec("mdir -i " + outside::Q(image) + " ::", scratch);
    EXPECT_EQ(dir.out.find("PASSWORD EXE") != std::string::npos, program) << dir.out;
    if (program) {
      const fs::path out = scratch / "PASSWORD.EXE";
      ASSERT_EQ(
          outside::Exec("mcopy -n -i " + outside::Q(image) + " ::PASSWORD.EXE " + outside::Q(out),
                        scratch)
              .rc,
          0);
      EXPECT_EQ(outside::ReadFile(out), outside::ReadFile(exe));
    }
  }
}

// n = 5000: t = 5000 (at most n), 39 chunks of 128 and a last one of 8. A
// program that fills the volume has its last clusters in those 8 sectors.
TEST_F(OpDiskWriting, AToolDiskOnAnAreaNotAMultipleOf128EndsInAShorterChunk) {
  const fs::path exe = fs::path(folder.Path()) / "ENCRYPT" / "PASSWORD.EXE";
  outside::WriteFile(exe, outside::Pattern(2524992, 1));
  PortPartition label{};
  std::strcpy(label.label, "T");
  const auto h = disk.disks.OpenLetter('E');
  ASSERT_EQ(op.CreateToolDisk(nullptr, h, 0, 5000, &label), 1);
  const auto writes = disk.Of(0xBE);
  ASSERT_EQ(writes.size(), 40u);
  EXPECT_EQ(SectorDisk::Lba(writes.back()), 39u * 128);
  EXPECT_EQ(SectorDisk::Count(writes.back()), 8u);
  ASSERT_GT(op.FormatImage().SystemAreaSectors(), 4992u) << "the program reaches the last chunk";
  const uint8_t* image = op.FormatImage().GetImageBuffer();
  for (uint32_t s = 4992; s < 5000; ++s)
    EXPECT_TRUE(std::equal(disk.sectors[s].begin(), disk.sectors[s].end(), image + s * 512)) << s;
}

TEST_F(OpDiskWriting, TheBootFilesMustAllBeThere) {
  const fs::path boot = fs::path(folder.Path()) / "CFG" / "BOOT";
  outside::WriteFile(boot / "COMMAND.COM", outside::Pattern(900, 5));
  outside::WriteFile(boot / "MSDOS.SYS", outside::Pattern(9, 6));
  ASSERT_NE(op.FormatImage().Build(1, CFormatImage::kFat16, 40000, 2048, "BOOT", 3), 0u);
  EXPECT_EQ(op.CopyBootFile(), 0) << "no IO.SYS";
  outside::WriteFile(boot / "IO.SYS", outside::Pattern(4000, 7));
  ASSERT_NE(op.FormatImage().Build(1, CFormatImage::kFat16, 40000, 2048, "BOOT", 3), 0u);
  EXPECT_EQ(op.CopyBootFile(), 1);
}

// The sleeps of a folder copy, noted between the commands they follow.
class NotedClock : public platform::Clock {
 public:
  explicit NotedClock(const ScriptedDisks& d) : disks(d) { platform::SetClock(this); }
  ~NotedClock() override { platform::SetClock(nullptr); }
  uint32_t TickMs() override { return 0; }
  void SleepMs(uint32_t ms) override { sleeps.push_back({disks.Log().size(), ms}); }
  const ScriptedDisks& disks;
  std::vector<std::pair<size_t, uint32_t>> sleeps;  // commands sent before, ms
};

class RecordingShell : public platform::Shell {
 public:
  RecordingShell() { platform::SetShell(this); }
  ~RecordingShell() override { platform::SetShell(nullptr); }
  bool CopyFiles(const std::string& from, const std::string& to) override {
    copies.push_back({from, to});
    return !fail;
  }
  std::vector<std::pair<std::string, std::string>> copies;
  bool fail = false;
};

// 0xB8; the disk closed and opened again; 0xBF from area 0 to the entry's
// area, keeping it; the disk closed while the folder is copied; opened again
// into the record. An entry without its folder copy sends 0xB8 alone.
TEST_F(OpDiskWriting, AFolderCopyShowsTheAreaAndClosesTheDiskMeanwhile) {
  const fs::path files = fs::path(folder.Path()) / "FILES";
  outside::WriteFile(files / "A.TXT", outside::Pattern(1000, 1));
  outside::WriteFile(files / "sub" / "B.BIN", outside::Pattern(2345, 2));
  PortRecord r{};
  r.driveLetter = 'E';
  NoteDiskIdentity(&r, 'E');
  r.diskType = 0;
  r.partRate = 500;
  r.partitions[1].fileCheck = 1;
  std::strcpy(r.partitions[1].filePath, "FILES");
  r.hDevice = disk.disks.OpenLetter('E');
  const platform::DiskHandle first = r.hDevice;
  platform::SetWaitScale(1.0);
  NotedClock clock(disk.disks);
  RecordingShell shell;

  ASSERT_EQ(op.CopyPartitionFiles(nullptr, r.hDevice, 1, &r), 1);
  const auto log = disk.disks.Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].cdb[0], 0xB8);
  EXPECT_EQ(log[0].handle, first);
  EXPECT_FALSE(disk.disks.IsOpen(first));
  EXPECT_EQ(log[1].cdb, (std::vector<uint8_t>{0xBF, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_NE(log[1].handle, first);
  EXPECT_FALSE(disk.disks.IsOpen(log[1].handle)) << "closed for the copy";
  EXPECT_TRUE(disk.disks.IsOpen(r.hDevice));
  EXPECT_NE(r.hDevice, log[1].handle);
  EXPECT_EQ(clock.sleeps,
            (std::vector<std::pair<size_t, uint32_t>>{{1, 500}, {2, 2000}, {2, 200}, {2, 500}}));
  ASSERT_EQ(shell.copies.size(), 2u);
  EXPECT_EQ(shell.copies[0].first, (files / "A.TXT").string());
  EXPECT_EQ(shell.copies[1].first, (files / "sub").string());
  EXPECT_EQ(shell.copies[0].second, "E:\\");
  EXPECT_EQ(op.CopiedBytes(), 1000u + 2345u);

  // Normal and boot disks with PART_RATE 0 show area 0; the others the entry's.
  const struct {
    uint32_t diskType, partRate, index;
    uint8_t area;
  } rows[] = {{0, 0, 1, 0}, {3, 500, 1, 1}, {1, 0, 2, 2}, {2, 1000, 1, 1}, {7, 500, 1, 0}};
  for (const auto& row : rows) {
    r.diskType = row.diskType;
    r.partRate = row.partRate;
    r.partitions[row.index].fileCheck = 1;
    std::strcpy(r.partitions[row.index].filePath, "FILES");
    disk.disks.ClearLog();
    ASSERT_EQ(op.CopyPartitionFiles(nullptr, r.hDevice, row.index, &r), 1);
    EXPECT_EQ(disk.disks.Log().at(1).cdb[4], row.area) << "disk type " << row.diskType;
  }

  // A copy that fails fails the step; the disk is opened again all the same.
  shell.fail = true;
  EXPECT_EQ(op.CopyPartitionFiles(nullptr, r.hDevice, 1, &r), 0);
  EXPECT_TRUE(disk.disks.IsOpen(r.hDevice));
  shell.fail = false;

  r.partitions[1].fileCheck = 0;
  disk.disks.ClearLog();
  shell.copies.clear();
  const platform::DiskHandle kept = r.hDevice;
  EXPECT_EQ(op.CopyPartitionFiles(nullptr, r.hDevice, 1, &r), 1);
  ASSERT_EQ(disk.disks.Log().size(), 1u);
  EXPECT_EQ(disk.disks.Log()[0].cdb[0], 0xB8);
  EXPECT_EQ(r.hDevice, kept);
  EXPECT_TRUE(shell.copies.empty());
  EXPECT_EQ(op.CopyPartitionFiles(nullptr, r.hDevice, 4, &r), 0) << "no fifth entry";
}

TEST_F(OpDiskWriting, Vendor0xF0CarriesItsParameter) {
  const auto h = disk.disks.OpenLetter('E');
  EXPECT_EQ(op.CmdF0(h, 1), 1);
  ASSERT_EQ(disk.disks.Log().size(), 1u);
  EXPECT_EQ(disk.disks.Log()[0].cdb, (std::vector<uint8_t>{0xF0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(disk.disks.Log()[0].dataLen, 0u);
}

}  // namespace
