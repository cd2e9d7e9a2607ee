#include "device/vh128cmd_pb.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "device/byteorder.h"
#include "device/vendorcdb.h"
#include "platform/clock.h"
#include "platform/debuglog.h"
#include "platform/paths.h"

using vendorcdb::Cdb;

namespace {
constexpr uint8_t kIn = platform::kDataIn;
constexpr uint8_t kOut = platform::kDataOut;
constexpr uint32_t kSector = 512;

uint8_t* Writable(const uint8_t* p) { return const_cast<uint8_t*>(p); }
}  // namespace

CVH128CMD_PB::~CVH128CMD_PB() = default;

// ---- controller memory and code ----

int32_t CVH128CMD_PB::ReadFirmwareInfo(Handle h, uint8_t* buffer) {
  Cdb c(0xA1);
  return SendCDB(h, c.b, 12, 100, buffer, kIn);
}

int32_t CVH128CMD_PB::WriteDeviceMemory(Handle h, const uint8_t* buffer, uint16_t count,
                                        uint32_t address) {
  Cdb c(0xA2);
  c.Be32(2, address);
  c.Le16(7, count);
  return SendCDB(h, c.b, 16, count * kSector, Writable(buffer), kOut);
}

int32_t CVH128CMD_PB::ReadDeviceMemory(Handle h, uint8_t* buffer, uint16_t count,
                                       uint32_t address) {
  Cdb c(0xA3);
  c.Be32(2, address);
  c.Le16(7, count);
  return SendCDB(h, c.b, 16, count * kSector, buffer, kIn);
}

int32_t CVH128CMD_PB::RunDeviceCode(Handle h, uint8_t parameter) {
  Cdb c(0xA4);
  c.b[8] = parameter;
  return SendCDB(h, c.b, 16, 0, nullptr, kIn);
}

int32_t CVH128CMD_PB::ReadDeviceStatus(Handle h, uint8_t* buffer, uint32_t, uint8_t selector) {
  Cdb c(0xA5);
  c.b[1] = selector;
  return SendCDB(h, c.b, 12, 20, buffer, kIn);
}

// ---- NAND bytes and pages ----

int32_t CVH128CMD_PB::ReadBytes(Handle h, uint32_t address, uint8_t length, uint8_t chip,
                                uint8_t* out) {
  Cdb c(0xB0);
  c.b[1] = length;
  c.Be32(2, address);
  c.b[6] = chip;
  uint8_t bytes[256];
  std::memset(bytes, 0xFF, sizeof bytes);
  if (!SendCDB(h, c.b, 16, length, bytes, kIn)) return 0;
  if (out) std::memcpy(out, bytes, sizeof bytes);
  return 1;
}

uint8_t CVH128CMD_PB::ReadFirstByte(Handle h, uint32_t address, uint8_t length, uint8_t chip,
                                    uint8_t*) {
  platform::DebugPrintf("Address = %8X\n", address);
  Cdb c(0xB0);
  c.b[1] = length;
  c.Be32(2, address);
  c.b[6] = chip;
  uint8_t bytes[256];
  std::memset(bytes, 0xFF, sizeof bytes);
  if (!SendCDB(h, c.b, 16, length, bytes, kIn)) return 0;
  return bytes[0];
}

namespace {
Cdb PageWrite(uint8_t opcode, uint32_t address, uint8_t chip, uint8_t byte6, uint32_t n,
              uint8_t flag) {
  Cdb c(opcode);
  c.b[1] = chip;
  c.Be32(2, address);
  c.b[6] = byte6;
  c.b[7] = flag == 1 ? 1 : 0;
  c.Marker();
  c.Le16(11, n + 4);
  return c;
}
}  // namespace

int32_t CVH128CMD_PB::WritePages(Handle h, uint32_t address, uint8_t chip, const uint8_t* buffer,
                                 uint16_t count, uint8_t byte6, uint32_t, uint32_t n,
                                 uint8_t flag) {
  Cdb c = PageWrite(0xB1, address, chip, byte6, n, flag);
  c.Seed(vendorcdb::RandomSeed());
  c.b[8] = vendorcdb::RandomByte();
  return SendCDB(h, c.b, 16, count * kSector, Writable(buffer), kOut);
}

