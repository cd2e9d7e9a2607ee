#include "control/threadmanager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "control/taskmanager.h"

namespace {

// A routine's context: counts its runs and, when held, waits for Release.
struct Job {
  std::atomic<int> runs{0};
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false;

  void Release() {
    std::lock_guard<std::mutex> lock(mutex);
    held = false;
    changed.notify_all();
  }
  static uint32_t Routine(void* context) {
    auto* job = static_cast<Job*>(context);
    std::unique_lock<std::mutex> lock(job->mutex);
    job->changed.wait(lock, [job] { return !job->held; });
    job->runs.fetch_add(1);
    return 0;
  }
};

// Waits for a condition the threads bring about; false after 10 s.
template <typename Pred>
bool Eventually(Pred pred) {
  for (int i = 0; i < 1000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

CTaskManager& Tasks() { return CTaskManager::Instance(); }

TEST(ThreadManager, RegistersTheThreadBeforeItRunsAndItIsReapedOnceEnded) {
  Tasks().ReapFinished();
  const size_t before = Tasks().ThreadCount();
  Job job;
  {
    ThreadManager manager(&Job::Routine, &job);
    EXPECT_EQ(Tasks().ThreadCount(), before + 1) << "held while still suspended";
    EXPECT_EQ(job.runs.load(), 0);
    EXPECT_TRUE(manager.Start());
    EXPECT_FALSE(manager.Start());
  }
  ASSERT_TRUE(Eventually([&] { return job.runs.load() == 1; }));
  ASSERT_TRUE(Eventually([&] {
    Tasks().ReapFinished();
    return Tasks().ThreadCount() == before;
  }));
}

TEST(ThreadManager, TheManagerMayGoWhileItsThreadRuns) {
  Tasks().ReapFinished();
  const size_t before = Tasks().ThreadCount();
  Job job;
  job.held = true;
  {
    ThreadManager manager(&Job::Routine, &job);
    ASSERT_TRUE(manager.Start());
  }
  Tasks().ReapFinished();
  EXPECT_EQ(Tasks().ThreadCount(), before + 1) << "a running thread is not reaped";
  job.Release();
  ASSERT_TRUE(Eventually([&] { return job.runs.load() == 1; }));
  // The reaper collects it by itself, every half second.
  EXPECT_TRUE(Eventually([&] { return Tasks().ThreadCount() == before; }));
}

TEST(ThreadManager, AThreadThatCannotBeMadeDoesNotStartAndIsNotHeld) {
  Tasks();  // the manager and its reaper exist before the refusing maker
  struct Refusing : platform::ThreadMaker {
    std::unique_ptr<platform::Thread> Create(platform::Thread::Routine, void*, size_t) override {
      return nullptr;
    }
  } refusing;
  Tasks().ReapFinished();
  const size_t before = Tasks().ThreadCount();
  platform::SetThreads(&refusing);
  Job job;
  {
    ThreadManager manager(&Job::Routine, &job);
    EXPECT_FALSE(manager.Start());
  }
  platform::SetThreads(nullptr);
  EXPECT_EQ(Tasks().ThreadCount(), before);
  EXPECT_EQ(job.runs.load(), 0);
}

// A manager that goes stops its reaper and joins what it still holds: an
// ended thread, a thread that ends meanwhile, and one never resumed, which
// ends without running.
TEST(TaskManager, GoingJoinsTheReaperAndEveryThreadItHolds) {
  Job ended, running, suspended;
  running.held = true;
  auto manager = std::make_unique<CTaskManager>();
  EXPECT_TRUE(manager->IsRunning());
  std::shared_ptr<platform::Thread> threads[] = {
      platform::Threads().Create(&Job::Routine, &ended),
      platform::Threads().Create(&Job::Routine, &running),
      platform::Threads().Create(&Job::Routine, &suspended)};
  for (auto& t : threads) {
    ASSERT_NE(t, nullptr);
    manager->AddThread(t);
  }
  threads[0]->Resume();
  threads[1]->Resume();
  ASSERT_TRUE(Eventually([&] { return threads[0]->Finished(); }));
  for (auto& t : threads) t.reset();  // the manager's are the last references
  EXPECT_EQ(manager->ThreadCount(), 3u);
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    running.Release();
  });
  manager.reset();
  release.join();
  EXPECT_EQ(ended.runs.load(), 1);
  EXPECT_EQ(running.runs.load(), 1);
  EXPECT_EQ(suspended.runs.load(), 0);
}

}  // namespace
