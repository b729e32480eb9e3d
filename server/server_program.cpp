/*
 * Runs a server process from command line to shutdown. Options are parsed straight into the
 * structures the server is built from, then an instrument is chosen, simulated or on a serial
 * port. The JSON server starts first, and the optional SCPI and VXI-11 fronts are built on it. The
 * main thread then sleeps until SIGINT or SIGTERM and takes everything down in reverse order. A
 * front that cannot start ends the whole program, after what already runs is stopped.
 */
#include "server/server_program.hpp"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>

#include <CLI/CLI.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdio>
#include <iostream>

#include "instrument/logging.hpp"
#include "instrument/zyl_connection.hpp"
#include "server/controller_instrument.hpp"
#include "server/peer_policy.hpp"
#include "server/scpi_listener.hpp"
#include "server/server_log.hpp"
#include "server/vxi11_front.hpp"

namespace zyl::server {

namespace {

// CLI11 takes an empty string as accepted and anything else as the error text. The parsed network
// is dropped here; the text is parsed again once all options are in.
CLI::Validator network_validator() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        try {
          Ipv4Network::parse(text);
          return {};
        } catch (const std::exception& error) {
          return error.what();
        }
      },
      "NETWORK");
}

// Accepts the word "any" or a whole number in range. Text that is no number, or too large for an
// int, makes std::stoi throw and falls through to the same message.
CLI::Validator scpi_port_validator() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        if (text == "any") return {};
        try {
          std::size_t used = 0;
          const int port = std::stoi(text, &used);
          // std::stoi stops at the first character that is no digit, so the length is compared
          // too: "5025x" uses 4 of 5 characters and is refused.
          if (used == text.size() && port >= 0 && port <= 65535) return {};
        } catch (const std::exception&) {
        }
        return "a port number 0-65535, or any";
      },
      "PORT");
}

}  // namespace

