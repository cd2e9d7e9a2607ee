// platform::Profile on arbitrary file contents: every section and key is
// listed and read, whole and cut short; then a value is replaced, a key and a
// section are added and a key is deleted, and each write must read back while
// every other value stays as it was.
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/fuzz/fuzzinput.h"
#include "platform/profile.h"

namespace {

constexpr uint32_t kListBytes = 16 * 1024;
constexpr uint32_t kValueBytes = 4096;
constexpr size_t kMaxNames = 8;  // sections and keys per section walked

using Snapshot = std::map<std::pair<std::string, std::string>, std::string>;

// Names of a list as the reader returns it (each terminated, an extra 0 at
// the end), checking that the list stays inside its buffer.
std::vector<std::string> SplitList(const std::vector<char>& buf, uint32_t used) {
  FUZZ_REQUIRE(used < buf.size());
  FUZZ_REQUIRE(buf[used] == 0);
  std::vector<std::string> names;
  for (uint32_t i = 0; i < used && buf[i];) {
    std::string name(&buf[i]);
    i += static_cast<uint32_t>(name.size()) + 1;
    names.push_back(std::move(name));
  }
  return names;
}

std::string Read(const char* section, const char* key, const std::string& file,
                 const char* def = "") {
  std::vector<char> value(kValueBytes, 'x');
  const uint32_t n =
      platform::Profile::GetString(section, key, def, value.data(), kValueBytes, file.c_str());
  FUZZ_REQUIRE(n < kValueBytes && value[n] == 0);
  return std::string(value.data(), n);
}

Snapshot Walk(const std::string& file, uint32_t small) {
  Snapshot all;
  std::vector<char> list(kListBytes, 'x');
  const uint32_t used = platform::Profile::GetSectionNames(list.data(), kListBytes, file.c_str());
  std::vector<std::string> sections = SplitList(list, used);
  if (sections.size() > kMaxNames) sections.resize(kMaxNames);
  for (const std::string& s : sections) {
    std::vector<char> keys(kListBytes, 'x');
    const uint32_t n = platform::Profile::GetString(s.c_str(), nullptr, nullptr, keys.data(),
                                                    kListBytes, file.c_str());
    std::vector<std::string> names = SplitList(keys, n);
    if (names.size() > kMaxNames) names.resize(kMaxNames);
    for (const std::string& k : names) {
      // A name with a zero byte in it is listed cut short and cannot be
      // looked up: only names that find their key take part.
      if (Read(s.c_str(), k.c_str(), file, "\x01missing") == "\x01missing") continue;
      const std::string value = Read(s.c_str(), k.c_str(), file);
      // A read cut short is the start of the whole value, always terminated.
      std::vector<char> cut(small, 'x');
      const uint32_t c =
          platform::Profile::GetString(s.c_str(), k.c_str(), "", cut.data(), small, file.c_str());
      FUZZ_REQUIRE(c < small && cut[c] == 0 && value.compare(0, c, cut.data(), c) == 0);
      all.emplace(std::make_pair(s, k), value);
    }
  }
  // The section list cut short still ends with two zeros inside the buffer.
  std::vector<char> cut(small, 'x');
  const uint32_t c = platform::Profile::GetSectionNames(cut.data(), small, file.c_str());
  FUZZ_REQUIRE(c < small && cut[c] == 0);
  return all;
}

bool SameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

// Every value of before reads the same after, except the keys written in section.
void Unchanged(const Snapshot& before, const std::string& file, const std::string& section,
               const std::vector<std::string>& written) {
  for (const auto& [name, value] : before) {
    bool skip = false;
    for (const std::string& key : written)
      skip = skip || (SameName(name.first, section) && SameName(name.second, key));
    if (skip) continue;
    FUZZ_REQUIRE(Read(name.first.c_str(), name.second.c_str(), file) == value);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint32_t small = in.Range(2, 40);
  const std::string file = fuzz::WriteFile("profile.ini", in.Rest());

  const Snapshot before = Walk(file, small);
  if (!before.empty()) {
    // Replace the first key's value in place.
    const auto& [section, key] = before.begin()->first;
    FUZZ_REQUIRE(platform::Profile::WriteString(section.c_str(), key.c_str(), "replaced", file.c_str()));
    FUZZ_REQUIRE(Read(section.c_str(), key.c_str(), file) == "replaced");
    Unchanged(before, file, section, {key});
    // Add a key to that section, then delete it again.
    FUZZ_REQUIRE(platform::Profile::WriteString(section.c_str(), "FUZZ_ADDED", "added", file.c_str()));
    FUZZ_REQUIRE(Read(section.c_str(), "FUZZ_ADDED", file) == "added");
    Unchanged(before, file, section, {key, "FUZZ_ADDED"});
    FUZZ_REQUIRE(platform::Profile::WriteString(section.c_str(), "FUZZ_ADDED", nullptr, file.c_str()));
  }
  // A section of its own at the end of the file.
  const Snapshot now = Walk(file, small);
  FUZZ_REQUIRE(platform::Profile::WriteString("FUZZ SECTION", "KEY", "new", file.c_str()));
  FUZZ_REQUIRE(Read("FUZZ SECTION", "KEY", file) == "new");
  Unchanged(now, file, "FUZZ SECTION", {"KEY"});
  return 0;
}
