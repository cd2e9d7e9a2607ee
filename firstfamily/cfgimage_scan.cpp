// The scan step of the configuration image and the blocks it reserves for
// itself: the configuration block with its code copy, the password block and
// the spare run.
#include <algorithm>
#include <cstring>

#include "device/portmessages.h"
#include "firstfamily/cfgimage.h"

namespace {

uint8_t Low(uint32_t value) { return static_cast<uint8_t>(value); }

}  // namespace

void CCfgImage::CopyHistogramToPort(PortRecord* port) const {
  for (uint32_t k = 0; k < kLevels; ++k) port->eccHistogram[k] = badTable.GetHistogram(k);
  // A limit past the histogram counts what its last entry counts.
  port->eccLimitBadBlocks = badTable.GetHistogram(std::min(port->eccCnt, kLevels - 1));
}

int CCfgImage::SendFlashGeometry(Handle h, const PortRecord* port, uint8_t planeFlag,
                                 uint8_t doubling) {
  return CVH128CMD::SetFlashParam(h, Low(port->sectorsPerPage), static_cast<uint16_t>(port->pageOfBlock),
                                  static_cast<uint16_t>(port->blockOfChips), Low(port->cycleTime),
                                  port->copyBack, port->cacheProgram, 0, planeFlag, doubling);
}

int CCfgImage::GetBadTableImage(PortMessageSink* hwnd, PortRecord* port) {
  if (!port) return 0;
  const Handle h = port->hDevice;
  const bool type34 = port->controllerType == 3 || port->controllerType == 4;
  const uint8_t ecc = EccModeOf(port);

  // 1, 2: the candidates of the family, logic off, the flash geometry, tables.
  if (type34) badTable.AdjustCandidatePages(port->controllerFamily);
  if (!DisableLogicReadWrite(h)) return 0;
  if (!SendFlashGeometry(h, port, Low(port->planeMode), 0) || !badTable.Init(port)) return 0;

  // 3. A kept table brings the scan results a production stored (family 0,
  // type 4); otherwise the logic stays switched off for the scan.
  const bool kept = port->reserveBadBlockTable || port->createSnType == 3;
  if (kept && (port->controllerFamily == 0 || port->controllerType == 4)) {
    badTable.ReadScanResults(port, ScanDirectory());  // a disk that stored none reads nothing
  } else if (!badTable.SwitchD5Off(h)) {
    return 0;
  }

  // 4, 5: the levels, from the erase statuses of a kept table; this family
  // has no scan of its own for a device without one.
  if (type34 && !SetDeviceMode(h, port, Low(port->fcUerDatCnt), ecc, Low(port->fcCycle),
                               port->chunnelNum, 0))
    return 0;
  if (port->reserveBadBlockTable) {
    if (!badTable.LevelsKeepingTable(h, port, hwnd, port->portIndex, port->eccCnt)) return 0;
  } else {
    if (!badTable.ScanFlash(h, port, hwnd, port->portIndex, port->eccCnt)) return 0;
    badTable.ReportScanDone(h, port->scanLevel, port, hwnd, port->portIndex, port->eccCnt);
  }

  // 6, 7.
  if (!badTable.ComputeBlockLevels(port, port->defineBadBlkRule, port->eccCnt)) return 0;
  if (port->scanLevel == 2) return 1;
  CopyHistogramToPort(port);
  if (hwnd) {
    EccReport report;  // entry 24 ("Info") has nothing to show in this family
    std::memcpy(report.counts, port->eccHistogram, sizeof port->eccHistogram);
    hwnd->Send(WM_PORT_ECC, port->portIndex, reinterpret_cast<intptr_t>(&report));
  }
  return 1;
}

int CCfgImage::FindCFGBlock(Handle h, const PortRecord* geometry, uint32_t maxLevelLimit) {
  if (!geometry) return 0;
  for (uint32_t level = 0; level <= maxLevelLimit; ++level) {
    if (!badTable.FindConfigBlocks(h, geometry, level)) continue;
    // +172 was filled before the code copy's block was known.
    const uint32_t copy = badTable.GetSecondPageAddress() + (geometry->halfPageMode == 1 ? 1 : 0);
    std::memcpy(paramTable + 172, &copy, 4);
    return 1;
  }
  return 0;
}

int CCfgImage::ReservePasswordBlock(const PortRecord* geometry, uint32_t maxLevel) {
  const uint32_t address = badTable.ReserveGoodBlock(geometry, maxLevel);
  if (address == kNone) return 0;
  passwordSectorAddress = address;
  StoreBE32(paramTable + 144, address);
  return 1;
}

int CCfgImage::FindExBuffer(uint32_t n, const PortRecord* geometry, uint32_t spare,
                            uint32_t maxLevel) {
  return badTable.ReserveGoodRun(n, geometry, spare, paramTable, maxLevel);
}

int CCfgImage::PrintBadblockTable(const PortRecord* port) { return badTable.WriteTableLog(1, port); }

int CCfgImage::ReadFlashParamsAndScan(PortRecord* port) {
  if (!port) return 0;
  if (!SendFlashGeometry(port->hDevice, port, Low(port->planeMode), 0)) return 0;
  return badTable.LevelsFromDeviceScan(port, ScanDirectory());
}
