#pragma once
#include <cstdint>
#include <map>
#include <unordered_map>
#include <utility>
#include <vector>

#include "emulator/diskconfig.h"
#include "emulator/wire.h"

namespace emulator {

// The flash chips of one disk. Sparse: only blocks that were erased or
// programmed hold state, and the error profile is a hash of the seed and the
// position, so a large geometry costs memory only where the host touched it.
// Page addresses are counted within one chip (block x pagesPerBlock + page).
class NandArray {
 public:
  static constexpr uint8_t kUncorrectable = 0xFF;

  explicit NandArray(const DiskConfig& config);

  uint32_t Chips() const { return chips_; }
  uint32_t Blocks() const { return blocks_; }
  uint32_t PagesPerBlock() const { return pagesPerBlock_; }
  uint32_t SectorsPerPage() const { return spp_; }
  uint32_t RawPageBytes() const { return rawPageBytes_; }
  bool ValidPage(uint32_t chip, uint32_t page) const {
    return chip < chips_ && page < blocks_ * pagesPerBlock_;
  }
  // Pages per block the host works with (its last page carries some markers).
  void SetHostPagesPerBlock(uint32_t p) { hostPages_ = p; }

  // Error profile.
  bool FactoryBad(uint32_t chip, uint32_t block) const;
  bool GrownBad(uint32_t chip, uint32_t block) const;
  // Bit errors of one 512-byte sector, or kUncorrectable.
  uint32_t SectorErrors(uint32_t chip, uint32_t block, uint32_t page, uint32_t sector) const;

  // Erases one block; false when the erase fails (bad block: nothing changes).
  bool Erase(uint32_t chip, uint32_t block);
  uint64_t EraseCount() const { return erases_; }

  // Device-side scan: program a page with the device's test pattern, or read-test it.
  void TestProgram(uint32_t chip, uint32_t block, uint32_t page, uint32_t seed);
  void TestRead(uint32_t chip, uint32_t block, uint32_t page);
  // True when the page has a result since its block's last erase.
  bool Tested(uint32_t chip, uint32_t block, uint32_t page) const;
  bool ProgramFailed(uint32_t chip, uint32_t block) const;

  // Data program of len bytes at a byte column of the raw page.
  Sense Program(uint32_t chip, uint32_t page, uint32_t column, const uint8_t* src, uint32_t len);
  // Data read through the ECC of the given strength (bit errors per sector it corrects).
  Sense Read(uint32_t chip, uint32_t page, uint32_t column, uint8_t* dst, uint32_t len,
             uint32_t eccStrength) const;
  // Raw bytes without ECC (factory markers, spare).
  void ReadRaw(uint32_t chip, uint32_t page, uint32_t column, uint8_t* dst, uint32_t len) const;
  bool HasData(uint32_t chip, uint32_t page) const;

  // Calls f(chip, page, raw page bytes) for every page that holds host data.
  template <class F>
  void ForEachDataPage(F&& f) const {
    for (const auto& [key, blk] : blockState_)
      for (const auto& [p, pg] : blk.pages)
        f(uint32_t(key >> 32), uint32_t(key & 0xFFFFFFFFu) * pagesPerBlock_ + p, pg.raw);
  }

 private:
  enum : uint8_t { kTested = 1, kPatterned = 2 };
  struct Page {
    std::vector<uint8_t> raw;
    std::vector<std::pair<uint32_t, uint32_t>> ranges;  // programmed [begin, end)
    uint32_t programs = 0;
  };
  struct Block {
    bool erased = false;         // factory content is gone
    bool programFailed = false;  // a test program failed since the last erase
    uint32_t testSeed = 0;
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
  // Content of a page that holds no host data (erased, factory, pattern).
  // Programming a page of a disturb-prone block disturbs the pages below it.
  void ProgramDisturb(Block& b, uint32_t chip, uint32_t block, uint32_t page);
  void Synthesize(uint32_t chip, uint32_t block, uint32_t page, uint8_t* raw) const;

  uint32_t chips_, blocks_, pagesPerBlock_, spp_, spare_, rawPageBytes_;
  uint32_t gType_, seed_, programsPerPage_;
  uint32_t hostPages_;
  ErrorProfile errors_;
  std::unordered_map<uint64_t, Block> blockState_;
  uint64_t erases_ = 0;
};

}  // namespace emulator
