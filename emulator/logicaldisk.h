#pragma once
#include <array>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "emulator/diskconfig.h"
#include "emulator/wire.h"

namespace emulator {

// The disk the production firmware presents: up to four areas taken from the
// parameter table in controller RAM, one of them selected at a time. The
// sectors of area i live in their own sparse image file (or in memory), so
// outside tools can read a produced area as a plain disk image.
class LogicalDisk {
 public:
  static constexpr uint32_t kAreas = 4;
  static constexpr uint32_t kSector = 512;

  explicit LogicalDisk(const DiskConfig& config);
  ~LogicalDisk();

  // Production firmware started: take the area map from the table (RAM 572..).
  void Load(const uint8_t* table);
  // No firmware presents a disk (boot ROM, scan code).
  void Unload() { loaded_ = false; }
  bool Loaded() const { return loaded_; }
  // A new production erased the flash: the old logical content is gone.
  void Wipe();

  Sense Read(uint32_t lba, uint32_t count, uint8_t* dst);
  Sense Write(uint32_t lba, uint32_t count, const uint8_t* src, bool vendorWrite);
  Sense SetAreaStart(uint32_t area, uint32_t start);
  Sense Switch(uint32_t to, bool keep);
  Sense TestUnitReady();
  uint8_t Current() const { return current_; }
  uint32_t CurrentSectors() const { return areas_[current_].sectors; }
  bool Busy() const { return busyPolls_ > 0; }
  uint32_t Overruns() const { return overruns_; }

  std::string ImagePath(uint32_t area) const;
  uint32_t AreaSectors(uint32_t area) const { return area < kAreas ? areas_[area].sectors : 0; }
  bool AreaReadOnly(uint32_t area) const { return area < kAreas && areas_[area].readOnly; }

 private:
  struct Area {
    uint8_t type = 8;
    uint32_t start = 0;
    uint32_t sectors = 0;   // 0 = not present
    bool readOnly = false;
    std::map<uint32_t, uint32_t> written;  // file mode: written runs, begin -> end
    std::unordered_map<uint32_t, std::array<uint8_t, kSector>> mem;  // memory mode
    std::unique_ptr<std::fstream> file;
  };
  void Open(uint32_t i);
  void MarkWritten(Area& a, uint32_t lba, uint32_t count);
  bool IsWritten(const Area& a, uint32_t lba) const;
  Sense CheckRange(uint32_t lba, uint32_t count) const;

  DiskConfig config_;
  uint64_t physicalSectors_;
  std::array<Area, kAreas> areas_;
  bool loaded_ = false;
  uint8_t current_ = 0;
  uint32_t busyPolls_ = 0;
  uint32_t overruns_ = 0;
};

}  // namespace emulator
