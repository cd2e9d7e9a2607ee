// The saved port locations of location mode 1 ([HUB_FIXED] HUB_FIXED_i =
// "location\slot") in an arbitrary settings file: loaded, saved back, and
// loaded and saved once more, which must write the same section again.
#include <fstream>
#include <iterator>
#include <string>

#include "control/businesslogic.h"
#include "platform/fuzz/fuzzinput.h"

namespace {

std::string Text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Loads the saved locations and saves them back; the file after it.
std::string LoadAndSave(const std::string& path) {
  CBusinessLogic logic;
  logic.LoadFixedLocations();
  logic.SaveFixedLocations();
  return Text(path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const std::string path = fuzz::WriteFile("CFG/Config.ini", in.Rest());
  const std::string once = LoadAndSave(path);
  FUZZ_REQUIRE(LoadAndSave(path) == once);
  return 0;
}
