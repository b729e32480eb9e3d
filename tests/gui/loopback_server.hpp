#pragma once

#include <memory>

#include "server/hardware_server.hpp"
#include "sim/link/simulated_unit.hpp"

namespace zyl::gui::testing {

// A hardware server for the simulated unit on a free loopback port, with no
// discovery replies, already serving.
inline std::unique_ptr<server::ZYLHardwareServer> start_loopback_server(const sim::SimulatedUnit& unit) {
  server::HardwareServerOptions options;
  options.port = 0;
  options.discovery = false;
  auto server = std::make_unique<server::ZYLHardwareServer>(unit.served, options);
  server->start();
  return server;
}

}  // namespace zyl::gui::testing
