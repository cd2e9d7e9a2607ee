// Root-directory files of the FAT image: 8.3 entries, cluster chains, sources.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>

#include "production/formatimage_pb.h"
#include "production/resources.h"

namespace {

constexpr uint32_t kSector = 512;

bool ShortNameChar(uint8_t ch) {
  if (ch <= 0x20 || ch == 0x7F) return false;
  return std::strchr("\"*+,./:;<=>?[\\]|", ch) == nullptr;
}

// "boot.ini" -> "BOOT    INI". Longer parts are cut to 8 and 3 characters; a
// name that cannot be a short name at all is refused.
bool MakeShortName(const char* name, uint8_t out[11]) {
  if (!name) return false;
  std::memset(out, ' ', 11);
  const char* dot = std::strchr(name, '.');
  const size_t baseLen = dot ? static_cast<size_t>(dot - name) : std::strlen(name);
  if (baseLen == 0) return false;
  auto put = [](uint8_t* field, const char* from, size_t len, size_t room) {
    for (size_t i = 0; i < len && i < room; ++i) {
      uint8_t ch = static_cast<uint8_t>(from[i]);
      if (ch >= 'a' && ch <= 'z') ch = static_cast<uint8_t>(ch - 'a' + 'A');
      if (!ShortNameChar(ch)) return false;
      field[i] = ch;
    }
    return true;
  };
  if (!put(out, name, baseLen, 8)) return false;
  if (dot && !put(out + 8, dot + 1, std::strlen(dot + 1), 3)) return false;
  if (out[0] == 0xE5) out[0] = 0x05;  // 0xE5 would mark the entry deleted
  return true;
}

bool FreeEntry(const uint8_t* e) {
  for (int i = 0; i < 11; ++i) {
    if (e[i]) return false;
  }
  return true;
}

}  // namespace

uint32_t CFormatImage_PB::EndMark() const {
  return fsType == kFat12 ? 0xFFF : fsType == kFat16 ? 0xFFFF : 0x0FFFFFFF;
}

uint32_t CFormatImage_PB::GetFat(uint32_t n) const {
  if (fsType == kFat12) {
    const uint32_t pair = Get16(fat + n + n / 2);
    return (n & 1) ? pair >> 4 : pair & 0xFFF;
  }
  if (fsType == kFat16) return Get16(fat + 2 * n);
  return Get32(fat + 4 * n) & 0x0FFFFFFF;
}

void CFormatImage_PB::SetFat(uint32_t n, uint32_t value) {
  const uint64_t end =
      fsType == kFat12 ? uint64_t{n} + n / 2 + 2 : uint64_t{n + 1} * (fsType == kFat16 ? 2 : 4);
  fatWritten = std::max(fatWritten, end);
  if (fsType == kFat12) {
    uint8_t* p = fat + n + n / 2;
    if (n & 1) {
      p[0] = static_cast<uint8_t>((p[0] & 0x0F) | ((value << 4) & 0xF0));
      p[1] = static_cast<uint8_t>(value >> 4);
    } else {
      p[0] = static_cast<uint8_t>(value);
      p[1] = static_cast<uint8_t>((p[1] & 0xF0) | ((value >> 8) & 0x0F));
    }
  } else if (fsType == kFat16) {
    Put16(fat + 2 * n, value);
  } else {
    uint8_t* p = fat + 4 * n;
    const uint32_t keep = static_cast<uint32_t>(p[3] & 0xF0) << 24;
    Put32(p, keep | (value & 0x0FFFFFFF));
  }
}

// Both FATs start as zeros and only the first is ever written, so the second
// needs only the part of it that was: at 64 GB a FAT32 FAT is 64 MB, and
// copying it whole would make every one of its pages resident.
void CFormatImage_PB::CopyFirstFat() {
  const uint64_t bytes = uint64_t{kSector} * fatSectors;
  std::memcpy(fat + bytes, fat, std::min(fatWritten, bytes));
}

uint32_t CFormatImage_PB::ClusterBound() const {
  if (imageSectors <= firstDataSector) return 2;
  const uint64_t inImage = (imageSectors - firstDataSector) / clusterSectors + 2;
  return static_cast<uint32_t>(std::min<uint64_t>(clusterLimit, inImage));
}

uint32_t CFormatImage_PB::HighestUsedCluster() const {
  for (uint32_t n = ClusterBound(); n-- > 2;) {
    if (GetFat(n) != 0) return n;
  }
  return 0;
}

// The clusters of a chain, stopping at the end mark, at a free or bad link, at
// a link outside the volume or when the chain runs longer than the volume
// (a loop).
std::vector<uint32_t> CFormatImage_PB::Chain(uint32_t first) const {
  std::vector<uint32_t> chain;
  uint32_t n = first;
  while (n >= 2 && n < clusterLimit && chain.size() < clusterLimit - 2) {
    chain.push_back(n);
    n = GetFat(n);
  }
  return chain;
}

