#pragma once
#include <string>
#include <vector>

namespace platform::lnx {

// posix_spawn in a session of its own, standard streams on /dev/null; the child
// is reaped in the background.
bool SpawnDetached(const std::string& program, const std::vector<std::string>& args);

}  // namespace platform::lnx
