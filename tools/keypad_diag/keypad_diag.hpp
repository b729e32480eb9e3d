#pragma once

#include <atomic>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "frontpanel/pigpio_connection.hpp"
#include "instrument/clock.hpp"

namespace zyl::frontpanel {

// What the diagnostic needs from the world; every field has a default.
struct KeypadDiagEnvironment {
  std::ostream* out = nullptr;  // standard output when unset
  std::ostream* err = nullptr;  // standard error when unset
  // Set from outside (interrupt and termination signals) to end the run.
  const std::atomic<bool>* stop = nullptr;
  // Unset: the daemon named by PIGPIO_ADDR / PIGPIO_PORT, else the local one.
  PigpioConnector connector;
  // Unset: "{ZYL_PIGPIO_PIPE_DIR or /dev}/pigpio{handle}".
  std::function<std::string(int handle)> notify_pipe_path;
  std::shared_ptr<instrument::Clock> clock;  // system clock when unset
};

// The keypad diagnostic tool: parses the command line and runs the passive
// listener or, with --active, the production driver. Returns the exit status.
int run_keypad_diag(int argc, const char* const* argv, KeypadDiagEnvironment env = {});

// An integer as the command line accepts it: decimal, or with a 0x, 0o or 0b
// prefix. None for anything else (negative numbers included).
std::optional<long> parse_prefixed_integer(std::string_view text);

}  // namespace zyl::frontpanel
