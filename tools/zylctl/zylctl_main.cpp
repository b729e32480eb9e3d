// zylctl: scripted control of one ZYL unit through its hardware server.
// Every result is printed as JSON on standard output; a failure prints its
// text on standard error and exits with status 1 (with --status-by-kind, a
// refusal of the server exits with its kind's status: exit_status.hpp).
#include <CLI/CLI.hpp>

#include <cstdint>
#include <iostream>
#include <memory>
#include <string>

#include "link/network_client.hpp"
#include "link/network_hardware_adapter.hpp"
#include "link/socket.hpp"
#include "tools/zylctl/commands.hpp"
#include "tools/zylctl/exit_status.hpp"
#include "tools/zylctl/sim_commands.hpp"
#include "tools/zylctl/update_commands.hpp"

using namespace zyl::tools;

namespace {

// A word that names no command: say which, and which there are.
int unknown_command(const CLI::App& app, const std::string& word) {
  std::string known;
  for (const CLI::App* command : app.get_subcommands([](const CLI::App*) { return true; })) {
    known += (known.empty() ? "" : ", ") + command->get_name();
  }
  std::cerr << "zylctl: unknown command '" << word << "'. Commands: " << known << ".\n"
            << "Run 'zylctl COMMAND --help' for one command's options.\n";
  return static_cast<int>(CLI::ExitCodes::ExtrasError);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Scripted control of a ZYL-9220T through its hardware server"};
  app.require_subcommand(1);
  ServerAddress server;
  app.add_option("--host", server.host, "Server address")->capture_default_str();
  app.add_option("--port", server.port, "Server port")->capture_default_str()->check(CLI::Range(1, 65535));
  bool status_by_kind = false;
  app.add_flag("--status-by-kind", status_by_kind,
               "Exit with a status that says the kind of the server's refusal (see the table below)");

  ChosenCommand chosen;
  for (auto add : {add_state_command, add_reconnect_command, add_set_frequency_command, add_set_power_command,
                   add_phase_command, add_set_phase_command, add_rf_command, add_reference_command,
                   add_sweep_configure_command, add_sweep_list_command, add_sweep_start_command, add_sweep_stop_command,
                   add_bus_trigger_command, add_device_info_command, add_set_name_command, add_shared_state_command,
                   add_shared_update_command, add_sweep_file_command}) {
    add(app, chosen);
  }
  for (auto add : {add_discover_command, add_hold_control_command, add_watch_command}) add(app, server, chosen);
  add_sim_commands(app, chosen.action);
  UpdateCommand update_command;
  add_update_commands(app, update_command);

  // Set once the commands exist, so that only the help pages it is about
  // carry it (a subcommand copies its parent's footer when it is made).
  const std::string reads =
      "`state` answers from the server's last read of the unit (at most a second old); "
      "`state --fresh` reads the unit now; `watch` prints each state change the server pushes.";
  app.footer(reads + "\n\n" + exit_status_help());
  for (const char* name : {"state", "watch"}) app.get_subcommand(name)->footer(reads);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    if (app.get_subcommands().empty() && !app.remaining().empty() && !app.remaining().front().starts_with("-")) {
      return unknown_command(app, app.remaining().front());
    }
    return app.exit(error);
  }
  if (update_command.kind != UpdateCommand::Kind::none) {
    return run_update_command(update_command, server.host, server.port);
  }
  try {
    if (chosen.offline) return chosen.offline();
    // A quick probe gives a refused or unreachable server its own clear
    // error at once, instead of the adapter's seven-second wait.
    zyl::link::TcpStream::connect(server.host, static_cast<std::uint16_t>(server.port), 2.0);
    auto client = std::make_shared<zyl::link::ZYLNetworkClient>(server.host, server.port);
    zyl::link::NetworkZYL7000Controller unit(nullptr, server.host, server.port, client);
    unit.connect();
    chosen.action(unit);
    unit.disconnect();
    return 0;
  } catch (const std::exception& error) {
    std::cerr << error.what() << std::endl;
    return status_by_kind ? exit_status_of(error) : GENERAL_FAILURE;
  }
}
