/*
 * Keeps a swappable process-wide thread maker in an atomic pointer and falls back to the POSIX
 * maker whenever that pointer is null.
 */
#include "platform/thread.h"

#include <atomic>

#include "platform/linux/posixthread.h"

namespace platform {
namespace {
std::atomic<ThreadMaker*> g_maker{nullptr};
}  // namespace

ThreadMaker& Threads() {
  ThreadMaker* m = g_maker.load();
  return m ? *m : lnx::PosixThreads();
}

void SetThreads(ThreadMaker* maker) { g_maker.store(maker); }

// Low priority maps to nice 19 and normal maps to nice 0.
void SetCurrentThreadLowPriority(bool low) { lnx::SetCurrentNice(low ? 19 : 0); }

}  // namespace platform
