// Firmware identification from the 0xA1 block a device answers (and, for a
// KR3308 boot ROM of 2010, the block again after the scan image runs), the
// known-firmware check and the 0xA5 flash-id reads, all with the fuzzer's
// answers.
#include <cstring>
#include <vector>

#include "firstfamily/opdisk.h"
#include "platform/fuzz/fuzzinput.h"

namespace {

// A scan image for the KR3308 boot ROMs that need one.
void PlaceScanImage() {
  static bool placed = false;
  if (placed) return;
  std::vector<uint8_t> image(40 * 512, 0);
  std::memcpy(image.data() + 735, "HGFEDCBAKR3308V1", 16);
  fuzz::WriteFile("CFG/KR3302/PB/PNORPAGES/SCAN.BIN", image);
  placed = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  PlaceScanImage();
  fuzz::WriteFile("CFG/Config.ini", std::string("[USER_CUSTOM]\nA1_01=") + (in.Flag() ? "1" : "0") + "\n");
  const uint32_t idLength = in.Range(0, 120);
  fuzz::DeviceFromInput device(in);
  COpDisk op;
  const COpDisk::Handle h = op.OpenDevice('E');

  std::vector<uint8_t> id(idLength + 1, 0xA5);
  uint32_t romFlag = 7;
  const uint32_t type = op.IdentifyFirmware(h, idLength ? id.data() : nullptr, idLength, &romFlag);
  FUZZ_REQUIRE(type <= 12 && romFlag <= 1);
  FUZZ_REQUIRE(id[idLength] == 0xA5);  // min(idLength, 100) bytes, no more
  op.IsKnownFirmwareId(h, in.Range(0, 120));
  for (uint8_t chip = 0; chip < 4; ++chip) {
    uint8_t status[COpDisk::kStatusBytes + 1];
    status[COpDisk::kStatusBytes] = 0x5A;
    op.ReadFlashId(h, status, type, chip);
    FUZZ_REQUIRE(status[COpDisk::kStatusBytes] == 0x5A);
  }
  op.CloseDevice(h);
  return 0;
}
