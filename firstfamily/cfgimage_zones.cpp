// The zone tables a first-family device starts its block and page mapping
// from, and the scan results it keeps for a later production.
#include <algorithm>
#include <cstring>
#include <vector>

#include "device/runhandlewatcher.h"
#include "firstfamily/cfgimage.h"

namespace {

constexpr uint8_t kUnusable = 128;  // level and page value of what a zone must not use
constexpr uint32_t kSpanBlocks = 16, kSpanGoodPages = 512;
constexpr uint32_t kOffsetsBlockPages = 1 + CCfgImage::kZonePageOffsets;
constexpr uint32_t kZoneReservePages = 64;  // blocks' worth of pages a zone keeps back

// The copies BuildGoodBlockMap works on: levels of the chips' rows and page
// values, with everything past a chip's last block unusable up to the end of
// its last zone, whatever the chip's size.
struct ZoneView {
  const PortRecord& g;
  std::vector<uint8_t> levels;
  std::vector<uint8_t> pages;
  uint32_t limit;

  uint8_t& Level(uint32_t chip, uint32_t block) {
    return levels[uint64_t{chip} * CBadTableImage::kRowBlocks + block];
  }
  uint8_t Page(uint32_t chip, uint32_t block, uint32_t page) const {
    if (block >= g.blockOfChips) return kUnusable;
    return pages[uint64_t{chip} * CBadTableImage::kRowPages + uint64_t{block} * g.pageOfBlock + page];
  }
  bool Good(uint32_t chip, uint32_t block, uint32_t page) const { return Page(chip, block, page) <= limit; }
  uint32_t GoodPages(uint32_t chip, uint32_t block) const {
    uint32_t n = 0;
    for (uint32_t p = 0; p < g.pageOfBlock; ++p) n += Good(chip, block, p);
    return n;
  }
};

}  // namespace

int CCfgImage::FreeZoneTables() {
  pageBitmaps.reset();
  badFill.reset();
  return 1;
}

