#pragma once
#include <cstdint>

#include "device/inifile.h"
#include "device/portrecord.h"
#include "firstfamily/cfgimage.h"
#include "firstfamily/formatimage.h"

// The first controller family's production object. Detection uses it to open
// a disk, read its firmware identification and flash ids, run the scan image
// from RAM and read back what the last production left; the rest of its
// production steps join this class with the first-family flow.
class COpDisk : public CCfgImage {
 public:
  static constexpr uint32_t kWorkBytes = 32768;
  static constexpr uint32_t kIdBytes = 100;     // the 0xA1 identification block
  static constexpr uint32_t kStatusBytes = 20;  // the 0xA5 status block

  // Binds the settings file and makes sure [USER_CUSTOM] A1_01 exists.
  COpDisk();
  ~COpDisk() override;

  // A drive letter, or below 'C' a physical drive number. kNoHandle on failure.
  Handle OpenDevice(int8_t letterOrNumber);
  void CloseDevice(Handle h);

  // The controller type 0..12 from the 0xA1 block (0 = not a disk of this
  // tool). idOut receives min(idLength, 100) bytes of the block as first read;
  // *romFlagOut is 1 only for the old KR3302 boot ROMs, whose 0xA5 selects a
  // chip by bit. A KR3308 boot ROM of 2010 gets the scan image downloaded and
  // run to tell version 2 from version 3.
  uint32_t IdentifyFirmware(Handle h, uint8_t* idOut, uint32_t idLength, uint32_t* romFlagOut);
  // 1 when the 0xA1 block begins with a signature this tool has known.
  int IsKnownFirmwareId(Handle h, uint32_t length);
  // 0xA5: the 20-byte status block of one chip (flash id in bytes 0..3);
  // type is not used. 1/0.
  int ReadFlashId(Handle h, uint8_t* buffer, uint32_t type, uint8_t select);
  // The parameter table of the last production into the record, through the
  // configuration object. 1 read and filled, 0 read failed.
  int ReadDeviceInfo(PortRecord* record);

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

 protected:
  CCfgImage cfg;  // the configuration object every first-family step runs on
  CFormatImage formatImage;
  CIniFile settings;  // CFG\Config.ini
};
