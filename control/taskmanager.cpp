/*
 * Owns the threads the program starts and joins each once it has ended. The constructor starts a
 * low-priority reaper. The reaper sleeps kReapPeriodMs at a time, or until stop is asked, and then
 * calls ReapFinished. ReapFinished moves ended threads out of the list under the lock and joins
 * them after releasing it. The destructor clears running_, wakes and joins the reaper, and then
 * joins every thread still held, whether it ended or not.
 */
#include "control/taskmanager.h"

#include <chrono>
#include <utility>

CTaskManager& CTaskManager::Instance() {
  static CTaskManager instance;
  return instance;
}

CTaskManager::CTaskManager() {
  reaper_ = platform::Threads().Create(&CTaskManager::ReaperProc, this);
  if (reaper_) reaper_->Resume();
}

CTaskManager::~CTaskManager() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // running_ is written under the lock, so the reaper's wait predicate cannot miss the change
    // between its check and its sleep.
    running_ = false;
  }
  stopAsked_.notify_all();
  if (reaper_) reaper_->Join();
  std::list<CHandle> left;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The list is taken out under the lock and joined outside it, so a join that waits never holds
    // the mutex.
    left.swap(handles_);
  }
  for (CHandle& h : left) h.thread->Join();
}

bool CTaskManager::IsRunning() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_;
}

void CTaskManager::AddThread(std::shared_ptr<platform::Thread> thread) {
  if (!thread) return;
  std::lock_guard<std::mutex> lock(mutex_);
  handles_.push_back(CHandle{std::move(thread)});
}

void CTaskManager::ReapFinished() {
  std::list<CHandle> ended;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = handles_.begin(); it != handles_.end();) {
      // next is taken before splice moves the node into ended; advancing it afterwards would walk
      // the ended list.
      auto next = std::next(it);
      if (it->thread->Finished()) ended.splice(ended.end(), handles_, it);
      it = next;
    }
  }
  // Their routines have returned: the joins are short, and outside the lock.
  for (CHandle& h : ended) h.thread->Join();
}

size_t CTaskManager::ThreadCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return handles_.size();
}

uint32_t CTaskManager::ReaperProc(void* self) {
  auto* manager = static_cast<CTaskManager*>(self);
  platform::SetCurrentThreadLowPriority(true);
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(manager->mutex_);
      manager->stopAsked_.wait_for(lock, std::chrono::milliseconds(kReapPeriodMs),
                                   [manager] { return !manager->running_; });
      if (!manager->running_) break;
    }
    manager->ReapFinished();
  }
  platform::SetCurrentThreadLowPriority(false);
  return 0;
}
