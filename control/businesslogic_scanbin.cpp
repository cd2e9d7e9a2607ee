// SCAN.BIN of each controller type for identification.
#include <string>

#include "control/businesslogic.h"
#include "platform/paths.h"

// The scan image path follows the controller type. For types 3, 5, 7, 9 and 11, a cell group of 5
// picks the ST folder: type 9 with group 5 gives STNORPAGES, and with group 0 it gives NORPAGES.
// Type 1 has its own folder, and every other type uses the bare SCAN.BIN.
const char* CBusinessLogic::ScanBinPath(const PortRecord* record) {
  const bool five = record->cellGroup == 5;
  switch (record->controllerType) {
    case 1:
      return "CFG\\KR3301\\\\SCAN.BIN";
    case 3:
    case 9:
      return five ? "CFG\\KR3302\\PB\\STNORPAGES\\SCAN.BIN" : "CFG\\KR3302\\PB\\NORPAGES\\SCAN.BIN";
    case 5:
    case 7:
    case 11:
      return five ? "CFG\\KR3302\\PB\\STPNORPAGES\\SCAN.BIN"
                  : "CFG\\KR3302\\PB\\PNORPAGES\\SCAN.BIN";
    default:
      return "SCAN.BIN";  // the program folder itself
  }
}

int CBusinessLogic::LoadScanBin(PortRecord* record, uint8_t* buffer, uint32_t maxBytes,
                                uint32_t* outSectors) {
  // A null buffer or record gives -1 before any path is resolved or file read.
  if (!buffer || !record) return -1;
  // The relative path is resolved by the platform first, so the same table serves wherever the
  // program's folder lies.
  const std::string path = platform::Paths::Resolve(ScanBinPath(record));
  return ReadScanBin(path.c_str(), buffer, maxBytes, outSectors);
}
