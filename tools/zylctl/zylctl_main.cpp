// zylctl: scripted control of one ZYL unit through its hardware server.
// Every result is printed as JSON on standard output; a failure prints its
// text on standard error and exits with status 1.
#include <pthread.h>
#include <signal.h>

#include <CLI/CLI.hpp>

#include <cstdio>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "instrument/arguments.hpp"
#include "instrument/enums.hpp"
#include "instrument/errors.hpp"
#include "instrument/quantities.hpp"
#include "instrument/sweep_file.hpp"
#include "link/json_line.hpp"
#include "link/network_client.hpp"
#include "link/network_hardware_adapter.hpp"
#include "link/record_json.hpp"
#include "link/socket.hpp"
#include "tools/zylctl/sim_commands.hpp"
#include "tools/zylctl/update_commands.hpp"

namespace {

using zyl::link::Json;
using zyl::link::NetworkZYL7000Controller;

void print(const Json& value) {
  std::cout << zyl::link::encode_json(value) << std::endl;
}

Json state_json(const NetworkZYL7000Controller& unit) {
  const auto state = unit.state();
  return state ? zyl::link::to_json(*state) : Json(nullptr);
}

bool on_off(const std::string& word) { return word == "on"; }

// Numbers are taken as decimal text and read to the nearest double, so a
// script's value reaches the unit as written. (Reading through long double
// and then double rounds twice and moves some fractional hertz, e.g.
// 4995313162.036201, by one unit in the last place.) No rounding to the
// unit's resolution happens here: a request off its grid is sent as given
// and the unit's readback refuses it.
const CLI::Validator REAL_NUMBER(
    [](std::string& text) -> std::string {
      return zyl::instrument::parse_real(text) ? std::string() : "not a number: " + text;
    },
    "", "number");

double real(const std::string& text) { return zyl::instrument::parse_real(text).value(); }

std::vector<double> reals(const std::vector<std::string>& texts) {
  std::vector<double> values;
  for (const auto& text : texts) values.push_back(real(text));
  return values;
}

// The server refuses what needs the module while it is lost, with this
// before the reason.
constexpr std::string_view MODULE_REQUIRED = "A verified device connection is required: ";

// The unit's state, or an error that says plainly that the module is lost,
// why, and what happens next.
zyl::instrument::DeviceState read_state_or_say_why(NetworkZYL7000Controller& unit) {
  try {
    return unit.synchronize_core_state();
  } catch (const std::exception& error) {
    const std::string text = error.what();
    const auto at = text.find(MODULE_REQUIRED);
    if (at == std::string::npos) throw;
    throw std::runtime_error("The unit's synthesizer module is lost: " + text.substr(at + MODULE_REQUIRED.size()) +
                             "\nThe server is verifying it again by itself; `zylctl reconnect` tries at once.");
  }
}

// --- saved sweep files --------------------------------------------------------

// The file's sweep as it stands, before any clamping.
Json sweep_file_json(const zyl::instrument::SavedSweep& sweep) {
  Json json{{"form", std::string(zyl::instrument::to_text(sweep.form))}};
  if (sweep.form == zyl::instrument::SweepFileForm::FREQUENCY) {
    json["start_hz"] = sweep.start_hz;
    json["stop_hz"] = sweep.stop_hz;
    json["step_hz"] = sweep.step_hz;
    json["dwell_ms"] = sweep.dwell_ms;
  } else {
    json["frequency_hz"] = sweep.frequencies_hz;
  }
  return json;
}

// The sweep setup every window of the unit shows: the shared state's `sweep`
// section, with a window's start-up values for what nobody has published yet.
struct SweepSetup {
  bool list = false;
  std::vector<double> list_mhz;
  double start_mhz = 100.0;
  double stop_mhz = 2000.0;
  double step_mhz = 10.0;
  double dwell_ms = 500.0;
  bool continuous = false;
  bool rf_off_at_end = true;
};

SweepSetup shared_sweep_setup(NetworkZYL7000Controller& unit) {
  const Json shared = unit.get_shared_gui_state();
  SweepSetup setup;
  if (!shared.is_object() || !shared.contains("sweep") || !shared["sweep"].is_object()) return setup;
  const Json& sweep = shared["sweep"];
  const auto number = [&](const char* key, double& field) {
    if (sweep.contains(key) && sweep[key].is_number()) field = sweep[key].get<double>();
  };
  if (sweep.contains("mode") && sweep["mode"].is_string()) setup.list = sweep["mode"] == "List";
  number("start_mhz", setup.start_mhz);
  number("stop_mhz", setup.stop_mhz);
  number("step_mhz", setup.step_mhz);
  number("dwell_ms", setup.dwell_ms);
  if (sweep.contains("list_mhz") && sweep["list_mhz"].is_array()) {
    for (const auto& value : sweep["list_mhz"])
      if (value.is_number()) setup.list_mhz.push_back(value.get<double>());
  }
  if (sweep.contains("repetitions") && sweep["repetitions"].is_string()) {
    setup.continuous = sweep["repetitions"] == "Infinite";
  }
  if (sweep.contains("rf_off_at_end") && sweep["rf_off_at_end"].is_boolean()) {
    setup.rf_off_at_end = sweep["rf_off_at_end"].get<bool>();
  }
  return setup;
}

// Loads the file's sweep as a window does (clamped to the unit's limits and
// published to every window), then does what "Send list" does: configure
// with the default trigger, disarm, and return the confirmed state.
zyl::instrument::DeviceState send_sweep_file(NetworkZYL7000Controller& unit, const std::string& path,
                                             const std::optional<double>& dwell_override) {
  using namespace zyl::instrument;
  const SavedSweep file = read_sweep_file(path);
  const auto capabilities = unit.capabilities();
  if (!capabilities) throw ZYLError("Connected device did not provide verified frequency limits");
  const SweepFrequencyLimits limits{hz_to_mhz(static_cast<double>(capabilities->minimum_frequency_hz)),
                                    hz_to_mhz(static_cast<double>(capabilities->maximum_frequency_hz))};
  const LoadedSweep loaded = clamp_to_limits(file, limits);
  // The unit's own rule, before the list is published to every window.
  if (loaded.list && loaded.list_mhz.size() > static_cast<std::size_t>(capabilities->maximum_list_points)) {
    throw InvalidSweepError("List sweep supports at most " + std::to_string(capabilities->maximum_list_points) +
                            " frequencies");
  }
  SweepSetup setup = shared_sweep_setup(unit);
  Json published{{"mode", loaded.list ? "List" : "Frequency"}};
  if (loaded.list) {
    published["list_mhz"] = loaded.list_mhz;
  } else {
    published["start_mhz"] = loaded.start_mhz;
    published["stop_mhz"] = loaded.stop_mhz;
    published["step_mhz"] = loaded.step_mhz;
    setup.dwell_ms = loaded.dwell_ms;
  }
  if (dwell_override) setup.dwell_ms = *dwell_override;
  published["dwell_ms"] = setup.dwell_ms;
  unit.update_shared_gui_state(Json{{"sweep", published}});
  if (loaded.list) {
    unit.configure_list_sweep(mhz_to_hz(loaded.list_mhz), setup.dwell_ms, "UP", setup.continuous, setup.rf_off_at_end);
  } else {
    unit.configure_frequency_sweep(mhz_to_hz(loaded.start_mhz), mhz_to_hz(loaded.stop_mhz), mhz_to_hz(loaded.step_mhz),
                                   setup.dwell_ms, setup.continuous, setup.rf_off_at_end);
  }
  return unit.disarm_configured_sweep();
}

// Writes the unit's sweep setup as "Save list" writes a window's.
Json save_sweep_file(NetworkZYL7000Controller& unit, const std::string& path) {
  using namespace zyl::instrument;
  const SweepSetup setup = shared_sweep_setup(unit);
  const SavedSweep sweep = setup.list ? list_sweep_from_mhz(setup.list_mhz)
                                      : frequency_sweep_from_mhz(setup.start_mhz, setup.stop_mhz, setup.step_mhz,
                                                                 setup.dwell_ms);
  write_sweep_file(path, sweep);
  Json json = sweep_file_json(sweep);
  json["path"] = path;
  return json;
}

// Prints every message the server pushes until SIGINT or SIGTERM.
int watch(const std::string& host, int port) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::mutex output;
  zyl::link::ZYLNetworkClient client(host, port);
  client.add_callback([&](const Json& message) {
    std::lock_guard guard(output);
    print(message);
  });
  client.start();
  int received = 0;
  sigwait(&signals, &received);
  client.stop();
  return 0;
}

}  // namespace

