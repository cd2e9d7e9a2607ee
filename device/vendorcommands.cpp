/*
 * Builds each shared vendor command as a Cdb by writing fields at fixed byte offsets, then hands
 * it to a Link, which forwards it to the SendCDB of the object that created the Link. Unless a
 * function post-processes the reply, its result is that call's 1/0. Most functions send one
 * command. DownloadToRam chains prepare, write, read-back, compare and start. ChangeDiskPosChecked
 * queries the current area before switching, and Chunked splits logical transfers into 128-sector
 * commands. No state is kept between calls.
 */
#include "device/vendorcommands.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/clock.h"

namespace vendorcmd {

using vendorcdb::kSector;

namespace {
// Assembles the four bytes most significant first, e.g. 00 00 10 00 gives 0x1000.
uint32_t FromBE32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
}  // namespace

// ---- controller memory and code ----

int32_t ReadFirmwareInfo(const Link& d, uint8_t* buffer) {
  // The 12-byte CDB carries only the opcode and 100 bytes come back, so buffer must hold at least
  // that many.
  return d.In(Cdb(0xA1), 12, 100, buffer);
}

// The address goes big-endian into bytes 2..5 but the count goes little-endian into 7..8. The data
// phase is count * kSector bytes, so count 3 moves three sectors from buffer.
int32_t WriteDeviceMemory(const Link& d, const uint8_t* buffer, uint16_t count, uint32_t address) {
  Cdb c(0xA2);
  c.Be32(2, address);
  c.Le16(7, count);
  return d.Out(c, 16, count * kSector, buffer);
}

// Same layout as WriteDeviceMemory with opcode 0xA3 and data flowing in, so buffer must hold count
// * kSector bytes.
int32_t ReadDeviceMemory(const Link& d, uint8_t* buffer, uint16_t count, uint32_t address) {
  Cdb c(0xA3);
  c.Be32(2, address);
  c.Le16(7, count);
  return d.In(c, 16, count * kSector, buffer);
}

int32_t RunDeviceCode(const Link& d, uint8_t parameter) {
  Cdb c(0xA4);
  c.b[8] = parameter;
  return d.NoData(c);
}

int32_t DownloadToRam(const Link& d, const uint8_t* code, uint32_t sectors, bool checkEach) {
  // The count rides in one CDB byte.
  if (!code || sectors == 0 || sectors > 255) return 0;
  // The byte total is fixed at 512 per sector here, so 255 sectors is at most 130560 bytes for
  // both the write and the read-back.
  const uint32_t bytes = sectors * 512;
  Cdb prepare(0xA4);
  prepare.b[14] = 5;  // stop the running code, take a download
  // Without checkEach a failed command is ignored and the sequence goes on; the comparison below
  // still decides whether the code is started.
  if (!d.NoData(prepare) && checkEach) return 0;
  Cdb ram(0xA2);
  // Only byte 7 carries the count. Unlike WriteDeviceMemory, no address bytes are set and the CDB
  // length is 12.
  ram.b[7] = static_cast<uint8_t>(sectors);
  if (!d.Out(ram, 12, bytes, code) && checkEach) return 0;
  // Zero-filled, so a read-back that moved no data cannot match unless the code itself is all
  // zeros.
  std::vector<uint8_t> back(bytes, 0);
  // Only the opcode changes, so the read-back asks for exactly the sectors just written.
  ram.b[0] = 0xA3;
  if (!d.In(ram, 12, bytes, back.data()) && checkEach) return 0;
  // The comparison runs whatever checkEach is. Any differing byte returns 0 before the start
  // command is sent.
  if (std::memcmp(back.data(), code, bytes) != 0) return 0;
  // A failed start still returns 1 when checkEach is off.
  if (!RunDeviceCode(d, 1) && checkEach) return 0;
  return 1;
}

int32_t ReadDeviceStatus(const Link& d, uint8_t* buffer, uint8_t selector) {
  Cdb c(0xA5);
  c.b[1] = selector;
  return d.In(c, 12, 20, buffer);
}

// ---- NAND bytes, pages and sectors ----

int32_t ReadBytes(const Link& d, uint32_t address, uint8_t length, uint8_t chip,
                  uint8_t (&bytes)[256]) {
  Cdb c(0xB0);
  c.b[1] = length;
  c.Be32(2, address);
  c.b[6] = chip;
  // Bytes past length read back as 0xFF. When length is 0 there is no data phase, so all 256 do.
  std::memset(bytes, 0xFF, sizeof bytes);
  // Length is both CDB byte 1 and the transfer size; at most 255, it always fits the 256-byte
  // array.
  return d.In(c, 16, length, bytes);
}

uint8_t ReadFirstByte(const Link& d, uint32_t address, uint8_t length, uint8_t chip) {
  uint8_t bytes[256];
  // On failure the result is 0, the same value a read of a 0 byte returns.
  if (!ReadBytes(d, address, length, chip, bytes)) return 0;
  return bytes[0];
}

int32_t WritePages(const Link& d, uint8_t opcode, uint32_t address, uint8_t chip,
                   const uint8_t* buffer, uint16_t count, uint8_t byte6, uint32_t n, uint8_t flag) {
  Cdb c = vendorcdb::PageWrite(opcode, address, chip, byte6, n, flag);
  // Seed and byte 8 are drawn fresh on each call and overwrite what PageWrite put there, so two
  // identical calls send different CDBs.
  c.Seed(vendorcdb::RandomSeed());
  c.b[8] = vendorcdb::RandomByte();
  return d.Out(c, 16, count * kSector, buffer);
}

int32_t WritePagesRandom(const Link& d, uint32_t address, const uint8_t* buffer, uint16_t count,
                         uint8_t byte6) {
  return d.Out(vendorcdb::RandomPageWrite(0xB1, address, byte6), 16, count * kSector, buffer);
}

int32_t WritePagesNoData(const Link& d, uint32_t address, uint8_t chip, uint32_t value,
                         uint8_t byte6, uint32_t n, uint8_t flag) {
  Cdb c = vendorcdb::PageWrite(0xB1, address, chip, byte6, n, flag);
  // The value's top byte goes to byte 8 and its low three bytes to 13, 14, 15 in ascending order,
  // e.g. 0x11223344 gives 8 = 0x11, 13 = 0x44, 14 = 0x33, 15 = 0x22.
  c.b[8] = static_cast<uint8_t>(value >> 24);
  c.b[13] = static_cast<uint8_t>(value);
  c.b[14] = static_cast<uint8_t>(value >> 8);
  c.b[15] = static_cast<uint8_t>(value >> 16);
  return d.NoData(c);
}

int32_t WritePagesMode(const Link& d, uint32_t address, uint8_t chip, const uint8_t* buffer,
                       uint16_t count, uint8_t byte6, uint8_t mode, uint32_t n, uint32_t seed) {
  Cdb c(0xB1);
  c.b[1] = chip;
  c.Be32(2, address);
  c.b[6] = byte6;
  c.Be16(7, count);
  // n + 4 is shifted to bit 16 and up and ORed with the marker, so in the little-endian field at
  // 9..12 it lands in bytes 11..12; n = 4 puts 8 in byte 11.
  c.Le32(9, vendorcdb::ModeMarker(mode) | ((n + 4) << 16));
  c.Seed(seed);
  return d.Out(c, 16, count * kSector, buffer);
}

namespace {
// Common 0xB2 header with chip in byte 1, address big-endian in 2..5 and byte6 in 6; the two page
// reads differ only in what follows.
Cdb PageRead(uint32_t address, uint8_t chip, uint8_t byte6) {
  Cdb c(0xB2);
  c.b[1] = chip;
  c.Be32(2, address);
  c.b[6] = byte6;
  return c;
}
}  // namespace

int32_t ReadPage(const Link& d, uint32_t address, uint8_t chip, uint8_t* buffer, uint8_t byte6) {
  Cdb c = PageRead(address, chip, byte6);
  // Here the Cdb's own marker is used, where ReadPageMode writes ModeMarker(mode) into bytes
  // 9..12. Both move exactly one sector.
  c.Marker();
  return d.In(c, 16, kSector, buffer);
}

int32_t ReadPageMode(const Link& d, uint32_t address, uint8_t chip, uint8_t* buffer, uint8_t byte6,
                     uint8_t mode) {
  Cdb c = PageRead(address, chip, byte6);
  c.Le32(9, vendorcdb::ModeMarker(mode));
  return d.In(c, 16, kSector, buffer);
}

// c arrives by value, so setting byte 13 never changes the caller's Cdb. The probe form ignores
// count and buffer.
int32_t ReadSectorsOrProbe(const Link& d, Cdb c, uint16_t count, uint8_t* buffer, uint8_t noData) {
  // Only the value 1 selects the probe; any other noData reads count sectors.
  if (noData == 1) {
    c.b[13] = 1;
    return d.NoData(c);
  }
  return d.In(c, 16, count * kSector, buffer);
}

int32_t ReadSectorsOnChip(const Link& d, uint32_t address, uint8_t* buffer, uint16_t count,
                          uint8_t byte1, uint8_t byte6, uint32_t value, uint8_t noData,
                          uint8_t chip) {
  Cdb c = vendorcdb::FirstFamilySectors(0xB3, address, count, byte1, byte6, value);
  // chip is written after the layout is built, so it replaces whatever FirstFamilySectors put in
  // byte 2.
  c.b[2] = chip;
  return ReadSectorsOrProbe(d, c, count, buffer, noData);
}

int32_t WriteFirstFamilySectors(const Link& d, uint8_t opcode, uint32_t address,
                                const uint8_t* buffer, uint16_t count, uint8_t byte1, uint8_t byte6,
                                uint32_t value) {
  Cdb c = vendorcdb::FirstFamilySectors(opcode, address, count, byte1, byte6, value);
  return d.Out(c, 16, count * kSector, buffer);
}

int32_t ReadSectorsB5(const Link& d, uint32_t address, uint8_t* buffer, uint16_t count,
                      uint8_t byte1, uint8_t chip, uint8_t byte6, uint32_t value) {
  Cdb c = vendorcdb::FirstFamilySectors(0xB5, address, count, byte1, byte6, value);
  c.b[2] = chip;
  // Unlike ReadSectorsOnChip there is no probe form; the data phase always runs.
  return d.In(c, 16, count * kSector, buffer);
}

// ---- settings and switches ----

int32_t Bare(const Link& d, uint8_t opcode) { return d.NoData(Cdb(opcode)); }

int32_t SetFlashParam(const Link& d, uint8_t sectorsPerPage, uint16_t pagesPerBlock,
                      uint16_t blocksPerChip, uint8_t cycleTime, uint8_t copyBack,
                      uint8_t cacheProgram, uint8_t byte6, uint8_t planeFlag, uint8_t doublingFlag,
                      uint16_t thirdCount, uint8_t byte13) {
  // Widened before doubling. With both flags set, 128 pages and 4096 blocks are sent as 256 and
  // 2048; an odd block count loses its remainder.
  uint32_t pages = pagesPerBlock, blocks = blocksPerChip;
  if (doublingFlag && planeFlag) {
    pages *= 2;
    blocks /= 2;
  }
  Cdb c(0xB9);
  c.b[1] = sectorsPerPage;
  c.Be16(2, pages);
  c.b[4] = cycleTime;
  c.b[5] = planeFlag;
  c.b[6] = byte6;
  c.b[7] = copyBack;
  c.b[8] = cacheProgram;
  c.Be16(9, blocks);
  c.Be16(11, thirdCount);
  c.b[13] = byte13;
  return d.NoData(c);
}

uint32_t ReadValue32(const Link& d) {
  uint8_t data[4] = {};
  if (!d.In(Cdb(0xBA), 16, 4, data)) return 0xFFFFFFFFu;
  // The four bytes are a value in host order, not a big-endian field.
  uint32_t value;
  std::memcpy(&value, data, sizeof value);
  return value;
}

int32_t ReadValue32At(const Link& d, uint32_t* value) {
  if (!value) return 0;
  Cdb c(0xBA);
  c.b[1] = 1;
  c.Be32(2, *value);
  uint8_t data[4] = {};
  const int32_t ok = d.In(c, 16, 4, data);
  // The reply is copied over *value even when the command fails, leaving whatever data holds:
  // zeros unless the transfer filled it.
  std::memcpy(value, data, 4);
  return ok;
}

namespace {
// 1 = 1, the value at 2..5, byte 6; four bytes come back and are dropped.
int32_t SetWithReply(const Link& d, uint8_t opcode, uint32_t value, uint8_t byte6) {
  Cdb c(opcode);
  c.b[1] = 1;
  c.Be32(2, value);
  c.b[6] = byte6;
  uint8_t discard[4];
  return d.In(c, 16, 4, discard);
}
}  // namespace

int32_t SetValueBB(const Link& d, uint8_t index, uint32_t value) {
  return SetWithReply(d, 0xBB, value, index);
}

int32_t SetDiskOffset(const Link& d, uint8_t area, uint32_t offset) {
  return SetWithReply(d, 0xBC, offset, area);
}

int32_t ChangeDiskPos(const Link& d, uint8_t from, uint8_t to, uint32_t keep) {
  Cdb c(0xBF);
  // keep 0 sends byte 2 = 1; any other keep sends 0.
  c.b[2] = keep == 0 ? 1 : 0;
  c.b[3] = from;
  c.b[4] = to;
  return d.NoData(c);
}

int32_t ChangeDiskPosChecked(const Link& d, uint8_t a, uint8_t b, uint32_t keep) {
  Cdb c(0xD0);
  c.b[1] = a;
  uint8_t current = 0xFF;
  // Byte 1 names a and one byte comes back with the current area. A failed query returns 0 before
  // any switch.
  if (!d.In(c, 16, 1, &current)) return 0;
  if (current != a) {
    // The intermediate switch always uses keep 0, whatever the caller passed.
    if (!ChangeDiskPos(d, current, a, 0)) return 0;
    // The pause happens only after an intermediate switch, before the final one.
    platform::SleepMs(1000);
  }
  return ChangeDiskPos(d, a, b, keep);
}

int32_t SwitchD5(const Link& d, bool on) {
  Cdb c(0xD5);
  c.b[1] = on ? 1 : 0;
  return d.NoData(c, 12);
}

int32_t SetParamsEC(const Link& d, uint8_t p1, uint8_t p2, uint8_t p3, uint8_t p4, uint8_t p5,
                    uint8_t p6, uint8_t p7, uint8_t p8) {
  Cdb c(0xEC);
  c.b[1] = p1;
  c.b[2] = p2;
  // The parameters are not in order: p4 and p5 go to bytes 3 and 4, and p3 goes to byte 5.
  c.b[3] = p4;
  c.b[4] = p5;
  c.b[5] = p3;
  c.b[6] = p6;
  c.b[7] = p7;
  c.b[8] = p8;
  return d.NoData(c, 12);
}

// ---- scan results and bulk data ----

namespace {
Cdb Units4K(uint8_t opcode, uint32_t address, uint32_t tag, uint16_t count, uint8_t byte6) {
  Cdb c = vendorcdb::DataRead(opcode, address, count, byte6);
  // The tag goes big-endian into bytes 9..12, on top of DataRead's layout.
  c.Be32(9, tag);
  return c;
}
}  // namespace

int32_t Write4K(const Link& d, uint32_t address, uint32_t tag, uint16_t count,
                const uint8_t* buffer, uint8_t byte6) {
  // The unit is 4096 bytes, not a sector, and the product is unsigned; count 16 moves 65536 bytes.
  return d.Out(Units4K(0xE0, address, tag, count, byte6), 16, count * 4096u, buffer);
}

int32_t Read4K(const Link& d, uint32_t address, uint32_t tag, uint16_t count, uint8_t* buffer,
               uint8_t byte6) {
  return d.In(Units4K(0xE1, address, tag, count, byte6), 16, count * 4096u, buffer);
}

int32_t ReadPagesSeeded(const Link& d, uint32_t address, uint8_t chip, uint8_t* buffer,
                        uint16_t count, uint8_t byte6, uint8_t mode) {
  Cdb c(0xC4);
  c.b[1] = chip;
  c.Be32(2, address);
  c.b[6] = byte6;
  c.Be16(7, count);
  c.Le32(9, vendorcdb::ModeMarker(mode));
  c.Seed(vendorcdb::RandomSeed());
  return d.In(c, 16, count * kSector, buffer);
}

// ---- logical disk ----

uint32_t GetLastLba(const Link& d) {
  // The reply fills a whole sector, but only its first four bytes, the last LBA big-endian, are
  // used.
  uint8_t data[kSector] = {};
  if (!d.In(Cdb(0x25), 16, kSector, data)) return 0xFFFFFFFFu;
  return FromBE32(data);
}

namespace {
constexpr uint32_t kChunk = 128;

int32_t Chunked(const Link& d, uint8_t opcode, uint8_t byte1, uint32_t lba, uint16_t count,
                const uint8_t* buffer, uint8_t dir) {
  for (uint32_t done = 0; done < count;) {
    // For example, count 300 sends 128, 128 and 44 sectors, with the LBA advanced by done each
    // time.
    const uint32_t chunk = std::min<uint32_t>(count - done, kChunk);
    Cdb c(opcode);
    c.b[1] = byte1;
    c.Be32(2, lba + done);
    c.Be16(7, chunk);
    // The buffer advances by done * kSector, and a null buffer passes null for every chunk. A
    // failure stops at once; earlier chunks have already been transferred.
    if (!d.Send(c, 16, chunk * kSector, buffer ? buffer + done * kSector : nullptr, dir)) return 0;
    done += chunk;
  }
  // A count of 0 skips the loop and returns 1.
  return 1;
}
}  // namespace

int32_t ReadLbaRange(const Link& d, uint32_t lba, uint16_t count, uint8_t* buffer) {
  return Chunked(d, 0x28, 0, lba, count, buffer, platform::kDataIn);
}

int32_t WriteLbaRange(const Link& d, uint8_t opcode, uint8_t byte1, uint32_t lba, uint16_t count,
                      const uint8_t* buffer) {
  return Chunked(d, opcode, byte1, lba, count, buffer, platform::kDataOut);
}

}  // namespace vendorcmd
