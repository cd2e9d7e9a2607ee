/*
 * Starts detached programs by passing program and arguments to the Linux spawn helper.
 */
#include "platform/process.h"

#include "platform/linux/spawn.h"

namespace platform {

bool Process::StartDetached(const std::string& program, const std::vector<std::string>& args) {
  return lnx::SpawnDetached(program, args);
}

}  // namespace platform
