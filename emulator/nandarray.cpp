/*
 * Simulates the flash array of one emulated disk. A sparse map from (chip, block) to Block state
 * holds programmed pages, per-page flags and disturb counts; any untouched content is produced on
 * demand by Synthesize, and error counts are derived from hashes. Program and TestProgram write
 * state and Erase resets a block. Read first checks that every programmed sector in the transfer
 * was written under the read's ECC mode, then sums bit errors per ECC unit through UnitErrors and
 * SectorErrors, and only then copies bytes through ReadRaw. Each random-looking decision goes
 * through Hash of the seed, the position and a salt, so a given seed and position give the same
 * bad-block and base-error decisions on every run.
 */
#include "emulator/nandarray.h"

#include <algorithm>
#include <cstring>

namespace emulator {

namespace {

// Adds a constant, then applies two xor-shift-multiply rounds and a final xor-shift, so inputs
// that differ in one bit give unrelated outputs. Synthesize also chains it to fill pattern pages
// eight bytes at a time.
uint64_t Mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Marker columns rules whose good blocks read 0x00 instead of 0xFF.
bool GoodMarkerIsZero(uint32_t gType) {
  switch (gType) {
    case 0: case 1: case 2: case 3: case 4: case 5: case 9: case 10: case 11: case 13:
      return false;
    // Every type not listed above, including unknown values, takes the 0x00 good marker.
    default:
      return true;
  }
}

// Each salt gives one kind of decision its own hash stream, so the factory-bad, grown-bad, disturb
// and other draws for the same chip and block come from separate streams.
enum Salt : uint64_t {
  kFactory = 1, kGrown, kWeak, kBadSector, kBase, kPaired, kPattern, kNeighbour, kProgramDisturb,
  kJitter
};

}  // namespace

// Every geometry count is raised to at least 1, so later division and modulo by pagesPerBlock_ or
// spp_ never divide by zero. A sector takes the larger of kStride and 512 plus its spare bytes: 16
// spare bytes give 556, so 8 sectors give 4448 raw bytes. lastMarkerPage_ takes factoryLastPage
// only when it is non-zero and inside the block: with 128 pages, 95 stays 95 while 0 or 200
// becomes 127. Ascending page order applies only to MLC parts.
NandArray::NandArray(const DiskConfig& c)
    : chips_(std::max(1u, c.chips)),
      blocks_(std::max(1u, c.blocksPerChip)),
      pagesPerBlock_(std::max(1u, c.pagesPerBlock)),
      spp_(std::max(1u, c.sectorsPerPage)),
      rawPageBytes_(spp_ * std::max(kStride, 512 + c.spareBytesPerSector)),
      gType_(c.gType),
      seed_(c.seed),
      programsPerPage_(std::max(1u, c.programsPerPage)),
      cellGroup_(c.cellGroup),
      lastMarkerPage_(c.factoryLastPage && c.factoryLastPage < pagesPerBlock_ ? c.factoryLastPage
                                                                             : pagesPerBlock_ - 1),
      controllerType_(c.controllerType),
      ascending_(c.Mlc() && c.ascendingPageOrder),
      errors_(c.errors) {}

// Mode 1 corrects 4 bits per unit and modes 3 and 5 correct 15. Every other mode value, including
// 0, 2 and 4, corrects 8.
uint32_t NandArray::EccStrength(uint8_t mode) {
  switch (mode) {
    case 1: return 4;
    case 3: case 5: return 15;
    default: return 8;
  }
}

// Controller types 1 and 2 always decode single 512-byte sectors. Other types decode two-sector
// units for modes 4 and above when the page has at least two sectors, and Read judges each such
// unit by the sum over both halves.
uint32_t NandArray::UnitSectors(uint8_t mode) const {
  const bool firstModel = controllerType_ == 1 || controllerType_ == 2;
  return (!firstModel && mode >= 4 && spp_ >= 2) ? 2 : 1;
}

// Only types 9 and 10 use the narrow stride, and only at columns that are multiples of 528 but not
// of 556. Column 1056 gives 528 (sector 2), while columns 0 and 1112 stay on 556. Any other column
// returns kStride, and callers then reject columns not aligned to it.
uint32_t NandArray::StrideAt(uint32_t column) const {
  const bool narrowType = controllerType_ == 9 || controllerType_ == 10;
  return narrowType && column % kStride != 0 && column % kNarrowStride == 0 ? kNarrowStride : kStride;
}

// Starts from the seed with the salt shifted into the top byte, then folds in a, b and c one at a
// time through Mix. Changing any argument changes the whole result, while equal arguments give
// equal results.
uint64_t NandArray::Hash(uint64_t a, uint64_t b, uint64_t c, uint64_t salt) const {
  return Mix(Mix(Mix(Mix(uint64_t(seed_) ^ salt << 56) ^ a) ^ b) ^ c);
}

// Lists hold chip << 24 | block, so chip 1 block 250 is 16777466, and a plain block number in a
// list means chip 0.
bool NandArray::Listed(const std::vector<uint32_t>& list, uint32_t chip, uint32_t block) const {
  const uint32_t k = chip << 24 | block;
  return std::find(list.begin(), list.end(), k) != list.end();
}

// An explicit list entry wins. Otherwise a block is bad when its kFactory hash modulo 1000 falls
// below the permille, so 5 marks about 5 blocks in 1000, and 0 skips the hash entirely.
bool NandArray::FactoryBad(uint32_t chip, uint32_t block) const {
  if (Listed(errors_.factoryBadBlocks, chip, block)) return true;
  return errors_.factoryBadPermille && Hash(chip, block, 0, kFactory) % 1000 < errors_.factoryBadPermille;
}

// Besides the list and its own kGrown draw, a block that Erase marked worn counts as grown bad, so
// it fails every later erase and program.
bool NandArray::GrownBad(uint32_t chip, uint32_t block) const {
  if (Listed(errors_.grownBadBlocks, chip, block)) return true;
  if (const Block* b = Find(chip, block); b && b->worn) return true;
  return errors_.grownBadPermille && Hash(chip, block, 0, kGrown) % 1000 < errors_.grownBadPermille;
}

bool NandArray::UpperPage(uint32_t page) const {
  // Cell groups 2 and 5 pair page 4k with 4k + 2 and 4k + 1 with 4k + 3; the
  // others pair 2k with 2k + 1.
  if (cellGroup_ == 2 || cellGroup_ == 5) return page % 4 >= 2;
  return page & 1;
}

// A bad block makes every sector uncorrectable. A placed entry overrides the generated profile,
// and a count of 255 or more reads as uncorrectable. Otherwise weak sector positions and a
// kBadSector draw give uncorrectable sectors, and the base count lies between the two configured
// bounds. A weak page replaces that count with weakPageErrors plus 0..23, and an upper page of a
// pair adds pairedPageExtra plus 0..3. Disturb counts are added on top of either source.
uint32_t NandArray::SectorErrors(uint32_t chip, uint32_t block, uint32_t page, uint32_t sector) const {
  if (FactoryBad(chip, block) || GrownBad(chip, block)) return kUncorrectable;
  uint32_t e;
  const auto placed = std::find_if(errors_.placed.begin(), errors_.placed.end(), [&](const PlacedErrors& p) {
    return p.chip == chip && p.block == block && p.page == page && p.sector == sector;
  });
  // pos packs the page above the sector bits, so each sector position gets its own draw.
  const uint64_t pos = uint64_t(page) << 8 | sector;
  if (placed != errors_.placed.end()) {
    if (placed->count >= kUncorrectable) return kUncorrectable;
    e = placed->count;
  } else {
    if (std::find(errors_.weakSectorPositions.begin(), errors_.weakSectorPositions.end(), sector) !=
        errors_.weakSectorPositions.end())
      return kUncorrectable;
    if (errors_.badSectorPermille && Hash(chip, block, pos, kBadSector) % 1000 < errors_.badSectorPermille)
      return kUncorrectable;
    // With min 2 and max 5, the count is 2 plus a draw modulo 4, giving 2..5. If min exceeds max,
    // least is max and the range holds one value, so every sector gets max errors.
    const uint32_t least = std::min(errors_.baseErrorsMin, errors_.baseErrorsMax);
    e = least + uint32_t(Hash(chip, block, pos, kBase) % (errors_.baseErrorsMax - least + 1));
    // The weak-page decision hashes page rather than pos, so all sectors of a page turn weak
    // together.
    if (errors_.weakPagePermille && Hash(chip, block, page, kWeak) % 1000 < errors_.weakPagePermille)
      e = errors_.weakPageErrors + uint32_t(Hash(chip, block, pos, kWeak) % 24);
    if (errors_.pairedPageWeakness && UpperPage(page))
      e += errors_.pairedPageExtra + uint32_t(Hash(chip, block, pos, kPaired) % 4);
  }
  if (const Block* b = Find(chip, block)) {
    e += b->neighbourDisturb;
    if (page < b->disturb.size()) e += b->disturb[page];
  }
  // The cap at 0xFE keeps a large correctable count from being taken for kUncorrectable (0xFF).
  return std::min<uint32_t>(e, 0xFE);
}

// Walks the unit's sectors, stopping at spp_ when the unit runs past the page, and skips sectors
// whose bit in usedMask is clear. Jitter receives the chip-wide page number block * pagesPerBlock_
// + page. Example: sectors with 3 and 6 errors and no jitter sum to 9.
uint32_t NandArray::UnitErrors(uint32_t chip, uint32_t block, uint32_t page, uint32_t firstSector,
                               uint32_t sectors, uint32_t usedMask, const uint64_t* draw) const {
  uint32_t sum = 0;
  bool any = false;
  for (uint32_t s = firstSector; s < firstSector + sectors && s < spp_; ++s) {
    if (!(usedMask >> s & 1)) continue;
    any = true;
    const uint32_t e = SectorErrors(chip, block, page, s);
    if (e == kUncorrectable) return kUncorrectable;
    sum += e + (draw ? Jitter(chip, block * pagesPerBlock_ + page, s, *draw) : 0);
  }
  return any ? std::min<uint32_t>(sum, 0xFE) : kUncorrectable;
}

// Draws 0..readJitter for one sector and read number, so readJitter 2 gives 0, 1 or 2. Another
// draw number can give another value, while repeating a draw number repeats the value.
uint32_t NandArray::Jitter(uint32_t chip, uint32_t page, uint32_t sector, uint64_t draw) const {
  if (!errors_.readJitter) return 0;
  return uint32_t(Hash(chip, uint64_t(page) << 8 | sector, draw, kJitter) % (errors_.readJitter + 1));
}

// Whether a block is disturb-prone depends only on its chip and block, so the same blocks are
// affected by every program. On such a block each page below the programmed one gains
// programDisturbErrors. Each count is held at 200 so the uint8_t cannot wrap, and the per-page
// vector is allocated on the first disturb only.
void NandArray::ProgramDisturb(Block& b, uint32_t chip, uint32_t block, uint32_t page) {
  if (!errors_.programDisturbPermille ||
      Hash(chip, block, 0, kProgramDisturb) % 1000 >= errors_.programDisturbPermille)
    return;
  if (b.disturb.empty()) b.disturb.assign(pagesPerBlock_, 0);
  for (uint32_t q = 0; q < page; ++q)
    b.disturb[q] = uint8_t(std::min<uint32_t>(200, b.disturb[q] + errors_.programDisturbErrors));
}

// highestProgrammed starts at -1, so no page is out of order in a fresh or freshly erased block.
// Parts without ascending order never report a page out of order.
bool NandArray::OutOfOrder(const Block& b, uint32_t page) const {
  return ascending_ && int32_t(page) < b.highestProgrammed;
}

// Creates the block's state on first use and sizes flags to one entry per page, so callers may
// index flags[page] for any page below pagesPerBlock_.
NandArray::Block& NandArray::Touch(uint32_t chip, uint32_t block) {
  Block& b = blockState_[Key(chip, block)];
  if (b.flags.empty()) b.flags.assign(pagesPerBlock_, 0);
  return b;
}

// Returns null for a block never touched. Read-side code then treats the block as factory content
// without creating state.
const NandArray::Block* NandArray::Find(uint32_t chip, uint32_t block) const {
  auto it = blockState_.find(Key(chip, block));
  return it == blockState_.end() ? nullptr : &it->second;
}

// A wear-out entry limits successful erases: with a limit of 3 the first three succeed, and the
// fourth sets worn and fails with the content left in place. A good erase clears pages, flags,
// order tracking and disturb, and sets erased so Synthesize stops writing factory markers.
bool NandArray::Erase(uint32_t chip, uint32_t block) {
  if (FactoryBad(chip, block) || GrownBad(chip, block)) return false;
  Block& b = Touch(chip, block);
  const auto limit = std::find_if(errors_.wearOut.begin(), errors_.wearOut.end(),
                                  [&](const WearLimit& w) { return w.chip == chip && w.block == block; });
  if (limit != errors_.wearOut.end() && b.erases >= limit->erases) {
    b.worn = true;
    return false;
  }
  ++b.erases;
  b.erased = true;
  b.programFailed = false;
  b.highestProgrammed = -1;
  std::fill(b.flags.begin(), b.flags.end(), 0);
  b.pages.clear();
  b.neighbourDisturb = 0;
  b.disturb.clear();
  ++erases_;
  // The lower neighbour's susceptibility is fixed by its own kNeighbour draw, so each erase of
  // block n may add neighbourDisturbErrors to block n - 1. Block 0 has no lower neighbour.
  if (block > 0 && errors_.neighbourDisturbPermille &&
      Hash(chip, block - 1, 0, kNeighbour) % 1000 < errors_.neighbourDisturbPermille) {
    auto it = blockState_.find(Key(chip, block - 1));
    // Only content already there is disturbed.
    if (it != blockState_.end() &&
        (!it->second.pages.empty() ||
         std::any_of(it->second.flags.begin(), it->second.flags.end(), [](uint8_t f) { return f; })))
      it->second.neighbourDisturb += errors_.neighbourDisturbErrors;
  }
  return true;
}

// Marks the page tested and patterned, so Synthesize produces the test pattern for it. Seed and
// mode are kept per block, so the last test program's seed and mode apply to every patterned page
// of the block. A failure is not returned but latched in programFailed until the next erase, and
// the page is marked even then. page must be below pagesPerBlock_.
void NandArray::TestProgram(uint32_t chip, uint32_t block, uint32_t page, uint32_t seed, uint8_t mode) {
  Block& b = Touch(chip, block);
  if (b.pages.count(page) || (b.flags[page] & kPatterned) || OutOfOrder(b, page) ||
      FactoryBad(chip, block) || GrownBad(chip, block))
    b.programFailed = true;  // programmed twice, out of order or a bad block: the result reads as failed
  b.flags[page] |= kTested | kPatterned;
  b.testSeed = seed;
  b.testMode = mode;
  b.highestProgrammed = std::max(b.highestProgrammed, int32_t(page));
  ProgramDisturb(b, chip, block, page);
}

// Only marks the page tested, creating block state when none exists.
void NandArray::TestRead(uint32_t chip, uint32_t block, uint32_t page) {
  Touch(chip, block).flags[page] |= kTested;
}

bool NandArray::Tested(uint32_t chip, uint32_t block, uint32_t page) const {
  const Block* b = Find(chip, block);
  return b && page < b->flags.size() && (b->flags[page] & kTested);
}

bool NandArray::ProgramFailed(uint32_t chip, uint32_t block) const {
  const Block* b = Find(chip, block);
  return b && b->programFailed;
}

// Takes a chip-wide page number and splits it into block and page within the block. Only pages
// holding data from Program count; patterned pages do not.
bool NandArray::HasData(uint32_t chip, uint32_t page) const {
  const Block* b = Find(chip, page / pagesPerBlock_);
  return b && b->pages.count(page % pagesPerBlock_);
}

// Starts from all 0xFF. A patterned page fills its spp_ * 512 data bytes, 8 per Mix step, from a
// hash of the chip-wide page and the test seed, then returns with the spare left at 0xFF.
// Otherwise a bad block gets 0x00 at each sector start and an erased block stops there. Only pages
// 0, 1 and lastMarkerPage_ get the factory marker, in every byte from spp_ * 512 to the page end.
void NandArray::Synthesize(uint32_t chip, uint32_t block, uint32_t page, uint8_t* raw) const {
  std::memset(raw, 0xFF, rawPageBytes_);
  const Block* b = Find(chip, block);
  const bool bad = FactoryBad(chip, block) || GrownBad(chip, block);
  if (b && (b->flags[page] & kPatterned)) {
    uint64_t x = Hash(chip, uint64_t(block) * pagesPerBlock_ + page, b->testSeed, kPattern);
    for (uint32_t i = 0; i < spp_ * 512; i += 8) {
      x = Mix(x);
      std::memcpy(raw + i, &x, 8);
    }
    return;
  }
  if (bad) {
    // A block that will not erase keeps stuck bits at the start of every sector.
    for (uint32_t s = 0; s < spp_; ++s) raw[s * kStride] = 0x00;
  }
  if (b && b->erased) return;
  // Factory content: marker bytes on the first, second and last pages.
  if (page != 0 && page != 1 && page != lastMarkerPage_) return;
  const bool factoryBad = FactoryBad(chip, block);
  const uint8_t good = GoodMarkerIsZero(gType_) ? 0x00 : 0xFF;
  const uint8_t mark = factoryBad ? uint8_t(~good) : good;
  std::memset(raw + spp_ * 512, mark, rawPageBytes_ - spp_ * 512);
  // A factory-bad block also carries the inverted marker at byte 0, and at byte 4096 on longer
  // pages. 4 sectors at 556 bytes (2224) get only byte 0, while 8 sectors (4448) get both.
  if (factoryBad) {
    raw[0] = mark;
    if (4096 < rawPageBytes_) raw[4096] = mark;
  }
}

// The bounds check compares len with the room left after column, so column + len cannot overflow.
// len is rounded up to whole sectors (600 bytes is 2), and the column must lie on a stride
// boundary with every sector inside the page.
Sense NandArray::Program(uint32_t chip, uint32_t page, uint32_t column, const uint8_t* src,
                         uint32_t len, uint8_t mode) {
  if (!ValidPage(chip, page) || len == 0 || column > rawPageBytes_ || len > rawPageBytes_ - column)
    return sense::kInvalidField;
  const uint32_t stride = StrideAt(column);
  const uint32_t first = column / stride, sectors = (len + 511) / 512;
  // A transfer starts at a sector of the controller's layout and ends in the page.
  if (column % stride || first + sectors > spp_) return sense::kInvalidField;
  const uint32_t block = page / pagesPerBlock_, p = page % pagesPerBlock_;
  if (FactoryBad(chip, block) || GrownBad(chip, block)) return sense::kProgramFail;
  Block& b = Touch(chip, block);
  // A page holding a test pattern, or lying below a higher programmed page, cannot take host data.
  if ((b.flags[p] & kPatterned) || OutOfOrder(b, p)) return sense::kProgramFail;
  auto it = b.pages.find(p);
  // The first program of a page copies its synthesized content, so bytes outside the written range
  // keep factory markers or 0xFF.
  if (it == b.pages.end()) {
    Page fresh;
    fresh.raw.resize(rawPageBytes_);
    Synthesize(chip, block, p, fresh.raw.data());
    it = b.pages.emplace(p, std::move(fresh)).first;
  }
  Page& pg = it->second;
  const uint32_t end = column + len;
  // Ranges are half-open, so [0, 556) and [556, 1112) do not overlap.
  for (const Range& r : pg.ranges)
    if (column < r.end && r.begin < end) return sense::kProgramFail;  // program once between erases
  // A page accepts at most programsPerPage_ disjoint partial programs between erases.
  if (pg.programs >= programsPerPage_) return sense::kProgramFail;
  std::memcpy(pg.raw.data() + column, src, len);
  pg.ranges.push_back({column, end, first, sectors, mode});
  ++pg.programs;
  b.flags[p] |= kTested;
  b.highestProgrammed = std::max(b.highestProgrammed, int32_t(p));
  // Only the first program of a page disturbs the pages below it; later partial programs add
  // nothing.
  if (pg.programs == 1) ProgramDisturb(b, chip, block, p);
  return sense::kGood;
}

// Runs no range or ECC checks: a stored page is copied directly, and any other page is synthesized
// into a temporary buffer first. column + len must lie within rawPageBytes_.
void NandArray::ReadRaw(uint32_t chip, uint32_t page, uint32_t column, uint8_t* dst,
                        uint32_t len) const {
  const uint32_t block = page / pagesPerBlock_, p = page % pagesPerBlock_;
  const Block* b = Find(chip, block);
  if (b) {
    auto it = b->pages.find(p);
    if (it != b->pages.end()) {
      std::memcpy(dst, it->second.raw.data() + column, len);
      return;
    }
  }
  std::vector<uint8_t> raw(rawPageBytes_);
  Synthesize(chip, block, p, raw.data());
  std::memcpy(dst, raw.data() + column, len);
}

// Uses the same bounds as Program, except that len 0 is allowed: it covers no sectors and, after
// the checks, copies nothing.
Sense NandArray::Read(uint32_t chip, uint32_t page, uint32_t column, uint8_t* dst, uint32_t len,
                      uint8_t mode, uint64_t draw) const {
  if (!ValidPage(chip, page) || column > rawPageBytes_ || len > rawPageBytes_ - column)
    return sense::kInvalidField;
  const uint32_t stride = StrideAt(column);
  const uint32_t first = column / stride, sectors = (len + 511) / 512;
  if (column % stride || (len && first + sectors > spp_)) return sense::kInvalidField;
  const uint32_t block = page / pagesPerBlock_, p = page % pagesPerBlock_;
  const Block* b = Find(chip, block);
  const Page* pg = nullptr;
  if (b) {
    auto it = b->pages.find(p);
    if (it != b->pages.end()) pg = &it->second;
  }
  // A patterned page counts as programmed in every sector, under the block's test mode.
  const bool patterned = b && (b->flags[p] & kPatterned);
  // Sector positions that hold programmed data decode under the mode they were
  // written with; erased ones read 0xFF without a decode.
  std::vector<bool> check(spp_, false);
  for (uint32_t s = first; s < first + sectors; ++s) {
    bool programmed = false;
    uint8_t written = 0;
    if (patterned) {
      programmed = true;
      written = b->testMode;
    } else if (pg) {
      for (const Range& r : pg->ranges) {
        if (s < r.firstSector || s >= r.firstSector + r.sectors) continue;
        // When two ranges over one sector were written under different modes, no read mode can
        // decode that sector.
        if (programmed && r.mode != written) return sense::kUncorrectable;
        programmed = true;
        written = r.mode;
      }
    }
    if (!programmed) continue;
    // Any programmed sector written under another mode fails the whole read. Unwritten sectors
    // stay false in check and are not decoded.
    if (written != mode) return sense::kUncorrectable;
    check[s] = true;
  }
  const uint32_t unit = UnitSectors(mode), strength = EccStrength(mode);
  // Each ECC unit holding a checked sector is judged as a whole, including its sectors outside the
  // transfer: with two-sector units, reading sector 3 alone checks sectors 2 and 3 together. With
  // strength 8, errors of 3 and 6 sum to 9 and the read fails.
  for (uint32_t u = 0; u * unit < spp_; ++u) {
    bool touched = false;
    for (uint32_t s = u * unit; s < (u + 1) * unit && s < spp_; ++s) touched = touched || check[s];
    if (!touched) continue;
    const uint32_t e = UnitErrors(chip, block, p, u * unit, unit, 0xFFFF, &draw);
    if (e == kUncorrectable || e > strength) return sense::kUncorrectable;
  }
  // Bytes are copied only after every unit has passed, so a failed read leaves dst untouched.
  ReadRaw(chip, page, column, dst, len);
  return sense::kGood;
}

}  // namespace emulator
