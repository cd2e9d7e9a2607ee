// Detection: the walks that find disks not placed yet, placing a disk in a
// slot, and the two removals.
#include <atomic>
#include <cstring>
#include <set>
#include <string>

#include "control/businesslogic.h"
#include "control/liveworkers.h"
#include "control/usbportlocator.h"
#include "device/byteorder.h"
#include "platform/drives.h"

namespace {

// A record's driveLetter holds a physical drive number only below the blank
// that marks an empty slot; higher numbers would read as a blank or a letter.
constexpr int kPhysicalKeys = ' ';
constexpr char kBlank = ' ';

// A disk whose run is on belongs to the run, whatever key the drive table
// gives it meanwhile (a new medium in it may look like a new disk): detection
// sends it nothing until the run has ended.
bool InRun(const PortRecord* ports, uint64_t diskId) {
  if (diskId == 0) return false;
  for (int slot = 0; slot < kSlotCount; ++slot)
    if (ports[slot].diskId == diskId && LiveWorkers::IsAlive(&ports[slot])) return true;
  return false;
}

}  // namespace

int CBusinessLogic::EnumDiskInterfaces() { return platform::TheDrives().DiskInterfaceCount(); }

int CBusinessLogic::FindSlotByLetter(const PortRecord* ports, int letter) {
  for (int slot = 0; slot < kSlotCount; ++slot)
    if (ports[slot].occupied && ports[slot].driveLetter == static_cast<char>(letter)) return slot;
  return -1;
}

bool CBusinessLogic::ReleaseSwappedSlots(PortRecord* ports) {
  bool released = false;
  for (int slot = 0; slot < kSlotCount; ++slot) {
    PortRecord& record = ports[slot];
    std::atomic_ref<uint8_t> redetect(record.redetect);
    if (!redetect.load() || LiveWorkers::IsAlive(&record)) continue;
    redetect.store(0);
    if (!record.occupied) continue;
    // Not a removal: the disk behind the key is there, only not the one
    // identified. The slot is emptied without a banner and the walk places
    // whatever disk is there now.
    ResetProgress(&record, slot);
    if (PortMessageSink* window = MainWindow())
      window->Send(WM_PORT_RESET, static_cast<uintptr_t>(slot), 0);
    record.driveLetter = kBlank;
    record.occupied = 0;
    record.hDevice = kNoHandle;
    record.present = 0;
    std::memset(record.usbLocation, 0, sizeof record.usbLocation);
    released = true;
  }
  return released;
}

int CBusinessLogic::DetectNewDevices(PortRecord* ports) {
  if (ReleaseSwappedSlots(ports)) walkAgain = true;
  const int count = EnumDiskInterfaces();
  if (count < lastInterfaceCount) {
    DropVanishedPorts(ports);
    lastInterfaceCount = count;
    if (!walkAgain) return 1;
  } else if (count == lastInterfaceCount && !walkAgain) {
    return 1;
  }
  lastInterfaceCount = count;
  walkAgain = false;

  // Every disk by its own number: a disk that is not this tool's, or a number
  // that cannot be opened now, never hides the disks after it.
  for (const int n : platform::TheDrives().PhysicalNumbers()) {
    if (n < 0 || n >= kPhysicalKeys) continue;
    if (FindSlotByLetter(ports, n) >= 0) continue;
    const Seen seen = SeeDisk(n);
    if (InRun(ports, seen.diskId)) {
      walkAgain = true;
      continue;
    }
    const Handle h = OpenDevice(static_cast<int8_t>(n));
    // A disk that cannot be opened yet, or finds no free slot, is tried again
    // at the next pass.
    if (h == kNoHandle || PlaceDisk(ports, n, h, seen) == Placing::kNoSlot) walkAgain = true;
  }
  return 1;
}

int CBusinessLogic::ScanAllDrives(PortRecord* ports) {
  walkAgain = false;
  ReleaseSwappedSlots(ports);
  for (const char letter : platform::TheDrives().Letters()) {
    if (letter < 'C') continue;  // 'A' and 'B' are never disks of this tool
    if (FindSlotByLetter(ports, letter) >= 0) continue;
    const Seen seen = SeeDisk(letter);
    if (InRun(ports, seen.diskId)) {
      walkAgain = true;
      continue;
    }
    const Handle h = OpenDevice(static_cast<int8_t>(letter));
    // A disk that cannot be opened yet, or finds no free slot, may be placed
    // at a later pass.
    if (h == kNoHandle || PlaceDisk(ports, letter, h, seen) == Placing::kNoSlot) walkAgain = true;
  }
  return 1;
}

// Read before the disk is opened: when it is swapped meanwhile, the record
// keeps the first disk's numbers, and a run on the slot finds the disk behind
// the key not to be that one.
CBusinessLogic::Seen CBusinessLogic::SeeDisk(int key) {
  platform::Drives& drives = platform::TheDrives();
  return {drives.DeviceNumber(key), drives.DiskId(key)};
}

