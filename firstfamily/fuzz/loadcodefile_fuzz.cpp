// The first family's code-file loader (CXRAMImage::LoadCodeFile): the scan or
// code image named by the settings (or by the port record for the KR3302
// types) with arbitrary contents of any length. A file of 1..52 sectors loads
// whole, a longer one gives its first 52 sectors, and nothing is written past
// them into the 32 KB code buffer.
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "device/fuzz/imagenames.h"
#include "device/inifile.h"
#include "firstfamily/xramimage.h"
#include "platform/fuzz/fuzzinput.h"
#include "platform/paths.h"
#include "production/xramimage_pb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const int kind = static_cast<int>(in.Range(0, 2));  // 2: no such kind
  const uint32_t type = in.Range(0, 13);
  PortRecord record;
  std::memset(static_cast<void*>(&record), 0, sizeof record);
  fuzz::WriteImageNames(in, record);
  const std::vector<uint8_t> content = in.Rest();

  CIniFile settings("CFG\\Config.ini");
  const std::string image = CXRAMImage::CodeFilePath(&settings, kind, type, &record);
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

  // The code buffer is 32 KB; the loader may fill 52 sectors of it and no more.
  constexpr size_t kLimit = CXRAMImage_PB::kMaxSectors * 512;
  std::vector<uint8_t> buffer(CXRAMImage_PB::kBufferBytes, 0xA5);
  CXRAMImage loader;
  const uint32_t sectors = loader.LoadCodeFile(&settings, buffer.data(), kind, type, &record);
  FUZZ_REQUIRE(sectors <= CXRAMImage_PB::kMaxSectors);
  if (image.empty()) FUZZ_REQUIRE(sectors == 0);
  for (size_t i = kLimit; i < buffer.size(); ++i) FUZZ_REQUIRE(buffer[i] == 0xA5);
  // The loader opens the name as given: "..\" after a folder that is not
  // there finds nothing on this system, so only a file reachable that way
  // must load.
  std::error_code ec;
  if (inside && fs::is_regular_file(platform::Paths::Resolve(image), ec)) {
    const size_t whole = (content.size() + 511) / 512;
    FUZZ_REQUIRE(sectors == std::min<size_t>(whole, CXRAMImage_PB::kMaxSectors));
    const size_t loaded = std::min(content.size(), kLimit);
    if (sectors) FUZZ_REQUIRE(std::memcmp(buffer.data(), content.data(), loaded) == 0);
  }
  if (inside) fs::remove(path, ec);
  return 0;
}