void add_discover_commands(CLI::App& app, const std::string& host, const int& port, std::function<int()>& offline);

int main(int argc, char** argv) {
  CLI::App app{"Scripted control of a ZYL-9220T through its hardware server"};
  app.require_subcommand(1);
  std::string host = "127.0.0.1";
  int port = 8765;
  app.add_option("--host", host, "Server address")->capture_default_str();
  app.add_option("--port", port, "Server port")->capture_default_str()->check(CLI::Range(1, 65535));

  // Each subcommand sets `action`, run once the link is up.
  std::function<void(NetworkZYL7000Controller&)> action;
  const auto add = [&](const char* name, const char* help) { return app.add_subcommand(name, help); };

  add("state", "Read the confirmed instrument state")->callback([&] {
    action = [](NetworkZYL7000Controller& unit) { print(zyl::link::to_json(read_state_or_say_why(unit))); };
  });
  add("reconnect", "Open and verify the synthesizer module again (the windows' Refresh ZYL Connection)")
      ->callback([&] {
        action = [](NetworkZYL7000Controller& unit) {
          const auto state = unit.reconnect_hardware();
          const auto identity = unit.identity();
          print(Json{{"identity", identity ? zyl::link::to_json(*identity) : Json(nullptr)},
                     {"state", zyl::link::to_json(state)}});
        };
      });

  std::string number;
  auto* set_frequency = add("set-frequency", "Set the CW frequency (Hz)");
  set_frequency->add_option("HZ", number, "Frequency in Hz")->required()->check(REAL_NUMBER)->type_name("NUMBER");
  set_frequency->callback([&] {
    action = [&](NetworkZYL7000Controller& unit) { print(Json{{"frequency_hz", unit.set_frequency_hz(real(number))}}); };
  });

  auto* set_power = add("set-power", "Set the CW power (dBm)");
  set_power->add_option("DBM", number, "Power in dBm")->required()->check(REAL_NUMBER)->type_name("NUMBER");
  set_power->callback([&] {
    action = [&](NetworkZYL7000Controller& unit) { print(Json{{"power_dbm", unit.set_power_dbm(real(number))}}); };
  });

  std::string word;
  auto* phase = add("phase", "Switch phase control on or off");
  phase->add_option("STATE", word, "on or off")->required()->check(CLI::IsMember({"on", "off"}));
  phase->callback([&] {
    action = [&](NetworkZYL7000Controller& unit) { print(Json{{"phase_enabled", unit.set_phase_enabled(on_off(word))}}); };
  });

  auto* set_phase = add("set-phase", "Set the phase angle (degrees)");
  set_phase->add_option("DEG", number, "Phase in degrees")->required()->check(REAL_NUMBER)->type_name("NUMBER");
  set_phase->callback([&] {
    action = [&](NetworkZYL7000Controller& unit) { print(Json{{"phase_degrees", unit.set_phase_degrees(real(number))}}); };
  });

  auto* rf = add("rf", "Switch the RF output on or off");
  rf->add_option("STATE", word, "on or off")->required()->check(CLI::IsMember({"on", "off"}));
  rf->callback([&] {
    action = [&](NetworkZYL7000Controller& unit) {
      print(Json{{"rf_state", std::string(zyl::instrument::to_text(unit.set_rf_enabled(on_off(word))))}});
    };
  });

  const std::map<std::string, zyl::instrument::ReferenceMode> references{
      {"auto", zyl::instrument::ReferenceMode::AUTO_DETECT},
      {"int", zyl::instrument::ReferenceMode::INTERNAL},
      {"ext", zyl::instrument::ReferenceMode::EXTERNAL_10_MHZ},
      {"ext100", zyl::instrument::ReferenceMode::EXTERNAL_100_MHZ},
      {"free", zyl::instrument::ReferenceMode::FREE_RUNNING}};
  auto* reference = add("reference", "Choose the reference clock");
  reference->add_option("MODE", word, "auto, int, ext (10 MHz), ext100 (100 MHz direct) or free")
      ->required()
      ->check(CLI::IsMember({"auto", "int", "ext", "ext100", "free"}));
  reference->callback([&] {
    action = [&](NetworkZYL7000Controller& unit) {
      const auto state = unit.set_reference_mode(references.at(word));
      const auto info = NetworkZYL7000Controller::reference_info_for(state);
      print(Json{{"reference_mode", state.reference_mode ? Json(*state.reference_mode) : Json(nullptr)},
                 {"reference_status", state.reference_status ? Json(*state.reference_status) : Json(nullptr)},
                 {"active_source", info.active_source},
                 {"lock_state", info.lock_state}});
    };
  });

  std::vector<std::string> values;
  std::string trigger = "Internal";
  bool continuous = false;
  bool rf_on_at_end = false;
  auto* sweep_configure = add("sweep-configure", "Configure a frequency sweep (Hz, Hz, Hz, ms)");
  sweep_configure->add_option("START STOP STEP DWELL", values, "start, stop and step in Hz, dwell in ms")
      ->required()
      ->expected(4)
      ->check(REAL_NUMBER)->type_name("NUMBER");
  sweep_configure->add_option("--trigger", trigger, "Trigger mode (e.g. Internal, \"Bus Trigger\")")->capture_default_str();
  sweep_configure->add_flag("--continuous", continuous, "Repeat until stopped");
  sweep_configure->add_flag("--rf-on-at-end", rf_on_at_end, "Leave RF on when the sweep ends");
  sweep_configure->callback([&] {
    action = [&](NetworkZYL7000Controller& unit) {
      unit.configure_frequency_sweep(real(values[0]), real(values[1]), real(values[2]), real(values[3]), continuous,
                                     !rf_on_at_end, trigger);
      print(state_json(unit));
    };
  });

  std::string dwell;
  std::string direction = "UP";
  auto* sweep_list = add("sweep-list", "Configure a list sweep (dwell in ms, frequencies in Hz)");
  sweep_list->add_option("DWELL", dwell, "Dwell per point in ms")->required()->check(REAL_NUMBER)->type_name("NUMBER");
  sweep_list->add_option("HZ", values, "Frequencies in Hz")->required()->check(REAL_NUMBER)->type_name("NUMBER");
  sweep_list->add_option("--trigger", trigger, "Trigger mode")->capture_default_str();
  sweep_list->add_option("--direction", direction, "UP or DOWN")->check(CLI::IsMember({"UP", "DOWN"}))->capture_default_str();
  sweep_list->add_flag("--continuous", continuous, "Repeat until stopped");
  sweep_list->add_flag("--rf-on-at-end", rf_on_at_end, "Leave RF on when the sweep ends");
  sweep_list->callback([&] {
    action = [&](NetworkZYL7000Controller& unit) {
      unit.configure_list_sweep(reals(values), real(dwell), direction, continuous, !rf_on_at_end, trigger);
      print(state_json(unit));
    };
  });

  bool with_rf = false;
  auto* sweep_start = add("sweep-start", "Start (or arm) the configured sweep");
  sweep_start->add_flag("--rf", with_rf, "Switch RF on for the sweep");
  sweep_start->add_option("--trigger", trigger, "Trigger mode")->capture_default_str();
  sweep_start->callback([&] {
    action = [&](NetworkZYL7000Controller& unit) {
      // The unit's own sweep mode says which kind is configured.
      const auto state = unit.synchronize_core_state();
      const bool list = state.sweep_mode && *state.sweep_mode == "LIST";
      const auto result = list ? unit.start_list_sweep(with_rf, trigger) : unit.start_frequency_sweep(with_rf, trigger);
      print(Json{{"sweep_state", std::string(zyl::instrument::to_text(result))}, {"kind", list ? "list" : "frequency"}});
    };
  });

  add("sweep-stop", "Stop the sweep and switch RF off")->callback([&] {
    action = [](NetworkZYL7000Controller& unit) { print(zyl::link::to_json(unit.stop_sweep())); };
  });
  add("bus-trigger", "Send one bus trigger")->callback([&] {
    action = [](NetworkZYL7000Controller& unit) { print(zyl::link::to_json(unit.send_bus_trigger())); };
  });
  add("device-info", "Show the unit's identity and settings")->callback([&] {
    action = [](NetworkZYL7000Controller& unit) {
      const auto identity = unit.identity();
      print(Json{{"identity", identity ? zyl::link::to_json(*identity) : Json(nullptr)},
                 {"device", unit.get_device_info()},
                 {"control", unit.control_status()}});
    };
  });

  std::string text;
  auto* set_name = add("set-name", "Set the unit's name");
  set_name->add_option("NAME", text, "New name")->required();
  set_name->callback([&] {
    action = [&](NetworkZYL7000Controller& unit) { print(unit.set_unit_name(text)); };
  });

  add("shared-state", "Show the shared GUI state")->callback([&] {
    action = [](NetworkZYL7000Controller& unit) {
      const Json shared = unit.get_shared_gui_state();
      print(Json{{"shared_gui_revision", unit.shared_gui_revision()}, {"shared_gui_state", shared}});
    };
  });

  auto* shared_update = add("shared-update", "Merge a JSON map of sections into the shared GUI state");
  shared_update->add_option("JSON", text, "e.g. '{\"cw\": {\"power_step_db\": 0.5}}'")->required();
  shared_update->callback([&] {
    action = [&](NetworkZYL7000Controller& unit) {
      const Json updates = zyl::link::parse_message(text);
      const Json shared = unit.update_shared_gui_state(updates);
      print(Json{{"shared_gui_revision", unit.shared_gui_revision()}, {"shared_gui_state", shared}});
    };
  });

  std::string sweep_path;
  std::function<int()> offline;  // subcommands that need no unit
  auto* sweep_file = add("sweep-file", "Saved sweep files (CSV)");
  sweep_file->require_subcommand(1);
  auto* sweep_file_show = sweep_file->add_subcommand("show", "Print a saved sweep file as JSON (Hz, ms; not clamped)");
  sweep_file_show->add_option("FILE", sweep_path, "Saved sweep file")->required();
  sweep_file_show->callback([&] {
    offline = [&] {
      print(sweep_file_json(zyl::instrument::read_sweep_file(sweep_path)));
      return 0;
    };
  });
  auto* sweep_file_send = sweep_file->add_subcommand(
      "send", "Load a saved sweep into the unit's sweep setup and its memory, as \"Send list\" does");
  sweep_file_send->add_option("FILE", sweep_path, "Saved sweep file")->required();
  sweep_file_send->add_option("--dwell", dwell, "Dwell in ms (default: the file's, else the unit's sweep setup)")
      ->check(REAL_NUMBER)->type_name("NUMBER");
  sweep_file_send->callback([&] {
    action = [&](NetworkZYL7000Controller& unit) {
      const std::optional<double> dwell_ms = dwell.empty() ? std::nullopt : std::optional<double>(real(dwell));
      print(zyl::link::to_json(send_sweep_file(unit, sweep_path, dwell_ms)));
    };
  });
  auto* sweep_file_save = sweep_file->add_subcommand("save", "Write the unit's sweep setup as a saved sweep file");
  sweep_file_save->add_option("FILE", sweep_path, "File to write (replaced when it exists)")->required();
  sweep_file_save->callback([&] {
    action = [&](NetworkZYL7000Controller& unit) { print(save_sweep_file(unit, sweep_path)); };
  });

  add_discover_commands(app, host, port, offline);

  bool watching = false;
  add("watch", "Print every message the server pushes, one JSON line each, until interrupted")->callback([&] {
    watching = true;
  });

  add_sim_commands(app, action);
  zyl::tools::UpdateCommand update_command;
  zyl::tools::add_update_commands(app, update_command);

  CLI11_PARSE(app, argc, argv);
  if (update_command.kind != zyl::tools::UpdateCommand::Kind::none) {
    return zyl::tools::run_update_command(update_command, host, port);
  }
  try {
    if (watching) return watch(host, port);
    if (offline) return offline();
    // A quick probe gives a refused or unreachable server its own clear
    // error at once, instead of the adapter's seven-second wait.
    zyl::link::TcpStream::connect(host, static_cast<std::uint16_t>(port), 2.0);
    auto client = std::make_shared<zyl::link::ZYLNetworkClient>(host, port);
    NetworkZYL7000Controller unit(nullptr, host, port, client);
    unit.connect();
    action(unit);
    unit.disconnect();
    return 0;
  } catch (const std::exception& error) {
    std::cerr << error.what() << std::endl;
    return 1;
  }
}
