#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "device/portrecord.h"
#include "device/vh128cmd.h"

// The first family's bad-block bookkeeping. Detection uses one to read back
// the parameter table that a produced disk keeps in its controller memory;
// the level tables and the configuration-block search join it with the
// first-family production steps.
class CBadTableImage : public CVH128CMD {
 public:
  static constexpr uint32_t kNone = 0xFFFFFFFFu;
  // Configuration pages probed: 8 groups of 512, the step doubling per group.
  static constexpr uint32_t kCandidatePages = 4096;
  // The read-back covers the FlashGeometry block (11 bytes at 561) and the
  // DeviceParamTable behind it.
  static constexpr uint32_t kReadBackAddress = 561;
  static constexpr uint16_t kReadBackSectors = 3;
  static constexpr uint32_t kGeometryBytes = 11;
  // The sector list the record keeps from a device.
  static constexpr uint8_t kMaxDevSectors = 16;

  // Table bytes 156..161 of the last read-back (first-family steps only).
  struct ReadBackParams {
    uint8_t singleSectorPage = 0;
    uint8_t busWidth = 0;
    uint8_t eccModeUsed = 0;
    uint8_t fcCycle = 0;
    uint8_t fcRdSim = 0;
    uint8_t fcUerDatCnt = 0;
  };

  CBadTableImage();
  ~CBadTableImage() override;
  CBadTableImage(const CBadTableImage&) = delete;
  CBadTableImage& operator=(const CBadTableImage&) = delete;

  // Reads FlashGeometry and DeviceParamTable from the controller memory of
  // record->hDevice into the record (and the table location and parameter
  // bytes into this object). 1 read and filled; 0 the read failed, the record
  // untouched.
  int ReadDeviceInfo(PortRecord* record);
  // Frees the level table and the scan data.
  void FreeTables();

  // BE32 at table byte 101 of the last read-back; kNone before one.
  uint32_t GetBadTableLocation() const { return badTableLocation; }
  const ReadBackParams& GetReadBackParams() const { return params; }
  uint32_t GetCandidatePage(uint32_t i) const {
    return i < kCandidatePages ? candidatePages[i] : kNone;
  }

 protected:
  std::unique_ptr<uint8_t[]> levelTable;  // one level byte per block
  std::unique_ptr<uint8_t[]> scanData;    // one error value per page
  uint32_t levelTableSectors = 0;
  uint32_t cfgPageInBlock = 0;
  uint32_t cfgAddress = 0;
  uint32_t cfgBlock = kNone;
  uint32_t oldCfgAddress = kNone;
  uint32_t badTableLocation = kNone;
  ReadBackParams params;
  std::vector<uint32_t> candidatePages;
};
