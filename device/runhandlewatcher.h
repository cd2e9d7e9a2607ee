#pragma once
#include <cstdint>

#include "platform/rawdisks.h"

struct PortRecord;

// Told of every device handle a production run takes up for its port record
// after the run began, and of its giving one up (kNoDisk). The disk stage
// closes and opens the disk again around a folder copy, and the shell's copy
// opens the drive on a handle of its own; whoever may have to stop the run
// (the window's Stop, a removal) must know the handle it uses now, and the
// worker alone writes the record's hDevice. Production control puts its
// live-worker registry into the record; a record without a watcher tells
// nobody.
class RunHandleWatcher {
 public:
  virtual ~RunHandleWatcher() = default;
  virtual void UseHandle(const PortRecord* record, platform::DiskHandle h) = 0;
  // True once the run was asked to let go of its disk (Stop, the disk
  // removed): every handle it tells from then on is closed at once.
  virtual bool Stopped(const PortRecord* record) = 0;
};

// Whether the record's run was asked to stop; never for a record nobody
// watches.
bool RunStopped(const PortRecord* record);

// One of the run's fixed waits for its disk, given up once the run is
// stopped: a stopped run has nothing to wait for and ends at its next step.
// false when it was stopped before or during the wait.
bool RunWait(const PortRecord* record, uint32_t ms);