int32_t CVH128CMD_PB::WritePagesCA(Handle h, uint32_t address, uint8_t chip, const uint8_t* buffer,
                                   uint16_t count, uint8_t byte6, uint32_t, uint32_t n,
                                   uint8_t flag) {
  if (h == 0 || h == kNoHandle) return 0;
  Cdb c = PageWrite(0xCA, address, chip, byte6, n, flag);
  c.Seed(vendorcdb::RandomSeed());
  c.b[8] = vendorcdb::RandomByte();
  return SendCDB(h, c.b, 16, count * kSector, Writable(buffer), kOut);
}

namespace {
Cdb RandomPageWrite(uint8_t opcode, uint32_t address, uint8_t byte6) {
  Cdb c(opcode);
  c.b[1] = 1;
  c.Be32(2, address);
  c.b[6] = byte6;
  c.Seed(vendorcdb::RandomSeed());
  c.b[7] = vendorcdb::RandomByte();
  c.b[8] = vendorcdb::RandomByte();
  c.Marker();
  return c;
}
}  // namespace

int32_t CVH128CMD_PB::WritePagesRandom(Handle h, uint32_t address, uint8_t, const uint8_t* buffer,
                                       uint16_t count, uint8_t byte6) {
  Cdb c = RandomPageWrite(0xB1, address, byte6);
  return SendCDB(h, c.b, 16, count * kSector, Writable(buffer), kOut);
}

int32_t CVH128CMD_PB::WritePagesF1(Handle h, uint32_t address, uint8_t, const uint8_t* buffer,
                                   uint16_t count, uint8_t byte6) {
  Cdb c = RandomPageWrite(0xF1, address, byte6);
  c.b[9] = 0x0F;
  return SendCDB(h, c.b, 16, count * kSector, Writable(buffer), kOut);
}

int32_t CVH128CMD_PB::WritePagesNoData(Handle h, uint32_t address, uint8_t chip, const uint8_t*,
                                       uint32_t value, uint8_t byte6, uint32_t n, uint8_t flag) {
  Cdb c = PageWrite(0xB1, address, chip, byte6, n, flag);
  c.b[8] = static_cast<uint8_t>(value >> 24);
  c.b[13] = static_cast<uint8_t>(value);
  c.b[14] = static_cast<uint8_t>(value >> 8);
  c.b[15] = static_cast<uint8_t>(value >> 16);
  return SendCDB(h, c.b, 16, 0, nullptr, kIn);
}

int32_t CVH128CMD_PB::WritePagesMode(Handle h, uint32_t address, uint8_t chip,
                                     const uint8_t* buffer, uint16_t count, uint8_t byte6,
                                     uint8_t mode, uint32_t n, uint32_t seed) {
  Cdb c(0xB1);
  c.b[1] = chip;
  c.Be32(2, address);
  c.b[6] = byte6;
  c.Be16(7, count);
  c.Le32(9, vendorcdb::ModeMarker(mode) | ((n + 4) << 16));
  c.Seed(seed);
  return SendCDB(h, c.b, 16, count * kSector, Writable(buffer), kOut);
}

namespace {
// The first family's sector layout: only the value's high 16 bits travel.
Cdb FirstFamilySectors(uint8_t opcode, uint32_t address, uint16_t count, uint8_t byte1,
                       uint8_t byte6, uint32_t value) {
  Cdb c(opcode);
  c.b[1] = byte1;
  c.Be32(2, address);
  c.b[6] = byte6;
  c.Be16(7, count);
  c.Be16(9, value >> 16);
  return c;
}

Cdb Sectors(uint8_t opcode, uint32_t address, uint16_t count, uint8_t byte1, uint8_t byte6,
            uint32_t value) {
  Cdb c(opcode);
  c.b[1] = byte1;
  c.Be32(2, address);
  c.b[6] = byte6;
  c.Be16(7, count);
  c.Be32(9, value);
  return c;
}
}  // namespace

