#pragma once
#include <functional>
#include <string>

#include "platform/rawdisks.h"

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
  // The same copy, only when accept() takes it: another disk that took the
  // letter meanwhile gets nothing, nor does a disk whose run was stopped, and
  // the copy fails. A shell that opens the drive itself asks once it is open,
  // with its handle, before it sends anything: the caller may make that
  // handle known to whoever stops the run, since closing it from another
  // thread makes the copy's next command fail. The default asks with kNoDisk
  // before the copy.
  virtual bool CopyFilesOnto(const std::string& from, const std::string& to,
                             const std::function<bool(DiskHandle)>& accept) {
    return (!accept || accept(kNoDisk)) && CopyFiles(from, to);
  }
};

Shell& TheShell();
// nullptr restores the default: the copy onto the drive's FAT volume through
// Disks() (FatVolume), which reaches a real disk and a bench disk alike.
void SetShell(Shell* shell);

}  // namespace platform
