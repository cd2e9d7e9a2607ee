/*
 * Models a bench of USB hubs and removable disks for the emulator. Root and external hubs form a
 * tree. Disks live in slots that can be plugged into free hub ports, given a drive letter and a
 * physical number, moved and unplugged. One mutex_ guards hubs, slots and the notice queue; each
 * slot's exec mutex is taken before mutex_ when plugging or unplugging. Changes post notices that
 * Poll drains, and the same state answers the platform Drives and UsbTopology queries. BenchDisks
 * uses SessionLive, NoteVanished, CountBus and BookLink to check plug sessions, drop vanished
 * disks and model shared bus time.
 */
#include "emulator/bench.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>

#include "emulator/benchdisks.h"
#include "emulator/virtualdisk.h"
#include "platform/clock.h"

namespace emulator {
namespace {

// As the system's drive table: removal by drive letter looks at E..Z.
constexpr char kFirstLetter = 'E';
constexpr char kLastLetter = 'Z';

// USB 2.0 high speed as a mass-storage disk sees it: about 35 MB/s of bulk
// data per host link, and a fixed turnaround per command (the disk taking
// its command block, the status phase, the host's microframe scheduling).
// The turnaround is the disk's own time; only the bytes occupy the links.
constexpr uint64_t kBusBytesPerUs = 35;
// Worked numbers: BytesNs(35) = 35 * 1000 / 35 = 1000 ns, and a 512-byte transfer gives 512000 /
// 35 = 14628 ns after integer truncation. TurnaroundNs is 250 * 1000 = 250000 ns.
constexpr uint64_t kCommandOverheadUs = 250;

// How long the links remember their bookings: a disk whose schedule stands
// further back than that (a thread held up for so long) gets no earlier
// turn than now.
constexpr uint64_t kLinkMemoryNs = 20'000'000;

// The first moment from `from` at which `length` fits between the bookings.
uint64_t FirstFree(const std::map<uint64_t, uint64_t>& booked, uint64_t from, uint64_t length) {
  // Bookings map start to end as disjoint intervals. upper_bound finds the first booking starting
  // after from; the one before it may still cover from.
  auto it = booked.upper_bound(from);
  // If the previous booking runs past from, the candidate moves to that booking's end.
  if (it != booked.begin() && std::prev(it)->second > from) from = std::prev(it)->second;
  // Each later booking that begins before the candidate window ends pushes the candidate to its
  // end. Example: bookings 100→200 and 250→300, from 150 and length 60. From first moves to 200;
  // then 250 < 260 pushes it to 300, so the answer is 300.
  for (; it != booked.end() && it->first < from + length; ++it) from = std::max(from, it->second);
  return from;
}

// Books start .. start + length (free), merged with bookings it touches.
void Book(std::map<uint64_t, uint64_t>& booked, uint64_t start, uint64_t length) {
  // The caller must pass a free range. Touching neighbours are merged, so the map stays disjoint
  // and small.
  uint64_t end = start + length;
  auto it = booked.lower_bound(start);
  // A booking that starts exactly where this one ends is absorbed.
  if (it != booked.end() && it->first == end) {
    end = it->second;
    it = booked.erase(it);
  }
  // A booking that ends exactly at start is extended instead of inserting a new entry. Example:
  // bookings 0→100 and 150→200, booking 100 for 50: the second is absorbed and the first becomes
  // 0→200.
  if (it != booked.begin() && std::prev(it)->second == start) {
    std::prev(it)->second = end;
    return;
  }
  booked.emplace_hint(it, start, end);
}

std::string Upper(std::string s) {
  // Hub ids are compared in upper case, so "hub1" and "HUB1" count as the same id.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

bool ValidId(const std::string& id) {
  // An id must be 1 to 24 characters, every one of them a letter or a digit.
  if (id.empty() || id.size() > 24) return false;
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

void SetError(std::string* error, const std::string& text) {
  if (error) *error = text;
}

}  // namespace

// BenchDisks is built with a reference back to this bench.
Bench::Bench() : rawDisks_(std::make_unique<BenchDisks>(*this)) {}

Bench::~Bench() = default;

// ---- hubs ----

int Bench::AddRootHub(int ports, const std::string& id, std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A root hub takes 1 to 15 ports; anything else returns kNone with the error text set.
  if (ports < 1 || ports > 15) {
    SetError(error, "a root hub has 1 to 15 ports, not " + std::to_string(ports));
    return kNone;
  }
  Hub hub;
  // A default id uses the count of hubs so far plus one, e.g. "ROOT3" for the third hub. If that
  // id is already taken, CheckNewIdLocked rejects it.
  hub.id = id.empty() ? "ROOT" + std::to_string(hubs_.size() + 1) : id;
  if (!CheckNewIdLocked(hub.id, error)) return kNone;
  hub.ports = ports;
  hub.portDisk.assign(ports, kNone);
  hub.portHub.assign(ports, kNone);
  hubs_.push_back(std::move(hub));
  // Hub changes post kOther with no letter and physical -1.
  PostLocked(platform::DeviceEvent::kOther, ' ', -1);
  // The returned index is the hub number every other call takes; hubs are only appended, so
  // indexes stay stable.
  return static_cast<int>(hubs_.size()) - 1;
}

int Bench::AddHub(int ports, int parentHub, int parentPort, const std::string& id,
                  std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  // External hubs take exactly 4, 7 or 10 ports.
  if (ports != 4 && ports != 7 && ports != 10) {
    SetError(error, "an external hub has 4, 7 or 10 ports, not " + std::to_string(ports));
    return kNone;
  }
  // All checks run before the hub is appended, so a failure leaves the bench unchanged.
  if (!CheckPortLocked(parentHub, parentPort, error)) return kNone;
  Hub hub;
  hub.id = id.empty() ? "HUB" + std::to_string(hubs_.size() + 1) : id;
  if (!CheckNewIdLocked(hub.id, error)) return kNone;
  hub.ports = ports;
  hub.root = false;
  hub.parent = parentHub;
  hub.parentPort = parentPort;
  hub.portDisk.assign(ports, kNone);
  hub.portHub.assign(ports, kNone);
  hubs_.push_back(std::move(hub));
  const int index = static_cast<int>(hubs_.size()) - 1;
  // Ports are 1-based, so the parent's entry at parentPort - 1 now holds the new hub, which marks
  // that port as taken.
  hubs_[parentHub].portHub[parentPort - 1] = index;
  PostLocked(platform::DeviceEvent::kOther, ' ', -1);
  return index;
}

bool Bench::CheckNewIdLocked(const std::string& id, std::string* error) const {
  if (!ValidId(id)) {
    SetError(error, "hub id \"" + id + "\" must be 1 to 24 letters or digits");
    return false;
  }
  for (const Hub& h : hubs_) {
    if (Upper(h.id) == Upper(id)) {
      SetError(error, "hub id \"" + id + "\" is used twice");
      return false;
    }
  }
  return true;
}

int Bench::HubCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(hubs_.size());
}

int Bench::FindHub(const std::string& id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string want = Upper(id);
  for (size_t i = 0; i < hubs_.size(); ++i)
    if (Upper(hubs_[i].id) == want) return static_cast<int>(i);
  return kNone;
}

std::string Bench::HubId(int hub) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return hub >= 0 && hub < static_cast<int>(hubs_.size()) ? hubs_[hub].id : std::string();
}

int Bench::HubPorts(int hub) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return hub >= 0 && hub < static_cast<int>(hubs_.size()) ? hubs_[hub].ports : 0;
}