int32_t CVH128CMD_PB::WriteSectorsB1(Handle h, uint32_t address, const uint8_t* buffer,
                                     uint16_t count, uint8_t byte1, uint8_t, uint8_t byte6,
                                     uint32_t value) {
  Cdb c = FirstFamilySectors(0xB1, address, count, byte1, byte6, value);
  return SendCDB(h, c.b, 16, count * kSector, Writable(buffer), kOut);
}

int32_t CVH128CMD_PB::ReadPage(Handle h, uint32_t address, uint8_t chip, uint8_t* buffer,
                               uint8_t byte6) {
  Cdb c(0xB2);
  c.b[1] = chip;
  c.Be32(2, address);
  c.b[6] = byte6;
  c.Marker();
  return SendCDB(h, c.b, 16, kSector, buffer, kIn);
}

int32_t CVH128CMD_PB::ReadPageMode(Handle h, uint32_t address, uint8_t chip, uint8_t* buffer,
                                   uint8_t byte6, uint8_t mode) {
  Cdb c(0xB2);
  c.b[1] = chip;
  c.Be32(2, address);
  c.b[6] = byte6;
  c.Le32(9, vendorcdb::ModeMarker(mode));
  return SendCDB(h, c.b, 16, kSector, buffer, kIn);
}

int32_t CVH128CMD_PB::ReadSectors(Handle h, uint32_t address, uint8_t* buffer, uint16_t count,
                                  uint8_t byte1, uint8_t, uint8_t byte6, uint32_t value,
                                  uint8_t noData) {
  Cdb c = Sectors(0xB3, address, count, byte1, byte6, value);
  if (noData == 1) {
    c.b[13] = 1;
    return SendCDB(h, c.b, 16, 0, nullptr, kIn);
  }
  return SendCDB(h, c.b, 16, count * kSector, buffer, kIn);
}

int32_t CVH128CMD_PB::ReadSectorsOnChip(Handle h, uint32_t address, uint8_t* buffer, uint16_t count,
                                        uint8_t byte1, uint8_t, uint8_t byte6, uint32_t value,
                                        uint8_t noData, uint8_t chip) {
  Cdb c = FirstFamilySectors(0xB3, address, count, byte1, byte6, value);
  c.b[2] = chip;
  if (noData == 1) {
    c.b[13] = 1;
    return SendCDB(h, c.b, 16, 0, nullptr, kIn);
  }
  return SendCDB(h, c.b, 16, count * kSector, buffer, kIn);
}

int32_t CVH128CMD_PB::WriteSectors(Handle h, uint32_t address, const uint8_t* buffer,
                                   uint16_t count, uint8_t byte1, uint8_t, uint8_t byte6,
                                   uint32_t value) {
  Cdb c = Sectors(0xB4, address, count, byte1, byte6, value);
  return SendCDB(h, c.b, 16, count * kSector, Writable(buffer), kOut);
}

int32_t CVH128CMD_PB::WriteSectorsEx(Handle h, uint32_t address, const uint8_t* buffer,
                                     uint16_t count, uint8_t byte1, uint8_t, uint8_t byte6,
                                     uint32_t value, uint32_t) {
  Cdb c = FirstFamilySectors(0xB4, address, count, byte1, byte6, value);
  return SendCDB(h, c.b, 16, count * kSector, Writable(buffer), kOut);
}

int32_t CVH128CMD_PB::ReadSectorsB5(Handle h, uint32_t address, uint8_t* buffer, uint16_t count,
                                    uint8_t byte1, uint8_t chip, uint8_t byte6, uint32_t value) {
  Cdb c = FirstFamilySectors(0xB5, address, count, byte1, byte6, value);
  c.b[2] = chip;
  return SendCDB(h, c.b, 16, count * kSector, buffer, kIn);
}

