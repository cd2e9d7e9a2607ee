/*
 * Routes notices to the receiver held in an atomic pointer, or to debug output when none is set;
 * NoticeRecorder keeps every posted text under a mutex.
 */
#include "platform/notices.h"

#include <atomic>

#include "platform/debuglog.h"

namespace platform {

namespace {

std::atomic<Notices*> current{nullptr};

}  // namespace

void SetNotices(Notices* notices) { current.store(notices); }

void PostNotice(const std::string& text) {
  if (Notices* n = current.load()) {
    n->Post(text);
    return;
  }
  DebugPrintf("%s\n", text.c_str());
}

void NoticeRecorder::Post(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  texts_.push_back(text);
}

std::vector<std::string> NoticeRecorder::Texts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Returns a copy taken under the lock.
  return texts_;
}

}  // namespace platform
