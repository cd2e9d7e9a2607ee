// Folders of a FAT volume: reading their entries, long names and the 8.3
// names made for them, new entries and new folder clusters.
#include <algorithm>
#include <cstring>
#include <set>

#include "platform/codepage.h"
#include "platform/fatvolume.h"

namespace platform {

namespace {

constexpr uint32_t kSector = 512;
constexpr size_t kEntry = 32;
constexpr uint8_t kLongNameAttr = 0x0F, kLabelAttr = 0x08;
constexpr size_t kLongNameMax = 255;
constexpr size_t kCharsPerLongEntry = 13;
// Where the 13 characters of a long-name entry lie.
constexpr int kLongCharAt[kCharsPerLongEntry] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};

void Put16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
uint32_t Get16(const uint8_t* p) { return p[0] | uint32_t(p[1]) << 8; }

// Folds only ASCII a..z; every other character compares as it is.
char16_t Fold(char16_t c) { return c >= u'a' && c <= u'z' ? char16_t(c - 32) : c; }

bool SameName(const std::u16string& a, const std::u16string& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](char16_t x, char16_t y) { return Fold(x) == Fold(y); });
}

// The long-name checksum of an 11-byte 8.3 name: rotate the sum right one bit, then add the next
// byte; every long-name entry of the name stores it.
uint8_t Checksum(const uint8_t* shortName) {
  uint8_t sum = 0;
  for (int i = 0; i < 11; ++i) sum = uint8_t(((sum & 1) << 7) + (sum >> 1) + shortName[i]);
  return sum;
}

// The c != 0 test is needed because strchr also finds the string's terminating NUL.
bool ShortChar(char16_t c) {
  return (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
         (c < 0x80 && std::strchr("!#$%&'()-@^_`{}~", char(c)) && c != 0);
}

// "NAME.EXT" of an 8.3 name, with the lower-case marks of an entry's byte 12.
std::u16string ShortText(const uint8_t* e, uint8_t caseMarks = 0) {
  auto part = [&](int from, int length, bool lower) {
    std::u16string s;
    for (int i = from; i < from + length && e[i] != ' '; ++i) {
      // A stored 0x05 in the first byte stands for 0xE5, which in that position would mark the
      // entry deleted.
      char16_t c = i == 0 && e[i] == 0x05 ? 0xE5 : e[i];
      s += lower && c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c;
    }
    return s;
  };
  // Case marks lower-case the base (0x08) or the extension (0x10): "README  TXT" with 0x10 reads
  // "README.txt".
  std::u16string name = part(0, 8, caseMarks & 0x08);
  const std::u16string ext = part(8, 3, caseMarks & 0x10);
  return ext.empty() ? name : name + u'.' + ext;
}

// The 8.3 form of a name: its upper-cased base (8) and last extension (3),
// characters an 8.3 name cannot hold made '_'. lossless: the name is exactly
// that, but for case.
void ShortBasis(const std::u16string& name, uint8_t* out, bool* lossless) {
  std::memset(out, ' ', 11);
  *lossless = true;
  const size_t dot = name.rfind(u'.');
  // A leading dot starts no extension, so ".profile" becomes base "PROFILE" with the dot dropped
  // and the basis lossy.
  const bool hasExt = dot != std::u16string::npos && dot != 0;
  const std::u16string base = hasExt ? name.substr(0, dot) : name;
  const std::u16string ext = hasExt ? name.substr(dot + 1) : std::u16string();
  auto fill = [&](const std::u16string& part, uint8_t* to, size_t room) {
    size_t n = 0;
    for (char16_t c : part) {
      if (c == u' ' || c == u'.') {  // dropped
        *lossless = false;
        continue;
      }
      c = Fold(c);
      if (!ShortChar(c)) {
        c = u'_';
        *lossless = false;
      }
      // A character beyond the room ends the part and makes it lossy: "report.html" gives "REPORT
      // HTM".
      if (n == room) {
        *lossless = false;
        break;
      }
      to[n++] = uint8_t(c);
    }
    return n;
  };
  // A base left empty, as from " .txt", becomes "_".
  if (fill(base, out, 8) == 0) {
    out[0] = '_';
    *lossless = false;
  }
  fill(ext, out + 8, 3);
}

void PutShortEntry(uint8_t* e, const uint8_t* shortName, uint8_t attr, uint32_t cluster,
                   uint32_t size, uint32_t stamp) {
  // Bytes 12 (case marks) and 13 stay zero; the creation, access and write fields all take the
  // same stamp, the access field its date only.
  std::memset(e, 0, kEntry);
  std::memcpy(e, shortName, 11);
  e[11] = attr;
  Put16(e + 14, stamp & 0xFFFF);  // created
  Put16(e + 16, stamp >> 16);
  Put16(e + 18, stamp >> 16);  // last access
  Put16(e + 20, cluster >> 16);
  Put16(e + 22, stamp & 0xFFFF);  // written
  Put16(e + 24, stamp >> 16);
  Put16(e + 26, cluster & 0xFFFF);
  Put32(e + 28, size);
}

}  // namespace

