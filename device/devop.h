#pragma once
#include <cstdint>

#include "platform/rawdisks.h"

// SCSI pass-through to one disk, for the first controller family's chain. The
// object holds no state: every operation takes the device handle, which the
// owner of a run keeps (the port record's hDevice). Commands return 1 for
// success and 0 for failure; success means the command went through and the
// sense key, ASC and ASCQ are all 0.
class CDevOP {
 public:
  using Handle = platform::DiskHandle;
  static constexpr Handle kNoHandle = platform::kNoDisk;
  static constexpr uint32_t kMaxData = platform::kMaxDataBytes;  // one data phase

  CDevOP() = default;
  virtual ~CDevOP();

  // id >= 'C' is a drive letter, anything below a physical drive number.
  // Returns kNoHandle when the disk cannot be opened.
  Handle OpenDrive(int8_t id);
  int32_t CloseDrive(Handle h);  // always 1

  // One command: the first min(cdbLen, 16) CDB bytes, dataLen bytes of data in
  // direction dir (platform::kDataOut / kDataIn; commands without data pass In),
  // a 10 s timeout. On a read, data receives dataLen bytes whatever the outcome
  // (zeros where the device sent nothing). A data phase over kMaxData bytes, a
  // CDB of 0 or more than 16 bytes, or handle kNoHandle sends nothing and gives 0.
  int32_t SendCDB(Handle h, const uint8_t* cdb, uint32_t cdbLen, uint32_t dataLen, uint8_t* data,
                  uint8_t dir, uint32_t* returned = nullptr);
  // (sense key << 16) | (ASC << 8) | ASCQ from fixed-format sense data.
  uint32_t SenseCode(const uint8_t* sense);

  int32_t TestUnitReady(Handle h);
  int32_t Eject(Handle h);
  int32_t Inquiry(Handle h, uint8_t* buffer, uint32_t length);
  // Last LBA and block length (host order); stored whatever the result.
  int32_t ReadCapacity(Handle h, uint32_t* lastLba, uint32_t* blockLength);
  // Appends "RemoveDrive.exe" to folder (which ends with a separator and has
  // room) and starts it detached with "X:\" for the letter. Non-zero when the
  // program was started.
  int32_t RunRemoveDrive(uint8_t letter, char* folder);
};
