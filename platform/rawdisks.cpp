/*
 * Keeps the installed RawDisks in an atomic pointer; while none is set, Disks() returns the Linux
 * system disks.
 */
#include "platform/rawdisks.h"

#include <atomic>

#include "platform/linux/sgdisks.h"

namespace platform {
namespace {
std::atomic<RawDisks*> g_disks{nullptr};
}  // namespace

RawDisks& Disks() {
  RawDisks* d = g_disks.load();
  return d ? *d : lnx::SystemDisks();
}

void SetDisks(RawDisks* disks) { g_disks.store(disks); }

}  // namespace platform
