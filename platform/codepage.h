#pragma once
#include <string>

namespace platform {

// Text of the system's code page as UTF-16, as MultiByteToWideChar gives it;
// here the code page is UTF-8. A byte sequence that is not UTF-8 becomes
// U+FFFD and makes the result false.
bool WideFromMultiByte(const std::string& text, std::u16string& out);

}  // namespace platform
