/*
 * Hands out the notice source set through SetDeviceNotices, or the udev system source while none
 * is set; the atomic pointer lets threads swap and read it.
 */
#include "platform/devicenotices.h"

#include <atomic>

#include "platform/linux/udevnotices.h"

namespace platform {
namespace {
std::atomic<DeviceNotices*> g_notices{nullptr};
}  // namespace

DeviceNotices& TheDeviceNotices() {
  DeviceNotices* n = g_notices.load();
  return n ? *n : lnx::SystemNotices();
}

void SetDeviceNotices(DeviceNotices* notices) { g_notices.store(notices); }

}  // namespace platform
