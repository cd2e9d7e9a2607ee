// The page plans of the debugging scans ("c:\Plan0.mod", "c:\Plan1.mod") and
// the test model of format mode 12 ("c:\TestModel.mod"): arbitrary files of
// any length, each missing or present, then the scan that takes them with a
// device that answers the fuzzer's bytes.
#include "platform/fuzz/fuzzinput.h"
#include "scan/fuzz/scanrig.h"

namespace {

// A file from the input, or none.
void PlaceFile(fuzz::Input& in, const char* name) {
  if (in.Flag()) {
    fuzz::WriteFile(name, in.Chunk());
  } else {
    in.Chunk();
    fuzz::RemoveFile(name);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const bool testModel = in.Flag();
  PlaceFile(in, "Plan0.mod");
  PlaceFile(in, "Plan1.mod");
  PlaceFile(in, "TestModel.mod");

  uint8_t plan[300];
  std::memset(plan, 0xEE, sizeof plan);
  const uint32_t want = in.Range(1, 300);
  if (CBadTableImage_PB::ReadPlanFile("c:\\Plan0.mod", plan, want) == 0)
    for (uint32_t i = want; i < sizeof plan; ++i) FUZZ_REQUIRE(plan[i] == 0xEE);

  fuzz::ScanRig rig(in);
  if (!rig.allocated) return 0;
  if (testModel)
    rig.table->ScanWithTestModel(&rig.sink, &rig.port);
  else
    rig.table->ScanWithPlans(&rig.sink, &rig.port);
  return 0;
}
