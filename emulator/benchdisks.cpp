#include "emulator/benchdisks.h"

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

bool BenchDisks::WaitBus(const Handle& handle, uint64_t doneUs) {
  // The booking is on the scaled clock already.
  const uint64_t now = bench_.NowUs();
  if (doneUs > now) {
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait_for(lock, std::chrono::microseconds(static_cast<int64_t>(doneUs - now)),
                   [&] { return Aborted(handle); });
  }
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
  if (dir == platform::kDataOut) {
    // Data goes over the bus before the device can act on it.
    const uint64_t done = bench_.ReserveBus(*slot, wire, timed);
    if (timed && !WaitBus(*handle, done)) return false;
  }
  const bool answered = disk.Execute(cdb, cdbLen, dir, data, dataLen, timeoutMs, sense);
  if (!disk.Present()) bench_.NoteVanished(*slot);
  if (!answered) return false;
  if (dir == platform::kDataIn) {
    const uint64_t done = bench_.ReserveBus(*slot, wire, timed);
    if (timed && !WaitBus(*handle, done)) return false;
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
