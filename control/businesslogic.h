#pragma once
#include <cstdint>

#include "device/portrecord.h"
#include "firstfamily/opdisk.h"

// Production control. Identification loads the scan image for the
// controller type with LoadScanBin; the production run and detection join
// this class with production control. It is the first family's production
// object as well, whose SCAN.BIN reading it shares.
class CBusinessLogic : public COpDisk {
 public:
  CBusinessLogic() = default;
  ~CBusinessLogic() override = default;

  // Reads the SCAN.BIN of the record's controller type (at most maxBytes).
  // 0 and the sector count; -1 no buffer, -3 cannot open, -4 larger than
  // maxBytes, -5 read error.
  int LoadScanBin(PortRecord* record, uint8_t* buffer, uint32_t maxBytes, uint32_t* outSectors);
  // The SCAN.BIN path for a record, in the system's own form.
  static const char* ScanBinPath(const PortRecord* record);
};
