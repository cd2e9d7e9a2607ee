#pragma once
#include <cstdint>

#include "production/cfgimage_pb.h"
#include "production/formatimage_pb.h"

// The production flow of the second controller family, the one every
// production run takes. It is the code image with its tables (the
// CCfgImage_PB it derives from) and owns the FAT image builder of the disk
// stage.
//
// Every step works on the object itself: there is one scan and table state
// per production (the CBadTableImage_PB inside the CCfgImage_PB this object
// is), never a second copy beside it.
//
// Failures are reported under the source name "opdisk_pb".
class COpDisk_PB : public CCfgImage_PB {
 public:
  COpDisk_PB();
  ~COpDisk_PB() override;
  COpDisk_PB(const COpDisk_PB&) = delete;
  COpDisk_PB& operator=(const COpDisk_PB&) = delete;

  // The boot sector of the volume the disk presents now, for the capacity
  // line of detection: one sector at LBA 59..68, then 0..63, until one starts
  // with 0xEB and ends with 55 AA. 1 found, or 1 with LBA 63 in the buffer
  // when none matched; 0 when a read failed.
  int FindBootSector(Handle h, uint8_t* buffer);

  // The FAT image builder of the disk stage.
  CFormatImage_PB formatImage;
};
