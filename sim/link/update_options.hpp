#pragma once

#include <memory>
#include <string>
#include <vector>

#include "instrument/zyl7000_controller.hpp"
#include "sim/link/hardware_server.hpp"

namespace CLI {
class App;
}

namespace zyl::sim {

struct SimulatedUnit;

// The server's update settings on its command line.
struct UpdateCommandLine {
  std::vector<std::string> installer;  // program and its arguments; the package path is appended
  double installer_timeout_seconds = 1800.0;
  std::string status_file;
  std::string staging_directory;
  // The simulated unit's updater: how long the unit stays away, and a
  // failure to report instead of installing.
  double simulated_reboot_seconds = 4.0;
  std::string simulated_failure;
};

void add_update_options(CLI::App& app, UpdateCommandLine& options);

// Fills the server's update options: over the simulated unit (`unit` given)
// its bootloader and, unless a program is named, the simulated updater; over
// a real instrument (`controller` on `serial_path`) the real serial port, and
// only the program named as updater.
void apply_update_options(const UpdateCommandLine& options, HardwareServerOptions& server, const SimulatedUnit* unit,
                          const std::shared_ptr<instrument::ZYL7000Controller>& controller,
                          const std::string& serial_path);

}  // namespace zyl::sim
