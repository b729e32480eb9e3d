// The SCPI port's cost, in two parts.
//
// Paced: "FREQ x;FREQ?" round trips over a TCP socket to the server, whose
// controller drives the simulated unit through the real serial path (termios
// port on a pseudo-terminal) at the unit's command spacing. Every serial
// command waits 35 ms after the previous exchange, so a round trip can never
// take less than its serial commands x 35 ms; the goal is to stay within 5 %
// of that floor, i.e. the SCPI front adds next to nothing to what the unit
// itself costs.
//
// Unpaced: the same server over the simulated unit on a fake clock, so the
// figures are the socket, parser, session and server handler alone.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/figure.hpp"
#include "bench/link/scpi_bench_rig.hpp"
#include "instrument/constants.hpp"
#include "sim/fake_clock.hpp"
#include "sim/link/simulated_unit.hpp"

namespace {

using namespace zyl;
using bench::quiet;
using bench::ScpiClient;
using bench::scpi_options;
using bench::server_options;
using Clock = std::chrono::steady_clock;

// Upper limit for the median of measured time over floor: with a floor of 140 ms, the median round
// trip may take up to 147 ms.
constexpr double GOAL_RATIO = 1.05;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Returns true when the goal was met.
bool paced() {
  constexpr int RUNS = 16;
  auto paced_server = std::make_unique<bench::PacedServer>(quiet());
  auto& unit = paced_server->unit();
  ScpiClient client(paced_server->scpi_port());
  client.ask("FREQ 999999999;FREQ?");  // warm-up
  const auto runs = bench::time_paced(unit, RUNS, [&](int run) {
    const std::string hz = std::to_string(1'000'000'000 + 1'000 * run);
    const std::string answer = client.ask("FREQ " + hz + ";FREQ?");
    if (answer != hz) throw std::runtime_error("FREQ? answered " + answer + " for " + hz);
  });
  paced_server.reset();
  return bench::report_paced("Paced: \"FREQ x;FREQ?\" over TCP, unit on a pseudo-terminal at its command spacing",
                             "scpi.round_trip", runs, GOAL_RATIO);
}

void unpaced() {
  constexpr int QUERIES = 3000;
  constexpr int WRITES = 1000;
  const auto logger = quiet();
  auto clock = std::make_shared<sim::FakeClock>();
  sim::SimulatedUnitOptions unit_options;
  unit_options.clock = clock;
  unit_options.logger = logger;
  auto unit = sim::make_simulated_unit(unit_options);
  server::ZYLHardwareServer server(unit.served, server_options(logger, clock));
  server.start();
  server::ScpiListener listener(server, scpi_options(logger));
  listener.start();
  ScpiClient client(listener.port());
  client.ask("*OPC?");

  auto started = Clock::now();
  for (int i = 0; i < QUERIES; ++i) client.ask("FREQ?");
  const double query_seconds = seconds_since(started);
  started = Clock::now();
  for (int i = 0; i < WRITES; ++i) client.ask("FREQ " + std::to_string(1'000'000'000 + i) + ";FREQ?");
  const double write_seconds = seconds_since(started);
  listener.stop();
  server.stop();

  std::printf("Unpaced: the same server over the simulated unit on a fake clock (no serial pacing)\n");
  std::printf("  \"FREQ?\"                         %.0f queries/s (%.1f us each)\n", QUERIES / query_seconds,
              query_seconds / QUERIES * 1e6);
  std::printf("  \"FREQ x;FREQ?\" (4 unit commands) %.0f round trips/s (%.1f us each)\n", WRITES / write_seconds,
              write_seconds / WRITES * 1e6);
  zyl::bench::report({"scpi.unpaced_queries_per_s", QUERIES / query_seconds, "1/s", "", std::nullopt,
                      zyl::bench::Noise::percent(40)});
  zyl::bench::report({"scpi.unpaced_round_trips_per_s", WRITES / write_seconds, "1/s", "", std::nullopt,
                      zyl::bench::Noise::percent(40)});
}

}  // namespace

int main() {
  ::setenv("ZYL_LOOPBACK_ONLY", "1", 1);
  // The result is kept until the end, so the unpaced figures are printed even when the paced goal
  // is missed.
  const bool met = paced();
  unpaced();
  return met ? 0 : 1;
}