CBusinessLogic::Placing CBusinessLogic::PlaceDisk(PortRecord* ports, int key, Handle h,
                                                  const Seen& seen) {
  uint8_t idBlock[kIdBytes] = {};
  uint32_t romFlag = 0;
  const uint32_t type = IdentifyFirmware(h, idBlock, kIdBytes, &romFlag);
  if (type == 0) {
    CloseDevice(h);
    return Placing::kNotOurs;
  }
  char location[CUsbPortLocator::kLocationBytes] = {};
  const int slot = AssignSlot(key, ports, location);
  if (slot < 0) {
    CloseDevice(h);
    return Placing::kNoSlot;
  }
  PortRecord& record = ports[slot];
  record.hDevice = h;
  record.driveLetter = static_cast<char>(key);
  record.occupied = 1;
  record.ready = 1;
  record.resultCode = 0;
  record.chipMaskMode = romFlag;
  record.deviceNumber = seen.deviceNumber;
  record.diskId = seen.diskId;

  switch (IdentifyDevice(idBlock, &record, type)) {
    case -1:  // refused without a word; the slot stays free
      record.driveLetter = kBlank;
      record.occupied = 0;
      CloseDevice(h);
      record.hDevice = kNoHandle;
      return Placing::kRefused;
    case 0:
      record.ready = 0;
      ShowVersionInfo(idBlock, &record, slot);
      break;
    case 1:
      ShowCapacityInfo(&record, slot);
      break;
    default:  // the flash ids went to the slot already
      record.ready = 0;
      break;
  }
  record.portIndex = static_cast<uint32_t>(slot);
  record.present = 1;
  std::memcpy(record.usbLocation, location, sizeof record.usbLocation);
  CloseDevice(h);
  record.hDevice = kNoHandle;

  // Last: the window may start production on the slot at once.
  int arrived = slot;
  if (PortMessageSink* window = MainWindow())
    window->Send(WM_PORT_ARRIVED, 0, reinterpret_cast<intptr_t>(&arrived));
  return Placing::kPlaced;
}

void CBusinessLogic::ReleaseSlot(PortRecord* record, int slot, bool byLetter) {
  // A worker may still be ending on the record: its handle is closed so that
  // its next command fails, and the run's own fields stay its own. The slot
  // is not free before the worker has ended.
  const bool worker = LiveWorkers::IsAlive(record);
  if (worker) {
    LiveWorkers::CloseHandle(record);
  } else {
    ShowCount(record, slot);
  }
  PortMessageSink* window = MainWindow();
  if (byLetter) {
    record->driveLetter = kBlank;
    record->occupied = 0;
    if (!worker) record->hDevice = kNoHandle;
    if (record->resultCode == 4000 && record->popUpDisk) {
      int unplugged = slot;
      if (window) window->Send(WM_PORT_UNPLUG, reinterpret_cast<uintptr_t>(&unplugged), 0);
    } else {
      ResetProgress(record, slot);
    }
    if (window) window->Send(WM_PORT_RESET, record->portIndex, 0);
  } else {
    ResetProgress(record, slot);
    if (window) window->Send(WM_PORT_RESET, static_cast<uintptr_t>(slot), 0);
    record->driveLetter = kBlank;
    record->occupied = 0;
  }
  record->present = 0;
  std::memset(record->usbLocation, 0, sizeof record->usbLocation);
}

void CBusinessLogic::CheckRemovedDrives(PortRecord* ports) {
  std::set<char> present;
  for (const char letter : platform::TheDrives().Letters())
    present.insert(static_cast<char>(ToUpperAscii(static_cast<int8_t>(letter))));
  for (char letter = 'E'; letter <= 'Z'; ++letter) {
    const int slot = FindSlotByLetter(ports, letter);
    if (slot < 0 || present.count(letter) || ports[slot].driveLetter == kBlank) continue;
    ReleaseSlot(&ports[slot], slot, true);
  }
}

void CBusinessLogic::DropVanishedPorts(PortRecord* ports) {
  // A slot is still there when its key names a disk at the location it was
  // placed at; present is the inverted mark until the second pass.
  for (int slot = 0; slot < kSlotCount; ++slot) {
    PortRecord& record = ports[slot];
    if (!record.occupied || record.driveLetter == kBlank) continue;
    CUsbPortLocator locator;
    const int key = static_cast<unsigned char>(record.driveLetter);
    if (locator.GetDeviceNumber(key) < 0) continue;
    const std::string placedAt(record.usbLocation,
                               strnlen(record.usbLocation, sizeof record.usbLocation));
    if (locator.GetPortLocation(key) == placedAt) record.present = 0;
  }
  for (int slot = 0; slot < kSlotCount; ++slot) {
    PortRecord& record = ports[slot];
    if (record.occupied && record.driveLetter != kBlank && record.present) {
      ReleaseSlot(&record, slot, false);
    } else {
      record.present = 1;
    }
  }
}
