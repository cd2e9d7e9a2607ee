// The bad-block table of one production: prepared in memory for a candidate
// page model, then written to the flash with the system area and the code.
#include <algorithm>
#include <limits>

#include "device/portmessages.h"
#include "production/cfgimage_pb.h"

namespace {

constexpr const char* kSourceName = "production/cfgimage_pb.cpp";

uint32_t Clip32(uint64_t v) {
  return static_cast<uint32_t>(std::min<uint64_t>(v, std::numeric_limits<uint32_t>::max()));
}

}  // namespace

int CCfgImage_PB::PrepareBadTable(PortMessageSink* hwnd, const uint8_t* pageModel,
                                  PortRecord* r) {
  if (!r) return -1;
  r->badBlockCount = 0;
  const uint32_t level = r->scanLevel;
  // The layouts and the marks rewrite the scores and statuses: every attempt
  // starts again from what the scan found (format mode 13 scanned nothing).
  if (level != 13) RestoreScanResults();

  // Only a table the scan reloaded can be kept (modes 0, 1 and 6 reload it
  // with RESERVE_BAD_BLOCK_TABLE; mode 3 reloads it and builds a new one):
  // the other modes have none, and keeping nothing would leave no table.
  const bool kept = r->reserveBadBlockTable != 0 && (level == 0 || level == 1 || level == 6);
  if (!kept) {
    int rc = 0;
    if (level != 13 && (rc = BuildUsablePageList(hwnd, r, pageModel, 0)) != 0) return rc;
    if (level != 0 && level != 1 && level != 13 && (rc = ComputeBlockLevels(hwnd, r)) != 0)
      return rc;
    // The layouts only search pages that these marks leave usable.
    if ((rc = MarkGoodPages(hwnd, r)) != 0) return rc;
    if ((rc = BuildBadTable(hwnd, r)) != 0) return rc;
  }
  if (r->diskType == 1) {
    const int rc = ReservePasswordBlock(r);
    if (rc != 0) {
      ReportErrorLocation(hwnd, static_cast<int>(r->portIndex), kSourceName, __LINE__);
      return rc;
    }
  }

  uint64_t blocks = BuildGoodBlockRuns(r);
  if (r->planeMode == 1 || r->planeMode == 2 || r->planeMode == 4) blocks *= 2;
  goodBlocks = Clip32(blocks);
  if (goodBlocks == 0) return -1000;
  uint16_t pages = 0;
  GetPageListLength(&pages);
  r->capacityUnits = pages;
  r->totalSectors = Clip32(uint64_t{goodBlocks} * pages * r->sectorsPerPage);
  // The capacity the firmware reports: what the data blocks hold, and after
  // the grading what the graded blocks hold (the areas fill exactly that).
  auto setCapacity = [&] {
    const uint64_t sectors = goodBlocks * AreaBlockSectors(r);
    SetTableBE32(73, Clip32(sectors) - 1);
    SetTableBE32(105, Clip32(sectors));
  };
  setCapacity();
  const int rc = GradeCapacity(r);
  if (rc != 0) return rc;
  setCapacity();
  WriteBadBlockLog(r);
  ReportEccHistogram(hwnd, r);
  return 0;
}

int CCfgImage_PB::WriteTables(PortMessageSink* hwnd, PortRecord* r) {
  if (!r) return -1;
  if (!SendGeometry(r, static_cast<uint8_t>(r->sectorsPerPage))) {
    ReportErrorLocation(hwnd, static_cast<int>(r->portIndex), kSourceName, __LINE__);
    return __LINE__;
  }
  if (r->pageOfBlock >= 32) {
    const int rc = WriteBadTableLargeBlocks(r, hwnd);
    if (rc != 0) return rc;
  } else if (WriteBadTable(1, r) != 0) {
    return -1;
  }
  uint32_t sectors = loadedSectors;
  return WriteSystemTables(hwnd, r, &sectors, code);
}