bool FatVolume::LongName(const std::string& utf8, std::u16string& out) {
  if (!WideFromMultiByte(utf8, out)) return false;
  // Control characters and the characters the system forbids in names make the name unfit.
  for (char16_t c : out)
    if (c < 0x20 || (c < 0x80 && std::strchr("\\/:*?\"<>|", char(c)))) return false;
  // The system ends no name with a blank or a dot.
  return !out.empty() && out.size() <= kLongNameMax && out.back() != u' ' && out.back() != u'.';
}

// '.' carries the folder's own cluster and '..' the parent cluster as given; both are folders of
// size 0.
void FatVolume::PutDotEntries(uint8_t* cluster, uint32_t self, uint32_t parent, uint32_t stamp) {
  uint8_t name[11];
  std::memset(name, ' ', 11);
  name[0] = '.';
  PutShortEntry(cluster, name, kFolder, self, 0, stamp);
  name[1] = '.';
  PutShortEntry(cluster + kEntry, name, kFolder, parent, 0, stamp);
}

bool FatVolume::LoadDir(uint32_t cluster, Dir& dir) {
  dir = Dir{};
  dir.cluster = cluster;
  if (cluster == 0) {
    // The fixed root follows the reserved sectors and every FAT copy.
    const uint64_t first = start_ + reservedSectors_ + uint64_t(fatCount_) * fatSectors_;
    const uint32_t count = (rootEntries_ * uint32_t(kEntry) + kSector - 1) / kSector;
    for (uint32_t i = 0; i < count; ++i) dir.sectors.push_back(first + i);
  } else {
    const std::vector<uint32_t> chain = Chain(cluster);
    // A folder chain must end on an end mark; one that ends on a free or invalid value is refused.
    if (chain.empty() || !IsEnd(GetFat(chain.back()))) return false;
    for (uint32_t c : chain)
      for (uint32_t i = 0; i < clusterSectors_; ++i) dir.sectors.push_back(ClusterLba(c) + i);
  }
  dir.bytes.assign(dir.sectors.size() * kSector, 0);
  for (size_t i = 0; i < dir.sectors.size();) {
    size_t n = 1;  // sectors that follow each other come in one transfer
    while (i + n < dir.sectors.size() && dir.sectors[i + n] == dir.sectors[i] + n && n < 128) ++n;
    if (!Read(dir.sectors[i], uint32_t(n), dir.bytes.data() + i * kSector)) return false;
    i += n;
  }
  return true;
}

bool FatVolume::SaveDir(const Dir& dir, size_t fromByte, size_t toByte) {
  // Writes each sector touching the byte range: bytes 480 to 544 cover sectors 0 and 1.
  for (size_t s = fromByte / kSector; s * kSector < toByte; ++s)
    if (!Write(dir.sectors[s], 1, dir.bytes.data() + s * kSector)) return false;
  return true;
}

bool FatVolume::ExtendDir(Dir& dir) {
  if (dir.cluster == 0) return false;  // the fixed root folder is full
  const std::vector<uint32_t> chain = Chain(dir.cluster);
  std::vector<uint32_t> added;
  if (!Allocate(1, added)) return false;
  const std::vector<uint8_t> zeros(uint64_t(clusterSectors_) * kSector, 0);
  // The new cluster is zeroed on disk before it is linked, so its first entry reads 0x00 and ends
  // the listing there.
  if (!Write(ClusterLba(added[0]), clusterSectors_, zeros.data())) return false;
  // Allocate already gave the new cluster an end mark; only the old last link changes, in memory
  // until Flush.
  SetFat(chain.back(), added[0]);
  for (uint32_t i = 0; i < clusterSectors_; ++i) dir.sectors.push_back(ClusterLba(added[0]) + i);
  dir.bytes.insert(dir.bytes.end(), zeros.begin(), zeros.end());
  return true;
}

