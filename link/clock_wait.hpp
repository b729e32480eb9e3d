#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "instrument/clock.hpp"

namespace zyl::link {

// Longest real-time slice of a wait. Deadlines are measured on the injected
// clock, so a test on a fake clock moves a wait on by advancing the clock; the
// slice bounds how soon the waiter notices.
inline constexpr double WAIT_SLICE_SECONDS = 0.01;

// Waits on `cv` until `done()` holds or the clock reaches `deadline`.
// Returns done() at the end.
template <class Predicate>
bool wait_until_clock(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, instrument::Clock& clock,
                      double deadline, Predicate done) {
  while (!done()) {
    const double left = deadline - clock.monotonic();
    if (left <= 0) return done();
    cv.wait_for(lock, std::chrono::duration<double>(std::min(left, WAIT_SLICE_SECONDS)));
  }
  return true;
}

// Waits on `cv` until `done()` holds or `seconds` have passed on `clock`.
template <class Predicate>
bool wait_on_clock(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, instrument::Clock& clock,
                   double seconds, Predicate done) {
  return wait_until_clock(cv, lock, clock, clock.monotonic() + seconds, done);
}

}  // namespace zyl::link
