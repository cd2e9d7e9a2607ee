/*
 * Asks a record's watcher whether its run was stopped, and sleeps a run's waits in slices of at
 * most 100 ms, checking before each slice; a record without a watcher just sleeps the whole time
 * and reports true.
 */
#include "device/runhandlewatcher.h"

#include <algorithm>

#include "device/portrecord.h"
#include "platform/clock.h"

namespace {

// How long a stopped run may still sit in a wait.
constexpr uint32_t kStopCheckMs = 100;

}  // namespace

bool RunStopped(const PortRecord* record) {
  return record && record->handleWatcher && record->handleWatcher->Stopped(record);
}

bool RunWait(const PortRecord* record, uint32_t ms) {
  if (!record || !record->handleWatcher) {
    platform::SleepMs(ms);
    return true;
  }
  for (uint32_t left = ms; left > 0;) {
    if (RunStopped(record)) return false;
    const uint32_t step = std::min(left, kStopCheckMs);
    platform::SleepMs(step);
    left -= step;
  }
  return !RunStopped(record);
}
