#pragma once

// The parts of an in-process hardware server over the simulated unit, for
// tests: a quiet logger, the unit on a given clock with the options of a
// server on a free loopback port without discovery, and a client's request
// answered in one word.
#include <spdlog/sinks/null_sink.h>

#include <memory>
#include <string>

#include "instrument/clock.hpp"
#include "link/json_line.hpp"
#include "link/network_client.hpp"
#include "server/hardware_server.hpp"
#include "sim/link/simulated_unit.hpp"

namespace zyl::sim::testing {

inline std::shared_ptr<spdlog::logger> quiet_logger() {
  return std::make_shared<spdlog::logger>("quiet", std::make_shared<spdlog::sinks::null_sink_mt>());
}

struct SimulatedServerParts {
  std::shared_ptr<spdlog::logger> logger;
  SimulatedUnit unit;
  server::HardwareServerOptions options;  // change them before the server is built
};

inline SimulatedServerParts simulated_server_parts(std::shared_ptr<instrument::Clock> clock) {
  SimulatedServerParts parts;
  parts.logger = quiet_logger();
  SimulatedUnitOptions unit_options;
  unit_options.clock = clock;
  unit_options.logger = parts.logger;
  parts.unit = make_simulated_unit(unit_options);
  parts.options.port = 0;
  parts.options.discovery = false;
  parts.options.logger = parts.logger;
  parts.options.clock = std::move(clock);
  return parts;
}

// Why the request failed (the reply's error, or the link's), or "ok".
inline std::string answer(link::ZYLNetworkClient& client, const std::string& type,
                          const link::Json& payload = link::Json::object()) {
  try {
    client.request(type, payload, 30.0);
    return "ok";
  } catch (const std::exception& error) {
    return error.what();
  }
}

inline link::Json command(const std::string& name, const link::Json& params = link::Json::object()) {
  return link::Json{{"name", name}, {"params", params}};
}

}  // namespace zyl::sim::testing
