#pragma once
#include <string>

namespace platform {

// Paths as the system names them ("CFG\Config.ini", "c:\TestModel.mod") made
// into paths of this machine.
class Paths {
 public:
  // Folder of the running program, ending with '/'.
  static std::string ProgramDir();
  // Tests and the bench may move the program folder; "" restores the real one.
  static void SetProgramDir(const std::string& dir);

  // Folder that stands for the root of a drive ("c:\"), ending with '/'.
  // Default: the program folder.
  static std::string DriveRoot();
  static void SetDriveRoot(const std::string& dir);  // "" restores the default

  // Backslashes become '/'. "X:\rest" (any drive letter) is taken under the
  // drive root, an absolute path ("/...") stays where it is, anything else is
  // taken under the program folder.
  static std::string Resolve(const std::string& path);
  // As Resolve, but each name below the program folder (or the drive root)
  // that exists there under another case is taken as it exists: "LOG\" finds
  // a folder "Log" or "log", as the system's own file names never told case
  // apart. Names that do not exist stay as given (a writer creates them).
  static std::string ResolveExisting(const std::string& path);
};

}  // namespace platform
