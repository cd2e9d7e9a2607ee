/*
 * Gives the second controller family its own pass-through type. Each call is forwarded unchanged
 * to one shared CDevOP, and none adds behaviour, so results, limits and side effects are CDevOP's.
 */
#include "device/devop_pb.h"

#include "device/devop.h"

// The second family's base behaves exactly as the first family's: one
// pass-through, two chains.
namespace {
// A function-local static, built once on first call; C++ makes that first construction
// thread-safe. CDevOP declares no data members, so every caller shares the same object.
CDevOP& Base() {
  static CDevOP base;  // stateless
  return base;
}
}  // namespace

CDevOP_PB::~CDevOP_PB() = default;

CDevOP_PB::Handle CDevOP_PB::OpenDrive(int8_t id) { return Base().OpenDrive(id); }
int32_t CDevOP_PB::CloseDrive(Handle h) { return Base().CloseDrive(h); }
int32_t CDevOP_PB::SendCDB(Handle h, const uint8_t* cdb, uint32_t cdbLen, uint32_t dataLen,
                           uint8_t* data, uint8_t dir, uint32_t* returned) {
  return Base().SendCDB(h, cdb, cdbLen, dataLen, data, dir, returned);
}
uint32_t CDevOP_PB::SenseCode(const uint8_t* sense) { return Base().SenseCode(sense); }
int32_t CDevOP_PB::TestUnitReady(Handle h) { return Base().TestUnitReady(h); }
int32_t CDevOP_PB::Eject(Handle h) { return Base().Eject(h); }
int32_t CDevOP_PB::Inquiry(Handle h, uint8_t* buffer, uint32_t length) {
  return Base().Inquiry(h, buffer, length);
}
int32_t CDevOP_PB::ReadCapacity(Handle h, uint32_t* lastLba, uint32_t* blockLength) {
  return Base().ReadCapacity(h, lastLba, blockLength);
}
// The base appends to folder in place, so folder needs room for the program name.
int32_t CDevOP_PB::RunRemoveDrive(uint8_t letter, char* folder) {
  return Base().RunRemoveDrive(letter, folder);
}
