#include "platform/linux/devicesinuse.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fstream>
#include <sstream>
#include <vector>

namespace platform::lnx {
namespace {

// The tables write a space, tab, newline or backslash in a path as \ooo.
std::string Unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '3' &&
        text[i + 2] >= '0' && text[i + 2] <= '7' && text[i + 3] >= '0' && text[i + 3] <= '7') {
      out += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 +
                               (text[i + 3] - '0'));
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

// "major:minor" as makedev gives it; 0 for anything else.
uint64_t DeviceNumber(const std::string& text) {
  unsigned major = 0, minor = 0;
  char colon = 0;
  std::istringstream in(text);
  if (!(in >> major >> colon >> minor) || colon != ':' || !in.eof()) return 0;
  return makedev(major, minor);
}

// The block device a path names (a device node), or the one holding it (a
// file): by the numbers the system gives, never by the name. 0 when the path
// cannot be looked at.
uint64_t DeviceOfPath(const std::string& path) {
  struct stat st {};
  if (path.empty() || path[0] != '/' || ::stat(path.c_str(), &st) != 0) return 0;
  if (S_ISBLK(st.st_mode)) return st.st_rdev;
  return S_ISREG(st.st_mode) ? st.st_dev : 0;
}

constexpr const char* kRoot = "the root file system";

// A device mounted in several places is told by its first; the root file
// system wins, whatever else shares its device.
void Add(std::map<uint64_t, std::string>& uses, uint64_t dev, const std::string& what) {
  if (dev == 0) return;
  auto [it, fresh] = uses.emplace(dev, what);
  if (!fresh && what == kRoot) it->second = what;
}

}  // namespace

DevicesInUse::DevicesInUse(std::string procRoot) : proc_(std::move(procRoot)) {}

DevicesInUse::Uses DevicesInUse::Read() const {
  Uses uses;
  // mountinfo: id, parent id, major:minor, root, mount point, options,
  // optional fields up to "-", then the file system type and its source.
  const std::string mountTable = proc_ + "/self/mountinfo";
  std::ifstream mounts(mountTable);
  for (std::string line; mounts && std::getline(mounts, line);) {
    std::istringstream in(line);
    std::vector<std::string> fields;
    for (std::string field; in >> field;) fields.push_back(field);
    if (fields.size() < 5) continue;
    const std::string at = Unescape(fields[4]);
    const std::string what = at == "/" ? kRoot : "a file system mounted at " + at;
    Add(uses.devices, DeviceNumber(fields[2]), what);
    // A file system on several devices (or one the kernel numbers on its
    // own) names its device as the source.
    for (size_t i = 5; i + 2 < fields.size(); ++i) {
      if (fields[i] != "-") continue;
      const std::string source = Unescape(fields[i + 2]);
      struct stat st {};
      if (source[0] == '/' && ::stat(source.c_str(), &st) == 0 && S_ISBLK(st.st_mode))
        Add(uses.devices, st.st_rdev, what);
      break;
    }
  }
  if (!mounts.is_open() || mounts.bad()) uses.unreadable.push_back(mountTable);
  // swaps: a header line, then the area's path and its figures.
  const std::string swapTable = proc_ + "/swaps";
  std::ifstream swaps(swapTable);
  std::string line;
  std::getline(swaps, line);
  while (swaps && std::getline(swaps, line)) {
    std::istringstream in(line);
    std::string path;
    if (in >> path) Add(uses.devices, DeviceOfPath(Unescape(path)), "active swap");
  }
  if (!swaps.is_open() || swaps.bad()) uses.unreadable.push_back(swapTable);
  return uses;
}

}  // namespace platform::lnx