std::vector<FatVolume::Entry> FatVolume::Entries(const Dir& dir) const {
  std::vector<Entry> entries;
  std::u16string longName;
  size_t longFirst = 0;
  int longExpected = 0;  // sequence number the next long-name entry must carry
  uint8_t longSum = 0;
  for (size_t at = 0; at + kEntry <= dir.bytes.size(); at += kEntry) {
    const uint8_t* e = dir.bytes.data() + at;
    if (e[0] == 0x00) break;
    // 0xE5 marks a deleted entry and drops any long name being gathered.
    if (e[0] == 0xE5) {
      longName.clear();
      longExpected = 0;
      continue;
    }
    // Long-name parts come last part first, that one flagged 0x40, each numbered down to 1 and all
    // carrying the same checksum.
    if ((e[11] & 0x3F) == kLongNameAttr) {
      const int sequence = e[0] & 0x1F;
      if (e[0] & 0x40) {
        longName.assign(size_t(sequence) * kCharsPerLongEntry, u'\0');
        longFirst = at / kEntry;
        longSum = e[13];
        longExpected = sequence;
      }
      // A part out of sequence or with another checksum discards the name gathered so far.
      if (sequence == 0 || sequence != longExpected || e[13] != longSum) {
        longName.clear();
        longExpected = 0;
        continue;
      }
      for (size_t k = 0; k < kCharsPerLongEntry; ++k)
        longName[size_t(sequence - 1) * kCharsPerLongEntry + k] =
            char16_t(Get16(e + kLongCharAt[k]));
      --longExpected;
      continue;
    }
    // A gathered long name belongs to this 8.3 entry only if every part arrived and the checksum
    // of its 11 name bytes matches.
    const bool hasLong = longExpected == 0 && !longName.empty() && Checksum(e) == longSum;
    // Volume labels and '.' or '..' entries are not names a copy could match or replace.
    if ((e[11] & kLabelAttr) || e[0] == '.') {
      longName.clear();
      continue;
    }
    Entry entry;
    entry.shortAt = at / kEntry;
    entry.first = hasLong ? longFirst : entry.shortAt;
    entry.shortName = ShortText(e, e[12]);
    entry.name = entry.shortName;
    // The long name ends at its first NUL; a name that fills its last part exactly has none.
    if (hasLong) entry.name = longName.substr(0, longName.find(u'\0'));
    entry.attr = e[11];
    // The high 16 bits of the cluster count only on FAT32.
    entry.cluster = Get16(e + 26) | (fatBits_ == 32 ? Get16(e + 20) << 16 : 0);
    entries.push_back(entry);
    longName.clear();
    longExpected = 0;
  }
  return entries;
}

bool FatVolume::Find(const std::vector<Entry>& entries, const std::u16string& name, Entry* found) {
  for (const Entry& e : entries) {
    // A name matches either the long or the 8.3 name, ignoring ASCII case; the first match wins.
    if (SameName(e.name, name) || SameName(e.shortName, name)) {
      *found = e;
      return true;
    }
  }
  return false;
}

