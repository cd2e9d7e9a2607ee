/*
 * Implements the table field accessors, the image load and download, the device-memory patch, the
 * serial read and the scan steps of CCfgImage_PB. paramTable and flashGeometry point into the code
 * buffer, so LoadCode overwrites the table and every table write edits the image that DownloadCode
 * sends. LoadCode sets loadedSectors, and DownloadCode refuses to run unless that value is in
 * range. ScanFlash saves the scan results that later table preparation starts from.
 */
#include "production/cfgimage_pb.h"

#include <cstring>

#include "device/byteorder.h"
#include "device/portmessages.h"
#include "device/runhandlewatcher.h"
#include "device/vendorcdb.h"
#include "device/vendorcommands.h"
#include "production/paramtable.h"

namespace {
// Every part of the class reports under the one source name the window knows.
constexpr const char* kSourceName = "production/cfgimage_pb.cpp";
}  // namespace

CCfgImage_PB::CCfgImage_PB() { std::memset(code, 0, sizeof code); }

CCfgImage_PB::~CCfgImage_PB() = default;

// ---- fields of the parameter table -------------------------------------------

uint32_t CCfgImage_PB::TableBE32(uint32_t offset) const {
  uint32_t raw;
  std::memcpy(&raw, paramTable + offset, 4);
  // ToBE32 only reorders bytes and its own inverse does the same, so applying it to the raw
  // big-endian bytes gives the host value.
  return ToBE32(raw);
}

void CCfgImage_PB::SetTableBE32(uint32_t offset, uint32_t value) {
  const uint32_t raw = ToBE32(value);
  std::memcpy(paramTable + offset, &raw, 4);
}

