/*
 * Creates, lists and removes temporary files and a per-user private folder. The folder set by
 * SetFolder, held under a mutex, wins over the system's temporary folder; creating the files
 * themselves goes to the Linux helpers.
 */
#include "platform/tempfiles.h"

#include <filesystem>
#include <mutex>
#include <system_error>

#include "platform/linux/filelock.h"
#include "platform/linux/tempfile.h"

namespace platform {
namespace {

std::mutex g_mutex;
std::string g_folder;  // "" = the system's temporary folder

}  // namespace

std::string TempFiles::Folder() {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_folder.empty()) return g_folder;
  }
  std::error_code ec;
  const std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  // If the system folder cannot be found, /tmp is used.
  return ec ? std::string("/tmp") : dir.string();
}

void TempFiles::SetFolder(const std::string& dir) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_folder = dir;
}

std::string TempFiles::Create(const std::string& prefix) {
  // The prefix names the file, never the folder it lands in.
  if (prefix.find('/') != std::string::npos) return std::string();
  return lnx::CreateUniqueFile(Folder(), prefix);
}

std::string TempFiles::CreateIn(const std::string& folder, const std::string& prefix) {
  if (folder.empty() || prefix.find('/') != std::string::npos) return std::string();
  return lnx::CreateUniqueFile(folder, prefix);
}

int TempFiles::RemoveStale(const std::string& folder, const std::string& prefix) {
  if (folder.empty() || prefix.empty()) return 0;
  int removed = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    // rfind at position 0 tests that the name starts with prefix; folders and other non-regular
    // entries are kept.
    if (name.rfind(prefix, 0) != 0 || !entry.is_regular_file(ec)) continue;
    // Only files actually removed are counted; a failed removal is passed over.
    if (std::filesystem::remove(entry.path(), ec)) ++removed;
  }
  return removed;
}

std::string TempFiles::PrivateFolder(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos) return std::string();
  std::string path = Folder();
  if (path.empty()) return std::string();
  if (path.back() != '/') path += '/';
  // The folder name ends in "-" and the user id text, so users of one machine get separate
  // folders.
  return lnx::PrivateFolder(path + name + "-" + lnx::UserIdText());
}

bool TempFiles::Remove(const std::string& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::remove(path, ec);
}

}  // namespace platform
