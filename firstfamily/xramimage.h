#pragma once
#include <cstdint>
#include <string>

#include "device/portrecord.h"

class CIniFile;

// The first family's code-file loader: the scan image (kind 0, SCAN_FILE) or
// the code image (kind 1, CODE_FILE) into the caller's 32 KB code buffer. It
// holds no data.
class CXRAMImage {
 public:
  CXRAMImage() = default;
  virtual ~CXRAMImage();

  // Sectors loaded (1..52; a longer file gives its first 52), 0 on any
  // failure: no name in the settings, a controller type without a folder, a
  // file that cannot be read.
  uint32_t LoadCodeFile(CIniFile* settings, uint8_t* buffer, int kind, uint32_t controllerType,
                        const PortRecord* record);

  // The file in the system's own form: "CFG\KR3301\" + the settings' name
  // (types 1, 2), "CFG\KR3302\" + the record's own name (types 3, 4), or a
  // drive-rooted name ("C:\x.bin") as given; "" when there is none.
  static std::string CodeFilePath(CIniFile* settings, int kind, uint32_t controllerType,
                                  const PortRecord* record);
};