void CCfgImage_PB::SetTableLE32(uint32_t offset, uint32_t value) {
  // The least significant byte goes first on any host; for example, 0x11223344 is stored as 44 33
  // 22 11.
  for (int i = 0; i < 4; ++i) paramTable[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

void CCfgImage_PB::SetTableLE16(uint32_t offset, uint32_t value) {
  paramTable[offset] = static_cast<uint8_t>(value);
  paramTable[offset + 1] = static_cast<uint8_t>(value >> 8);
}

// ---- code image ------------------------------------------------------------------

int CCfgImage_PB::LoadCode(PortRecord* record, CIniFile* settings, int kind,
                           uint32_t controllerType, PortRecord* record2) {
  // The buffer is cleared so that a shorter image leaves no bytes of an earlier one behind.
  std::memset(code, 0, sizeof code);
  // Only the two firmware sets exist: any other option loads nothing, and
  // nothing loaded must never pass for the image of an earlier load.
  loadedSectors = 0;
  if (!record) return 0;
  if (record->optimizeOption == 0)
    loadedSectors = LoadFilePB(record, settings, code, kind, controllerType, record2);
  else if (record->optimizeOption == 1)
    loadedSectors = LoadFilePBEx(record, settings, code, kind, controllerType, record2);
  // Two sectors or fewer count as a failed load.
  if (loadedSectors <= 2) return 0;
  // The signature is written after the load, so the loaded file cannot overwrite it.
  if (controllerType == 7) std::memcpy(code + 735, "HGFEDCBAKR3308V2", 16);
  if (controllerType == 9) std::memcpy(code + 735, "HGFEDCBAKR3302V2", 16);
  return 1;
}

int CCfgImage_PB::DownloadCode(Handle h, int8_t, const PortRecord* run) {
  // A load of nothing would compare nothing and start whatever RAM holds.
  if (loadedSectors == 0 || loadedSectors > kCodeBytes / 512) return 0;
  uint8_t readOnly[4];
  std::memcpy(readOnly, paramTable + 89, 4);
  std::memset(paramTable + 89, 0, 4);
  code[560] = 0;
  const bool started = vendorcmd::DownloadToRam(vendorcmd::Link(*this, h), code, loadedSectors, false);
  // The marks are restored before the result is checked, so the buffer keeps them even when the
  // download fails.
  std::memcpy(paramTable + 89, readOnly, 4);
  if (!started || !RunWait(run, 2000)) return 0;
  uint8_t info[100];
  ReadFirmwareInfo(h, info);
  return 1;
}

int CCfgImage_PB::InitUDiskParam() {
  InitAreaFields(paramTable);
  return 1;
}

int CCfgImage_PB::PatchDeviceMemory(PortRecord* record) {
  if (!record) return 0;
  uint8_t sector[512];
  if (!ReadDeviceMemory(record->hDevice, sector, 1, kTableAt)) return 0;
  std::memset(paramTable + 89, 0, 4);
  // Only table bytes 0..460 are replaced; the rest of the sector goes back to the device as it was
  // read.
  std::memcpy(sector, paramTable, kTableCopyBytes);
  return WriteDeviceMemory(record->hDevice, sector, 1, kTableAt) ? 1 : 0;
}

int CCfgImage_PB::ReadDeviceInfo(PortRecord*) { return 1; }

int CCfgImage_PB::ReadDeviceSerial(Handle h, uint8_t* out16) {
  if (!out16) return 0;
  uint8_t sector[512];
  if (!ReadDeviceMemory(h, sector, 1, kTableAt)) return 0;
  std::memcpy(out16, sector + 113, 16);
  return 1;
}

int CCfgImage_PB::SetPlaneModeForParams(const PortRecord* r) {
  if (!r) return 0;
  // Integer division sets the limit; for example, capacity 150 allows 1 bad block, so 2 bad blocks
  // with a nonzero plane mode force 0.
  const bool tooManyBad = int64_t{r->badBlockCount} > descriptor.capacity / 100;
  descriptor.planeModeForParams =
      r->planeMode != 0 && tooManyBad ? 0 : static_cast<int32_t>(r->planeMode);
  return 1;
}

// ---- scan ----------------------------------------------------------------------

int CCfgImage_PB::SendScanParams(Handle h, PortRecord* record, uint8_t p3, uint8_t p4, uint8_t p5,
                                 uint8_t p6, uint8_t p7) {
  if (!record) return 0;
  return SendFlashParams(h, p4, p5, p7, static_cast<uint8_t>(record->fcRdSim), p3, p6 == 1 ? 3 : 1);
}

int CCfgImage_PB::ScanFlash(PortMessageSink* hwnd, PortRecord* record) {
  if (!record) return -1;
  // Failures return the source line of the failing step, so these values shift whenever lines
  // above them move.
  if (!DisableLogicReadWrite(record->hDevice)) return __LINE__;
  const int rc = RunScan(hwnd, record);
  if (rc != 0) {
    // The location is reported before the scan's own failure value is passed up.
    ReportErrorLocation(hwnd, static_cast<int>(record->portIndex), kSourceName, __LINE__);
    return rc;
  }
  // Every table preparation starts again from what the scan found.
  if (SaveScanResults() != 0) return __LINE__;
  return 0;
}

int CCfgImage_PB::ReportEccHistogram(PortMessageSink* hwnd, PortRecord* record) {
  return CBadTableImage_PB::ReportEccHistogram(hwnd, record, 0);
}

int CCfgImage_PB::SelectPageMaps(PortMessageSink* hwnd, PortRecord* port, uint32_t blockCount,
                                 const uint8_t* exclusion, std::vector<PageMapRecord>& records) {
  const int rc = CBadTableImage_PB::SelectPageMaps(hwnd, port, blockCount, exclusion, records);
  if (port && port->scanLevel == 5) port->eccCnt = port->eccLimit;
  return rc;
}

int CCfgImage_PB::ReservePasswordBlock(PortRecord* record) {
  // A missing record yields -1 here, where the table steps yield 0.
  if (!record) return -1;
  uint32_t address = 0;
  const int rc = ReserveGoodBlock(record, record->eccCnt, &address);
  // passwordSector changes only on success and otherwise keeps its earlier value.
  if (rc == 0) record->passwordSector = address;
  return rc;
}
