// The older form of the image loader: types 1..10, the PB folders only, the
// file name always from the settings, no sector-map folders. No step calls it.
#include <string>

#include "control/businesslogic.h"
#include "platform/paths.h"
#include "production/xramimage_pb.h"

std::string CBusinessLogic::ImageFilePath(const PortRecord* record, CIniFile* settings, int kind,
                                          uint32_t controllerType) {
  if (!record || !settings || (kind != 0 && kind != 1)) return "";
  char name[513] = {};
  settings->GetString("USER_CONFIG", kind == 0 ? "SCAN_FILE" : "CODE_FILE", "", name, 513);
  if (name[0] == 0) return "";
  if (name[1] == ':') return name;
  if (controllerType == 1 || controllerType == 2) return std::string("CFG\\KR3301\\") + name;
  if (controllerType < 3 || controllerType > 10) return "";
  // Types 5..8 are the third model's.
  const bool thirdModel = controllerType >= 5 && controllerType <= 8;
  const char* folder;
  if (record->sectorsPerPageCfg == 1)
    folder = "PB\\1SECTORS\\";
  else if (record->pageOfBlock == 4 || record->pageOfBlock < 32)
    folder = "PB\\4PAGES\\";
  else if (record->cellGroup == 5)
    folder = thirdModel ? "PB\\STPNORPAGES\\" : "PB\\STNORPAGES\\";
  else
    folder = thirdModel ? "PB\\PNORPAGES\\" : "PB\\NORPAGES\\";
  return std::string("CFG\\KR3302\\") + folder + name;
}

uint32_t CBusinessLogic::LoadImageFile(uint8_t* buffer, int kind, uint32_t controllerType,
                                       PortRecord* record) {
  if (!buffer) return 0;
  const std::string name = ImageFilePath(record, &settings, kind, controllerType);
  if (name.empty()) return 0;
  // As the current loader: a file larger than the code area is refused, not
  // cut short to run truncated.
  return CXRAMImage_PB::ReadImageFile(platform::Paths::Resolve(name), buffer, false);
}