bool FatVolume::AddEntry(Dir& dir, const std::u16string& name, uint8_t attr, uint32_t cluster,
                         uint32_t size, uint32_t stamp, Entry* made) {
  const std::vector<Entry> entries = Entries(dir);
  uint8_t shortName[11];
  bool lossless;
  ShortBasis(name, shortName, &lossless);
  // A plain upper-case 8.3 name is stored as it is; any other gets a long
  // name and an 8.3 name of its own, "~n" when the basis is lossy or taken.
  const bool plain = lossless && ShortText(shortName) == name;
  auto upper = [](std::u16string s) {
    for (char16_t& c : s) c = Fold(c);
    return s;
  };
  std::set<std::u16string> taken;
  for (const Entry& e : entries) taken.insert(upper(e.shortName));
  if (!plain && (!lossless || taken.count(ShortText(shortName)))) {
    uint8_t basis[11];
    std::memcpy(basis, shortName, 11);
    size_t baseLength = 8;
    while (baseLength > 0 && basis[baseLength - 1] == ' ') --baseLength;
    bool unique = false;
    for (uint32_t n = 1; n < 1000000 && !unique; ++n) {
      const std::string tail = "~" + std::to_string(n);
      // The tail replaces the end of the base: basis "MYLONGFI" with "~1" becomes "MYLONG~1", with
      // "~10" "MYLON~10".
      const size_t keep = std::min(baseLength, 8 - tail.size());
      std::memcpy(shortName, basis, keep);
      std::memcpy(shortName + keep, tail.data(), tail.size());
      std::memset(shortName + keep + tail.size(), ' ', 8 - keep - tail.size());
      unique = !taken.count(ShortText(shortName));
    }
    if (!unique) return false;
  }
  // A 20-character name needs two long-name entries, three slots in all.
  const size_t longEntries =
      plain ? 0 : (name.size() + kCharsPerLongEntry - 1) / kCharsPerLongEntry;
  const size_t needed = longEntries + 1;

  // A run of free entries, the folder grown where it has none.
  size_t run = 0, at = 0;
  // Finds the first run of consecutive free or deleted slots; without one the folder grows by a
  // cluster and is scanned again.
  for (;;) {
    const size_t count = dir.bytes.size() / kEntry;
    for (at = 0, run = 0; at < count && run < needed; ++at) {
      const uint8_t first = dir.bytes[at * kEntry];
      run = first == 0x00 || first == 0xE5 ? run + 1 : 0;
    }
    if (run == needed) break;
    if (!ExtendDir(dir)) return false;
  }
  // at stops one past the run, so the run starts needed slots earlier.
  const size_t from = at - needed;
  const uint8_t sum = Checksum(shortName);
  for (size_t k = 0; k < longEntries; ++k) {
    const size_t sequence = longEntries - k;  // the last part comes first
    uint8_t* e = dir.bytes.data() + (from + k) * kEntry;
    std::memset(e, 0, kEntry);
    // With two parts, the first slot gets 0x42 and holds characters 13..25, the second gets 0x01
    // and holds characters 0..12.
    e[0] = uint8_t(sequence | (k == 0 ? 0x40 : 0));
    e[11] = kLongNameAttr;
    e[13] = sum;
    // A 20-character name puts NUL at index 20 and 0xFFFF at 21..25; a name whose length is a
    // multiple of 13 gets neither.
    for (size_t c = 0; c < kCharsPerLongEntry; ++c) {
      const size_t i = (sequence - 1) * kCharsPerLongEntry + c;
      // The name ends with one NUL, then 0xFFFF fill.
      Put16(e + kLongCharAt[c], i < name.size() ? name[i] : i == name.size() ? 0x0000 : 0xFFFF);
    }
  }
  PutShortEntry(dir.bytes.data() + (from + longEntries) * kEntry, shortName, attr, cluster, size,
                stamp);
  // Only the sectors holding the new slots are written; FAT changes from Allocate or ExtendDir
  // wait for Flush.
  if (!SaveDir(dir, from * kEntry, (from + needed) * kEntry)) return false;
  if (made) {
    made->first = from;
    made->shortAt = from + longEntries;
    made->name = name;
    made->shortName = ShortText(shortName);
    made->attr = attr;
    made->cluster = cluster;
  }
  return true;
}

bool FatVolume::UpdateEntry(Dir& dir, const Entry& entry, uint32_t cluster, uint32_t size,
                            uint32_t stamp) {
  uint8_t* e = dir.bytes.data() + entry.shortAt * kEntry;
  uint8_t shortName[11];
  std::memcpy(shortName, e, 11);
  // PutShortEntry clears byte 12, so the case marks are saved and put back; the long-name entries
  // stay as they were.
  const uint8_t caseMarks = e[12];
  PutShortEntry(e, shortName, uint8_t(entry.attr | kArchive), cluster, size, stamp);
  e[12] = caseMarks;
  return SaveDir(dir, entry.shortAt * kEntry, (entry.shortAt + 1) * kEntry);
}

}  // namespace platform
