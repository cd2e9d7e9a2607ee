#include "platform/paths.h"

#include <mutex>

#include "platform/linux/executable.h"

namespace platform {
namespace {

std::mutex g_mutex;
std::string g_programDir;  // "" = from the executable
std::string g_driveRoot;   // "" = the program folder

std::string WithSlash(std::string dir) {
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir;
}

std::string RealProgramDir() {
  static const std::string dir = [] {
    std::string exe = lnx::ExecutablePath();
    const size_t cut = exe.rfind('/');
    return cut == std::string::npos ? std::string("./") : exe.substr(0, cut + 1);
  }();
  return dir;
}

}  // namespace

std::string Paths::ProgramDir() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_programDir.empty() ? RealProgramDir() : g_programDir;
}

void Paths::SetProgramDir(const std::string& dir) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_programDir = WithSlash(dir);
}

std::string Paths::DriveRoot() {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_driveRoot.empty()) return g_driveRoot;
  }
  return ProgramDir();
}

void Paths::SetDriveRoot(const std::string& dir) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_driveRoot = WithSlash(dir);
}

std::string Paths::Resolve(const std::string& path) {
  std::string p = path;
  for (char& c : p)
    if (c == '\\') c = '/';
  const bool drive = p.size() >= 2 && p[1] == ':' &&
                     ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'));
  if (drive) {
    size_t rest = 2;
    while (rest < p.size() && p[rest] == '/') ++rest;
    return DriveRoot() + p.substr(rest);
  }
  if (!p.empty() && p[0] == '/') return p;
  size_t rest = 0;
  while (rest + 1 < p.size() && p[rest] == '.' && p[rest + 1] == '/') rest += 2;
  return ProgramDir() + p.substr(rest);
}

}  // namespace platform
