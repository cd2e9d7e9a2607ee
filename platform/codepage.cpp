/*
 * Decodes UTF-8 one character at a time and builds both conversions on it: CodePageFromUtf8
 * encodes each character into a code page through an iconv encoder, and WideFromMultiByte turns
 * code points into UTF-16 with surrogate pairs.
 */
#include "platform/codepage.h"

#include <cstdint>

#include "platform/linux/iconvtext.h"

namespace platform {

namespace {

// Length of the UTF-8 sequence at text[i], with its code point in *code; 0
// when it is not one (an overlong form, a surrogate or past U+10FFFF too).
size_t DecodeUtf8(const std::string& text, size_t i, uint32_t* code) {
  const uint8_t lead = static_cast<uint8_t>(text[i]);
  // Continuation bytes 0x80 to 0xBF and bytes from 0xF8 up cannot start a sequence.
  const size_t length = lead < 0x80    ? 1
                        : lead >= 0xF8 ? 0
                        : lead >= 0xF0 ? 4
                        : lead >= 0xE0 ? 3
                        : lead >= 0xC0 ? 2
                                       : 0;
  if (length == 0 || i + length > text.size()) return 0;
  // 0x7F >> length keeps the lead byte's payload bits: 0x1F for 2 bytes, 0x0F for 3, 0x07 for 4.
  uint32_t c = length == 1 ? lead : lead & (0x7F >> length);
  for (size_t k = 1; k < length; ++k) {
    const uint8_t next = static_cast<uint8_t>(text[i + k]);
    if ((next & 0xC0) != 0x80) return 0;
    c = c << 6 | (next & 0x3F);
  }
  const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  // The least values reject overlong forms: C0 80 decodes to 0, below the two-byte minimum of
  // 0x80.
  if (c < least[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  *code = c;
  return length;
}

}  // namespace

std::string CodePageFromUtf8(const std::string& text, unsigned codePage, size_t room,
                             char missing) {
  lnx::IconvEncoder encoder(codePage);
  std::string out, bytes;
  for (size_t i = 0; i < text.size() && text[i] != 0;) {
    uint32_t code = 0;
    const size_t length = DecodeUtf8(text, i, &code);
    if (length == 1) {
      bytes.assign(1, text[i]);  // ASCII is the same in every code page here
    } else if (length == 0 || !encoder.Encode(text.substr(i, length), bytes)) {
      bytes.assign(1, missing);
    }
    // Stops instead of cutting a character: a two-byte character with one byte of room left ends
    // the output there.
    if (out.size() + bytes.size() > room) break;
    out += bytes;
    // An invalid byte advances by one, so each bad byte becomes one `missing`.
    i += length ? length : 1;
  }
  return out;
}

bool WideFromMultiByte(const std::string& text, std::u16string& out) {
  out.clear();
  bool valid = true;
  // Unlike CodePageFromUtf8, this does not stop at NUL; a zero byte becomes U+0000.
  for (size_t i = 0; i < text.size();) {
    uint32_t c = 0;
    const size_t length = DecodeUtf8(text, i, &c);
    if (length == 0) {
      out += u'\uFFFD';
      valid = false;
      ++i;
      continue;
    }
    if (c >= 0x10000) {
      c -= 0x10000;
      // U+1F600 gives 0xF600 after the subtraction, then 0xD83D and 0xDE00.
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
    i += length;
  }
  return valid;
}

}  // namespace platform
