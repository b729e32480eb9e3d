/*
 * Registers the "sim" subcommands, which store an action during parsing and leave the unit alone
 * until that action is run. The action then sends one request through the controller's client and
 * prints the reply as a JSON line. Arguments live in shared strings, so they outlast registration.
 */
#include "tools/zylctl/sim_commands.hpp"

#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>

#include "instrument/arguments.hpp"
#include "link/errors.hpp"
#include "link/json_line.hpp"

namespace {

using zyl::link::Json;

// Sends one of the simulator's own requests; a server over real hardware
// does not know them, and says so in words a script's author can act on.
Json simulator_request(zyl::link::NetworkZYL7000Controller& unit, const std::string& type, const Json& payload) {
  try {
    return unit.client()->request(type, payload);
  } catch (const zyl::link::LinkRejectionError& error) {
    const std::string text = error.what();
    // rfind with position 0 is a prefix test. It depends on the server's wording; a rejection
    // worded otherwise goes on unchanged.
    if (text.rfind("Unknown request type", 0) == 0) {
      // The kind is carried over, so exit_status_of gives the same status as for the first error.
      throw zyl::link::LinkRejectionError("This server does not simulate its unit (" + text +
                                              "): simulator requests need zyl-sim-server without --serial",
                                          error.kind());
    }
    throw;
  }
}

void print_reply(const Json& reply) {
  Json body = Json::object();
  for (const auto& [key, value] : reply.items()) {
    // Drops the message envelope: a reply with id 7, ok true and temperature_c 40 prints
    // temperature_c alone. With nothing else in the reply, an empty object is printed.
    if (key != "type" && key != "id" && key != "ok") body[key] = value;
  }
  std::cout << zyl::link::encode_json(body) << std::endl;
}

}  // namespace

void add_sim_commands(CLI::App& app, std::function<void(zyl::link::NetworkZYL7000Controller&)>& action) {
  auto* sim = app.add_subcommand("sim", "Conditions of a simulated unit (zyl-sim-server without --serial)");
  // Exactly one subcommand must follow, so a bare "sim" is a usage error.
  sim->require_subcommand(1);
  sim->add_subcommand("external-trigger", "Fire one pulse on the external trigger input")->callback([&action] {
    action = [](zyl::link::NetworkZYL7000Controller& unit) {
      print_reply(simulator_request(unit, "sim_external_trigger", Json::object()));
    };
  });
  auto celsius = std::make_shared<std::string>();
  auto* temperature = sim->add_subcommand("temperature", "Set the internal temperature (degrees Celsius)");
  temperature->add_option("CELSIUS", *celsius, "Temperature")->required();
  temperature->callback([&action, celsius] {
    action = [celsius](zyl::link::NetworkZYL7000Controller& unit) {
      // Checked only when the action runs, so bad text raises a runtime error instead of a usage
      // error, still before any request is sent.
      const auto value = zyl::instrument::parse_real(*celsius);
      if (!value) throw std::runtime_error("not a number: " + *celsius);
      print_reply(simulator_request(unit, "sim_set_temperature", Json{{"temperature_c", *value}}));
    };
  });
  auto silent_word = std::make_shared<std::string>();
  auto* silent = sim->add_subcommand("silent", "Make the synthesizer module stop answering (on) or answer again (off)");
  // Other words are refused during parsing, so the action's comparison with "on" yields false only
  // for "off".
  silent->add_option("STATE", *silent_word, "on or off")->required()->check(CLI::IsMember({"on", "off"}));
  silent->callback([&action, silent_word] {
    action = [silent_word](zyl::link::NetworkZYL7000Controller& unit) {
      print_reply(simulator_request(unit, "sim_set_unresponsive", Json{{"unresponsive", *silent_word == "on"}}));
    };
  });
  sim->add_subcommand("status", "Show the simulated unit's sweep activity and temperature")->callback([&action] {
    action = [](zyl::link::NetworkZYL7000Controller& unit) {
      print_reply(simulator_request(unit, "sim_status", Json::object()));
    };
  });
}
