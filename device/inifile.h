#pragma once
#include <cstdint>

// Access to one INI file (the settings, the flash database working copy, the
// per-site switches). Nothing is cached: every call goes to the file.
// Numbers are written as "%d", "%u" or "%X" and read as decimal, or as
// hexadecimal after a "0x"/"0X" prefix. A key that is present but empty counts
// as missing.
class CIniFile {
 public:
  static constexpr uint32_t kMaxPath = 260;

  CIniFile();
  explicit CIniFile(const char* path);
  virtual ~CIniFile();

  // Binds the object to a file and creates the file when it is missing. A path
  // without a drive ("CFG\Config.ini") is taken under the program's folder.
  // Non-zero when the file could be opened or created; a path longer than
  // kMaxPath characters is refused (0, nothing opened, no path bound).
  int32_t SetPath(const char* path);
  bool IsOpen() const;
  const char* GetPath() const { return m_path; }

  // All section names, each terminated, the list ending with an extra 0.
  uint32_t GetSectionNames(char* buffer, uint32_t size);
  // The key's text or def; at most size-1 characters. Returns the count copied.
  uint32_t GetString(const char* section, const char* key, const char* def, char* buffer,
                     uint32_t size);
  int32_t WriteString(const char* section, const char* key, const char* value);

  // 1 when found (out = the value), 0 when missing (out = def).
  int32_t GetInt(const char* section, const char* key, int32_t def, int32_t& out);
  int32_t GetUInt(const char* section, const char* key, uint32_t def, uint32_t& out);
  uint32_t GetUIntValue(const char* section, const char* key, uint32_t def);
  // A hex string folded big-endian into 32 bits ("12 34 56 78 9A" -> 0x3456789A).
  int32_t GetHexUInt(const char* section, const char* key, uint32_t def, uint32_t& out);

  int32_t WriteInt(const char* section, const char* key, int32_t value);
  int32_t WriteUInt(const char* section, const char* key, uint32_t value);
  int32_t WriteUInt2(const char* section, const char* key, uint32_t value);
  int32_t WriteHex(const char* section, const char* key, uint32_t value);

  // Name of the first section whose key equals value (ignoring case), else def;
  // at most size bytes go to out.
  void FindSectionByKeyValue(const char* key, const char* value, const char* def, char* out,
                             uint32_t size);

  // Upper-cases text in place, keeps its hex digits and packs them in pairs (an
  // odd last digit becomes a high nibble). At most outSize bytes are stored;
  // count receives the number stored.
  static void HexStringToBytes(char* text, uint8_t* out, uint32_t& count,
                               uint32_t outSize = UINT32_MAX);
  // Two upper-case digits per byte, stopping where two zero bytes meet (the byte
  // after the last counts as zero). out needs 2 * n + 1 bytes.
  static void BytesToHexString(const uint8_t* bytes, uint32_t n, char* out);
  // The program's folder with its trailing separator; at most 256 bytes with
  // the terminator. module is accepted for the callers' sake and not used.
  static void GetExeDir(char* out, const void* module = nullptr);

 private:
  char m_path[kMaxPath + 1];
};
