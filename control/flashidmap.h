#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

// The FLASH_ID map of the flash database: the FLASH_ID text of each section
// (as stored, at most 31 characters) -> the section's name. A later section
// with the same text replaces an earlier one; sections without the key all
// land under the empty text.
//
// The program builds one when it starts and again whenever the settings
// change, and publishes it; identification on any thread reads the published
// map, which never changes once built.
class FlashIdMap {
 public:
  static constexpr uint32_t kIdChars = 31;
  static constexpr uint32_t kSectionListBytes = 2097152;

  // Reads every section of the flash database working copy at databasePath.
  // A missing or empty file gives an empty map.
  static std::shared_ptr<const FlashIdMap> Build(const char* databasePath);

  // The process-wide map. Before the first Publish: an empty map that names no
  // database.
  static void Publish(std::shared_ptr<const FlashIdMap> map);
  static std::shared_ptr<const FlashIdMap> Current();

  // The section of a FLASH_ID text, or nullptr.
  const std::string* Find(const std::string& idText) const;
  size_t Size() const { return entries_.size(); }
  // The file the map was built from ("" for the empty map).
  const std::string& DatabasePath() const { return databasePath_; }

 private:
  std::map<std::string, std::string> entries_;
  std::string databasePath_;
};
