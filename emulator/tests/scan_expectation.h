#pragma once
// What the emulated scan firmware reports for a disk, worked out from the
// disk's seeded error profile, for tests that hold a host scan against it.
// The unit and page scores come from the emulator's own rule
// (NandArray::UnitSectors, NandArray::UnitErrors), which the emulator's tests
// pin at the wire against values worked out from the device reference
// (DiskNandModel.ScanScoresFromSectorErrors).
#include <algorithm>
#include <cstdint>

#include "emulator/diskconfig.h"
#include "emulator/nandarray.h"

namespace benchtest {

// Sectors of one ECC unit under the ecc byte the host sent with 0xEC.
inline uint32_t EccUnitSectors(const emulator::DiskConfig& config, uint32_t eccByte) {
  return emulator::NandArray(config).UnitSectors(static_cast<uint8_t>(eccByte));
}

inline bool ProfileBad(const emulator::NandArray& nand, uint32_t chip, uint32_t block) {
  return nand.FactoryBad(chip, block) || nand.GrownBad(chip, block);
}

// The score the device reports for a tested page: its worst ECC unit; 0xFF
// when a unit cannot be corrected.
inline uint8_t ExpectedPageScore(const emulator::NandArray& nand, uint32_t sectorsPerPage,
                                 uint32_t unitSectors, uint32_t chip, uint32_t block,
                                 uint32_t page) {
  uint32_t worst = 0;
  for (uint32_t u = 0; u < sectorsPerPage / unitSectors; ++u)
    worst = std::max(worst, nand.UnitErrors(chip, block, page, u * unitSectors, unitSectors));
  return static_cast<uint8_t>(worst);
}

// Worst score over the first `pages` pages of a block; 0xFF for a bad block,
// which the scan never gets a result for.
inline uint32_t ExpectedBlockWorst(const emulator::NandArray& nand, uint32_t sectorsPerPage,
                                   uint32_t unitSectors, uint32_t pages, uint32_t chip,
                                   uint32_t block) {
  if (ProfileBad(nand, chip, block)) return 0xFF;
  uint32_t worst = 0;
  for (uint32_t p = 0; p < pages; ++p)
    worst = std::max<uint32_t>(
        worst, ExpectedPageScore(nand, sectorsPerPage, unitSectors, chip, block, p));
  return worst;
}

}  // namespace benchtest
