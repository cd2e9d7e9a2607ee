#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace emulator {

// Bit errors placed on one 512-byte sector of one page (the error table of a
// bench disk): they replace what the seed would draw there.
struct PlacedErrors {
  uint32_t chip = 0, block = 0, page = 0, sector = 0;
  uint32_t count = 0;  // 255: the sector is uncorrectable
};

// A block that wears out: it takes `erases` erases, the next one fails and
// the block is grown bad from then on.
struct WearLimit {
  uint32_t chip = 0, block = 0;
  uint32_t erases = 0;
};

// Seeded error profile of one NAND array. Rates are per mille of the population
// they apply to; explicit lists add to what the rates draw.
struct ErrorProfile {
  uint32_t factoryBadPermille = 0;   // blocks carrying a factory bad-block marker
  uint32_t grownBadPermille = 0;     // blocks that fail erase or program
  uint32_t weakPagePermille = 0;     // pages whose error count is high
  uint32_t badSectorPermille = 0;    // sectors that always fail
  bool pairedPageWeakness = false;   // MLC: the upper page of a pair (by the cell group) is the weak one
  std::vector<uint32_t> factoryBadBlocks;  // chip << 24 | block
  std::vector<uint32_t> grownBadBlocks;    // chip << 24 | block
  std::vector<uint32_t> weakSectorPositions;  // sector positions that fail in every page
  std::vector<PlacedErrors> placed;  // exact counts on chosen sectors
  std::vector<WearLimit> wearOut;    // blocks that go bad after so many erases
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
  // Every data read and every scan measurement adds 0..readJitter bit errors
  // to each sector, drawn from the seed and a count of reads, so that a read
  // that failed can pass when the host tries again. 0: reads are repeatable.
  uint32_t readJitter = 0;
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
  // Spare bytes per sector in the chip's own page layout. The controller lays
  // sector s at byte s x 556 whatever the spare, so a raw page is at least
  // sectorsPerPage x 556 bytes.
  uint32_t spareBytesPerSector = 64;
  uint32_t gType = 0;               // column of the factory marker rules
  uint32_t cellGroup = 0;           // flash database TYPE: 0 SLC; else MLC, and its page pairing
  bool dualChannel = false;         // two channels: the host may set twice the sectors per page
  // The page that carries the factory marker of a block's last page: 0 = the
  // physical last page (pagesPerBlock - 1), else this page of the block.
  uint32_t factoryLastPage = 0;
  ErrorProfile errors;
  uint32_t seed = 1;
  std::string imageFolder;          // where area images are exported ("" = no files)
  bool realTiming = false;          // bus and NAND timing model instead of instant answers

  // Boot ROM answer to 0xA1; empty = the default signature of controllerType.
  std::string romSignature;
  // Open protocol points (a 0xB9 third count other than pagesPerBlock, a user
  // capacity past what the written table gives, no table on the flash) are
  // refused instead of being recorded in the disk's diagnostics and served.
  bool strictProtocol = false;
  // A logical write that starts in the area and runs past its end is refused
  // (05/21/00) unless this is set; then what fits is kept and the overrun is
  // recorded in the diagnostics.
  bool clipLogicalOverruns = false;
  // A code start forgets the scan key, the sector map, the 0xB9 geometry and
  // the 0xEC options, as a reset and a power-on always do; the host must send
  // them again after every (re-)download.
  bool clearLatchesOnStart = true;
  // MLC parts: the pages of a block are programmed in ascending order; a page
  // below one already programmed fails. SLC parts never check it.
  bool ascendingPageOrder = true;
  uint8_t multiChipFlag = 0;        // 0xA5 byte 7 of chip 0 (non-zero: the host refuses the disk)
  uint32_t programsPerPage = 8;     // partial programs a page takes between erases
  uint32_t keepSwitchBusyPolls = 3; // TEST UNIT READY polls answered "becoming ready" after a keep switch
  uint8_t unwrittenByte = 0xFF;     // logical sectors never written read as this
  std::string inquiryVendor = "Generic";      // INQUIRY before production firmware runs
  std::string inquiryProduct = "USB Flash Disk";

  // NAND timing (microseconds) of the model: 0 = the part's default by its
  // cell type (below). Used when realTiming is on, for the busy-time statistic
  // and for commands that outlast their timeout.
  uint32_t pageReadUs = 0;
  uint32_t pageProgramUs = 0;
  uint32_t blockEraseUs = 0;

  bool Mlc() const { return cellGroup != 0; }
  uint32_t ReadUs() const { return pageReadUs ? pageReadUs : (Mlc() ? 60 : 25); }
  uint32_t ProgramUs() const { return pageProgramUs ? pageProgramUs : (Mlc() ? 900 : 250); }
  uint32_t EraseUs() const { return blockEraseUs ? blockEraseUs : (Mlc() ? 3500 : 2000); }
};

}  // namespace emulator
