// The block scan with a device that answers the fuzzer's bytes: erase
// statuses, the key read back, the per-page results decoded with the key,
// then the block levels and the ECC report built from them.
#include "platform/fuzz/fuzzinput.h"
#include "scan/fuzz/scanrig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  fuzz::ScanRig rig(in);
  if (!rig.allocated) return 0;
  uint8_t flags[256];
  for (uint8_t& f : flags) f = in.Byte() & 1;
  const uint32_t flagCount = in.Range(1, 256);
  if (rig.table->ScanBlocks(&rig.sink, &rig.port, flags, flagCount, in.Flag()) != 0) return 0;
  FUZZ_REQUIRE(rig.port.sectorsPerPage >= 1 && rig.port.sectorsPerPage <= 32);
  rig.table->ComputeBlockLevels(&rig.sink, &rig.port);
  rig.table->ReportEccHistogram(&rig.sink, &rig.port, 1);
  return 0;
}
