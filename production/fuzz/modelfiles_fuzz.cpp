// The model files of the production flow: MTDATA.bin (format mode 3, the
// stored page models of the cell group) and "c:\TestModel.mod" (format mode
// 12), arbitrary files of any length, each missing or present. Each is read
// on its own, then a whole production takes it, with a small geometry and a
// device that answers the fuzzer's bytes.
#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "device/fuzz/checkingsink.h"
#include "device/inifile.h"
#include "platform/fuzz/fuzzinput.h"
#include "production/opdisk_pb.h"

namespace {

// A file from the input, or none.
std::vector<uint8_t> PlaceFile(fuzz::Input& in, const char* name, bool* present) {
  *present = in.Flag();
  std::vector<uint8_t> bytes = in.Chunk();
  if (*present)
    fuzz::WriteFile(name, bytes);
  else
    fuzz::RemoveFile(name);
  return bytes;
}

// The scan and code image the flow downloads, and the settings naming it.
void PlaceImages() {
  static bool placed = false;
  if (placed) return;
  std::vector<uint8_t> image(40 * 512, 0);
  std::memcpy(image.data() + 735, "HGFEDCBAKR3302V1", 16);
  fuzz::WriteFile("CFG/KR3302/PB/NORPAGES/CODE.BIN", image);
  fuzz::WriteFile("CFG/KR3302/PB/STNORPAGES/CODE.BIN", image);  // cell group 5
  fuzz::WriteFile("CFG/Config.ini", "[USER_CONFIG]\nSCAN_FILE=CODE.BIN\nCODE_FILE=CODE.BIN\n");
  placed = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  fuzz::WorkDir();
  PlaceImages();
  bool mdPresent = false, testPresent = false;
  PlaceFile(in, "ENCRYPT/MD/MTDATA.bin", &mdPresent);
  const std::vector<uint8_t> test = PlaceFile(in, "TestModel.mod", &testPresent);

  // The test model alone: up to 256 bytes of the file over a zeroed model.
  auto op = std::make_unique<COpDisk_PB>();
  uint8_t model[257];
  std::memset(model, 0xEE, sizeof model);
  const int loaded = op->LoadTestModel(nullptr, model);
  FUZZ_REQUIRE(model[256] == 0xEE);
  if (testPresent && !test.empty()) {
    FUZZ_REQUIRE(loaded == 0);
    const size_t n = std::min<size_t>(test.size(), 256);
    FUZZ_REQUIRE(std::memcmp(model, test.data(), n) == 0);
    for (size_t i = n; i < 256; ++i) FUZZ_REQUIRE(model[i] == 0);
  } else {
    FUZZ_REQUIRE(loaded == -2);
  }

  // The stored models alone: the first record of each wanted id, no other.
  const std::vector<uint8_t> ids = in.Take(in.Range(1, 8));
  std::vector<COpDisk_PB::CandidateModel> models;
  const int read = COpDisk_PB::ReadModelRecords("MTDATA.bin", ids.data(),
                                                static_cast<uint32_t>(ids.size()), models);
  FUZZ_REQUIRE((read == 0) == !models.empty());
  if (!mdPresent) FUZZ_REQUIRE(read != 0);
  std::set<uint8_t> seen;
  for (const auto& m : models) {
    FUZZ_REQUIRE(std::find(ids.begin(), ids.end(), m.id) != ids.end());
    FUZZ_REQUIRE(seen.insert(m.id).second);
  }

  // A whole production in format mode 3 or 12 on a small geometry.
  PortRecord r;
  std::memset(static_cast<void*>(&r), 0, sizeof r);
  r.scanLevel = in.Flag() ? 12 : 3;
  r.cellGroup = in.Range(0, 6);
  r.chipsNum = in.Range(1, 2);
  r.blockOfChips = in.Range(1, 8);
  r.pageOfBlock = in.Range(32, 128);
  r.realPageOfBlock = r.pageOfBlock;
  r.sectorsPerPage = 4;
  r.sectorsPerPageCfg = 4;
  r.eccMode = in.Range(1, 5);
  r.eccCnt = in.Range(0, 30);
  r.diskType = in.Range(0, 3);
  r.partRate = in.Flag() ? 1000 : 0;
  r.createSnType = 1;
  r.controllerType = 4;
  r.controllerFamily = 2;
  r.badTableBlock = 0xFFFFFFFFu;
  std::memcpy(r.scanFile, "CODE.BIN", 9);
  std::memcpy(r.codeFile, "CODE.BIN", 9);
  fuzz::DeviceFromInput device(in);
  r.hDevice = op->OpenDevice('E');
  r.driveLetter = 'E';
  std::srand(1);
  CIniFile settings("CFG\\Config.ini");
  fuzz::CheckingSink sink;
  const int result = op->Produce(&sink, &r, &settings);
  // Without a model to take, the mode ends without one (or earlier).
  if (r.scanLevel == 12 && loaded != 0) FUZZ_REQUIRE(result != COpDisk_PB::kDiskDone);
  if (r.scanLevel == 3 && !mdPresent) FUZZ_REQUIRE(result != COpDisk_PB::kDiskDone);
  op->CloseDevice(r.hDevice);
  return 0;
}
