#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <string>

#include "link/json_line.hpp"
#include "link/network_hardware_adapter.hpp"

namespace zyl::tools {

// The server zylctl talks to (--host, --port). Commands read it when they
// run, after the whole command line is parsed.
struct ServerAddress {
  std::string host = "127.0.0.1";
  int port = link::NetworkZYL7000Controller::DEFAULT_PORT;
};

// What the chosen subcommand runs: `action` on the unit once the one-shot
// connection is up, or `offline` in its place (its result is the exit
// status). Each subcommand's callback sets one of them.
using UnitAction = std::function<void(link::NetworkZYL7000Controller&)>;
struct ChosenCommand {
  UnitAction action;
  std::function<int()> offline;
};

// Every result is one JSON line on standard output.
void print(const link::Json& value);

// Numbers are taken as decimal text and read to the nearest double, so a
// script's value reaches the unit as written. (Reading through long double
// and then double rounds twice and moves some fractional hertz, e.g.
// 4995313162.036201, by one unit in the last place.) No rounding to the
// unit's resolution happens here: a request off its grid is sent as given
// and the unit's readback refuses it.
const CLI::Validator& real_number();
double real(const std::string& text);

// The unit and its settings.
void add_state_command(CLI::App& app, ChosenCommand& chosen);
void add_reconnect_command(CLI::App& app, ChosenCommand& chosen);
void add_device_info_command(CLI::App& app, ChosenCommand& chosen);
void add_set_name_command(CLI::App& app, ChosenCommand& chosen);
void add_shared_state_command(CLI::App& app, ChosenCommand& chosen);
void add_shared_update_command(CLI::App& app, ChosenCommand& chosen);

// CW output.
void add_set_frequency_command(CLI::App& app, ChosenCommand& chosen);
void add_set_power_command(CLI::App& app, ChosenCommand& chosen);
void add_phase_command(CLI::App& app, ChosenCommand& chosen);
void add_set_phase_command(CLI::App& app, ChosenCommand& chosen);
void add_rf_command(CLI::App& app, ChosenCommand& chosen);
void add_reference_command(CLI::App& app, ChosenCommand& chosen);

// Sweeps.
void add_sweep_configure_command(CLI::App& app, ChosenCommand& chosen);
void add_sweep_list_command(CLI::App& app, ChosenCommand& chosen);
void add_sweep_start_command(CLI::App& app, ChosenCommand& chosen);
void add_sweep_stop_command(CLI::App& app, ChosenCommand& chosen);
void add_bus_trigger_command(CLI::App& app, ChosenCommand& chosen);
// "sweep-file show|send|save".
void add_sweep_file_command(CLI::App& app, ChosenCommand& chosen);

// Commands that keep their own connection, or none.
void add_discover_command(CLI::App& app, const ServerAddress& server, ChosenCommand& chosen);
void add_hold_control_command(CLI::App& app, const ServerAddress& server, ChosenCommand& chosen);
void add_watch_command(CLI::App& app, const ServerAddress& server, ChosenCommand& chosen);

}  // namespace zyl::tools
