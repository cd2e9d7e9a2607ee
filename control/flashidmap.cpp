/*
 * Builds the lookup from each FLASH_ID text in the flash database to its section, and holds one
 * process-wide published copy. Build fills a fresh map from the file and logs lower-case ids.
 * Publish swaps a map in under a mutex, and Current hands out a shared pointer to it. A reader
 * therefore keeps the map it got even after a later Publish replaces it. Find is an exact text
 * match, so case matters.
 */
#include "control/flashidmap.h"

#include <cstring>
#include <mutex>
#include <vector>

#include "device/inifile.h"
#include "platform/debuglog.h"

namespace {

std::mutex g_mutex;
std::shared_ptr<const FlashIdMap> g_current;

bool HasLowerCase(const char* text) {
  for (; *text; ++text)
    if (*text >= 'a' && *text <= 'z') return true;
  return false;
}

}  // namespace

std::shared_ptr<const FlashIdMap> FlashIdMap::Build(const char* databasePath) {
  auto map = std::make_shared<FlashIdMap>();
  map->databasePath_ = databasePath ? databasePath : "";
  CIniFile database;
  if (!database.SetPath(databasePath)) return map;
  std::vector<char> names(kSectionListBytes, 0);
  // A file that lists no sections stops here, and the map only records the path.
  if (database.GetSectionNames(names.data(), kSectionListBytes) == 0) return map;
  // Walks the NUL-separated section names until the empty name that ends the list.
  for (const char* name = names.data(); *name; name += std::strlen(name) + 1) {
    char id[kIdChars + 1] = {};
    database.GetString(name, "FLASH_ID", "", id, sizeof id);
    // Lookups use upper-case hex: such an id is kept as stored but never matches.
    if (HasLowerCase(id))
      platform::DebugPrintf("Flash database: FLASH_ID %s of [%s] is not upper case\n", id, name);
    map->entries_[id] = name;
  }
  return map;
}

void FlashIdMap::Publish(std::shared_ptr<const FlashIdMap> map) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_current = std::move(map);
}

std::shared_ptr<const FlashIdMap> FlashIdMap::Current() {
  std::lock_guard<std::mutex> lock(g_mutex);
  // Current never returns null: before any Publish it installs an empty map once, under the same
  // lock.
  if (!g_current) g_current = std::make_shared<FlashIdMap>();
  return g_current;
}

const std::string* FlashIdMap::Find(const std::string& idText) const {
  const auto it = entries_.find(idText);
  return it == entries_.end() ? nullptr : &it->second;
}
