// The USB serial number of a produced disk (parameter table bytes 113..128).
#include <cctype>
#include <cstdio>
#include <cstring>

#include "production/cfgimage_pb.h"
#include "production/paramtable.h"

namespace {

// The number as "%x" reads it from the start of field (at most n characters):
// leading blanks, an optional 0x, then hex digits; 0 when there are none.
uint64_t HexAt(const char* field, size_t n) {
  size_t i = 0;
  while (i < n && std::isspace(static_cast<unsigned char>(field[i]))) ++i;
  if (i + 2 < n && field[i] == '0' && (field[i + 1] == 'x' || field[i + 1] == 'X') &&
      std::isxdigit(static_cast<unsigned char>(field[i + 2])))
    i += 2;
  uint64_t value = 0;
  for (; i < n && std::isxdigit(static_cast<unsigned char>(field[i])); ++i) {
    const char c = field[i];
    const uint32_t digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    value = (value << 4) | digit;
  }
  return value;
}

}  // namespace

bool CCfgImage_PB::CounterSerialFits(const PortRecord& record, uint32_t index) {
  if (record.usbSnMax < record.usbSnMin || index > record.usbSnMax - record.usbSnMin) return false;
  return HexAt(record.usbSnFixed + 8, 8) + record.usbSnMin + index <= 0xFFFFFFFFu;
}

int CCfgImage_PB::RandomSerial(PortRecord* record) {
  if (!record) return 0;
  char serial[16];
  if (!RandomHexSerial(serial)) return 0;
  std::memcpy(record->usbSerial, serial, 16);
  return 1;
}

int CCfgImage_PB::SetSerial(PortRecord* record) {
  if (!record) return 0;
  char w[16] = {};
  switch (record->createSnType) {
    case 0:
      if (!RandomHexSerial(w)) return 0;
      std::memcpy(record->usbSerial, w, 16);
      break;
    case 1:
      // The settings' text: a disk produced before brought its own serial
      // into usbSerial at detection.
      std::memcpy(w, record->usbSnFixed, 16);
      break;
    case 2: {
      // Prefix and base from the settings, never from a serial read back from
      // a disk (which already holds base + min + an earlier index). The run
      // refuses an index past the range before it touches the disk; this
      // guard keeps any other caller from repeating the last serial.
      const uint32_t index = static_cast<uint32_t>(record->serialCounter);
      if (!CounterSerialFits(*record, index)) return 0;
      std::memcpy(w, record->usbSnFixed, 8);
      const uint64_t value = HexAt(record->usbSnFixed + 8, 8) + record->usbSnMin + index;
      char digits[9];
      std::snprintf(digits, sizeof digits, "%08X", static_cast<uint32_t>(value));
      std::memcpy(w + 8, digits, 8);
      break;
    }
    case 3: {
      // The device's own serial is the one detection read back from its
      // parameter table; a disk without production firmware brought none, and
      // whatever usbSerial holds then belongs to an earlier disk of the slot.
      const bool fromDevice = record->controllerType % 2 == 0 && record->deviceInfoRead == 1;
      if (!fromDevice || record->usbSerial[0] == 0) {
        if (!RandomHexSerial(w)) return 0;
        std::memcpy(record->usbSerial, w, 16);
      }
      std::memcpy(w, record->usbSerial, 16);
      break;
    }
    default:
      break;
  }
  std::memcpy(paramTable + 113, w, 16);
  return 1;
}
