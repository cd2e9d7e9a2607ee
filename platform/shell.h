#pragma once
#include <functional>
#include <string>

namespace platform {

// The shell's file copy onto a drive: the volume of the area a disk presents
// under its drive letter.
class Shell {
 public:
  virtual ~Shell() = default;
  // Copies what `from` names into `to`, the root of a drive ("X:\" or "X:").
  // `from` is a folder's content ("<folder>\*.*": every file and subfolder)
  // or one file or folder. Files of the same name are replaced; nothing is
  // asked and nothing is shown. True when everything was copied.
  virtual bool CopyFiles(const std::string& from, const std::string& to) = 0;
  // The same copy, onto the disk sameDisk() accepts only: another disk that
  // took the letter meanwhile gets nothing, and the copy fails. The default
  // asks before the copy; a shell that opens the drive asks once it is open.
  virtual bool CopyFilesOnto(const std::string& from, const std::string& to,
                             const std::function<bool()>& sameDisk) {
    return (!sameDisk || sameDisk()) && CopyFiles(from, to);
  }
};

Shell& TheShell();
// nullptr restores the default: the copy onto the drive's FAT volume through
// Disks() (FatVolume), which reaches a real disk and a bench disk alike.
void SetShell(Shell* shell);

}  // namespace platform
