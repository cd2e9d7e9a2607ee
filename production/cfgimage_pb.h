#pragma once
#include <cstdint>
#include <vector>

#include "device/portrecord.h"
#include "production/areamap.h"
#include "production/xramimage_pb.h"
#include "scan/badtableimage_pb.h"

class CIniFile;
class PortMessageSink;

// The code image of one production and the tables it carries: the scan or
// code image loaded last (32 KB), its FlashGeometry block (image byte 561)
// and DeviceParamTable (image byte 572), the serial number, the area map with
// the capacity grading and the password sector. The scan and bad-block table
// state is the CBadTableImage_PB this object is; the image loader is its
// CXRAMImage_PB.
//
// Steps return what the production flow expects of them: 1/0 for the table
// and device steps, 0 or a failure value for the scan and grading steps.
// Failures are reported under the source name "cfgimage_pb".
class CCfgImage_PB : public CBadTableImage_PB, public CXRAMImage_PB {
 public:
  static constexpr uint32_t kCodeBytes = 32768;
  static constexpr uint32_t kGeometryAt = 561;        // FlashGeometry, 11 bytes
  static constexpr uint32_t kTableAt = 572;           // DeviceParamTable
  static constexpr uint32_t kTableCopyBytes = 461;    // what runs in RAM: table bytes 0..460
  static constexpr uint32_t kEmptyArea = 0xFFFFFFFF;  // areaLast of an area that is not there
  static constexpr uint32_t kGradeColorNone = 0x0084D92F;

  CCfgImage_PB();
  ~CCfgImage_PB() override;

  // ---- code image and parameter table ----------------------------------
  // Clears the buffer and loads the scan (kind 0) or code image (kind 1):
  // LoadFilePB for optimizeOption 0, LoadFilePBEx for 1. True when more than
  // 2 sectors came in; a load of nothing (another option, no file) is a
  // failure and leaves loadedSectors 0. Types 7 and 9 get their model
  // signature at image byte 735.
  int LoadCode(PortRecord* record, CIniFile* settings, int kind, uint32_t controllerType,
               PortRecord* record2);
  // The image into the controller's RAM, checked by reading it back, then
  // started. The running copy gets the read-only marks (table 89..92) as 0;
  // the buffer keeps them. 1 started, 0 nothing loaded or the read-back
  // differs (the image is not started), or the record's run (run, if given)
  // was stopped while the image started.
  int DownloadCode(Handle h, int8_t controllerFamily, const PortRecord* run = nullptr);
  // Area fields cleared: types (53..56) 8, mode, starts, ends, read-only
  // marks, order and flags 0. Always 1.
  int InitUDiskParam();
  // Fills both blocks from the record and the bad-block table state and
  // records the last-run values in the record. Always 1.
  int BuildConfigTable(PortRecord* record);
  // The table (bytes 0..460, read-only marks cleared in this object too) over
  // the running copy in controller RAM at 572. True when both commands went.
  int PatchDeviceMemory(PortRecord* record);
  // Nothing to read in this family: 1.
  int ReadDeviceInfo(PortRecord* record);
  // The 16 serial bytes (table 113..128) of the table in controller RAM. 1/0.
  int ReadDeviceSerial(Handle h, uint8_t* out16);
  // The plane mode the flash parameters would carry: the record's, or 0 when
  // it has one and its bad blocks are more than 1 % of descriptor.capacity.
  // Without a caller in the flow. 1, 0 without a record.
  int SetPlaneModeForParams(const PortRecord* record);
  int32_t GetDescriptorValue() const { return descriptor.value; }

  // ---- scan ----------------------------------------------------------------
  // 0xEC with ECC p4, fcCycle p5, fcRdSim, fcUerDatCnt p3, p7 and the bus byte
  // (3 when p6 is 1, else 1). The command's result (1/0).
  int SendScanParams(Handle h, PortRecord* record, uint8_t p3, uint8_t p4, uint8_t p5, uint8_t p6,
                     uint8_t p7);
  // Logical reads and writes off (0xB7), the scan, and a copy of its scores
  // and statuses for every later table preparation. 0, or a failure value.
  int ScanFlash(PortMessageSink* hwnd, PortRecord* record);
  using CBadTableImage_PB::ReportEccHistogram;
  int ReportEccHistogram(PortMessageSink* hwnd, PortRecord* record);
  // As the table state's, then with scanLevel 5 eccCnt = eccLimit.
  int SelectPageMaps(PortMessageSink* hwnd, PortRecord* port, uint32_t blockCount,
                     const uint8_t* exclusion, std::vector<PageMapRecord>& records);
  // A good block for the password sector, its address into passwordSector.
  // 0, or the failure of ReserveGoodBlock.
  int ReservePasswordBlock(PortRecord* record);

