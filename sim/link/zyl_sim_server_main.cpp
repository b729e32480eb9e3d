// zyl-sim-server: the chassis server over the simulated synthesizer, for
// trying the window, zylctl and SCPI without hardware. With --serial it
// serves a real module, as zyl-server does.
#include <CLI/CLI.hpp>

#include <optional>
#include <string>

#include "server/server_program.hpp"
#include "sim/link/sim_requests.hpp"
#include "sim/link/simulated_installer.hpp"
#include "sim/link/simulated_reboot.hpp"
#include "sim/link/simulated_unit.hpp"

int main(int argc, char** argv) {
  using namespace zyl;
  sim::SimulatedUnitOptions unit_options;
  std::string reference = "none";
  bool no_spur_mode = false;
  double reboot_seconds = 4.0;
  std::string install_failure;
  // The unit outlives the option parsing: the server serves it until exit.
  sim::SimulatedUnit unit;

  server::SimulatedUnitSource source;
  source.add_options = [&](CLI::App& app) {
    app.add_option("--model", unit_options.model, "Simulated model")
        ->capture_default_str()
        ->check(CLI::IsMember({"ZYL-7220", "ZYL-7420"}));
    app.add_option("--serial-number", unit_options.serial_number, "Serial number of the simulated unit");
    app.add_option("--temperature", unit_options.temperature_c, "Simulated internal temperature, degrees Celsius")
        ->capture_default_str();
    app.add_option("--supply-voltage", unit_options.supply_voltage_v, "Simulated supply voltage, volts")
        ->capture_default_str();
    app.add_option("--reference-inputs", reference, "Signals on the external reference inputs")
        ->capture_default_str()
        ->check(CLI::IsMember({"none", "10", "100", "both"}));
    app.add_flag("--no-spur-mode", no_spur_mode,
                 "Simulate firmware without spur mode (it rejects SPURMODE and SPURMODE?)");
    app.add_option("--simulated-reboot-seconds", reboot_seconds,
                   "Simulated unit: seconds away after installing software")
        ->capture_default_str();
    app.add_option("--simulated-install-failure", install_failure,
                   "Simulated unit: report this failure instead of installing software");
  };
  source.make = [&](server::ServerCommandLine& command_line) -> std::shared_ptr<server::ServedInstrument> {
    // The module answers with its own name, which clients are shown.
    if (command_line.unit_name) unit_options.unit_name = command_line.unit_name;
    unit_options.features.spur_mode = !no_spur_mode;
    if (reference == "10") unit_options.reference_inputs = sim::ExternalReference::TEN_MHZ;
    if (reference == "100") unit_options.reference_inputs = sim::ExternalReference::HUNDRED_MHZ;
    if (reference == "both") unit_options.reference_inputs = sim::ExternalReference::BOTH;
    unit = sim::make_simulated_unit(unit_options);

    auto& server = command_line.server;
    // Only the simulated unit can be triggered or heated from outside.
    server.extra_requests = sim::simulator_requests(unit.instrument);
    server::apply_update_options(command_line.updates, server, nullptr, {});
    // Unless a real updater is named, the simulated one "installs" and the
    // unit goes away as if it rebooted.
    if (!server.software_installer) {
      server.software_installer = std::make_shared<sim::SimulatedInstaller>(
          reboot_seconds, install_failure.empty() ? std::nullopt : std::optional<std::string>(install_failure));
    }
    server.reboot = sim::simulated_reboot();
    server.firmware_flasher = sim::make_simulated_unit_flasher(unit);
    return unit.served;
  };
  return server::run_server_program(argc, argv, "zyl-sim-server", &source);
}
