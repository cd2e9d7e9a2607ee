#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/usbtopology.h"

namespace platform::lnx {

// What sysfs tells about USB mass-storage disks: which block devices are such
// disks, their SCSI generic node and the hub port each one is plugged into. It
// only reads; sysRoot stands for "/sys" (tests point it at a tree of their own).
//
// A disk counts when it is a whole SCSI disk ("sdb") that hangs below a USB
// interface of the mass-storage class (08); a SATA or NVMe disk, a USB device
// of another class and partitions never do.
class SysfsTree {
 public:
  struct UsbDisk {
    std::string block;  // "sdb"
    // Tells this disk from every other one, also a later one under the same
    // name or at the same port: the USB device the disk hangs on as
    // enumerated (its path and its address on the bus, which a device plugged
    // or enumerated again gets anew) and the disk's unit on it. A new medium
    // in the same device (the kernel then counts the disk's sequence number
    // on, and its size and partitions may change) leaves it as it is. When
    // the address cannot be read, the disk's own path and sequence number.
    std::string identity;
    uint64_t sequence = 0;  // the kernel's disk sequence number (order of appearance), 0 if none
    bool removable = false;
    // The device numbers (makedev) of the disk (first) and of each of its
    // partitions, with their names ("sdb", "sdb1"). A partition whose number
    // sysfs does not give is on its way in or out and cannot be in use.
    std::vector<std::pair<uint64_t, std::string>> devices;
    // A block device built on the disk or one of its partitions (a device
    // mapper, a RAID), "" when none is.
    std::string heldBy;
  };

  explicit SysfsTree(std::string sysRoot = "/sys");

  // The USB mass-storage disks present, in order of appearance. A disk whose
  // own device number or partitions cannot be read is left out: nobody could
  // tell whether the system uses it.
  std::vector<UsbDisk> UsbDisks() const;
  // The directory of the mass-storage interface the disk hangs below, "" when
  // block is not a USB mass-storage disk (or not a plain disk name at all).
  std::string StorageInterfaceOf(const std::string& block) const;
  // The disk's SCSI generic node name ("sg3"), "" when it has none or is not a
  // USB mass-storage disk.
  std::string GenericNameOf(const std::string& block) const;
  // The device number (makedev) of the disk's SCSI generic node as sysfs
  // gives it, 0 when there is none (or block is not a USB mass-storage disk).
  uint64_t GenericDeviceOf(const std::string& block) const;
  // The attribute whose writing takes the disk's SCSI device off the host
  // (".../block/sdb/device/delete"), "" when block is not a USB mass-storage
  // disk or has no such attribute.
  std::string DeleteAttributeOf(const std::string& block) const;
  // The hub and port the disk's USB device is plugged into; false when block is
  // not a USB mass-storage disk or the tree around it does not add up.
  bool Locate(const std::string& block, UsbLocation* out) const;

 private:
  std::string sys_;
};

}  // namespace platform::lnx