// ---- simple switches ----

namespace {
int32_t Bare(CDevOP_PB& dev, CDevOP_PB::Handle h, uint8_t opcode) {
  Cdb c(opcode);
  return dev.SendCDB(h, c.b, 16, 0, nullptr, kIn);
}
}  // namespace

int32_t CVH128CMD_PB::SendB6(Handle h) { return Bare(*this, h, 0xB6); }
int32_t CVH128CMD_PB::DisableLogicReadWrite(Handle h) { return Bare(*this, h, 0xB7); }
int32_t CVH128CMD_PB::FullWriteData(Handle h) { return Bare(*this, h, 0xB8); }

int32_t CVH128CMD_PB::SetFlashParam(Handle h, uint8_t sectorsPerPage, uint16_t pagesPerBlock,
                                    uint16_t blocksPerChip, uint8_t cycleTime, uint8_t copyBack,
                                    uint8_t cacheProgram, uint8_t byte6, uint8_t planeFlag,
                                    uint8_t doublingFlag, uint16_t thirdCount, uint8_t byte13) {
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
  return SendCDB(h, c.b, 16, 0, nullptr, kIn);
}

uint32_t CVH128CMD_PB::ReadValue32(Handle h) {
  Cdb c(0xBA);
  uint8_t data[4] = {};
  if (!SendCDB(h, c.b, 16, 4, data, kIn)) return 0xFFFFFFFFu;
  return (uint32_t{data[0]} << 24) | (uint32_t{data[1]} << 16) | (uint32_t{data[2]} << 8) | data[3];
}

int32_t CVH128CMD_PB::ReadValue32At(Handle h, uint32_t* value) {
  if (!value) return 0;
  Cdb c(0xBA);
  c.b[1] = 1;
  c.Be32(2, *value);
  uint8_t data[4] = {};
  const int32_t ok = SendCDB(h, c.b, 16, 4, data, kIn);
  std::memcpy(value, data, 4);
  return ok;
}

int32_t CVH128CMD_PB::SetValueBB(Handle h, uint8_t index, uint32_t value) {
  Cdb c(0xBB);
  c.b[1] = 1;
  c.Be32(2, value);
  c.b[6] = index;
  uint8_t discard[4];
  return SendCDB(h, c.b, 16, 4, discard, kIn);
}

int32_t CVH128CMD_PB::SetDiskOffset(Handle h, uint8_t area, uint32_t offset) {
  Cdb c(0xBC);
  c.b[1] = 1;
  c.Be32(2, offset);
  c.b[6] = area;
  uint8_t discard[4];
  return SendCDB(h, c.b, 16, 4, discard, kIn);
}

int32_t CVH128CMD_PB::ChangeDiskPos(Handle h, uint8_t from, uint8_t to, uint32_t keep) {
  Cdb c(0xBF);
  c.b[2] = keep == 0 ? 1 : 0;
  c.b[3] = from;
  c.b[4] = to;
  return SendCDB(h, c.b, 16, 0, nullptr, kIn);
}

int32_t CVH128CMD_PB::ChangeDiskPosChecked(Handle h, uint8_t a, uint8_t b, uint32_t keep) {
  Cdb c(0xD0);
  c.b[1] = a;
  uint8_t current = 0xFF;
  if (!SendCDB(h, c.b, 16, 1, &current, kIn)) return 0;
  if (current != a) {
    if (!ChangeDiskPos(h, current, a, 0)) return 0;
    platform::SleepMs(1000);
  }
  return ChangeDiskPos(h, a, b, keep);
}

int32_t CVH128CMD_PB::ChangeDiskPosUnchecked(Handle h, uint8_t a, uint8_t b, uint32_t keep) {
  return ChangeDiskPos(h, a, b, keep);
}

int32_t CVH128CMD_PB::SwitchD5Off(Handle h) {
  Cdb c(0xD5);
  return SendCDB(h, c.b, 12, 0, nullptr, kIn);
}

