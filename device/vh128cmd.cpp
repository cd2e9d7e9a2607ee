/*
 * Implements the first controller family's command set mostly by forwarding. Each method wraps
 * this object and the handle in a temporary Link and calls the matching vendorcmd function, which
 * builds the CDB and comes back through this object's SendCDB. Methods fix the opcode or drop
 * arguments the family does not send, and pass 0 for second-family fields such as the last two EC
 * bytes and B9's third count. Only ReadBytes post-processes a reply, and only the two 0xE2 reads
 * build their CDB here. Nothing is stored between calls.
 */
#include "device/vh128cmd.h"

#include <cstring>

#include "device/vendorcommands.h"

// The commands both families share live in vendorcommands; what stays here is
// the first family's own: its B0 result, its sector layout with the chip in
// byte 2, B9 without bytes 11..13, the 8-bit E2 length without marker, the
// six-byte EC and WRITE(10) with byte 1 = 0.

namespace cmd = vendorcmd;
using vendorcmd::Link;

CVH128CMD::~CVH128CMD() = default;

// ---- controller memory and code ----

int32_t CVH128CMD::ReadFirmwareInfo(Handle h, uint8_t* buffer) {
  // The Link holds a pointer to *this and is built per call, so it never outlives the method.
  return cmd::ReadFirmwareInfo(Link(*this, h), buffer);
}
int32_t CVH128CMD::WriteDeviceMemory(Handle h, const uint8_t* buffer, uint16_t count,
                                     uint32_t address) {
  return cmd::WriteDeviceMemory(Link(*this, h), buffer, count, address);
}
int32_t CVH128CMD::ReadDeviceMemory(Handle h, uint8_t* buffer, uint16_t count, uint32_t address) {
  return cmd::ReadDeviceMemory(Link(*this, h), buffer, count, address);
}
int32_t CVH128CMD::RunDeviceCode(Handle h, uint8_t parameter) {
  return cmd::RunDeviceCode(Link(*this, h), parameter);
}
// The third argument is not sent.
int32_t CVH128CMD::ReadDeviceStatus(Handle h, uint8_t* buffer, uint32_t, uint8_t selector) {
  return cmd::ReadDeviceStatus(Link(*this, h), buffer, selector);
}

// ---- NAND bytes and pages ----

// This family answers with the first byte received and copies only length bytes.
int32_t CVH128CMD::ReadBytes(Handle h, uint32_t address, uint8_t length, uint8_t chip,
                             uint8_t* out) {
  // Length is at most 255, so the shared read always fits this array.
  uint8_t bytes[256];
  if (!cmd::ReadBytes(Link(*this, h), address, length, chip, bytes)) return 0;
  // Only length bytes are copied, so out may be shorter than 256.
  if (out) std::memcpy(out, bytes, length);
  // With length 0 no data arrives and this returns the 0xFF fill. A received first byte of 0 gives
  // the same 0 as a failure.
  return bytes[0];
}
// The out pointer is ignored; only the first byte is returned.
uint8_t CVH128CMD::ReadFirstByte(Handle h, uint32_t address, uint8_t length, uint8_t chip,
                                 uint8_t*) {
  return cmd::ReadFirstByte(Link(*this, h), address, length, chip);
}

int32_t CVH128CMD::WritePages(Handle h, uint32_t address, uint8_t chip, const uint8_t* buffer,
                              uint16_t count, uint8_t byte6, uint32_t, uint32_t n, uint8_t flag) {
  // The opcode is fixed at 0xB1 and the seventh argument is dropped; the seed and byte 8 are
  // random on each call.
  return cmd::WritePages(Link(*this, h), 0xB1, address, chip, buffer, count, byte6, n, flag);
}
int32_t CVH128CMD::WritePagesRandom(Handle h, uint32_t address, uint8_t, const uint8_t* buffer,
                                    uint16_t count, uint8_t byte6) {
  // The chip argument is dropped, since RandomPageWrite builds the CDB without it.
  return cmd::WritePagesRandom(Link(*this, h), address, buffer, count, byte6);
}
int32_t CVH128CMD::WritePagesNoData(Handle h, uint32_t address, uint8_t chip, const uint8_t*,
                                    uint32_t value, uint8_t byte6, uint32_t n, uint8_t flag) {
  // The buffer argument is dropped because this write has no data phase.
  return cmd::WritePagesNoData(Link(*this, h), address, chip, value, byte6, n, flag);
}
int32_t CVH128CMD::WritePagesMode(Handle h, uint32_t address, uint8_t chip, const uint8_t* buffer,
                                  uint16_t count, uint8_t byte6, uint8_t mode, uint32_t n,
                                  uint32_t seed) {
  return cmd::WritePagesMode(Link(*this, h), address, chip, buffer, count, byte6, mode, n, seed);
}

