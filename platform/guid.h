#pragma once
#include <cstdint>

namespace platform {

// Random GUIDs: the random serial numbers of produced disks are drawn from
// them. Tests put a fake in place to get known serials.
class Guid {
 public:
  virtual ~Guid() = default;
  // A new random GUID, 16 bytes in the system's memory order. False when no
  // randomness could be had; out is then not to be used.
  virtual bool Create(uint8_t (&out)[16]) = 0;
};

Guid& TheGuid();
void SetGuid(Guid* guid);  // nullptr restores the system source

// TheGuid().Create(out).
bool NewGuid(uint8_t (&out)[16]);

}  // namespace platform
