/*
 * Implements the platform thread interface on pthreads. Each PosixThread starts with the requested
 * stack and blocks in Main at a gate; Resume opens it to run the routine. Join, which the
 * destructor also runs, drops a never-resumed thread so it exits without running and then joins it
 * once. Atomics publish the result.
 */
#include "platform/linux/posixthread.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace platform::lnx {
namespace {

class PosixThread : public Thread {
 public:
  PosixThread(Routine routine, void* context) : routine_(routine), context_(context) {}
  ~PosixThread() override { Join(); }

  // pthread_create with the given stack; false when the system refuses.
  bool Launch(size_t stackBytes) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    bool ok = pthread_attr_setstacksize(&attr, stackBytes) == 0 &&
              pthread_create(&thread_, &attr, &PosixThread::Main, this) == 0;
    pthread_attr_destroy(&attr);
    launched_ = ok;
    return ok;
  }

  bool Resume() override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (gate_ != Gate::kClosed) return false;
    gate_ = Gate::kRun;
    opened_.notify_all();
    return true;
  }

  bool Finished() const override { return finished_.load(std::memory_order_acquire); }
  uint32_t ExitCode() const override { return exitCode_.load(std::memory_order_acquire); }

  void Join() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Only a closed gate is dropped; a resumed thread keeps running and is waited for below.
      if (gate_ == Gate::kClosed) gate_ = Gate::kDrop;
      opened_.notify_all();
    }
    // A second mutex lets concurrent Join calls join at most once. Joining under mutex_ would
    // deadlock, because Main must take mutex_ to leave the gate.
    std::lock_guard<std::mutex> lock(joinMutex_);
    if (!launched_ || joined_) return;
    pthread_join(thread_, nullptr);
    joined_ = true;
  }

 private:
  enum class Gate { kClosed, kRun, kDrop };

  static void* Main(void* self) {
    auto* t = static_cast<PosixThread*>(self);
    bool run = false;
    {
      std::unique_lock<std::mutex> lock(t->mutex_);
      t->opened_.wait(lock, [t] { return t->gate_ != Gate::kClosed; });
      // kDrop ends the thread without calling the routine, so ExitCode stays 0.
      run = t->gate_ == Gate::kRun;
    }
    if (run) t->exitCode_.store(t->routine_(t->context_), std::memory_order_release);
    // finished_ is released after exitCode_, so a caller that sees Finished true also reads the
    // final ExitCode.
    t->finished_.store(true, std::memory_order_release);
    return nullptr;
  }

  Routine routine_;
  void* context_;
  pthread_t thread_{};
  bool launched_ = false;
  std::mutex mutex_;
  std::condition_variable opened_;
  Gate gate_ = Gate::kClosed;
  std::atomic<bool> finished_{false};
  std::atomic<uint32_t> exitCode_{0};
  std::mutex joinMutex_;
  bool joined_ = false;
};

class PosixThreadMaker : public ThreadMaker {
 public:
  std::unique_ptr<Thread> Create(Thread::Routine routine, void* context,
                                 size_t stackBytes) override {
    if (!routine) return nullptr;
    auto t = std::make_unique<PosixThread>(routine, context);
    if (!t->Launch(stackBytes)) return nullptr;
    return t;
  }
};

}  // namespace

ThreadMaker& PosixThreads() {
  static PosixThreadMaker maker;
  return maker;
}

void SetCurrentNice(int nice) {
  // On Linux, PRIO_PROCESS with a thread id sets that one thread; gettid is reached through
  // syscall.
  setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), nice);
}

}  // namespace platform::lnx
