#include "platform/paths.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <vector>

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

bool SameIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

// The entry of dir named name, as it exists: the exact name when there is
// one, else the first match without regard to case in sorted order, else
// name itself.
std::string ExistingName(const std::string& dir, const std::string& name) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (fs::exists(dir + name, ec)) return name;
  std::vector<std::string> matches;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    if (SameIgnoringCase(entry, name)) matches.push_back(entry);
  }
  if (matches.empty()) return name;
  return *std::min_element(matches.begin(), matches.end());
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

namespace {

// The folder a system path is taken under, and the rest of it ("/..." paths
// have neither).
struct Split {
  std::string base, rest;
};

Split SplitPath(const std::string& path) {
  std::string p = path;
  for (char& c : p)
    if (c == '\\') c = '/';
  const bool drive = p.size() >= 2 && p[1] == ':' &&
                     ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'));
  if (drive) {
    size_t rest = 2;
    while (rest < p.size() && p[rest] == '/') ++rest;
    return {Paths::DriveRoot(), p.substr(rest)};
  }
  if (!p.empty() && p[0] == '/') return {"", p};
  size_t rest = 0;
  while (rest + 1 < p.size() && p[rest] == '.' && p[rest + 1] == '/') rest += 2;
  return {Paths::ProgramDir(), p.substr(rest)};
}

}  // namespace

std::string Paths::Resolve(const std::string& path) {
  const Split s = SplitPath(path);
  return s.base + s.rest;
}

std::string Paths::ResolveExisting(const std::string& path) {
  const Split s = SplitPath(path);
  if (s.base.empty()) return s.rest;
  // Name by name below the base; once one does not exist, neither does the rest.
  std::string out = s.base;
  bool exists = true;
  size_t at = 0;
  while (at <= s.rest.size()) {
    const size_t slash = std::min(s.rest.find('/', at), s.rest.size());
    const std::string name = s.rest.substr(at, slash - at);
    if (exists && !name.empty()) {
      out += ExistingName(out, name);
      std::error_code ec;
      exists = std::filesystem::exists(out, ec);
    } else {
      out += name;
    }
    if (slash == s.rest.size()) break;
    out += '/';
    at = slash + 1;
  }
  return out;
}

}  // namespace platform
