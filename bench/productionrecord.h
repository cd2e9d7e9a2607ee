#pragma once
// The disk a benchmark's production runs on, and the port record it starts from.
#include <cstdint>
#include <cstring>
#include <string>

#include "device/diskidentity.h"
#include "device/inifile.h"
#include "device/portrecord.h"
#include "emulator/diskconfig.h"

namespace benchmeasure {

// A KR3308 of controller type 11 with a cell group 1 flash of the given
// geometry, as strict as the emulator can be.
inline emulator::DiskConfig ProductionDisk(const std::string& name, uint32_t chips, uint32_t blocks,
                                           uint32_t pages, uint32_t sectorsPerPage) {
  emulator::DiskConfig c;
  c.name = name;
  c.model = "KR3308";
  c.controllerType = 11;
  c.flashId = {0xAD, 0xD7, 0x94, 0x9A};
  c.chips = chips;
  c.blocksPerChip = blocks;
  c.pagesPerBlock = pages;
  c.sectorsPerPage = sectorsPerPage;
  c.cellGroup = 1;
  c.strictProtocol = true;
  return c;
}

// The record as detection leaves it for a disk of the given geometry behind
// `letter` (controller type 11, one cell group 1 flash), with the shipped
// settings.
inline void FillProductionRecord(PortRecord* ports, char letter, uint32_t chips, uint32_t blocks,
                                 uint32_t pages, uint32_t sectorsPerPage) {
  InitPortRecords(ports);
  CIniFile config("CFG\\Config.ini");
  LoadUserConfig(config, ports, [] {});
  StoreToolVersion(ports, "Dupler2_V1.1.5");
  PortRecord& r = ports[0];
  r.driveLetter = letter;
  NoteDiskIdentity(&r, letter);
  r.controllerType = 11;
  r.controllerFamily = 0;
  r.chipsNum = chips;
  r.blockOfChips = blocks;
  r.pageOfBlock = r.realPageOfBlock = pages;
  r.sectorsPerPage = r.sectorOfPage = sectorsPerPage;
  r.sectorsPerPageCfg = sectorsPerPage;
  r.cycleTime = 11;
  r.fcCycle = 12;
  r.eccMode = 5;
  r.cellType = 2;
  r.cellGroup = 1;
  r.serialCounter = 0;
  std::strcpy(r.scanFile, "SCAN.BIN");
  std::strcpy(r.codeFile, "CODE.BIN");
  r.ready = 1;
}

}  // namespace benchmeasure
