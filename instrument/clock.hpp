#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace zyl::instrument {

// Everything that waits (command spacing, settle and lock waits, bootloader
// silence, keypad polling, reconnect delays) asks this service for the time
// and for its sleeps, so tests can run on a fake clock.
class Clock {
 public:
  virtual ~Clock() = default;
  // Seconds on a monotonic clock; only differences are meaningful.
  virtual double monotonic() = 0;
  virtual void sleep(double seconds) = 0;
};

class SystemClock final : public Clock {
 public:
  double monotonic() override {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
  }
  void sleep(double seconds) override {
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }
};

inline std::shared_ptr<Clock> system_clock() {
  static auto clock = std::make_shared<SystemClock>();
  return clock;
}

}  // namespace zyl::instrument
