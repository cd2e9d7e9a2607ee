#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/rawdisks.h"

namespace platform {

// The FAT12, FAT16 or FAT32 volume a disk presents, written through the
// disk's own READ(10) and WRITE(10) on Disks(), as the file system of the
// system would write it: what the shell's copy reaches on a produced disk. The
// volume is the disk's first sector when that is a FAT boot sector, else the
// first partition of its partition table.
//
// Files are stored as the system stores them: a long name beside a generated
// 8.3 name whenever the name is not a plain upper-case 8.3 name, write and
// creation stamps from the source file's modification time (local time).
class FatVolume {
 public:
  FatVolume() = default;
  ~FatVolume();
  FatVolume(const FatVolume&) = delete;
  FatVolume& operator=(const FatVolume&) = delete;

  // Opens the disk of the drive letter, finds its volume and reads its FAT.
  // False when there is no such disk, a read fails or no FAT volume is found.
  bool Open(char letter);
  // The same, but only when accept() takes the disk: it is asked with the
  // handle once the letter's disk is open, before anything is read, and
  // false closes it again with nothing sent. The open handle keeps naming
  // that disk; closed by another thread, the volume's next command fails.
  bool Open(char letter, const std::function<bool(DiskHandle)>& accept);

  // Copies a file, or a folder with everything in it, of this machine into
  // the root folder of the volume. A file of the same name is replaced; a
  // folder of the same name takes the content. False when something could not
  // be copied: no room, a failed read or write, a name the volume cannot
  // hold, a file where a folder is (or the other way), an unreadable source.
  bool CopyIntoRoot(const std::filesystem::path& source);

  // Writes what is kept in memory: every copy of the FAT and, on FAT32, the
  // free-cluster count. False when a write fails.
  bool Flush();

  uint32_t FatBits() const { return fatBits_; }

 private:
  static constexpr uint8_t kArchive = 0x20, kFolder = 0x10;

  // The bytes of one folder and the disk sectors they came from.
  struct Dir {
    uint32_t cluster = 0;  // 0: the fixed root folder of FAT12/16
    std::vector<uint8_t> bytes;
    std::vector<uint64_t> sectors;
  };
  // One name in a folder: its long-name entries (if any) and its 8.3 entry.
  struct Entry {
    size_t first = 0;  // index of its first 32-byte entry
    size_t shortAt = 0;
    std::u16string name;       // the long name, else the 8.3 name as "NAME.EXT"
    std::u16string shortName;  // the 8.3 name as "NAME.EXT"
    uint8_t attr = 0;
    uint32_t cluster = 0;
    bool IsFolder() const { return attr & kFolder; }
  };

  // Sectors of the disk, chunked into transfers the disk takes.
  bool Read(uint64_t lba, uint32_t count, uint8_t* out);
  bool Write(uint64_t lba, uint32_t count, const uint8_t* in);
  static bool IsBootSector(const uint8_t* s);
  bool ReadLayout(const uint8_t* boot);

  // FAT entries (in memory; Flush writes them).
  uint32_t GetFat(uint32_t cluster) const;
  void SetFat(uint32_t cluster, uint32_t value);
  uint32_t EndMark() const;
  bool IsEnd(uint32_t value) const;
  std::vector<uint32_t> Chain(uint32_t first) const;
  bool Allocate(uint32_t count, std::vector<uint32_t>& clusters);
  void FreeChain(uint32_t first);
  uint64_t ClusterLba(uint32_t cluster) const;

  // Directories (fatvolume_dir.cpp).
  bool LoadDir(uint32_t cluster, Dir& dir);
  bool SaveDir(const Dir& dir, size_t fromByte, size_t toByte);
  bool ExtendDir(Dir& dir);
  std::vector<Entry> Entries(const Dir& dir) const;
  static bool Find(const std::vector<Entry>& entries, const std::u16string& name, Entry* found);
  bool AddEntry(Dir& dir, const std::u16string& name, uint8_t attr, uint32_t cluster, uint32_t size,
                uint32_t stamp, Entry* made);
  bool UpdateEntry(Dir& dir, const Entry& entry, uint32_t cluster, uint32_t size, uint32_t stamp);

  // Names: UTF-8 of this machine to the UTF-16 a long name holds; false
  // for a name the volume cannot hold.
  static bool LongName(const std::string& utf8, std::u16string& out);
  static void PutDotEntries(uint8_t* cluster, uint32_t self, uint32_t parent, uint32_t stamp);

  bool CopyInto(uint32_t dirCluster, const std::filesystem::path& source);
  bool CopyFile(Dir& dir, const std::filesystem::path& source, const std::u16string& name,
                uint32_t stamp);
  bool CopyFolder(Dir& dir, const std::filesystem::path& source, const std::u16string& name,
                  uint32_t stamp);
  bool WriteData(const std::filesystem::path& source, uint64_t size,
                 const std::vector<uint32_t>& clusters);

  DiskHandle handle_ = kNoDisk;
  uint64_t start_ = 0;  // sector of the boot sector on the disk
  uint32_t fatBits_ = 0;
  uint32_t clusterSectors_ = 0;
  uint32_t reservedSectors_ = 0;
  uint32_t fatCount_ = 0;
  uint32_t fatSectors_ = 0;
  uint32_t rootEntries_ = 0;  // FAT12/16: entries of the fixed root folder
  uint32_t rootCluster_ = 0;  // FAT32: first cluster of the root folder
  uint32_t firstDataSector_ = 0;
  uint32_t clusters_ = 0;      // data clusters; valid numbers are 2..clusters_ + 1
  uint32_t fsInfoSector_ = 0;  // FAT32: 0 when the volume has none
  std::vector<uint8_t> fat_;   // the first FAT, as far as it describes clusters
  std::set<uint32_t> dirtyFatSectors_;
  uint32_t nextFree_ = 2;
  uint32_t freeCount_ = 0;
};

}  // namespace platform
