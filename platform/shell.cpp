/*
 * Default Shell: copies a file, a folder, or a folder's content onto the root of a drive by
 * writing its FAT volume through FatVolume. CopyFilesOnto checks the target and gathers the
 * sources before the volume is opened, passes accept to Open, then copies each source into the
 * root and flushes. TheShell reads an atomic pointer that SetShell swaps, falling back to this
 * object.
 */
#include "platform/shell.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <system_error>
#include <vector>

#include "platform/fatvolume.h"

namespace platform {
namespace {

// The drive letter of "X:" or "X:\" (its root only); 0 for anything else.
char RootLetter(const std::string& to) {
  // Accepts "E:", "e:\" or "E:/" only; "E:\dir" gives 0.
  const bool root = to.size() == 2 || (to.size() == 3 && (to[2] == '\\' || to[2] == '/'));
  if (!root || to[1] != ':' || !std::isalpha(static_cast<unsigned char>(to[0]))) return 0;
  return static_cast<char>(std::toupper(static_cast<unsigned char>(to[0])));
}

class VolumeShell : public Shell {
 public:
  bool CopyFiles(const std::string& from, const std::string& to) override {
    return CopyFilesOnto(from, to, {});
  }

  bool CopyFilesOnto(const std::string& from, const std::string& to,
                     const std::function<bool(DiskHandle)>& accept) override {
    const char letter = RootLetter(to);
    if (!letter || from.empty()) return false;
    std::vector<std::filesystem::path> sources;
    std::error_code ec;
    const std::string pattern = "*.*";
    // from.size() - 4 is the separator before "*.*": "C:\src\*.*" lists the folder "C:\src".
    const bool content = from.size() > pattern.size() &&
                         from.compare(from.size() - pattern.size(), pattern.size(), pattern) == 0 &&
                         (from[from.size() - 4] == '\\' || from[from.size() - 4] == '/');
    if (content) {
      const std::filesystem::path folder = from.substr(0, from.size() - 4);
      if (!std::filesystem::is_directory(folder, ec)) return false;
      for (const auto& item : std::filesystem::directory_iterator(folder, ec))
        sources.push_back(item.path());
      if (ec) return false;
      // Sorted so the files go onto the volume in a fixed order.
      std::sort(sources.begin(), sources.end());
    } else {
      if (!std::filesystem::exists(from, ec)) return false;
      sources.push_back(from);
    }
    FatVolume volume;
    if (!volume.Open(letter, accept)) return false;
    bool copied = true;
    // After the first failed source the rest are skipped.
    for (const auto& source : sources) copied = copied && volume.CopyIntoRoot(source);
    // What was copied stays, as the system's copy leaves it.
    const bool flushed = volume.Flush();
    return copied && flushed;
  }
};

VolumeShell g_volumeShell;
std::atomic<Shell*> g_shell{&g_volumeShell};

}  // namespace

Shell& TheShell() { return *g_shell.load(); }
void SetShell(Shell* shell) { g_shell.store(shell ? shell : &g_volumeShell); }

}  // namespace platform
