// Running the network tools on Linux: the chassis' ip tool and its helper.
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "gui/network/network_config.hpp"
#include "instrument/program.hpp"

namespace zyl::gui {
namespace {

// The tools are small: an overrun one gets a short polite end, then SIGKILL.
constexpr double TOOL_KILL_GRACE_SECONDS = 1.0;

std::string format_seconds(double seconds) {
  std::ostringstream out;
  out << seconds;
  return out.str();
}

}  // namespace

bool network_configuration_supported() { return true; }

ProgramResult run_program(const std::vector<std::string>& argv, double timeout_seconds) {
  if (argv.empty()) throw std::runtime_error("no program given");
  const instrument::ProgramRun run =
      instrument::run_program(argv, {timeout_seconds, TOOL_KILL_GRACE_SECONDS, /*separate_errors=*/true});
  if (!run.started) {
    if (run.spawn_error == 0) throw std::runtime_error(run.output);
    throw std::runtime_error("[Errno " + std::to_string(run.spawn_error) + "] " + std::strerror(run.spawn_error) +
                             ": '" + argv[0] + "'");
  }
  if (run.timed_out) {
    throw ProgramTimedOut("Command '" + argv[0] + "' timed out after " + format_seconds(timeout_seconds) +
                          " seconds");
  }
  ProgramResult result;
  result.exit_status = run.status >= 0 ? run.status : 128 + run.signal;
  result.out = run.output;
  result.err = run.errors;
  return result;
}

}  // namespace zyl::gui
