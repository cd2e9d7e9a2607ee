/*
 * Turns udev events into device notices: MeaningOf sorts an event, Translate consults the drives
 * for disk events, and Poll pulls events from the source into a mutex-guarded queue and hands out
 * one notice per call.
 */
#include "platform/linux/udevnotices.h"

namespace platform::lnx {

UeventMeaning MeaningOf(const Uevent& e) {
  const bool add = e.action == "add", remove = e.action == "remove";
  if (e.subsystem == "block" && e.devtype == "disk") {
    if (add) return UeventMeaning::kDiskArrived;
    if (remove) return UeventMeaning::kDiskGone;
  }
  if (e.subsystem == "usb" && e.devtype == "usb_device" && (add || remove))
    return UeventMeaning::kTreeChanged;
  return UeventMeaning::kNothing;
}

UdevNotices::UdevNotices(SysfsDrives& drives, Source source)
    : drives_(drives), source_(std::move(source)) {}

bool UdevNotices::Translate(const Uevent& e, DeviceNotice* out) {
  DeviceNotice n;
  switch (MeaningOf(e)) {
    case UeventMeaning::kDiskArrived:
      // A disk that Present turns down makes no notice.
      if (!drives_.Present(e.sysname, &n.letter, &n.physical)) return false;
      n.event = DeviceEvent::kArrival;
      break;
    case UeventMeaning::kDiskGone:
      if (!drives_.Gone(e.sysname, &n.letter, &n.physical)) return false;
      n.event = DeviceEvent::kRemoveComplete;
      break;
    case UeventMeaning::kTreeChanged:
      n.event = DeviceEvent::kOther;
      break;
    case UeventMeaning::kNothing:
      return false;
  }
  if (out) *out = n;
  return true;
}

bool UdevNotices::Poll(DeviceNotice* out) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Reads only while nothing is queued and stops at kNone; events that make no notice are skipped
  // and reading goes on.
  while (pending_.empty() && source_) {
    Uevent e;
    const UdevMonitor::Received got = source_(&e);
    if (got == UdevMonitor::Received::kNone) break;
    DeviceNotice n;
    // Lost events queue an arrival and then a removal, both with default letter and number.
    if (got == UdevMonitor::Received::kLost) {
      n.event = DeviceEvent::kArrival;
      pending_.push_back(n);
      n.event = DeviceEvent::kRemoveComplete;
      pending_.push_back(n);
    } else if (Translate(e, &n)) {
      pending_.push_back(n);
    }
  }
  if (pending_.empty()) return false;
  if (out) *out = pending_.front();
  pending_.pop_front();
  return true;
}

UdevNotices& SystemNotices() {
  // The monitor is made first, so it is destroyed after the notices whose source calls it.
  static UdevMonitor monitor;
  static UdevNotices notices(SystemDrives(), [](Uevent* e) { return monitor.Receive(e); });
  return notices;
}

}  // namespace platform::lnx
