#pragma once
#include <string>

namespace platform {

// Where a disk is plugged: the hub it hangs on and the port of that hub.
struct UsbLocation {
  std::string hubId;   // stable name of the hub; never contains '_'
  int hubPortCount = 0;
  int port = 0;        // 1..hubPortCount
  bool onRootHub = false;
};

// Answers where the disk behind a drive letter ('C'..'Z') or physical drive
// number (below 'C') is plugged.
class UsbTopology {
 public:
  virtual ~UsbTopology() = default;
  // false when the disk cannot be located (no such disk, not on USB, or the
  // walk of the hub tree did not find its port); *out is then untouched.
  virtual bool Locate(int letterOrNumber, UsbLocation* out) = 0;
};

UsbTopology& TheUsbTopology();
void SetUsbTopology(UsbTopology* topology);  // nullptr restores the Linux backend (sysfs)

}  // namespace platform
