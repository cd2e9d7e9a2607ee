// The parameter table a produced disk keeps, read back (0xA3) with the
// fuzzer's bytes as the controller memory: whatever the table holds, the
// record's fields stay within their sizes.
#include <cstring>

#include "firstfamily/opdisk.h"
#include "platform/fuzz/fuzzinput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  fuzz::WorkDir();
  const bool reserve = in.Flag();
  fuzz::DeviceFromInput device(in);
  COpDisk op;
  PortRecord record;
  std::memset(static_cast<void*>(&record), 0, sizeof record);
  record.badTableBlock = 0xFFFFFFFFu;
  record.reserveBadBlockTable = reserve;
  record.optimizeOption = 2;
  record.hDevice = op.OpenDevice('E');
  uint8_t before[sizeof record];
  std::memcpy(before, &record, sizeof record);
  if (op.ReadDeviceInfo(&record) != 1) {
    // A failed read leaves the record as it was.
    FUZZ_REQUIRE(std::memcmp(before, &record, sizeof record) == 0);
    return 0;
  }
  FUZZ_REQUIRE(record.deviceInfoRead == 1);
  FUZZ_REQUIRE(record.devSectorCount <= sizeof record.devSectorList);
  FUZZ_REQUIRE(record.lastBadBlockCount <= 0xFFFFF);
  op.CloseDevice(record.hDevice);
  return 0;
}
