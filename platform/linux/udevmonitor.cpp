#include "platform/linux/udevmonitor.h"

#include <libudev.h>
#include <poll.h>

#include <cerrno>

namespace platform::lnx {

namespace {

std::string Text(const char* s) { return s ? std::string(s) : std::string(); }

}  // namespace

UdevMonitor::UdevMonitor() {
  udev_ = udev_new();
  if (!udev_) return;
  monitor_ = udev_monitor_new_from_netlink(udev_, "udev");
  if (!monitor_) return;
  // Room for a burst of a full bench being plugged at once; the system may
  // refuse the size, the default then stands.
  udev_monitor_set_receive_buffer_size(monitor_, 1 << 20);
  if (udev_monitor_filter_add_match_subsystem_devtype(monitor_, "block", "disk") < 0 ||
      udev_monitor_filter_add_match_subsystem_devtype(monitor_, "usb", "usb_device") < 0 ||
      udev_monitor_enable_receiving(monitor_) < 0) {
    udev_monitor_unref(monitor_);
    monitor_ = nullptr;
  }
}

UdevMonitor::~UdevMonitor() {
  if (monitor_) udev_monitor_unref(monitor_);
  if (udev_) udev_unref(udev_);
}

UdevMonitor::Received UdevMonitor::Receive(Uevent* out) {
  if (!monitor_) return Received::kNone;
  // A message the filter drops reads as nothing: try the next one, a bounded
  // number of times so that a flood cannot hold the caller.
  for (int tries = 0; tries < 256; ++tries) {
    pollfd p{udev_monitor_get_fd(monitor_), POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN)) return Received::kNone;
    errno = 0;
    udev_device* dev = udev_monitor_receive_device(monitor_);
    if (!dev) {
      if (errno == ENOBUFS) return Received::kLost;
      continue;
    }
    out->action = Text(udev_device_get_action(dev));
    out->subsystem = Text(udev_device_get_subsystem(dev));
    out->devtype = Text(udev_device_get_devtype(dev));
    out->sysname = Text(udev_device_get_sysname(dev));
    udev_device_unref(dev);
    return Received::kEvent;
  }
  return Received::kNone;
}

}  // namespace platform::lnx
