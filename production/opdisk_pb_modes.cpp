// Format modes 11 (scan and count, write nothing) and 13 (produce again on
// the table the disk keeps), and the ejection of a finished disk.
#include "device/portmessages.h"
#include "device/vendorcdb.h"
#include "platform/drives.h"
#include "production/opdisk_pb.h"

int COpDisk_PB::RunScanOnly(PortMessageSink* hwnd, PortRecord* r, CIniFile* settings) {
  if (!r) return kErrTrialAllocTables;
  if (!AllocTables(r)) return Fail(hwnd, r, kErrTrialAllocTables, __LINE__);
  int result = StartScanImage(hwnd, r, settings);
  if (result == 0) {
    result = ScanAndCount(hwnd, r);
    if (result != 0)
      ReportErrorLocation(hwnd, static_cast<int>(r->portIndex), kSourceName, __LINE__);
  }
  FreeTables();
  return result;
}

int COpDisk_PB::ProduceWithOldTable(PortMessageSink* hwnd, PortRecord* r, CIniFile* settings) {
  if (!hwnd || !r) return -1;
  if (!AllocTables(r)) return Fail(hwnd, r, kErrTrialAllocTables, __LINE__);
  int result = StartScanImage(hwnd, r, settings);
  if (result == 0 && LoadTableFromOldConfig(hwnd, r) != 0)
    result = Fail(hwnd, r, kErrOldTable, __LINE__);
  if (result == 0) result = LoadCodeImage(hwnd, r, settings);
  if (result == 0) {
    static const uint8_t kEveryPage[256] = {};
    r->pageModelId = 5;
    if (RunProductionSteps(hwnd, r, kEveryPage) != 0)
      result = Fail(hwnd, r, kErrTrialSerial, __LINE__);
  }
  FreeTables();
  return result;
}

void COpDisk_PB::RunScanCodeBeforePopUp(PortRecord* r, CIniFile* settings) {
  // Nothing here is checked: a disk that does not take it stays mounted.
  LoadCode(r, settings, 0, r->controllerType, r);
  DownloadCode(r->hDevice, r->controllerFamily, r);
  vendorcdb::Cdb bare(0xA2);
  SendCDB(r->hDevice, bare.b, 12, 0, nullptr, platform::kDataIn);
  bare.b[0] = 0xA3;
  SendCDB(r->hDevice, bare.b, 12, 0, nullptr, platform::kDataIn);
}

bool COpDisk_PB::CmdF0(Handle h, uint8_t value) {
  vendorcdb::Cdb f0(0xF0);
  f0.b[1] = value;
  return SendCDB(h, f0.b, 12, 0, nullptr, platform::kDataIn) != 0;
}

bool COpDisk_PB::RunRemoveDrive(int8_t letterOrNumber, CIniFile*) {
  // The system's own removal of the disk stands in for the external eject
  // program: it knows the disk behind a letter and a physical number alike.
  return platform::TheDrives().RemoveDisk(static_cast<unsigned char>(letterOrNumber));
}
