#include "platform/systeminfo.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace platform {

uint32_t SystemInfo::DefaultLanguageId() {
  // The messages' language is the first of these that is set and not empty,
  // as for every program of the system.
  const char* lang = nullptr;
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    lang = std::getenv(name);
    if (lang && *lang) break;
  }
  return lang && std::strncmp(lang, "zh", 2) == 0 ? 2052 : 1033;
}

}  // namespace platform
