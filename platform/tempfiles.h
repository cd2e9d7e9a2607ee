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
  // The same in folder (one of PrivateFolder's, say).
  static std::string CreateIn(const std::string& folder, const std::string& prefix);
  // Removes the files of folder whose names start with prefix (what a run
  // that ended without cleaning up left); the count removed.
  static int RemoveStale(const std::string& folder, const std::string& prefix);
  // Removes a file; false when it was not there.
  static bool Remove(const std::string& path);

  // The folder new files go to. Default: the system's temporary folder;
  // tests may point it elsewhere ("" restores the default).
  static std::string Folder();
  static void SetFolder(const std::string& dir);

  // A folder of this user's own under Folder() ("<name>-<uid>", 0700), made
  // when missing; "" when it cannot be made or is not safely private (a
  // link, someone else's, open to others).
  static std::string PrivateFolder(const std::string& name);
};

}  // namespace platform
