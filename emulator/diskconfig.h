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
  std::vector<uint32_t> weakSectorPositions;  // sector positions that fail in every page
  uint32_t baseErrorsMin = 0;        // bit errors of a healthy sector: baseErrorsMin..baseErrorsMax
  uint32_t baseErrorsMax = 3;
  uint32_t weakPageErrors = 16;      // least bit errors of a weak page's sectors
  uint32_t pairedPageExtra = 6;      // extra bit errors of the upper page of a pair
  // Disturb: erasing block b + 1 raises the errors of block b; programming page p
  // raises those of the pages below it in its block. Rates pick the prone blocks.
  uint32_t neighbourDisturbPermille = 0;
  uint32_t neighbourDisturbErrors = 30;
  uint32_t programDisturbPermille = 0;
  uint32_t programDisturbErrors = 8;
};

// Everything that makes one virtual flash disk. The bench file fills it.
struct DiskConfig {
  std::string name;                 // for logs and the bench
  std::string model = "KR3308";     // KR3301, KR3302 or KR3308
  int controllerType = 5;           // identity in the boot ROM (odd 1..11), see emulator/README.md
  std::vector<uint8_t> flashId;     // 0xA5 id: 4 bytes for every chip, or 4 bytes per chip
  uint32_t chips = 1;
  uint32_t blocksPerChip = 1024;
  uint32_t pagesPerBlock = 64;      // physical pages per block (realPageOfBlock)
  uint32_t sectorsPerPage = 4;      // 512-byte sectors per page
  uint32_t spareBytesPerSector = 64;  // raw page = sectorsPerPage x (512 + spare)
  uint32_t gType = 0;               // column of the factory marker rules
  uint32_t cellGroup = 0;           // flash database TYPE: page pairing of MLC parts
  ErrorProfile errors;
  uint32_t seed = 1;
  std::string imageFolder;          // where the logical disk's sparse image files live ("" = memory only)
  bool realTiming = false;          // bus and NAND timing model instead of instant answers

  // Boot ROM answer to 0xA1; empty = the default signature of controllerType.
  std::string romSignature;
  // Boot from flash: the boot ROM parses the system area (boot record and code
  // pages, types 3..12). Unless strict, a disk whose system area it cannot parse
  // still boots the image the host last started from RAM, as long as that
  // image's table sector is still on the flash.
  bool strictFlashBoot = false;
  // Open protocol points (a 0xB9 third count other than pagesPerBlock) are
  // refused with sense data instead of being recorded in the disk's
  // diagnostics and served.
  bool strictProtocol = false;
  // A logical write that starts in the area and runs past its end is refused
  // (05/21/00) unless this is set; then what fits is kept and the overrun is
  // recorded in the diagnostics.
  bool clipLogicalOverruns = false;
  uint8_t multiChipFlag = 0;        // 0xA5 byte 7 of chip 0 (non-zero: the host refuses the disk)
  uint32_t programsPerPage = 8;     // partial programs a page takes between erases
  uint32_t keepSwitchBusyPolls = 3; // TEST UNIT READY polls answered "becoming ready" after a keep switch
  uint8_t unwrittenByte = 0xFF;     // logical sectors never written read as this
  std::string inquiryVendor = "Generic";      // INQUIRY before production firmware runs
  std::string inquiryProduct = "USB Flash Disk";

  // NAND timing (microseconds) used when realTiming is on, and for the busy-time statistic.
  uint32_t pageReadUs = 50;
  uint32_t pageProgramUs = 600;
  uint32_t blockEraseUs = 3000;
};

}  // namespace emulator
