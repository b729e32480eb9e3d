// zylctl's commands of the CW output: frequency, power, phase, RF and the
// reference clock. Each prints the value the unit confirmed.
#include <map>
#include <memory>
#include <string>

#include "instrument/enums.hpp"
#include "instrument/formatting.hpp"
#include "instrument/limits.hpp"
#include "tools/zylctl/commands.hpp"

namespace zyl::tools {

namespace {

using link::Json;
using link::NetworkZYL7000Controller;

// A command that takes one number, hands it to the unit and prints what the
// unit confirmed under `key`.
void add_number_command(CLI::App& app, ChosenCommand& chosen, const char* name, const char* help, const char* argument,
                        const std::string& argument_help, const char* key, double (NetworkZYL7000Controller::*set)(double)) {
  // CLI11 writes the argument into this string while it parses, after this function has returned.
  // The lambdas hold copies of the pointer, so the text is still there when the action runs.
  auto number = std::make_shared<std::string>();
  auto* command = app.add_subcommand(name, help);
  // The check runs during parsing, so text that is not a number ends as a usage error before the
  // unit is asked for anything. The text itself is kept and converted only in the action.
  command->add_option(argument, *number, argument_help)->required()->check(real_number())->type_name("NUMBER");
  // Choosing the command only stores an action. `chosen` is captured by reference and so must
  // outlive the parse.
  command->callback([&chosen, number, key, set] {
    chosen.action = [number, key, set](NetworkZYL7000Controller& unit) {
      // Prints what the setter returns, not the number typed, so a value the unit changed shows as
      // the unit holds it.
      print(Json{{key, (unit.*set)(real(*number))}});
    };
  });
}

// A command that takes "on" or "off"; `run` is handed the switch.
void add_switch_command(CLI::App& app, ChosenCommand& chosen, const char* name, const char* help,
                        std::function<void(NetworkZYL7000Controller&, bool)> run) {
  auto word = std::make_shared<std::string>();
  auto* command = app.add_subcommand(name, help);
  // IsMember compares case as well, so "ON" is refused. With only these two words let through, the
  // comparison with "on" below is false for "off" alone.
  command->add_option("STATE", *word, "on or off")->required()->check(CLI::IsMember({"on", "off"}));
  command->callback([&chosen, word, run] {
    chosen.action = [word, run](NetworkZYL7000Controller& unit) { run(unit, *word == "on"); };
  });
}

}  // namespace

void add_set_frequency_command(CLI::App& app, ChosenCommand& chosen) {
  add_number_command(app, chosen, "set-frequency", "Set the CW frequency (Hz)", "HZ",
                     "Frequency in Hz; beyond the unit's range the unit sets the nearest limit", "frequency_hz",
                     &NetworkZYL7000Controller::set_frequency_hz);
}

void add_set_power_command(CLI::App& app, ChosenCommand& chosen) {
  // The range in the help is built from the limits table, so the two cannot drift apart. It only
  // informs: the number goes to the setter without a range check here.
  const auto& power = instrument::limits::POWER_DBM;
  add_number_command(app, chosen, "set-power", "Set the CW power (dBm)", "DBM",
                     "Power in dBm, " + instrument::format_g(power.minimum) + " to " +
                         instrument::format_g(power.maximum) + "; beyond them the unit sets the nearest limit",
                     "power_dbm", &NetworkZYL7000Controller::set_power_dbm);
}

void add_set_phase_command(CLI::App& app, ChosenCommand& chosen) {
  const auto& phase = instrument::limits::PHASE_DEGREES;
  add_number_command(app, chosen, "set-phase", "Set the phase angle (degrees)", "DEG",
                     "Phase in degrees, taken modulo " + instrument::format_g(phase.period) + "; " +
                         instrument::format_g(phase.minimum) + " to " + instrument::format_g(phase.maximum),
                     "phase_degrees", &NetworkZYL7000Controller::set_phase_degrees);
}

void add_phase_command(CLI::App& app, ChosenCommand& chosen) {
  add_switch_command(app, chosen, "phase", "Switch phase control on or off",
                     [](NetworkZYL7000Controller& unit, bool on) {
                       print(Json{{"phase_enabled", unit.set_phase_enabled(on)}});
                     });
}

void add_rf_command(CLI::App& app, ChosenCommand& chosen) {
  add_switch_command(app, chosen, "rf", "Switch the RF output on or off", [](NetworkZYL7000Controller& unit, bool on) {
    print(Json{{"rf_state", std::string(instrument::to_text(unit.set_rf_enabled(on)))}});
  });
}

void add_reference_command(CLI::App& app, ChosenCommand& chosen) {
  // Static because the action uses the map without capturing it, after this function has returned.
  // Its keys must match the IsMember list below: a word allowed there but absent here would make
  // at() throw std::out_of_range.
  static const std::map<std::string, instrument::ReferenceMode> REFERENCES{
      {"auto", instrument::ReferenceMode::AUTO_DETECT},
      {"int", instrument::ReferenceMode::INTERNAL},
      {"ext", instrument::ReferenceMode::EXTERNAL_10_MHZ},
      {"ext100", instrument::ReferenceMode::EXTERNAL_100_MHZ},
      {"free", instrument::ReferenceMode::FREE_RUNNING}};
  auto word = std::make_shared<std::string>();
  auto* command = app.add_subcommand("reference", "Choose the reference clock");
  command->add_option("MODE", *word, "auto, int, ext (10 MHz), ext100 (100 MHz direct) or free")
      ->required()
      ->check(CLI::IsMember({"auto", "int", "ext", "ext100", "free"}));
  command->callback([&chosen, word] {
    chosen.action = [word](NetworkZYL7000Controller& unit) {
      // For example, "ext100" selects EXTERNAL_100_MHZ. The returned state supplies everything
      // printed below.
      const auto state = unit.set_reference_mode(REFERENCES.at(*word));
      // Worked out from the state just returned, so the source and lock fields describe the same
      // reading as the mode and status.
      const auto info = NetworkZYL7000Controller::reference_info_for(state);
      // A mode or status the state does not carry is printed as null, so a script finds the same
      // four keys on every success.
      print(Json{{"reference_mode", state.reference_mode ? Json(*state.reference_mode) : Json(nullptr)},
                 {"reference_status", state.reference_status ? Json(*state.reference_status) : Json(nullptr)},
                 {"active_source", info.active_source},
                 {"lock_state", info.lock_state}});
    };
  });
}

}  // namespace zyl::tools
