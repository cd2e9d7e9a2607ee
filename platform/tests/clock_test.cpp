/*
 * Checks that platform::SleepMs goes through the clock a test installs, scaled by the wait scale,
 * and that SetClock(nullptr) stops using that clock.
 */
#include "platform/clock.h"

#include <gtest/gtest.h>

namespace {

class RecordingClock : public platform::Clock {
 public:
  uint32_t now = 1000;
  uint32_t slept = 0;
  uint32_t TickMs() override { return now; }
  void SleepMs(uint32_t ms) override { slept += ms; now += ms; }
};

TEST(Clock, WaitScaleStretchesOrRemovesFixedWaits) {
  RecordingClock clock;
  platform::SetClock(&clock);
  // Traced: 550 ms at scale 0.5 sleeps 275; 200 ms at 0.001 comes to 0.2 and sleeps 0; a negative
  // scale sleeps nothing.
  struct Case { double scale; uint32_t asked; uint32_t slept; } cases[] = {
      {1.0, 2000, 2000}, {0.0, 2000, 0}, {0.5, 550, 275}, {0.001, 200, 0}, {-3.0, 100, 0}};
  for (const auto& c : cases) {
    clock.slept = 0;
    platform::SetWaitScale(c.scale);
    platform::SleepMs(c.asked);
    EXPECT_EQ(clock.slept, c.slept) << "scale " << c.scale;
  }
  EXPECT_EQ(platform::TickMs(), clock.now);
  platform::SetWaitScale(1.0);
  platform::SetClock(nullptr);
  EXPECT_NE(&platform::TheClock(), &clock);
}

}  // namespace
