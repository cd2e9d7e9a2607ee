#pragma once
#include <cstdint>

constexpr uint32_t kLangChinese = 2052;  // 0x0804
constexpr uint32_t kLangEnglish = 1033;  // 0x0409

// The program's string table in Chinese and English. Chinese for language 2052,
// English for every other language.
class StringTable {
 public:
  // The text of id, "" for an id without text in that language.
  static const char* Get(uint32_t id, uint32_t langId);
};
