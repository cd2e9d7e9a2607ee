#include "platform/profile.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/linux/syncfile.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// One lock per file, found by its canonical name, so that two spellings of one
// file share a lock.
std::mutex& FileLock(const char* file) {
  static std::mutex mapMutex;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::error_code ec;
  std::string key = fs::weakly_canonical(fs::path(file), ec).string();
  if (ec || key.empty()) key = file;
  std::lock_guard<std::mutex> guard(mapMutex);
  auto& slot = locks[key];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && IsBlank(s[b])) ++b;
  while (e > b && IsBlank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

bool SameName(const std::string& a, const char* b) {
  const size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

enum class Kind { Other, Section, Key };

struct Line {
  std::string raw;  // without its line break
  std::string end;  // the line break it had ("" for a new line or an unterminated last one)
  Kind kind = Kind::Other;
  std::string name;   // section or key name, trimmed
  std::string value;  // key value, trimmed
};

struct Document {
  std::vector<Line> lines;
  std::string eol = "\n";  // the file's own line break, kept on rewrite
  bool exists = false;
  bool bom = false;  // a UTF-8 byte-order mark, kept on rewrite
};

Line Parse(const std::string& raw) {
  Line l;
  l.raw = raw;
  const std::string t = Trim(raw);
  if (t.empty() || t[0] == ';') return l;
  if (t[0] == '[') {
    const size_t close = t.find(']');
    l.kind = Kind::Section;
    l.name = Trim(t.substr(1, close == std::string::npos ? std::string::npos : close - 1));
    return l;
  }
  l.kind = Kind::Key;
  const size_t eq = t.find('=');
  l.name = Trim(t.substr(0, eq));
  if (eq != std::string::npos) l.value = Trim(t.substr(eq + 1));
  return l;
}

Document Load(const char* file) {
  Document d;
  std::ifstream in(file, std::ios::binary);
  if (!in) return d;
  d.exists = true;
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    d.bom = true;
    text.erase(0, 3);
  }
  const size_t firstLf = text.find('\n');
  if (firstLf != std::string::npos && firstLf > 0 && text[firstLf - 1] == '\r') d.eol = "\r\n";
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    const bool terminated = end != std::string::npos;
    if (!terminated) end = text.size();
    std::string raw = text.substr(pos, end - pos);
    std::string lineEnd = terminated ? "\n" : "";
    if (!raw.empty() && raw.back() == '\r') {
      raw.pop_back();
      if (terminated) lineEnd = "\r\n";
    }
    d.lines.push_back(Parse(raw));
    d.lines.back().end = lineEnd;
    pos = end + 1;
  }
  return d;
}

// Writes the whole file beside the old one and renames it over, so that a
// crash or a full disk mid-write never leaves a torn settings file. The new
// file reaches the medium before the rename and the rename after it: a power
// cut (production PCs are switched off at the wall) leaves the old file or
// the new one, never an empty one.
bool Save(const char* file, const Document& d) {
  std::error_code ec;
  fs::path target(file);
  if (fs::is_symlink(target, ec)) {
    const fs::path resolved = fs::canonical(target, ec);
    if (!ec) target = resolved;
  }
  fs::path tmp = target;
  tmp += ".new" + std::to_string(std::random_device{}());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    if (d.bom) out << "\xEF\xBB\xBF";
    // Lines read keep their own line breaks (a file may mix them, and a CR
    // before another one belongs to the value); new lines and an
    // unterminated last line take the file's.
    for (const Line& l : d.lines) out << l.raw << (l.end.empty() ? d.eol : l.end);
    out.flush();
    if (!out) {
      out.close();
      fs::remove(tmp, ec);
      return false;
    }
  }
  const fs::file_status old = fs::status(target, ec);
  if (!ec) fs::permissions(tmp, old.permissions(), fs::perm_options::replace, ec);
  if (!lnx::SyncFile(tmp.string())) {
    fs::remove(tmp, ec);
    return false;
  }
  fs::rename(tmp, target, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return false;
  }
  // The new text is in place either way; a folder that cannot be flushed
  // only leaves the rename to the file system's own time.
  lnx::SyncFolder(target.parent_path().empty() ? "." : target.parent_path().string());
  return true;
}

// Index of the first header of section, or -1.
long FindSection(const Document& d, const char* section) {
  for (size_t i = 0; i < d.lines.size(); ++i)
    if (d.lines[i].kind == Kind::Section && SameName(d.lines[i].name, section))
      return static_cast<long>(i);
  return -1;
}

// One past the last line of the section that starts at header.
size_t SectionEnd(const Document& d, size_t header) {
  size_t i = header + 1;
  while (i < d.lines.size() && d.lines[i].kind != Kind::Section) ++i;
  return i;
}

long FindKey(const Document& d, size_t header, const char* key) {
  const size_t end = SectionEnd(d, header);
  for (size_t i = header + 1; i < end; ++i)
    if (d.lines[i].kind == Kind::Key && SameName(d.lines[i].name, key)) return static_cast<long>(i);
  return -1;
}

