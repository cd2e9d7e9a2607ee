#pragma once
#include <memory>

#include "platform/thread.h"

// Starts one thread: made suspended and handed to the task manager, which
// keeps it until it has ended, then let run by Start. The manager object may
// go right after Start; the thread does not depend on it.
class ThreadManager {
 public:
  ThreadManager(platform::Thread::Routine routine, void* context);
  virtual ~ThreadManager();

  // Lets the thread run. false when it could not be made (or ran already).
  bool Start();

 private:
  std::shared_ptr<platform::Thread> thread_;
};
