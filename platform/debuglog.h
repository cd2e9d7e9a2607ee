#pragma once
#include <functional>
#include <string>

namespace platform {

// Diagnostic lines for whoever debugs a run: to stderr.
void DebugOutput(const char* text);
void DebugPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Tests may catch the lines; an empty function restores stderr.
void SetDebugSink(std::function<void(const std::string&)> sink);

}  // namespace platform
