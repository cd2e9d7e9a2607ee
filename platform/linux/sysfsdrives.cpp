/*
 * Keeps the usable USB mass-storage disks with their letters, physical numbers and ids. Every
 * public query takes mutex_ and calls RefreshLocked, which rereads sysfs and the mount and swap
 * tables. It drops in-use disks, keeps known ones by identity, places new ones in free slots and
 * records departed ones in gone_. It then pushes the resulting maps into the shared DriveTable
 * that SgDisks opens by.
 */
#include "platform/linux/sysfsdrives.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <system_error>
#include <thread>

#include "platform/debuglog.h"

namespace platform::lnx {

SysfsDrives::SysfsDrives(DriveTable& table, std::string sysRoot, std::string procRoot)
    : table_(table), tree_(std::move(sysRoot)), inUse_(std::move(procRoot)) {}

std::string SysfsDrives::InUse(const SysfsTree::UsbDisk& disk,
                               const std::map<uint64_t, std::string>& uses) {
  for (const auto& [dev, name] : disk.devices) {
    auto it = uses.find(dev);
    // The first of the disk's devices found in the use table decides; its use text is followed by
    // that device's name in parentheses.
    if (it != uses.end()) return it->second + " (" + name + ")";
  }
  // With nothing mounted or swapped, a block device stacked on the disk still counts as a use.
  if (!disk.heldBy.empty()) return "a device built on it (" + disk.heldBy + ")";
  return std::string();
}

void SysfsDrives::RefreshLocked() {
  std::vector<SysfsTree::UsbDisk> now = tree_.UsbDisks();
  // A disk the system uses is nobody's to produce: it gets no letter and no
  // number, and so no slot and no open. Without the tables any disk may be.
  const DevicesInUse::Uses uses = inUse_.Read();
  unreadable_.clear();
  for (const std::string& table : uses.unreadable)
    unreadable_ += (unreadable_.empty() ? "" : ", ") + table;
  if (!unreadable_.empty()) {
    // The message is logged only when the unreadable set has changed, so repeated queries do not
    // repeat it.
    if (unreadable_ != toldUnreadable_)
      DebugPrintf("Dupler: cannot read %s: no USB disk is listed\n", unreadable_.c_str());
    // With a table unknown, no disk can be shown free of use, so all are dropped and the disks
    // held so far are treated as gone below.
    now.clear();
  }
  toldUnreadable_ = unreadable_;
  for (auto it = now.begin(); it != now.end();) {
    const std::string why = InUse(*it, uses.devices);
    if (why.empty()) {
      ++it;
      continue;
    }
    // The insert succeeds only for a new identity-and-reason pair, so each is logged once for the
    // life of this object.
    if (toldInUse_.insert(it->identity + why).second)
      DebugPrintf("Dupler: USB disk %s left out: the system uses it, %s\n", it->block.c_str(),
                  why.c_str());
    it = now.erase(it);
  }
  auto find = [&](const std::string& identity) {
    return std::find_if(now.begin(), now.end(),
                        [&](const SysfsTree::UsbDisk& u) { return u.identity == identity; });
  };
  // Disks still seen keep their letter, number and id. The others move to gone_ under their last
  // block name, which frees their slots before new disks are placed.
  for (auto it = disks_.begin(); it != disks_.end();) {
    const auto seen = find(it->usb.identity);
    if (seen != now.end()) {
      it->usb = *seen;  // a new medium: its block device as it is now
      ++it;
      continue;
    }
    gone_[it->usb.block] = {it->letter, it->physical};
    it = disks_.erase(it);
  }

  for (const SysfsTree::UsbDisk& u : now) {
    const bool known = std::any_of(disks_.begin(), disks_.end(),
                                   [&](const Disk& d) { return d.usb.identity == u.identity; });
    if (known) continue;
    Disk d;
    d.usb = u;
    // A number of its own, forgotten when the disk goes: a later disk whose
    // USB device gets the same address at the same port is another disk.
    d.id = ++lastId_;
    // Takes the lowest free letter from E: with E and F taken, the new disk gets G, and if all
    // letters through Z are taken it stays ' '.
    for (char c = kFirstLetter; c <= kLastLetter && d.letter == ' '; ++c)
      if (!FindLocked(c)) d.letter = c;
    // Takes the lowest free number below 'C', so a number never collides with the letter keys that
    // FindLocked reads.
    for (int n = 0; n < kPhysicalLimit && d.physical < 0; ++n)
      if (!FindLocked(n)) d.physical = n;
    disks_.push_back(std::move(d));
  }

  std::map<char, std::string> letters;
  std::map<int, std::string> physical;
  for (const Disk& d : disks_) {
    if (d.letter != ' ') letters[d.letter] = d.usb.block;
    if (d.physical >= 0) physical[d.physical] = d.usb.block;
  }
  // The whole table is replaced in one call, so an open by letter or number never sees a partial
  // update.
  table_.Assign(std::move(letters), std::move(physical));
}

const SysfsDrives::Disk* SysfsDrives::FindLocked(int letterOrNumber) const {
  if (letterOrNumber < 0) return nullptr;
  // Keys at or above 'C' are letters and lower keys are physical numbers; lower case is folded, so
  // 'e' matches 'E'.
  const bool isLetter = letterOrNumber >= 'C';
  int key = letterOrNumber;
  if (isLetter && key >= 'a' && key <= 'z') key -= 'a' - 'A';
  for (const Disk& d : disks_)
    if (isLetter ? d.letter == key : d.physical == key) return &d;
  return nullptr;
}

std::vector<char> SysfsDrives::Letters() {
  std::lock_guard<std::mutex> lock(mutex_);
  RefreshLocked();
  std::vector<char> letters;
  for (const Disk& d : disks_)
    if (d.letter != ' ') letters.push_back(d.letter);
  std::sort(letters.begin(), letters.end());
  return letters;
}

DriveType SysfsDrives::TypeOf(char letter) {
  std::lock_guard<std::mutex> lock(mutex_);
  RefreshLocked();
  const unsigned char key = static_cast<unsigned char>(letter);
  // A letter below 'C' is never looked up, so it cannot be taken for a physical number.
  const Disk* d = key >= 'C' ? FindLocked(key) : nullptr;
  if (!d) return DriveType::kNoRootDir;
  return d->usb.removable ? DriveType::kRemovable : DriveType::kFixed;
}

std::vector<int> SysfsDrives::PhysicalNumbers() {
  std::lock_guard<std::mutex> lock(mutex_);
  RefreshLocked();
  std::vector<int> numbers;
  for (const Disk& d : disks_)
    if (d.physical >= 0) numbers.push_back(d.physical);
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

// A disk's storage device number is its physical drive number: both name
// the same disk for as long as it stays.
int SysfsDrives::DeviceNumber(int letterOrNumber) {
  std::lock_guard<std::mutex> lock(mutex_);
  RefreshLocked();
  const Disk* d = FindLocked(letterOrNumber);
  // Returns the physical number even when the key was a letter, and -1 when no disk matches.
  return d ? d->physical : -1;
}

uint64_t SysfsDrives::DiskId(int letterOrNumber) {
  std::lock_guard<std::mutex> lock(mutex_);
  RefreshLocked();
  const Disk* d = FindLocked(letterOrNumber);
  return d ? d->id : 0;
}

int SysfsDrives::DiskInterfaceCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  RefreshLocked();
  return static_cast<int>(disks_.size());
}

std::string SysfsDrives::UnreadableTables() {
  std::lock_guard<std::mutex> lock(mutex_);
  RefreshLocked();
  return unreadable_;
}

bool SysfsDrives::RemoveDisk(int letterOrNumber) {
  std::string attribute;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    RefreshLocked();
    const Disk* d = FindLocked(letterOrNumber);
    if (!d) return false;
    // The attribute path is read under the lock, while the slow sync and write run outside it.
    attribute = tree_.DeleteAttributeOf(d->usb.block);
  }
  if (attribute.empty()) return false;
  try {
    std::thread([attribute] {
      ::sync();
      const int fd = ::open(attribute.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) return;
      const ssize_t written = ::write(fd, "1", 1);
      (void)written;  // nobody waits for the outcome, as for the system's own removal
      ::close(fd);
    }).detach();
  } catch (const std::system_error&) {
    return false;  // no thread to be had
  }
  return true;
}

bool SysfsDrives::Locate(int letterOrNumber, UsbLocation* out) {
  std::lock_guard<std::mutex> lock(mutex_);
  RefreshLocked();
  const Disk* d = FindLocked(letterOrNumber);
  return d && tree_.Locate(d->usb.block, out);
}

bool SysfsDrives::Present(const std::string& block, char* letter, int* physical) {
  std::lock_guard<std::mutex> lock(mutex_);
  RefreshLocked();
  for (const Disk& d : disks_) {
    if (d.usb.block != block) continue;
    if (letter) *letter = d.letter;
    if (physical) *physical = d.physical;
    return true;
  }
  return false;
}

bool SysfsDrives::Gone(const std::string& block, char* letter, int* physical) {
  std::lock_guard<std::mutex> lock(mutex_);
  RefreshLocked();
  // Each recorded departure is handed out once and then erased, so a second call for the same name
  // returns false.
  auto it = gone_.find(block);
  if (it == gone_.end()) return false;
  if (letter) *letter = it->second.letter;
  if (physical) *physical = it->second.physical;
  gone_.erase(it);
  return true;
}

SysfsDrives& SystemDrives() {
  static SysfsDrives drives(SgDriveTable());
  return drives;
}

}  // namespace platform::lnx
