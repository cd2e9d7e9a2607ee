/*
 * Creates log files without overwriting, in a folder found without regard to case and made when
 * missing, and reads the local time.
 */
#include "platform/logfiles.h"

#include <cerrno>
#include <filesystem>

#include "platform/paths.h"

namespace platform {

std::FILE* LogFiles::Create(const std::string& folder, const std::string& stem,
                            const std::string& extension) {
  namespace fs = std::filesystem;
  std::string dir = Paths::ResolveExisting(folder);
  if (!dir.empty() && dir.back() != '/') dir += '/';
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) fs::create_directories(dir, ec);
  for (int n = 0; n < 1000; ++n) {
    const std::string name = dir + stem + (n ? "_" + std::to_string(n) : "") + extension;
    // "x" makes fopen fail on an existing file; only EEXIST moves on to the next suffix ("_1",
    // "_2", up to "_999"), any other error gives up.
    if (std::FILE* f = std::fopen(name.c_str(), "wbx")) return f;
    if (errno != EEXIST) return nullptr;
  }
  return nullptr;
}

std::tm LogFiles::LocalNow() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local;
}

}  // namespace platform
