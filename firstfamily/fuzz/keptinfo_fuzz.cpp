// The first-family run's read-back of what a produced disk keeps
// (COpDisk::RestartAndReadDeviceInfo): for a disk that keeps its table or its
// serial, the controller reset (0xA4) and the parameter table read back
// (0xA3), every answer from the input. A disk that keeps neither is sent
// nothing; a reset or a read that fails leaves the record as it was; a read
// that went keeps every field within its size.
#include <cstring>

#include "firstfamily/opdisk.h"
#include "platform/fuzz/fuzzinput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  fuzz::WorkDir();
  const bool reserve = in.Flag();
  const uint32_t snType = in.Range(0, 4);
  fuzz::DeviceFromInput device(in);
  COpDisk op;
  PortRecord record;
  std::memset(static_cast<void*>(&record), 0, sizeof record);
  record.controllerType = 4;
  record.badTableBlock = 0xFFFFFFFFu;
  record.reserveBadBlockTable = reserve;
  record.createSnType = snType;
  record.optimizeOption = 2;
  record.hDevice = op.OpenDevice('E');
  uint8_t before[sizeof record];
  std::memcpy(before, &record, sizeof record);

  const int rc = op.RestartAndReadDeviceInfo(&record);
  FUZZ_REQUIRE(rc == 0 || rc == 1);
  if (!reserve && snType != 3) {
    FUZZ_REQUIRE(rc == 1 && device.Commands() == 0);
    FUZZ_REQUIRE(std::memcmp(before, &record, sizeof record) == 0);
    return 0;
  }
  if (rc == 0) {
    FUZZ_REQUIRE(std::memcmp(before, &record, sizeof record) == 0);
  } else {
    FUZZ_REQUIRE(device.Commands() >= 2);  // the reset, then the read
    FUZZ_REQUIRE(record.deviceInfoRead == 1);
    FUZZ_REQUIRE(record.devSectorCount <= sizeof record.devSectorList);
    FUZZ_REQUIRE(record.lastBadBlockCount <= 0xFFFFF);
    // Only a disk that keeps its table takes the kept optimisation.
    if (!reserve) FUZZ_REQUIRE(record.optimizeOption == 2);
  }
  op.CloseDevice(record.hDevice);
  return 0;
}
