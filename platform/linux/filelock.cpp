/*
 * Opens and locks files for per-user exclusion and checks private folders. TryLockFile opens a
 * file and takes an exclusive flock without waiting, UnlockFile releases the descriptor it
 * returned, and PrivateFolder creates or vets a directory.
 */
#include "platform/linux/filelock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform::lnx {

int TryLockFile(const std::string& path) {
  // O_NOFOLLOW makes the open fail on a symbolic link, so a link at path yields -2.
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return -2;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    close(fd);
    return error == EWOULDBLOCK ? -1 : -2;
  }
  return fd;
}

void UnlockFile(int fd) {
  if (fd < 0) return;
  flock(fd, LOCK_UN);
  close(fd);
}

std::string PrivateFolder(const std::string& path) {
  if (path.empty()) return std::string();
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return std::string();
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return std::string();
  // lstat, not stat, is used so that a link at path fails the folder test.
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0)
    return std::string();
  return path;
}

std::string UserIdText() { return std::to_string(static_cast<unsigned long>(geteuid())); }

}  // namespace platform::lnx
