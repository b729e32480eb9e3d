#pragma once

// What the SCPI and VXI-11 benchmarks share: a raw SCPI client, quiet
// loggers, and the server driving the simulated unit through the real serial
// path (termios port on a pseudo-terminal) at the unit's command spacing.
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/figure.hpp"
#include "instrument/constants.hpp"
#include "instrument/posix_serial_port.hpp"
#include "instrument/zyl7000_controller.hpp"
#include "instrument/zyl_connection.hpp"
#include "link/socket.hpp"
#include "server/controller_instrument.hpp"
#include "server/hardware_server.hpp"
#include "server/scpi_listener.hpp"
#include "sim/instrument/pty_server.hpp"
#include "sim/instrument/simulated_instrument.hpp"

namespace zyl::bench {

// One SCPI connection, spoken by hand.
class ScpiClient {
 public:
  explicit ScpiClient(int port)
      : stream_(link::TcpStream::connect("127.0.0.1", static_cast<std::uint16_t>(port), 5.0)),
        reader_(*stream_, 64 * 1024) {}
  std::string ask(const std::string& line) {
    stream_->send_all(line + "\n");
    auto answer = reader_.read_line();
    if (!answer) throw std::runtime_error("SCPI connection closed");
    return *answer;
  }

 private:
  std::unique_ptr<link::TcpStream> stream_;
  link::LineReader reader_;
};

inline std::shared_ptr<spdlog::logger> quiet() {
  return std::make_shared<spdlog::logger>("quiet", std::make_shared<spdlog::sinks::null_sink_mt>());
}

inline server::HardwareServerOptions server_options(const std::shared_ptr<spdlog::logger>& logger,
                                                    std::shared_ptr<instrument::Clock> clock = nullptr) {
  server::HardwareServerOptions options;
  options.port = 0;
  options.discovery = false;
  options.logger = logger;
  options.clock = std::move(clock);
  return options;
}

inline server::ScpiListenerOptions scpi_options(const std::shared_ptr<spdlog::logger>& logger) {
  server::ScpiListenerOptions options;
  options.port = 0;
  options.logger = logger;
  return options;
}

// The server and its SCPI port over the simulated unit on a pseudo-terminal,
// running until destroyed. Fronts of its own that a benchmark adds are
// stopped before it.
class PacedServer {
 public:
  explicit PacedServer(const std::shared_ptr<spdlog::logger>& logger)
      : unit_(std::make_shared<sim::SimulatedInstrument>(instrument::system_clock())),
        pty_(unit_),
        served_(std::make_shared<server::ControllerInstrument>(
            std::make_shared<instrument::ZYL7000Controller>(
                std::make_shared<instrument::ZYLConnection>(false, logger, instrument::posix_port_opener()), logger),
            pty_.path())),
        server_(served_, server_options(logger)),
        listener_(server_, scpi_options(logger)) {
    server_.start();
    listener_.start();
  }
  ~PacedServer() {
    listener_.stop();
    server_.stop();
    served_->close();
    pty_.stop();
  }
  PacedServer(const PacedServer&) = delete;
  PacedServer& operator=(const PacedServer&) = delete;

  sim::SimulatedInstrument& unit() { return *unit_; }
  server::ZYLHardwareServer& server() { return server_; }
  int scpi_port() const { return listener_.port(); }

 private:
  std::shared_ptr<sim::SimulatedInstrument> unit_;
  sim::PtyServer pty_;
  std::shared_ptr<server::ControllerInstrument> served_;
  server::ZYLHardwareServer server_;
  server::ScpiListener listener_;
};

// Paced round trips: each takes its serial commands x the unit's command
// spacing at the least, and is judged as a ratio to that floor.
struct PacedRuns {
  std::vector<double> seconds;  // each round trip's
  std::vector<double> ratios;   // each one's to its own floor
  std::size_t commands = 0;     // serial commands of the last one
};

// Runs `round_trip(run)` `runs` times on the unit behind the server; it
// checks its own answer and throws when it is wrong.
template <class RoundTrip>
PacedRuns time_paced(sim::SimulatedInstrument& unit, int runs, RoundTrip round_trip) {
  using Clock = std::chrono::steady_clock;
  PacedRuns paced;
  for (int run = 0; run < runs; ++run) {
    const std::size_t before = unit.received_count();
    const auto started = Clock::now();
    round_trip(run);
    const double took = std::chrono::duration<double>(Clock::now() - started).count();
    paced.commands = unit.received_count() - before;
    if (paced.commands == 0) throw std::runtime_error("a paced round trip reached no serial command");
    paced.seconds.push_back(took);
    paced.ratios.push_back(took / (static_cast<double>(paced.commands) * instrument::COMMAND_DELAY_SECONDS));
  }
  std::sort(paced.seconds.begin(), paced.seconds.end());
  std::sort(paced.ratios.begin(), paced.ratios.end());
  return paced;
}

// Prints the runs under `title` and reports `{name}_vs_floor` (the median
// ratio, against `goal`) and `{name}_median`; true when the goal was met.
inline bool report_paced(const std::string& title, const std::string& name, const PacedRuns& paced, double goal) {
  const double floor = static_cast<double>(paced.commands) * instrument::COMMAND_DELAY_SECONDS;
  const double median_seconds = paced.seconds[paced.seconds.size() / 2];
  const double median = paced.ratios[paced.ratios.size() / 2];
  std::printf("%s, %zu runs\n", title.c_str(), paced.seconds.size());
  std::printf("  serial commands per round trip   %zu\n", paced.commands);
  std::printf("  floor (spacing)                  %.1f ms\n", floor * 1e3);
  std::printf("  min / median / max               %.1f / %.1f / %.1f ms\n", paced.seconds.front() * 1e3,
              median_seconds * 1e3, paced.seconds.back() * 1e3);
  std::printf("  ratio to floor (median)          %.3fx (goal <= %.2fx): %s\n", median, goal,
              median <= goal ? "met" : "NOT met");
  report({name + "_vs_floor", median, "x", "command-spacing floor", Goal::at_most(goal), Noise::absolute(0.01)});
  report({name + "_median", median_seconds * 1e3, "ms", "", std::nullopt, Noise::percent(2)});
  return median <= goal;
}

}  // namespace zyl::bench
