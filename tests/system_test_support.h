#pragma once
// Shared by the system tests of the table steps: a disk whose controller runs
// a host controller type, and a port record of its geometry.
#include <cstdint>

#include "device/portrecord.h"
#include "emulator/diskconfig.h"

namespace systemtest {

// The model and boot ROM (its odd type) behind host controller type `type`.
inline emulator::DiskConfig DiskOfType(uint32_t type, uint32_t chips, uint32_t blocks,
                                       uint32_t pages, uint32_t spp, uint32_t cellGroup) {
  emulator::DiskConfig c;
  c.model = type <= 2 ? "KR3301" : type <= 4 || type == 9 || type == 10 ? "KR3302" : "KR3308";
  c.controllerType = type <= 2 ? 1 : type <= 4 ? 3 : type <= 6 ? 5 : type <= 8 ? 7 : type <= 10 ? 9 : 11;
  c.flashId = {0xEC, 0xD7, 0x55, 0xB6};
  c.chips = chips;
  c.blocksPerChip = blocks;
  c.pagesPerBlock = pages;
  c.sectorsPerPage = spp;
  c.cellGroup = cellGroup;
  return c;
}

// The disk's geometry for host type `type`, ECC mode 3 with threshold 12.
inline PortRecord PortOf(const emulator::DiskConfig& c, uint32_t type) {
  PortRecord r{};
  r.controllerType = type;
  r.chipsNum = c.chips;
  r.blockOfChips = c.blocksPerChip;
  r.pageOfBlock = r.realPageOfBlock = c.pagesPerBlock;
  r.sectorsPerPage = c.sectorsPerPage;
  r.sectorsPerPageCfg = static_cast<uint8_t>(c.sectorsPerPage);
  r.cycleTime = 1;
  r.eccMode = 3;
  r.eccCnt = 12;
  r.cellGroup = c.cellGroup;
  return r;
}

}  // namespace systemtest
