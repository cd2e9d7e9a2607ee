#pragma once
#include "device/portrecord.h"
#include "platform/rawdisks.h"

// Which port records a production worker is alive on, and the device handle
// each of those workers uses.
//
// The worker thread wrapper owns the entries: it calls Started on the window
// thread before the thread can run and Ended from the thread after the
// production has returned (also when it failed). A worker publishes the
// handle it opened for its run with UseHandle, so that the window can make
// its next device command fail (Stop, the disk removed) without reading
// hDevice, which the worker writes. Started also makes the registry the
// record's handle watcher, so that the handles the production itself opens
// again during the run (the disk stage's folder copies, the shell's copy) are
// published too, and the run learns that it was stopped (its waits end).
//
// Detection treats a record with a live worker as taken, whatever its
// running and occupied flags say: a stopped or removed disk's worker may
// still be ending and write its result into the record.
class LiveWorkers {
 public:
  static void Started(PortRecord* record);
  static void Ended(const PortRecord* record);
  static bool IsAlive(const PortRecord* record);

  // The handle the record's worker uses from now on (kNoDisk once it closed
  // it). A handle given after the window asked to close it is closed at once.
  static void UseHandle(const PortRecord* record, platform::DiskHandle h);
  // Closes the handle of the record's live worker through the platform, so
  // that its next device command fails; the worker's own close later is
  // harmless. false when no worker is alive on the record.
  static bool CloseHandle(const PortRecord* record);
};
