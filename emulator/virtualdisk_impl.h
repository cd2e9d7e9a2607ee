#pragma once
#include <mutex>

#include "emulator/controller.h"
#include "emulator/diskstats.h"
#include "emulator/faultplan.h"
#include "emulator/logicaldisk.h"
#include "emulator/nandarray.h"
#include "emulator/unitstore.h"
#include "emulator/virtualdisk.h"
#include "emulator/wire.h"

namespace emulator {

struct VirtualDisk::Impl {
  explicit Impl(const DiskConfig& c) : config(c), nand(c), controller(c), logical(c) {}

  Sense Dispatch(const Request& r);
  void AfterStart();

  // Controller and logical-disk commands (virtualdisk_logical.cpp).
  Sense TestUnitReady(const Request& r);
  Sense Inquiry(const Request& r);
  Sense StartStop(const Request& r);
  Sense ReadCapacity(const Request& r);
  Sense LbaTransfer(const Request& r);
  Sense AreaCommand(const Request& r);
  Sense Eject(const Request& r);

  // NAND commands (virtualdisk_nand.cpp).
  Sense SetFlashParam(const Request& r);
  Sense SetParamsEC(const Request& r);
  Sense EraseBlocks(const Request& r);
  Sense WritePages(const Request& r);
  Sense PatternStream(const Request& r);
  Sense WritePagesCA(const Request& r);
  Sense ReadResults(const Request& r);
  Sense ReadDataC9(const Request& r);
  Sense ReadMarkers(const Request& r);
  Sense ReadPagesSeeded(const Request& r);
  Sense SectorCommand(const Request& r);
  Sense PageCommandC7C8(const Request& r);
  Sense PageTransfer(const Request& r, bool read, uint32_t chip, uint32_t page, uint32_t count,
                     uint32_t column, bool runOn);
  Sense SectorMode(uint8_t& mode) const;

  // Helpers.
  // GOOD when the latches a command needs were sent since the code started.
  Sense Latched(bool geometry, bool options, bool key) const;
  uint8_t ScanValue(uint32_t chip, uint32_t block, uint32_t page, uint32_t firstSector,
                    uint32_t sectors);
  std::vector<uint32_t> TestPages() const;  // pages < P that the key does not flag
  void TestProgramBlock(uint32_t sel, uint32_t block, uint32_t seed);

  // First-family commands of controller types 1 to 4 (virtualdisk_firstfamily.cpp).
  bool FirstFamilyDisk() const;
  // Power-on and reset: where the boot ROM finds the family's boot record.
  void FindFirstFamilyBoot();
  Sense FirstFamilyCommand(const Request& r);
  Sense BootRecordPage(const Request& r);
  Sense SwitchD5(const Request& r);
  Sense UnitTransfer(const Request& r, bool read);
  // 0xA2: family 0's scan code takes the parameter table the host writes
  // over its RAM and presents the areas it names, without a restart.
  Sense WriteMemory(const Request& r);
  // The zone table of every zone the RAM table names is stored under its tag.
  bool FirstFamilyZonesStored() const;
  // Code runs that presents a disk: production code, or family 0's scan
  // code given its table (mounted on first use). Call with the lock held.
  bool Presents();

  // The first family's scan forms (virtualdisk_firstpasses.cpp): on types 1
  // to 4 while no scan key is latched.
  bool FirstFamilyForms() const { return FirstFamilyDisk() && !controller.KeySet(); }
  uint8_t FirstPageValue(uint32_t chip, uint32_t page, uint8_t mode);
  Sense FirstWritePages(const Request& r);
  Sense FirstReadResults(const Request& r);
  Sense FirstReadPage(const Request& r);
  Sense FirstReadPagesSeeded(const Request& r);
  Sense SpareRead(const Request& r, uint32_t chip, uint32_t page);

  DiskConfig config;
  mutable std::mutex mutex;
  bool present = true;
  NandArray nand;
  Controller controller;
  LogicalDisk logical;
  FaultPlan faults;
  DiskStats stats;
  DiskDiagnostics diagnostics;  // the controller counts its own part (sector maps)
  uint64_t busyUs = 0;        // modelled NAND time of the command being served
  uint64_t sleepCarryUs = 0;  // modelled time not slept yet (real timing)
  uint64_t reads = 0;         // data reads and scan measurements so far (read jitter)
  uint64_t streamSector = 0;  // pattern stream position
  uint64_t streamKey = ~0ull; // key generation the stream started with
  // First family: its stored units (kept with the NAND), the boot record's
  // page at the last power-on or reset, what it served.
  UnitStore units;
  uint32_t bootRecordPage = 0xFFFFFFFFu;
  bool scanTableInRam = false;  // family 0: the table was written over the scan code's RAM
  FirstFamilyStats firstFamily;
};

}  // namespace emulator
