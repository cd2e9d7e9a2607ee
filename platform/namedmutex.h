#pragma once
#include <string>

namespace platform {

// A lock named across processes of one user, as the single-instance guard:
// the first holder of a name keeps it until it lets it go or ends (also by a
// crash); a later one learns that it exists. A second NamedMutex of the same
// name in one process finds it taken as well.
class NamedMutex {
 public:
  // Tries to take the lock name (letters, digits, '-', '_' and '.').
  explicit NamedMutex(const std::string& name);
  ~NamedMutex();
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  // This object holds the lock.
  bool Held() const { return fd_ >= 0; }
  // Another holder has it.
  bool AlreadyExists() const { return taken_; }
  void Release();

  // Where the lock files live: $XDG_RUNTIME_DIR when set, else a private
  // folder of the user under the temporary folder. Tests may point it
  // elsewhere ("" restores the default).
  static std::string Folder();
  static void SetFolder(const std::string& dir);

 private:
  int fd_ = -1;
  bool taken_ = false;
};

}  // namespace platform
