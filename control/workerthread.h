#pragma once
#include <cstdint>

#include "device/portrecord.h"

// The production worker of a port and what the window does with it.
//
// A record's running flag is written by the window (start, stop) and by the
// worker (start and end of its run) and read by both: go through
// IsPortRunning and SetPortRunning. Every other field the worker writes
// while it is alive (see LiveWorkers), hDevice above all, is the worker's:
// the window reads them when a port message tells it to, or once the worker
// has ended.

// The worker routine; context is the port record's address (never a copy).
// Builds a production-control object on the heap and runs one production on
// the record; when there is no memory for it the run ends with -1000.
uint32_t DeviceWorkerThread(void* context);

// Window thread: starts the worker of a placed disk's record. running is set,
// the worker is registered alive, its thread made suspended, handed to the
// task manager and resumed. false when no thread could be made: running is
// cleared and the slot gets the result -1000.
bool StartDeviceWorker(PortRecord* record);

// Window thread: stops the record's live worker. running is cleared and the
// worker's device handle closed through the platform, so that its next
// command fails and its run ends through its own failure path; the record's
// other fields stay the worker's. false (and nothing done) when no worker is
// alive on the record.
bool StopDeviceWorker(PortRecord* record);

bool IsPortRunning(const PortRecord& record);
void SetPortRunning(PortRecord& record, bool running);
