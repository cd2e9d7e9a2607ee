#include "platform/drives.h"

#include <atomic>

namespace platform {
namespace {

// Sees no disks; the system backend replaces it once detection on real
// hardware exists.
class NoDrives : public Drives {
 public:
  std::vector<char> Letters() override { return {}; }
  DriveType TypeOf(char) override { return DriveType::kNoRootDir; }
  std::vector<int> PhysicalNumbers() override { return {}; }
  int DeviceNumber(int) override { return -1; }
  int DiskInterfaceCount() override { return 0; }
};

NoDrives g_none;
std::atomic<Drives*> g_drives{&g_none};

}  // namespace

Drives& TheDrives() { return *g_drives.load(); }
void SetDrives(Drives* drives) { g_drives.store(drives ? drives : &g_none); }

}  // namespace platform
