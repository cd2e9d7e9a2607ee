// The production run of one port, on the worker's own production-control
// object.
#include <atomic>
#include <string>

#include "control/businesslogic.h"
#include "control/liveworkers.h"
#include "control/workerthread.h"
#include "device/diskidentity.h"
#include "device/portmessages.h"
#include "firstfamily/cfgimage.h"
#include "platform/clock.h"
#include "production/cfgimage_pb.h"

namespace {

// The production serial counter: runs whose record has no serial index yet
// take the next one, each in one step, so that no two runs share an index.
std::atomic<uint32_t> g_serialCounter{0};

// Gives the record its serial index unless it has one. false: a counter
// serial (createSnType 2) past USB_SN_MAX, refused before the disk is touched
// (the scan would have erased it) and without taking an index, so that a
// raised USB_SN_MAX goes on with the next serial, without a gap.
bool TakeSerialIndex(PortRecord* record, bool (*fits)(const PortRecord&, uint32_t)) {
  const bool counted = record->createSnType == 2;
  if (record->serialCounter != -1)
    return !counted || fits(*record, static_cast<uint32_t>(record->serialCounter));
  uint32_t next = g_serialCounter.load();
  do {
    if (counted && !fits(*record, next)) return false;
  } while (!g_serialCounter.compare_exchange_weak(next, next + 1));
  record->serialCounter = static_cast<int32_t>(next);
  return true;
}

// The KR3302 controllers cannot produce a flash of cell group 5.
bool RefusesFlash(const PortRecord& record) {
  const uint32_t t = record.controllerType;
  return record.cellGroup == 5 && (t == 3 || t == 4 || t == 9 || t == 10);
}

// Opens the run's disk into record->hDevice: false when the disk behind the
// key is not the one identified, checked before the open (another disk is not
// even opened) and after it (a swap in between). The run then does not start
// and detection places the slot's disk anew. A disk that is the one but does
// not open leaves kNoDisk, and the flow's first device step fails.
template <class Device>
bool OpenPlacedDisk(PortRecord* record, int8_t key, Device& device) {
  const int k = static_cast<unsigned char>(key);
  bool same = ConfirmPlacedDisk(record, k);
  platform::DiskHandle h = same ? device.OpenDevice(key) : platform::kNoDisk;
  if (h != platform::kNoDisk && !ConfirmPlacedDisk(record, k)) {
    device.CloseDevice(h);
    h = platform::kNoDisk;
    same = false;
  }
  record->hDevice = h;
  if (same) return true;
  SetPortRunning(*record, false);
  return false;
}

}  // namespace

int CBusinessLogic::Run(PortRecord* record) { return RunPB(record); }

void CBusinessLogic::SendRunResult(PortRecord* record, int32_t result) {
  // running goes first: the window's one-second tick must not find the port
  // running once its result is shown.
  SetPortRunning(*record, false);
  PortResult message;
  message.slot = static_cast<int32_t>(record->portIndex);
  message.result = result;
  if (PortMessageSink* window = MainWindow())
    window->Send(WM_PORT_RESULT, reinterpret_cast<uintptr_t>(&message), 0);
}

