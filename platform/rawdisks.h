#pragma once
#include <cstdint>

namespace platform {

// A device handle is an id that is never reused within the process; -1 is none.
// Closing a handle that another thread is using makes that thread's next
// command fail: an id can never come to name another disk.
using DiskHandle = int64_t;
constexpr DiskHandle kNoDisk = -1;

// Direction of the data phase, as the pass-through frame carries it. Commands
// without data pass In.
enum : uint8_t { kDataOut = 0, kDataIn = 1 };

constexpr uint32_t kSenseBytes = 24;
constexpr uint32_t kMaxDataBytes = 135168;  // data area of one pass-through request
constexpr uint32_t kCdbTimeoutMs = 10000;

// The raw disk transport: one CDB at a time with an optional data phase.
// Backends: Linux SG_IO on USB mass-storage disks, the emulator's bench, and a
// scripted backend for tests.
class RawDisks {
 public:
  virtual ~RawDisks() = default;
  // Opens a disk by drive letter ('C'..'Z') or by physical drive number (0..).
  // Returns kNoDisk when there is no such disk or it may not be opened.
  virtual DiskHandle OpenLetter(char letter) = 0;
  virtual DiskHandle OpenPhysical(int number) = 0;
  virtual void Close(DiskHandle h) = 0;
  // Aborts a command in flight on h (it fails at transport level).
  virtual void Cancel(DiskHandle h) = 0;
  // Sends one CDB. data may be null when dataLen is 0. sense receives 24 bytes
  // of fixed-format sense data (zeros when the device sent none).
  // Returns false when the transport failed (no such handle, device gone,
  // timeout); true when the command reached the device and it answered, in
  // which case the sense data tells the outcome.
  virtual bool SendCdb(DiskHandle h, const uint8_t* cdb, uint32_t cdbLen, uint8_t dir,
                       uint8_t* data, uint32_t dataLen, uint32_t timeoutMs,
                       uint8_t sense[kSenseBytes]) = 0;
};

RawDisks& Disks();
void SetDisks(RawDisks* disks);  // nullptr restores the Linux backend

}  // namespace platform
