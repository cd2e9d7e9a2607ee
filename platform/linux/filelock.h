#pragma once
#include <string>

namespace platform::lnx {

// flock(LOCK_EX | LOCK_NB) on path, created 0600 when missing. The open file
// descriptor, or -1 when another open file holds the lock, -2 when the file
// cannot be opened. The kernel drops the lock when the holder dies.
int TryLockFile(const std::string& path);
void UnlockFile(int fd);

// A folder only this user can enter: made 0700 when missing; refused ("")
// when it is a link, not a folder, someone else's, or open to others.
std::string PrivateFolder(const std::string& path);

// Current user id as text, for per-user names.
std::string UserIdText();

}  // namespace platform::lnx