int CCfgImage::BuildGoodBlockMap(PortRecord* port) {
  if (!port || !GeometryFits(port)) return 0;
  const uint32_t chips = port->chipsNum, blocks = port->blockOfChips, P = port->pageOfBlock;
  const uint32_t spp = port->sectorsPerPage;
  // A zone's bitmaps hold 4096 blocks of at most 128 pages, a byte per 8 pages.
  const uint32_t zonesPerChip = (blocks + kZoneBlocks - 1) / kZoneBlocks;
  if (P > kMaxZonePages || P % 8 || chips * zonesPerChip > kMaxZones) return 0;

  // The copies the zones are built from.
  const uint32_t units = UnitsPerChip(port);
  ZoneView v{*port, std::vector<uint8_t>(uint64_t{chips} * kRowBlocks),
             std::vector<uint8_t>(uint64_t{chips - 1} * kRowPages + uint64_t{units} * kUnitBytes),
             port->eccCnt};
  if (!badTable.CopyLevelTable(v.levels.data(), static_cast<uint32_t>(v.levels.size())) ||
      !badTable.CopyScanData(v.pages.data(), static_cast<uint32_t>(v.pages.size())))
    return 0;
  for (uint32_t c = 0; c < chips; ++c)
    for (uint32_t b = blocks; b < zonesPerChip * kZoneBlocks; ++b) v.Level(c, b) = kUnusable;

  workPage.reset(new uint8_t[kUnitBytes]());
  zoneTables.reset(new uint8_t[kMaxZones * kZoneTableBytes]());
  pageBitmaps.reset(new uint8_t[kMaxZones * kZoneBufferBytes]());
  badFill.reset(new uint8_t[kMaxZones * kZoneBufferBytes]());
  std::memset(zonePageOffsets, 0, sizeof zonePageOffsets);
  auto fail = [this] {
    FreeZoneTables();
    return 0;
  };

  // The store of the scan results: two directory pages, then per chip a 4 KB
  // unit of page values for every 4096 pages (the last one partial).
  const uint32_t need = chips * units + 2;
  std::vector<uint32_t> store;
  for (uint32_t c = 0; c < chips && store.size() < need; ++c)
    for (uint32_t b = 0; b < blocks && store.size() < need; ++b) {
      if (v.Level(c, b) >= kUnusable) continue;
      for (uint32_t p = 0; p < P && store.size() < need; ++p)
        if (v.Good(c, b, p)) {
          store.push_back(c << 24 | (b * P + p));
          v.Level(c, b) |= kTaken;
        }
    }
  if (store.size() < need) return fail();
  uint32_t* directory = ScanDirectory();
  std::fill(scanDirectory.begin(), scanDirectory.end(), kNone);
  for (uint32_t c = 0; c < chips; ++c)
    for (uint32_t k = 0; k < units; ++k) directory[c * kRowEntries + k] = store[2 + c * units + k];
  std::memcpy(paramTable + 485, &store[0], 4);
  std::memcpy(paramTable + 489, &store[1], 4);

  paramTable[482] = static_cast<uint8_t>(spp);
  StoreBE16(paramTable + 483, P);

  uint64_t running = 0;  // good pages of the zones so far, less what each keeps back
  uint32_t z = 0;
  for (uint32_t c = 0; c < chips; ++c)
    for (uint32_t first = 0; first < blocks; first += kZoneBlocks, ++z) {
      const uint32_t end = first + kZoneBlocks;
      uint8_t* table = zoneTables.get() + z * kZoneTableBytes;
      StoreBE16(paramTable + 449 + 2 * z, first);

      // a. The span the table unit goes to: 16 free blocks of 512 good pages.
      bool spanFound = false;
      for (uint32_t b = first; b + kSpanBlocks <= end && !spanFound; ++b) {
        if (v.Level(c, b) > v.limit) continue;
        uint32_t good = 0, firstGood = kNone;
        bool clean = true;
        for (uint32_t k = b; k < b + kSpanBlocks && clean; ++k) {
          clean = !(v.Level(c, k) & kTaken);
          for (uint32_t p = 0; p < P && clean; ++p)
            if (v.Good(c, k, p)) {
              if (firstGood == kNone) firstGood = k * P + p;
              ++good;
            }
        }
        if (!clean || good < kSpanGoodPages) continue;
        StoreBE32(paramTable + 241 + 4 * z, firstGood);
        StoreBE32(paramTable + 305 + 4 * z, firstGood + kSpanBlocks * P);
        for (uint32_t k = b; k < b + kSpanBlocks; ++k) v.Level(c, k) = kUnusable;
        spanFound = true;
      }
      if (!spanFound) return fail();

      // b. The page-offsets page and the 16 good pages after it in its block.
      bool offsetsFound = false;
      for (uint32_t b = first; b < end && !offsetsFound; ++b) {
        if (v.Level(c, b) > v.limit || v.GoodPages(c, b) < kOffsetsBlockPages) continue;
        uint32_t p0 = kNone, n = 0;
        for (uint32_t p = 0; p < P && n < kZonePageOffsets; ++p) {
          if (!v.Good(c, b, p)) continue;
          if (p0 == kNone) {
            p0 = p;
          } else {
            zonePageOffsets[z][n++] = static_cast<uint8_t>(p - p0);
          }
        }
        StoreBE32(paramTable + 177 + 4 * z, b * P + p0);
        v.Level(c, b) |= kTaken;
        offsetsFound = true;
      }
      if (!offsetsFound) return fail();

      // c. Good pages of every block, and bad fill for the blocks not free.
      uint8_t* bitmap = pageBitmaps.get() + z * kZoneBufferBytes;
      uint8_t* fill = badFill.get() + z * kZoneBufferBytes;
      for (uint32_t b = first; b < end; ++b) {
        const uint32_t at = (b - first) * P / 8;
        for (uint32_t p = 0; p < P; ++p)
          if (v.Good(c, b, p)) bitmap[at + p / 8] |= static_cast<uint8_t>(1u << (p % 8));
        if (v.Level(c, b) >= kUnusable) std::memset(fill + at, 0xFF, P / 8);
      }

      // d. The page list: 401 good pages of free blocks, and the numbers of
      // the blocks they lie in (63 at most). A zone that cannot list them all
      // cannot be filled: it fails rather than write a short table.
      uint32_t entries = 0, numbers = 0;
      for (uint32_t b = first; b < end && entries < kZoneEntries; ++b) {
        if (v.Level(c, b) >= kUnusable || v.GoodPages(c, b) == 0) continue;
        if (numbers == kZoneBlockNumbers) break;
        StoreBE16(table + 1204 + 2 * numbers++, b);
        v.Level(c, b) |= kTaken;
        for (uint32_t p = 0; p < P && entries < kZoneEntries; ++p) {
          if (!v.Good(c, b, p)) continue;
          const uint32_t page = b * P + p;
          table[entries * 3] = static_cast<uint8_t>(page >> 16);
          table[entries * 3 + 1] = static_cast<uint8_t>(page >> 8);
          table[entries * 3 + 2] = static_cast<uint8_t>(page);
          ++entries;
        }
      }
      table[1203] = static_cast<uint8_t>(numbers);
      if (entries < kZoneEntries) return fail();

      // e. Constants and the good blocks still free.
      std::memset(table + 1330, 0xFF, 768);
      for (uint32_t at : {2098u, 2133u, 2168u}) StoreBE16(table + at, 0xFFFF);
      uint32_t listed = 0;
      for (uint32_t b = first; b < end && listed < kZoneGoodBlocks; ++b)
        if (v.Level(c, b) < kUnusable) StoreBE16(table + 2189 + 2 * listed++, b);
      StoreBE16(table + 2187, listed);

      // f. The capacity so far.
      for (uint32_t b = first; b < end; ++b)
        if (v.Level(c, b) < kUnusable) running += v.GoodPages(c, b);
      const uint64_t reserve = uint64_t{P} * kZoneReservePages;
      running = running > reserve ? running - reserve : 0;
      StoreBE32(paramTable + 369 + 4 * z, static_cast<uint32_t>(running * spp));
      table[2389] = table[2422] = table[2423] = table[2424] = 0;
      paramTable[433 + z] = static_cast<uint8_t>(c);
    }

  // A flash that keeps nothing for the user cannot be produced.
  capacity = static_cast<uint32_t>(running * spp);
  if (capacity == 0) return fail();
  paramTable[481] = static_cast<uint8_t>(z);
  StoreBE32(paramTable + 73, capacity - 1);
  std::memcpy(paramTable + 493, &port->eccLimitBadBlocks, 4);

  // The directory pages, then every unit they name.
  const Handle h = port->hDevice;
  const uint8_t* entries = reinterpret_cast<const uint8_t*>(directory);
  for (int i = 0; i < 2; ++i)
    if (!Write4K(h, store[i], kDirectoryTag, 1, entries + i * kUnitBytes, static_cast<uint8_t>(store[i] >> 24)))
      return fail();
  for (uint32_t i = 0; i < kDirectoryEntries; ++i) {
    const uint32_t page = directory[i];
    if (page >> 24 == 0xFF) continue;
    if (!Write4K(h, page, kScanDataTag, 1, v.pages.data() + uint64_t{i} * kUnitBytes,
                 static_cast<uint8_t>(page >> 24)))
      return fail();
  }
  return 1;
}

