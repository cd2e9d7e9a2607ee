#pragma once
#include <cstdint>

#include "device/vendorcdb.h"
#include "platform/rawdisks.h"

// The vendor commands whose CDB and behaviour are the same in both controller
// families, built once. CVH128CMD and CVH128CMD_PB forward to them and keep only
// their own layouts. Each command goes through the SendCDB of the chain that
// calls it, reached through a Link. Results as in the vendor classes: 1/0 unless
// noted.
namespace vendorcmd {

using Handle = platform::DiskHandle;
using vendorcdb::Cdb;

// A device handle and the SendCDB of the object that owns it.
class Link {
 public:
  template <class Dev>
  Link(Dev& dev, Handle h) : dev_(&dev), h_(h), send_(&Forward<Dev>) {}

  Handle handle() const { return h_; }
  // The first cdbLen bytes of c; the pass-through takes one buffer for both
  // directions and only reads it on the way out.
  int32_t Send(const Cdb& c, uint32_t cdbLen, uint32_t dataLen, const uint8_t* data,
               uint8_t dir) const {
    return send_(dev_, h_, c.b, cdbLen, dataLen, const_cast<uint8_t*>(data), dir);
  }
  int32_t In(const Cdb& c, uint32_t cdbLen, uint32_t dataLen, uint8_t* data) const {
    return Send(c, cdbLen, dataLen, data, platform::kDataIn);
  }
  int32_t Out(const Cdb& c, uint32_t cdbLen, uint32_t dataLen, const uint8_t* data) const {
    return Send(c, cdbLen, dataLen, data, platform::kDataOut);
  }
  int32_t NoData(const Cdb& c, uint32_t cdbLen = 16) const { return In(c, cdbLen, 0, nullptr); }

 private:
  using SendFn = int32_t (*)(void*, Handle, const uint8_t*, uint32_t, uint32_t, uint8_t*, uint8_t);
  template <class Dev>
  static int32_t Forward(void* dev, Handle h, const uint8_t* cdb, uint32_t cdbLen, uint32_t dataLen,
                         uint8_t* data, uint8_t dir) {
    return static_cast<Dev*>(dev)->SendCDB(h, cdb, cdbLen, dataLen, data, dir);
  }

