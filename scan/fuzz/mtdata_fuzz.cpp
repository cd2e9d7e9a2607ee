// MTDATA.bin, the page-usage models: an arbitrary file read for the ids of a
// model test, each record made into a working model record.
#include <set>
#include <vector>

#include "platform/fuzz/fuzzinput.h"
#include "scan/badtableimage_pb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const std::vector<uint8_t> ids = in.Take(in.Range(1, 8));
  fuzz::WriteFile("ENCRYPT/MD/MTDATA.bin", in.Rest());
  if (ids.empty()) return 0;

  std::vector<CBadTableImage_PB::MdRecord> records;
  const int r = CBadTableImage_PB::ReadMdFile("MTDATA.bin", ids.data(),
                                              static_cast<uint32_t>(ids.size()), records);
  FUZZ_REQUIRE((r == 0) == !records.empty());
  // At most one record per wanted id, each of a wanted id.
  const std::set<uint8_t> wanted(ids.begin(), ids.end());
  std::set<uint8_t> seen;
  for (const auto& md : records) {
    FUZZ_REQUIRE(wanted.count(md[0]) == 1);
    FUZZ_REQUIRE(seen.insert(md[0]).second);
    CBadTableImage_PB::ModelRecord model;
    CBadTableImage_PB::MakeModelRecord(md, model);
    FUZZ_REQUIRE(model.id == md[0]);
  }
  return 0;
}
