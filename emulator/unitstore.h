#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

namespace emulator {

// The 4 KB units that the first family's firmware keeps on the flash with
// 0xE0 and reads with 0xE1: one per (chip, page), each with the 32-bit tag
// that says what it holds. They live with the NAND (across re-plugs) and an
// erase of their block takes them.
class UnitStore {
 public:
  static constexpr uint32_t kUnitBytes = 4096;

  struct Unit {
    uint32_t tag = 0;
    std::vector<uint8_t> data;
  };

  bool Has(uint32_t chip, uint32_t page) const { return units_.count(Key(chip, page)) != 0; }
  const Unit* Find(uint32_t chip, uint32_t page) const;
  void Store(uint32_t chip, uint32_t page, uint32_t tag, const uint8_t* data);
  // The units of one block (pages block x pagesPerBlock ..).
  void DropBlock(uint32_t chip, uint32_t block, uint32_t pagesPerBlock);
  size_t Count() const { return units_.size(); }
  // Every unit stored under tag, as (chip << 32 | page, data), in address order.
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> WithTag(uint32_t tag) const;

 private:
  static uint64_t Key(uint32_t chip, uint32_t page) { return uint64_t(chip) << 32 | page; }
  std::map<uint64_t, Unit> units_;
};

// What a disk has done with the first family's own commands, for tests.
struct FirstFamilyStats {
  std::map<uint32_t, uint64_t> unitWrites;  // 0xE0 served, per tag
  std::map<uint32_t, uint64_t> unitReads;   // 0xE1 served, per tag
  uint64_t unitsStored = 0;                 // units on the flash now
  uint64_t refused = 0;                     // 0xBA, 0xD5, 0xE0, 0xE1 answered with sense data
  uint64_t d5Switches = 0;                  // 0xD5 served
  bool d5On = true;                         // the last 0xD5 switch (on until switched off)
};

}  // namespace emulator
