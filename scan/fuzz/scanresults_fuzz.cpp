// The block scan with a device that answers the fuzzer's bytes: erase
// statuses, the key read back, the per-page results decoded with the key;
// then what the table preparation builds from the decoded results (page
// maps, the usable-page list, block levels, good pages, the runs of good
// blocks) and the ECC report.
#include <vector>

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

  // What is left of the input sets the table preparation's options.
  static constexpr uint32_t kPlaneModes[] = {0, 1, 2, 4, 17, 34, 68};
  rig.port.planeMode = kPlaneModes[in.Byte() % 7];
  rig.port.cellGroup = in.Range(0, 5);
  rig.port.reserveBadBlockTable = in.Flag();
  CBadTableImage_PB& t = *rig.table;
  std::vector<CBadTableImage_PB::PageMapRecord> maps;
  const bool mapped = t.SelectPageMaps(&rig.sink, &rig.port, rig.port.blockOfChips, nullptr, maps) == 0;
  FUZZ_REQUIRE(maps.size() <= 5 && (!mapped || !maps.empty()));
  if (t.BuildUsablePageList(&rig.sink, &rig.port, mapped ? maps.front().map : flags, 0) == 0)
    FUZZ_REQUIRE(t.pageListLength >= 1 && t.pageListLength <= rig.port.pageOfBlock);
  t.ComputeBlockLevels(&rig.sink, &rig.port);
  t.MarkGoodPages(&rig.sink, &rig.port);
  t.BuildGoodBlockRuns(&rig.port);
  t.ReportEccHistogram(&rig.sink, &rig.port, 1);
  return 0;
}
