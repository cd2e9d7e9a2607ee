/*
 * Tests the platform thread layer through Threads(), which hands out the current maker. A thread
 * starts suspended, runs its routine with the given context once it is resumed, and keeps the
 * routine's return value as its exit code after Join. SetThreads swaps in another maker, and
 * nullptr brings back the default. g_runs counts routine runs across all tests, so each test that
 * reads it resets it first.
 */
#include "platform/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <limits>
#include <thread>

namespace {

std::atomic<int> g_runs{0};

uint32_t Count(void* context) {
  g_runs.fetch_add(1);
  // The context pointer comes back as the exit code, which proves it reached the routine: 42 in,
  // 42 out.
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(context));
}

// Uses three quarters of the 16 MB stack, twice the usual 8 MB of a thread.
uint32_t DeepStack(void*) {
  // volatile keeps the compiler from dropping or shrinking the 12 MB array, so the stack really is
  // used.
  volatile char big[12u << 20];
  std::memset(const_cast<char*>(big), 0x5A, sizeof big);
  // The result is 7 only if the whole array was written without overflowing the stack.
  return big[sizeof big - 1] == 0x5A ? 7 : 0;
}

TEST(Thread, RunsOnlyOnceResumedAndReportsItsExitCode) {
  g_runs = 0;
  auto t = platform::Threads().Create(Count, reinterpret_cast<void*>(uintptr_t{42}));
  ASSERT_NE(t, nullptr);
  // The pause gives a thread that started too early time to run before the count is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(g_runs.load(), 0) << "created suspended";
  EXPECT_FALSE(t->Finished());
  EXPECT_TRUE(t->Resume());
  EXPECT_FALSE(t->Resume()) << "resumed once only";
  t->Join();
  EXPECT_TRUE(t->Finished());
  EXPECT_EQ(t->ExitCode(), 42u);
  EXPECT_EQ(g_runs.load(), 1);
  t->Join();  // joining again is harmless
  EXPECT_FALSE(t->Resume());
}

TEST(Thread, NeverResumedEndsWithoutRunning) {
  g_runs = 0;
  {
    auto joined = platform::Threads().Create(Count, nullptr);
    ASSERT_NE(joined, nullptr);
    joined->Join();
    EXPECT_TRUE(joined->Finished());
    EXPECT_FALSE(joined->Resume());
    auto dropped = platform::Threads().Create(Count, nullptr);
    ASSERT_NE(dropped, nullptr);
  }  // dropped here, still suspended
  // Neither routine ran: Join, or dropping the handle, ends a never-resumed thread without calling
  // its routine.
  EXPECT_EQ(g_runs.load(), 0);
}

TEST(Thread, GetsSixteenMegabytesOfStack) {
  auto t = platform::Threads().Create(DeepStack, nullptr);
  ASSERT_NE(t, nullptr);
  t->Resume();
  t->Join();
  EXPECT_EQ(t->ExitCode(), 7u);
}

TEST(Thread, AThreadTheSystemCannotMakeIsNull) {
  // The third argument asks for a stack size the system cannot provide, so no thread is made.
  EXPECT_EQ(platform::Threads().Create(Count, nullptr, std::numeric_limits<size_t>::max() / 2),
            nullptr);
  EXPECT_EQ(platform::Threads().Create(nullptr, nullptr), nullptr);
}

TEST(Thread, AFakeMakerTakesThePlaceOfPosixThreads) {
  struct Refusing : platform::ThreadMaker {
    std::unique_ptr<platform::Thread> Create(platform::Thread::Routine, void*, size_t) override {
      ++asked;
      return nullptr;
    }
    int asked = 0;
  } refusing;
  platform::SetThreads(&refusing);
  EXPECT_EQ(platform::Threads().Create(Count, nullptr), nullptr);
  // Restoring the default happens before the checks, so a failed expectation cannot leave the fake
  // maker in place for later tests.
  platform::SetThreads(nullptr);
  EXPECT_EQ(refusing.asked, 1);
  auto t = platform::Threads().Create(Count, nullptr);
  EXPECT_NE(t, nullptr);
}

TEST(Thread, LowPriorityIsHarmlessWhereverItRuns) {
  auto t = platform::Threads().Create(
      [](void*) -> uint32_t {
        platform::SetCurrentThreadLowPriority(true);
        platform::SetCurrentThreadLowPriority(false);
        return 3;
      },
      nullptr);
  ASSERT_NE(t, nullptr);
  t->Resume();
  t->Join();
  EXPECT_EQ(t->ExitCode(), 3u);
}

}  // namespace
