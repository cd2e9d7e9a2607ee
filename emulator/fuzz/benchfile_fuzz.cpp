// The bench file: an arbitrary INI text read into an empty bench. A broken
// file gives one clear message naming the file and builds nothing; a good
// one builds its hubs and disks.
#include <string>
#include <vector>

#include "emulator/bench.h"
#include "emulator/benchfile.h"
#include "platform/fuzz/fuzzinput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const std::string path = fuzz::WriteFile("bench.ini", in.Rest());
  emulator::Bench bench;
  std::string error;
  if (emulator::BenchFile::Load(path, bench, &error)) {
    FUZZ_REQUIRE(error.empty());
  } else {
    FUZZ_REQUIRE(error.rfind(path + ":", 0) == 0);
  }
  return 0;
}
