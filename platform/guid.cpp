/*
 * Holds the process-wide GUID source: a system one by default, which tests can swap for a fake
 * that every NewGuid call then uses.
 */
#include "platform/guid.h"

#include <atomic>

#include "platform/linux/guid.h"

namespace platform {
namespace {

class SystemGuid : public Guid {
 public:
  bool Create(uint8_t (&out)[16]) override { return lnx::RandomGuid(out); }
};

SystemGuid g_system;
// Atomic, so a swap by SetGuid and a concurrent TheGuid read never race.
std::atomic<Guid*> g_guid{&g_system};

}  // namespace

Guid& TheGuid() { return *g_guid.load(); }
void SetGuid(Guid* guid) { g_guid.store(guid ? guid : &g_system); }
bool NewGuid(uint8_t (&out)[16]) { return TheGuid().Create(out); }

}  // namespace platform
