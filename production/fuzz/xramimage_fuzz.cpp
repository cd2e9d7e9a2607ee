// The code and scan image loader: the file named by SCAN_FILE or CODE_FILE
// (an arbitrary name) in the folder the port record chooses, with arbitrary
// contents of any length. A file of 1..52 sectors loads whole into the
// 32 KB code buffer; anything else loads nothing.
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "device/fuzz/imagenames.h"
#include "device/inifile.h"
#include "platform/fuzz/fuzzinput.h"
#include "production/xramimage_pb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const int kind = in.Flag();
  const bool ex = in.Flag();
  const uint32_t type = in.Range(0, 13);
  PortRecord record;
  std::memset(static_cast<void*>(&record), 0, sizeof record);
  record.scanLevel = in.Range(0, 12);
  record.reserveBadBlockTable = in.Flag();
  record.devSectorMap = static_cast<uint8_t>(in.Range(0, 2));
  record.sectorMapFirmware = in.Flag();
  record.cellGroup = in.Range(0, 6);
  record.threeSectors = in.Flag();
  record.sectorsPerPageCfg = static_cast<uint8_t>(in.Range(0, 16));
  record.pageOfBlock = in.Range(0, 300);
  fuzz::WriteImageNames(in, record);
  const std::vector<uint8_t> content = in.Rest();

  CIniFile settings("CFG\\Config.ini");
  CXRAMImage_PB loader;
  const std::string image = CXRAMImage_PB::ImagePath(&record, &settings, kind, type, ex);
  // Only a file inside the work folder is written (a name may climb out of
  // it); elsewhere the loader reads what is there.
  namespace fs = std::filesystem;
  const std::string path = fs::path(platform::Paths::Resolve(image)).lexically_normal().string();
  const bool inside =
      !image.empty() && path.rfind(fuzz::WorkDir(), 0) == 0 && path.size() > fuzz::WorkDir().size();
  if (inside) {
    std::error_code ec;
    fs::remove_all(path, ec);
    fuzz::WriteFile(path.substr(fuzz::WorkDir().size()), content);
  }

  std::vector<uint8_t> buffer(CXRAMImage_PB::kBufferBytes, 0xA5);
  const uint32_t sectors =
      ex ? loader.LoadFilePBEx(&record, &settings, buffer.data(), kind, type, &record)
         : loader.LoadFilePB(&record, &settings, buffer.data(), kind, type, &record);
  FUZZ_REQUIRE(sectors <= CXRAMImage_PB::kMaxSectors);
  // The loader opens the name as given: "..\" after a folder that is not
  // there finds nothing on this system, so only a file reachable that way
  // must load.
  std::error_code ec;
  if (inside && fs::is_regular_file(platform::Paths::Resolve(image), ec)) {
    const size_t expected = (content.size() + 511) / 512;
    FUZZ_REQUIRE(sectors == (expected <= CXRAMImage_PB::kMaxSectors ? expected : 0));
    if (sectors) FUZZ_REQUIRE(std::memcmp(buffer.data(), content.data(), content.size()) == 0);
  }
  if (inside) fs::remove(path, ec);
  return 0;
}
