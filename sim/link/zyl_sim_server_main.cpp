// zyl-sim-server: a hardware server for one unit on this machine, over the
// simulated synthesizer (default) or a real serial port (--serial).
#include <malloc.h>
#include <pthread.h>
#include <signal.h>

#include <CLI/CLI.hpp>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>

#include "instrument/logging.hpp"
#include "instrument/zyl_connection.hpp"
#include "sim/link/controller_instrument.hpp"
#include "sim/link/hardware_server.hpp"
#include "sim/link/scpi_listener.hpp"
#include "sim/link/simulated_unit.hpp"
#include "sim/link/update_options.hpp"

int main(int argc, char** argv) {
  using namespace zyl;
#ifdef __GLIBC__
  // Every connection brings two short-lived threads, and glibc gives each new
  // thread an arena of its own, up to eight per core, that keeps its freed
  // memory resident: under bursts of connections the server's memory grew
  // for many minutes. The work is paced by the serial line and the network,
  // so two arenas are plenty; set before any thread starts.
  mallopt(M_ARENA_MAX, 2);
#endif
  CLI::App app{"Hardware server for one ZYL-7000 unit: the simulated synthesizer, or a real one with --serial"};
  sim::HardwareServerOptions server_options;
  sim::SimulatedUnitOptions unit_options;
  std::string serial_path;
  std::string reference = "none";
  std::string log_level = "info";
  bool verbose_scpi = false;
  bool no_discovery = false;
  app.add_option("--listen,--host", server_options.host, "Address to listen on (0.0.0.0: every interface)")
      ->capture_default_str();
  std::vector<std::string> allowed;
  app.add_option("--allow", allowed,
                 "Network allowed to connect and discover the unit, a.b.c.d/n (repeatable; loopback always is; "
                 "none given: every address)")
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            try {
              sim::Ipv4Network::parse(text);
              return {};
            } catch (const std::exception& error) {
              return error.what();
            }
          },
          "NETWORK"));
  app.add_option("--max-connections", server_options.connection_limits.max_connections,
                 "Connections served at once (some always kept for the unit's own screen on 127.0.0.1)")
      ->capture_default_str()
      ->check(CLI::Range(1, 1000));
  app.add_option("--max-connections-per-address", server_options.connection_limits.max_per_peer,
                 "Connections served at once from one address other than 127.0.0.1")
      ->capture_default_str()
      ->check(CLI::Range(1, 1000));
  app.add_option("--port", server_options.port, "TCP (and discovery UDP) port; 0 picks a free one")
      ->capture_default_str()
      ->check(CLI::Range(0, 65535));
  std::string scpi_port = "0";
  app.add_option("--scpi-port", scpi_port,
                 "SCPI over a raw TCP socket on this port, beside the JSON port (0: off; any: a free port)")
      ->capture_default_str()
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            if (text == "any") return {};
            try {
              std::size_t used = 0;
              const int port = std::stoi(text, &used);
              if (used == text.size() && port >= 0 && port <= 65535) return {};
            } catch (const std::exception&) {
            }
            return "a port number 0-65535, or any";
          },
          "PORT"));
  app.add_option("--model", unit_options.model, "Simulated model")
      ->capture_default_str()
      ->check(CLI::IsMember({"ZYL-7220", "ZYL-7420"}));
  app.add_option("--serial-number", unit_options.serial_number, "Serial number of the simulated unit");
  std::optional<std::string> unit_name;
  app.add_option("--unit-name", unit_name,
                 "The simulated module's name (default \"" + sim::SimulatedSettings{}.unit_name +
                     "\"); with --serial, the name shown while the module reports none");
  app.add_option("--temperature", unit_options.temperature_c, "Simulated internal temperature, degrees Celsius")
      ->capture_default_str();
  app.add_option("--supply-voltage", unit_options.supply_voltage_v, "Simulated supply voltage, volts")
      ->capture_default_str();
  app.add_option("--reference-inputs", reference, "Signals on the external reference inputs")
      ->capture_default_str()
      ->check(CLI::IsMember({"none", "10", "100", "both"}));
  bool no_spur_mode = false;
  app.add_flag("--no-spur-mode", no_spur_mode,
               "Simulate firmware without spur mode (it rejects SPURMODE and SPURMODE?)");
  app.add_option("--serial", serial_path, "Serve a real instrument on this serial port instead of the simulator");
  // Before the option captures it, so --help shows the default in force.
  server_options.state_poll_seconds = 2.0;
  app.add_option("--poll", server_options.state_poll_seconds, "Re-read the instrument every so many seconds (0: never)")
      ->capture_default_str();
  app.add_flag("--no-discovery", no_discovery, "Do not answer UDP discovery queries");
  app.add_option("--log-level", log_level, "trace, debug, info, warn, error")->capture_default_str();
  app.add_flag("--verbose-scpi", verbose_scpi, "Log every instrument command");
  sim::UpdateCommandLine update_options;
  sim::add_update_options(app, update_options);
  CLI11_PARSE(app, argc, argv);
  if (unit_name) {
    // The module answers with its own name, which clients are shown.
    unit_options.unit_name = unit_name;
    server_options.unit_name = *unit_name;
  }
  server_options.discovery = !no_discovery;
  for (const auto& text : allowed) server_options.allowed_networks.push_back(sim::Ipv4Network::parse(text));
  auto& limits = server_options.connection_limits;
  limits.reserved_for_unit = std::min(limits.reserved_for_unit, limits.max_connections / 4);

  spdlog::set_level(spdlog::level::from_str(log_level));
  instrument::hardware_logger()->set_level(verbose_scpi ? spdlog::level::info : spdlog::level::warn);
  unit_options.features.spur_mode = !no_spur_mode;
  if (reference == "10") unit_options.reference_inputs = sim::ExternalReference::TEN_MHZ;
  if (reference == "100") unit_options.reference_inputs = sim::ExternalReference::HUNDRED_MHZ;
  if (reference == "both") unit_options.reference_inputs = sim::ExternalReference::BOTH;

  // Signals are taken by this thread alone (sigwait), so every thread made
  // from here on inherits the blocked mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  std::shared_ptr<sim::ServedInstrument> served;
  sim::SimulatedUnit unit;
  if (serial_path.empty()) {
    unit = sim::make_simulated_unit(unit_options);
    served = unit.served;
    // Only the simulated unit can be triggered or heated from outside.
    server_options.extra_requests = sim::simulator_requests(unit.instrument);
    sim::apply_update_options(update_options, server_options, &unit, nullptr, serial_path);
  } else {
    auto connection = std::make_shared<instrument::ZYLConnection>();
    auto controller = std::make_shared<instrument::ZYL7000Controller>(connection);
    served = std::make_shared<sim::ControllerInstrument>(controller, serial_path);
    sim::apply_update_options(update_options, server_options, nullptr, controller, serial_path);
  }

  sim::ZYLHardwareServer server(served, server_options);
  try {
    server.start();
  } catch (const std::exception& error) {
    std::cerr << "zyl-sim-server: " << error.what() << "\n";
    return 1;
  }
  std::printf("zyl-sim-server listening on %s:%d\n", server_options.host.c_str(), server.port());
  std::unique_ptr<sim::ScpiListener> scpi;
  if (scpi_port != "0") {
    sim::ScpiListenerOptions scpi_options;
    scpi_options.host = server_options.host;
    scpi_options.port = scpi_port == "any" ? 0 : std::stoi(scpi_port);
    scpi_options.logger = server_options.logger;
    scpi = std::make_unique<sim::ScpiListener>(server, scpi_options);
    try {
      scpi->start();
    } catch (const std::exception& error) {
      std::cerr << "zyl-sim-server: SCPI port: " << error.what() << "\n";
      server.stop();
      return 1;
    }
    std::printf("zyl-sim-server SCPI on %s:%d\n", server_options.host.c_str(), scpi->port());
  }
  std::fflush(stdout);

  int received = 0;
  sigwait(&signals, &received);
  spdlog::get("zyl_sim_server")->info("Signal {} received, shutting down", received);
  // SCPI connections are sessions of the server: they end first.
  if (scpi) scpi->stop();
  server.stop();
  served->close();
  return 0;
}
