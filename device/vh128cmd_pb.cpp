/*
 * Implements the second controller family's vendor commands over a pass-through link. Each public
 * method wraps the handle in a Link built from this object for that one call, then does one of two
 * things. It either forwards to the shared vendorcmd routine, or it builds its own Cdb from
 * vendorcdb layouts and sends it with In, Out or NoData. Small local builders patch this family's
 * bytes onto the shared layouts before sending. Verified blocks are written with 0xA2 and read
 * back with 0xA3 to compare. Firmware download loads a file into a zero-filled 32 KB image, may
 * stamp a signature, and hands whole sectors to DownloadToRam.
 */
#include "device/vh128cmd_pb.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "device/vendorcommands.h"
#include "platform/paths.h"

// The commands both families share live in vendorcommands; what stays here is
// the second family's own: its B0 result, B9 with bytes 11..13, the marked
// 16-bit E2 length, the eight-byte EC, WRITE(10) with byte 1 = 0xFF, and the
// commands only this family has.

namespace cmd = vendorcmd;
using vendorcdb::Cdb;
using vendorcdb::kSector;
using vendorcmd::Link;

namespace {
// The handle 0 guard of the commands that have one, besides the pass-through's own.
bool NoHandle(CDevOP_PB::Handle h) { return h == 0 || h == CDevOP_PB::kNoHandle; }
}  // namespace

CVH128CMD_PB::~CVH128CMD_PB() = default;

// ---- controller memory and code ----

int32_t CVH128CMD_PB::ReadFirmwareInfo(Handle h, uint8_t* buffer) {
  // Like every forwarding method here, the result is the shared routine's return value, passed
  // through unchanged.
  return cmd::ReadFirmwareInfo(Link(*this, h), buffer);
}
int32_t CVH128CMD_PB::WriteDeviceMemory(Handle h, const uint8_t* buffer, uint16_t count,
                                        uint32_t address) {
  return cmd::WriteDeviceMemory(Link(*this, h), buffer, count, address);
}
int32_t CVH128CMD_PB::ReadDeviceMemory(Handle h, uint8_t* buffer, uint16_t count,
                                       uint32_t address) {
  return cmd::ReadDeviceMemory(Link(*this, h), buffer, count, address);
}
int32_t CVH128CMD_PB::RunDeviceCode(Handle h, uint8_t parameter) {
  return cmd::RunDeviceCode(Link(*this, h), parameter);
}
int32_t CVH128CMD_PB::ReadDeviceStatus(Handle h, uint8_t* buffer, uint32_t, uint8_t selector) {
  return cmd::ReadDeviceStatus(Link(*this, h), buffer, selector);
}

// ---- NAND bytes and pages ----

// This family hands over the whole 256-byte buffer and answers 1.
int32_t CVH128CMD_PB::ReadBytes(Handle h, uint32_t address, uint8_t length, uint8_t chip,
                                uint8_t* out) {
  // The reply always lands in a full 256-byte local buffer, whatever length asks for, so out must
  // have room for 256 bytes even when length is small.
  uint8_t bytes[256];
  // A failed read returns 0 and leaves out untouched.
  if (!cmd::ReadBytes(Link(*this, h), address, length, chip, bytes)) return 0;
  // A null out skips the copy, but the call still answers 1 because the read itself succeeded.
  if (out) std::memcpy(out, bytes, sizeof bytes);
  return 1;
}
uint8_t CVH128CMD_PB::ReadFirstByte(Handle h, uint32_t address, uint8_t length, uint8_t chip,
                                    uint8_t*) {
  // The first byte is the return value itself, so the caller cannot tell a failed read from a read
  // whose first byte is zero.
  return cmd::ReadFirstByte(Link(*this, h), address, length, chip);
}

