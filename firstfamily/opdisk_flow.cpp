// The first family's configuration flow: the configuration image's steps in
// their order on the configuration object, each failure its own code.
#include <cstring>

#include "firstfamily/opdisk.h"
#include "platform/clock.h"

int COpDisk::BuildConfigImage(PortMessageSink* hwnd, PortRecord* r, CIniFile* settingsFile) {
  // Only the table builder fills these, and the flow does not call it: what a
  // second-family run left in the slot must not reach the table.
  std::memset(r->chipFirstRun, 0, sizeof r->chipFirstRun);
  std::memset(r->chipUsableBlocks, 0, sizeof r->chipUsableBlocks);
  const Handle h = r->hDevice;

  if (!cfg.GetXRAMCode(settingsFile, 0, r->controllerType, r)) return kErrGetXRAMCode;
  if (!cfg.DownloadXRAMToRAM(h, r->controllerFamily)) return kErrUpdateCode;
  if (r->controllerFamily == 1) {
    const uint8_t ecc = r->advanceScan ? 3 : static_cast<uint8_t>(r->eccMode);
    if (!cfg.SetDeviceMode(h, r, static_cast<uint8_t>(r->fcUerDatCnt), ecc,
                           static_cast<uint8_t>(r->fcCycle), r->chunnelNum, 0))
      return kErrSetDeviceMode;
  }
  if (!cfg.CreateImage(r)) return kErrCreateImage;
  Step("CreateImage");
  if (!cfg.GetBadTableImage(hwnd, r)) return kErrGetBadTableImage;
  Step("GetBadTableImage");
  if (r->scanLevel == 2) {  // erase only
    cfg.FreeImage();
    return kSucceeded;
  }
  if (!cfg.GetXRAMCode(settingsFile, 1, r->controllerType, r)) return kErrGetXRAMCode;
  Step("GetXRAMCode");
  if (!cfg.InitUDiskParam()) return kErrInitUDiskParam;
  Step("InitUDiskParam");
  if (!cfg.SetFlashParam(r)) return kErrSetFlashParam;
  if (!cfg.SetSerialNumber(r)) return kErrSetSerial;
  Step("SetFlashParam");
  // FindCFGBlock names the code copy's block in +172 once it has found it.
  if (!cfg.FindCFGBlock(h, r, r->eccCnt))
    return cfg.TableObject().WriteTableLog(1, r) ? kErrFindCFGBlock : kErrPrintBadblockTable;
  if (!cfg.ReservePasswordBlock(r, r->eccCnt)) return kErrWritePassword;
  Step("FindCFGBlock");
  if (!cfg.EncryptConfigtableHead()) return kErrEncryptConfigtableHead;
  Step("EncryptConfigtableHead");
  if (r->saveBadBlkTable) {
    if (!cfg.TableObject().WriteTableLog(1, r)) return kErrPrintBadblockTable;
    Step("PrintBadblockTable");
  }
  if (!cfg.SetBadTBAddr(r->halfPageMode)) return kErrSetBadTBAddr;
  Step("SetBadTBAddr");
  if (!cfg.BuildGoodBlockMap(r)) return kErrBuildGoodBlockMap;
  if (!cfg.SetCapacity(r)) return kErrWriteCfg;
  if (!cfg.ApplyCapacityLimit(r)) return kErrFixCapacity;
  if (!cfg.SetPartitionLayout(r)) return kErrSetDeviceParam;
  Step("SetUDiskParam");
  if (!cfg.SetXRAMCode()) return kErrSetXRAMCode;
  Step("SetXRAMCode");
  if (!cfg.SetBootConfig(cfg.GetCodeSectors(), r->halfPageMode)) return kErrSetBootConfig;
  Step("SetBootConfig");
  if (!cfg.WriteCfg(hwnd, r)) return kErrWriteCfg;
  Step("WriteCfg");
  if (!cfg.WriteChipTables(r)) return kErrWriteChipTables;
  cfg.FreeImage();
  return kSucceeded;
}

int COpDisk::RestartAndReadDeviceInfo(PortRecord* r) {
  if (!r->reserveBadBlockTable && r->createSnType != 3) return 1;
  // 0xA4 with every other byte 0: the controller resets and boots the
  // configuration its flash holds.
  if (!RunDeviceCode(r->hDevice, 0)) return 0;
  platform::SleepMs(550);
  return cfg.ReadDeviceInfo(r);
}

int COpDisk::FreeConfigImage() { return cfg.FreeImage(); }

int COpDisk::FreeFormatImage() {
  formatImage.Release();
  return 1;
}

int COpDisk::CmdF0(Handle h, uint8_t p) {
  uint8_t cdb[12] = {0xF0, p};
  return SendCDB(h, cdb, 12, 0, nullptr, platform::kDataIn) != 0;
}
