/*
 * Converts one UTF-8 character to a code page's bytes through an iconv handle opened once per
 * encoder. A failed open leaves the handle null, so Encode refuses and the destructor closes
 * nothing.
 */
#include "platform/linux/iconvtext.h"

#include <iconv.h>

namespace platform::lnx {

namespace {

iconv_t Handle(void* h) { return static_cast<iconv_t>(h); }

}  // namespace

IconvEncoder::IconvEncoder(unsigned codePage) {
  const std::string name = "CP" + std::to_string(codePage);
  iconv_t h = iconv_open(name.c_str(), "UTF-8");
  if (h != reinterpret_cast<iconv_t>(-1)) handle_ = h;
}

IconvEncoder::~IconvEncoder() {
  if (handle_) iconv_close(Handle(handle_));
}

bool IconvEncoder::Encode(const std::string& character, std::string& out) {
  out.clear();
  if (!handle_) return false;
  // Resets the shift state so that state left by an earlier call cannot change this character's
  // bytes.
  iconv(Handle(handle_), nullptr, nullptr, nullptr, nullptr);  // initial shift state
  char buffer[16];
  char* in = const_cast<char*>(character.data());
  size_t inLeft = character.size();
  char* to = buffer;
  size_t toLeft = sizeof buffer;
  // Fails unless every input byte was converted into the 16-byte buffer.
  if (iconv(Handle(handle_), &in, &inLeft, &to, &toLeft) == static_cast<size_t>(-1) || inLeft != 0)
    return false;
  // Close any shift state the encoding keeps.
  if (iconv(Handle(handle_), nullptr, nullptr, &to, &toLeft) == static_cast<size_t>(-1))
    return false;
  out.assign(buffer, static_cast<size_t>(to - buffer));
  // An empty input converts to no bytes and so returns false.
  return !out.empty();
}

}  // namespace platform::lnx
