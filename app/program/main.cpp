// Until the main window lands: builds the bench, points the platform at it and
// prints what each emulated disk answers to the identification command.
//   dupler                 the demo bench beside the program (benches/demo.ini)
//   dupler --bench FILE    the bench described by FILE
//   dupler --help          what the program does, and where bench files are described
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "device/vh128cmd_pb.h"
#include "emulator/bench.h"
#include "emulator/benchfile.h"
#include "emulator/usebench.h"
#include "emulator/virtualdisk.h"
#include "platform/drives.h"
#include "platform/paths.h"
#include "platform/rawdisks.h"
#include "platform/usbtopology.h"

namespace {

constexpr uint32_t kIdBytes = 100;

constexpr const char* kUsage = "usage: dupler [--bench FILE] [--help]\n";

int Usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

int Help() {
  std::fputs(
      "Dupler, the production-line tool for USB flash disks on KR3301/KR3302/KR3308: for now\n"
      "it starts an emulated bench of disks (FILE, default benches/demo.ini beside the program;\n"
      "format in emulator/README.md, \"Bench files\") and prints each disk's identification.\n",
      stdout);
  std::fputs(kUsage, stdout);
  return 0;
}

// The identification block as text: printable bytes as they are, others as
// '.', trailing zeros dropped.
std::string IdText(const uint8_t* id) {
  uint32_t n = kIdBytes;
  while (n > 0 && id[n - 1] == 0) --n;
  std::string text;
  for (uint32_t i = 0; i < n; ++i) text += (id[i] >= 0x20 && id[i] < 0x7F) ? static_cast<char>(id[i]) : '.';
  return text;
}

std::string Where(char letter) {
  platform::UsbLocation at;
  if (!platform::TheUsbTopology().Locate(letter, &at)) return "not located";
  return "hub " + at.hubId + " port " + std::to_string(at.port) + "/" +
         std::to_string(at.hubPortCount) + (at.onRootHub ? " (root)" : "");
}

}  // namespace

int main(int argc, char** argv) {
  std::string benchPath;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) return Help();
    if (std::strcmp(argv[i], "--bench") == 0 && i + 1 < argc) {
      // Taken from the folder the program was started in, whatever folder it
      // works in later.
      std::error_code ec;
      const std::filesystem::path given(argv[++i]);
      const std::filesystem::path full = std::filesystem::absolute(given, ec);
      benchPath = ec ? given.string() : full.lexically_normal().string();
    } else {
      return Usage();
    }
  }
  if (benchPath.empty()) benchPath = platform::Paths::ProgramDir() + "benches/demo.ini";

  emulator::Bench bench;
  std::string error;
  if (!emulator::BenchFile::Load(benchPath, bench, &error)) {
    std::fprintf(stderr, "dupler: %s\n", error.c_str());
    return 1;
  }
  platform::UseBench(bench);

  std::printf("Dupler 0.1 on the bench %s\n", benchPath.c_str());
  CVH128CMD_PB command;
  int failures = 0;
  for (char letter : platform::TheDrives().Letters()) {
    uint8_t id[kIdBytes] = {};
    const platform::DiskHandle h = platform::Disks().OpenLetter(letter);
    const bool read = h != platform::kNoDisk && command.ReadFirmwareInfo(h, id) == 1;
    if (h != platform::kNoDisk) platform::Disks().Close(h);
    const int disk = bench.DiskAt(letter);
    const std::string name = disk >= 0 ? bench.Disk(disk)->Config().name : "?";
    if (read) {
      std::printf("%c: %-20s %-24s %s\n", letter, name.c_str(), Where(letter).c_str(),
                  IdText(id).c_str());
    } else {
      std::printf("%c: %-20s %-24s identification failed\n", letter, name.c_str(),
                  Where(letter).c_str());
      ++failures;
    }
  }
  platform::UseSystem();
  return failures ? 1 : 0;
}
