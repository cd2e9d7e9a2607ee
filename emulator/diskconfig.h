#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace emulator {

// Seeded error profile of one NAND array. Rates are per mille of the population
// they apply to; explicit lists add to what the rates draw.
struct ErrorProfile {
  uint32_t factoryBadPermille = 0;   // blocks carrying a factory bad-block marker
  uint32_t grownBadPermille = 0;     // blocks that fail erase or program
  uint32_t weakPagePermille = 0;     // pages whose error count is high
  uint32_t badSectorPermille = 0;    // sectors (ECC units) that always fail
  bool pairedPageWeakness = false;   // MLC: the upper page of a pair is the weak one
  std::vector<uint32_t> factoryBadBlocks;  // chip << 24 | block
  std::vector<uint32_t> grownBadBlocks;    // chip << 24 | block
};

// Everything that makes one virtual flash disk. The bench file fills it.
struct DiskConfig {
  std::string name;                 // for logs and the bench
  std::string model = "KR3308";     // KR3301, KR3302 or KR3308
  int controllerType = 5;           // identity in the boot ROM (odd 1..11), see emulator/README.md
  std::vector<uint8_t> flashId;     // bytes answered by 0xA5 for each chip
  uint32_t chips = 1;
  uint32_t blocksPerChip = 1024;
  uint32_t pagesPerBlock = 64;      // physical pages per block (realPageOfBlock)
  uint32_t sectorsPerPage = 4;      // 512-byte sectors per page
  uint32_t spareBytesPerSector = 16;
  uint32_t gType = 0;               // column of the factory marker rules
  uint32_t cellGroup = 0;           // flash database TYPE: page pairing of MLC parts
  ErrorProfile errors;
  uint32_t seed = 1;
  std::string imageFolder;          // where the logical disk's sparse image files live ("" = memory only)
  bool realTiming = false;          // bus and NAND timing model instead of instant answers
};

}  // namespace emulator
