#pragma once
#include <cstdio>
#include <ctime>
#include <string>

namespace platform {

// Log and dump files the tool writes beside itself ("LOG\..."): a folder
// whose name is found without regard to case and made when missing, and a
// file that never replaces one written before.
class LogFiles {
 public:
  // Opens "<folder>/<stem><extension>" for writing, binary; when that exists,
  // "<stem>_1<extension>", "<stem>_2<extension>" and so on. folder is a
  // system path ("LOG\"). nullptr when no file can be made.
  static std::FILE* Create(const std::string& folder, const std::string& stem,
                           const std::string& extension);
  // The local time the names are made from.
  static std::tm LocalNow();
};

}  // namespace platform
