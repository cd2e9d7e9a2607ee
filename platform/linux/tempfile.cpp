/*
 * Creates a unique empty file through mkstemp and hands back only its path, closing the
 * descriptor.
 */
#include "platform/linux/tempfile.h"

#include <stdlib.h>
#include <unistd.h>

#include <vector>

namespace platform::lnx {

std::string CreateUniqueFile(const std::string& dir, const std::string& prefix) {
  std::string pattern = dir;
  if (pattern.empty()) return std::string();
  if (pattern.back() != '/') pattern += '/';
  pattern += prefix + "XXXXXX";
  // mkstemp rewrites the six X's in place, so it needs a writable, NUL-terminated copy of the
  // pattern.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = mkstemp(name.data());
  if (fd < 0) return std::string();
  close(fd);
  return std::string(name.data());
}

}  // namespace platform::lnx
