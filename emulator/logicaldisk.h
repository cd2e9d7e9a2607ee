#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "emulator/diskconfig.h"
#include "emulator/wire.h"

namespace emulator {

class NandArray;

// What the production firmware makes of the table when it starts, for the
// disk's diagnostics.
struct MountCounts {
  uint32_t noBadBlockTable = 0;       // the table named in RAM (544/545) did not read
  uint32_t capacityOverReported = 0;  // user sectors (105) past what the good blocks hold
  uint32_t areasPastCapacity = 0;     // areas refused because they end past the user sectors
  uint32_t unknownReadOnlyMarks = 0;  // a data area's read-only byte (89 + i) neither 0 nor 8
};

// The disk the production firmware presents: one space of user sectors per
// disk, stored in the good blocks that the bad-block table on the flash lists,
// and up to four areas taken from the parameter table in controller RAM, each
// a view of that space from its start. Sectors live with their physical block
// (chip, block, sector within the block's user sectors), so an erase of a
// block takes exactly the user sectors stored there, and they outlive a new
// mapping as the flash would.
class LogicalDisk {
 public:
  static constexpr uint32_t kAreas = 4;
  static constexpr uint32_t kSector = 512;
  static constexpr uint8_t kNoArea = 0xFF;

  explicit LogicalDisk(const DiskConfig& config);

  // Production firmware started: mount the user space from the table in RAM
  // (ram 0.., table at 572) and the bad-block table it names on the flash.
  // First-family firmware has no such table: with zoneTables (its zone
  // tables are stored where the RAM table names them) it maps every block of
  // the chips in order, each of its pages holding the geometry's sectors.
  void Load(const uint8_t* ram, const NandArray& nand, bool zoneTables = false);
  // No firmware presents a disk (boot ROM, scan code).
  void Unload() { loaded_ = false; }
  bool Loaded() const { return loaded_; }
  // A block was erased: the user sectors stored in it are gone.
  void EraseBlock(uint32_t chip, uint32_t block);

  Sense Read(uint32_t lba, uint32_t count, uint8_t* dst);
  Sense Write(uint32_t lba, uint32_t count, const uint8_t* src, bool vendorWrite);
  Sense SetAreaStart(uint32_t area, uint32_t start);
  Sense Switch(uint32_t to, bool keep);
  Sense TestUnitReady();
  // GOOD when an area is presented; else why not (no medium, becoming ready).
  Sense Presented() const;
  bool Busy() const { return busyPolls_ > 0; }
  uint8_t Current() const { return current_; }
  uint32_t CurrentSectors() const { return current_ < kAreas ? areas_[current_].sectors : 0; }
  uint32_t Overruns() const { return overruns_; }
  const MountCounts& Counts() const { return counts_; }
  // Logical blocks (of SectorsPerBlock user sectors) that a transfer in the
  // current area spans.
  uint32_t BlocksSpanned(uint32_t lba, uint32_t count) const;

  uint32_t AreaSectors(uint32_t area) const { return area < kAreas ? areas_[area].sectors : 0; }
  // Writes area i as it reads now into a sparse image file in the disk's image
  // folder ("<name>-area<i>.img"; unwritten sectors are holes) and returns its
  // path; "" when the disk has no folder, the area is not there or the write fails.
  std::string ExportArea(uint32_t area) const;
  // Sectors stored now (written and not erased since), and the bytes the
  // store takes for them: data, chunk headers and indexes.
  uint64_t StoredSectors() const { return storedSectors_; }
  uint64_t StoreBytes() const;

 private:
  struct Area {
    uint32_t start = 0;
    uint32_t sectors = 0;   // 0 = not present
    bool readOnly = false;
  };
  // Written sectors are kept in chunks of kChunkSectors neighbouring sectors
  // of one block, each with a mask of the sectors written in it, so a disk
  // holds little more than the bytes written to it.
  static constexpr uint32_t kChunkSectors = 8;
  struct Chunk {
    uint32_t written = 0;  // bit i: sector i of the chunk written
    std::array<uint8_t, kChunkSectors * kSector> data;
  };
  // A block's chunks, by sector within the block / kChunkSectors.
  using Sectors = std::vector<std::unique_ptr<Chunk>>;
  // The stored sector at (home, at), nullptr when not written.
  const uint8_t* Find(uint64_t home, uint32_t at) const;

  bool MapFromTable(const uint8_t* ram, const NandArray& nand);
  uint64_t MappedBlocks() const { return inOrder_ ? uint64_t(chips_) * blocksPerChip_ : blocks_.size(); }
  // Physical block (chip << 32 | block) of user block L, and back.
  uint64_t BlockOf(uint64_t L) const;
  bool LogicalOf(uint64_t block, uint64_t* L) const;
  uint64_t Home(uint64_t userSector, uint32_t* inBlock) const;
  Sense CheckRange(uint32_t lba, uint32_t count) const;
  bool Fits(uint32_t start, uint32_t sectors) const;

  DiskConfig config_;
  std::array<Area, kAreas> areas_;
  bool loaded_ = false;
  bool refused_ = false;          // strict: the table does not hold the disk
  uint8_t current_ = kNoArea;
  uint32_t busyPolls_ = 0;
  uint32_t overruns_ = 0;
  MountCounts counts_;
  uint64_t capacity_ = 0;         // user sectors (table 105)
  uint32_t sectorsPerBlock_ = 1;  // user sectors of one block: usable pages x sectors per page
  // User blocks: every block in chip order (no table), or the table's good
  // blocks in that order (ascending, so a search finds a block's index).
  bool inOrder_ = false;
  uint32_t chips_ = 0, blocksPerChip_ = 0;
  std::vector<uint64_t> blocks_;
  std::unordered_map<uint64_t, Sectors> store_;  // by home: a physical block, or past the map
  uint64_t storedSectors_ = 0;
};

}  // namespace emulator
