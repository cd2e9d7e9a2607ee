/*
 * Sends debug text to an installed sink, or to stderr when none is set, with one mutex serializing
 * output and sink changes.
 */
#include "platform/debuglog.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace platform {
namespace {
std::mutex g_mutex;
std::function<void(const std::string&)> g_sink;
}  // namespace

void DebugOutput(const char* text) {
  if (!text) return;
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_sink) {
    // The sink runs with the mutex held, so it must not call DebugOutput or SetDebugSink itself.
    g_sink(text);
    return;
  }
  std::fputs(text, stderr);
  std::fflush(stderr);
}

void DebugPrintf(const char* format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  // Output past 1023 characters is truncated.
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  DebugOutput(line);
}

void SetDebugSink(std::function<void(const std::string&)> sink) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_sink = std::move(sink);
}

}  // namespace platform
