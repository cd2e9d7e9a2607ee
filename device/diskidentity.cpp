/*
 * Tells the disk behind a drive letter or physical number by three things: its storage device
 * number, the platform's disk id and its USB location text. NoteDiskIdentity stores them when a
 * disk is placed. IsPlacedDisk compares them later, and ConfirmPlacedDisk and the shell-copy check
 * build on it so a run never works on a disk swapped in.
 */
#include "device/diskidentity.h"

#include <atomic>
#include <cstring>

#include "device/portrecord.h"
#include "platform/drives.h"
#include "platform/usbtopology.h"

std::string DiskLocationText(int letterOrNumber, bool* onRootHub) {
  if (onRootHub) *onRootHub = false;
  // A key with no disk returns "" before any topology walk.
  if (platform::TheDrives().DeviceNumber(letterOrNumber) < 0) return std::string();
  platform::UsbLocation at;
  if (!platform::TheUsbTopology().Locate(letterOrNumber, &at)) return std::string();
  // Example: hub "H1" with 4 ports, port 2, gives "H1_4_2". A '_' inside the hub id would move
  // where readers find the port count.
  const std::string text =
      at.hubId + "_" + std::to_string(at.hubPortCount) + "_" + std::to_string(at.port);
  // A text the port record cannot hold whole could never be matched again.
  if (at.hubId.empty() || at.hubId.find('_') != std::string::npos ||
      text.size() >= kDiskLocationBytes)
    return std::string();
  if (onRootHub) *onRootHub = at.onRootHub;
  return text;
}

void NoteDiskIdentity(PortRecord* record, int key) {
  platform::Drives& drives = platform::TheDrives();
  record->deviceNumber = drives.DeviceNumber(key);
  record->diskId = drives.DiskId(key);
  const std::string location = DiskLocationText(key);
  // The whole field is cleared, so the text stays terminated and the tail stays zero;
  // DiskLocationText keeps the text under 32 bytes.
  std::memset(record->usbLocation, 0, sizeof record->usbLocation);
  std::memcpy(record->usbLocation, location.data(), location.size());
}

bool IsPlacedDisk(const PortRecord& record, int key) {
  platform::Drives& drives = platform::TheDrives();
  const int number = drives.DeviceNumber(key);
  if (number < 0 || number != record.deviceNumber) return false;
  if (drives.DiskId(key) != record.diskId) return false;
  // strnlen bounds the read, so a record whose field is full and unterminated is still read inside
  // it.
  const std::string placedAt(record.usbLocation,
                             strnlen(record.usbLocation, sizeof record.usbLocation));
  // The number and id again after the walk: a disk swapped during it is
  // another disk, whatever location the walk found.
  return DiskLocationText(key) == placedAt && drives.DeviceNumber(key) == number &&
         drives.DiskId(key) == record.diskId;
}

bool ConfirmPlacedDisk(PortRecord* record, int key) {
  if (IsPlacedDisk(*record, key)) return true;
  std::atomic_ref<uint8_t>(record->redetect).store(1);
  return false;
}

std::function<bool(platform::DiskHandle)> ShellCopyCheck(PortRecord* record) {
  return [record](platform::DiskHandle shellHandle) {
    // The shell's handle is registered before the check, so a Stop can close it even when the
    // check then refuses.
    if (record->handleWatcher && shellHandle != platform::kNoDisk)
      record->handleWatcher->UseHandle(record, shellHandle);
    return !RunStopped(record) &&
           ConfirmPlacedDisk(record, static_cast<unsigned char>(record->driveLetter));
  };
}
