#include "platform/linux/syncfile.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace platform::lnx {
namespace {

int Open(const std::string& path, int flags) {
  int fd;
  do {
    fd = open(path.c_str(), flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool Sync(int fd) {
  if (fd < 0) return false;
  // A file system that keeps nothing to flush (EINVAL) has nothing to lose.
  const bool synced = fsync(fd) == 0 || errno == EINVAL;
  close(fd);
  return synced;
}

}  // namespace

bool SyncFile(const std::string& path) {
  int fd = Open(path, O_RDONLY);
  // A file its owner may write but not read is flushed all the same.
  if (fd < 0 && errno == EACCES) fd = Open(path, O_WRONLY);
  return Sync(fd);
}

bool SyncFolder(const std::string& path) { return Sync(Open(path, O_RDONLY | O_DIRECTORY)); }

}  // namespace platform::lnx
