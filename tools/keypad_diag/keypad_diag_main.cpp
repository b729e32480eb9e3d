/*
 * Installs handlers that do nothing but raise an atomic flag on SIGINT or SIGTERM, then runs the
 * diagnostic with a pointer to that flag and returns its status.
 */
#include <csignal>

#include "tools/keypad_diag/keypad_diag.hpp"

namespace {
std::atomic<bool> stop_requested{false};
extern "C" void request_stop(int) { stop_requested = true; }
}  // namespace

int main(int argc, char** argv) {
  struct sigaction action {};
  action.sa_handler = request_stop;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  zyl::frontpanel::KeypadDiagEnvironment env;
  env.stop = &stop_requested;
  return zyl::frontpanel::run_keypad_diag(argc, argv, std::move(env));
}
