/*
 * Keeps one process-wide, mutex-guarded map of byte blobs keyed by upper-cased type and id; each
 * lookup hands back a copy.
 */
#include "production/resources.h"

CResources& CResources::Program() {
  static CResources program;
  return program;
}

std::string CResources::Key(const char* type) {
  std::string key = type ? type : "";
  for (char& ch : key) {
    // ASCII letters only, so "rcdata" and "RcData" share a key.
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  return key;
}

void CResources::Register(const char* type, uint32_t id, const uint8_t* data, size_t size) {
  std::vector<uint8_t> bytes;
  // A null or zero-size blob is still registered, and Find then succeeds with an empty vector.
  if (data && size) bytes.assign(data, data + size);
  std::lock_guard<std::mutex> hold(lock_);
  blobs_[{Key(type), id}] = std::move(bytes);
}

void CResources::Remove(const char* type, uint32_t id) {
  std::lock_guard<std::mutex> hold(lock_);
  blobs_.erase({Key(type), id});
}

bool CResources::Find(const char* type, uint32_t id, std::vector<uint8_t>& out) const {
  if (!type) return false;
  std::lock_guard<std::mutex> hold(lock_);
  auto it = blobs_.find({Key(type), id});
  if (it == blobs_.end()) return false;
  out = it->second;
  return true;
}
