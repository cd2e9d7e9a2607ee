/*
 * Hands out the Drives source set through SetDrives, or the sysfs system source while none is set,
 * and gives the optional methods their defaults: no removal, no disk identity, no unreadable
 * tables.
 */
#include "platform/drives.h"

#include <atomic>

#include "platform/linux/sysfsdrives.h"

namespace platform {
namespace {
std::atomic<Drives*> g_drives{nullptr};
}  // namespace

Drives& TheDrives() {
  Drives* d = g_drives.load();
  return d ? *d : lnx::SystemDrives();
}

void SetDrives(Drives* drives) { g_drives.store(drives); }

bool Drives::RemoveDisk(int) { return false; }

uint64_t Drives::DiskId(int) { return 0; }

std::string Drives::UnreadableTables() { return std::string(); }

}  // namespace platform
