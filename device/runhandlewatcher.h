#pragma once
#include "platform/rawdisks.h"

struct PortRecord;

// Told of every device handle a production run takes up for its port record
// after the run began, and of its giving one up (kNoDisk). The disk stage
// closes and opens the disk again around a folder copy; whoever may have to
// stop the run (the window's Stop, a removal) must know the handle it uses
// now, and the worker alone writes the record's hDevice. Production control
// puts its live-worker registry into the record; a record without a watcher
// tells nobody.
class RunHandleWatcher {
 public:
  virtual ~RunHandleWatcher() = default;
  virtual void UseHandle(const PortRecord* record, platform::DiskHandle h) = 0;
};