// Gives 0 after a shutdown by signal and 1 when a listener cannot start; help and bad options
// return CLI11's own exit code. A null `simulated` means there is no simulator to fall back on, so
// --serial becomes required.
int run_server_program(int argc, char** argv, const std::string& program_name, const SimulatedUnitSource* simulated) {
#ifdef __GLIBC__
  // Every connection brings two short-lived threads, and glibc gives each new
  // thread an arena of its own, up to eight per core, that keeps its freed
  // memory resident: under bursts of connections the server's memory grew
  // for many minutes. The work is paced by the serial line and the network,
  // so two arenas are plenty; set before any thread starts.
  mallopt(M_ARENA_MAX, 2);
#endif
  CLI::App app{simulated ? "Hardware server for one ZYL-7000 unit: the simulated synthesizer, or a real one with --serial"
                         : "The chassis server: serves the ZYL-7000 module on --serial to the window, zylctl and SCPI"};
  // The options below bind to these variables by reference, so they must live until parsing is
  // done. server_options is an alias into command_line, so a simulated unit's make() sees the same
  // settings.
  ServerCommandLine command_line;
  HardwareServerOptions& server_options = command_line.server;
  std::string log_level = "info";
  bool verbose_scpi = false;
  bool no_discovery = false;
  app.add_option("--listen,--host", server_options.host, "Address to listen on (0.0.0.0: every interface)")
      ->capture_default_str();
  std::vector<std::string> allowed;
  app.add_option("--allow", allowed,
                 "Network allowed to connect and discover the unit, a.b.c.d/n (repeatable; loopback always is; "
                 "none given: every address)")
      ->check(network_validator());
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
  // Kept as text because 0 already means off here; a free port therefore needs its own word,
  // "any".
  std::string scpi_port = "0";
  app.add_option("--scpi-port", scpi_port,
                 "SCPI over a raw TCP socket on this port, beside the JSON port (0: off; any: a free port)")
      ->capture_default_str()
      ->check(scpi_port_validator());
  bool vxi11 = false;
  Vxi11FrontOptions vxi11_options;
  app.add_flag("--vxi11", vxi11,
               "VXI-11 (TCPIP::host::INSTR) beside the other ports, announced to this machine's portmapper or, "
               "where none runs, answered on port 111 of the listen address");
  app.add_option("--vxi11-port", vxi11_options.core_port, "The VXI-11 core channel's port (0: any free one)")
      ->capture_default_str()
      ->check(CLI::Range(0, 65535));
  app.add_option("--vxi11-portmapper-port", vxi11_options.portmapper_port,
                 "Port of the portmapper that tells clients the core channel's port")
      ->capture_default_str()
      ->check(CLI::Range(0, 65535));
  auto* serial = app.add_option("--serial", command_line.serial_path,
                                simulated ? "Serve a real instrument on this serial port instead of the simulator"
                                          : "The module's serial port");
  if (!simulated) serial->required();
  app.add_option("--unit-name", command_line.unit_name,
                 simulated ? "The simulated module's name; with --serial, the name shown while the module reports none"
                           : "The name shown while the module reports none");
  // Before the option captures it, so --help shows the default in force.
  server_options.state_poll_seconds = 2.0;
  app.add_option("--poll", server_options.state_poll_seconds, "Re-read the instrument every so many seconds (0: never)")
      ->capture_default_str();
  app.add_flag("--no-discovery", no_discovery, "Do not answer UDP discovery queries");
  app.add_option("--log-level", log_level, "trace, debug, info, warn, error")->capture_default_str();
  app.add_flag("--verbose-scpi", verbose_scpi, "Log every instrument command");
  add_update_options(app, command_line.updates);
  // The launcher's own options have to be registered before the parse, or they would be refused as
  // unknown.
  if (simulated && simulated->add_options) simulated->add_options(app);
  // This macro returns from the function on --help or a parse error, so nothing below runs with
  // unchecked options.
  CLI11_PARSE(app, argc, argv);
  // Copied only when given, so that the default name in server_options survives otherwise.
  if (command_line.unit_name) server_options.unit_name = *command_line.unit_name;
  server_options.discovery = !no_discovery;
  for (const auto& text : allowed) server_options.allowed_networks.push_back(Ipv4Network::parse(text));
  auto& limits = server_options.connection_limits;
  // Caps the reserve at a quarter of all connections, so a small limit is not used up by it: with
  // 10 allowed at most 2 are reserved, with 3 none.
  limits.reserved_for_unit = std::min(limits.reserved_for_unit, limits.max_connections / 4);

  spdlog::set_level(spdlog::level::from_str(log_level));
  // Set after the global level, which spdlog applies to every registered logger and which could
  // otherwise overwrite this one.
  instrument::hardware_logger()->set_level(verbose_scpi ? spdlog::level::info : spdlog::level::warn);

  // Signals are taken by this thread alone (sigwait), so every thread made
  // from here on inherits the blocked mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Has to come before anything that may start a thread. A signal that arrives during startup
  // stays pending and is picked up by sigwait below, so it does not kill the process halfway.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  std::shared_ptr<ServedInstrument> served;
  if (command_line.serial_path.empty()) {
    // Only a launcher with a simulated unit gets here (--serial is required otherwise).
    server_options.server_name = program_name;
    served = simulated->make(command_line);
  } else {
    server_options.server_name = "zyl-server";
    auto connection = std::make_shared<instrument::ZYLConnection>();
    auto controller = std::make_shared<instrument::ZYL7000Controller>(connection);
    served = std::make_shared<ControllerInstrument>(controller, command_line.serial_path);
    // Is handed server_options, so it has to run before the server is constructed from them.
    apply_update_options(command_line.updates, server_options, controller, command_line.serial_path);
  }

  ZYLHardwareServer server(served, server_options);
  try {
    server.start();
  } catch (const std::exception& error) {
    std::cerr << program_name << ": " << error.what() << "\n";
    return 1;
  }
  // Prints the port asked from the server, not the option, because with --port 0 the real number
  // is known only after start().
  std::printf("%s listening on %s:%d\n", program_name.c_str(), server_options.host.c_str(), server.port());
  // Declared after the server, as is the VXI-11 front, so on every return path both are destroyed
  // before the server they refer to.
  std::unique_ptr<ScpiListener> scpi;
  if (scpi_port != "0") {
    ScpiListenerOptions scpi_options;
    scpi_options.host = server_options.host;
    // The validator has already accepted the text, so std::stoi does not throw here; "any" becomes
    // 0, which lets the system pick the port.
    scpi_options.port = scpi_port == "any" ? 0 : std::stoi(scpi_port);
    scpi_options.logger = server_options.logger;
    scpi = std::make_unique<ScpiListener>(server, scpi_options);
    try {
      scpi->start();
    } catch (const std::exception& error) {
      std::cerr << program_name << ": SCPI port: " << error.what() << "\n";
      server.stop();
      return 1;
    }
    std::printf("%s SCPI on %s:%d\n", program_name.c_str(), server_options.host.c_str(), scpi->port());
  }
  std::unique_ptr<Vxi11Front> vxi11_front;
  if (vxi11) {
    vxi11_options.host = server_options.host;
    vxi11_options.logger = server_options.logger;
    vxi11_front = std::make_unique<Vxi11Front>(server, vxi11_options);
    try {
      vxi11_front->start();
    } catch (const std::exception& error) {
      std::cerr << program_name << ": VXI-11: " << error.what() << "\n";
      // Undoes the startup in reverse order; scpi is null when that front is off.
      if (scpi) scpi->stop();
      server.stop();
      return 1;
    }
    std::printf("%s VXI-11 on %s:%d (portmapper %d)\n", program_name.c_str(), server_options.host.c_str(),
                vxi11_front->core_port(), vxi11_front->portmapper_port());
  }
  // Output to a pipe or file is buffered in full, so without the flush a parent process waiting
  // for the port lines would see nothing while sigwait blocks.
  std::fflush(stdout);

  int received = 0;
  // The main thread has no other work and blocks here for the life of the server.
  sigwait(&signals, &received);
  server_logger()->info("Signal {} received, shutting down", received);
  // SCPI and VXI-11 connections are sessions of the server: they end first.
  if (vxi11_front) vxi11_front->stop();
  if (scpi) scpi->stop();
  server.stop();
  // Closed last, once the server that calls the instrument has stopped. This ends the link only,
  // leaving the output as it was.
  served->close();
  return 0;
}

}  // namespace zyl::server
