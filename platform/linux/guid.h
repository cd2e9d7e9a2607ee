#pragma once
#include <cstdint>

namespace platform::lnx {

// A version-4 (random) GUID from the kernel's generator, in the memory order
// of the system's GUID structure (Data1..Data3 little-endian).
bool RandomGuid(uint8_t (&out)[16]);

}  // namespace platform::lnx