  // ---- bad-block table -------------------------------------------------------
  // The table in memory for one candidate page model: from the scan's own
  // scores and statuses (every attempt alike; format mode 13 keeps what it
  // reloaded), unless the old table is kept: the usable-page list of
  // pageModel (256 bytes), the block levels (not in format modes 0, 1, 13),
  // the good-page marks and the layout. Then the password block, goodBlocks,
  // the capacity (table 73, 105, as the grading leaves it), the bad-block log
  // and the ECC report. 0; -1000 no block left for data; else the failing
  // step's value.
  int PrepareBadTable(PortMessageSink* hwnd, const uint8_t* pageModel, PortRecord* record);
  // 0xB9, the bad-block table and the system area with the code image
  // (loadedSectors of code). 0, or a failure (tableError tells which part).
  int WriteTables(PortMessageSink* hwnd, PortRecord* record);

  // ---- serial number (table 113..128) --------------------------------------
  // By createSnType: 0 random, 1 fixed, 2 counter, 3 the device's own (a new
  // random one for a disk that brought none), others 16 zero bytes. 1 done;
  // 0 when no serial can be made (no random GUID, counter past USB_SN_MAX).
  int SetSerial(PortRecord* record);
  // Whether the counter form has a serial for this index: the index within
  // USB_SN_MAX - USB_SN_MIN and the serial within 8 hex digits.
  static bool CounterSerialFits(const PortRecord& record, uint32_t index);
  // A random serial straight into usbSerial. 1, or 0 without a GUID.
  int RandomSerial(PortRecord* record);

  // ---- area map and capacity grading -------------------------------------
  // Fixed-capacity grading of goodBlocks (never above the blocks the flash
  // has). 0, or the failure of the volume sizing.
  int GradeCapacity(PortRecord* record);
  // Sectors an area needs for a file system of sectors data sectors with its
  // overhead (an estimate; the grading checks it against the FAT builder).
  // 0, or -1 for 0 sectors or a missing out.
  int CalcVolumeSectors(uint32_t fatType, uint32_t sectors, uint32_t* total);
  // The area map (table 44, 53..100), realPageOfBlock (154) and the chip
  // fields (129..143). 1; 0 when the settings give no valid map (an ISO image
  // larger than the disk, or too little room for the layout).
  int BuildAreaTables(PortRecord* record);
  uint32_t GetAreaSectors(uint32_t area) const;  // 0 for an empty area
  uint32_t GetAreaStart(uint32_t area) const;
  // Area 0 placed at its start (0xBC) and presented (0xBF). 1/0.
  int SelectArea0(Handle h);

  // ---- password sector -------------------------------------------------------
  // passWord[0..23] encrypted under its own bytes 0..15 into sector bytes
  // 0..23 (24..511 zero), written with 0xB4 at passwordSector. 1/0.
  int WriteEncryptedSector(Handle h, PortRecord* record);

  // ---- state -------------------------------------------------------------
  uint8_t code[kCodeBytes];
  uint8_t* const flashGeometry = code + kGeometryAt;
  uint8_t* const paramTable = code + kTableAt;
  uint32_t loadedSectors = 0;  // sectors of the last load
  // The image descriptor's three integers, kept for the loader and table
  // steps; no step of the flow reads them.
  struct Descriptor {
    int32_t capacity = 0;
    int32_t value = -1;
    int32_t planeModeForParams = 0;
  } descriptor;
  uint32_t goodBlocks = 0;     // blocks that hold user data
  // Page tidy: hidden sectors per area that would put each FAT volume's first
  // data sector on a flash-page boundary; handed to the FAT builder, which
  // places its volumes itself.
  uint32_t areaHiddenSectors[4] = {64, 64, 64, 64};

  // ---- fields of the parameter table ---------------------------------------
  uint32_t TableBE32(uint32_t offset) const;
  void SetTableBE32(uint32_t offset, uint32_t value);
  void SetTableLE32(uint32_t offset, uint32_t value);
  void SetTableLE16(uint32_t offset, uint32_t value);

 private:
  // Sectors per block for the area map (halved for scanLevel 21) and the
  // user sectors.
  static uint64_t AreaBlockSectors(const PortRecord* record);
  bool BuildNormalAreas(const PortRecord* record, AreaSizes& a);
  bool BuildEncryptedAreas(const PortRecord* record, AreaSizes& a);
  bool BuildAutorunAreas(const PortRecord* record, AreaSizes& a);
  bool BuildBootAreas(const PortRecord* record, AreaSizes& a);
  void ComputeHiddenSectors(const PortRecord* record);
  // Sectors per cluster of a FAT16 volume of that size, as the sizing counts it.
  static uint32_t Fat16ClusterSectors(uint64_t sectors);
  // The smallest block count whose FAT area, as the builder makes it, holds
  // dataSectors, searched from an estimate of the area's sectors; at most cap.
  uint32_t BlocksForVolume(const PortRecord* record, uint32_t fatType, uint64_t dataSectors,
                           uint64_t blockSectors, uint64_t estimate, uint32_t cap);
};
