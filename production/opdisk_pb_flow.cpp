// The production flow: from the first vendor command to a finished disk, and
// the production steps it runs once, or once per candidate page model.
#include <cstdio>
#include <cstring>
#include <vector>

#include "device/portmessages.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "production/opdisk_pb.h"

namespace {

// A variant that has no window to report to fails at once.
constexpr int kNoHwnd = -1;

}  // namespace

COpDisk_PB::Handle COpDisk_PB::OpenDevice(int8_t letterOrNumber) {
  return OpenDrive(letterOrNumber);
}

void COpDisk_PB::CloseDevice(Handle h) { CloseDrive(h); }

int COpDisk_PB::StartScanImage(PortMessageSink* hwnd, PortRecord* r, CIniFile* settings) {
  // Loads the code in mode 0 and downloads it; scan parameters are sent only for family 1. Any
  // failure returns a trial code, which Produce maps to its own codes.
  if (!LoadCode(r, settings, 0, r->controllerType, r))
    return Fail(hwnd, r, kErrTrialLoadCode, __LINE__);
  if (!DownloadCode(r->hDevice, r->controllerFamily, r))
    return Fail(hwnd, r, kErrTrialDownload, __LINE__);
  if (r->controllerFamily == 1) {
    // Advanced scan always sends ECC mode 3, whatever eccMode holds.
    const uint8_t ecc = r->advanceScan ? 3 : static_cast<uint8_t>(r->eccMode);
    if (!SendScanParams(r->hDevice, r, static_cast<uint8_t>(r->fcUerDatCnt), ecc,
                        static_cast<uint8_t>(r->fcCycle), r->chunnelNum, 0))
      return Fail(hwnd, r, kErrScanParams, __LINE__);
  }
  return 0;
}

int COpDisk_PB::LoadCodeImage(PortMessageSink* hwnd, PortRecord* r, CIniFile* settings) {
  // Loads the code in mode 1 for the produced disk, then the disk parameters and serial are set on
  // it in that order.
  if (!LoadCode(r, settings, 1, r->controllerType, r))
    return Fail(hwnd, r, kErrTrialLoadCode, __LINE__);
  if (!InitUDiskParam()) return Fail(hwnd, r, kErrTrialInitUDiskParam, __LINE__);
  if (!SetSerial(r)) return Fail(hwnd, r, kErrTrialSerial, __LINE__);
  return 0;
}

int COpDisk_PB::Produce(PortMessageSink* hwnd, PortRecord* r, CIniFile* settings) {
  if (!r) return kErrAllocTables;
  if (!AllocTables(r)) return Fail(hwnd, r, kErrAllocTables, __LINE__);
  // The tables go on every way out from here.
  auto freed = [this](int result) {
    FreeTables();
    return result;
  };
  // The trial codes become production codes; any other nonzero result is reported as
  // kErrScanParams.
  switch (StartScanImage(hwnd, r, settings)) {
    case 0:
      break;
    case kErrTrialLoadCode:
      return freed(kErrLoadCode);
    case kErrTrialDownload:
      return freed(kErrDownloadCode);
    default:
      return freed(kErrScanParams);
  }
  if (ScanFlash(hwnd, r) != 0) return freed(Fail(hwnd, r, kErrScan, __LINE__));
  // Scan level 2 stops after the scan, before the code image is loaded.
  if (r->scanLevel == 2) return freed(kDiskDone);  // erase only

  switch (LoadCodeImage(hwnd, r, settings)) {
    case 0:
      break;
    case kErrTrialLoadCode:
      return freed(kErrLoadCode);
    case kErrTrialInitUDiskParam:
      return freed(kErrInitUDiskParam);
    default:
      return freed(kErrSetSerial);
  }
  int result;
  // Level 3 reads a model file, levels 4 to 10 try page maps from GData, level 12 reads the test
  // model, and every other level uses the default model.
  switch (r->scanLevel) {
    case 3:
      result = ProduceWithModelFile(hwnd, r, settings);
      break;
    case 4:
    case 5:
    case 6:
    case 7:
    case 8:
    case 9:
    case 10:
      result = ProduceWithGData(hwnd, r, settings);
      break;
    case 12:
      result = ProduceWithTestModel(hwnd, r);
      break;
    default:
      result = ProduceDefault(hwnd, r);
      break;
  }
  if (result != 0) {
    // The window shows the variant's result where a line would stand.
    ReportErrorLocation(hwnd, static_cast<int>(r->portIndex), kSourceName, result);
    return freed(result);
  }
  return freed(kDiskDone);
}