int32_t CVH128CMD_PB::WritePages(Handle h, uint32_t address, uint8_t chip, const uint8_t* buffer,
                                 uint16_t count, uint8_t byte6, uint32_t, uint32_t n,
                                 uint8_t flag) {
  // Same shared page-write routine as WritePagesCA; only the opcode differs, 0xB1 here.
  return cmd::WritePages(Link(*this, h), 0xB1, address, chip, buffer, count, byte6, n, flag);
}
int32_t CVH128CMD_PB::WritePagesCA(Handle h, uint32_t address, uint8_t chip, const uint8_t* buffer,
                                   uint16_t count, uint8_t byte6, uint32_t, uint32_t n,
                                   uint8_t flag) {
  // Handle 0 or kNoHandle returns 0 before any Link is built or any command is sent.
  if (NoHandle(h)) return 0;
  return cmd::WritePages(Link(*this, h), 0xCA, address, chip, buffer, count, byte6, n, flag);
}
int32_t CVH128CMD_PB::WritePagesRandom(Handle h, uint32_t address, uint8_t, const uint8_t* buffer,
                                       uint16_t count, uint8_t byte6) {
  return cmd::WritePagesRandom(Link(*this, h), address, buffer, count, byte6);
}
int32_t CVH128CMD_PB::WritePagesF1(Handle h, uint32_t address, uint8_t, const uint8_t* buffer,
                                   uint16_t count, uint8_t byte6) {
  // Starts from the shared random-page layout with opcode 0xF1, then sets byte 9 to this command's
  // fixed 0x0F.
  Cdb c = vendorcdb::RandomPageWrite(0xF1, address, byte6);
  c.b[9] = 0x0F;
  // The CDB is 16 bytes and the data phase is count whole sectors; for count 3 that is 3 * kSector
  // bytes taken from buffer.
  return Link(*this, h).Out(c, 16, count * kSector, buffer);
}
int32_t CVH128CMD_PB::WritePagesNoData(Handle h, uint32_t address, uint8_t chip, const uint8_t*,
                                       uint32_t value, uint8_t byte6, uint32_t n, uint8_t flag) {
  return cmd::WritePagesNoData(Link(*this, h), address, chip, value, byte6, n, flag);
}
int32_t CVH128CMD_PB::WritePagesMode(Handle h, uint32_t address, uint8_t chip,
                                     const uint8_t* buffer, uint16_t count, uint8_t byte6,
                                     uint8_t mode, uint32_t n, uint32_t seed) {
  return cmd::WritePagesMode(Link(*this, h), address, chip, buffer, count, byte6, mode, n, seed);
}
int32_t CVH128CMD_PB::WriteSectorsB1(Handle h, uint32_t address, const uint8_t* buffer,
                                     uint16_t count, uint8_t byte1, uint8_t, uint8_t byte6,
                                     uint32_t value) {
  // Uses the first family's sector layout with 0xB1, not the local Sectors builder, so value is
  // not placed at 9..12 by this file.
  return cmd::WriteFirstFamilySectors(Link(*this, h), 0xB1, address, buffer, count, byte1, byte6,
                                      value);
}

int32_t CVH128CMD_PB::ReadPage(Handle h, uint32_t address, uint8_t chip, uint8_t* buffer,
                               uint8_t byte6) {
  return cmd::ReadPage(Link(*this, h), address, chip, buffer, byte6);
}
int32_t CVH128CMD_PB::ReadPageMode(Handle h, uint32_t address, uint8_t chip, uint8_t* buffer,
                                   uint8_t byte6, uint8_t mode) {
  return cmd::ReadPageMode(Link(*this, h), address, chip, buffer, byte6, mode);
}

namespace {
// This family's own sector layout: the whole value at 9..12.
Cdb Sectors(uint8_t opcode, uint32_t address, uint16_t count, uint8_t byte1, uint8_t byte6,
            uint32_t value) {
  // The shared layout fills opcode, address, count, byte1 and byte6 first. The Be32 that follows
  // then overwrites bytes 9..12 with the whole 32-bit value.
  Cdb c = vendorcdb::Sectors(opcode, address, count, byte1, byte6);
  c.Be32(9, value);
  return c;
}
}  // namespace

