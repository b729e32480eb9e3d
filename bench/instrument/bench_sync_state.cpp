// A full state read over the real serial path (termios port on a
// pseudo-terminal served by the simulated unit), against the floor that the
// command spacing sets: every query waits 35 ms after the previous exchange,
// so the read can never take less than queries x 35 ms. What it takes beyond
// that is the overhead of the line, the port and the controller, and it must
// stay within 5 % of the floor.
#include <spdlog/logger.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "bench/figure.hpp"
#include "instrument/constants.hpp"
#include "instrument/posix_serial_port.hpp"
#include "instrument/zyl7000_controller.hpp"
#include "instrument/zyl_connection.hpp"
#include "sim/instrument/pty_server.hpp"
#include "sim/instrument/simulated_instrument.hpp"

int main() {
  using namespace zyl;
  constexpr int RUNS = 12;
  constexpr double BUDGET = 0.05;

  auto unit = std::make_shared<sim::SimulatedInstrument>(instrument::system_clock());
  sim::PtyServer server(unit);
  auto logger = std::make_shared<spdlog::logger>("bench");
  logger->set_level(spdlog::level::off);
  auto connection = std::make_shared<instrument::ZYLConnection>(false, logger, instrument::posix_port_opener());
  instrument::ZYL7000Controller controller(connection, logger);
  controller.connect(server.path());
  controller.synchronize_state();  // warm-up

  std::vector<double> seconds;
  std::size_t queries = 0;
  for (int run = 0; run < RUNS; ++run) {
    const std::size_t before = unit->received_count();
    const auto started = std::chrono::steady_clock::now();
    controller.synchronize_state();
    seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    queries = unit->received_count() - before;
  }
  controller.disconnect();

  const double floor = static_cast<double>(queries) * instrument::COMMAND_DELAY_SECONDS;
  std::sort(seconds.begin(), seconds.end());
  const double median = seconds[seconds.size() / 2];
  const double overhead = (median - floor) / floor;
  std::printf("bench_sync_state: full synchronize_state over a pseudo-terminal, %d runs\n", RUNS);
  std::printf("  queries per read       %zu\n", queries);
  std::printf("  floor (spacing)        %.1f ms\n", floor * 1e3);
  std::printf("  min / median / max     %.1f / %.1f / %.1f ms\n", seconds.front() * 1e3, median * 1e3,
              seconds.back() * 1e3);
  std::printf("  overhead over floor    %.2f ms per read, %.2f %% (budget %.0f %%)\n", (median - floor) * 1e3,
              overhead * 100.0, BUDGET * 100.0);
  std::printf("  per query beyond 35 ms %.3f ms\n", (median - floor) / static_cast<double>(queries) * 1e3);
  zyl::bench::report({"sync_state.median_vs_floor", median / floor, "x", "command-spacing floor",
                      zyl::bench::Goal::at_most(1.0 + BUDGET), zyl::bench::Noise::absolute(0.01)});
  zyl::bench::report({"sync_state.median", median * 1e3, "ms", "", std::nullopt, zyl::bench::Noise::percent(2)});
  if (overhead > BUDGET) {
    std::printf("  OVER BUDGET\n");
    return 1;
  }
  std::printf("  within budget\n");
  return 0;
}
