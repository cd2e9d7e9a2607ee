#pragma once
#include <cstdint>

namespace platform {

class SystemInfo {
 public:
  // The user's default UI language: 2052 (Chinese) when the first of LC_ALL,
  // LC_MESSAGES and LANG that is set starts with "zh", else 1033 (English).
  static uint32_t DefaultLanguageId();
};

}  // namespace platform
