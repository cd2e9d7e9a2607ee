#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "emulator/bench.h"
#include "platform/rawdisks.h"

namespace emulator {

// The bench's raw-disk transport. A handle is an id that is never reused; it
// names one disk for one plug session. A command fails at transport level
// (false) when its handle is unknown or closed, the disk was unplugged since
// the open, the command was cancelled, or the disk vanished; it can never
// reach another disk. Closing or cancelling a handle while a command is in
// flight on it makes that command fail too.
class BenchDisks : public platform::RawDisks {
 public:
  explicit BenchDisks(Bench& bench);
  ~BenchDisks() override;

  platform::DiskHandle OpenLetter(char letter) override;
  platform::DiskHandle OpenPhysical(int number) override;
  void Close(platform::DiskHandle h) override;
  void Cancel(platform::DiskHandle h) override;
  bool SendCdb(platform::DiskHandle h, const uint8_t* cdb, uint32_t cdbLen, uint8_t dir,
               uint8_t* data, uint32_t dataLen, uint32_t timeoutMs,
               uint8_t sense[platform::kSenseBytes]) override;

  size_t OpenCount() const;                  // handles open now
  bool Busy(platform::DiskHandle h) const;  // a command on h is in flight (queued or running)

 private:
  struct Handle {
    int disk = -1;
    uint64_t session = 0;
    std::atomic<bool> closed{false};
    std::atomic<bool> cancelled{false};
    std::atomic<int> inFlight{0};
  };

  platform::DiskHandle OpenDisk(int letterOrNumber);
  std::shared_ptr<Handle> Find(platform::DiskHandle h) const;
  bool Aborted(const Handle& handle) const;
  // Real timing. The moment the disk's schedule stands at: now, less how
  // far its last wait woke late.
  uint64_t ScheduleNow(const Bench::Slot& slot) const;
  // The bus phase of a command of `bytes` on the wire: counted, and with
  // real timing booked and waited; false when the handle was closed or
  // cancelled meanwhile.
  bool Transfer(const Handle& handle, Bench::Slot& slot, uint64_t bytes, bool timed);
  // Waits until the bench's clock (Bench::NowNs) reaches doneNs and notes how
  // late it woke; false when the handle was closed or cancelled meanwhile.
  bool WaitUntil(const Handle& handle, Bench::Slot& slot, uint64_t doneNs);

  Bench& bench_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::map<platform::DiskHandle, std::shared_ptr<Handle>> handles_;
  std::atomic<platform::DiskHandle> next_{1};
};

}  // namespace emulator
