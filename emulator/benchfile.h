#pragma once
#include <string>

namespace emulator {

class Bench;

// The bench file: an INI text that describes hubs, disks and where the disks
// are plugged (format in emulator/README.md). Sections:
//   [HUB <id>]   PORTS, and for an external hub PARENT (a hub id) and PARENT_PORT
//   [DISK <n>]   the disk's model, controller, flash and error profile, and HUB/PORT
class BenchFile {
 public:
  // Reads the file and builds its hubs and disks into bench, which should be
  // empty. The whole file is checked before anything is built, so a broken
  // file builds nothing. Returns false with *error set to
  // "<file>: [<section>] <KEY>: <what is wrong>" (or a file-wide reason).
  static bool Load(const std::string& path, Bench& bench, std::string* error);
};

}  // namespace emulator
