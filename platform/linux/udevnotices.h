#pragma once
#include <deque>
#include <functional>
#include <mutex>

#include "platform/devicenotices.h"
#include "platform/linux/sysfsdrives.h"
#include "platform/linux/udevmonitor.h"

namespace platform::lnx {

// What one udev event means for the host, before the drives are asked.
enum class UeventMeaning {
  kNothing,      // of no interest (partitions, media changes, bind, ...)
  kDiskArrived,  // a whole block disk came: an arrival if it is one of our USB disks
  kDiskGone,     // a whole block disk went: a removal if it was one of ours
  kTreeChanged,  // a USB device (a hub, a disk's device) came or went
};
UeventMeaning MeaningOf(const Uevent& e);

// Device notices from udev events: the arrival of a USB mass-storage disk
// (kArrival with the letter and physical drive number it got), its removal
// (kRemoveComplete with the ones it held) and a USB device coming or going
// (kOther). Other disks make no notice. When events were lost, an arrival and
// a removal without letter and number stand for them, so that both detection
// passes run again.
class UdevNotices : public DeviceNotices {
 public:
  using Source = std::function<UdevMonitor::Received(Uevent*)>;

  // source gives the events in order (a UdevMonitor's Receive; tests give
  // their own); an empty source never gives one.
  UdevNotices(SysfsDrives& drives, Source source);

  bool Poll(DeviceNotice* out) override;

  // The notice one event makes; false when it makes none.
  bool Translate(const Uevent& e, DeviceNotice* out);

 private:
  SysfsDrives& drives_;
  Source source_;
  std::mutex mutex_;
  std::deque<DeviceNotice> pending_;
};

// The process's notices: a udev monitor over SystemDrives(), opened at the
// first call.
UdevNotices& SystemNotices();

}  // namespace platform::lnx
