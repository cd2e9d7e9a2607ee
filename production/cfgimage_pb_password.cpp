// The password sector of an encrypted disk.
#include <cstring>

#include "production/cfgimage_pb.h"
#include "production/paramtable.h"

int CCfgImage_PB::WriteEncryptedSector(Handle h, PortRecord* record) {
  if (!record) return 0;
  uint8_t sector[512];
  // The sector command works with the production's geometry and ECC mode;
  // written under another mode, the firmware could not read the sector.
  if (SetFlashParams(record, static_cast<uint8_t>(record->eccMode), 0, 1, BusByte(record)) != 0)
    return 0;
  // The password is both the text and the key (bytes 0..15: two keys).
  if (!BuildPasswordSector(record, sector)) return 0;
  const uint32_t address = record->passwordSector;
  return WriteSectors(h, address, sector, 1, 0, static_cast<uint8_t>(address >> 24), 0, 0) ? 1 : 0;
}
