/*
 * Keeps a swappable process-wide USB topology in an atomic pointer and falls back to the sysfs
 * Linux drives whenever that pointer is null.
 */
#include "platform/usbtopology.h"

#include <atomic>

#include "platform/linux/sysfsdrives.h"

namespace platform {
namespace {
std::atomic<UsbTopology*> g_topology{nullptr};
}  // namespace

UsbTopology& TheUsbTopology() {
  UsbTopology* t = g_topology.load();
  return t ? *t : lnx::SystemDrives();
}

void SetUsbTopology(UsbTopology* topology) { g_topology.store(topology); }

}  // namespace platform