int32_t CVH128CMD_PB::SwitchD5On(Handle h) {
  Cdb c(0xD5);
  c.b[1] = 1;
  return SendCDB(h, c.b, 12, 0, nullptr, kIn);
}

// ---- scan results and bulk data ----

int32_t CVH128CMD_PB::Write4K(Handle h, uint32_t address, uint32_t tag, uint16_t count,
                              const uint8_t* buffer, uint8_t byte6) {
  Cdb c(0xE0);
  c.Be32(2, address);
  c.b[6] = byte6;
  c.Be16(7, count);
  c.Be32(9, tag);
  return SendCDB(h, c.b, 16, count * 4096u, Writable(buffer), kOut);
}

int32_t CVH128CMD_PB::Read4K(Handle h, uint32_t address, uint32_t tag, uint16_t count,
                             uint8_t* buffer, uint8_t byte6) {
  Cdb c(0xE1);
  c.Be32(2, address);
  c.b[6] = byte6;
  c.Be16(7, count);
  c.Be32(9, tag);
  return SendCDB(h, c.b, 16, count * 4096u, buffer, kIn);
}

namespace {
Cdb DataRead(uint8_t opcode, uint32_t address, uint16_t length, uint8_t byte6) {
  Cdb c(opcode);
  c.Be32(2, address);
  c.b[6] = byte6;
  c.Be16(7, length);
  c.Marker();
  return c;
}
}  // namespace

int32_t CVH128CMD_PB::ReadDataExact(Handle h, uint32_t address, uint16_t length, uint8_t* buffer,
                                    uint8_t byte6) {
  Cdb c = DataRead(0xE2, address, length, byte6);
  return SendCDB(h, c.b, 16, length, buffer, kIn);
}

int32_t CVH128CMD_PB::ReadDataPadded(Handle h, uint32_t address, uint16_t length, uint8_t* buffer,
                                     uint8_t byte6) {
  Cdb c = DataRead(0xE2, address, length, byte6);
  const uint32_t padded = (length + kSector - 1) / kSector * kSector;
  return SendCDB(h, c.b, 16, padded, buffer, kIn);
}

int32_t CVH128CMD_PB::ReadDataC9(Handle h, uint32_t address, uint16_t length, uint8_t* buffer,
                                 uint8_t byte6) {
  if (h == 0 || h == kNoHandle) return 0;
  Cdb c = DataRead(0xC9, address, length, byte6);
  return SendCDB(h, c.b, 16, length, buffer, kIn);
}

int32_t CVH128CMD_PB::ReadAF(Handle h, uint32_t address, uint32_t value, uint16_t length,
                             uint8_t* buffer, uint8_t byte6) {
  Cdb c(0xAF);
  c.Be32(2, address);
  c.b[6] = byte6;
  c.Be16(7, length);
  c.Be32(9, value);
  return SendCDB(h, c.b, 16, length, buffer, kIn);
}

int32_t CVH128CMD_PB::ReadPagesSeeded(Handle h, uint32_t address, uint8_t chip, uint8_t* buffer,
                                      uint16_t count, uint8_t byte6, uint8_t mode) {
  Cdb c(0xC4);
  c.b[1] = chip;
  c.Be32(2, address);
  c.b[6] = byte6;
  c.Be16(7, count);
  c.Le32(9, vendorcdb::ModeMarker(mode));
  c.Seed(vendorcdb::RandomSeed());
  return SendCDB(h, c.b, 16, count * kSector, buffer, kIn);
}

int32_t CVH128CMD_PB::ReadC5(Handle h, uint8_t* buffer, uint32_t address, uint8_t byte1) {
  Cdb c(0xC5);
  c.b[1] = byte1;
  c.Be32(2, address);
  c.Be16(7, 1);
  return SendCDB(h, c.b, 16, kSector, buffer, kIn);
}

int32_t CVH128CMD_PB::SendC6(Handle h, uint8_t byte1) {
  Cdb c(0xC6);
  c.b[1] = byte1;
  return SendCDB(h, c.b, 16, 0, nullptr, kIn);
}

