// The first controller family's forms of the scan commands (controller types
// 1 to 4): test programs of whole blocks from a seed or the host's page
// (0xB1), per-page error values (0xE2 without the marker, 0xB2, 0xC4), the
// page as programmed (0xB2 mode 1) and a page with its spare (0xB3 of one
// sector more than a page holds). No scan key: values travel as measured.
#include <algorithm>
#include <cstring>

#include "emulator/virtualdisk_impl.h"

namespace emulator {

namespace {

constexpr uint8_t kAllChips = 0x8F;

bool Marker(const Request& r) { return r.B(9) == 0xAB && r.B(10) == 0xAB; }

// Byte 6 names the chip (0x8F every chip, where allowed); byte 1 may repeat it.
bool ChipField(const Request& r, uint32_t chips, bool allowAll, uint32_t& sel) {
  sel = r.B(6);
  if (sel == kAllChips) return allowAll && r.B(1) == 0;
  return sel < chips && (r.B(1) == 0 || r.B(1) == sel);
}

}  // namespace

// A page's value: the worst ECC unit under the mode the sector commands use;
// 0xFF when the page has no result since its erase or its block failed a program.
uint8_t VirtualDisk::Impl::FirstPageValue(uint32_t chip, uint32_t page, uint8_t mode) {
  const uint32_t R = nand.PagesPerBlock(), spp = nand.SectorsPerPage();
  const uint32_t unit = std::min(spp, nand.UnitSectors(mode));
  uint8_t worst = 0;
  for (uint32_t u = 0; u * unit < spp; ++u)
    worst = std::max(worst, ScanValue(chip, page / R, page % R, u * unit, unit));
  return worst;
}

// 0xB1: 2..5 the first page of a block, 6 the chip or 0x8F, 9..10 AB AB.
// - 11..12 = 0, byte 1 = 1: one block, the device's pattern from the seed
//   (WritePagesRandom);
// - 11 = n + 4 (n 1..16), 12 = 0 or 1 (the mode 1 marker): without data n
//   blocks get the device's pattern from the seed (8, 13..15); with data one
//   page of 7..8 sectors of the host's at the first page of one block.
Sense VirtualDisk::Impl::FirstWritePages(const Request& r) {
  const uint32_t page = r.Be32(2), R = nand.PagesPerBlock();
  const bool random = r.B(11) == 0 && r.B(12) == 0;
  uint32_t sel = 0;
  if (r.cdbLen != 16 || !Marker(r) || r.B(2) || page % R || page / R >= nand.Blocks() ||
      r.B(12) > 1 || (r.dataLen && !r.Out()))
    return sense::kInvalidField;
  if (random) {
    if (r.B(1) != 1 || r.dataLen || r.B(6) >= nand.Chips()) return sense::kInvalidField;
    sel = r.B(6);
  } else if (!ChipField(r, nand.Chips(), !r.dataLen, sel)) {
    return sense::kInvalidField;
  }
  const uint32_t n = random ? 1 : r.B(11) >= 4 ? r.B(11) - 4u : 0;
  if (n == 0 || n > 16 || uint64_t(page / R) + n > nand.Blocks()) return sense::kInvalidField;
  uint8_t mode = 0;
  if (Sense s = SectorMode(mode); !s.Good()) return s;
  const uint32_t block = page / R;
  if (r.dataLen) {
    // The host's page: 7..8 sectors, one block.
    if (n != 1 || r.dataLen != uint32_t(r.Be16(7)) * 512 || r.dataLen > nand.SectorsPerPage() * 512)
      return sense::kInvalidField;
    busyUs += config.ProgramUs();
    // As with the device's own pattern, a bad block's failure shows in what
    // reads back, not in the command's status: the page stays as it was.
    if (nand.FactoryBad(sel, block) || nand.GrownBad(sel, block)) return sense::kGood;
    return nand.Program(sel, page, 0, r.data, r.dataLen, mode);
  }
  if (!random && r.B(7) > 1) return sense::kInvalidField;
  const uint32_t seed =
      uint32_t(r.B(8)) << 24 | uint32_t(r.B(13)) << 16 | uint32_t(r.B(14)) << 8 | r.B(15);
  for (uint32_t b = block; b < block + n; ++b) {
    for (uint32_t c = 0; c < nand.Chips(); ++c) {
      if (sel != kAllChips && c != sel) continue;
      for (uint32_t p = 0; p < R; ++p) nand.TestProgram(c, b, p, seed, mode);
    }
    busyUs += uint64_t(R) * (config.ProgramUs() + config.ReadUs());
  }
  return sense::kGood;
}

// 0xE2 without the marker: the values of `length` (7..8) pages from the
// address (2..5) on the chip of byte 6, one byte each; the data phase is the
// length or the length in whole sectors (the rest 0).
Sense VirtualDisk::Impl::FirstReadResults(const Request& r) {
  const uint32_t page = r.Be32(2), chip = r.B(6), len = r.Be16(7);
  if (r.cdbLen != 16 || r.B(1) || r.B(2) || chip >= nand.Chips() || len == 0 || !r.Zero(9, 15) ||
      !r.In() || r.dataLen < len || r.dataLen > (len + 511) / 512 * 512 ||
      !nand.ValidPage(chip, page + len - 1))
    return sense::kInvalidField;
  uint8_t mode = 0;
  if (Sense s = SectorMode(mode); !s.Good()) return s;
  busyUs += uint64_t(len) * config.ReadUs();
  std::memset(r.data, 0, r.dataLen);
  for (uint32_t i = 0; i < len; ++i) r.data[i] = FirstPageValue(chip, page + i, mode);
  return sense::kGood;
}

// 0xB2: 512 bytes of one page (2..5) on the chip of byte 6, 9..10 AB AB.
// 11..12 = 00 00: the values of the pages from this one to the end of its
// block (0xFF after); 00 01 (mode 1): the page's first 512 bytes as
// programmed, a unit past correction showing its damage.
Sense VirtualDisk::Impl::FirstReadPage(const Request& r) {
  const uint32_t page = r.Be32(2), R = nand.PagesPerBlock();
  uint32_t chip = 0;
  const bool data = r.B(11) == 0 && r.B(12) == 1;
  if (r.cdbLen != 16 || r.B(2) || !Marker(r) || !ChipField(r, nand.Chips(), false, chip) ||
      !r.Zero(7, 8) || !(data || r.Zero(11, 12)) || !r.Zero(13, 15) || !r.In() ||
      r.dataLen != 512 || !nand.ValidPage(chip, page))
    return sense::kInvalidField;
  uint8_t mode = 0;
  if (Sense s = SectorMode(mode); !s.Good()) return s;
  busyUs += config.ReadUs();
  if (data) {
    if (nand.Read(chip, page, 0, r.data, 512, mode, ++reads).Good()) return sense::kGood;
    nand.ReadRaw(chip, page, 0, r.data, 512);
    r.data[0] ^= 0xFF;
    return sense::kGood;
  }
  std::memset(r.data, 0xFF, 512);
  for (uint32_t i = 0; i < R - page % R && i < 512; ++i)
    r.data[i] = FirstPageValue(chip, page + i, mode);
  return sense::kGood;
}

// 0xC4: the device reads `count` (7..8) pages from the address (2..5), on
// every chip (6 = 0x8F, byte 1 the chip answered for) or one, and measures
// them; byte i of the count x 512 bytes is the value of page i (0xFF after).
Sense VirtualDisk::Impl::FirstReadPagesSeeded(const Request& r) {
  const uint32_t page = r.Be32(2), count = r.Be16(7), R = nand.PagesPerBlock();
  uint32_t sel = r.B(6);
  if (r.cdbLen != 16 || r.B(2) || count == 0 || !Marker(r) || !r.Zero(11, 12) || !r.In() ||
      r.dataLen != count * 512)
    return sense::kInvalidField;
  if (sel != kAllChips && !ChipField(r, nand.Chips(), false, sel)) return sense::kInvalidField;
  const uint32_t chip = sel == kAllChips ? r.B(1) : sel;
  if (chip >= nand.Chips() || !nand.ValidPage(chip, page + count - 1)) return sense::kInvalidField;
  uint8_t mode = 0;
  if (Sense s = SectorMode(mode); !s.Good()) return s;
  for (uint32_t c = 0; c < nand.Chips(); ++c) {
    if (sel != kAllChips && c != sel) continue;
    for (uint32_t i = 0; i < count; ++i) nand.TestRead(c, (page + i) / R, (page + i) % R);
  }
  busyUs += uint64_t(count) * config.ReadUs();
  std::memset(r.data, 0xFF, r.dataLen);
  for (uint32_t i = 0; i < count; ++i) r.data[i] = FirstPageValue(chip, page + i, mode);
  return sense::kGood;
}

// 0xB3 of sectorsPerPage + 1 sectors from column 0: the page's sectors as a
// read gives them, then one sector of its spare: the raw bytes after the
// page's data bytes (where the factory marks are), 0xFF past the raw page.
Sense VirtualDisk::Impl::SpareRead(const Request& r, uint32_t chip, uint32_t page) {
  const uint32_t spp = nand.SectorsPerPage();
  if (r.cdbLen != 16 || r.B(13) || !r.Zero(14, 15) || !r.In() || r.dataLen != (spp + 1) * 512 ||
      !nand.ValidPage(chip, page))
    return sense::kInvalidField;
  uint8_t mode = 0;
  if (Sense s = SectorMode(mode); !s.Good()) return s;
  busyUs += config.ReadUs();
  if (Sense s = nand.Read(chip, page, 0, r.data, spp * 512, mode, ++reads); !s.Good()) return s;
  uint8_t* spare = r.data + spp * 512;
  std::memset(spare, 0xFF, 512);
  const uint32_t from = spp * 512;
  nand.ReadRaw(chip, page, from, spare, std::min<uint32_t>(512, nand.RawPageBytes() - from));
  return sense::kGood;
}

}  // namespace emulator
