#include "platform/linux/guid.h"

#include <sys/random.h>

#include <cerrno>

namespace platform::lnx {

bool RandomGuid(uint8_t (&out)[16]) {
  size_t got = 0;
  while (got < sizeof out) {
    const ssize_t n = getrandom(out + got, sizeof out - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<size_t>(n);
  }
  // Version 4 in the top nibble of Data3 (its high byte is byte 7), the
  // standard variant in the top bits of Data4[0].
  out[7] = static_cast<uint8_t>((out[7] & 0x0F) | 0x40);
  out[8] = static_cast<uint8_t>((out[8] & 0x3F) | 0x80);
  return true;
}

}  // namespace platform::lnx