namespace {
Cdb ChipSectors(uint8_t opcode, uint32_t address, uint16_t count, uint8_t byte1, uint8_t chip,
                uint8_t byte6, uint16_t value) {
  Cdb c(opcode);
  c.b[1] = byte1;
  c.Be32(2, address);
  c.b[2] = chip;
  c.b[6] = byte6;
  c.Be16(7, count);
  c.Be16(9, value);
  return c;
}
}  // namespace

int32_t CVH128CMD_PB::WriteC7(Handle h, uint32_t address, const uint8_t* buffer, uint16_t count,
                              uint8_t byte1, uint8_t chip, uint8_t byte6, uint16_t value) {
  Cdb c = ChipSectors(0xC7, address, count, byte1, chip, byte6, value);
  return SendCDB(h, c.b, 16, count * kSector, Writable(buffer), kOut);
}

int32_t CVH128CMD_PB::ReadC8(Handle h, uint32_t address, uint8_t* buffer, uint16_t count,
                             uint8_t byte1, uint8_t chip, uint8_t byte6, uint16_t value,
                             uint8_t noData) {
  Cdb c = ChipSectors(0xC8, address, count, byte1, chip, byte6, value);
  if (noData == 1) {
    c.b[13] = 1;
    return SendCDB(h, c.b, 16, 0, nullptr, kIn);
  }
  return SendCDB(h, c.b, 16, count * kSector, buffer, kIn);
}

int32_t CVH128CMD_PB::SetParamsEC(Handle h, uint8_t p1, uint8_t p2, uint8_t p3, uint8_t p4,
                                  uint8_t p5, uint8_t p6, uint8_t p7, uint8_t p8) {
  Cdb c(0xEC);
  c.b[1] = p1;
  c.b[2] = p2;
  c.b[3] = p4;
  c.b[4] = p5;
  c.b[5] = p3;
  c.b[6] = p6;
  c.b[7] = p7;
  c.b[8] = p8;
  return SendCDB(h, c.b, 12, 0, nullptr, kIn);
}

// ---- logical disk ----

uint32_t CVH128CMD_PB::GetLastLba(Handle h) {
  Cdb c(0x25);
  uint8_t data[kSector] = {};
  if (!SendCDB(h, c.b, 16, kSector, data, kIn)) return 0xFFFFFFFFu;
  return (uint32_t{data[0]} << 24) | (uint32_t{data[1]} << 16) | (uint32_t{data[2]} << 8) | data[3];
}

namespace {
constexpr uint32_t kChunk = 128;

// One transfer cut into chunks of 128 sectors; the first failing chunk ends it.
int32_t Chunked(CDevOP_PB& dev, CDevOP_PB::Handle h, uint8_t opcode, uint8_t byte1, uint32_t lba,
                uint16_t count, uint8_t* buffer, uint8_t dir) {
  for (uint32_t done = 0; done < count;) {
    const uint32_t chunk = std::min<uint32_t>(count - done, kChunk);
    Cdb c(opcode);
    c.b[1] = byte1;
    c.Be32(2, lba + done);
    c.Be16(7, chunk);
    if (!dev.SendCDB(h, c.b, 16, chunk * kSector, buffer ? buffer + done * kSector : nullptr, dir))
      return 0;
    done += chunk;
  }
  return 1;
}
}  // namespace

int32_t CVH128CMD_PB::ReadLbaRange(Handle h, uint32_t lba, uint16_t count, uint8_t* buffer) {
  return Chunked(*this, h, 0x28, 0, lba, count, buffer, kIn);
}

int32_t CVH128CMD_PB::ReadLbaRangeAlt(Handle h, uint32_t lba, uint16_t count, uint8_t* buffer) {
  return ReadLbaRange(h, lba, count, buffer);
}

int32_t CVH128CMD_PB::WriteLbaRange(Handle h, uint32_t lba, uint16_t count, const uint8_t* buffer) {
  return Chunked(*this, h, 0x2A, 0xFF, lba, count, Writable(buffer), kOut);
}

