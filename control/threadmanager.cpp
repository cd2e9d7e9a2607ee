/*
 * Creates the thread through the platform's thread factory and registers it with the task manager
 * when both exist; Start resumes it.
 */
#include "control/threadmanager.h"

#include "control/taskmanager.h"

ThreadManager::ThreadManager(platform::Thread::Routine routine, void* context)
    : thread_(platform::Threads().Create(routine, context)) {
  CTaskManager& tasks = CTaskManager::Instance();
  if (thread_ && tasks.IsRunning()) tasks.AddThread(thread_);
}

ThreadManager::~ThreadManager() = default;

bool ThreadManager::Start() { return thread_ && thread_->Resume(); }
