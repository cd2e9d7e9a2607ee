#pragma once
#include <cstdint>

namespace platform {

// Millisecond tick and sleep. The system has many fixed waits (2000 ms after a
// code download, 550 ms after a reset, polls of 200 ms); tests make them instant
// through the process-wide wait scale, the bench can stretch them.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual uint32_t TickMs() = 0;         // wraps like a 32-bit tick count
  virtual void SleepMs(uint32_t ms) = 0; // sleeps ms as given (no scale)
};

Clock& TheClock();
void SetClock(Clock* clock);  // nullptr restores the steady system clock

// Scale applied by SleepMs() below: 1.0 = real time, 0.0 = instant.
void SetWaitScale(double scale);
double WaitScale();

uint32_t TickMs();
void SleepMs(uint32_t ms);  // the system's fixed waits go through here (scaled)

}  // namespace platform
