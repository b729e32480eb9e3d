// The Windows laptop: its network settings are the system's own, never the
// window's, and the chassis' helper is not there.
#include <stdexcept>

#include "gui/network/network_config.hpp"

namespace zyl::gui {

bool network_configuration_supported() { return false; }

ProgramResult run_program(const std::vector<std::string>& argv, double /*timeout_seconds*/) {
  throw std::runtime_error("Running '" + (argv.empty() ? std::string() : argv.front()) +
                           "' is available only on the ZYL touchscreen");
}

}  // namespace zyl::gui