int32_t CVH128CMD::ReadPage(Handle h, uint32_t address, uint8_t chip, uint8_t* buffer,
                            uint8_t byte6) {
  return cmd::ReadPage(Link(*this, h), address, chip, buffer, byte6);
}
int32_t CVH128CMD::ReadPageMode(Handle h, uint32_t address, uint8_t chip, uint8_t* buffer,
                                uint8_t byte6, uint8_t mode) {
  return cmd::ReadPageMode(Link(*this, h), address, chip, buffer, byte6, mode);
}

// This family's 0xB3 is the on-chip layout: the fifth argument is the chip.
int32_t CVH128CMD::ReadSectors(Handle h, uint32_t address, uint8_t* buffer, uint16_t count,
                               uint8_t byte1, uint8_t chip, uint8_t byte6, uint32_t value,
                               uint8_t noData) {
  // The chip moves from sixth place here to the last place the shared function expects.
  return cmd::ReadSectorsOnChip(Link(*this, h), address, buffer, count, byte1, byte6, value, noData,
                                chip);
}
int32_t CVH128CMD::ReadSectorsOnChip(Handle h, uint32_t address, uint8_t* buffer, uint16_t count,
                                     uint8_t byte1, uint8_t, uint8_t byte6, uint32_t value,
                                     uint8_t noData, uint8_t chip) {
  // The sixth argument is ignored and the chip comes only from the last one, so ReadSectors with
  // chip c equals this call with c passed last.
  return cmd::ReadSectorsOnChip(Link(*this, h), address, buffer, count, byte1, byte6, value, noData,
                                chip);
}
int32_t CVH128CMD::WriteSectors(Handle h, uint32_t address, const uint8_t* buffer, uint16_t count,
                                uint8_t byte1, uint8_t, uint8_t byte6, uint32_t value) {
  // The sixth argument is dropped and the opcode is fixed at 0xB4.
  return cmd::WriteFirstFamilySectors(Link(*this, h), 0xB4, address, buffer, count, byte1, byte6,
                                      value);
}
int32_t CVH128CMD::WriteSectorsEx(Handle h, uint32_t address, const uint8_t* buffer, uint16_t count,
                                  uint8_t byte1, uint8_t ignored, uint8_t byte6, uint32_t value,
                                  uint32_t) {
  // The last argument is dropped, so this sends exactly what WriteSectors sends.
  return WriteSectors(h, address, buffer, count, byte1, ignored, byte6, value);
}
int32_t CVH128CMD::ReadSectorsB5(Handle h, uint32_t address, uint8_t* buffer, uint16_t count,
                                 uint8_t byte1, uint8_t chip, uint8_t byte6, uint32_t value) {
  // Always has a data phase of count sectors.
  return cmd::ReadSectorsB5(Link(*this, h), address, buffer, count, byte1, chip, byte6, value);
}

// ---- settings and switches ----

int32_t CVH128CMD::SendB6(Handle h) { return cmd::Bare(Link(*this, h), 0xB6); }
// Opcode only, with no fields and no data.
int32_t CVH128CMD::DisableLogicReadWrite(Handle h) { return cmd::Bare(Link(*this, h), 0xB7); }
int32_t CVH128CMD::FullWriteData(Handle h) { return cmd::Bare(Link(*this, h), 0xB8); }

int32_t CVH128CMD::SetFlashParam(Handle h, uint8_t sectorsPerPage, uint16_t pagesPerBlock,
                                 uint16_t blocksPerChip, uint8_t cycleTime, uint8_t copyBack,
                                 uint8_t cacheProgram, uint8_t byte6, uint8_t planeFlag,
                                 uint8_t doublingFlag) {
  // The third count and byte 13 go as 0. The doubling of pages and halving of blocks happens in
  // the shared builder.
  return cmd::SetFlashParam(Link(*this, h), sectorsPerPage, pagesPerBlock, blocksPerChip, cycleTime,
                            copyBack, cacheProgram, byte6, planeFlag, doublingFlag, 0, 0);
}

