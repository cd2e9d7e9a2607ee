#pragma once
#include <string>

namespace platform {

// Text of the system's code page as UTF-16, as MultiByteToWideChar gives it;
// here the code page is UTF-8. A byte sequence that is not UTF-8 becomes
// U+FFFD and makes the result false.
bool WideFromMultiByte(const std::string& text, std::u16string& out);

// The code page the FAT labels of the disks are written in and read back
// with (the system code page of the factories' PCs).
constexpr unsigned kDiskCodePage = 936;

// UTF-8 text as the bytes of code page `codePage`, at most `room` bytes and
// never half a character. A character the code page lacks, and a byte that is
// not UTF-8, becomes `missing`. Stops at the first NUL.
std::string CodePageFromUtf8(const std::string& text, unsigned codePage, size_t room,
                             char missing = '_');

}  // namespace platform