int CCfgImage::WriteChipTables(PortRecord* port) {
  auto fail = [this] {
    FreeZoneTables();
    return 0;
  };
  const uint32_t zones = paramTable[481];
  if (!port || !pageBitmaps || !badFill || !zoneTables || !workPage || zones > kMaxZones) return fail();
  const Handle h = port->hDevice;
  for (uint32_t z = 0; z < zones; ++z) {
    const uint8_t chip = paramTable[433 + z];
    const uint32_t chipBits = uint32_t{chip} << 24;
    const uint8_t* table = zoneTables.get() + z * kZoneTableBytes;
    auto write = [&](uint32_t page, uint32_t tag, const uint8_t* unit) {
      return Write4K(h, chipBits | (page & 0xFFFFFF), tag, 1, unit, chip) != 0;
    };
    auto entry = [&](uint32_t i) {
      return uint32_t{table[3 * i]} << 16 | uint32_t{table[3 * i + 1]} << 8 | table[3 * i + 2];
    };

    std::memset(workPage.get(), 0, kUnitBytes);
    std::memcpy(workPage.get(), table, kZoneTableBytes);
    if (!write(LoadBE32(paramTable + 241 + 4 * z), kZoneTableTag, workPage.get())) return fail();

    const uint32_t offsetsPage = LoadBE32(paramTable + 177 + 4 * z);
    std::memset(workPage.get(), 0, kUnitBytes);
    std::memcpy(workPage.get(), zonePageOffsets[z], kZonePageOffsets);
    if (!write(offsetsPage, kPageMapTag, workPage.get())) return fail();
    const uint8_t* bitmap = pageBitmaps.get() + z * kZoneBufferBytes;
    for (uint32_t i = 0; i < kZonePageOffsets; ++i)
      if (!write(offsetsPage + zonePageOffsets[z][i], kPageMapTag, bitmap + i * kUnitBytes))
        return fail();

    std::memset(workPage.get(), 0xFF, kUnitBytes);
    for (uint32_t i = 0; i < kFillEntries; ++i)
      if (!write(entry(i), kErasedTag, workPage.get())) return fail();
    const uint8_t* fill = badFill.get() + z * kZoneBufferBytes;
    for (uint32_t i = 0; i < kZoneEntries - kFillEntries; ++i)
      if (!write(entry(kFillEntries + i), kBadFillTag, fill + i * kUnitBytes)) return fail();
  }
  if (port->controllerFamily == 1) {
    CopyCodeFromImage();
    ClearAreaFlags();
    if (!DownloadXRAMChecked(h, port->controllerFamily)) return fail();
  }
  const bool waited = RunWait(port, 1200);
  FreeZoneTables();
  return waited ? 1 : 0;
}
