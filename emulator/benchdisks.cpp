#include "emulator/benchdisks.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "emulator/bench.h"
#include "emulator/virtualdisk.h"
#include "platform/clock.h"

namespace emulator {
namespace {

// Process-wide, so that no two benches ever hand out the same id either.
std::atomic<platform::DiskHandle> g_nextHandle{1};

constexpr uint32_t kMaxCdbBytes = 16;
constexpr uint64_t kWrapperBytes = 31 + 13;  // command and status blocks of the bulk transport
// The host controller serves the disks on a link in turn, a few packets each
// (about a 125 us microframe's worth at 35 MB/s), so a long transfer on one
// disk slows a short one on another but does not hold it up until it ends.
// A tail shorter than one bulk packet (512 bytes at high speed) goes with
// the piece before it, as the packets of one turn would carry it; on its own
// it would queue behind the other disks' pieces.
constexpr uint64_t kLinkPieceBytes = 4096;
constexpr uint64_t kBulkPacketBytes = 512;
constexpr uint64_t kMostBehindNs = 20'000'000;

}  // namespace

BenchDisks::BenchDisks(Bench& bench) : bench_(bench) {}

BenchDisks::~BenchDisks() = default;

platform::DiskHandle BenchDisks::OpenLetter(char letter) {
  const unsigned char c = static_cast<unsigned char>(letter);
  if (!((c >= 'C' && c <= 'Z') || (c >= 'c' && c <= 'z'))) return platform::kNoDisk;
  return OpenDisk(c);
}

platform::DiskHandle BenchDisks::OpenPhysical(int number) {
  if (number < 0 || number >= 'C') return platform::kNoDisk;
  return OpenDisk(number);
}

platform::DiskHandle BenchDisks::OpenDisk(int letterOrNumber) {
  auto handle = std::make_shared<Handle>();
  {
    std::lock_guard<std::mutex> lock(bench_.mutex_);
    const int disk = bench_.DiskAtLocked(letterOrNumber);
    if (disk == Bench::kNone || !bench_.slots_[disk]->openable) return platform::kNoDisk;
    handle->disk = disk;
    handle->session = bench_.slots_[disk]->session;
  }
  const platform::DiskHandle id = g_nextHandle.fetch_add(1);
  std::lock_guard<std::mutex> lock(mutex_);
  handles_[id] = std::move(handle);
  return id;
}

std::shared_ptr<BenchDisks::Handle> BenchDisks::Find(platform::DiskHandle h) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = handles_.find(h);
  return it == handles_.end() ? nullptr : it->second;
}

void BenchDisks::Close(platform::DiskHandle h) {
  std::shared_ptr<Handle> handle;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = handles_.find(h);
    if (it == handles_.end()) return;
    handle = it->second;
    handles_.erase(it);
    handle->closed = true;
  }
  wake_.notify_all();
}

void BenchDisks::Cancel(platform::DiskHandle h) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = handles_.find(h);
    if (it == handles_.end() || it->second->inFlight.load() == 0) return;
    it->second->cancelled = true;
  }
  wake_.notify_all();
}

size_t BenchDisks::OpenCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return handles_.size();
}

bool BenchDisks::Busy(platform::DiskHandle h) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = handles_.find(h);
  return it != handles_.end() && it->second->inFlight.load() > 0;
}

bool BenchDisks::Aborted(const Handle& handle) const {
  return handle.closed.load() || handle.cancelled.load();
}

bool BenchDisks::Transfer(const Handle& handle, Bench::Slot& slot, uint64_t bytes, bool timed) {
  bench_.CountBus(slot, bytes);
  if (!timed) return true;
  uint64_t turnaround = Bench::TurnaroundNs();
  for (uint64_t left = bytes; left > 0 || turnaround;) {
    const uint64_t piece = left < kLinkPieceBytes + kBulkPacketBytes ? left : kLinkPieceBytes;
    if (!WaitUntil(handle, slot, bench_.BookLink(slot, ScheduleNow(slot), turnaround, piece)))
      return false;
    left -= piece;
    turnaround = 0;
  }
  return true;
}