int CBusinessLogic::RunPB(PortRecord* record) {
  if (!record->ready) {
    SetPortRunning(*record, false);
    return 1;
  }
  record->hasLastInfo = 0;
  record->sectorMapFirmware = 0;
  SetPortRunning(*record, true);
  const uint32_t start = platform::TickMs();
  record->elapsedMs = start;
  // The disk's key is read once: detection may clear the record's letter when
  // the disk goes while this run still ends.
  const int8_t key = static_cast<int8_t>(record->driveLetter);

  if (RefusesFlash(*record)) {
    record->elapsedMs = platform::TickMs() - start;
    SendRunResult(record, kFlashRefused);
    return 0;
  }

  if (!OpenPlacedDisk(record, key, production)) return 0;
  LiveWorkers::UseHandle(record, record->hDevice);

  if (!TakeSerialIndex(record, &CCfgImage_PB::CounterSerialFits)) {
    LiveWorkers::UseHandle(record, platform::kNoDisk);
    production.CloseDevice(record->hDevice);
    record->hDevice = 0;
    record->elapsedMs = platform::TickMs() - start;
    SendRunResult(record, COpDisk_PB::kErrSetSerial);
    return 0;
  }
  if ((record->controllerType == 1 || record->controllerType == 2) && record->eccCnt > 7)
    record->eccCnt = 7;
  if (record->scanLevel == 0 && record->reserveBadBlockTable) {
    if (record->keepLastEcc == 1) record->eccCnt = record->lastEcc;
    if (record->lastEccMode != 0) record->eccMode = record->lastEccMode;
  }
  if (record->controllerType == 4) production.RestartAndReadDeviceInfo(record);

  PortMessageSink* window = MainWindow();
  int32_t result = kRunSucceeded;
  switch (record->scanLevel) {
    case 11:
      if (production.RunScanOnly(window, record, &settings) != 0) result = kModeFailed;
      break;
    case 13:
      if (production.ProduceWithOldTable(window, record, &settings) != 0) result = kModeFailed;
      break;
    default:
      result = production.Produce(window, record, &settings);
      break;
  }

  if (result != kRunSucceeded) {
    LiveWorkers::UseHandle(record, platform::kNoDisk);
    production.CloseDevice(record->hDevice);
    record->hDevice = 0;
    record->elapsedMs = platform::TickMs() - start;
    SendRunResult(record, result);
    return 0;
  }

  ProgressMsg done;
  done.text = "*" + std::to_string(record->badBlockCount);
  done.slot = static_cast<int32_t>(record->portIndex);
  done.percent = 100;
  if (window) window->Send(WM_PORT_PROGRESS, reinterpret_cast<uintptr_t>(&done), 0);
  if (record->popUpDisk) {
    production.RunScanCodeBeforePopUp(record, &settings);
    production.CmdF0(record->hDevice, 0);
  }
  LiveWorkers::UseHandle(record, platform::kNoDisk);
  production.CloseDevice(record->hDevice);
  record->hDevice = 0;
  if (record->popUpDisk) production.RunRemoveDrive(key, &settings);
  record->elapsedMs = platform::TickMs() - start;
  // Everything the window may read of the run is in place before the result
  // tells it that the run is over.
  record->serialCounter = -1;
  record->hasLastInfo = 1;
  SendRunResult(record, kRunSucceeded);
  return 1;
}

int CBusinessLogic::RunNonPB(PortRecord* record) {
  if (!record->ready) {
    SetPortRunning(*record, false);
    return 1;
  }
  SetPortRunning(*record, true);
  const uint32_t start = platform::TickMs();
  record->elapsedMs = start;
  const int8_t key = static_cast<int8_t>(record->driveLetter);
  COpDisk& disk = *firstFamily;

  if (!OpenPlacedDisk(record, key, disk)) return 0;
  LiveWorkers::UseHandle(record, record->hDevice);

  PortMessageSink* window = MainWindow();
  // Every end closes the device and leaves hDevice at 0, so that the slot
  // waits for detection to see the disk anew.
  auto close = [&] {
    LiveWorkers::UseHandle(record, platform::kNoDisk);
    disk.CloseDevice(record->hDevice);
    record->hDevice = 0;
  };
  auto fail = [&](int32_t result) {
    close();
    record->elapsedMs = platform::TickMs() - start;
    SendRunResult(record, result);
    return 0;
  };

  if (!TakeSerialIndex(record, &CCfgImage::CounterSerialFits)) return fail(COpDisk::kErrSetSerial);
  if (record->controllerType == 4) disk.RestartAndReadDeviceInfo(record);

  const int32_t built = disk.BuildConfigImage(window, record, &settings);
  if (built != kRunSucceeded) {
    disk.FreeConfigImage();
    return fail(built);
  }
  if (record->scanLevel != 2) {
    const int32_t written = disk.WriteDisks(window, record);
    if (written != kRunSucceeded) {
      disk.FreeFormatImage();
      return fail(written);
    }
  } else {
    disk.Eject(record->hDevice);
  }
  if (record->popUpDisk) disk.CmdF0(record->hDevice, 1);
  close();
  if (record->popUpDisk) disk.RunRemoveDrive(key, &settings);
  record->elapsedMs = platform::TickMs() - start;
  record->serialCounter = -1;
  SendRunResult(record, kRunSucceeded);
  return 1;
}
