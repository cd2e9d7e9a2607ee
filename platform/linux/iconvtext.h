#pragma once
#include <string>

namespace platform::lnx {

// One character, given in UTF-8, as the bytes of the code page (glibc iconv's
// "CP<codePage>"). False when the code page lacks it or cannot be opened.
class IconvEncoder {
 public:
  explicit IconvEncoder(unsigned codePage);
  ~IconvEncoder();
  IconvEncoder(const IconvEncoder&) = delete;
  IconvEncoder& operator=(const IconvEncoder&) = delete;

  bool Ready() const { return handle_ != nullptr; }
  bool Encode(const std::string& character, std::string& out);

 private:
  void* handle_ = nullptr;
};

}  // namespace platform::lnx
