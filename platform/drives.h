#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// Kind of a drive letter, with the values the system's drive-type query uses.
enum class DriveType : int {
  kUnknown = 0,
  kNoRootDir = 1,  // no such drive
  kRemovable = 2,
  kFixed = 3,
  kRemote = 4,
  kCdRom = 5,
  kRamDisk = 6,
};

// The disks the host may see: drive letters, physical drive numbers and the
// count of disk interfaces. A value below 'C' names a physical drive number,
// 'C'..'Z' a drive letter, as everywhere in the host.
class Drives {
 public:
  virtual ~Drives() = default;
  // Drive letters present, in letter order (the host's list of drive strings).
  virtual std::vector<char> Letters() = 0;
  virtual DriveType TypeOf(char letter) = 0;
  // Physical drive numbers present, ascending.
  virtual std::vector<int> PhysicalNumbers() = 0;
  // Storage device number of the disk behind a letter or physical drive
  // number; -1 when there is no such disk.
  virtual int DeviceNumber(int letterOrNumber) = 0;
  // Tells the disk behind a letter or physical drive number apart from every
  // disk plugged before or after it, also under the same letter, number and
  // port: a value no other arrival of a disk gets while the process runs.
  // 0 when there is no such disk, or when the source cannot tell disks apart
  // beyond their number and location.
  virtual uint64_t DiskId(int letterOrNumber);
  // Number of disk device interfaces present (grows on arrival, falls on removal).
  virtual int DiskInterfaceCount() = 0;
  // The system tables that could not be read, by name: without them no disk
  // can be told free of the system's use, so none is listed. "" when all were
  // read, and for a source that reads none.
  virtual std::string UnreadableTables();
  // Starts taking the disk behind a letter or physical drive number off the
  // host, as the system's safe removal does (what it cached is written out
  // first), and returns without waiting for it. false when there is no such
  // disk or its removal cannot be started; a source of drives that cannot
  // remove disks refuses every one.
  virtual bool RemoveDisk(int letterOrNumber);
};

Drives& TheDrives();
void SetDrives(Drives* drives);  // nullptr restores the Linux backend (sysfs)

}  // namespace platform
