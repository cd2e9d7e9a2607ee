#pragma once
#include <cstdint>

#include "production/formatimage_pb.h"

// The first family's FAT image builder: the second family's builder with the
// first family's rules. The type follows the size as there; a master boot
// record always carries the disk signature (the volume at 63 in mode 2, at 32
// in modes 1 and 3); FAT32 takes 32 reserved sectors, a cluster size by the
// volume's size and a FAT of (n - 32) / (128 c + 1) sectors, rounded up, and
// keeps 7 label characters in its boot sector. Where that geometry would not
// give a legal volume, the builder's own sizing holds.
class CFormatImage : private CFormatImage_PB {
 public:
  using CFormatImage_PB::kFat12;
  using CFormatImage_PB::kFat16;
  using CFormatImage_PB::kFat32;
  using CFormatImage_PB::LocalTime;
  using CFormatImage_PB::Sources;

  CFormatImage();
  ~CFormatImage() override;

  using CFormatImage_PB::AddFile;
  using CFormatImage_PB::AddFileFromDisk;
  using CFormatImage_PB::AddFileFromResource;
  using CFormatImage_PB::Build;
  using CFormatImage_PB::SetSources;
  using CFormatImage_PB::SystemAreaSectors;

  // Frees the image, when there is one, and clears the layout of the last build.
  void Release() { Reset(); }
  uint32_t GetImageSectors() const { return ImageSectors(); }
  uint8_t* GetImageBuffer() { return GetImage(); }
  // The volume's total sectors from its boot sector: the 32-bit field, or
  // the 16-bit one where that is 0 (FAT12 and small FAT16). 0 without image.
  uint32_t GetVolumeSectors() const;

  // Sectors a FAT32 cluster by the volume's sectors (0 below 66560).
  static uint32_t Fat32ClusterSectors(uint32_t volumeSectors);

 protected:
  bool Fat32Geometry(uint32_t volSectors, uint32_t* clusterSectors, uint32_t* fatSectors,
                     uint32_t* reservedSectors) const override;
};