int32_t CVH128CMD_PB::WriteLbaRangeBE(Handle h, uint32_t lba, uint16_t count,
                                      const uint8_t* buffer) {
  return Chunked(*this, h, 0xBE, 0, lba, count, Writable(buffer), kOut);
}

// ---- verified blocks and code download ----

namespace {
int32_t BlockVerified(CDevOP_PB& dev, CDevOP_PB::Handle h, const uint8_t* data,
                      const uint32_t* length, uint32_t readBackSize) {
  if (h == 0 || !data || !length || *length == 0) return -1;
  const uint32_t len = *length;
  // The read-back lands in a buffer of the block size: a longer block would
  // overrun it.
  if (len > readBackSize) return -1;
  Cdb c(0xA2);
  c.b[1] = 'Z';
  c.Be32(2, len);
  dev.SendCDB(h, c.b, 12, len, const_cast<uint8_t*>(data), kOut);
  c.b[0] = 0xA3;
  uint8_t back[512] = {};
  dev.SendCDB(h, c.b, 12, len, back, kIn);
  return std::memcmp(back, data, len) == 0 ? 0 : -2;
}
}  // namespace

int32_t CVH128CMD_PB::SendBlockVerified(Handle h, const uint8_t* data, const uint32_t* length) {
  return BlockVerified(*this, h, data, length, 512);
}

int32_t CVH128CMD_PB::SendShortBlockVerified(Handle h, const uint8_t* data,
                                             const uint32_t* length) {
  return BlockVerified(*this, h, data, length, 16);
}

int32_t CVH128CMD_PB::DownloadFirmwareFile(Handle h, const char* path,
                                           const uint32_t* controllerType) {
  constexpr uint32_t kCodeBytes = 32768;
  if (h == kNoHandle || h == 0) return -1;
  if (!path) return -2;
  std::FILE* f = std::fopen(platform::Paths::Resolve(path).c_str(), "rb");
  if (!f) return -2;
  long size = -1;
  if (std::fseek(f, 0, SEEK_END) == 0) size = std::ftell(f);
  std::fseek(f, 0, SEEK_SET);
  // A code file fills at most the controller's 32 KB of RAM.
  if (size < 0 || size > static_cast<long>(kCodeBytes)) {
    std::fclose(f);
    return -3;
  }
  std::vector<uint8_t> code(kCodeBytes, 0);
  for (long got = 0; got < size;) {
    const size_t want = static_cast<size_t>(std::min<long>(size - got, 2048));
    const size_t n = std::fread(code.data() + got, 1, want, f);
    if (n == 0) {
      std::fclose(f);
      return -3;
    }
    got += static_cast<long>(n);
  }
  std::fclose(f);
  const uint32_t sectors = (static_cast<uint32_t>(size) + kSector - 1) / kSector;

  // Offset 163 of the parameter table at 572 carries the model signature.
  const uint32_t type = controllerType ? *controllerType : 0;
  if (type == 7) std::memcpy(code.data() + 735, "HGFEDCBAKR3308V2", 16);
  if (type == 9) std::memcpy(code.data() + 735, "HGFEDCBAKR3302V2", 16);

  Cdb prepare(0xA4);
  prepare.b[14] = 5;
  SendCDB(h, prepare.b, 16, 0, nullptr, kIn);
  Cdb load(0xA2);
  load.b[7] = static_cast<uint8_t>(sectors);
  SendCDB(h, load.b, 12, sectors * kSector, code.data(), kOut);
  std::vector<uint8_t> back(kCodeBytes, 0);
  load.b[0] = 0xA3;
  SendCDB(h, load.b, 12, sectors * kSector, back.data(), kIn);
  if (std::memcmp(code.data(), back.data(), sectors * kSector) != 0) return -4;
  Cdb start(0xA4);
  start.b[8] = 1;
  SendCDB(h, start.b, 16, 0, nullptr, kIn);
  return 0;
}
