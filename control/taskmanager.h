#pragma once
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

#include "platform/thread.h"

// Keeps every thread the program starts until it has ended. A reaper thread
// of low priority collects the ended ones every 500 ms.
//
// The window thread adds threads while the reaper walks the list: one lock
// guards it. At exit the reaper is stopped and joined, then every thread
// still held is joined (one never resumed ends without running). A worker
// must therefore not be left waiting on a window that has gone.
class CTaskManager {
 public:
  static constexpr uint32_t kReapPeriodMs = 500;

  // The process-wide manager, made on first use.
  static CTaskManager& Instance();

  // Starts the reaper. A manager whose reaper cannot be made still keeps its
  // threads; they are collected when it goes.
  CTaskManager();
  virtual ~CTaskManager();
  CTaskManager(const CTaskManager&) = delete;
  CTaskManager& operator=(const CTaskManager&) = delete;

  // true from construction until the manager is going.
  bool IsRunning() const;
  void AddThread(std::shared_ptr<platform::Thread> thread);
  // Joins and lets go of every thread that has ended; running and suspended
  // threads stay.
  void ReapFinished();
  size_t ThreadCount() const;

 private:
  // One thread the manager holds.
  struct CHandle {
    std::shared_ptr<platform::Thread> thread;
  };

  static uint32_t ReaperProc(void* self);

  mutable std::mutex mutex_;
  std::condition_variable stopAsked_;
  bool running_ = true;
  std::list<CHandle> handles_;
  std::unique_ptr<platform::Thread> reaper_;
};
