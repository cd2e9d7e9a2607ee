#pragma once
#include <string>

namespace platform::lnx {

// fsync of a file: false when its data could not be written to the medium.
bool SyncFile(const std::string& path);
// fsync of a folder, so that a file renamed into it stays there after a
// power cut. false when the folder cannot be opened or written.
bool SyncFolder(const std::string& path);

}  // namespace platform::lnx
