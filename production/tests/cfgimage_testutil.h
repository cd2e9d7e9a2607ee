/*
 * Sets up a throwaway environment for the code-image tests. ProgramFolder points the platform's
 * program directory and drive root at a random temporary folder and deletes it afterwards.
 * EmulatedDisk plugs one disk into a bench, routes the platform to it with instant waits, and
 * opens the disk by its letter. Each destructor restores the system settings, so each object must
 * outlive every use of its paths or handle.
 */
#pragma once
// Shared by the code-image tests: a program folder of its own and one
// emulated disk on a bench.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "emulator/bench.h"
#include "emulator/usebench.h"
#include "emulator/virtualdisk.h"
#include "platform/clock.h"
#include "platform/paths.h"

namespace cfgtest {

// A fresh program folder for one test (settings, images), removed after.
class ProgramFolder {
 public:
  ProgramFolder() {
    // The random number keeps folders from different tests apart. The trailing slash lets later
    // concatenations such as root_ + "CFG" form paths.
    root_ = (std::filesystem::temp_directory_path() /
             ("dupler_cfg_" + std::to_string(std::random_device{}())))
                .string() +
            "/";
    std::filesystem::create_directories(root_ + "CFG");
    platform::Paths::SetProgramDir(root_);
    platform::Paths::SetDriveRoot(root_ + "c/");
  }
  ~ProgramFolder() {
    platform::Paths::SetProgramDir("");
    platform::Paths::SetDriveRoot("");
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  void Put(const std::string& relative, const std::vector<uint8_t>& bytes) const {
    std::filesystem::create_directories(std::filesystem::path(root_ + relative).parent_path());
    std::ofstream(root_ + relative, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  }
  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

// One disk plugged into a root hub of a bench that the platform uses; waits
// are instant.
class EmulatedDisk {
 public:
  explicit EmulatedDisk(const emulator::DiskConfig& config) {
    // A wait scale of zero makes platform waits instant; the destructor puts it back to 1.0.
    platform::SetWaitScale(0);
    const int hub = bench_.AddRootHub(4);
    index_ = bench_.AddDisk(config);
    EXPECT_TRUE(bench_.Plug(index_, hub, 1));
    platform::UseBench(bench_);
    // The disk is opened only after UseBench, so its letter is looked up on the bench rather than
    // on the system.
    handle_ = platform::Disks().OpenLetter(bench_.LetterOf(index_));
  }
  ~EmulatedDisk() {
    platform::Disks().Close(handle_);
    platform::UseSystem();
    platform::SetWaitScale(1.0);
  }
  platform::DiskHandle handle() const { return handle_; }
  emulator::VirtualDisk& disk() { return *bench_.Disk(index_); }
  char letter() const { return bench_.LetterOf(index_); }

 private:
  emulator::Bench bench_;
  int index_ = 0;
  platform::DiskHandle handle_ = platform::kNoDisk;
};

inline emulator::DiskConfig SmallKR3302() {
  emulator::DiskConfig c;
  c.name = "cfg";
  c.model = "KR3302";
  c.controllerType = 9;
  c.flashId = {0xEC, 0xD7, 0x55, 0xB6};
  c.chips = 1;
  c.blocksPerChip = 1024;
  c.pagesPerBlock = 64;
  c.sectorsPerPage = 4;
  return c;
}

// "0A1B..." as bytes.
inline std::vector<uint8_t> Hex(const std::string& text) {
  std::vector<uint8_t> out;
  // An odd trailing character is dropped: "ABC" gives the single byte 0xAB.
  for (size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
  return out;
}

// For the bytes 12 34 56 78, Be32 gives 0x12345678 and Le32 below gives 0x78563412.
inline uint32_t Be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline uint32_t Le32(const uint8_t* p) {
  return p[0] | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace cfgtest
