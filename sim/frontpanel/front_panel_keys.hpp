#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "sim/frontpanel/fake_tca8418.hpp"

namespace zyl::sim {

// Presses front-panel keys by name on a simulated keypad chip: a named key
// is one press and release in the event FIFO, "Knob CW" and "Knob CCW" move
// the knob's two phases one quadrature step. Thread-safe.
class SimulatedFrontPanel {
 public:
  explicit SimulatedFrontPanel(std::shared_ptr<FakeTca8418> chip) : chip_(std::move(chip)) {}

  // False for a name the panel does not have.
  bool press(const std::string& name);
  FakeTca8418& chip() const { return *chip_; }

 private:
  std::shared_ptr<FakeTca8418> chip_;
  std::mutex mutex_;
  int knob_state_ = 3;  // both phases high at rest, as the chip starts
};

}  // namespace zyl::sim
