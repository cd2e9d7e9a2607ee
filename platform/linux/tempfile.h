#pragma once
#include <string>

namespace platform::lnx {

// mkstemp in dir: an empty file of mode 0600 named prefix + six characters of
// its own; its path, or "" when it could not be created.
std::string CreateUniqueFile(const std::string& dir, const std::string& prefix);

}  // namespace platform::lnx
