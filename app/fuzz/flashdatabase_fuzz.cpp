// The flash database as the program meets it: an arbitrary Flash.vh is
// deciphered into the working copy, the FLASH_ID map is built from it, and
// identification looks ids up and reads the flash parameters of its
// sections. The input is the plain text: enciphering it gives the Flash.vh
// (the cipher is its own inverse and a one-to-one map, so every Flash.vh is
// some text's), and the parse then meets text the fuzzer shaped.
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/flashdatabase.h"
#include "control/businesslogic.h"
#include "control/flashidmap.h"
#include "device/inifile.h"
#include "platform/fuzz/fuzzinput.h"

namespace {

constexpr size_t kMaxSections = 4;

std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  uint8_t id[4];
  for (uint8_t& b : id) b = in.Byte();
  const std::vector<uint8_t> text = in.Rest();
  const std::string plain = fuzz::WriteFile("plain.ini", text);
  const std::string vh = fuzz::WorkDir() + "CFG/Flash.vh";
  const std::string copy = fuzz::WorkDir() + "VHcopy.tmp";
  fuzz::WriteFile("CFG/Config.ini", std::string("[USER_CONFIG]\nSCAN_FILE=SCAN.BIN\n"));

  FUZZ_REQUIRE(ConvertFlashDatabase(plain.c_str(), vh.c_str()) == 1);
  FUZZ_REQUIRE(ConvertFlashDatabase(vh.c_str(), copy.c_str()) == 1);
  FUZZ_REQUIRE(ReadAll(copy) == text);

  FlashIdMap::Publish(FlashIdMap::Build(copy.c_str()));
  {
    CBusinessLogic logic;
    char name[CBusinessLogic::kFieldBytes] = {};
    char idText[CBusinessLogic::kFieldBytes] = {};
    if (CBusinessLogic::LookupFlashName(id, name, idText) == 1) {
      FUZZ_REQUIRE(std::memchr(name, 0, sizeof name) && std::memchr(idText, 0, sizeof idText));
    }
    // The parameters of the first sections, as identification reads them.
    std::vector<char> list(64 * 1024, 0);
    CIniFile database(copy.c_str());
    database.GetSectionNames(list.data(), static_cast<uint32_t>(list.size()));
    size_t n = 0;
    for (const char* s = list.data(); *s && n < kMaxSections; s += std::strlen(s) + 1, ++n) {
      PortRecord record;
      std::memset(static_cast<void*>(&record), 0, sizeof record);
      record.chunnelNum = static_cast<uint8_t>(n & 1);
      record.planeMode = n & 2 ? 255 : 0;
      CopyTextField(record.flashName, s);
      if (logic.LoadFlashParams(&record) == 1)
        FUZZ_REQUIRE(record.sectorOfPage && record.pageOfBlock && record.blockOfChips);
      FUZZ_REQUIRE(std::memchr(record.scanFile, 0, sizeof record.scanFile));
    }
  }
  FlashIdMap::Publish(nullptr);
  return 0;
}
