#include "sim/link/simulated_reboot.hpp"

namespace zyl::sim {

namespace {

// The port may still be held for a moment after the unit came back.
constexpr int MAX_LISTEN_ATTEMPTS = 50;
constexpr double LISTEN_RETRY_SECONDS = 0.1;

}  // namespace

server::RebootHook simulated_reboot() {
  return [](server::ZYLHardwareServer& server, double seconds, const std::function<void()>& while_away) {
    const auto& logger = server.logger();
    auto& clock = *server.clock();
    logger->info("Simulated reboot: away for {} s", seconds);
    server.pause_serving();
    clock.sleep(seconds);
    if (while_away) while_away();
    for (int attempt = 1;; ++attempt) {
      try {
        if (!server.resume_serving()) return;  // the server stopped meanwhile
        break;
      } catch (const std::exception& error) {
        if (attempt >= MAX_LISTEN_ATTEMPTS) {
          logger->error("Cannot serve again after the simulated reboot: {}", error.what());
          return;
        }
      }
      clock.sleep(LISTEN_RETRY_SECONDS);
    }
    logger->info("Back from the simulated reboot on {}:{}", server.options().host, server.port());
  };
}

}  // namespace zyl::sim