int32_t CVH128CMD_PB::ReadSectors(Handle h, uint32_t address, uint8_t* buffer, uint16_t count,
                                  uint8_t byte1, uint8_t, uint8_t byte6, uint32_t value,
                                  uint8_t noData) {
  // Opcode 0xB3 with this family's layout; count and noData go on to the shared routine together
  // with the prebuilt CDB.
  return cmd::ReadSectorsOrProbe(Link(*this, h), Sectors(0xB3, address, count, byte1, byte6, value),
                                 count, buffer, noData);
}
int32_t CVH128CMD_PB::ReadSectorsOnChip(Handle h, uint32_t address, uint8_t* buffer, uint16_t count,
                                        uint8_t byte1, uint8_t, uint8_t byte6, uint32_t value,
                                        uint8_t noData, uint8_t chip) {
  return cmd::ReadSectorsOnChip(Link(*this, h), address, buffer, count, byte1, byte6, value, noData,
                                chip);
}
int32_t CVH128CMD_PB::WriteSectors(Handle h, uint32_t address, const uint8_t* buffer,
                                   uint16_t count, uint8_t byte1, uint8_t, uint8_t byte6,
                                   uint32_t value) {
  // Opcode 0xB4 in this family's own layout, sent as a 16-byte CDB with count * kSector bytes out.
  return Link(*this, h).Out(Sectors(0xB4, address, count, byte1, byte6, value), 16, count * kSector,
                            buffer);
}
int32_t CVH128CMD_PB::WriteSectorsEx(Handle h, uint32_t address, const uint8_t* buffer,
                                     uint16_t count, uint8_t byte1, uint8_t, uint8_t byte6,
                                     uint32_t value, uint32_t) {
  // Unlike WriteSectors, this sends 0xB4 through the first family's sector layout.
  return cmd::WriteFirstFamilySectors(Link(*this, h), 0xB4, address, buffer, count, byte1, byte6,
                                      value);
}
int32_t CVH128CMD_PB::ReadSectorsB5(Handle h, uint32_t address, uint8_t* buffer, uint16_t count,
                                    uint8_t byte1, uint8_t chip, uint8_t byte6, uint32_t value) {
  return cmd::ReadSectorsB5(Link(*this, h), address, buffer, count, byte1, chip, byte6, value);
}

// ---- settings and switches ----

int32_t CVH128CMD_PB::SendB6(Handle h) { return cmd::Bare(Link(*this, h), 0xB6); }
int32_t CVH128CMD_PB::DisableLogicReadWrite(Handle h) { return cmd::Bare(Link(*this, h), 0xB7); }
int32_t CVH128CMD_PB::FullWriteData(Handle h) { return cmd::Bare(Link(*this, h), 0xB8); }

int32_t CVH128CMD_PB::SetFlashParam(Handle h, uint8_t sectorsPerPage, uint16_t pagesPerBlock,
                                    uint16_t blocksPerChip, uint8_t cycleTime, uint8_t copyBack,
                                    uint8_t cacheProgram, uint8_t byte6, uint8_t planeFlag,
                                    uint8_t doublingFlag, uint16_t thirdCount, uint8_t byte13) {
  return cmd::SetFlashParam(Link(*this, h), sectorsPerPage, pagesPerBlock, blocksPerChip, cycleTime,
                            copyBack, cacheProgram, byte6, planeFlag, doublingFlag, thirdCount,
                            byte13);
}

uint32_t CVH128CMD_PB::ReadValue32(Handle h) { return cmd::ReadValue32(Link(*this, h)); }
int32_t CVH128CMD_PB::ReadValue32At(Handle h, uint32_t* value) {
  return cmd::ReadValue32At(Link(*this, h), value);
}
int32_t CVH128CMD_PB::SetValueBB(Handle h, uint8_t index, uint32_t value) {
  return cmd::SetValueBB(Link(*this, h), index, value);
}
int32_t CVH128CMD_PB::SetDiskOffset(Handle h, uint8_t area, uint32_t offset) {
  return cmd::SetDiskOffset(Link(*this, h), area, offset);
}
int32_t CVH128CMD_PB::ChangeDiskPos(Handle h, uint8_t from, uint8_t to, uint32_t keep) {
  return cmd::ChangeDiskPos(Link(*this, h), from, to, keep);
}
int32_t CVH128CMD_PB::ChangeDiskPosChecked(Handle h, uint8_t a, uint8_t b, uint32_t keep) {
  return cmd::ChangeDiskPosChecked(Link(*this, h), a, b, keep);
}
int32_t CVH128CMD_PB::ChangeDiskPosUnchecked(Handle h, uint8_t a, uint8_t b, uint32_t keep) {
  // Same command as ChangeDiskPos; the unchecked name adds nothing of its own.
  return ChangeDiskPos(h, a, b, keep);
}
int32_t CVH128CMD_PB::SwitchD5Off(Handle h) { return cmd::SwitchD5(Link(*this, h), false); }
int32_t CVH128CMD_PB::SwitchD5On(Handle h) { return cmd::SwitchD5(Link(*this, h), true); }

