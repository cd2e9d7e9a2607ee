// Scan firmware choice and the ECC threshold rules.
#include <algorithm>
#include <string>

#include "platform/paths.h"
#include "scan/badtableimage_pb.h"

namespace {

// Each row is picked by eccCnt clamped to 4 and each column by eccFineTuning (0..6), so eccCnt 4
// and above share the last row. For example, eccCnt 2 with fine tuning 3 gives 10.
constexpr uint8_t kTune15[5][7] = {
    {0, 0, 0, 1, 2, 3, 0},
    {4, 4, 4, 5, 6, 7, 7},
    {10, 8, 9, 10, 10, 11, 12},
    {15, 13, 14, 15, 15, 15, 15},
    {15, 15, 15, 15, 15, 15, 15},  // any other eccCnt
};
// Same scheme as kTune15 but with six rows, clamped at 5. For example, eccCnt 3 with fine tuning 6
// gives 17, and any eccCnt of 5 or more gives 23.
constexpr uint8_t kTune23[6][7] = {
    {0, 0, 0, 1, 2, 3, 0},
    {4, 4, 4, 5, 6, 7, 1},
    {10, 8, 9, 10, 10, 11, 12},
    {16, 13, 14, 15, 16, 16, 17},
    {23, 18, 19, 20, 21, 22, 23},
    {23, 23, 23, 23, 23, 23, 23},  // any other eccCnt
};

// These two groups decide the folder ScanCodePath picks; a controller type in neither group gets
// an empty path.
bool SecondModel(uint32_t type) { return type == 3 || type == 4 || type == 9 || type == 10; }
bool ThirdModel(uint32_t type) {
  return type == 5 || type == 6 || type == 7 || type == 8 || type == 11 || type == 12;
}

}  // namespace

// threeSectors wins over the controller type. A nonzero optimizeOption selects the second folder
// of each pair. cellGroup 5 gives an empty path for the second group but its own file for the
// third.
const char* CBadTableImage_PB::ScanCodePath(const PortRecord* port, int threeSectors) {
  if (threeSectors) return "CFG\\KR3302\\PB\\3SECTORS\\SCAN.BIN";
  const uint32_t type = port->controllerType;
  const bool ex = port->optimizeOption != 0;
  if (type == 1 || type == 2) return "CFG\\KR3301\\SCTNORPAGES\\SCAN.BIN";
  if (SecondModel(type)) {
    if (port->cellGroup == 5) return "";
    return ex ? "CFG\\KR3302\\PBEx\\SCTNORPAGES\\SCAN.BIN" : "CFG\\KR3302\\PB\\SCTNORPAGES\\SCAN.BIN";
  }
  if (ThirdModel(type)) {
    if (port->cellGroup == 5) return "CFG\\KR3302\\PB\\SCTSTPNORPAGES\\SCAN.BIN";
    return ex ? "CFG\\KR3302\\PBEx\\SCTPNORPAGES\\SCAN.BIN"
              : "CFG\\KR3302\\PB\\SCTPNORPAGES\\SCAN.BIN";
  }
  return "";
}

int CBadTableImage_PB::LoadScanCode(PortRecord* port, int threeSectors) {
  if (!port) return -1;
  const std::string relative = ScanCodePath(port, threeSectors);
  // No firmware for this controller: fail here instead of handing the
  // program's folder itself to the download.
  if (relative.empty()) return -2;
  const std::string path = platform::Paths::Resolve(relative);
  const uint32_t type = port->controllerType;
  // type is passed by address. A failed download returns -2, the same code as a missing path, so
  // callers cannot tell the two apart.
  return DownloadFirmwareFile(port->hDevice, path.c_str(), &type) == 0 ? 0 : -2;
}

int CBadTableImage_PB::SetErrorThreshold(PortRecord* port) {
  if (!port) return -1;
  // eccMode 1 gives 4, modes 2 and 4 give 8, modes 3 and 5 give 15, and any other mode clears the
  // threshold to 0.
  switch (port->eccMode) {
    case 1: port->eccCnt = 4; break;
    case 2: case 4: port->eccCnt = 8; break;
    case 3: case 5: port->eccCnt = 15; break;
    default: port->eccCnt = 0; break;
  }
  return 0;
}

int CBadTableImage_PB::GetErrorLimit(PortRecord* port) {
  if (!port) return -1;
  // The threshold comes wholly from LimitSearch; the eccCnt value from before is overwritten.
  port->eccCnt = LimitSearch(port);
  return 0;
}

void CBadTableImage_PB::TuneThreshold15(PortRecord* port) {
  // eccFineTuning above 6 would index past the seven columns, so eccCnt is left as it is.
  if (!port || port->eccFineTuning > 6) return;
  port->eccCnt = kTune15[std::min<uint32_t>(port->eccCnt, 4)][port->eccFineTuning];
}

void CBadTableImage_PB::TuneThreshold23(PortRecord* port) {
  if (!port || port->eccFineTuning > 6) return;
  port->eccCnt = kTune23[std::min<uint32_t>(port->eccCnt, 5)][port->eccFineTuning];
}

void CBadTableImage_PB::TuneThresholdForScan(PortRecord* port) {
  switch (port->eccMode) {
    case 2:
    case 4:
      // In modes 2 and 4 the tuning is skipped when keepLastEcc is 1 and either scanLevel is 0 or
      // the old table is being kept.
      if ((port->scanLevel == 0 || port->reserveBadBlockTable) && port->keepLastEcc == 1) return;
      TuneThreshold15(port);
      return;
    case 3:
    case 5:
      TuneThreshold23(port);
      return;
    default:
      return;
  }
}
