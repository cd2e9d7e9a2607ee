// The shell's copy onto a drive: files and folders written into FAT volumes
// that mkfs.fat made, through a disk that serves READ(10) / WRITE(10) from an
// image, then read back with fsck.fat and mtools.
#include "platform/fatvolume.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/shell.h"
#include "platform/tests/outsidetools.h"

namespace {

namespace fs = std::filesystem;
using outside::Exec;
using outside::Q;
using outside::Scratch;

// Drive E: over an image in memory. Only READ(10) and WRITE(10) are served;
// writes can be made to fail from the n-th on.
class ImageDisk : public platform::RawDisks {
 public:
  explicit ImageDisk(std::vector<uint8_t> image) : image_(std::move(image)) {}
  platform::DiskHandle OpenLetter(char letter) override { return letter == 'E' ? ++opened_ : -1; }
  platform::DiskHandle OpenPhysical(int) override { return platform::kNoDisk; }
  void Close(platform::DiskHandle) override { ++closed_; }
  void Cancel(platform::DiskHandle) override {}
  bool SendCdb(platform::DiskHandle, const uint8_t* cdb, uint32_t cdbLen, uint8_t dir,
               uint8_t* data, uint32_t dataLen, uint32_t,
               uint8_t sense[platform::kSenseBytes]) override {
    std::memset(sense, 0, platform::kSenseBytes);
    const uint64_t lba = uint64_t(cdb[2]) << 24 | cdb[3] << 16 | cdb[4] << 8 | cdb[5];
    const uint32_t count = uint32_t(cdb[7]) << 8 | cdb[8];
    const bool read = cdb[0] == 0x28 && dir == platform::kDataIn;
    const bool write = cdb[0] == 0x2A && dir == platform::kDataOut;
    const bool ok = cdbLen == 10 && (read || write) && count > 0 && count <= 128 &&
                    dataLen == count * 512 && (lba + count) * 512 <= image_.size();
    if (write && ++writes_ >= failWritesFrom_) return false;
    if (!ok) {
      sense[0] = 0x70;
      sense[2] = 0x05;
      sense[12] = 0x24;
      return true;
    }
    if (read)
      std::memcpy(data, image_.data() + lba * 512, dataLen);
    else
      std::memcpy(image_.data() + lba * 512, data, dataLen);
    return true;
  }
  const std::vector<uint8_t>& image() const { return image_; }
  void FailWritesFrom(uint32_t n) { failWritesFrom_ = writes_ + n; }
  int closed() const { return closed_; }

