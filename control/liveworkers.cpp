#include "control/liveworkers.h"

#include <map>
#include <mutex>

#include "device/runhandlewatcher.h"

namespace {

struct Entry {
  int alive = 0;  // a wrapper may start the next worker before the last one's Ended
  platform::DiskHandle handle = platform::kNoDisk;
  bool closeAsked = false;
};

std::mutex g_mutex;
std::map<const PortRecord*, Entry> g_entries;

class Watcher : public RunHandleWatcher {
 public:
  void UseHandle(const PortRecord* record, platform::DiskHandle h) override {
    LiveWorkers::UseHandle(record, h);
  }
  bool Stopped(const PortRecord* record) override {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_entries.find(record);
    return it != g_entries.end() && it->second.closeAsked;
  }
};
Watcher g_watcher;

}  // namespace

void LiveWorkers::Started(PortRecord* record) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    Entry& e = g_entries[record];
    if (e.alive++ == 0) {
      e.handle = platform::kNoDisk;
      e.closeAsked = false;
    }
  }
  // Set before the worker's thread exists and never changed after: a worker
  // of the record that is still ending reads it meanwhile.
  if (record->handleWatcher != &g_watcher) record->handleWatcher = &g_watcher;
}

void LiveWorkers::Ended(const PortRecord* record) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_entries.find(record);
  if (it == g_entries.end()) return;
  if (--it->second.alive <= 0) g_entries.erase(it);
}

bool LiveWorkers::IsAlive(const PortRecord* record) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_entries.count(record) != 0;
}

// The platform's close runs outside the lock: it may wait for a command in flight.

void LiveWorkers::UseHandle(const PortRecord* record, platform::DiskHandle h) {
  bool close = false;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_entries.find(record);
    if (it == g_entries.end()) return;
    it->second.handle = h;
    close = it->second.closeAsked && h != platform::kNoDisk;
  }
  if (close) platform::Disks().Close(h);
}

bool LiveWorkers::CloseHandle(const PortRecord* record) {
  platform::DiskHandle h = platform::kNoDisk;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_entries.find(record);
    if (it == g_entries.end()) return false;
    it->second.closeAsked = true;
    h = it->second.handle;
  }
  if (h != platform::kNoDisk) platform::Disks().Close(h);
  return true;
}