uint64_t BenchDisks::ScheduleNow(const Bench::Slot& slot) const {
  const uint64_t now = Bench::NowNs();
  return now > slot.lateNs ? now - slot.lateNs : 0;
}

bool BenchDisks::WaitUntil(const Handle& handle, Bench::Slot& slot, uint64_t doneNs) {
  uint64_t now = Bench::NowNs();
  if (doneNs > now) {
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait_for(lock, std::chrono::nanoseconds(static_cast<int64_t>(doneNs - now)),
                   [&] { return Aborted(handle) || Bench::NowNs() >= doneNs; });
    now = Bench::NowNs();
  }
  // A wait that woke late, or work that took longer than its modelled time,
  // puts the disk behind its schedule: the next command starts from where
  // the schedule stands, not from now. A disk held up for long (or run
  // without waits, at wait scale 0) catches up no more than kMostBehindNs.
  slot.lateNs = now > doneNs ? std::min(now - doneNs, kMostBehindNs) : 0;
  return !Aborted(handle);
}

bool BenchDisks::SendCdb(platform::DiskHandle h, const uint8_t* cdb, uint32_t cdbLen, uint8_t dir,
                         uint8_t* data, uint32_t dataLen, uint32_t timeoutMs,
                         uint8_t sense[platform::kSenseBytes]) {
  if (sense) std::memset(sense, 0, platform::kSenseBytes);
  std::shared_ptr<Handle> handle = Find(h);
  if (!handle || !sense) return false;
  // What the pass-through frame itself cannot carry never reaches a disk.
  if (!cdb || cdbLen == 0 || cdbLen > kMaxCdbBytes || dataLen > platform::kMaxDataBytes ||
      (dataLen && !data) || dir > platform::kDataIn)
    return false;

  Bench::Slot* slot;
  {
    std::lock_guard<std::mutex> lock(bench_.mutex_);
    slot = bench_.SlotOf(handle->disk);
  }
  if (!slot) return false;

  // A command that arrives while a cancel is pending starts clean.
  handle->inFlight.fetch_add(1);
  struct InFlight {
    Handle& h;
    ~InFlight() {
      if (h.inFlight.fetch_sub(1) == 1) h.cancelled = false;
    }
  } inFlight{*handle};

  std::lock_guard<std::mutex> exec(slot->exec);
  if (Aborted(*handle) || !bench_.SessionLive(*slot, handle->session)) return false;

  VirtualDisk& disk = *slot->disk;
  const bool timed = disk.Config().realTiming;
  const uint64_t wire = kWrapperBytes + cdbLen + dataLen;
  // With real timing every phase of the command (bus out, NAND, bus in) is
  // booked on the disk's schedule and waited until its end.
  if (dir == platform::kDataOut) {
    // Data goes over the bus before the device can act on it.
    if (!Transfer(*handle, *slot, wire, timed)) return false;
  }
  // The device's work runs while the emulator computes it.
  const uint64_t workFrom = timed ? ScheduleNow(*slot) : 0;
  uint64_t nandUs = 0;
  const bool answered =
      disk.Execute(cdb, cdbLen, dir, data, dataLen, timeoutMs, sense, timed ? &nandUs : nullptr);
  if (!disk.Present()) bench_.NoteVanished(*slot);
  if (!answered) return false;
  if (timed) {
    const auto scaled = std::llround(double(nandUs) * 1000.0 * platform::WaitScale());
    if (!WaitUntil(*handle, *slot, workFrom + static_cast<uint64_t>(scaled))) return false;
  }
  if (dir == platform::kDataIn) {
    if (!Transfer(*handle, *slot, wire, timed)) return false;
  }
  // Closed or cancelled while the device worked: the caller sees a transport
  // failure, whatever the device did.
  if (Aborted(*handle)) {
    std::memset(sense, 0, platform::kSenseBytes);
    return false;
  }
  return true;
}

}  // namespace emulator
