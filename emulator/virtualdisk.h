#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "emulator/controller.h"
#include "emulator/diskconfig.h"
#include "emulator/diskstats.h"
#include "emulator/faultplan.h"
#include "emulator/unitstore.h"
#include "platform/rawdisks.h"

namespace emulator {

// One virtual USB flash disk: controller (boot ROM, RAM code), NAND array and
// logical disk. Its state does not depend on host handles and outlives them;
// the bench owns the object for as long as the disk exists.
class VirtualDisk {
 public:
  explicit VirtualDisk(const DiskConfig& config);  // powered on and present
  ~VirtualDisk();
  VirtualDisk(const VirtualDisk&) = delete;
  VirtualDisk& operator=(const VirtualDisk&) = delete;

  const DiskConfig& Config() const;

  // Serves one CDB as the device would. Returns false for a transport failure
  // (removed disk, injected vanish or stall past timeoutMs); otherwise true,
  // with sense all zero for GOOD and fixed-format sense for CHECK CONDITION.
  // Safe to call from the disk's own worker thread while other disks run.
  // With real timing the disk waits its NAND time itself, unless nandUs is
  // given: then the caller (the bench, which keeps one schedule per disk for
  // the bus and the NAND) gets the command's modelled NAND time there and
  // waits it.
  bool Execute(const uint8_t* cdb, uint32_t cdbLen, uint8_t dir, uint8_t* data,
               uint32_t dataLen, uint32_t timeoutMs, uint8_t sense[platform::kSenseBytes],
               uint64_t* nandUs = nullptr);

  // Plug events of the bench: re-plug boots from flash like a power-on.
  void PowerOn();
  void Remove();
  bool Present() const;

  // Faults armed on this disk (see Fault); they survive re-plugs until cleared.
  void InjectFault(const Fault& fault);
  void ClearFaults();

  DiskStats Stats() const;
  // The first family's 0xBA, 0xD5, 0xE0 and 0xE1 (controller types 1 to 4).
  FirstFamilyStats FirstFamily() const;
  // The first family's stored units with this tag (0xAAAAAAAA: the zone
  // tables), each as (chip << 32 | page, its 4096 bytes), in address order.
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> StoredUnits(uint32_t tag) const;
  DiskDiagnostics Diagnostics() const;
  ControllerState State() const;
  // Writes logical area i (0..3) as it reads now into a sparse image file in
  // the disk's image folder, for outside tools, and returns its path; empty
  // when the disk has no image folder or no such area.
  std::string ExportArea(int area) const;
  uint32_t AreaSectors(int area) const;  // 0 = no such area
  // The user sectors the disk holds (written and not erased since), and the
  // bytes its store of them takes.
  uint64_t StoredSectors() const;
  uint64_t StoreBytes() const;
  // Area the firmware presents now; -1 while no production firmware runs.
  int CurrentArea() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace emulator
