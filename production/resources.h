#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// Named byte blobs the program carries with it (the password tool, boot files
// built into the program), found by type and numeric id. The program registers
// its blobs once at start; lookups may come from any worker thread.
class CResources {
 public:
  // The program's own blobs (what a null module stands for).
  static CResources& Program();

  // Registers or replaces the blob of (type, id). Types compare without case.
  void Register(const char* type, uint32_t id, const uint8_t* data, size_t size);
  void Remove(const char* type, uint32_t id);

  // Copies the blob of (type, id) into out; false when there is none.
  bool Find(const char* type, uint32_t id, std::vector<uint8_t>& out) const;

 private:
  static std::string Key(const char* type);

  mutable std::mutex lock_;
  std::map<std::pair<std::string, uint32_t>, std::vector<uint8_t>> blobs_;
};
