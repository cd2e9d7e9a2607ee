/*
 * Reads and writes one settings file through the platform's profile functions. SetPath fixes the
 * file, resolving relative names against the program folder. Every other call needs a path:
 * without one, reads give the default and writes give 0. Numbers are read as text and converted
 * here, so a malformed value still reads, as whatever leading digits it has.
 */
#include "device/inifile.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "device/byteorder.h"
#include "platform/paths.h"
#include "platform/profile.h"

namespace {

constexpr uint32_t kNumberChars = 300;

bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // 99 is above every base, so any other character ends ParseNumber's digit loop.
  return 99;
}

// Conversion as strtol/strtoul do it with a 32-bit long: decimal with blanks
// and a sign in front, or the hex digits after a "0x" prefix; it stops at the
// first character that does not fit and saturates on overflow.
struct Parsed {
  bool negative = false;
  uint64_t magnitude = 0;
  bool overflow = false;
};

Parsed ParseNumber(const char* text) {
  Parsed p;
  int base = 10;
  // "0x" counts only at the very start. Example: " 0x1F" skips the blank, parses as decimal and
  // stops at 'x', giving 0.
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text += 2;
  } else {
    while (IsSpace(*text)) ++text;
    if (*text == '-' || *text == '+') p.negative = *text++ == '-';
  }
  for (; DigitValue(*text) < base; ++text) {
    p.magnitude = p.magnitude * base + static_cast<uint64_t>(DigitValue(*text));
    // The magnitude is pinned at 2^32 so it cannot grow further; ToSigned and ToUnsigned saturate
    // from that value.
    if (p.magnitude > 0xFFFFFFFFull) {
      p.overflow = true;
      p.magnitude = 0x100000000ull;
    }
  }
  return p;
}

int32_t ToSigned(const Parsed& p) {
  if (p.negative)
    return p.magnitude >= 0x80000000ull ? INT32_MIN : -static_cast<int32_t>(p.magnitude);
  return p.magnitude > 0x7FFFFFFFull ? INT32_MAX : static_cast<int32_t>(p.magnitude);
}

uint32_t ToUnsigned(const Parsed& p) {
  if (p.overflow) return 0xFFFFFFFFu;
  const uint32_t v = static_cast<uint32_t>(p.magnitude);
  // A negative text wraps as strtoul does: "-1" gives 0xFFFFFFFF.
  return p.negative ? 0u - v : v;
}

char Upper(char c) { return static_cast<char>(ToUpperAscii(static_cast<int8_t>(c))); }

void CopyCut(const char* text, char* out, uint32_t size) {
  if (!out || size == 0) return;
  uint32_t i = 0;
  for (; text && text[i] && i + 1 < size; ++i) out[i] = text[i];
  out[i] = 0;
}

}  // namespace

CIniFile::CIniFile() { m_path[0] = 0; }

CIniFile::CIniFile(const char* path) : CIniFile() { SetPath(path); }

CIniFile::~CIniFile() = default;

int32_t CIniFile::SetPath(const char* path) {
  m_path[0] = 0;
  if (!path || !*path) return 0;
  std::string full;
  // A colon as second character or a leading '/' marks an absolute path; any other path is
  // appended to the program folder.
  if (path[1] == ':' || path[0] == '/') {
    full = path;
  } else {
    char dir[257];
    GetExeDir(dir);
    full = std::string(dir) + path;
  }
  // A path longer than kMaxPath leaves m_path empty, so the object stays without a file.
  if (full.size() > kMaxPath) return 0;
  std::memcpy(m_path, full.c_str(), full.size() + 1);
  // m_path keeps the path even when Touch fails and 0 is returned, so later calls still use it.
  return platform::Profile::Touch(platform::Paths::Resolve(m_path).c_str()) ? 1 : 0;
}

bool CIniFile::IsOpen() const { return m_path[0] != 0; }

uint32_t CIniFile::GetSectionNames(char* buffer, uint32_t size) {
  if (!buffer || size == 0) return 0;
  buffer[0] = 0;
  if (!IsOpen()) return 0;
  // Null section and key ask for the section names; FindSectionByKeyValue reads the result as
  // terminated names ending in an empty one.
  return platform::Profile::GetString(nullptr, nullptr, "NO_SECTION", buffer, size,
                                      platform::Paths::Resolve(m_path).c_str());
}

uint32_t CIniFile::GetString(const char* section, const char* key, const char* def, char* buffer,
                             uint32_t size) {
  if (!buffer || size == 0) return 0;
  buffer[0] = 0;
  if (!IsOpen()) {
    CopyCut(def, buffer, size);
    return static_cast<uint32_t>(std::strlen(buffer));
  }
  return platform::Profile::GetString(section, key, def, buffer, size,
                                      platform::Paths::Resolve(m_path).c_str());
}

int32_t CIniFile::WriteString(const char* section, const char* key, const char* value) {
  if (!IsOpen()) return 0;
  return platform::Profile::WriteString(section, key, value,
                                        platform::Paths::Resolve(m_path).c_str())
             ? 1
             : 0;
}

