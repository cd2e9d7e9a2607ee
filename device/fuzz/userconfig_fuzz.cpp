// LoadUserConfig on an arbitrary Config.ini: the whole settings load into the
// 27 port records. Every text field stays terminated inside the record, the
// 20 slots load alike, and the records past the loaded ones stay untouched.
#include <cstring>
#include <vector>

#include "device/inifile.h"
#include "device/portrecord.h"
#include "platform/fuzz/fuzzinput.h"

namespace {

bool Terminated(const char* field, size_t size) { return std::memchr(field, 0, size) != nullptr; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  // An ISO image for the autorun disk type, of a size from the input.
  const std::vector<uint8_t> iso(in.U16(), 0);
  fuzz::WriteFile("disk.iso", iso);
  fuzz::WriteFile("CFG/Config.ini", in.Rest());

  CIniFile ini;
  FUZZ_REQUIRE(ini.SetPath("CFG\\Config.ini") == 1);
  std::vector<PortRecord> ports(kPortRecordCount);
  InitPortRecords(ports.data());
  int warnings = 0;
  LoadUserConfig(ini, ports.data(), [&] { ++warnings; });

  for (int r = 0; r < kPortRecordCount; ++r) {
    const PortRecord& p = ports[r];
    FUZZ_REQUIRE(Terminated(p.vendorName, sizeof p.vendorName));
    FUZZ_REQUIRE(Terminated(p.productName, sizeof p.productName));
    FUZZ_REQUIRE(Terminated(p.passWord, sizeof p.passWord));
    for (const PortPartition& part : p.partitions) {
      FUZZ_REQUIRE(Terminated(part.label, sizeof part.label));
      FUZZ_REQUIRE(Terminated(part.filePath, sizeof part.filePath));
    }
  }
  // Slots 1..19 hold what slot 0 holds, but for their own index.
  for (int r = 1; r < kSlotCount; ++r) {
    PortRecord copy;
    std::memcpy(&copy, &ports[r], sizeof copy);
    copy.portIndex = ports[0].portIndex;
    FUZZ_REQUIRE(std::memcmp(&copy, &ports[0], sizeof copy) == 0);
  }
  // Record 26 is never loaded.
  PortRecord zero;
  std::memset(&zero, 0, sizeof zero);
  FUZZ_REQUIRE(std::memcmp(&ports[kPortRecordCount - 1], &zero, sizeof zero) == 0);
  return 0;
}