bool Bench::CheckPortLocked(int hub, int port, std::string* error) const {
  if (hub < 0 || hub >= static_cast<int>(hubs_.size())) {
    SetError(error, "no hub " + std::to_string(hub));
    return false;
  }
  const Hub& h = hubs_[hub];
  // Ports run from 1 to ports; 0 is rejected.
  if (port < 1 || port > h.ports) {
    SetError(error, "hub " + h.id + " has ports 1 to " + std::to_string(h.ports) + ", not " +
                        std::to_string(port));
    return false;
  }
  // A port is taken by either a disk or a child hub.
  if (h.portDisk[port - 1] != kNone || h.portHub[port - 1] != kNone) {
    SetError(error, "port " + std::to_string(port) + " of hub " + h.id + " is taken");
    return false;
  }
  return true;
}

// ---- disks ----

int Bench::AddDisk(const DiskConfig& config) {
  // The disk is built before mutex_ is taken, keeping its construction outside the lock.
  auto slot = std::make_unique<Slot>();
  slot->disk = std::make_unique<VirtualDisk>(config);
  std::lock_guard<std::mutex> lock(mutex_);
  // Slots are only appended, each inside its own unique_ptr, so a Slot* stays valid while slots_
  // grows; Plug and Unplug rely on this after dropping mutex_.
  slots_.push_back(std::move(slot));
  return static_cast<int>(slots_.size()) - 1;
}

