#pragma once
#include <cstdint>

#include "platform/rawdisks.h"

// SCSI pass-through for the second controller family's chain; the same
// behaviour as CDevOP (see there), so that each family's chain has its own base.
class CDevOP_PB {
 public:
  using Handle = platform::DiskHandle;
  static constexpr Handle kNoHandle = platform::kNoDisk;
  static constexpr uint32_t kMaxData = platform::kMaxDataBytes;

  CDevOP_PB() = default;
  virtual ~CDevOP_PB();

  Handle OpenDrive(int8_t id);
  int32_t CloseDrive(Handle h);
  int32_t SendCDB(Handle h, const uint8_t* cdb, uint32_t cdbLen, uint32_t dataLen, uint8_t* data,
                  uint8_t dir, uint32_t* returned = nullptr);
  uint32_t SenseCode(const uint8_t* sense);

  int32_t TestUnitReady(Handle h);
  int32_t Eject(Handle h);
  int32_t Inquiry(Handle h, uint8_t* buffer, uint32_t length);
  int32_t ReadCapacity(Handle h, uint32_t* lastLba, uint32_t* blockLength);
  int32_t RunRemoveDrive(uint8_t letter, char* folder);
};
