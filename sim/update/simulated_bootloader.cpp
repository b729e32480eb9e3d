#include "sim/update/simulated_bootloader.hpp"

#include <utility>

namespace zyl::sim {

// Placeholder until the bootloader model lands: it stays silent.
SimulatedBootloader::SimulatedBootloader(std::shared_ptr<instrument::Clock> clock)
    : clock_(std::move(clock)) {}
SimulatedBootloader::~SimulatedBootloader() = default;

void SimulatedBootloader::receive(std::string_view, int) {}

std::string SimulatedBootloader::take_output() { return std::exchange(output_, {}); }

bool SimulatedBootloader::booted() const { return booted_; }

}  // namespace zyl::sim
