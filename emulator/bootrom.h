#pragma once
#include <cstdint>
#include <vector>

namespace emulator {

class NandArray;

// What the boot ROM does at power-on: walk the anchor candidates of its
// controller type, find a boot record whose checks pass, collect the code
// sectors it names and verify their XOR. It reads everything under its own
// ECC mode (3, or 1 on a part with one sector per page), at the sector stride
// the record's place implies (emulator/README.md).
class BootRom {
 public:
  // Loads the code into ram (resized to at least 32 KB) and returns true when
  // the flash holds a bootable system area for this controller type.
  static bool LoadFromFlash(const NandArray& nand, int controllerType, std::vector<uint8_t>& ram);

  // Types 1 to 4: the page (chip << 24 | page) of the first family's boot
  // record, the first that reads at an anchor candidate, chip by chip; all
  // ones when there is none. That record differs from the second family's
  // 53-byte one at bytes 10, 11 and 51 (all 0).
  static uint32_t FindFirstFamilyRecord(const NandArray& nand, int controllerType);
};

}  // namespace emulator
