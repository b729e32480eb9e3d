// zylctl's commands about the unit as a whole: its state, its module, its
// name and the shared GUI state every window shows.
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "link/errors.hpp"
#include "link/record_json.hpp"
#include "tools/zylctl/commands.hpp"

namespace zyl::tools {

namespace {

using link::Json;
using link::NetworkZYL7000Controller;

// The server refuses what needs the module while it is lost, with this
// before the reason.
constexpr std::string_view MODULE_REQUIRED = "A verified device connection is required: ";

// The state as the server has it (read at most its cache age ago), or with
// `fresh` read from the unit for this request.
instrument::DeviceState read_state(NetworkZYL7000Controller& unit, bool fresh) {
  if (!fresh) return unit.synchronize_core_state();
  const Json reply = unit.client()->request(link::RequestType::get_state, Json{{"fresh", true}});
  const auto found = reply.find("state");
  auto state = found == reply.end() ? std::nullopt : link::state_from_json(*found);
  if (!state) throw std::runtime_error("Server returned no device state");
  return *state;
}

// The unit's state, or an error that says plainly that the module is lost,
// why, and what happens next.
instrument::DeviceState read_state_or_say_why(NetworkZYL7000Controller& unit, bool fresh) {
  try {
    return read_state(unit, fresh);
  } catch (const std::exception& error) {
    const std::string text = error.what();
    const auto at = text.find(MODULE_REQUIRED);
    if (at == std::string::npos) throw;
    // Said in other words, but still the server's refusal, of its kind.
    const auto* rejection = dynamic_cast<const link::LinkRejectionError*>(&error);
    throw link::LinkRejectionError("The unit's synthesizer module is lost: " + text.substr(at + MODULE_REQUIRED.size()) +
                                       "\nThe server is verifying it again by itself; "
                                       "`zylctl reconnect` tries at once.",
                                   rejection ? rejection->kind() : std::nullopt);
  }
}

// An unknown identity becomes JSON null, so the key is still present in the output.
Json identity_json(const NetworkZYL7000Controller& unit) {
  const auto identity = unit.identity();
  return identity ? link::to_json(*identity) : Json(nullptr);
}

// `shared` was fetched before this body runs, so the revision printed is the one the controller
// holds after that call.
void print_shared_state(NetworkZYL7000Controller& unit, const Json& shared) {
  print(Json{{"shared_gui_revision", unit.shared_gui_revision()}, {"shared_gui_state", shared}});
}

}  // namespace

// Parsing only stores the action; main runs it later with a connected unit. CLI11 writes the flag
// after this function has returned, so the value lives in a shared_ptr that the lambdas keep
// alive. `chosen` is captured by reference and must outlive parsing.
void add_state_command(CLI::App& app, ChosenCommand& chosen) {
  auto fresh = std::make_shared<bool>(false);
  auto* command = app.add_subcommand(
      "state",
      "Show the confirmed instrument state. The server answers from its last read of the unit, "
      "which may be up to a second old; `zylctl watch` prints each change as the server pushes it");
  command->add_flag("--fresh", *fresh, "Have the server read the unit now instead of answering from its last read");
  command->callback([&chosen, fresh] {
    chosen.action = [fresh](NetworkZYL7000Controller& unit) {
      print(link::to_json(read_state_or_say_why(unit, *fresh)));
    };
  });
}

void add_reconnect_command(CLI::App& app, ChosenCommand& chosen) {
  app.add_subcommand("reconnect",
                     "Open and verify the synthesizer module "
                     "again (the windows' Refresh ZYL Connection)")
      ->callback([&chosen] {
        chosen.action = [](NetworkZYL7000Controller& unit) {
          // Reconnecting is a statement of its own because the braces below are evaluated left to
          // right: inlined there, it would run after the identity had been read.
          const auto state = unit.reconnect_hardware();
          print(Json{{"identity", identity_json(unit)}, {"state", link::to_json(state)}});
        };
      });
}

void add_device_info_command(CLI::App& app, ChosenCommand& chosen) {
  app.add_subcommand("device-info", "Show the unit's identity and settings")->callback([&chosen] {
    chosen.action = [](NetworkZYL7000Controller& unit) {
      // All three parts are gathered before print runs, so an exception from one leaves nothing on
      // standard output.
      print(Json{
          {"identity", identity_json(unit)}, {"device", unit.get_device_info()}, {"control", unit.control_status()}});
    };
  });
}

void add_set_name_command(CLI::App& app, ChosenCommand& chosen) {
  auto name = std::make_shared<std::string>();
  auto* command = app.add_subcommand("set-name", "Set the unit's name");
  command->add_option("NAME", *name, "New name")->required();
  command->callback([&chosen, name] {
    chosen.action = [name](NetworkZYL7000Controller& unit) { print(unit.set_unit_name(*name)); };
  });
}

void add_shared_state_command(CLI::App& app, ChosenCommand& chosen) {
  app.add_subcommand("shared-state", "Show the shared GUI state")->callback([&chosen] {
    chosen.action = [](NetworkZYL7000Controller& unit) { print_shared_state(unit, unit.get_shared_gui_state()); };
  });
}

void add_shared_update_command(CLI::App& app, ChosenCommand& chosen) {
  auto text = std::make_shared<std::string>();
  auto* command = app.add_subcommand("shared-update", "Merge a JSON map of sections into the shared GUI state");
  command->add_option("JSON", *text, "e.g. '{\"cw\": {\"power_step_db\": 0.5}}'")->required();
  command->callback([&chosen, text] {
    chosen.action = [text](NetworkZYL7000Controller& unit) {
      // This runs when the action does, after main has connected, so malformed JSON is not noticed
      // while the unit is unreachable. If parsing throws, no update is sent.
      const Json updates = link::parse_message(*text);
      print_shared_state(unit, unit.update_shared_gui_state(updates));
    };
  });
}

}  // namespace zyl::tools
