#pragma once
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

class CResources;

// Builds the start of a FAT12, FAT16 or FAT32 volume in memory (optional
// master boot record, boot sector(s), both FATs, root directory) and places
// files in its root directory. The disk stage writes the first
// SystemAreaSectors() sectors of the image to the start of a logical area.
//
// Every volume it makes ends where its partition ends, has a cluster count
// legal for its FAT type and a FAT that covers every cluster; a size that
// cannot give such a volume makes Build fail with 0.
class CFormatImage_PB {
 public:
  enum : uint32_t { kFat12 = 255, kFat16 = 6, kFat32 = 11 };

  struct LocalTime {
    uint16_t year = 1980, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  };

  // Where the builder takes the time and its random draws from. An empty
  // member falls back to the system: the tick count, a generator seeded per
  // builder, the local time.
  struct Sources {
    std::function<uint32_t()> tickMs;      // MBR disk signature, FAT32 volume id
    std::function<uint32_t()> random;      // FAT32 volume id
    std::function<LocalTime()> localTime;  // file write stamps
  };

  CFormatImage_PB();
  virtual ~CFormatImage_PB();
  CFormatImage_PB(const CFormatImage_PB&) = delete;
  CFormatImage_PB& operator=(const CFormatImage_PB&) = delete;

  void SetSources(Sources sources);

  // mbrMode 0 none, 1 or 3 partition from sector 32, 2 from sector 63 (64 in
  // the new style); fsType kFat12/kFat16/kFat32 (used where the size leaves the
  // choice); label NUL-terminated or null; bootMode 3 asks for boot code.
  // Returns the volume's system sectors, 0 on failure (then nothing is built).
  uint32_t Build(uint32_t mbrMode, uint32_t fsType, uint32_t volumeSectors, uint32_t imageSectors,
                 const char* label, uint32_t bootMode);
  void SetNewStyle(uint32_t flag);  // non-zero: the page-tidy layout
  static uint32_t Fat32StartOffset(uint32_t sectors);

  // 1 added, 0 failed (no image, bad name, unreadable source, directory full,
  // not enough free clusters inside the image). A failed add changes nothing.
  int AddFileFromDisk(const char* path, const char* name);
  // module null = the program's own resources.
  int AddFileFromResource(const CResources* module, const char* type, uint32_t id,
                          const char* name);
  int AddFile(const uint8_t* data, uint32_t size, const char* name);

  uint8_t* GetImage();
  // At least what Build was given; more when the system area needed it.
  uint32_t ImageSectors() const { return imageSectors; }
  // Sectors from the image start that hold the system area and every cluster
  // a file occupies; never more than the image or the area.
  uint32_t SystemAreaSectors() const;
  uint32_t DataAreaSectors() const;
  // The volume's boot sector in the image; null without an image.
  const uint8_t* VolumeBootSector() const { return bootSector; }
  void Reset();

 protected:
  // Where a family that builds on this builder keeps rules of its own.
  struct Policy {
    bool signEveryMbr = false;            // the disk signature in modes 1 and 3 as well
    uint32_t fat32BootLabelChars = 11;    // label characters the FAT32 boot sector keeps
    bool fat32TypeBlankPadded = false;    // "FAT32   " in place of "FAT32" and NULs
  };
  void SetPolicy(const Policy& p) { policy = p; }
  // A FAT32 geometry of the family's own (sectors a cluster, FAT sectors,
  // reserved sectors) for a volume of volSectors. It is taken when it gives a
  // legal cluster count and a FAT that covers every cluster; otherwise, or
  // when this returns false, the builder sizes the volume itself.
  virtual bool Fat32Geometry(uint32_t volSectors, uint32_t* clusterSectors, uint32_t* fatSectors,
                             uint32_t* reservedSectors) const;

 private:
  struct FreeImage {
    void operator()(uint8_t* p) const { std::free(p); }
  };

  // Little-endian fields.
  static void Put16(uint8_t* p, uint32_t v);
  static void Put32(uint8_t* p, uint32_t v);
  static uint32_t Get16(const uint8_t* p);
  static uint32_t Get32(const uint8_t* p);

  // Templates (formatimage_pb_templates.cpp).
  static void FillMbrTemplate(uint8_t* sector);
  static void FillFat1216Template(uint8_t* sector, bool withMbr);
  static void FillFat32Template(uint8_t* sectors);  // three sectors
  static void WriteBootCode(uint8_t* at, uint32_t room);

  bool GrowImage(uint64_t sectors);
  void WritePartitionEntry(uint32_t start, uint32_t size);
  uint32_t BuildFat12(uint32_t sectors, const char* label);
  uint32_t BuildFat16(uint32_t areaSectors, uint32_t volSectors, const char* label,
                      uint32_t bootMode);
  uint32_t BuildFat32(uint32_t volSectors, const char* label);
  void WriteLabelEntry(const char* label);
  void SyncFat32Info();

  // FAT access and files (formatimage_pb_files.cpp).
  uint32_t GetFat(uint32_t cluster) const;
  void SetFat(uint32_t cluster, uint32_t value);
  uint32_t EndMark() const;
  uint32_t ClusterBound() const;  // first cluster number the image cannot hold
  uint32_t HighestUsedCluster() const;
  std::vector<uint32_t> Chain(uint32_t first) const;
  void CopyFirstFat();

  LocalTime Now();
  uint32_t Tick();
  uint32_t Random();

  // Layout of the last build (fields in the order the disk stage knows them).
  uint32_t imageSectors = 0;
  uint32_t mbrMode = 0;
  uint32_t fsType = 0;
  uint32_t clusterLimit = 0;  // data clusters + 2
  uint32_t rootEntries = 0;
  std::unique_ptr<uint8_t, FreeImage> image;
  uint8_t* bootSector = nullptr;
  uint8_t* fat = nullptr;
  uint8_t* rootDir = nullptr;
  uint8_t* mbr = nullptr;
  uint32_t systemSectors = 0;
  uint8_t newStyle = 0;

  uint32_t areaSectors = 0;  // the area the image goes to
  uint32_t volumeStart = 0;  // image sector of the volume's boot sector
  uint32_t clusterSectors = 0;
  uint32_t fatSectors = 0;
  uint32_t firstDataSector = 0;  // image sector of cluster 2
  uint32_t freeClusters = 0;     // FAT32 FSInfo
  uint32_t nextFree = 0;
  uint64_t fatWritten = 0;       // bytes from the first FAT's start that were ever set

  Sources sources;
  std::function<uint32_t()> fallbackRandom;
  Policy policy;
};
