/*
 * Runs one port's production on a worker thread and lets the window start and stop it.
 * StartDeviceWorker marks the record running and registers it with LiveWorkers before any thread
 * exists. DeviceWorkerThread runs CBusinessLogic on the record and reports Ended itself, so each
 * Started is followed by one Ended. The running flag goes through atomic_ref because both threads
 * use it.
 */
#include "control/workerthread.h"

#include <atomic>
#include <memory>
#include <new>

#include "control/businesslogic.h"
#include "control/liveworkers.h"
#include "control/threadmanager.h"

uint32_t DeviceWorkerThread(void* context) {
  auto* record = static_cast<PortRecord*>(context);
  try {
    auto logic = std::make_unique<CBusinessLogic>();
    logic->Run(record);
  } catch (const std::bad_alloc&) {
    // The run ends as one whose memory request failed; a disk it opened is
    // closed, so that the slot is left as after any run.
    const platform::DiskHandle h = record->hDevice;
    // hDevice 0 counts as no disk as well as kNoDisk; this path leaves it at 0.
    if (h != platform::kNoDisk && h != 0) {
      LiveWorkers::UseHandle(record, platform::kNoDisk);
      platform::Disks().Close(h);
      record->hDevice = 0;
    }
    CBusinessLogic::SendRunResult(record, CBusinessLogic::kNoMemory);
  }
  LiveWorkers::Ended(record);
  return 0;
}

bool StartDeviceWorker(PortRecord* record) {
  SetPortRunning(*record, true);
  LiveWorkers::Started(record);
  ThreadManager manager(DeviceWorkerThread, record);
  if (manager.Start()) return true;
  LiveWorkers::Ended(record);
  CBusinessLogic::SendRunResult(record, CBusinessLogic::kNoMemory);
  return false;
}

bool StopDeviceWorker(PortRecord* record) {
  if (!LiveWorkers::IsAlive(record)) return false;
  SetPortRunning(*record, false);
  LiveWorkers::CloseHandle(record);
  return true;
}

bool IsPortRunning(const PortRecord& record) {
  // const_cast only builds the atomic_ref; load does not write.
  return std::atomic_ref<uint8_t>(const_cast<uint8_t&>(record.running)).load() != 0;
}

void SetPortRunning(PortRecord& record, bool running) {
  std::atomic_ref<uint8_t>(record.running).store(running ? 1 : 0);
}
