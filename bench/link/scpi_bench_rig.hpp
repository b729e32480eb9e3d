#pragma once

// What the SCPI and VXI-11 benchmarks share: a raw SCPI client, quiet
// loggers, and the server driving the simulated unit through the real serial
// path (termios port on a pseudo-terminal) at the unit's command spacing.
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <stdexcept>
#include <string>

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

}  // namespace zyl::bench
