/*
 * Takes a cross-process lock as a file lock on "<folder>/<name>.lock"; the folder is the one set
 * for tests, else $XDG_RUNTIME_DIR, else a private temporary folder.
 */
#include "platform/namedmutex.h"

#include <cstdlib>
#include <mutex>

#include "platform/linux/filelock.h"
#include "platform/tempfiles.h"

namespace platform {
namespace {

std::mutex g_mutex;
std::string g_folder;

bool GoodName(const std::string& name) {
  // Without '/' and without a leading '.', a name stays a single entry of the folder.
  if (name.empty() || name[0] == '.') return false;
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string NamedMutex::Folder() {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_folder.empty()) return g_folder;
  }
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime) return runtime;
  return TempFiles::PrivateFolder("dupler");
}

void NamedMutex::SetFolder(const std::string& dir) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_folder = dir;
}

NamedMutex::NamedMutex(const std::string& name) {
  const std::string folder = Folder();
  // A refused name or an empty folder leaves the object neither holding the lock nor reporting it
  // taken.
  if (!GoodName(name) || folder.empty()) return;
  std::string path = folder;
  if (path.back() != '/') path += '/';
  fd_ = lnx::TryLockFile(path + name + ".lock");
  // Only -1 counts as taken by another holder; any other negative result leaves taken_ false.
  taken_ = fd_ == -1;
  if (fd_ < 0) fd_ = -1;
}

NamedMutex::~NamedMutex() { Release(); }

void NamedMutex::Release() {
  lnx::UnlockFile(fd_);
  fd_ = -1;
}

}  // namespace platform