int COpDisk_PB::RunProductionSteps(PortMessageSink* hwnd, PortRecord* r, const uint8_t* pageModel) {
  if (!r || !pageModel) return kErrPrepareBadTable;
  // A result of -1000 means no capacity; both this and the other bad-table failures return without
  // reporting a source line.
  const int prepared = PrepareBadTable(hwnd, pageModel, r);
  if (prepared == -1000) return kErrNoCapacity;
  if (prepared != 0) return kErrPrepareBadTable;
  if (!BuildAreaTables(r)) return Fail(hwnd, r, kErrBuildAreaTables, __LINE__);
  if (!BuildConfigTable(r)) return Fail(hwnd, r, kErrBuildConfigTable, __LINE__);
  // Only the tool disk type writes the encrypted sector, and it does so before the tables.
  if (r->diskType == 1 && !WriteEncryptedSector(r->hDevice, r)) return kErrWriteEncryptedSector;
  if (WriteTables(hwnd, r) != 0) return Fail(hwnd, r, kErrWriteTables, __LINE__);
  // The running code gets the filled table; the download below checks the
  // whole image anyway.
  PatchDeviceMemory(r);
  if (!DownloadCode(r->hDevice, r->controllerFamily, r))
    return Fail(hwnd, r, kErrDownloadCode, __LINE__);
  // PartitionAndFormat signals success with kDiskDone, not 0.
  if (PartitionAndFormat(hwnd, r) != kDiskDone)
    return Fail(hwnd, r, kErrPartitionAndFormat, __LINE__);
  return 0;
}

int COpDisk_PB::ProduceDefault(PortMessageSink* hwnd, PortRecord* r) {
  static const uint8_t kEveryPage[256] = {};
  // The default run uses a zeroed 256-byte model and page model id 5.
  r->pageModelId = 5;
  return RunProductionSteps(hwnd, r, kEveryPage);
}

// The first argument is not used. A file shorter than 256 bytes leaves the rest of the model zero;
// a missing or empty file gives -2, and a null model gives -1.
int COpDisk_PB::LoadTestModel(const char*, uint8_t* model) {
  if (!model) return -1;
  std::memset(model, 0, 256);
  std::FILE* f = std::fopen(platform::Paths::Resolve("c:\\TestModel.mod").c_str(), "rb");
  if (!f) return -2;
  const size_t got = std::fread(model, 1, 256, f);
  std::fclose(f);
  return got == 0 ? -2 : 0;
}

int COpDisk_PB::ProduceWithTestModel(PortMessageSink* hwnd, PortRecord* r) {
  uint8_t model[256];
  const int loaded = LoadTestModel(nullptr, model);
  // The loader's negative code is the result that Fail passes back.
  if (loaded != 0) return Fail(hwnd, r, loaded, __LINE__);
  return RunProductionSteps(hwnd, r, model);
}

int COpDisk_PB::ProduceWithGData(PortMessageSink* hwnd, PortRecord* r, CIniFile* settings) {
  if (!hwnd || !r) return kNoHwnd;
  std::vector<PageMapRecord> candidates;
  const int selected = SelectPageMaps(hwnd, r, r->blockOfChips, nullptr, candidates);
  if (selected != 0) return selected;
  // An empty candidate list returns -2; a nonzero result from SelectPageMaps is returned as it is.
  if (candidates.empty()) return -2;
  const bool paired = r->cellGroup == 2 || r->cellGroup == 5;
  uint8_t gdata[kGDataRecordBytes] = {};
  // The paired cell groups 2 and 5 read one GData record before the loop and apply it to every
  // candidate.
  if (paired && ReadGDataRecord(&r->cellGroup, gdata) != 0) return kErrModelData;

  int last = 0;
  for (size_t i = 0; i < candidates.size(); ++i) {
    // A try after a failed one starts where the first did: the failed try may
    // have left the production code running and its areas half written.
    if (i > 0) {
      last = StartScanImage(hwnd, r, settings);
      if (last == 0) last = LoadCodeImage(hwnd, r, settings);
      // When the restart fails, this candidate is skipped and its error stays in last.
      if (last != 0) continue;
    }
    uint8_t model[256];
    std::memcpy(model, candidates[i].map, sizeof model);
    if (paired) {
      const int derived =
          ApplyPagePairs(gdata, candidates[i].map, sizeof model, r->eccCnt, model, sizeof model);
      // A pairing error ends every try at once instead of moving on to the next candidate.
      if (derived != 0) return derived;
    }
    last = RunProductionSteps(hwnd, r, model);
    if (last == 0) return 0;
  }
  // The result of the last try made, so the final candidate's error is returned when all of them
  // fail.
  return last;
}

int COpDisk_PB::RestartAndReadDeviceInfo(PortRecord* r) {
  // Returns 1 without a reset unless the bad-block table is reserved or createSnType is 3.
  if (!r->reserveBadBlockTable && r->createSnType != 3) return 1;
  return ResetController(r) ? ReadDeviceInfo(r) : 0;
}

int COpDisk_PB::ResetController(PortRecord* r) {
  if (!RunDeviceCode(r->hDevice, 0)) return 0;
  // The 550 ms pause follows only a successful RunDeviceCode; a failed one returns 0 at once.
  platform::SleepMs(550);
  return 1;
}

int COpDisk_PB::ReleaseFormatImage() {
  formatImage.Reset();
  return 1;
}
