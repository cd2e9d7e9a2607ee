#pragma once
// The port record a benchmark's production starts from.
#include <cstdint>
#include <cstring>

#include "device/diskidentity.h"
#include "device/inifile.h"
#include "device/portrecord.h"

namespace benchmeasure {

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
