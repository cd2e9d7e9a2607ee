/*
 * Holds the process-wide clock, a replaceable Clock defaulting to the steady system clock, and the
 * wait scale that the free SleepMs applies before delegating to it.
 */
#include "platform/clock.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

namespace platform {
namespace {

class SteadyClock : public Clock {
 public:
  uint32_t TickMs() override {
    using namespace std::chrono;
    // Truncation to 32 bits wraps about every 49.7 days.
    return static_cast<uint32_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
  }
  void SleepMs(uint32_t ms) override {
    if (ms) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
};

SteadyClock g_steady;
std::atomic<Clock*> g_clock{&g_steady};
std::atomic<double> g_scale{1.0};

}  // namespace

Clock& TheClock() { return *g_clock.load(); }
void SetClock(Clock* clock) { g_clock.store(clock ? clock : &g_steady); }

void SetWaitScale(double scale) { g_scale.store(scale < 0 ? 0.0 : scale); }
double WaitScale() { return g_scale.load(); }

uint32_t TickMs() { return TheClock().TickMs(); }

void SleepMs(uint32_t ms) {
  // Rounding decides whether a scaled wait happens at all: 200 ms at scale 0.001 is 0.2 and sleeps
  // not at all.
  const double scaled = std::round(ms * WaitScale());
  if (scaled >= 1.0) TheClock().SleepMs(static_cast<uint32_t>(scaled));
}

}  // namespace platform
