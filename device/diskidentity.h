#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "device/portrecord.h"
#include "device/runhandlewatcher.h"
#include "platform/rawdisks.h"

// Which disk a drive letter or physical drive number names right now. A disk
// pulled and another plugged in its place before the window has seen the
// removal takes the same letter or number, often the same port: a run that
// opens its disk again by letter (around a folder copy) or starts on a slot
// must first make sure that it is still the disk detection placed there.

// Room of a location text with its terminator (the port record's usbLocation).
constexpr size_t kDiskLocationBytes = 32;

// Where the disk behind a letter or number is plugged, as slot assignment
// keys it: "%s_%d_%d" with the hub, its port count and the port. "" when
// there is no such disk, it cannot be located, or the text would not fit.
// onRootHub (optional) tells whether the port is a root hub's.
std::string DiskLocationText(int letterOrNumber, bool* onRootHub = nullptr);

// Notes in the record the disk behind key as it is now: its location
// (usbLocation), storage device number and the platform's id of its arrival.
void NoteDiskIdentity(PortRecord* record, int key);

// True when the disk behind key is the one noted in the record: the same
// storage device number, arrival id and location. A key with no disk behind
// it never is.
bool IsPlacedDisk(const PortRecord& record, int key);

// IsPlacedDisk for a run: when the disk behind key is not the record's, the
// record is also marked (redetect) for detection to place the disk behind
// the key anew once the run has ended.
bool ConfirmPlacedDisk(PortRecord* record, int key);

// What the shell's copy onto the record's drive asks once it has opened the
// drive (platform::Shell::CopyFilesOnto): its handle becomes the run's, so
// that a Stop closes it, and it may write only while the run goes on and the
// disk behind the letter is the one placed.
std::function<bool(platform::DiskHandle)> ShellCopyCheck(PortRecord* record);

// The record's disk opened again by its letter on `device` (a family's
// device chain), the handle the run held closed first: only while the run
// goes on and the disk behind the letter is the one placed there, checked
// before the open and after it for a swap in between. hDevice gets the new
// handle, or none; true when the disk is the record's own.
template <typename Device>
bool ReopenPlacedDisk(Device& device, PortRecord* r) {
  if (r->hDevice != 0 && r->hDevice != Device::kNoHandle) device.CloseDrive(r->hDevice);
  r->hDevice = Device::kNoHandle;
  if (RunStopped(r)) return false;
  const char letter = r->driveLetter;
  const int key = static_cast<unsigned char>(letter);
  if (!ConfirmPlacedDisk(r, key)) return false;
  auto h = device.OpenDrive(static_cast<int8_t>(letter));
  if (h != Device::kNoHandle && !ConfirmPlacedDisk(r, key)) {
    device.CloseDrive(h);
    return false;
  }
  r->hDevice = h;
  return true;
}
