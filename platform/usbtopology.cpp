#include "platform/usbtopology.h"

#include <atomic>

namespace platform {
namespace {

class NoTopology : public UsbTopology {
 public:
  bool Locate(int, UsbLocation*) override { return false; }
};

NoTopology g_none;
std::atomic<UsbTopology*> g_topology{&g_none};

}  // namespace

UsbTopology& TheUsbTopology() { return *g_topology.load(); }
void SetUsbTopology(UsbTopology* topology) { g_topology.store(topology ? topology : &g_none); }

}  // namespace platform
