// The user's folders, copied by the shell onto the areas of a produced disk.
#include <string>
#include <vector>

#include "device/diskidentity.h"
#include "device/portmessages.h"
#include "device/runhandlewatcher.h"
#include "platform/paths.h"
#include "platform/shell.h"
#include "production/opdisk_pb.h"

namespace {

bool MidRate(uint32_t rate) { return rate != 0 && rate != 1000; }

struct FolderCopy {
  uint32_t area, entry;
};

}  // namespace

bool COpDisk_PB::ReopenDevice(PortRecord* r) {
  // A disk pulled and another plugged before the window saw the removal
  // takes the same letter: only the run's own disk is opened again.
  const bool same = ReopenPlacedDisk(*this, r);
  TellHandle(r);
  return same;
}

void COpDisk_PB::TellHandle(const PortRecord* r) {
  // A Stop must reach the handle the run uses now, not the one it gave up.
  if (r->handleWatcher) r->handleWatcher->UseHandle(r, r->hDevice);
}

int COpDisk_PB::CopyFolders(PortMessageSink* hwnd, PortRecord* r) {
  if (r->diskType > 3) return 0;
  const PortPartition* e = r->partitions;
  const bool mid = MidRate(r->partRate);
  // The two data areas of the disk type (entry i for area i), and the
  // folders that go to them.
  const bool normal = r->diskType == 0 || r->diskType == 3;
  const uint32_t data[2] = {normal ? 0u : 1u, normal ? 1u : 2u};
  std::vector<FolderCopy> copies;
  if (r->part1CapacityCheck) {
    for (uint32_t area : data)
      if (e[area].fileCheck) copies.push_back({area, area});
  } else if (normal) {
    copies.push_back(r->partRate == 0 ? FolderCopy{1, 1} : FolderCopy{0, 0});
    if (mid && GetAreaSectors(1) > 0) copies.push_back({1, 1});
  } else if (r->diskType == 1) {
    copies.push_back(r->partRate != 0 ? FolderCopy{2, 2} : FolderCopy{1, 1});
    if (mid && GetAreaSectors(1) > 0) copies.push_back({1, 1});
  } else {
    copies.push_back({1, 1});
    if (mid && GetAreaSectors(2) > 0) copies.push_back({2, 2});
  }
  for (FolderCopy c : copies) {
    // A folder meant for an area the layout does not have (PART_RATE 0 gives
    // a normal disk one area only) goes to the data area that is there: the
    // user's files are never dropped.
    if (GetAreaSectors(c.area) == 0) c.area = c.area == data[0] ? data[1] : data[0];
    if (GetAreaSectors(c.area) == 0 && e[c.entry].fileCheck)
      return Fail(hwnd, r, kErrWriteFileSys, __LINE__);
    if (const int rc = CopyFolderToArea(hwnd, r->hDevice, c.area, r, c.entry)) return rc;
  }
  return 0;
}

int COpDisk_PB::CopyFolderToArea(PortMessageSink* hwnd, Handle h, uint32_t area, PortRecord* r,
                                 uint32_t entry) {
  if (!r || entry > 3) return kErrWriteFileSys;
  if (!FullWriteData(h)) return Fail(hwnd, r, kErrFullWriteData, __LINE__);
  const PortPartition& p = r->partitions[entry];
  if (area > 3 || !p.fileCheck) return 0;
  // Copying "no folder" would copy whatever the empty path names.
  if (p.filePath[0] == 0) return Fail(hwnd, r, kErrWriteFileSys, __LINE__);

  // The area shown to the system as the disk's medium, then the drive
  // waited for until it reads. Whenever the disk is taken up by its letter
  // again, it must be the run's own: otherwise the copy fails and nothing is
  // sent. A stopped run waits no more and ends at its next step.
  if (!ReopenDevice(r)) return Fail(hwnd, r, kErrWriteFileSys, __LINE__);
  if (!RunWait(r, 500) || !ChangeDiskPos(r->hDevice, 0xFF, static_cast<uint8_t>(area), 1))
    return Fail(hwnd, r, kErrChangeDiskPos, __LINE__);
  if (!RunWait(r, 2000) || !ReopenDevice(r)) return Fail(hwnd, r, kErrWriteFileSys, __LINE__);
  if (r->hDevice == kNoHandle) return Fail(hwnd, r, kErrChangeDiskPos, __LINE__);
  bool ready = false;
  for (int poll = 0; poll < 100 && !ready && RunWait(r, 200); ++poll)
    ready = TestUnitReady(r->hDevice) != 0;
  if (!ready) return Fail(hwnd, r, kErrChangeDiskPos, __LINE__);

  // The system's copy reaches the drive on its own; the device is closed
  // meanwhile.
  CloseDrive(r->hDevice);
  r->hDevice = kNoHandle;
  TellHandle(r);
  const std::string folder = platform::Paths::Resolve(p.filePath);
  const char drive[3] = {r->driveLetter, ':', 0};
  // The shell writes through the letter: only onto the run's own disk. Its
  // handle is the run's for a Stop while it copies.
  const auto sameDisk = [r, key = static_cast<unsigned char>(drive[0])] {
    return ConfirmPlacedDisk(r, key);
  };
  const bool copied =
      !RunStopped(r) && sameDisk() && CopyFolderFiles(folder.c_str(), drive, ShellCopyCheck(r));
  TellHandle(r);
  if (!copied) {
    // A copy cut short by the disk's going: the disk behind the letter now
    // is noted for detection.
    sameDisk();
    return Fail(hwnd, r, kErrWriteFileSys, __LINE__);
  }
  if (!RunWait(r, 1500) || !ReopenDevice(r)) return Fail(hwnd, r, kErrWriteFileSys, __LINE__);
  return 0;
}

bool COpDisk_PB::CopyFolderFiles(const char* folder, const char* drive,
                                 const std::function<bool(platform::DiskHandle)>& accept) {
  if (!folder || !drive) return false;
  std::string from = folder;
  while (!from.empty() && (from.back() == '\\' || from.back() == '/')) from.pop_back();
  if (from.empty()) return false;
  return ShellCopy((from + "\\*.*").c_str(), (std::string(drive) + "\\").c_str(), accept);
}

bool COpDisk_PB::ShellCopy(const char* from, const char* to,
                           const std::function<bool(platform::DiskHandle)>& accept) {
  if (!from || !to) return false;
  return accept ? platform::TheShell().CopyFilesOnto(from, to, accept)
                : platform::TheShell().CopyFiles(from, to);
}