 private:
  std::vector<uint8_t> image_;
  platform::DiskHandle opened_ = 0;
  int closed_ = 0;
  uint32_t writes_ = 0;
  uint32_t failWritesFrom_ = ~0u;
};

// The disk set as the platform's for one test.
class UseDisk {
 public:
  explicit UseDisk(ImageDisk& disk) { platform::SetDisks(&disk); }
  ~UseDisk() { platform::SetDisks(nullptr); }
};

using outside::Pattern;
using outside::Tree;

// A folder of files as a production line gives them: an 8.3 name, lower case,
// long names, names that share their 8.3 basis, other scripts, an empty file,
// sizes around the cluster, nested and empty folders, and one folder with
// enough long names to grow past its first cluster.
void MakeSource(const fs::path& src) {
  outside::WriteFile(src / "README.TXT", Pattern(700, 1));
  outside::WriteFile(src / "setup.exe", Pattern(2048, 2));
  outside::WriteFile(src / "Product Manual.document", Pattern(100000, 3));
  outside::WriteFile(src / "longname1.txt", Pattern(1, 4));
  outside::WriteFile(src / "longname2.txt", Pattern(511, 5));
  outside::WriteFile(src / "Überblick – ключ.txt", Pattern(513, 6));
  outside::WriteFile(src / "EMPTY", {});
  outside::WriteFile(src / "Drivers" / "x64" / "driver.sys", Pattern(4097, 7));
  fs::create_directories(src / "Drivers" / "empty folder");
  for (int i = 0; i < 40; ++i)
    outside::WriteFile(src / "Pictures" / ("holiday picture number " + std::to_string(i) + ".jpeg"),
                       Pattern(size_t(i) * 37, uint32_t(100 + i)));
}

struct Volume {
  const char* id;
  const char* mkfs;  // options of mkfs.fat
  uint32_t sectors;  // of the disk
  uint32_t start;    // sector of the volume (0: no partition table)
  int bits;
};

std::ostream& operator<<(std::ostream& os, const Volume& v) { return os << v.id; }

// A disk image with a fresh volume: mkfs.fat at the volume's start, and a
// partition table naming it when it does not start at sector 0.
std::vector<uint8_t> Format(const Volume& v, const Scratch& scratch) {
  const fs::path img = scratch / "disk.img";
  { std::ofstream(img, std::ios::binary); }
  fs::resize_file(img, uint64_t(v.sectors) * 512);
  const std::string offset =
      v.start ? " --offset=" + std::to_string(v.start) + " -h " + std::to_string(v.start) : "";
  const auto r = Exec("mkfs.fat " + std::string(v.mkfs) + offset + " " + Q(img) + " " +
                          std::to_string((v.sectors - v.start) / 2),
                      scratch);
  EXPECT_EQ(r.rc, 0) << r.out;
  std::vector<uint8_t> image = outside::ReadFile(img);
  if (v.start) {
    uint8_t* e = image.data() + 446;
    e[4] = v.bits == 32 ? 0x0C : 0x06;
    for (int i = 0; i < 4; ++i) {
      e[8 + i] = uint8_t(v.start >> (8 * i));
      e[12 + i] = uint8_t((v.sectors - v.start) >> (8 * i));
    }
    image[510] = 0x55;
    image[511] = 0xAA;
  }
  return image;
}

class FatVolumeCopy : public ::testing::TestWithParam<Volume> {};

TEST_P(FatVolumeCopy, OutsideToolsReadBackEveryFileAndFolder) {
  const Volume& v = GetParam();
  Scratch scratch;
  MakeSource(scratch / "src");
  ImageDisk disk(Format(v, scratch));
  UseDisk use(disk);

  const std::string from = (scratch / "src").string() + "\\*.*";
  ASSERT_TRUE(platform::TheShell().CopyFiles(from, "E:\\"));
  // Copied again over itself, and a file replaced by a larger one: nothing
  // doubles, nothing leaks.
  outside::WriteFile(scratch / "src" / "setup.exe", Pattern(30000, 9));
  ASSERT_TRUE(platform::TheShell().CopyFiles(from, "E:"));
  EXPECT_EQ(disk.closed(), 2);

  const fs::path img = scratch / "disk.img";
  outside::WriteFile(img, disk.image());
  const fs::path volume = scratch / "volume.img";
  outside::CutSparse(img, v.start, v.sectors - v.start, volume);
  const auto fsck = Exec("fsck.fat -n -v " + Q(volume), scratch);
  EXPECT_EQ(fsck.rc, 0) << fsck.out;
  EXPECT_NE(fsck.out.find(std::to_string(v.bits) + " bit entries"), std::string::npos) << fsck.out;
  EXPECT_EQ(fsck.out.find("wrong"), std::string::npos) << fsck.out;

  const std::string at = Q(img.string() + "@@" + std::to_string(uint64_t(v.start) * 512));
  const auto dir = Exec("mdir -i " + at + " ::", scratch);
  EXPECT_NE(dir.out.find("README   TXT"), std::string::npos) << dir.out;
  EXPECT_NE(dir.out.find("LONGNA~1 TXT"), std::string::npos) << dir.out;
  EXPECT_NE(dir.out.find("LONGNA~2 TXT"), std::string::npos) << dir.out;
  fs::create_directories(scratch / "out");
  const auto copy = Exec("mcopy -s -n -i " + at + " '::*' " + Q(scratch / "out"), scratch);
  ASSERT_EQ(copy.rc, 0) << copy.out;
  EXPECT_EQ(Tree(scratch / "out"), Tree(scratch / "src"));
}

INSTANTIATE_TEST_SUITE_P(Volumes, FatVolumeCopy,
                         ::testing::Values(Volume{"Fat12", "-F 12", 8192, 0, 12},
                                           Volume{"Fat16Partition", "-F 16 -s 2", 40000, 64, 16},
                                           Volume{"Fat32", "-F 32 -s 1", 140000, 0, 32},
                                           Volume{"Fat32Partition", "-F 32 -s 2", 150000, 63, 32}),
                         [](const auto& info) { return std::string(info.param.id); });

// What the copy cannot do fails, and leaves the volume one that fsck.fat
// accepts.
TEST(FatVolumeCopyFails, NoRoomRootFullClashesMissingSourcesAndDiskErrors) {
  Scratch scratch;
  const Volume small{"Small", "-F 12 -r 16", 2048, 0, 12};
  auto fresh = [&] { return ImageDisk(Format(small, scratch)); };
  const fs::path src = scratch / "src";
  const std::string from = src.string() + "/*.*";

  struct Case {
    const char* what;
    std::function<void()> make;  // the source folder
    std::function<void(ImageDisk&)> arm = nullptr;
    std::string to = "E:\\";
    std::string source = "";  // "" = from
  };
  const Case cases[] = {
      {"file larger than the volume",
       [&] { outside::WriteFile(src / "BIG.BIN", Pattern(1100000, 1)); }},
      {"more names than the root folder holds",
       [&] {
         for (int i = 0; i < 17; ++i) outside::WriteFile(src / ("F" + std::to_string(i)), {1});
       }},
      {"file where a folder is",
       [&] {
         outside::WriteFile(src / "A" / "X", {1});
         outside::WriteFile(src / "a", {2});
       }},
      {"name the volume cannot hold", [&] { outside::WriteFile(src / "what?.txt", {1}); }},
      {"missing folder", [] {}, nullptr, "E:\\", "/nonexistent/dupler/*.*"},
      {"no such drive", [&] { outside::WriteFile(src / "A.TXT", {1}); }, nullptr, "F:\\"},
      {"not a drive root", [&] { outside::WriteFile(src / "A.TXT", {1}); }, nullptr, "E:\\DIR"},
      {"write fails", [&] { outside::WriteFile(src / "A.TXT", Pattern(3000, 2)); },
       [](ImageDisk& d) { d.FailWritesFrom(2); }},
  };
  for (const Case& c : cases) {
    fs::remove_all(src);
    fs::create_directories(src);
    c.make();
    ImageDisk disk = fresh();
    if (c.arm) c.arm(disk);
    UseDisk use(disk);
    EXPECT_FALSE(platform::TheShell().CopyFiles(c.source.empty() ? from : c.source, c.to))
        << c.what;
    if (c.arm) continue;  // a failed write leaves what it leaves
    outside::WriteFile(scratch / "after.img", disk.image());
    const auto fsck = Exec("fsck.fat -n " + Q(scratch / "after.img"), scratch);
    EXPECT_EQ(fsck.rc, 0) << c.what << ": " << fsck.out;
  }

  // A disk without a FAT volume.
  ImageDisk blank(std::vector<uint8_t>(1024 * 512, 0));
  UseDisk use(blank);
  platform::FatVolume volume;
  EXPECT_FALSE(volume.Open('E'));
}

}  // namespace
