#pragma once

#include <memory>

#include "sim/link/hardware_server.hpp"
#include "sim/link/simulated_unit.hpp"

namespace zyl::gui::testing {

// A hardware server for the simulated unit on a free loopback port, with no
// discovery replies, already serving.
inline std::unique_ptr<sim::ZYLHardwareServer> start_loopback_server(const sim::SimulatedUnit& unit) {
  sim::HardwareServerOptions options;
  options.port = 0;
  options.discovery = false;
  auto server = std::make_unique<sim::ZYLHardwareServer>(unit.served, options);
  server->start();
  return server;
}

}  // namespace zyl::gui::testing
