#include "platform/systeminfo.h"

#include <cstdlib>
#include <cstring>

namespace platform {

uint32_t SystemInfo::DefaultLanguageId() {
  const char* lang = std::getenv("LANG");
  return lang && std::strncmp(lang, "zh", 2) == 0 ? 2052 : 1033;
}

}  // namespace platform
