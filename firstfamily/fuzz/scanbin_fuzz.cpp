// SCAN.BIN for identification (COpDisk::LoadScanBin): an arbitrary file read
// into a buffer of an arbitrary size. It loads whole when it fits, and
// nothing is written past the buffer when it does not.
#include <cstring>
#include <vector>

#include "firstfamily/opdisk.h"
#include "platform/fuzz/fuzzinput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint32_t maxBytes = in.Range(0, COpDisk::kWorkBytes + 1024);
  const std::vector<uint8_t> content = in.Rest();
  fuzz::WriteFile("CFG/KR3302/PB/PNORPAGES/SCAN.BIN", content);

  COpDisk op;
  // Exactly maxBytes, so a read past them is caught.
  std::vector<uint8_t> buffer(maxBytes);
  uint32_t sectors = 0xDEAD;
  const int r = op.LoadScanBin(maxBytes ? buffer.data() : nullptr, maxBytes, &sectors);
  if (maxBytes == 0) {
    FUZZ_REQUIRE(r == -1);
  } else if (content.size() > maxBytes) {
    FUZZ_REQUIRE(r == -4 && sectors == 0xDEAD);
  } else {
    FUZZ_REQUIRE(r == 0 && sectors == (content.size() + 511) / 512);
    FUZZ_REQUIRE(content.empty() ||
                 std::memcmp(buffer.data(), content.data(), content.size()) == 0);
  }
  return 0;
}
