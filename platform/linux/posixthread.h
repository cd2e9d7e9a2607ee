#pragma once
#include "platform/thread.h"

namespace platform::lnx {

// Threads on pthreads: the stack size is set on creation, and the thread
// waits at a gate until it is resumed.
ThreadMaker& PosixThreads();

// setpriority of the calling thread only (Linux schedules threads apart).
void SetCurrentNice(int nice);

}  // namespace platform::lnx
