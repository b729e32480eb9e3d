#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <string>

#include "instrument/clock.hpp"
#include "sim/serial_device.hpp"

namespace zyl::sim {

// What can go wrong with one answer line on a bad serial line, each with its
// probability (at most one fault per line; the four together at most 1).
struct LineFaults {
  double lose = 0.0;     // the line never arrives
  double garble = 0.0;   // noise: a few bytes arrive as bytes outside ASCII
  double delay = 0.0;    // the line arrives delay_seconds late
  double precede = 0.0;  // a stray status line ("#...") arrives first
  double delay_seconds = 1.2;
  std::uint32_t seed = 1;  // the same seed, the same faults

  // Every fault with the same probability, `rate` in all.
  static LineFaults spread(double rate, std::uint32_t seed = 1) {
    LineFaults faults;
    faults.lose = faults.garble = faults.delay = faults.precede = rate / 4.0;
    faults.seed = seed;
    return faults;
  }
};

struct LineFaultCounts {
  std::size_t lines = 0;  // answer lines the device gave
  std::size_t lost = 0;
  std::size_t garbled = 0;
  std::size_t delayed = 0;
  std::size_t preceded = 0;
  std::size_t faults() const { return lost + garbled + delayed + preceded; }
};

// A serial line between the host and a device that loses, garbles, delays
// or precedes the device's answers, as a noisy cable or a busy module does.
// What the host sends reaches the device unchanged, so the device always
// holds what it was told; only what the host hears of it suffers. Put it
// between a PtyServer and the device it serves. Thread-safe.
class NoisyLine final : public SerialDevice {
 public:
  NoisyLine(std::shared_ptr<SerialDevice> device, std::shared_ptr<instrument::Clock> clock, LineFaults faults = {});

  void receive(std::string_view bytes, int baud_rate) override;
  std::string take_output() override;

  // New faults from now on (zero rates: a clean line); the random sequence
  // goes on.
  void set_faults(const LineFaults& faults);
  LineFaultCounts counts() const;

 private:
  struct Pending {
    double due = 0.0;
    std::string bytes;
  };
  void pass_line_locked(std::string line, double now);

  const std::shared_ptr<SerialDevice> device_;
  const std::shared_ptr<instrument::Clock> clock_;
  mutable std::mutex mutex_;
  LineFaults faults_;
  std::mt19937 random_;
  std::string partial_;          // device output up to its next line feed
  std::deque<Pending> pending_;  // lines on their way, in order
  LineFaultCounts counts_;
};

}  // namespace zyl::sim
