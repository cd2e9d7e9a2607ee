#pragma once
#include <cstdint>
#include <string>

#include "device/portrecord.h"

class CIniFile;

// Turns (settings, port record, controller type, kind of image) into the
// file of the scan image (kind 0, SCAN_FILE) or the code image (kind 1,
// CODE_FILE) below the program's folder and reads it into the caller's
// 32 768-byte code buffer.
class CXRAMImage_PB {
 public:
  static constexpr uint32_t kMaxSectors = 52;  // the controller's code area
  static constexpr uint32_t kBufferBytes = 32768;

  CXRAMImage_PB() = default;
  virtual ~CXRAMImage_PB() = default;

  // Sectors loaded (1..52), 0 on any failure: no name, unknown controller or
  // layout, missing or unreadable file, or a file larger than the code area.
  // record2 is the same record (the callers pass it twice).
  uint32_t LoadFilePB(PortRecord* record, CIniFile* settings, uint8_t* buffer, int kind,
                      uint32_t controllerType, PortRecord* record2);
  uint32_t LoadFilePBEx(PortRecord* record, CIniFile* settings, uint8_t* buffer, int kind,
                        uint32_t controllerType, PortRecord* record2);
  int Ready() const { return 1; }

  // The path the loader would read, in the system's own form
  // ("CFG\KR3302\PB\NORPAGES\x.bin", or an absolute "X:\..." name as given);
  // "" when there is none.
  static std::string ImagePath(const PortRecord* record, CIniFile* settings, int kind,
                               uint32_t controllerType, bool ex);

  // Reads an image file (a path of this machine) into buffer: up to 10
  // attempts to open it, then (length + 511) / 512 sectors. A file of more
  // than kMaxSectors sectors gives its first kMaxSectors with cut, and 0
  // without. 0 also for a missing, empty or unreadable file.
  static uint32_t ReadImageFile(const std::string& path, uint8_t* buffer, bool cut);

 private:
  uint32_t Load(PortRecord* record, CIniFile* settings, uint8_t* buffer, int kind,
                uint32_t controllerType, bool ex);
};