uint32_t CVH128CMD::ReadValue32(Handle h) { return cmd::ReadValue32(Link(*this, h)); }
int32_t CVH128CMD::ReadValue32At(Handle h, uint32_t* value) {
  return cmd::ReadValue32At(Link(*this, h), value);
}
int32_t CVH128CMD::SetValueBB(Handle h, uint8_t index, uint32_t value) {
  return cmd::SetValueBB(Link(*this, h), index, value);
}
int32_t CVH128CMD::SetDiskOffset(Handle h, uint8_t area, uint32_t offset) {
  return cmd::SetDiskOffset(Link(*this, h), area, offset);
}
int32_t CVH128CMD::ChangeDiskPos(Handle h, uint8_t from, uint8_t to, uint32_t keep) {
  return cmd::ChangeDiskPos(Link(*this, h), from, to, keep);
}
int32_t CVH128CMD::ChangeDiskPosChecked(Handle h, uint8_t a, uint8_t b, uint32_t keep) {
  return cmd::ChangeDiskPosChecked(Link(*this, h), a, b, keep);
}
int32_t CVH128CMD::ChangeDiskPosUnchecked(Handle h, uint8_t a, uint8_t b, uint32_t keep) {
  // Skips the 0xD0 query and the wait, sending a single 0xBF from a to b.
  return ChangeDiskPos(h, a, b, keep);
}
int32_t CVH128CMD::SwitchD5Off(Handle h) { return cmd::SwitchD5(Link(*this, h), false); }
// Both send 0xD5 with a 12-byte CDB; byte 1 is 1 for on and 0 for off.
int32_t CVH128CMD::SwitchD5On(Handle h) { return cmd::SwitchD5(Link(*this, h), true); }

int32_t CVH128CMD::SetParamsEC(Handle h, uint8_t p1, uint8_t p2, uint8_t p3, uint8_t p4, uint8_t p5,
                               uint8_t p6) {
  // p7 and p8 go as 0, so CDB bytes 7 and 8 are zero.
  return cmd::SetParamsEC(Link(*this, h), p1, p2, p3, p4, p5, p6, 0, 0);
}

// ---- scan results and bulk data ----

int32_t CVH128CMD::Write4K(Handle h, uint32_t address, uint32_t tag, uint16_t count,
                           const uint8_t* buffer, uint8_t byte6) {
  return cmd::Write4K(Link(*this, h), address, tag, count, buffer, byte6);
}
int32_t CVH128CMD::Read4K(Handle h, uint32_t address, uint32_t tag, uint16_t count, uint8_t* buffer,
                          uint8_t byte6) {
  return cmd::Read4K(Link(*this, h), address, tag, count, buffer, byte6);
}

// The scan results come without the marker in this family.
int32_t CVH128CMD::ReadDataExact(Handle h, uint32_t address, uint8_t length, uint8_t* buffer,
                                 uint8_t byte6) {
  // The same length is both the CDB length field and the transfer size, so at most 255 bytes move.
  return Link(*this, h).In(vendorcdb::DataRead(0xE2, address, length, byte6), 16, length, buffer);
}
int32_t CVH128CMD::ReadDataPadded(Handle h, uint32_t address, uint16_t length, uint8_t* buffer,
                                  uint8_t byte6) {
  // The CDB carries the exact length but the transfer is rounded up: length 600 asks for 600 and
  // moves two whole sectors, so buffer must hold the padded size.
  return Link(*this, h).In(vendorcdb::DataRead(0xE2, address, length, byte6), 16,
                           vendorcdb::WholeSectors(length), buffer);
}

int32_t CVH128CMD::ReadPagesSeeded(Handle h, uint32_t address, uint8_t chip, uint8_t* buffer,
                                   uint16_t count, uint8_t byte6, uint8_t mode) {
  return cmd::ReadPagesSeeded(Link(*this, h), address, chip, buffer, count, byte6, mode);
}

// ---- logical disk ----

uint32_t CVH128CMD::GetLastLba(Handle h) { return cmd::GetLastLba(Link(*this, h)); }
// 0x28 in 128-sector chunks; a count of 0 returns 1 without sending anything.
int32_t CVH128CMD::ReadLbaRange(Handle h, uint32_t lba, uint16_t count, uint8_t* buffer) {
  return cmd::ReadLbaRange(Link(*this, h), lba, count, buffer);
}
int32_t CVH128CMD::ReadLbaRangeAlt(Handle h, uint32_t lba, uint16_t count, uint8_t* buffer) {
  // Sends exactly what ReadLbaRange sends in this family.
  return ReadLbaRange(h, lba, count, buffer);
}
int32_t CVH128CMD::WriteLbaRange(Handle h, uint32_t lba, uint16_t count, const uint8_t* buffer) {
  // Chunked like the reads; a failed chunk returns 0 with the earlier chunks already written.
  return cmd::WriteLbaRange(Link(*this, h), 0x2A, 0, lba, count, buffer);
}
int32_t CVH128CMD::WriteLbaRangeBE(Handle h, uint32_t lba, uint16_t count, const uint8_t* buffer) {
  // Opcode 0xBE in the same READ(10)-style layout and chunking, with byte 1 = 0.
  return cmd::WriteLbaRange(Link(*this, h), 0xBE, 0, lba, count, buffer);
}
