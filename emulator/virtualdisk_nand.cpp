// NAND commands of one virtual disk: geometry and scan options, block erase,
// the device-side scan (test programs, read tests, result reads), factory
// markers and sector/page programs and reads.
//
// Time: the chips of a disk work in parallel, so a command on every chip
// (0x8F) costs what one chip costs; a test program verifies every page it
// programs with a read.
#include <algorithm>
#include <cstring>

#include "emulator/virtualdisk_impl.h"

namespace emulator {

namespace {

constexpr uint8_t kAllChips = 0x8F;
constexpr uint8_t kErasePass = 0xE0;
constexpr uint8_t kEraseFail = 0xF1;
constexpr uint8_t kFlaggedPage = 0x80;

bool Marker(const Request& r) { return r.B(9) == 0xAB && r.B(10) == 0xAB; }

}  // namespace

Sense VirtualDisk::Impl::Latched(bool geometry, bool options, bool key) const {
  if ((geometry && !controller.GeometrySet()) || (options && !controller.OptionsSet()) ||
      (key && !controller.KeySet()))
    return sense::kCommandSequence;
  return sense::kGood;
}

std::vector<uint32_t> VirtualDisk::Impl::TestPages() const {
  std::vector<uint32_t> pages;
  const uint32_t p = std::min(controller.HostPagesPerBlock(), nand.PagesPerBlock());
  for (uint32_t i = 0; i < p; ++i)
    if (!(controller.KeyByte(i) & kFlaggedPage)) pages.push_back(i);
  return pages;
}

// Bit errors the device measures now over `sectors` sectors of a page; 0xFF when
// the page has no result since its erase, failed, or holds no used sector.
uint8_t VirtualDisk::Impl::ScanValue(uint32_t chip, uint32_t block, uint32_t page,
                                     uint32_t firstSector, uint32_t sectors) {
  if (!nand.Tested(chip, block, page) || nand.ProgramFailed(chip, block)) return 0xFF;
  uint32_t used = 0;
  for (uint32_t s = 0; s < 16; ++s) used |= uint32_t(controller.SectorUsed(s)) << s;
  const uint64_t draw = ++reads;
  return uint8_t(nand.UnitErrors(chip, block, page, firstSector, sectors, used, &draw));
}

Sense VirtualDisk::Impl::SetFlashParam(const Request& r) {
  // 65536 blocks per chip travel as 0 in the 16-bit field.
  const uint32_t spp = r.B(1), pages = r.Be16(2), third = r.Be16(11);
  const uint32_t blocks = r.Be16(9) ? r.Be16(9) : 0x10000;
  if (r.cdbLen != 16 || r.B(6) || r.B(13) || !r.Zero(14, 15) || !r.NoData())
    return sense::kInvalidField;
  // Two channels double the sectors of a page, and only on a disk that has them.
  const uint32_t physical = nand.SectorsPerPage();
  const bool sppOk = (spp >= 1 && spp <= physical) || (config.dualChannel && spp == 2 * physical);
  if (!sppOk || pages == 0 || pages > nand.PagesPerBlock() || blocks > nand.Blocks())
    return sense::kInvalidField;
  // Addresses keep the physical block stride whatever the third count says; a
  // count that differs (the host sends P unless the cell type is 3) is noted.
  // 0 is the first family's form without the count.
  if (third != 0 && third != nand.PagesPerBlock()) {
    if (config.strictProtocol) return sense::kInvalidField;
    ++diagnostics.thirdCountMismatches;
    diagnostics.lastThirdCount = third;
  }
  controller.SetGeometry(spp, pages, blocks);
  streamSector = 0;
  return sense::kGood;
}

Sense VirtualDisk::Impl::SetParamsEC(const Request& r) {
  // The first family's form (types 1 to 4): bytes 1..6 as its steps send
  // them, 7..11 zero; an ECC mode in byte 1 is latched, other bytes leave the
  // latch as it was.
  if (FirstFamilyDisk() && r.B(7) == 0 && r.B(8) == 0) {
    if (r.cdbLen != 12 || !r.Zero(9, 11) || !r.NoData()) return sense::kInvalidField;
    if (r.B(1) >= 1 && r.B(1) <= 5) controller.SetScanOptions(r.B(1), false);
    return sense::kGood;
  }
  // 1 ECC mode 1..5, 5 zero, 6 bus: 1 = 8-bit, 2 = 16-bit, 3 = two channels.
  if (r.cdbLen != 12 || !r.Zero(9, 11) || r.B(1) < 1 || r.B(1) > 5 || r.B(5) || r.B(6) < 1 ||
      r.B(6) > 3 || !r.NoData())
    return sense::kInvalidField;
  controller.SetScanOptions(r.B(1), (r.B(7) & 0x20) != 0);
  return sense::kGood;
}

// 0xB0: erase the block (or the block on every chip) and return its status.
// The address may carry its chip in the top byte when byte 6 names the same.
Sense VirtualDisk::Impl::EraseBlocks(const Request& r) {
  const uint32_t n = r.B(1), page = r.Be32(2) & 0xFFFFFF, sel = r.B(6);
  const uint32_t R = nand.PagesPerBlock();
  if (r.cdbLen != 16 || n == 0 || (r.B(2) && (r.B(2) != sel || sel == kAllChips)) || page % R || !r.Zero(7, 15) ||
      r.dataLen != n || !r.In() || (sel != kAllChips && sel >= nand.Chips()))
    return sense::kInvalidField;
  const uint32_t first = page / R;
  if (uint64_t(first) + n > nand.Blocks()) return sense::kInvalidField;
  for (uint32_t k = 0; k < n; ++k) {
    bool ok = true;
    for (uint32_t c = 0; c < nand.Chips(); ++c) {
      if (sel != kAllChips && c != sel) continue;
      const bool erased = nand.Erase(c, first + k);
      if (erased) logical.EraseBlock(c, first + k);
      units.DropBlock(c, first + k, R);  // taken by the erase, or unreadable once it fails
      ok = erased && ok;
    }
    busyUs += config.EraseUs();
    r.data[k] = ok ? kErasePass : kEraseFail;
  }
  return sense::kGood;
}

// The device's test pattern on every unflagged page < P of a block, on one
// chip or on all, each page programmed and read back.
void VirtualDisk::Impl::TestProgramBlock(uint32_t sel, uint32_t block, uint32_t seed) {
  const std::vector<uint32_t> pages = TestPages();
  for (uint32_t c = 0; c < nand.Chips(); ++c) {
    if (sel != kAllChips && c != sel) continue;
    for (uint32_t p : pages) nand.TestProgram(c, block, p, seed, controller.EccMode());
  }
  busyUs += uint64_t(pages.size()) * (config.ProgramUs() + config.ReadUs());
}

// 0xB1: test program of n blocks (11..12 = n + 4). Without data the scans
// send n = 1; with data the host sends one page of pattern for each block.
Sense VirtualDisk::Impl::WritePages(const Request& r) {
  if (!Marker(r)) {
    if (r.B(9) == 0 && r.B(10) == 0 && r.B(6) == kAllChips) return PatternStream(r);
    return sense::kInvalidOpcode;  // first-family variants
  }
  const uint32_t page = r.Be32(2), sel = r.B(6), R = nand.PagesPerBlock();
  const uint32_t n = r.Le16(11) >= 4 ? r.Le16(11) - 4u : 0;
  if (r.cdbLen != 16 || r.B(2) || page % R || page / R >= nand.Blocks() || r.B(7) > 1 ||
      (sel != kAllChips && sel >= nand.Chips()) || (r.dataLen && !r.Out()))
    return sense::kInvalidField;
  if (Sense s = Latched(true, true, true); !s.Good()) return s;
  const uint32_t block = page / R;
  if (r.NoData() ? n != 1
                 : n == 0 || uint64_t(block) + n > nand.Blocks() ||
                       r.dataLen != uint64_t(n) * controller.HostSectorsPerPage() * 512)
    return sense::kInvalidField;
  const uint32_t seed = uint32_t(r.B(8)) << 24 | uint32_t(r.B(13)) << 16 | uint32_t(r.B(14)) << 8 | r.B(15);
  for (uint32_t b = block; b < block + n; ++b) TestProgramBlock(sel, b, seed);
  return sense::kGood;
}

// 0xB1 in the sector-write layout: the host streams a pattern and the device
// lays it on the unflagged pages of every block in turn, on every chip.
Sense VirtualDisk::Impl::PatternStream(const Request& r) {
  const uint32_t count = r.Be16(7);
  if (r.cdbLen != 16 || r.B(1) != 1 || !r.Zero(2, 5) || count == 0 || !r.Zero(9, 15) ||
      r.dataLen != count * 512 || !r.Out())
    return sense::kInvalidField;
  if (Sense s = Latched(true, true, true); !s.Good()) return s;
  if (streamKey != controller.KeyGeneration()) {
    streamKey = controller.KeyGeneration();
    streamSector = 0;
  }
  const std::vector<uint32_t> pages = TestPages();
  if (pages.empty()) return sense::kInvalidField;
  const uint32_t spp = controller.HostSectorsPerPage();
  const uint64_t total = uint64_t(controller.HostBlocks()) * pages.size() * spp;
  for (uint32_t k = 0; k < count; ++k, ++streamSector) {
    if (streamSector >= total || streamSector % spp != spp - 1) continue;
    const uint64_t pageIndex = streamSector / spp;
    const uint32_t block = uint32_t(pageIndex / pages.size());
    const uint32_t p = pages[pageIndex % pages.size()];
    for (uint32_t c = 0; c < nand.Chips(); ++c)
      nand.TestProgram(c, block, p, uint32_t(block), controller.EccMode());
    busyUs += config.ProgramUs() + config.ReadUs();
  }
  return sense::kGood;
}

// 0xCA: page program; with data it stores the data, without it runs a test program.
Sense VirtualDisk::Impl::WritePagesCA(const Request& r) {
  const uint32_t page = r.Be32(2), sel = r.B(6);
  const uint32_t chip = sel == kAllChips ? 0 : r.B(1);
  if (r.cdbLen != 16 || !Marker(r) || r.B(2) || !nand.ValidPage(0, page) || r.B(7) > 1 ||
      (sel != kAllChips && chip >= nand.Chips()) || r.dataLen % 512 ||
      r.dataLen > nand.RawPageBytes() || (r.dataLen && !r.Out()))
    return sense::kInvalidField;
  if (Sense s = Latched(false, true, false); !s.Good()) return s;
  const uint32_t R = nand.PagesPerBlock();
  busyUs += config.ProgramUs();
  for (uint32_t c = 0; c < nand.Chips(); ++c) {
    if (sel != kAllChips && c != chip) continue;
    if (!r.dataLen) {
      nand.TestProgram(c, page / R, page % R, r.Be32(12), controller.EccMode());
      continue;
    }
    Sense s = nand.Program(c, page, 0, r.data, r.dataLen, controller.EccMode());
    if (!s.Good()) return s;
  }
  return sense::kGood;
}

// 0xE2: the scan results of one block on one chip, one byte per page or per ECC
// unit of every page, each XOR the key byte of its page. Every page is read
// again now.
Sense VirtualDisk::Impl::ReadResults(const Request& r) {
  const uint32_t page = r.Be32(2), chip = r.B(6), len = r.Be16(7), R = nand.PagesPerBlock();
  const bool markerOk = Marker(r) || (r.B(9) == 0 && r.B(10) == 0);
  if (r.cdbLen != 16 || r.B(1) || r.B(2) || page % R || page / R >= nand.Blocks() ||
      chip >= nand.Chips() || len == 0 || !markerOk || !r.Zero(11, 15) || !r.In() ||
      r.dataLen < len || r.dataLen > (len + 511) / 512 * 512)
    return sense::kInvalidField;
  if (Sense s = Latched(true, true, true); !s.Good()) return s;
  const uint32_t P = std::min(controller.HostPagesPerBlock(), R);
  const uint32_t spp = controller.HostSectorsPerPage();
  if (len % P) return sense::kInvalidField;
  const uint32_t units = len / P;
  if (units > 1 && spp % units) return sense::kInvalidField;
  // Per page: the worst ECC unit of the page; per unit: as many units as the host asks.
  const uint32_t unitSectors =
      units == 1 ? std::min(spp, nand.UnitSectors(controller.EccMode())) : spp / units;
  const uint32_t block = page / R;
  busyUs += uint64_t(P) * config.ReadUs();
  std::memset(r.data, 0, r.dataLen);
  for (uint32_t p = 0; p < P; ++p) {
    const bool flagged = controller.KeyByte(p) & kFlaggedPage;
    uint8_t pageMax = 0;
    bool anyUsed = false;
    for (uint32_t u = 0; u < spp / unitSectors; ++u) {
      const uint8_t v = flagged ? 0xFF : ScanValue(chip, block, p, u * unitSectors, unitSectors);
      if (units > 1) r.data[p * units + u] = v ^ controller.KeyByte(p);
      bool used = false;  // units the sector map leaves out do not count for the page
      for (uint32_t s = u * unitSectors; s < (u + 1) * unitSectors; ++s)
        used = used || controller.SectorUsed(s);
      if (!used) continue;
      anyUsed = true;
      pageMax = std::max(pageMax, v);
    }
    if (!anyUsed) pageMax = 0xFF;
    if (units == 1) r.data[p] = pageMax ^ controller.KeyByte(p);
  }
  return sense::kGood;
}

// 0xC9: data of a page programmed with data, else the error bytes of its ECC units.
Sense VirtualDisk::Impl::ReadDataC9(const Request& r) {
  const uint32_t page = r.Be32(2), chip = r.B(6), len = r.Be16(7);
  const bool markerOk = Marker(r) || (r.B(9) == 0 && r.B(10) == 0);
  if (r.cdbLen != 16 || r.B(1) || r.B(2) || !nand.ValidPage(chip, page) || len == 0 || !markerOk ||
      !r.Zero(11, 15) || !r.In() || r.dataLen != len)
    return sense::kInvalidField;
  busyUs += config.ReadUs();
  if (nand.HasData(chip, page)) {
    if (Sense s = Latched(false, true, false); !s.Good()) return s;
    if (len > nand.RawPageBytes()) return sense::kInvalidField;
    return nand.Read(chip, page, 0, r.data, len, controller.EccMode(), ++reads);
  }
  if (Sense s = Latched(true, true, true); !s.Good()) return s;
  const uint32_t spp = controller.HostSectorsPerPage();
  if (len > spp || spp % len) return sense::kInvalidField;
  const uint32_t R = nand.PagesPerBlock(), p = page % R, unitSectors = spp / len;
  const bool flagged = controller.KeyByte(p) & kFlaggedPage;
  for (uint32_t u = 0; u < len; ++u) {
    const uint8_t v = flagged ? 0xFF : ScanValue(chip, page / R, p, u * unitSectors, unitSectors);
    r.data[u] = v ^ controller.KeyByte(p);
  }
  return sense::kGood;
}

// 0xAF: raw bytes of a page at a byte column (factory bad-block markers).
Sense VirtualDisk::Impl::ReadMarkers(const Request& r) {
  const uint32_t page = r.Be32(2), chip = r.B(6), len = r.Be16(7), column = r.Be32(9);
  if (r.cdbLen != 16 || r.B(1) || r.B(2) || !nand.ValidPage(chip, page) || len == 0 ||
      column > nand.RawPageBytes() || len > nand.RawPageBytes() - column || !r.Zero(13, 15) ||
      !r.In() || r.dataLen != len)
    return sense::kInvalidField;
  busyUs += config.ReadUs();
  nand.ReadRaw(chip, page, column, r.data, len);
  return sense::kGood;
}

// 0xC4: device-side read test of one page; its result comes through 0xE2.
Sense VirtualDisk::Impl::ReadPagesSeeded(const Request& r) {
  const uint32_t page = r.Be32(2), sel = r.B(6), count = r.Be16(7);
  const uint32_t chip = sel == kAllChips ? 0 : r.B(1);
  if (r.cdbLen != 16 || r.B(2) || !nand.ValidPage(0, page) || count == 0 ||
      (sel != kAllChips && chip >= nand.Chips()) || r.dataLen != count * 512 || !r.In())
    return sense::kInvalidField;
  if (Sense s = Latched(false, true, false); !s.Good()) return s;
  const uint32_t R = nand.PagesPerBlock();
  for (uint32_t c = 0; c < nand.Chips(); ++c) {
    if (sel != kAllChips && c != chip) continue;
    nand.TestRead(c, page / R, page % R);
  }
  busyUs += config.ReadUs();
  std::memset(r.data, 0xFF, r.dataLen);
  nand.ReadRaw(chip, page, 0, r.data, std::min(r.dataLen, nand.RawPageBytes()));
  return sense::kGood;
}

// The ECC mode a sector or page transfer works under: the one 0xEC latched.
// A KR3301 (types 1, 2) that was sent none works under its boot ROM's (3, or
// 1 on one-sector pages): the first family sends it no 0xEC, and the ROM
// reads what it writes.
Sense VirtualDisk::Impl::SectorMode(uint8_t& mode) const {
  if (controller.OptionsSet()) {
    mode = controller.EccMode();
    return sense::kGood;
  }
  if (config.controllerType == 1 || config.controllerType == 2) {
    mode = nand.SectorsPerPage() == 1 ? 1 : 3;
    return sense::kGood;
  }
  return sense::kCommandSequence;
}

// What the sector and page commands share: the frame and range checks, then
// the program or the read (13 = 1 on a read: no data phase) under the ECC
// mode. With runOn a transfer from column 0 of more sectors than a page
// holds goes on at sector 0 of the following pages of the block.
Sense VirtualDisk::Impl::PageTransfer(const Request& r, bool read, uint32_t chip, uint32_t page,
                                      uint32_t count, uint32_t column, bool runOn) {
  const bool noData = read && r.B(13) == 1;
  const uint64_t bytes = uint64_t(count) * 512, pageBytes = uint64_t(nand.SectorsPerPage()) * 512;
  const uint32_t R = nand.PagesPerBlock();
  const uint32_t pages = runOn && column == 0 && bytes > pageBytes ? uint32_t((bytes + pageBytes - 1) / pageBytes) : 1;
  if (r.cdbLen != 16 || count == 0 || (read ? r.B(13) > 1 : r.B(13) != 0) || !r.Zero(14, 15) ||
      !nand.ValidPage(chip, page) || column > nand.RawPageBytes() ||
      (pages == 1 && bytes > nand.RawPageBytes() - column) || page % R + pages > R ||
      r.dataLen != (noData ? 0 : bytes) || (r.dataLen && (read ? !r.In() : !r.Out())))
    return sense::kInvalidField;
  uint8_t mode = 0;
  if (Sense s = SectorMode(mode); !s.Good()) return s;
  std::vector<uint8_t> scratch(noData ? bytes : 0);
  uint8_t* data = noData ? scratch.data() : r.data;
  for (uint32_t i = 0; i < pages; ++i) {
    const uint64_t at = i * pageBytes;
    const uint32_t length = uint32_t(pages == 1 ? bytes : std::min(pageBytes, bytes - at));
    const Sense s = read ? nand.Read(chip, page + i, column, data + at, length, mode, ++reads)
                         : nand.Program(chip, page + i, column, data + at, length, mode);
    busyUs += read ? config.ReadUs() : config.ProgramUs();
    if (!s.Good()) return s;
  }
  return sense::kGood;
}

// 0xB3 read / 0xB4 program of sectors: 2..5 page (the chip may ride in byte 2),
// 6 the chip, 7..8 sectors, 9..12 byte column in the raw page, 13 = 1: no data.
// These commands act on one chip: 0x8F (every chip) in byte 6 is refused. The
// first family's controllers (types 1 to 4) run a long transfer from column 0
// on over the following pages.
Sense VirtualDisk::Impl::SectorCommand(const Request& r) {
  const uint32_t b2 = r.B(2), b6 = r.B(6);
  if (b6 == kAllChips) return sense::kInvalidField;
  uint32_t chip = b2;
  if (b6 != 0) {
    if (b2 && b2 != b6) return sense::kInvalidField;
    chip = b6;
  }
  const bool read = r.B(0) != 0xB4;
  // The first family reads a page with its spare as one sector more than the
  // page holds (from two sectors a page on; one more on a one-sector page runs on).
  if (FirstFamilyDisk() && read && r.Be32(9) == 0 && nand.SectorsPerPage() > 1 &&
      r.Be16(7) == nand.SectorsPerPage() + 1)
    return SpareRead(r, chip, r.Be32(2) & 0xFFFFFF);
  return PageTransfer(r, read, chip, r.Be32(2) & 0xFFFFFF, r.Be16(7), r.Be32(9),
                      FirstFamilyDisk());
}

// 0xC7 program / 0xC8 read of a page: byte 2 the chip over the address's top
// byte, 7..8 sectors, 9..10 byte column, 13 = 1 (0xC8): no data.
Sense VirtualDisk::Impl::PageCommandC7C8(const Request& r) {
  if (!r.Zero(11, 12)) return sense::kInvalidField;
  return PageTransfer(r, r.B(0) == 0xC8, r.B(2), r.Be32(2) & 0xFFFFFF, r.Be16(7), r.Be16(9), false);
}

}  // namespace emulator
