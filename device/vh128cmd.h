#pragma once
#include <cstdint>

#include "device/devop.h"

// The controller's vendor command set, first controller family; its CDBs
// differ from the second family's where noted. Every operation takes the device
// handle first and returns 1 for success, 0 for failure (the result of SendCDB)
// unless noted. Multi-byte CDB fields are big-endian unless noted; "byte6",
// "byte1" are the raw CDB bytes of that number. Sizes count 512-byte sectors
// unless noted.
class CVH128CMD : public CDevOP {
 public:
  CVH128CMD() = default;
  ~CVH128CMD() override;

  // 0xA1: 100 bytes of firmware identification into buffer.
  int32_t ReadFirmwareInfo(Handle h, uint8_t* buffer);
  // 0xA2 / 0xA3: count sectors to / from controller memory at address (the
  // count travels little-endian in CDB bytes 7..8).
  int32_t WriteDeviceMemory(Handle h, const uint8_t* buffer, uint16_t count, uint32_t address);
  int32_t ReadDeviceMemory(Handle h, uint8_t* buffer, uint16_t count, uint32_t address);
  // 0xA4: CDB byte 8 = parameter (1 starts downloaded code).
  int32_t RunDeviceCode(Handle h, uint8_t parameter);
  // 0xA5: 20 status bytes for selector.
  int32_t ReadDeviceStatus(Handle h, uint8_t* buffer, uint32_t ignored, uint8_t selector);

  // 0xB0: length bytes (0 = no data) read into a 256-byte buffer filled with
  // 0xFF; on success length bytes go to out when given and the result is the
  // first byte received (0 on failure).
  int32_t ReadBytes(Handle h, uint32_t address, uint8_t length, uint8_t chip, uint8_t* out);
  // As ReadBytes, returns the first byte (0 on failure).
  uint8_t ReadFirstByte(Handle h, uint32_t address, uint8_t length, uint8_t chip,
                        uint8_t* ignored = nullptr);

  // 0xB1: page program with a random byte and seed; CDB bytes 11..12 =
  // n + 4 little-endian, byte 7 = 1 when flag is 1.
  int32_t WritePages(Handle h, uint32_t address, uint8_t chip, const uint8_t* buffer,
                     uint16_t count, uint8_t byte6, uint32_t ignored, uint32_t n, uint8_t flag);
  // 0xB1 with random bytes 7, 8 and seed.
  int32_t WritePagesRandom(Handle h, uint32_t address, uint8_t ignored, const uint8_t* buffer,
                           uint16_t count, uint8_t byte6);
  // 0xB1 without data: byte 8 = value byte 3, bytes 13..15 = value bytes 0..2.
  int32_t WritePagesNoData(Handle h, uint32_t address, uint8_t chip, const uint8_t* buffer,
                           uint32_t value, uint8_t byte6, uint32_t n, uint8_t flag);
  // 0xB1 with the mode marker ((n + 4) in its upper 16 bits) and a given seed.
  int32_t WritePagesMode(Handle h, uint32_t address, uint8_t chip, const uint8_t* buffer,
                         uint16_t count, uint8_t byte6, uint8_t mode, uint32_t n, uint32_t seed);

  // 0xB2: one 512-byte page read.
  int32_t ReadPage(Handle h, uint32_t address, uint8_t chip, uint8_t* buffer, uint8_t byte6);
  int32_t ReadPageMode(Handle h, uint32_t address, uint8_t chip, uint8_t* buffer, uint8_t byte6,
                       uint8_t mode);

  // 0xB3: count sectors; byte 2 = chip, only the value's high 16 bits travel
  // (bytes 9..10). With noData 1, CDB byte 13 = 1 and no data phase.
  int32_t ReadSectors(Handle h, uint32_t address, uint8_t* buffer, uint16_t count, uint8_t byte1,
                      uint8_t chip, uint8_t byte6, uint32_t value, uint8_t noData = 0);
  // 0xB3 with byte 2 = chip and only the value's high 16 bits (bytes 9..10).
  int32_t ReadSectorsOnChip(Handle h, uint32_t address, uint8_t* buffer, uint16_t count,
                            uint8_t byte1, uint8_t ignored, uint8_t byte6, uint32_t value,
                            uint8_t noData, uint8_t chip);
  // 0xB4: count sectors out, the value's high 16 bits in bytes 9..10.
  int32_t WriteSectors(Handle h, uint32_t address, const uint8_t* buffer, uint16_t count,
                       uint8_t byte1, uint8_t ignored, uint8_t byte6, uint32_t value);
  // 0xB4 as WriteSectors.
  int32_t WriteSectorsEx(Handle h, uint32_t address, const uint8_t* buffer, uint16_t count,
                         uint8_t byte1, uint8_t ignored, uint8_t byte6, uint32_t value,
                         uint32_t ignored2);
  // 0xB5: as ReadSectorsOnChip, always with data.
  int32_t ReadSectorsB5(Handle h, uint32_t address, uint8_t* buffer, uint16_t count, uint8_t byte1,
                        uint8_t chip, uint8_t byte6, uint32_t value);

