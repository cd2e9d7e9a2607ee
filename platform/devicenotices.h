#pragma once

namespace platform {

// Device-change notices, with the event codes the host's handler compares.
enum class DeviceEvent : int {
  kArrival = 0x8000,
  kRemoveComplete = 0x8004,
  kOther = 0x0007,  // device tree changed otherwise (a hub came or went)
};

struct DeviceNotice {
  DeviceEvent event = DeviceEvent::kOther;
  char letter = ' ';   // drive letter of the volume, ' ' when none
  int physical = -1;   // physical drive number, -1 when none
};

// A pollable queue of notices; the window thread drains it from a timer.
class DeviceNotices {
 public:
  virtual ~DeviceNotices() = default;
  // Takes the oldest pending notice; false when none is pending. Never blocks.
  virtual bool Poll(DeviceNotice* out) = 0;
};

DeviceNotices& TheDeviceNotices();
void SetDeviceNotices(DeviceNotices* notices);  // nullptr restores the Linux backend (udev)

}  // namespace platform
