/*
 * Finds the scan or code image named by the settings and the port record, then reads it into the
 * caller's buffer through CXRAMImage_PB::ReadImageFile.
 */
#include "firstfamily/xramimage.h"

#include <cstring>

#include "device/inifile.h"
#include "platform/paths.h"
#include "production/xramimage_pb.h"

CXRAMImage::~CXRAMImage() = default;

std::string CXRAMImage::CodeFilePath(CIniFile* settings, int kind, uint32_t controllerType,
                                     const PortRecord* record) {
  // Null inputs or a kind other than 0 or 1 give no path.
  if (!settings || !record || (kind != 0 && kind != 1)) return "";
  char name[513] = {};
  settings->GetString("USER_CONFIG", kind == 0 ? "SCAN_FILE" : "CODE_FILE", "", name, 513);
  if (name[0] == 0) return "";
  // A second character of ':' marks a drive-rooted name, returned before the controller type is
  // checked.
  if (name[1] == ':') return name;
  if (controllerType == 1 || controllerType == 2) return std::string("CFG\\KR3301\\") + name;
  if (controllerType == 3 || controllerType == 4) {
    // The record's own name (64 bytes, perhaps without a terminator).
    const char* own = kind == 0 ? record->scanFile : record->codeFile;
    // The settings' name must be non-empty to get here but is not used; the record's own name
    // replaces it.
    return "CFG\\KR3302\\" + std::string(own, strnlen(own, sizeof record->scanFile));
  }
  return "";
}

uint32_t CXRAMImage::LoadCodeFile(CIniFile* settings, uint8_t* buffer, int kind,
                                  uint32_t controllerType, const PortRecord* record) {
  const std::string name = CodeFilePath(settings, kind, controllerType, record);
  if (name.empty()) return 0;
  return CXRAMImage_PB::ReadImageFile(platform::Paths::Resolve(name), buffer, true);
}
