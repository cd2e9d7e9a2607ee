/*
 * Keeps 4 KB units in a map keyed by chip << 32 | page, so one chip's pages sort together in page
 * order. Store replaces any unit at the same key, copying exactly kUnitBytes from data. DropBlock
 * erases a contiguous key range, and WithTag walks the map in key order.
 */
#include "emulator/unitstore.h"

namespace emulator {

const UnitStore::Unit* UnitStore::Find(uint32_t chip, uint32_t page) const {
  const auto it = units_.find(Key(chip, page));
  return it == units_.end() ? nullptr : &it->second;
}

void UnitStore::Store(uint32_t chip, uint32_t page, uint32_t tag, const uint8_t* data) {
  Unit& u = units_[Key(chip, page)];
  u.tag = tag;
  u.data.assign(data, data + kUnitBytes);
}

void UnitStore::DropBlock(uint32_t chip, uint32_t block, uint32_t pagesPerBlock) {
  const uint64_t first = uint64_t(block) * pagesPerBlock;
  // The range runs from the block's first page key up to, but not including, first +
  // pagesPerBlock. For block 3 with 16 pages per block that is pages 48 to 63 of that chip.
  units_.erase(units_.lower_bound(Key(chip, uint32_t(first))),
               units_.lower_bound(Key(chip, uint32_t(first)) + pagesPerBlock));
}

std::vector<std::pair<uint64_t, std::vector<uint8_t>>> UnitStore::WithTag(uint32_t tag) const {
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> out;
  for (const auto& [key, unit] : units_)
    if (unit.tag == tag) out.emplace_back(key, unit.data);
  return out;
}

}  // namespace emulator
