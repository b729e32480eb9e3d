#pragma once

#include <memory>
#include <string>
#include <vector>

#include "instrument/zyl7000_controller.hpp"
#include "server/hardware_server.hpp"

namespace CLI {
class App;
}

namespace zyl::server {

// The server's update settings on its command line.
struct UpdateCommandLine {
  std::vector<std::string> installer;  // program and its arguments; the package path is appended
  double installer_timeout_seconds = 1800.0;
  std::string status_file;
  std::string staging_directory;
};

void add_update_options(CLI::App& app, UpdateCommandLine& options);

// Fills the server's update options: the program named as updater (none:
// software updates are refused), and for firmware the module's own serial
// port, when `controller` (on `serial_path`) is given.
void apply_update_options(const UpdateCommandLine& options, HardwareServerOptions& server,
                          const std::shared_ptr<instrument::ZYL7000Controller>& controller,
                          const std::string& serial_path);

}  // namespace zyl::server
