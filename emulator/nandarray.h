#pragma once
#include <cstdint>
#include <map>
#include <unordered_map>
#include <vector>

#include "emulator/diskconfig.h"
#include "emulator/wire.h"

namespace emulator {

// The flash chips of one disk. Sparse: only blocks that were erased or
// programmed hold state, and the error profile is a hash of the seed and the
// position, so a large geometry costs memory only where the host touched it.
// Page addresses are counted within one chip (block x pagesPerBlock + page).
//
// A raw page is a row of bytes. The controller puts sector s of a page at byte
// s x 556 (s x 528 in the narrow layout of types 9/10): a transfer that starts
// at a byte column covers the sectors from column / stride on, one per 512
// bytes, and its bit errors are those of these sector positions. Every
// programmed range keeps the ECC mode it was written with; a read under
// another mode cannot decode it.
class NandArray {
 public:
  static constexpr uint8_t kUncorrectable = 0xFF;
  static constexpr uint32_t kStride = 556;
  static constexpr uint32_t kNarrowStride = 528;

  explicit NandArray(const DiskConfig& config);

  uint32_t Chips() const { return chips_; }
  uint32_t Blocks() const { return blocks_; }
  uint32_t PagesPerBlock() const { return pagesPerBlock_; }
  uint32_t SectorsPerPage() const { return spp_; }
  uint32_t RawPageBytes() const { return rawPageBytes_; }
  bool ValidPage(uint32_t chip, uint32_t page) const {
    return chip < chips_ && page < blocks_ * pagesPerBlock_;
  }

  // ECC of the 0xEC mode byte: bit errors corrected per unit, and 512-byte
  // sectors per unit (two for modes 4 and 5, except on the KR3301).
  static uint32_t EccStrength(uint8_t mode);
  uint32_t UnitSectors(uint8_t mode) const;
  // Stride of the sector layout a transfer at this byte column uses.
  uint32_t StrideAt(uint32_t column) const;

  // Error profile.
  bool FactoryBad(uint32_t chip, uint32_t block) const;
  bool GrownBad(uint32_t chip, uint32_t block) const;
  // MLC: the upper (weaker) page of its pair, by the cell group's pairing.
  bool UpperPage(uint32_t page) const;
  // Bit errors of one 512-byte sector position, or kUncorrectable.
  uint32_t SectorErrors(uint32_t chip, uint32_t block, uint32_t page, uint32_t sector) const;
  // Bit errors of an ECC unit: the sum over its sectors (a unit of 1024 bytes
  // holds the errors of both its halves), at most 0xFE; kUncorrectable when a
  // sector of it is. Only the sectors in `usedMask` count (a sector map leaves
  // the others out); none of them: kUncorrectable. With `draw`, the jitter of
  // that read is added.
  uint32_t UnitErrors(uint32_t chip, uint32_t block, uint32_t page, uint32_t firstSector,
                      uint32_t sectors, uint32_t usedMask = 0xFFFF,
                      const uint64_t* draw = nullptr) const;
  // The read-to-read jitter added to a sector by read number `draw`.
  uint32_t Jitter(uint32_t chip, uint32_t page, uint32_t sector, uint64_t draw) const;

  // Erases one block; false when the erase fails (bad or worn-out block:
  // nothing changes, and a worn-out block is bad from then on).
  bool Erase(uint32_t chip, uint32_t block);
  uint64_t EraseCount() const { return erases_; }

  // Device-side scan: program a page with the device's test pattern under an
  // ECC mode, or read-test it.
  void TestProgram(uint32_t chip, uint32_t block, uint32_t page, uint32_t seed, uint8_t mode);
  void TestRead(uint32_t chip, uint32_t block, uint32_t page);
  // True when the page has a result since its block's last erase.
  bool Tested(uint32_t chip, uint32_t block, uint32_t page) const;
  bool ProgramFailed(uint32_t chip, uint32_t block) const;

  // Data program of len bytes at a byte column of the raw page under an ECC mode.
  Sense Program(uint32_t chip, uint32_t page, uint32_t column, const uint8_t* src, uint32_t len,
                uint8_t mode);
  // Data read through the ECC of `mode`; `draw` numbers the read for the jitter.
  Sense Read(uint32_t chip, uint32_t page, uint32_t column, uint8_t* dst, uint32_t len,
             uint8_t mode, uint64_t draw) const;
  // Raw bytes without ECC (factory markers, spare).
  void ReadRaw(uint32_t chip, uint32_t page, uint32_t column, uint8_t* dst, uint32_t len) const;
  bool HasData(uint32_t chip, uint32_t page) const;

 private:
  enum : uint8_t { kTested = 1, kPatterned = 2 };
  struct Range {
    uint32_t begin, end;          // bytes [begin, end)
    uint32_t firstSector, sectors;
    uint8_t mode;
  };
  struct Page {
    std::vector<uint8_t> raw;
    std::vector<Range> ranges;
    uint32_t programs = 0;
  };
  struct Block {
    bool erased = false;         // factory content is gone
    bool programFailed = false;  // a test program failed since the last erase
    bool worn = false;           // took its last erase: bad from then on
    uint32_t erases = 0;
    uint32_t testSeed = 0;
    uint8_t testMode = 0;              // ECC mode of the test pattern
    int32_t highestProgrammed = -1;    // MLC page order
    uint32_t neighbourDisturb = 0;     // errors added by erases of the next block
    std::vector<uint8_t> disturb;      // per page: errors added by programs above it
    std::vector<uint8_t> flags;  // per page: kTested, kPatterned
    std::map<uint32_t, Page> pages;
  };

  static uint64_t Key(uint32_t chip, uint32_t block) { return uint64_t(chip) << 32 | block; }
  uint64_t Hash(uint64_t a, uint64_t b, uint64_t c, uint64_t salt) const;
  bool Listed(const std::vector<uint32_t>& list, uint32_t chip, uint32_t block) const;
  Block& Touch(uint32_t chip, uint32_t block);
  const Block* Find(uint32_t chip, uint32_t block) const;
  // Programming a page of a disturb-prone block disturbs the pages below it.
  void ProgramDisturb(Block& b, uint32_t chip, uint32_t block, uint32_t page);
  // MLC order: true when a page above this one is programmed already.
  bool OutOfOrder(const Block& b, uint32_t page) const;
  // Content of a page that holds no host data (erased, factory, pattern).
  void Synthesize(uint32_t chip, uint32_t block, uint32_t page, uint8_t* raw) const;

  uint32_t chips_, blocks_, pagesPerBlock_, spp_, rawPageBytes_;
  uint32_t gType_, seed_, programsPerPage_, cellGroup_, lastMarkerPage_;
  int controllerType_;
  bool ascending_;
  ErrorProfile errors_;
  std::unordered_map<uint64_t, Block> blockState_;
  uint64_t erases_ = 0;
};

}  // namespace emulator
