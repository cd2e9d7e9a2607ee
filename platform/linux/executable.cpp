/*
 * Reads the /proc/self/exe link; readlink writes no terminator, so the string is built from its
 * returned length.
 */
#include "platform/linux/executable.h"

#include <limits.h>
#include <unistd.h>

namespace platform::lnx {

std::string ExecutablePath() {
  char buf[PATH_MAX + 1];
  const ssize_t n = readlink("/proc/self/exe", buf, PATH_MAX);
  if (n <= 0) return std::string();
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace platform::lnx
