/*
 * Checks on the system clock that a sleep moves monotonic time at least as far as asked and that a
 * negative wait returns promptly.
 */
#include <gtest/gtest.h>

#include "instrument/clock.hpp"

namespace zyl::instrument {

TEST(SystemClock, SleepAdvancesMonotonicTimeAndIgnoresNegativeWaits) {
  auto clock = system_clock();
  const double before = clock->monotonic();
  clock->sleep(0.01);
  const double slept = clock->monotonic() - before;
  EXPECT_GE(slept, 0.01);
  const double again = clock->monotonic();
  clock->sleep(-5.0);
  EXPECT_LT(clock->monotonic() - again, 1.0);
}

}  // namespace zyl::instrument
