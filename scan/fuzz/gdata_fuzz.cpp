// GDATA.bin, the page lists of the cell groups: an arbitrary file searched
// for a group's record, which then pairs the pages of a page map.
#include <vector>

#include "platform/fuzz/fuzzinput.h"
#include "scan/badtableimage_pb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint32_t index = in.Byte();
  const uint32_t mapLength = in.Range(1, 256);
  const uint32_t threshold = in.Byte();
  const std::vector<uint8_t> map = in.Take(mapLength);
  fuzz::WriteFile("ENCRYPT/MD/GDATA.bin", in.Rest());

  uint8_t record[CBadTableImage_PB::kGDataRecordBytes];
  if (CBadTableImage_PB::ReadGDataRecord(&index, record) != 0) return 0;
  FUZZ_REQUIRE(record[0] == index);
  if (map.empty()) return 0;
  std::vector<uint8_t> out(map.size());
  CBadTableImage_PB table;
  table.ApplyPagePairs(record, map.data(), static_cast<uint32_t>(map.size()), threshold,
                       out.data(), static_cast<uint32_t>(out.size()));
  return 0;
}
