#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

namespace platform {

// A thread of the program. It is created suspended: its routine starts only
// when the thread is resumed, so that whoever creates it can register it
// first. A thread that is never resumed never runs its routine; joining it
// (or dropping it) lets it end without running.
class Thread {
 public:
  using Routine = uint32_t (*)(void* context);
  // The stack every thread of the program gets.
  static constexpr size_t kStackBytes = size_t{16} << 20;

  virtual ~Thread() = default;
  // Lets the routine run. false when the thread was resumed or joined before.
  virtual bool Resume() = 0;
  // The routine has returned (a thread joined without being resumed counts too).
  virtual bool Finished() const = 0;
  // What the routine returned; 0 before it has.
  virtual uint32_t ExitCode() const = 0;
  // Waits for the thread to end; a suspended thread ends without running.
  virtual void Join() = 0;
};

// Makes threads. The process-wide maker is POSIX threads; tests may put a fake
// in its place.
class ThreadMaker {
 public:
  virtual ~ThreadMaker() = default;
  // A new suspended thread with stackBytes of stack that will run
  // routine(context); nullptr when the system cannot make one.
  virtual std::unique_ptr<Thread> Create(Thread::Routine routine, void* context,
                                         size_t stackBytes = Thread::kStackBytes) = 0;
};

ThreadMaker& Threads();
void SetThreads(ThreadMaker* maker);  // nullptr restores POSIX threads

// The calling thread's scheduling priority: low for background housekeeping,
// else normal. Where the system refuses, the priority stays as it is.
void SetCurrentThreadLowPriority(bool low);

}  // namespace platform
