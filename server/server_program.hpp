#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "server/hardware_server.hpp"
#include "server/served_instrument.hpp"
#include "server/update_options.hpp"

namespace CLI {
class App;
}

namespace zyl::server {

// What the command line asked of the server, before the unit is chosen.
struct ServerCommandLine {
  HardwareServerOptions server;
  std::string serial_path;       // the module's serial port; empty: none named
  std::optional<std::string> unit_name;
  UpdateCommandLine updates;
};

// A simulated unit a launcher can serve instead of a module on a serial
// port: its own options, and the unit itself, made once the command line is
// read. The chassis program has none, so it can only serve a real module.
struct SimulatedUnitSource {
  std::function<void(CLI::App& app)> add_options;
  // Makes the unit and fills in what a simulated unit brings to the server
  // (its own requests, its updaters).
  std::function<std::shared_ptr<ServedInstrument>(ServerCommandLine& command_line)> make;
};

// The chassis server program: reads the command line, serves until SIGINT or
// SIGTERM, and returns the exit status. Without `simulated` the module on
// --serial is the only unit it serves, and --serial is required; with it, no
// --serial serves the simulated unit.
int run_server_program(int argc, char** argv, const std::string& program_name,
                       const SimulatedUnitSource* simulated = nullptr);

}  // namespace zyl::server
