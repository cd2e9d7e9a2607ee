#include "emulator/logicaldisk.h"

#include <algorithm>
#include <cstring>
#include <filesystem>

namespace emulator {

namespace {
// Area fields of the parameter table (areaMode at 44 is the OS presentation only).
constexpr uint32_t kAreaType = 53, kAreaStart = 57, kAreaLast = 73,
                   kAreaReadOnly = 89, kAreaOrder = 93;
}

LogicalDisk::LogicalDisk(const DiskConfig& config)
    : config_(config),
      physicalSectors_(uint64_t(std::max(1u, config.chips)) * config.blocksPerChip *
                       config.pagesPerBlock * config.sectorsPerPage) {}

LogicalDisk::~LogicalDisk() = default;

std::string LogicalDisk::ImagePath(uint32_t area) const {
  if (config_.imageFolder.empty() || area >= kAreas) return {};
  const std::string name = config_.name.empty() ? "disk" : config_.name;
  return (std::filesystem::path(config_.imageFolder) / (name + "-area" + std::to_string(area) + ".img"))
      .string();
}

void LogicalDisk::Open(uint32_t i) {
  Area& a = areas_[i];
  const std::string path = ImagePath(i);
  if (path.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(config_.imageFolder, ec);
  if (!a.file) {
    // A new disk object starts from an empty flash: drop what an older run left.
    { std::ofstream create(path, std::ios::binary | std::ios::trunc); }
    a.file = std::make_unique<std::fstream>(path, std::ios::binary | std::ios::in | std::ios::out);
  }
  std::filesystem::resize_file(path, uint64_t(a.sectors) * kSector, ec);
}

void LogicalDisk::Load(const uint8_t* t) {
  for (uint32_t i = 0; i < kAreas; ++i) {
    Area& a = areas_[i];
    const uint32_t last = LoadBe32(t + kAreaLast + 4 * i);
    const uint32_t start = LoadBe32(t + kAreaStart + 4 * i);
    uint32_t sectors = last == 0xFFFFFFFFu ? 0 : last + 1;
    if (uint64_t(start) + sectors > physicalSectors_) sectors = 0;  // not a usable map
    a.type = t[kAreaType + i];
    a.start = start;
    a.readOnly = t[kAreaReadOnly + i] != 0;
    if (sectors != a.sectors) {
      a.sectors = sectors;
      for (auto it = a.mem.begin(); it != a.mem.end();)
        it = it->first >= sectors ? a.mem.erase(it) : std::next(it);
      for (auto it = a.written.begin(); it != a.written.end();) {
        if (it->first >= sectors) { it = a.written.erase(it); continue; }
        it->second = std::min(it->second, sectors);
        ++it;
      }
    }
    if (a.sectors) Open(i);
  }
  const uint8_t first = t[kAreaOrder];
  current_ = first < kAreas && areas_[first].sectors ? first : 0;
  busyPolls_ = 0;
  loaded_ = true;
}

void LogicalDisk::Wipe() {
  for (uint32_t i = 0; i < kAreas; ++i) {
    Area& a = areas_[i];
    a.mem.clear();
    a.written.clear();
    if (a.file) {
      std::error_code ec;
      std::filesystem::resize_file(ImagePath(i), 0, ec);
      std::filesystem::resize_file(ImagePath(i), uint64_t(a.sectors) * kSector, ec);
    }
  }
}

void LogicalDisk::MarkWritten(Area& a, uint32_t lba, uint32_t count) {
  uint32_t lo = lba, hi = lba + count;
  auto it = a.written.upper_bound(lo);
  if (it != a.written.begin() && std::prev(it)->second >= lo) --it;
  while (it != a.written.end() && it->first <= hi) {
    lo = std::min(lo, it->first);
    hi = std::max(hi, it->second);
    it = a.written.erase(it);
  }
  a.written.emplace(lo, hi);
}

bool LogicalDisk::IsWritten(const Area& a, uint32_t lba) const {
  auto it = a.written.upper_bound(lba);
  return it != a.written.begin() && std::prev(it)->second > lba;
}

Sense LogicalDisk::CheckRange(uint32_t lba, uint32_t count) const {
  if (!loaded_) return sense::kNoMedium;
  if (busyPolls_) return sense::kBecomingReady;
  const Area& a = areas_[current_];
  if (uint64_t(lba) + count > a.sectors) return sense::kLbaOutOfRange;
  return sense::kGood;
}

Sense LogicalDisk::Read(uint32_t lba, uint32_t count, uint8_t* dst) {
  Sense s = CheckRange(lba, count);
  if (!s.Good()) return s;
  Area& a = areas_[current_];
  for (uint32_t k = 0; k < count; ++k) {
    uint8_t* out = dst + size_t(k) * kSector;
    const uint32_t x = lba + k;
    if (a.file) {
      if (IsWritten(a, x)) {
        a.file->seekg(std::streamoff(x) * kSector);
        a.file->read(reinterpret_cast<char*>(out), kSector);
        if (!*a.file) { a.file->clear(); return sense::kUncorrectable; }
      } else {
        std::memset(out, config_.unwrittenByte, kSector);
      }
    } else {
      auto it = a.mem.find(x);
      if (it != a.mem.end()) std::memcpy(out, it->second.data(), kSector);
      else std::memset(out, config_.unwrittenByte, kSector);
    }
  }
  return sense::kGood;
}

Sense LogicalDisk::Write(uint32_t lba, uint32_t count, const uint8_t* src, bool vendorWrite) {
  // A write that starts in the area and runs past its end is a bad length;
  // only a disk set to clip keeps what fits.
  bool clipped = false;
  if (loaded_ && !busyPolls_ && config_.clipLogicalOverruns && lba < areas_[current_].sectors &&
      uint64_t(lba) + count > areas_[current_].sectors) {
    clipped = true;
    count = areas_[current_].sectors - lba;
  }
  Sense s = CheckRange(lba, count);
  if (!s.Good()) return s;
  Area& a = areas_[current_];
  if (a.readOnly && !vendorWrite) return sense::kWriteProtected;
  overruns_ += clipped;
  if (a.file) {
    a.file->seekp(std::streamoff(lba) * kSector);
    a.file->write(reinterpret_cast<const char*>(src), std::streamsize(count) * kSector);
    a.file->flush();
    if (!*a.file) { a.file->clear(); return sense::kProgramFail; }
    MarkWritten(a, lba, count);
  } else {
    for (uint32_t k = 0; k < count; ++k)
      std::memcpy(a.mem[lba + k].data(), src + size_t(k) * kSector, kSector);
  }
  return sense::kGood;
}

Sense LogicalDisk::SetAreaStart(uint32_t area, uint32_t start) {
  if (!loaded_) return sense::kInvalidOpcode;
  if (area >= kAreas || !areas_[area].sectors) return sense::kInvalidField;
  areas_[area].start = start;
  return sense::kGood;
}

Sense LogicalDisk::Switch(uint32_t to, bool keep) {
  if (!loaded_) return sense::kInvalidOpcode;
  if (to >= kAreas || !areas_[to].sectors) return sense::kInvalidField;
  current_ = uint8_t(to);
  // A keep switch changes the medium under the OS, which polls until it is ready again.
  busyPolls_ = keep ? config_.keepSwitchBusyPolls : 0;
  return sense::kGood;
}

Sense LogicalDisk::TestUnitReady() {
  if (busyPolls_) {
    --busyPolls_;
    return sense::kBecomingReady;
  }
  return sense::kGood;
}

}  // namespace emulator
