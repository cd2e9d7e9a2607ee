// The reload of the bad-block table an earlier production left on the disk,
// with a device that answers the fuzzer's bytes: the table block the
// parameter table names (and the sector map the device keeps), or, in format
// mode 13, the old boot record, its code and the parameter table inside it.
// A table that does not read changes nothing of the working state.
#include <cstring>
#include <vector>

#include "platform/fuzz/fuzzinput.h"
#include "scan/fuzz/scanrig.h"

namespace {

// The working state a failed reload must leave as it was.
std::vector<uint8_t> State(const CBadTableImage_PB& t, const PortRecord& port) {
  std::vector<uint8_t> s(t.tableImage, t.tableImage + sizeof t.tableImage);
  s.insert(s.end(), t.pageList, t.pageList + sizeof t.pageList);
  s.push_back(static_cast<uint8_t>(t.pageListLength));
  s.push_back(static_cast<uint8_t>(t.pageListLength >> 8));
  for (uint32_t d = 0; d < port.chipsNum; ++d)
    s.insert(s.end(), t.blockStatus[d], t.blockStatus[d] + port.blockOfChips);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  fuzz::ScanRig rig(in);
  if (!rig.allocated) return 0;
  PortRecord& port = rig.port;
  const bool oldConfig = in.Flag();
  port.badTableChip = static_cast<uint8_t>(in.Range(0, 4));
  port.badTableBlock = in.U16();
  port.reserveBadBlockTable = in.Flag();
  port.devSectorMap = static_cast<uint8_t>(in.Range(0, 1));
  port.devSectorCount = static_cast<uint8_t>(in.Range(0, 20));
  for (uint8_t& s : port.devSectorList) s = static_cast<uint8_t>(in.Range(0, 16));
  port.onePageSector = in.Flag();
  // A state of an earlier step, so that a change is seen.
  for (uint32_t d = 0; d < port.chipsNum; ++d)
    for (uint32_t b = 0; b < port.blockOfChips; ++b) rig.table->blockStatus[d][b] = in.Byte();

  CBadTableImage_PB& t = *rig.table;
  const std::vector<uint8_t> before = State(t, port);
  const int rc = oldConfig ? t.LoadTableFromOldConfig(&rig.sink, &port)
                           : t.LoadExistingBadTable(&port, &rig.sink);
  if (rc != 0) {
    FUZZ_REQUIRE(State(t, port) == before);
    return 0;
  }
  FUZZ_REQUIRE(t.pageListLength >= 1 && t.pageListLength <= port.pageOfBlock);
  FUZZ_REQUIRE(t.TableVersion() == CBadTableImage_PB::kTableVersion);
  return 0;
}