int32_t CIniFile::GetInt(const char* section, const char* key, int32_t def, int32_t& out) {
  char text[kNumberChars + 1];
  // A missing key and an empty value both read as length 0, giving def and the result 0.
  if (GetString(section, key, "", text, kNumberChars) == 0) {
    out = def;
    return 0;
  }
  out = ToSigned(ParseNumber(text));
  return 1;
}

int32_t CIniFile::GetUInt(const char* section, const char* key, uint32_t def, uint32_t& out) {
  char text[kNumberChars + 1];
  if (GetString(section, key, "", text, kNumberChars) == 0) {
    out = def;
    return 0;
  }
  out = ToUnsigned(ParseNumber(text));
  return 1;
}

uint32_t CIniFile::GetUIntValue(const char* section, const char* key, uint32_t def) {
  uint32_t v = def;
  GetUInt(section, key, def, v);
  return v;
}

int32_t CIniFile::GetHexUInt(const char* section, const char* key, uint32_t def, uint32_t& out) {
  char text[kNumberChars + 1];
  if (GetString(section, key, "", text, kNumberChars) == 0) {
    out = def;
    return 0;
  }
  uint8_t bytes[kNumberChars / 2 + 1];
  uint32_t count = 0;
  // Example: "1A2B" gives bytes 1A 2B and v = 0x1A2B; past four bytes, the earlier ones shift out
  // of the 32 bits.
  HexStringToBytes(text, bytes, count, sizeof bytes);
  uint32_t v = 0;
  for (uint32_t i = 0; i < count; ++i) v = (v << 8) | bytes[i];
  out = v;
  return 1;
}

int32_t CIniFile::WriteInt(const char* section, const char* key, int32_t value) {
  return WriteString(section, key, std::to_string(value).c_str());
}

int32_t CIniFile::WriteUInt(const char* section, const char* key, uint32_t value) {
  return WriteString(section, key, std::to_string(value).c_str());
}

int32_t CIniFile::WriteUInt2(const char* section, const char* key, uint32_t value) {
  return WriteUInt(section, key, value);
}

// Written without "0x", so it reads back through GetHexUInt; GetUInt would parse "1A" as 1.
int32_t CIniFile::WriteHex(const char* section, const char* key, uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%X", value);
  return WriteString(section, key, text);
}

void CIniFile::FindSectionByKeyValue(const char* key, const char* value, const char* def, char* out,
                                     uint32_t size) {
  CopyCut(def, out, size);
  if (!key || !value) return;
  static constexpr uint32_t kListBytes = 10000;
  std::string list(kListBytes, '\0');
  GetSectionNames(list.data(), kListBytes);
  std::string wanted(value);
  // Values compare without regard to ASCII case, since both sides are upper-cased first.
  for (char& c : wanted) c = Upper(c);
  for (const char* name = list.c_str(); *name; name += std::strlen(name) + 1) {
    char text[51];
    // Only the first 50 characters of a stored value take part, so a wanted text longer than 50
    // never matches.
    GetString(name, key, "", text, sizeof text);
    std::string have(text);
    for (char& c : have) c = Upper(c);
    if (have == wanted) {
      CopyCut(name, out, size);
      return;
    }
  }
}

void CIniFile::HexStringToBytes(char* text, uint8_t* out, uint32_t& count, uint32_t outSize) {
  count = 0;
  if (!text) return;
  // The caller's text is upper-cased in place.
  for (char* p = text; *p; ++p) *p = Upper(*p);
  uint32_t digits = 0;
  for (const char* p = text; *p; ++p) {
    const int v = DigitValue(*p);
    // Non-hex characters are skipped, not stopped at: "1A-2B" gives 1A 2B.
    if (v > 15) continue;
    if (digits % 2 == 0) {
      // A byte beyond outSize stops the loop. An odd last digit fills only the high nibble: "ABC"
      // gives AB C0.
      if (!out || count >= outSize) break;
      out[count++] = static_cast<uint8_t>(v << 4);
    } else {
      out[count - 1] = static_cast<uint8_t>(out[count - 1] | v);
    }
    ++digits;
  }
}

void CIniFile::BytesToHexString(const uint8_t* bytes, uint32_t n, char* out) {
  if (!out) return;
  static const char kDigits[] = "0123456789ABCDEF";
  uint32_t o = 0;
  for (uint32_t i = 0; bytes && i < n; ++i) {
    const uint8_t next = i + 1 < n ? bytes[i + 1] : 0;
    // Output ends at the first pair of zero bytes, or at a zero last byte: {12,00,00,34} gives
    // "12". out needs room for 2n+1 characters.
    if (bytes[i] == 0 && next == 0) break;
    out[o++] = kDigits[bytes[i] >> 4];
    out[o++] = kDigits[bytes[i] & 15];
  }
  out[o] = 0;
}

void CIniFile::GetExeDir(char* out, const void* /*module*/) {
  // At most 255 characters are kept, so out must hold 256 bytes.
  CopyCut(platform::Paths::ProgramDir().c_str(), out, 256);
}
