/*
 * Each setter gets the bench, or the bench's disk list, or null in UseSystem, which hands the four
 * disk-facing platform services back to the system.
 */
#include "emulator/usebench.h"

#include "emulator/bench.h"
#include "emulator/benchdisks.h"
#include "platform/devicenotices.h"
#include "platform/drives.h"
#include "platform/rawdisks.h"
#include "platform/usbtopology.h"

namespace platform {

void UseBench(emulator::Bench& bench) {
  SetDisks(&bench.Disks());
  SetDrives(&bench);
  SetUsbTopology(&bench);
  SetDeviceNotices(&bench);
}

void UseSystem() {
  SetDisks(nullptr);
  SetDrives(nullptr);
  SetUsbTopology(nullptr);
  SetDeviceNotices(nullptr);
}

}  // namespace platform
