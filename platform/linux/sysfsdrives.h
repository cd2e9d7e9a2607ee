#pragma once
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/drives.h"
#include "platform/linux/devicesinuse.h"
#include "platform/linux/sgdisks.h"
#include "platform/linux/sysfstree.h"
#include "platform/usbtopology.h"

namespace platform::lnx {

// The drives and USB locations of the USB mass-storage disks that sysfs shows.
// Every question first looks at sysfs again: a disk that appeared gets the
// lowest free drive letter from 'E' (none once 'Z' is taken) and the lowest
// free physical drive number from 0, both kept while the disk stays; a disk
// that went away frees them. A disk stays while its USB device stays as
// enumerated: a new medium in it (the controller switching areas) changes
// its sequence number, size or partitions, never its letter, number or id.
// The drive table that SgDisks opens by is kept in step, so the letters and
// numbers given here are the ones that open.
// Other disks (the system's own SATA or NVMe disk) never appear, nor does a
// USB disk the system has in use: one that holds a mounted file system (the
// root file system among them) or active swap on itself or any of its
// partitions, or has another block device built on it. The debug log says
// once why such a disk is left out. While the mount or swap table cannot be
// read no disk appears at all; the debug log says so once.
class SysfsDrives : public Drives, public UsbTopology {
 public:
  static constexpr char kFirstLetter = 'E';
  static constexpr char kLastLetter = 'Z';
  // Physical drive numbers stay below 'C': above it a key reads as a letter.
  static constexpr int kPhysicalLimit = 'C';

  // procRoot stands for "/proc" (the mount and swap tables).
  explicit SysfsDrives(DriveTable& table, std::string sysRoot = "/sys",
                       std::string procRoot = "/proc");

  // platform::Drives
  std::vector<char> Letters() override;
  DriveType TypeOf(char letter) override;
  std::vector<int> PhysicalNumbers() override;
  int DeviceNumber(int letterOrNumber) override;
  // Given when the disk appears, kept while its USB device stays as
  // enumerated: a disk plugged or enumerated anew is another disk, whatever
  // its name, letter, number, port and bus address; a new medium in the same
  // device is not.
  uint64_t DiskId(int letterOrNumber) override;
  int DiskInterfaceCount() override;
  std::string UnreadableTables() override;
  // What the system has cached is written out, then the disk's SCSI device
  // is deleted through sysfs, on a thread of its own.
  bool RemoveDisk(int letterOrNumber) override;

  // platform::UsbTopology
  bool Locate(int letterOrNumber, UsbLocation* out) override;

  // For device notices, by block device name ("sdb"). Present: looks at sysfs
  // again and gives the letter and number of that disk; false when it is not
  // a USB mass-storage disk present now. Gone: looks at sysfs again and gives
  // what the disk held when it was found gone (once); false when no disk of
  // that name went away since the last call.
  bool Present(const std::string& block, char* letter, int* physical);
  bool Gone(const std::string& block, char* letter, int* physical);

 private:
  struct Disk {
    SysfsTree::UsbDisk usb;
    char letter = ' ';
    int physical = -1;
    uint64_t id = 0;  // DiskId, never given twice
  };
  struct Freed {
    char letter = ' ';
    int physical = -1;
  };

  // Under mutex_.
  void RefreshLocked();
  // Why the system has the disk in use, "" when it has not.
  static std::string InUse(const SysfsTree::UsbDisk& disk,
                           const std::map<uint64_t, std::string>& uses);
  const Disk* FindLocked(int letterOrNumber) const;

  DriveTable& table_;
  SysfsTree tree_;
  DevicesInUse inUse_;
  std::mutex mutex_;
  std::set<std::string> toldInUse_;  // identities whose leaving out was logged
  std::string unreadable_;           // the tables not read at the last look
  std::string toldUnreadable_;       // what the log said of them last
  std::vector<Disk> disks_;          // in order of appearance
  uint64_t lastId_ = 0;
  std::map<std::string, Freed> gone_;  // by block name, until a notice takes it
};

// The process's Linux drives and topology over SgDriveTable().
SysfsDrives& SystemDrives();

}  // namespace platform::lnx