int32_t CVH128CMD_PB::SetParamsEC(Handle h, uint8_t p1, uint8_t p2, uint8_t p3, uint8_t p4,
                                  uint8_t p5, uint8_t p6, uint8_t p7, uint8_t p8) {
  return cmd::SetParamsEC(Link(*this, h), p1, p2, p3, p4, p5, p6, p7, p8);
}

// ---- scan results and bulk data ----

int32_t CVH128CMD_PB::Write4K(Handle h, uint32_t address, uint32_t tag, uint16_t count,
                              const uint8_t* buffer, uint8_t byte6) {
  return cmd::Write4K(Link(*this, h), address, tag, count, buffer, byte6);
}
int32_t CVH128CMD_PB::Read4K(Handle h, uint32_t address, uint32_t tag, uint16_t count,
                             uint8_t* buffer, uint8_t byte6) {
  return cmd::Read4K(Link(*this, h), address, tag, count, buffer, byte6);
}

namespace {
// This family's scan-result reads carry the marker.
Cdb MarkedDataRead(uint8_t opcode, uint32_t address, uint16_t length, uint8_t byte6) {
  Cdb c = vendorcdb::DataRead(opcode, address, length, byte6);
  // The marker goes on after DataRead has laid out address and length, so it sits on top of the
  // shared layout.
  c.Marker();
  return c;
}
}  // namespace

int32_t CVH128CMD_PB::ReadDataExact(Handle h, uint32_t address, uint16_t length, uint8_t* buffer,
                                    uint8_t byte6) {
  // The transfer asks for exactly length bytes, so buffer needs only length bytes.
  return Link(*this, h).In(MarkedDataRead(0xE2, address, length, byte6), 16, length, buffer);
}
int32_t CVH128CMD_PB::ReadDataPadded(Handle h, uint32_t address, uint16_t length, uint8_t* buffer,
                                     uint8_t byte6) {
  // The CDB still carries length, but the pass-through is asked for WholeSectors(length) bytes.
  // Buffer must therefore hold the rounded-up size, not just length.
  return Link(*this, h).In(MarkedDataRead(0xE2, address, length, byte6), 16,
                           vendorcdb::WholeSectors(length), buffer);
}
int32_t CVH128CMD_PB::ReadDataC9(Handle h, uint32_t address, uint16_t length, uint8_t* buffer,
                                 uint8_t byte6) {
  // Handle 0 or kNoHandle returns 0 without sending.
  if (NoHandle(h)) return 0;
  return Link(*this, h).In(MarkedDataRead(0xC9, address, length, byte6), 16, length, buffer);
}
int32_t CVH128CMD_PB::ReadAF(Handle h, uint32_t address, uint32_t value, uint16_t length,
                             uint8_t* buffer, uint8_t byte6) {
  // 0xAF uses the plain DataRead layout with no marker, then places value at bytes 9..12.
  Cdb c = vendorcdb::DataRead(0xAF, address, length, byte6);
  c.Be32(9, value);
  return Link(*this, h).In(c, 16, length, buffer);
}

int32_t CVH128CMD_PB::ReadPagesSeeded(Handle h, uint32_t address, uint8_t chip, uint8_t* buffer,
                                      uint16_t count, uint8_t byte6, uint8_t mode) {
  return cmd::ReadPagesSeeded(Link(*this, h), address, chip, buffer, count, byte6, mode);
}

int32_t CVH128CMD_PB::ReadC5(Handle h, uint8_t* buffer, uint32_t address, uint8_t byte1) {
  // 0xC5 carries byte1 at 1, the address at bytes 2..5 and a count of 1 at bytes 7..8. It reads
  // exactly one sector into buffer.
  Cdb c(0xC5);
  c.b[1] = byte1;
  c.Be32(2, address);
  c.Be16(7, 1);
  return Link(*this, h).In(c, 16, kSector, buffer);
}