int Bench::DiskCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(slots_.size());
}

Bench::Slot* Bench::SlotOf(int disk) const {
  // The caller holds mutex_. An out-of-range index gives nullptr.
  return disk >= 0 && disk < static_cast<int>(slots_.size()) ? slots_[disk].get() : nullptr;
}

VirtualDisk* Bench::Disk(int disk) {
  std::lock_guard<std::mutex> lock(mutex_);
  Slot* slot = SlotOf(disk);
  return slot ? slot->disk.get() : nullptr;
}

bool Bench::Plug(int disk, int hub, int port, std::string* error) {
  Slot* slot;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A brief lookup is enough here; the plugged state is checked again under both locks below.
    slot = SlotOf(disk);
  }
  if (!slot) {
    SetError(error, "no disk " + std::to_string(disk));
    return false;
  }
  // The exec lock first: a command in flight on this disk finishes before the
  // disk changes state under it.
  std::lock_guard<std::mutex> exec(slot->exec);
  // mutex_ is taken after exec, the same order Unplug uses.
  std::lock_guard<std::mutex> lock(mutex_);
  if (slot->plugged) {
    SetError(error, "disk " + std::to_string(disk) + " is plugged already");
    return false;
  }
  if (!CheckPortLocked(hub, port, error)) return false;
  slot->disk->PowerOn();
  PlugLocked(disk, hub, port);
  return true;
}

void Bench::PlugLocked(int disk, int hub, int port) {
  Slot& slot = *slots_[disk];
  slot.plugged = true;
  slot.hub = hub;
  slot.port = port;
  // Bumping the session makes SessionLive false for any session number captured before this plug.
  slot.session += 1;
  // Plug ids count up from 1, so 0 can stand for no disk in DiskId.
  slot.plugId = ++lastPlugId_;
  hubs_[hub].portDisk[port - 1] = disk;
  slot.letter = ' ';
  // Takes the first letter from E to Z that no plugged disk holds. If all are taken, the letter
  // stays ' ' and Letters leaves this disk out.
  for (char c = kFirstLetter; c <= kLastLetter && slot.letter == ' '; ++c)
    if (DiskAtLocked(c) == kNone) slot.letter = c;
  slot.physical = -1;
  // Takes the lowest physical number from 0 up that no plugged disk holds. This slot's own number
  // is -1 at this point, so it cannot match itself.
  for (int n = 0; slot.physical < 0; ++n)
    if (DiskAtLocked(n) == kNone) slot.physical = n;
  PostLocked(platform::DeviceEvent::kArrival, slot.letter, slot.physical);
}

bool Bench::Unplug(int disk) {
  Slot* slot;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    slot = SlotOf(disk);
  }
  if (!slot) return false;
  std::lock_guard<std::mutex> exec(slot->exec);
  std::lock_guard<std::mutex> lock(mutex_);
  if (!slot->plugged) return false;
  // The bench state is cleared first, and the disk's Remove is called while both locks are still
  // held.
  UnplugLocked(disk);
  slot->disk->Remove();
  return true;
}

void Bench::UnplugLocked(int disk) {
  Slot& slot = *slots_[disk];
  // Letter and number are captured before they are cleared, so the removal notice still names
  // them.
  const char letter = slot.letter;
  const int physical = slot.physical;
  hubs_[slot.hub].portDisk[slot.port - 1] = kNone;
  slot.plugged = false;
  slot.hub = kNone;
  slot.port = 0;
  slot.letter = ' ';
  slot.physical = -1;
  // Unplugging also bumps the session, so a session number from the ended plug no longer matches.
  slot.session += 1;
  slot.plugId = 0;
  PostLocked(platform::DeviceEvent::kRemoveComplete, letter, physical);
}

bool Bench::Move(int disk, int hub, int port, std::string* error) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Slot* slot = SlotOf(disk);
    if (!slot || !slot->plugged) {
      SetError(error, "disk " + std::to_string(disk) + " is not plugged");
      return false;
    }
    // Checking the target first means a bad target fails with the disk still plugged. Moving a
    // disk to the port it already holds fails, because that port counts as taken.
    if (!CheckPortLocked(hub, port, error)) return false;
  }
  // Unplug and Plug each take the locks again; Plug rechecks the port and reports its own error.
  return Unplug(disk) && Plug(disk, hub, port, error);
}

