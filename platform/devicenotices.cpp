#include "platform/devicenotices.h"

#include <atomic>

namespace platform {
namespace {

class NoNotices : public DeviceNotices {
 public:
  bool Poll(DeviceNotice*) override { return false; }
};

NoNotices g_none;
std::atomic<DeviceNotices*> g_notices{&g_none};

}  // namespace

DeviceNotices& TheDeviceNotices() { return *g_notices.load(); }
void SetDeviceNotices(DeviceNotices* notices) { g_notices.store(notices ? notices : &g_none); }

}  // namespace platform
