#pragma once
#include <string>

struct udev;
struct udev_monitor;

namespace platform::lnx {

// One device event as udev announces it, after its rules ran (so the nodes
// exist with their access rights).
struct Uevent {
  std::string action;     // "add", "remove", "change", "bind", ...
  std::string subsystem;  // "block", "usb", ...
  std::string devtype;    // "disk", "partition", "usb_device", "usb_interface", ...
  std::string sysname;    // "sdb", "1-1.4", ...
};

// A libudev monitor of whole block disks and USB devices. It never blocks.
// Where udev does not run (a container), it opens but hears nothing.
class UdevMonitor {
 public:
  enum class Received {
    kEvent,  // *out holds the next event
    kNone,   // nothing pending (or the monitor could not be opened)
    kLost,   // events were dropped (the queue overflowed): the picture is stale
  };

  UdevMonitor();
  ~UdevMonitor();
  UdevMonitor(const UdevMonitor&) = delete;
  UdevMonitor& operator=(const UdevMonitor&) = delete;

  bool IsOpen() const { return monitor_ != nullptr; }
  Received Receive(Uevent* out);

 private:
  udev* udev_ = nullptr;
  udev_monitor* monitor_ = nullptr;
};

}  // namespace platform::lnx