int32_t CVH128CMD_PB::SendC6(Handle h, uint8_t byte1) {
  // 0xC6 carries only byte1 and has no data phase.
  Cdb c(0xC6);
  c.b[1] = byte1;
  return Link(*this, h).NoData(c);
}

namespace {
// 0xC7 / 0xC8: the chip over the address's top byte, a 16-bit value at 9..10.
Cdb ChipSectors(uint8_t opcode, uint32_t address, uint16_t count, uint8_t byte1, uint8_t chip,
                uint8_t byte6, uint16_t value) {
  Cdb c = vendorcdb::Sectors(opcode, address, count, byte1, byte6);
  // Writing chip into byte 2 replaces the address byte that the shared layout put there.
  c.b[2] = chip;
  // The 16-bit value fills bytes 9..10 only, unlike the 32-bit value that the local Sectors
  // builder writes.
  c.Be16(9, value);
  return c;
}
}  // namespace

int32_t CVH128CMD_PB::WriteC7(Handle h, uint32_t address, const uint8_t* buffer, uint16_t count,
                              uint8_t byte1, uint8_t chip, uint8_t byte6, uint16_t value) {
  // 0xC7 writes count sectors from buffer, using the chip-bearing layout.
  return Link(*this, h).Out(ChipSectors(0xC7, address, count, byte1, chip, byte6, value), 16,
                            count * kSector, buffer);
}
int32_t CVH128CMD_PB::ReadC8(Handle h, uint32_t address, uint8_t* buffer, uint16_t count,
                             uint8_t byte1, uint8_t chip, uint8_t byte6, uint16_t value,
                             uint8_t noData) {
  // 0xC8 is the read counterpart of 0xC7. It uses the same shared read-or-probe routine as
  // ReadSectors, but with this chip layout.
  return cmd::ReadSectorsOrProbe(Link(*this, h),
                                 ChipSectors(0xC8, address, count, byte1, chip, byte6, value),
                                 count, buffer, noData);
}

// ---- logical disk ----

uint32_t CVH128CMD_PB::GetLastLba(Handle h) { return cmd::GetLastLba(Link(*this, h)); }
int32_t CVH128CMD_PB::ReadLbaRange(Handle h, uint32_t lba, uint16_t count, uint8_t* buffer) {
  return cmd::ReadLbaRange(Link(*this, h), lba, count, buffer);
}
int32_t CVH128CMD_PB::ReadLbaRangeAlt(Handle h, uint32_t lba, uint16_t count, uint8_t* buffer) {
  // Forwards to ReadLbaRange, so both names issue the same command.
  return ReadLbaRange(h, lba, count, buffer);
}
int32_t CVH128CMD_PB::WriteLbaRange(Handle h, uint32_t lba, uint16_t count, const uint8_t* buffer) {
  return cmd::WriteLbaRange(Link(*this, h), 0x2A, 0xFF, lba, count, buffer);
}
int32_t CVH128CMD_PB::WriteLbaRangeBE(Handle h, uint32_t lba, uint16_t count,
                                      const uint8_t* buffer) {
  // Same shared LBA write, but with opcode 0xBE and byte 1 left at 0.
  return cmd::WriteLbaRange(Link(*this, h), 0xBE, 0, lba, count, buffer);
}

// ---- verified blocks and code download ----

