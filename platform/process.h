#pragma once
#include <string>
#include <vector>

namespace platform {

class Process {
 public:
  // Starts program with args, detached and without a console of its own; does
  // not wait for it. False when it could not be started.
  static bool StartDetached(const std::string& program, const std::vector<std::string>& args);
};

}  // namespace platform