bool Bench::IsPlugged(int disk) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const Slot* slot = SlotOf(disk);
  return slot && slot->plugged;
}

void Bench::SetLocatable(int disk, bool locatable) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (Slot* slot = SlotOf(disk)) slot->locatable = locatable;
}

void Bench::SetOpenable(int disk, bool openable) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (Slot* slot = SlotOf(disk)) slot->openable = openable;
}

char Bench::LetterOf(int disk) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const Slot* slot = SlotOf(disk);
  return slot ? slot->letter : ' ';
}

int Bench::PhysicalOf(int disk) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const Slot* slot = SlotOf(disk);
  return slot ? slot->physical : -1;
}

int Bench::DiskAt(int letterOrNumber) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return DiskAtLocked(letterOrNumber);
}

int Bench::DiskAtLocked(int letterOrNumber) const {
  if (letterOrNumber < 0) return kNone;
  // Values from 'C' up are treated as letters, lower ones as physical numbers. 'f' becomes 'F' by
  // subtracting 32, while 2 looks up physical disk 2.
  const bool isLetter = letterOrNumber >= 'C';
  int key = letterOrNumber;
  if (isLetter && key >= 'c' && key <= 'z') key -= 32;
  for (size_t i = 0; i < slots_.size(); ++i) {
    const Slot& s = *slots_[i];
    // Unplugged slots never match, whatever stale fields they hold.
    if (!s.plugged) continue;
    if (isLetter ? s.letter == key : s.physical == key) return static_cast<int>(i);
  }
  return kNone;
}

uint64_t Bench::BusMicros(int disk) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const Slot* slot = SlotOf(disk);
  // busMicros and linkMicros are running totals added up by CountBus; an unknown disk reads 0.
  return slot ? slot->busMicros : 0;
}

uint64_t Bench::LinkMicros(int disk) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const Slot* slot = SlotOf(disk);
  return slot ? slot->linkMicros : 0;
}

uint64_t Bench::TurnaroundNs() { return kCommandOverheadUs * 1000; }
uint64_t Bench::BytesNs(uint64_t bytes) { return bytes * 1000 / kBusBytesPerUs; }

BenchDisks& Bench::Disks() { return *rawDisks_; }

// ---- notices ----

void Bench::PostOther() {
  std::lock_guard<std::mutex> lock(mutex_);
  PostLocked(platform::DeviceEvent::kOther, ' ', -1);
}

void Bench::PostLocked(platform::DeviceEvent event, char letter, int physical) {
  // Nobody may be draining (a test without a window): keep the newest.
  if (notices_.size() >= kMaxPendingNotices) notices_.pop_front();
  notices_.push_back({event, letter, physical});
}

bool Bench::Poll(platform::DeviceNotice* out) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (notices_.empty()) return false;
  // A null out still removes the front notice.
  if (out) *out = notices_.front();
  notices_.pop_front();
  return true;
}

// ---- platform::Drives ----

std::vector<char> Bench::Letters() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<char> letters;
  for (const auto& s : slots_)
    if (s->plugged && s->letter != ' ') letters.push_back(s->letter);
  std::sort(letters.begin(), letters.end());
  return letters;
}

platform::DriveType Bench::TypeOf(char letter) {
  // The unsigned char cast keeps high characters from turning negative. Any letter with no plugged
  // disk reports kNoRootDir.
  return DiskAt(static_cast<unsigned char>(letter)) != kNone ? platform::DriveType::kRemovable
                                                             : platform::DriveType::kNoRootDir;
}

std::vector<int> Bench::PhysicalNumbers() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<int> numbers;
  for (const auto& s : slots_)
    if (s->plugged) numbers.push_back(s->physical);
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

int Bench::DeviceNumber(int letterOrNumber) {
  std::lock_guard<std::mutex> lock(mutex_);
  const int disk = DiskAtLocked(letterOrNumber);
  // -1 means no plugged disk matches.
  return disk == kNone ? -1 : slots_[disk]->physical;
}

uint64_t Bench::DiskId(int letterOrNumber) {
  std::lock_guard<std::mutex> lock(mutex_);
  const int disk = DiskAtLocked(letterOrNumber);
  // 0 means no plugged disk matches, since real plug ids start at 1.
  return disk == kNone ? 0 : slots_[disk]->plugId;
}

int Bench::DiskInterfaceCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  int count = 0;
  for (const auto& s : slots_) count += s->plugged ? 1 : 0;
  return count;
}