std::string Unquote(const std::string& v) {
  if (v.size() >= 2 && (v[0] == '"' || v[0] == '\'') && v.back() == v[0])
    return v.substr(1, v.size() - 2);
  return v;
}

uint32_t CopyText(const std::string& text, char* out, uint32_t size) {
  if (!out || size == 0) return 0;
  const size_t n = std::min<size_t>(text.size(), size - 1);
  std::memcpy(out, text.data(), n);
  out[n] = 0;
  return static_cast<uint32_t>(n);
}

// A list of names, each terminated, ending with an extra zero.
uint32_t CopyList(const std::vector<std::string>& names, char* out, uint32_t size) {
  if (!out || size == 0) return 0;
  std::string list;
  for (const auto& n : names) {
    // A name holds no zero byte, and an empty one would end the list early
    // and hide every name after it: such names are not listed.
    const std::string name = n.substr(0, n.find('\0'));
    if (name.empty()) continue;
    list += name;
    list += '\0';
  }
  if (list.size() + 1 <= size) {
    std::memcpy(out, list.data(), list.size());
    out[list.size()] = 0;
    if (list.empty() && size >= 2) out[1] = 0;
    return static_cast<uint32_t>(list.size());
  }
  if (size < 2) {
    out[0] = 0;
    return 0;
  }
  std::memcpy(out, list.data(), size - 2);
  out[size - 2] = 0;
  out[size - 1] = 0;
  return size - 2;
}

}  // namespace

uint32_t Profile::GetString(const char* section, const char* key, const char* def, char* out,
                            uint32_t size, const char* file) {
  if (!out || size == 0) return 0;
  out[0] = 0;
  if (!file) return 0;
  std::lock_guard<std::mutex> lock(FileLock(file));
  const Document d = Load(file);
  if (!section) {
    std::vector<std::string> names;
    for (const Line& l : d.lines)
      if (l.kind == Kind::Section) names.push_back(l.name);
    return CopyList(names, out, size);
  }
  const long header = FindSection(d, section);
  if (!key) {
    std::vector<std::string> names;
    if (header >= 0) {
      const size_t end = SectionEnd(d, static_cast<size_t>(header));
      for (size_t i = static_cast<size_t>(header) + 1; i < end; ++i)
        if (d.lines[i].kind == Kind::Key) names.push_back(d.lines[i].name);
    }
    return CopyList(names, out, size);
  }
  const long at = header >= 0 ? FindKey(d, static_cast<size_t>(header), key) : -1;
  if (at >= 0) return CopyText(Unquote(d.lines[static_cast<size_t>(at)].value), out, size);
  std::string fallback = def ? def : "";
  while (!fallback.empty() && IsBlank(fallback.back())) fallback.pop_back();
  return CopyText(fallback, out, size);
}

uint32_t Profile::GetSectionNames(char* out, uint32_t size, const char* file) {
  return GetString(nullptr, nullptr, nullptr, out, size, file);
}

bool Profile::WriteString(const char* section, const char* key, const char* value,
                          const char* file) {
  if (!file || !section) return false;
  std::lock_guard<std::mutex> lock(FileLock(file));
  Document d = Load(file);
  const long header = FindSection(d, section);
  if (!key) {  // delete the section
    if (header < 0) return true;
    const size_t end = SectionEnd(d, static_cast<size_t>(header));
    d.lines.erase(d.lines.begin() + header, d.lines.begin() + static_cast<long>(end));
    return Save(file, d);
  }
  const long at = header >= 0 ? FindKey(d, static_cast<size_t>(header), key) : -1;
  if (!value) {  // delete the key
    if (at < 0) return true;
    d.lines.erase(d.lines.begin() + at);
    return Save(file, d);
  }
  // A line break in a value would start a line of its own: the value ends there.
  std::string v(value);
  v = v.substr(0, v.find_first_of("\r\n"));
  if (at >= 0) {
    Line& l = d.lines[static_cast<size_t>(at)];
    const std::string raw = l.name + "=" + v;
    // A file that would not change is not written again.
    if (l.raw == raw) return true;
    const std::string end = l.end;
    l = Parse(raw);
    l.end = end;
  } else if (header >= 0) {
    size_t pos = SectionEnd(d, static_cast<size_t>(header));
    while (pos > static_cast<size_t>(header) + 1 && Trim(d.lines[pos - 1].raw).empty()) --pos;
    d.lines.insert(d.lines.begin() + static_cast<long>(pos), Parse(std::string(key) + "=" + v));
  } else {
    d.lines.push_back(Parse("[" + std::string(section) + "]"));
    d.lines.push_back(Parse(std::string(key) + "=" + v));
  }
  return Save(file, d);
}

bool Profile::Touch(const char* file) {
  if (!file || !*file) return false;
  std::lock_guard<std::mutex> lock(FileLock(file));
  std::error_code ec;
  const fs::path p(file);
  if (fs::is_directory(p, ec)) return false;
  if (!fs::exists(p, ec)) {
    std::ofstream create(file, std::ios::binary | std::ios::app);
    if (!create) return false;
  }
  fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::add, ec);
  std::ifstream check(file, std::ios::binary);
  return static_cast<bool>(check);
}

}  // namespace platform
