#include "device/devop.h"

#include <cstring>
#include <string>
#include <vector>

#include "device/byteorder.h"
#include "platform/paths.h"
#include "platform/process.h"

CDevOP::~CDevOP() = default;

CDevOP::Handle CDevOP::OpenDrive(int8_t id) {
  if (id >= 'C') return platform::Disks().OpenLetter(static_cast<char>(id));
  return platform::Disks().OpenPhysical(id);
}

int32_t CDevOP::CloseDrive(Handle h) {
  if (h != kNoHandle) platform::Disks().Close(h);
  return 1;
}

int32_t CDevOP::SendCDB(Handle h, const uint8_t* cdb, uint32_t cdbLen, uint32_t dataLen,
                        uint8_t* data, uint8_t dir, uint32_t* returned) {
  if (h == kNoHandle) return 0;
  // The pass-through frame has room for 16 CDB bytes and a 135168-byte data
  // area; anything larger is refused before it reaches the device.
  if (!cdb || cdbLen == 0 || cdbLen > 16 || dataLen > kMaxData) return 0;
  uint32_t localReturned = 0;
  uint32_t& count = returned ? *returned : localReturned;
  count = 0;

  uint8_t frameCdb[16] = {};
  std::memcpy(frameCdb, cdb, cdbLen);
  uint8_t sense[platform::kSenseBytes] = {};

  // The data area starts zeroed: a read that fails leaves zeros in the
  // caller's buffer wherever the device sent nothing. Without a caller buffer
  // the data goes through a scratch area of its own.
  std::vector<uint8_t> scratch;
  uint8_t* area = data;
  if (!area && dataLen) {
    scratch.assign(dataLen, 0);
    area = scratch.data();
  } else if (area && dir != platform::kDataOut) {
    std::memset(area, 0, dataLen);
  }
  const bool sent = platform::Disks().SendCdb(h, frameCdb, cdbLen, dir, area, dataLen,
                                              platform::kCdbTimeoutMs, sense);
  if (sent) count = 80 + dataLen;
  return sent && SenseCode(sense) == 0 ? 1 : 0;
}

uint32_t CDevOP::SenseCode(const uint8_t* sense) {
  if (!sense) return 0;
  return (static_cast<uint32_t>(sense[2] & 0x0F) << 16) | (static_cast<uint32_t>(sense[12]) << 8) |
         sense[13];
}

int32_t CDevOP::TestUnitReady(Handle h) {
  uint8_t cdb[12] = {};
  return SendCDB(h, cdb, 12, 0, nullptr, platform::kDataIn);
}

int32_t CDevOP::Eject(Handle h) {
  uint8_t cdb[12] = {0x1B, 0, 0, 0, 0x02};
  return SendCDB(h, cdb, 12, 0, nullptr, platform::kDataIn);
}

int32_t CDevOP::Inquiry(Handle h, uint8_t* buffer, uint32_t length) {
  uint8_t cdb[6] = {0x12, 0, 0, 0, 36, 0};
  return SendCDB(h, cdb, 6, length, buffer, platform::kDataIn);
}

int32_t CDevOP::ReadCapacity(Handle h, uint32_t* lastLba, uint32_t* blockLength) {
  uint8_t cdb[12] = {0x25};
  uint8_t data[8] = {};
  const int32_t ok = SendCDB(h, cdb, 12, 8, data, platform::kDataIn);
  uint32_t raw[2];
  std::memcpy(raw, data, 8);
  if (lastLba) *lastLba = ToBE32(raw[0]);
  if (blockLength) *blockLength = ToBE32(raw[1]);
  return ok;
}

int32_t CDevOP::RunRemoveDrive(uint8_t letter, char* folder) {
  if (!folder) return 0;
  std::strcat(folder, "RemoveDrive.exe");
  const std::string root = std::string(1, static_cast<char>(letter)) + ":\\";
  return platform::Process::StartDetached(platform::Paths::Resolve(folder), {root}) ? 1 : 0;
}
