#pragma once
#include <mutex>
#include <string>
#include <vector>

namespace platform {

// Findings a worker has for the operator (the debugging scans' mismatch
// messages). A worker thread opens no window: it posts the text and goes on;
// the window may show what arrives, the bench and tests record it.
class Notices {
 public:
  virtual ~Notices() = default;
  virtual void Post(const std::string& text) = 0;
};

// The current receiver; nullptr restores the default (debugger output).
void SetNotices(Notices* notices);
void PostNotice(const std::string& text);

// Keeps every notice posted, from any thread.
class NoticeRecorder : public Notices {
 public:
  void Post(const std::string& text) override;
  std::vector<std::string> Texts() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> texts_;
};

// Installs a receiver for the life of the object and restores the default.
class ScopedNotices {
 public:
  explicit ScopedNotices(Notices& notices) { SetNotices(&notices); }
  ~ScopedNotices() { SetNotices(nullptr); }
  ScopedNotices(const ScopedNotices&) = delete;
  ScopedNotices& operator=(const ScopedNotices&) = delete;
};

}  // namespace platform
