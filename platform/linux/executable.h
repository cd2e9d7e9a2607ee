#pragma once
#include <string>

namespace platform::lnx {

// Full path of the running program (from /proc/self/exe); "" when unknown.
std::string ExecutablePath();

}  // namespace platform::lnx