bool Bench::RemoveDisk(int letterOrNumber) {
  const int disk = DiskAt(letterOrNumber);
  // The lookup and the unplug lock separately; Unplug rechecks plugged itself.
  return disk != kNone && Unplug(disk);
}

// ---- platform::UsbTopology ----

bool Bench::Locate(int letterOrNumber, platform::UsbLocation* out) {
  std::lock_guard<std::mutex> lock(mutex_);
  const int disk = DiskAtLocked(letterOrNumber);
  // A disk marked not locatable reports false even while plugged.
  if (disk == kNone || !slots_[disk]->locatable) return false;
  const Slot& s = *slots_[disk];
  const Hub& hub = hubs_[s.hub];
  // A null out still returns true.
  if (out) {
    out->hubId = hub.id;
    out->hubPortCount = hub.ports;
    out->port = s.port;
    out->onRootHub = hub.root;
  }
  return true;
}

// ---- used by BenchDisks ----

bool Bench::SessionLive(const Slot& slot, uint64_t session) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // True only for the same plug that set session; any unplug or replug since then bumps it.
  return slot.plugged && slot.session == session;
}

void Bench::NoteVanished(Slot& slot) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Unlike Unplug, this takes no exec lock and does not call the disk's Remove; it only clears
  // bench state and posts the removal.
  if (!slot.plugged) return;
  for (size_t i = 0; i < slots_.size(); ++i)
    if (slots_[i].get() == &slot) UnplugLocked(static_cast<int>(i));
}

uint64_t Bench::NowNs() {
  using namespace std::chrono;
  return static_cast<uint64_t>(
      duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count());
}

void Bench::CountBus(Slot& slot, uint64_t bytes) {
  // Integer division truncates, so 34 bytes count 0 µs. For 3500 bytes, busMicros grows by 250 +
  // 100 = 350 and linkMicros by 100.
  const uint64_t bytesUs = bytes / kBusBytesPerUs;
  std::lock_guard<std::mutex> lock(mutex_);
  slot.busMicros += kCommandOverheadUs + bytesUs;
  slot.linkMicros += bytesUs;
}

uint64_t Bench::BookLink(Slot& slot, uint64_t fromNs, uint64_t turnaroundNs, uint64_t bytes) {
  // The turnaround is the disk's alone: other disks' transfers go on over
  // the links meanwhile. The bytes take every hub link between the disk and
  // its root hub, so disks on one hub share its bandwidth and hubs on one
  // root share the root's. Booked on the scaled clock the waits run on, so
  // a wait scale below 1 shortens the shared time as it shortens each wait.
  // A disk whose schedule stands earlier than another's gets the first time
  // all its links are free from its own moment on, before bookings made
  // for later moments, as its transfer would come first on the real bus.
  const double scale = platform::WaitScale();
  // With scale 0.5 and 3500 bytes, length is 100000 ns scaled to 50000 ns, and a 250000 ns
  // turnaround becomes 125000 ns.
  const uint64_t length = static_cast<uint64_t>(std::llround(double(BytesNs(bytes)) * scale));
  uint64_t start = fromNs + static_cast<uint64_t>(std::llround(double(turnaroundNs) * scale));
  // A transfer with no bytes books nothing and takes no lock; it ends after the turnaround alone.
  if (length == 0) return start;
  std::lock_guard<std::mutex> lock(mutex_);
  // The cutoff is clamped so it cannot wrap below 0 while the clock reads under 20 ms.
  const uint64_t past = NowNs() - std::min(NowNs(), kLinkMemoryNs);
  for (int h = slot.hub; h != kNone; h = hubs_[h].parent) {
    auto& booked = hubs_[h].linkBooked;
    while (!booked.empty() && booked.begin()->second < past) booked.erase(booked.begin());
  }
  // A later link can push start past a gap found on an earlier one. Passes up the chain repeat
  // until none moves start, so the final start is free on every link.
  for (bool moved = true; moved;) {
    moved = false;
    for (int h = slot.hub; h != kNone; h = hubs_[h].parent) {
      const uint64_t free = FirstFree(hubs_[h].linkBooked, start, length);
      moved = moved || free != start;
      start = free;
    }
  }
  // The same interval is booked on each hub link from the disk's hub up to its root.
  for (int h = slot.hub; h != kNone; h = hubs_[h].parent) Book(hubs_[h].linkBooked, start, length);
  // The return value is the moment the transfer ends, on the scaled clock.
  return start + length;
}

}  // namespace emulator
