#pragma once
#include <cstdint>
#include <memory>

#include "emulator/diskconfig.h"
#include "platform/rawdisks.h"

namespace emulator {

// One virtual USB flash disk: controller (boot ROM, RAM code), NAND array and
// logical disk. Its state does not depend on host handles and outlives them;
// the bench owns the object for as long as the disk exists.
class VirtualDisk {
 public:
  explicit VirtualDisk(const DiskConfig& config);
  ~VirtualDisk();
  VirtualDisk(const VirtualDisk&) = delete;
  VirtualDisk& operator=(const VirtualDisk&) = delete;

  const DiskConfig& Config() const;

  // Serves one CDB as the device would. Returns false for a transport failure
  // (removed disk, injected vanish or stall past timeoutMs); otherwise true,
  // with sense all zero for GOOD and fixed-format sense for CHECK CONDITION.
  // Safe to call from the disk's own worker thread while other disks run.
  bool Execute(const uint8_t* cdb, uint32_t cdbLen, uint8_t dir, uint8_t* data,
               uint32_t dataLen, uint32_t timeoutMs, uint8_t sense[platform::kSenseBytes]);

  // Plug events of the bench: re-plug boots from flash like a power-on.
  void PowerOn();
  void Remove();
  bool Present() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace emulator