  void* dev_;
  Handle h_;
  SendFn send_;
};

// ---- controller memory and code ----
int32_t ReadFirmwareInfo(const Link& d, uint8_t* buffer);
int32_t WriteDeviceMemory(const Link& d, const uint8_t* buffer, uint16_t count, uint32_t address);
int32_t ReadDeviceMemory(const Link& d, uint8_t* buffer, uint16_t count, uint32_t address);
int32_t RunDeviceCode(const Link& d, uint8_t parameter);
// Code into controller RAM: 0xA4 prepare (byte 14 = 5), 0xA2 the sectors out,
// 0xA3 them back, and 0xA4 start (byte 8 = 1) only when they came back whole.
// With checkEach a failed command ends it too. 1 when started, 0 otherwise.
int32_t DownloadToRam(const Link& d, const uint8_t* code, uint32_t sectors, bool checkEach);
int32_t ReadDeviceStatus(const Link& d, uint8_t* buffer, uint8_t selector);

// ---- NAND bytes, pages and sectors ----
// 0xB0 into bytes, first filled with 0xFF.
int32_t ReadBytes(const Link& d, uint32_t address, uint8_t length, uint8_t chip,
                  uint8_t (&bytes)[256]);
// The first byte of a 0xB0 read, 0 on failure.
uint8_t ReadFirstByte(const Link& d, uint32_t address, uint8_t length, uint8_t chip);
// 0xB1 (or 0xCA) with a random seed and a random byte 8.
int32_t WritePages(const Link& d, uint8_t opcode, uint32_t address, uint8_t chip,
                   const uint8_t* buffer, uint16_t count, uint8_t byte6, uint32_t n, uint8_t flag);
int32_t WritePagesRandom(const Link& d, uint32_t address, const uint8_t* buffer, uint16_t count,
                         uint8_t byte6);
int32_t WritePagesNoData(const Link& d, uint32_t address, uint8_t chip, uint32_t value,
                         uint8_t byte6, uint32_t n, uint8_t flag);
int32_t WritePagesMode(const Link& d, uint32_t address, uint8_t chip, const uint8_t* buffer,
                       uint16_t count, uint8_t byte6, uint8_t mode, uint32_t n, uint32_t seed);
int32_t ReadPage(const Link& d, uint32_t address, uint8_t chip, uint8_t* buffer, uint8_t byte6);
int32_t ReadPageMode(const Link& d, uint32_t address, uint8_t chip, uint8_t* buffer, uint8_t byte6,
                     uint8_t mode);
// A sector read as built in c; with noData 1, byte 13 = 1 and no data phase.
int32_t ReadSectorsOrProbe(const Link& d, Cdb c, uint16_t count, uint8_t* buffer, uint8_t noData);
// 0xB3 in the first family's layout with byte 2 = chip.
int32_t ReadSectorsOnChip(const Link& d, uint32_t address, uint8_t* buffer, uint16_t count,
                          uint8_t byte1, uint8_t byte6, uint32_t value, uint8_t noData,
                          uint8_t chip);
// count sectors out in the first family's layout (0xB4, or 0xB1).
int32_t WriteFirstFamilySectors(const Link& d, uint8_t opcode, uint32_t address,
                                const uint8_t* buffer, uint16_t count, uint8_t byte1, uint8_t byte6,
                                uint32_t value);
int32_t ReadSectorsB5(const Link& d, uint32_t address, uint8_t* buffer, uint16_t count,
                      uint8_t byte1, uint8_t chip, uint8_t byte6, uint32_t value);

// ---- settings and switches ----
// A command of the opcode alone, no data.
int32_t Bare(const Link& d, uint8_t opcode);
// 0xB9; the first family sends thirdCount and byte13 as 0.
int32_t SetFlashParam(const Link& d, uint8_t sectorsPerPage, uint16_t pagesPerBlock,
                      uint16_t blocksPerChip, uint8_t cycleTime, uint8_t copyBack,
                      uint8_t cacheProgram, uint8_t byte6, uint8_t planeFlag, uint8_t doublingFlag,
                      uint16_t thirdCount, uint8_t byte13);
uint32_t ReadValue32(const Link& d);
int32_t ReadValue32At(const Link& d, uint32_t* value);
int32_t SetValueBB(const Link& d, uint8_t index, uint32_t value);
int32_t SetDiskOffset(const Link& d, uint8_t area, uint32_t offset);
int32_t ChangeDiskPos(const Link& d, uint8_t from, uint8_t to, uint32_t keep);
int32_t ChangeDiskPosChecked(const Link& d, uint8_t a, uint8_t b, uint32_t keep);
int32_t SwitchD5(const Link& d, bool on);
// 0xEC, CDB length 12; the first family sends p7 and p8 as 0.
int32_t SetParamsEC(const Link& d, uint8_t p1, uint8_t p2, uint8_t p3, uint8_t p4, uint8_t p5,
                    uint8_t p6, uint8_t p7, uint8_t p8);

// ---- scan results and bulk data ----
int32_t Write4K(const Link& d, uint32_t address, uint32_t tag, uint16_t count,
                const uint8_t* buffer, uint8_t byte6);
int32_t Read4K(const Link& d, uint32_t address, uint32_t tag, uint16_t count, uint8_t* buffer,
               uint8_t byte6);
int32_t ReadPagesSeeded(const Link& d, uint32_t address, uint8_t chip, uint8_t* buffer,
                        uint16_t count, uint8_t byte6, uint8_t mode);

// ---- logical disk ----
uint32_t GetLastLba(const Link& d);
// READ(10)-layout transfers in chunks of 128 sectors; the first failing chunk
// ends one with 0.
int32_t ReadLbaRange(const Link& d, uint32_t lba, uint16_t count, uint8_t* buffer);
int32_t WriteLbaRange(const Link& d, uint8_t opcode, uint8_t byte1, uint32_t lba, uint16_t count,
                      const uint8_t* buffer);

}  // namespace vendorcmd