int CFormatImage_PB::AddFile(const uint8_t* data, uint32_t size, const char* name) {
  if (!image || !rootDir || (size && !data)) return 0;
  uint8_t shortName[11];
  if (!MakeShortName(name, shortName)) return 0;

  // The entry of the same name, else the first unused one.
  uint8_t* entry = nullptr;
  for (uint32_t i = 0; i < rootEntries && !entry; ++i) {
    uint8_t* e = rootDir + 32 * i;
    if (!(e[11] & 0x08) && std::memcmp(e, shortName, 11) == 0) entry = e;
  }
  for (uint32_t i = 0; i < rootEntries && !entry; ++i) {
    uint8_t* e = rootDir + 32 * i;
    if (FreeEntry(e)) entry = e;
  }
  if (!entry) return 0;

  uint32_t oldFirst = Get16(entry + 26);
  if (fsType == kFat32) oldFirst |= Get16(entry + 20) << 16;
  const std::vector<uint32_t> oldChain = oldFirst ? Chain(oldFirst) : std::vector<uint32_t>{};
  std::vector<uint32_t> oldLinks;
  for (uint32_t n : oldChain) oldLinks.push_back(GetFat(n));
  for (uint32_t n : oldChain) SetFat(n, 0);

  // First fit inside the image; on a shortage the old file comes back.
  const uint32_t clusterBytes = clusterSectors * kSector;
  const uint32_t need = static_cast<uint32_t>((uint64_t{size} + clusterBytes - 1) / clusterBytes);
  std::vector<uint32_t> picked;
  picked.reserve(need);
  for (uint32_t n = 2, bound = ClusterBound(); n < bound && picked.size() < need; ++n) {
    if (GetFat(n) == 0) picked.push_back(n);
  }
  if (picked.size() < need) {
    for (size_t i = 0; i < oldChain.size(); ++i) SetFat(oldChain[i], oldLinks[i]);
    return 0;
  }

  for (size_t i = 0; i < picked.size(); ++i) {
    SetFat(picked[i], i + 1 < picked.size() ? picked[i + 1] : EndMark());
    uint8_t* dst =
        image.get() + (firstDataSector + uint64_t{picked[i] - 2} * clusterSectors) * kSector;
    const uint64_t offset = uint64_t{i} * clusterBytes;
    const uint32_t part = static_cast<uint32_t>(std::min<uint64_t>(clusterBytes, size - offset));
    std::memcpy(dst, data + offset, part);
    std::memset(dst + part, 0, clusterBytes - part);
  }

  LocalTime now = Now();
  // FAT dates run from 1980 to 2107.
  now.year = std::clamp<uint16_t>(now.year, 1980, 2107);
  std::memset(entry, 0, 32);
  std::memcpy(entry, shortName, 11);
  entry[11] = 0x20;
  Put16(entry + 22, now.hour * 2048 + now.minute * 32 + now.second / 2);
  Put16(entry + 24, (now.year - 1980) * 512 + now.month * 32 + now.day);
  const uint32_t first = picked.empty() ? 0 : picked.front();
  Put16(entry + 26, first & 0xFFFF);
  if (fsType == kFat32) Put16(entry + 20, first >> 16);
  Put32(entry + 28, size);

  CopyFirstFat();
  if (fsType == kFat32) {
    freeClusters = freeClusters + static_cast<uint32_t>(oldChain.size()) - need;
    if (!picked.empty())
      nextFree = picked.back() + 1 < clusterLimit ? picked.back() + 1 : 0xFFFFFFFF;
    SyncFat32Info();
  }
  return 1;
}

int CFormatImage_PB::AddFileFromDisk(const char* path, const char* name) {
  if (!path || !image) return 0;
  // A missing file is a failure, never an empty file.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return 0;
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return 0;
  const std::streamoff length = in.tellg();
  if (length < 0 || length > std::numeric_limits<uint32_t>::max()) return 0;
  std::vector<uint8_t> bytes(static_cast<size_t>(length));
  in.seekg(0);
  if (length && !in.read(reinterpret_cast<char*>(bytes.data()), length)) return 0;
  return AddFile(bytes.data(), static_cast<uint32_t>(bytes.size()), name);
}

int CFormatImage_PB::AddFileFromResource(const CResources* module, const char* type, uint32_t id,
                                         const char* name) {
  const CResources& from = module ? *module : CResources::Program();
  std::vector<uint8_t> bytes;
  if (!from.Find(type, id, bytes)) return 0;
  if (bytes.size() > std::numeric_limits<uint32_t>::max()) return 0;
  return AddFile(bytes.data(), static_cast<uint32_t>(bytes.size()), name);
}
