/*
 * Writes shared DeviceParamTable fields at fixed byte offsets, and builds a GUID serial and a DES
 * password sector. InitAreaFields and FillIdentityFields touch disjoint bytes, so they may run in
 * either order.
 */
#include "production/paramtable.h"

#include <cstring>

#include "device/byteorder.h"
#include "platform/guid.h"
#include "production/des_c.h"

namespace {

void PutLE16(uint8_t* p, uint32_t value) {
  p[0] = static_cast<uint8_t>(value);
  p[1] = static_cast<uint8_t>(value >> 8);
}

// At most n characters of text, never its terminator.
void CopyText(uint8_t* field, const char* text, size_t n) {
  // strnlen stops at n, so a 20-character product name gives its first 16; a shorter one leaves
  // the rest of the field as it was.
  std::memcpy(field, text, strnlen(text, n));
}

}  // namespace

void InitAreaFields(uint8_t* table) {
  std::memset(table + 53, 8, 4);
  table[44] = 0;
  // 100 - 57 + 1 = 44 bytes: 57 through 100 inclusive.
  std::memset(table + 57, 0, 100 - 57 + 1);
}

void LedPair(uint8_t setting, uint8_t* out) {
  switch (setting) {
    case 1: out[0] = 3; out[1] = 3; break;
    case 2: out[0] = 15; out[1] = 15; break;
    case 3: out[0] = 50; out[1] = 50; break;
    case 4: out[0] = 100; out[1] = 0; break;
    default: out[0] = 0; out[1] = 100; break;
  }
}

void FillIdentityFields(uint8_t* t, const PortRecord* r) {
  // Blanks go in first because CopyText writes no padding: vendor "ABC" leaves bytes 19..23 as
  // spaces.
  std::memset(t + 16, ' ', 24);
  CopyText(t + 16, r->vendorName, 8);
  CopyText(t + 24, r->productName, 16);
  PutLE16(t + 6, r->productId);
  PutLE16(t + 4, r->vendorId);
  LedPair(r->ledIdleState, t + 47);
  LedPair(r->ledBusyState, t + 45);
  const uint32_t fixed = 0x00C80000;
  // Low byte first: bytes 49..52 become 00 00 C8 00.
  for (int i = 0; i < 4; ++i) t[49 + i] = static_cast<uint8_t>(fixed >> (8 * i));
}

bool RandomHexSerial(char* out16) {
  uint8_t guid[16];
  if (!platform::NewGuid(guid)) return false;
  for (int k = 0; k < 16; ++k) out16[k] = NibbleToHex(guid[k]);
  return true;
}

bool BuildPasswordSector(const PortRecord* record, uint8_t* sector) {
  std::memset(sector, 0, 512);
  const uint8_t* password = reinterpret_cast<const uint8_t*>(record->passWord);
  DES_C des;
  return des.Run(sector, password, 24, password, 24, false) == 1;
}