namespace {
int32_t BlockVerified(const Link& d, const uint8_t* data, const uint32_t* length,
                      uint32_t readBackSize) {
  // Returns -1 before any command for handle 0, null data or length, or a zero length.
  if (d.handle() == 0 || !data || !length || *length == 0) return -1;
  const uint32_t len = *length;
  // The read-back lands in a buffer of the block size: a longer block would
  // overrun it.
  if (len > readBackSize) return -1;
  // 0xA2 carries 'Z' at byte 1 and the block length at bytes 2..5, sent as a 12-byte CDB with len
  // bytes out.
  Cdb c(0xA2);
  c.b[1] = 'Z';
  c.Be32(2, len);
  d.Out(c, 12, len, data);
  // The read-back reuses the same CDB with only the opcode changed to 0xA3, so byte 1 and the
  // length match the write.
  c.b[0] = 0xA3;
  // Only a real read-back can match. A failed read leaves zeros in the buffer
  // (the pass-through zeroes it first), so a dead device or a closed handle
  // would "verify" a block of zeros, such as the sector map with all 16
  // sectors used: a read-back that fails is a mismatch. The send's own result
  // is not examined; the comparison decides.
  uint8_t back[512] = {};
  // A failed read-back returns -2, the same code as a content mismatch.
  if (!d.In(c, 12, len, back)) return -2;
  // Only the first len bytes are compared. With len 16, a single differing byte anywhere in 0..15
  // gives -2.
  return std::memcmp(back, data, len) == 0 ? 0 : -2;
}
}  // namespace

int32_t CVH128CMD_PB::SendBlockVerified(Handle h, const uint8_t* data, const uint32_t* length) {
  // The full form accepts blocks of up to 512 bytes, matching the back buffer.
  return BlockVerified(Link(*this, h), data, length, 512);
}

int32_t CVH128CMD_PB::SendShortBlockVerified(Handle h, const uint8_t* data,
                                             const uint32_t* length) {
  // The short form caps blocks at 16 bytes: a 20-byte block returns -1 here before anything is
  // sent, although the full form would send it.
  return BlockVerified(Link(*this, h), data, length, 16);
}

int32_t CVH128CMD_PB::DownloadFirmwareFile(Handle h, const char* path,
                                           const uint32_t* controllerType) {
  // The image is always this size, whatever the file's size.
  constexpr uint32_t kCodeBytes = 32768;
  // Return codes: -1 for no handle, -2 for a missing path or a file that will not open, -3 for a
  // bad size or a failed read, -4 for a failed download.
  if (NoHandle(h)) return -1;
  if (!path) return -2;
  // The path goes through platform::Paths::Resolve before opening, in binary mode.
  std::FILE* f = std::fopen(platform::Paths::Resolve(path).c_str(), "rb");
  if (!f) return -2;
  long size = -1;
  // If seeking to the end fails, size stays -1 and the size check below returns -3.
  if (std::fseek(f, 0, SEEK_END) == 0) size = std::ftell(f);
  std::fseek(f, 0, SEEK_SET);
  // A code file fills at most the controller's 32 KB of RAM; an empty one
  // would compare nothing and start whatever the RAM holds.
  if (size <= 0 || size > static_cast<long>(kCodeBytes)) {
    std::fclose(f);
    return -3;
  }
  // The image is zero-filled, so bytes past the end of the file go out as zeros in the last
  // sector.
  std::vector<uint8_t> code(kCodeBytes, 0);
  for (long got = 0; got < size;) {
    // Reads in chunks of at most 2048 bytes; a short read just loops for the rest.
    const size_t want = static_cast<size_t>(std::min<long>(size - got, 2048));
    const size_t n = std::fread(code.data() + got, 1, want, f);
    // A read that yields nothing before size bytes arrive (end of file or an error) closes the
    // file and returns -3.
    if (n == 0) {
      std::fclose(f);
      return -3;
    }
    got += static_cast<long>(n);
  }
  std::fclose(f);
  // Rounds up to whole sectors: a file one byte longer than a whole number of sectors sends one
  // extra sector.
  const uint32_t sectors = (static_cast<uint32_t>(size) + kSector - 1) / kSector;

  // Offset 163 of the parameter table at 572 carries the model signature.
  const uint32_t type = controllerType ? *controllerType : 0;
  // Only controller types 7 and 9 get a signature, written over 16 bytes of the image at 735. Any
  // other type, or a null pointer (read as 0), leaves the file's bytes as they are.
  if (type == 7) std::memcpy(code.data() + 735, "HGFEDCBAKR3308V2", 16);
  if (type == 9) std::memcpy(code.data() + 735, "HGFEDCBAKR3302V2", 16);

  // The shared download returns a truth value; it is mapped to 0 for success or -4 for failure.
  return vendorcmd::DownloadToRam(Link(*this, h), code.data(), sectors, false) ? 0 : -4;
}
