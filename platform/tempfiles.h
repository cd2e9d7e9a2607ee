#pragma once
#include <string>

namespace platform {

// Temporary files of one user: each is created empty, readable and writable by
// its owner only, under a name nobody else holds.
class TempFiles {
 public:
  // A new file in the temporary folder whose name starts with prefix; its
  // path, or "" when none could be made.
  static std::string Create(const std::string& prefix);
  // Removes a file; false when it was not there.
  static bool Remove(const std::string& path);

  // The folder new files go to. Default: the system's temporary folder;
  // tests may point it elsewhere ("" restores the default).
  static std::string Folder();
  static void SetFolder(const std::string& dir);
};

}  // namespace platform
