/*
 * Stores the user sectors the production firmware presents, keyed by the physical block holding
 * them. Load maps user blocks from the flash's bad-block table or from every block in chip order,
 * then reads capacity and four areas from the RAM parameter table. Read and Write turn an area LBA
 * into a user sector, then a home block and offset through Home and BlockOf, keeping sectors in
 * lazily allocated chunks. Load must run before any transfer.
 */
#include "emulator/logicaldisk.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "emulator/nandarray.h"

namespace emulator {

namespace {

// Parameter table (RAM 572..) and geometry block (RAM 561..) fields the firmware reads.
constexpr uint32_t kTableAt = 572, kGeometryAt = 561;
// Offsets into the parameter table at RAM 572, read as t[offset]; per-area fields are indexed by
// area, four-byte BE at 57 and 73.
constexpr uint32_t kAreaType = 53, kAreaStart = 57, kAreaLast = 73, kAreaReadOnly = 89,
                   kAreaOrder = 93, kCapacity = 105, kPlaneMode = 152, kPageListLength = 187,
                   kTableChip = 544, kTablePage = 545, kEccMode = 552;
// Bad-block table image (little-endian fields).
constexpr uint32_t kImageBytes = 1960, kVersion = 0x20091201, kSystemWord = 540;
constexpr uint32_t kBitmapBytes = 2048;
constexpr uint8_t kCdAreaType = 0x58, kReadOnlyMark = 8;
// Bit 40 keeps these apart from physical homes chip << 32 | block while chips stay below 256.
constexpr uint64_t kPastMap = 1ull << 40;  // home of sectors past the mapped blocks

uint32_t Le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

LogicalDisk::LogicalDisk(const DiskConfig& config) : config_(config) {}

// The firmware finds the bad-block table where the RAM table says (chip 544,
// page 545), checks its version, and takes the good blocks from the per-chip
// bitmaps of the system pages named by its word 540, chip 0 first. Planes
// modes 1, 2 and 4 count block pairs.
bool LogicalDisk::MapFromTable(const uint8_t* ram, const NandArray& nand) {
  const uint8_t* t = ram + kTableAt;
  const uint32_t R = nand.PagesPerBlock();
  // Geometry byte 4 sets sectors per page, 0 meaning the chip's own; reads are capped at one
  // physical page.
  const uint32_t spp = ram[kGeometryAt + 4] ? ram[kGeometryAt + 4] : nand.SectorsPerPage();
  const uint32_t pageBytes = std::min(spp, nand.SectorsPerPage()) * 512;
  auto read = [&](uint32_t chip, uint32_t page, uint32_t len, uint8_t* out) {
    if (!nand.ValidPage(chip, page) || !nand.HasData(chip, page)) return false;
    // The table's ECC mode is tried first, then mode 1; modes outside 1..5 are skipped.
    for (uint8_t mode : {t[kEccMode], uint8_t(1)})
      if (mode >= 1 && mode <= 5 && nand.Read(chip, page, 0, out, len, mode, 0).Good()) return true;
    return false;
  };
  const uint32_t chip = t[kTableChip], page = Le32(t + kTablePage);
  std::vector<uint8_t> image(kImageBytes, 0xFF);
  if (!read(chip, page, std::min(kImageBytes, pageBytes), image.data())) return false;
  // n usable pages are listed from byte 6 as offsets within a block; n must be 1..256 and at most
  // the physical pages per block.
  const uint32_t n = uint32_t(image[4]) | uint32_t(image[5]) << 8;
  if (Le32(image.data()) != kVersion || n == 0 || n > 256 || n > R) return false;
  const uint8_t* list = image.data() + 6;
  // An image longer than a page goes on over the next listed pages of its block.
  const uint32_t at = uint32_t(std::find(list, list + n, uint8_t(page % R)) - list);
  const uint32_t first = page - page % R;
  for (uint32_t done = pageBytes, i = 1; done < kImageBytes; done += pageBytes, ++i)
    if (at + i >= n ||
        !read(chip, first + list[at + i], std::min(kImageBytes - done, pageBytes), image.data() + done))
      return false;

  const uint32_t word = Le32(image.data() + kSystemWord);
  // The top byte is the system chip; the low 24 bits count listed pages, so 130 with n 64 and R
  // 128 gives block 2, page 256.
  const uint32_t systemChip = word >> 24, systemFirst = (word & 0xFFFFFF) / n * R;
  const bool pairs = t[kPlaneMode] == 1 || t[kPlaneMode] == 2 || t[kPlaneMode] == 4;
  const uint32_t units = pairs ? nand.Blocks() / 2 : nand.Blocks();
  std::vector<uint64_t> good;
  for (uint32_t d = 0; d < nand.Chips(); ++d) {
    std::vector<uint8_t> bitmap(kBitmapBytes, 0);
    // Chip d's bitmap is on listed page 1 + d; bitmap bytes past one page stay 0, marking their
    // units bad.
    if (1 + d >= n ||
        !read(systemChip, systemFirst + list[1 + d], std::min(kBitmapBytes, pageBytes), bitmap.data()))
      return false;
    for (uint32_t u = 0; u < units && u / 8 < kBitmapBytes; ++u) {
      // A set bit is a good unit; pair modes make unit u blocks 2u and 2u + 1. Ascending loops
      // keep good sorted for LogicalOf.
      if (!(bitmap[u / 8] >> (u % 8) & 1)) continue;
      if (pairs) {
        good.push_back(uint64_t(d) << 32 | 2 * u);
        good.push_back(uint64_t(d) << 32 | (2 * u + 1));
      } else {
        good.push_back(uint64_t(d) << 32 | u);
      }
    }
  }
  blocks_ = std::move(good);
  // Only the n listed pages of a block hold user sectors.
  sectorsPerBlock_ = n * spp;
  return true;
}

void LogicalDisk::Load(const uint8_t* ram, const NandArray& nand, bool zoneTables) {
  const uint8_t* t = ram + kTableAt;
  blocks_.clear();
  blocks_.shrink_to_fit();
  const bool mapped = MapFromTable(ram, nand);
  // Zone-table firmware maps all blocks with all pages and is neither counted nor refused for the
  // missing table.
  if (!mapped && zoneTables) {
    const uint32_t spp = ram[kGeometryAt + 4] ? ram[kGeometryAt + 4] : nand.SectorsPerPage();
    sectorsPerBlock_ = nand.PagesPerBlock() * spp;
    inOrder_ = true;
    refused_ = false;
  } else if (!mapped) {
    // No table: every block in chip order, each with the usable pages the
    // RAM table names.
    ++counts_.noBadBlockTable;
    const uint32_t n = t[kPageListLength] ? t[kPageListLength] : nand.PagesPerBlock();
    const uint32_t spp = ram[kGeometryAt + 4] ? ram[kGeometryAt + 4] : nand.SectorsPerPage();
    sectorsPerBlock_ = n * spp;
    inOrder_ = true;
    refused_ = config_.strictProtocol;
  } else {
    inOrder_ = false;
    refused_ = false;
  }
  chips_ = nand.Chips();
  blocksPerChip_ = nand.Blocks();

  capacity_ = LoadBe32(t + kCapacity);
  // Taken after chips_ and blocksPerChip_ are set, which the in-order count uses.
  if (capacity_ > MappedBlocks() * sectorsPerBlock_) {
    ++counts_.capacityOverReported;
    refused_ = refused_ || config_.strictProtocol;
  }
  for (uint32_t i = 0; i < kAreas; ++i) {
    Area& a = areas_[i];
    const uint32_t last = LoadBe32(t + kAreaLast + 4 * i);
    a = Area{};
    a.start = LoadBe32(t + kAreaStart + 4 * i);
    // An all-ones last sector means the area is absent, keeping its start but 0 sectors.
    if (last == 0xFFFFFFFFu) continue;
    // The firmware knows one read-only mark, 8; a CD-ROM area is read-only
    // whatever its byte holds.
    const uint8_t mark = t[kAreaReadOnly + i];
    if (t[kAreaType + i] == kCdAreaType) {
      a.readOnly = true;
    } else if (mark == kReadOnlyMark) {
      a.readOnly = true;
    } else if (mark != 0) {
      ++counts_.unknownReadOnlyMarks;
      refused_ = refused_ || config_.strictProtocol;
    }
    // The area spans last + 1 sectors from its start: start 1000 with last 999 needs capacity
    // 2000.
    if (!Fits(a.start, last + 1)) {
      ++counts_.areasPastCapacity;  // the firmware does not present it
      continue;
    }
    a.sectors = last + 1;
  }
  const uint8_t first = t[kAreaOrder];
  // Byte 93 picks the first presented area; an absent or out-of-range one leaves none, so
  // Presented reports no medium.
  current_ = first < kAreas && areas_[first].sectors ? first : kNoArea;
  busyPolls_ = 0;
  loaded_ = true;
}

bool LogicalDisk::Fits(uint32_t start, uint32_t sectors) const {
  // Zero sectors never fit; widening keeps the sum from wrapping.
  return sectors && uint64_t(start) + sectors <= capacity_;
}

void LogicalDisk::EraseBlock(uint32_t chip, uint32_t block) {
  auto it = store_.find(uint64_t(chip) << 32 | block);
  if (it == store_.end()) return;
  for (const auto& chunk : it->second)
    if (chunk) storedSectors_ -= uint32_t(std::popcount(chunk->written));
  store_.erase(it);
}

const uint8_t* LogicalDisk::Find(uint64_t home, uint32_t at) const {
  auto block = store_.find(home);
  if (block == store_.end() || at / kChunkSectors >= block->second.size()) return nullptr;
  const Chunk* chunk = block->second[at / kChunkSectors].get();
  const uint32_t i = at % kChunkSectors;
  return chunk && (chunk->written >> i & 1) ? chunk->data.data() + size_t(i) * kSector : nullptr;
}

uint64_t LogicalDisk::StoreBytes() const {
  // An estimate: bucket array, one node per block, each vector's capacity and every allocated
  // chunk.
  uint64_t bytes = store_.bucket_count() * sizeof(void*);
  for (const auto& [home, chunks] : store_) {
    bytes += sizeof(std::pair<const uint64_t, Sectors>) + 2 * sizeof(void*);  // the map's node
    bytes += chunks.capacity() * sizeof(chunks[0]);
    for (const auto& chunk : chunks)
      if (chunk) bytes += sizeof(Chunk);
  }
  return bytes;
}

uint64_t LogicalDisk::BlockOf(uint64_t L) const {
  // Sectors past the map keep a home instead of being lost; an empty map sends every L here, so
  // blocksPerChip_ 0 is never divided by. In order, 1024 blocks per chip send L 1500 to chip 1,
  // block 476.
  if (L >= MappedBlocks()) return kPastMap | L;
  return inOrder_ ? (L / blocksPerChip_) << 32 | L % blocksPerChip_ : blocks_[L];
}

bool LogicalDisk::LogicalOf(uint64_t block, uint64_t* L) const {
  if (block & kPastMap) {
    *L = block & (kPastMap - 1);
    return true;
  }
  if (inOrder_) {
    *L = (block >> 32) * blocksPerChip_ + (block & 0xFFFFFFFFu);
    return true;
  }
  auto it = std::lower_bound(blocks_.begin(), blocks_.end(), block);
  *L = uint64_t(it - blocks_.begin());
  // False for a block the table's map does not use; L is then not meaningful.
  return it != blocks_.end() && *it == block;
}

uint64_t LogicalDisk::Home(uint64_t userSector, uint32_t* inBlock) const {
  *inBlock = uint32_t(userSector % sectorsPerBlock_);
  return BlockOf(userSector / sectorsPerBlock_);
}

uint32_t LogicalDisk::BlocksSpanned(uint32_t lba, uint32_t count) const {
  if (!count || current_ >= kAreas) return 0;
  const uint64_t x = uint64_t(areas_[current_].start) + lba;
  // Counts block boundaries crossed: with 256 sectors per block, start 0, LBA 250 and 10 sectors
  // give 1 - 0 + 1 = 2 blocks.
  return uint32_t((x + count - 1) / sectorsPerBlock_ - x / sectorsPerBlock_ + 1);
}

Sense LogicalDisk::Presented() const {
  // No medium outranks becoming ready.
  if (!loaded_ || refused_ || current_ >= kAreas) return sense::kNoMedium;
  if (busyPolls_) return sense::kBecomingReady;
  return sense::kGood;
}

Sense LogicalDisk::CheckRange(uint32_t lba, uint32_t count) const {
  Sense s = Presented();
  if (!s.Good()) return s;
  // Widened so lba + count cannot wrap.
  if (uint64_t(lba) + count > areas_[current_].sectors) return sense::kLbaOutOfRange;
  return sense::kGood;
}

Sense LogicalDisk::Read(uint32_t lba, uint32_t count, uint8_t* dst) {
  Sense s = CheckRange(lba, count);
  if (!s.Good()) return s;
  const Area& a = areas_[current_];
  for (uint32_t k = 0; k < count; ++k) {
    uint8_t* out = dst + size_t(k) * kSector;
    uint32_t at;
    const uint64_t home = Home(uint64_t(a.start) + lba + k, &at);
    if (const uint8_t* stored = Find(home, at)) std::memcpy(out, stored, kSector);
    else std::memset(out, config_.unwrittenByte, kSector);
  }
  return sense::kGood;
}

Sense LogicalDisk::Write(uint32_t lba, uint32_t count, const uint8_t* src, bool vendorWrite) {
  // A write that starts in the area and runs past its end is a bad length;
  // only a disk set to clip keeps what fits.
  bool clipped = false;
  // A start at or past the end is not clipped and fails whole in CheckRange.
  if (Presented().Good() && config_.clipLogicalOverruns && lba < areas_[current_].sectors &&
      uint64_t(lba) + count > areas_[current_].sectors) {
    clipped = true;
    count = areas_[current_].sectors - lba;
  }
  Sense s = CheckRange(lba, count);
  if (!s.Good()) return s;
  const Area& a = areas_[current_];
  if (a.readOnly && !vendorWrite) return sense::kWriteProtected;
  // Counted only once the write goes ahead; vendor writes pass read-only areas.
  overruns_ += clipped;
  for (uint32_t k = 0; k < count; ++k) {
    uint32_t at;
    const uint64_t home = Home(uint64_t(a.start) + lba + k, &at);
    Sectors& chunks = store_[home];
    const uint32_t c = at / kChunkSectors, i = at % kChunkSectors;
    if (c >= chunks.size()) chunks.resize(c + 1);
    if (!chunks[c]) chunks[c] = std::make_unique<Chunk>();
    Chunk& chunk = *chunks[c];
    // Rewrites keep the count; unwritten chunk bytes are never read, as Find checks the mask.
    storedSectors_ += !(chunk.written >> i & 1);
    chunk.written |= 1u << i;
    std::memcpy(chunk.data.data() + size_t(i) * kSector, src + size_t(k) * kSector, kSector);
  }
  return sense::kGood;
}

Sense LogicalDisk::SetAreaStart(uint32_t area, uint32_t start) {
  if (!loaded_ || refused_) return sense::kNoMedium;
  // The area must exist and still fit capacity from its new start.
  if (area >= kAreas || !areas_[area].sectors || !Fits(start, areas_[area].sectors))
    return sense::kInvalidField;
  areas_[area].start = start;
  return sense::kGood;
}

Sense LogicalDisk::Switch(uint32_t to, bool keep) {
  if (!loaded_ || refused_) return sense::kNoMedium;
  if (to >= kAreas || !areas_[to].sectors) return sense::kInvalidField;
  current_ = uint8_t(to);
  // A keep switch changes the medium under the OS, which polls until it is ready again.
  busyPolls_ = keep ? config_.keepSwitchBusyPolls : 0;
  return sense::kGood;
}

Sense LogicalDisk::TestUnitReady() {
  // keepSwitchBusyPolls polls answer becoming ready before one answers good.
  if (busyPolls_) {
    --busyPolls_;
    return sense::kBecomingReady;
  }
  return sense::kGood;
}

std::string LogicalDisk::ExportArea(uint32_t area) const {
  if (config_.imageFolder.empty() || area >= kAreas || !areas_[area].sectors) return {};
  const Area& a = areas_[area];
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(config_.imageFolder, ec);
  const std::string name = config_.name.empty() ? "disk" : config_.name;
  const std::string path =
      (fs::path(config_.imageFolder) / (name + "-area" + std::to_string(area) + ".img")).string();
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (const auto& [home, chunks] : store_) {
    uint64_t L;
    // Past-map homes map straight back to their L.
    if (!LogicalOf(home, &L)) continue;  // a block the current map does not use
    for (uint32_t c = 0; c < chunks.size(); ++c) {
      if (!chunks[c]) continue;
      for (uint32_t i = 0; i < kChunkSectors; ++i) {
        const uint32_t at = c * kChunkSectors + i;
        // A sector at or past the block's user sectors (kept from a mapping
        // with larger blocks) is not where the current map reads.
        if (!(chunks[c]->written >> i & 1) || at >= sectorsPerBlock_) continue;
        const uint64_t x = L * sectorsPerBlock_ + at;
        if (x < a.start || x >= uint64_t(a.start) + a.sectors) continue;
        // Sectors never written are skipped by the seek and left as gaps.
        out.seekp(std::streamoff((x - a.start) * kSector));
        out.write(reinterpret_cast<const char*>(chunks[c]->data.data() + size_t(i) * kSector), kSector);
      }
    }
  }
  out.close();
  // Gives the file the area's full length even if its last sectors are unwritten; the path returns
  // only if write and resize succeeded.
  fs::resize_file(path, uint64_t(a.sectors) * kSector, ec);
  return out && !ec ? path : std::string();
}

}  // namespace emulator