  int32_t SendB6(Handle h);
  int32_t DisableLogicReadWrite(Handle h);  // 0xB7
  int32_t FullWriteData(Handle h);          // 0xB8

  // 0xB9. With both the doubling and the plane flag set, pages per block are
  // doubled and blocks per chip halved.
  int32_t SetFlashParam(Handle h, uint8_t sectorsPerPage, uint16_t pagesPerBlock,
                        uint16_t blocksPerChip, uint8_t cycleTime, uint8_t copyBack,
                        uint8_t cacheProgram, uint8_t byte6, uint8_t planeFlag,
                        uint8_t doublingFlag);

  // 0xBA: four bytes in, as a host value; 0xFFFFFFFF on failure.
  uint32_t ReadValue32(Handle h);
  // 0xBA with *value in bytes 2..5; the four bytes received go over *value.
  int32_t ReadValue32At(Handle h, uint32_t* value);
  int32_t SetValueBB(Handle h, uint8_t index, uint32_t value);  // 0xBB
  // 0xBC: area starts at offset (sectors).
  int32_t SetDiskOffset(Handle h, uint8_t area, uint32_t offset);
  // 0xBF: expose area to (from 0xFF when the current area is not known).
  int32_t ChangeDiskPos(Handle h, uint8_t from, uint8_t to, uint32_t keep = 0);
  // 0xD0 reads the current area; when it is not a, switch to a first and wait
  // 1 s; then 0xBF from a to b.
  int32_t ChangeDiskPosChecked(Handle h, uint8_t a, uint8_t b, uint32_t keep);
  int32_t ChangeDiskPosUnchecked(Handle h, uint8_t a, uint8_t b, uint32_t keep);
  int32_t SwitchD5Off(Handle h);
  int32_t SwitchD5On(Handle h);

  // 0xE0 / 0xE1: count units of 4096 bytes.
  int32_t Write4K(Handle h, uint32_t address, uint32_t tag, uint16_t count, const uint8_t* buffer,
                  uint8_t byte6);
  int32_t Read4K(Handle h, uint32_t address, uint32_t tag, uint16_t count, uint8_t* buffer,
                 uint8_t byte6);
  // 0xE2: exactly length bytes (the per-page results of a device-side scan);
  // an 8-bit length and no marker in this family.
  int32_t ReadDataExact(Handle h, uint32_t address, uint8_t length, uint8_t* buffer, uint8_t byte6);
  // 0xE2 with the length rounded up to whole sectors (buffer must hold them);
  // a 16-bit length here, as the scans read 16 blocks of page values at once.
  int32_t ReadDataPadded(Handle h, uint32_t address, uint16_t length, uint8_t* buffer,
                         uint8_t byte6);
  // 0xC4: count sectors of pages with the mode marker and a random seed.
  int32_t ReadPagesSeeded(Handle h, uint32_t address, uint8_t chip, uint8_t* buffer, uint16_t count,
                          uint8_t byte6, uint8_t mode);
  // 0xEC: CDB bytes 1..6 = p1, p2, p4, p5, p3, p6.
  int32_t SetParamsEC(Handle h, uint8_t p1, uint8_t p2, uint8_t p3, uint8_t p4, uint8_t p5,
                      uint8_t p6);

  // READ CAPACITY(10): the last LBA, 0xFFFFFFFF on failure.
  uint32_t GetLastLba(Handle h);
  // READ(10) / WRITE(10) (byte 1 = 0 in this family) / 0xBE in chunks of 128 sectors; the first
  // failing chunk ends the transfer with 0. 1 when all chunks went (also for count 0).
  int32_t ReadLbaRange(Handle h, uint32_t lba, uint16_t count, uint8_t* buffer);
  int32_t ReadLbaRangeAlt(Handle h, uint32_t lba, uint16_t count, uint8_t* buffer);
  int32_t WriteLbaRange(Handle h, uint32_t lba, uint16_t count, const uint8_t* buffer);
  int32_t WriteLbaRangeBE(Handle h, uint32_t lba, uint16_t count, const uint8_t* buffer);
};
