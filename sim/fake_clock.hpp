#pragma once

#include <mutex>
#include <vector>

#include "instrument/clock.hpp"

namespace zyl::sim {

// A clock that only moves when told to: sleep() advances it at once, so code
// that waits seconds runs in microseconds. Records every sleep for checks.
class FakeClock final : public instrument::Clock {
 public:
  explicit FakeClock(double start = 1000.0) : now_(start) {}

  double monotonic() override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void sleep(double seconds) override {
    std::lock_guard lock(mutex_);
    sleeps_.push_back(seconds);
    if (seconds > 0) now_ += seconds;
  }
  void advance(double seconds) {
    std::lock_guard lock(mutex_);
    now_ += seconds;
  }
  std::vector<double> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }
  void clear_sleeps() {
    std::lock_guard lock(mutex_);
    sleeps_.clear();
  }

 private:
  mutable std::mutex mutex_;
  double now_;
  std::vector<double> sleeps_;
};

}  // namespace zyl::sim
