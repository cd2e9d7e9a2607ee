#pragma once
#include <cstdint>

namespace platform {

class SystemInfo {
 public:
  // The user's default UI language: 2052 (Chinese) when LANG starts with "zh",
  // else 1033 (English).
  static uint32_t DefaultLanguageId();
};

}  // namespace platform
