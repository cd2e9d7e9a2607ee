#pragma once
#include <cstdint>

#include "device/vh128cmd.h"

// The first controller family's production object. Identification uses its
// scan-image loader and RAM download; the rest of its production steps join
// this class with the first-family flow.
class COpDisk : public CVH128CMD {
 public:
  static constexpr uint32_t kWorkBytes = 32768;

  COpDisk() = default;
  ~COpDisk() override = default;

  // Reads CFG\KR3302\PB\PNORPAGES\SCAN.BIN into buffer (at most maxBytes).
  // 0 and the sector count; -1 no buffer, -3 cannot open, -4 larger than
  // maxBytes, -5 read error.
  int LoadScanBin(uint8_t* buffer, uint32_t maxBytes, uint32_t* outSectors);
  // Puts a loaded scan image into controller RAM and starts it. 1 when the
  // read-back matched (the image runs), 0 otherwise.
  int DownloadScanCode(Handle h, const uint8_t* image, uint32_t sectors, uint32_t ignored);

  // The reading shared by the SCAN.BIN loaders, for a path of this machine.
  static int ReadScanBin(const char* path, uint8_t* buffer, uint32_t maxBytes,
                         uint32_t* outSectors);
};
