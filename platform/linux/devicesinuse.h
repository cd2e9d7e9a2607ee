#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace platform::lnx {

// The block devices the system has in use, by device number (makedev): every
// mounted file system (the root file system among them) and every active
// swap area. A production tool must never send a command to a disk that holds
// one. procRoot stands for "/proc" (tests point it at files of their own).
class DevicesInUse {
 public:
  explicit DevicesInUse(std::string procRoot = "/proc");

  struct Uses {
    // Device number -> what uses it ("the root file system", "a file system
    // mounted at /media/x", "active swap").
    std::map<uint64_t, std::string> devices;
    // The tables that could not be read ("/proc/swaps"): what they hold is
    // unknown, so any disk may be in use.
    std::vector<std::string> unreadable;
  };
  Uses Read() const;

 private:
  std::string proc_;
};

}  // namespace platform::lnx
