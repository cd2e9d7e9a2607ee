#pragma once
#include <cstdint>

namespace platform {

// Private-profile access to INI files, with the semantics the settings and the
// flash database are written for:
// - "[section]" headers and "key=value" lines; section and key names are
//   compared without regard to case and with surrounding blanks ignored;
// - a value is read with its surrounding blanks removed, and one pair of
//   matching quotes around it is dropped;
// - a write replaces the value of the first matching key in place, adds a
//   missing key at the end of its section and a missing section at the end of
//   the file; every other line is kept byte for byte;
// - a missing file reads as empty and is created by the first write;
// - a write that would leave the file as it is does not touch it; any other
//   is on the medium, beside the old file, before it replaces it.
// Every call reads or rewrites the whole file under a lock of its own for that
// file, so threads writing one file at the same time never lose or tear lines.
class Profile {
 public:
  // Copies the value of key into out (at most size-1 characters, always
  // terminated) or def when the key is missing, and returns the characters
  // copied. A null key copies the key names of the section and a null section
  // the section names, each terminated, the list ending with an extra 0; a list
  // cut short ends with two zeros and returns size-2.
  static uint32_t GetString(const char* section, const char* key, const char* def, char* out,
                            uint32_t size, const char* file);
  // Writes key=value. A null value deletes the key, a null key the section.
  // Returns false when the file cannot be written.
  static bool WriteString(const char* section, const char* key, const char* value,
                          const char* file);
  // The section names, as GetString with a null section.
  static uint32_t GetSectionNames(char* out, uint32_t size, const char* file);
  // Creates the file empty when it is missing and makes it writable; false when
  // it can neither be found nor created.
  static bool Touch(const char* file);
};

}  // namespace platform
