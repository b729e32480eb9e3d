// zylctl's sweep commands: configure, start and stop a sweep on the unit,
// and send or save its sweep as a saved sweep file.
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "instrument/enums.hpp"
#include "instrument/errors.hpp"
#include "instrument/quantities.hpp"
#include "instrument/sweep_file.hpp"
#include "link/record_json.hpp"
#include "link/shared_sections.hpp"
#include "tools/zylctl/commands.hpp"

namespace zyl::tools {

namespace {

using link::Json;
using link::NetworkZYL7000Controller;

// Gives null when the unit object holds no state, so the command still prints a valid JSON line.
Json state_json(const NetworkZYL7000Controller& unit) {
  const auto state = unit.state();
  return state ? link::to_json(*state) : Json(nullptr);
}

// Keeps the order and any duplicates. Each text must have passed the real_number() check, because
// real() unwraps its result without testing it.
std::vector<double> reals(const std::vector<std::string>& texts) {
  std::vector<double> values;
  for (const auto& text : texts) values.push_back(real(text));
  return values;
}

// How a configured sweep runs, as sweep-configure and sweep-list take it.
struct RunOptions {
  std::string trigger{instrument::to_text(instrument::SweepTriggerMode::INTERNAL)};
  bool continuous = false;
  bool rf_on_at_end = false;
};

// The flags are bound by reference, so `options` must outlive the parsing. Callers keep it in a
// shared pointer that their callback holds.
void add_run_flags(CLI::App* command, RunOptions& options) {
  command->add_flag("--continuous", options.continuous, "Repeat until stopped");
  command->add_flag("--rf-on-at-end", options.rf_on_at_end, "Leave RF on when the sweep ends");
}

// --- saved sweep files
// --------------------------------------------------------

// The file's sweep as it stands, before any clamping.
Json sweep_file_json(const instrument::SavedSweep& sweep) {
  // The form decides which keys follow: a frequency sweep has its range, step and dwell, a list
  // has its frequencies and no dwell.
  Json json{{"form", std::string(instrument::to_text(sweep.form))}};
  if (sweep.form == instrument::SweepFileForm::FREQUENCY) {
    json["start_hz"] = sweep.start_hz;
    json["stop_hz"] = sweep.stop_hz;
    json["step_hz"] = sweep.step_hz;
    json["dwell_ms"] = sweep.dwell_ms;
  } else {
    json["frequency_hz"] = sweep.frequencies_hz;
  }
  return json;
}

// The unit's verified frequency range; a window refuses to load a sweep
// without it, and so does zylctl.
instrument::DeviceCapabilities verified_capabilities(const NetworkZYL7000Controller& unit) {
  const auto capabilities = unit.capabilities();
  if (!capabilities) throw instrument::ZYLError("Connected device did not provide verified frequency limits");
  return *capabilities;
}

// Converts to MHz, the unit in which the shared setup and the clamped sweep are kept, so a limit
// of 1000000000 Hz becomes 1000.
instrument::SweepFrequencyLimits sweep_limits_of(const instrument::DeviceCapabilities& capabilities) {
  return {instrument::hz_to_mhz(static_cast<double>(capabilities.minimum_frequency_hz)),
          instrument::hz_to_mhz(static_cast<double>(capabilities.maximum_frequency_hz))};
}

// The sweep setup every window of the unit shows, taken in as a window
// takes it in: clamped to the unit's range, with a window's start-up values
// for what nobody has published yet.
link::SharedSweep shared_sweep_setup(NetworkZYL7000Controller& unit, const instrument::SweepFrequencyLimits& limits) {
  return link::shared_sweep_of(unit.get_shared_gui_state(), limits);
}

// Loads the file's sweep as a window does (clamped to the unit's limits and
// published to every window), then does what "Send list" does: configure
// with the default trigger, disarm, and return the confirmed state.
// `dwell_text`, when not empty, replaces the dwell in ms.
instrument::DeviceState send_sweep_file(NetworkZYL7000Controller& unit, const std::string& path,
                                        const std::string& dwell_text) {
  using namespace instrument;
  const SavedSweep file = read_sweep_file(path);
  const DeviceCapabilities capabilities = verified_capabilities(unit);
  const SweepFrequencyLimits limits = sweep_limits_of(capabilities);
  const LoadedSweep loaded = clamp_to_limits(file, limits);
  // The unit's own rule, before the list is published to every window.
  if (loaded.list && loaded.list_mhz.size() > static_cast<std::size_t>(capabilities.maximum_list_points)) {
    throw InvalidSweepError("List sweep supports at most " + std::to_string(capabilities.maximum_list_points) +
                            " frequencies");
  }
  link::SharedSweep setup = shared_sweep_setup(unit, limits);
  Json published{{"mode", loaded.list ? "List" : "Frequency"}};
  if (loaded.list) {
    published["list_mhz"] = loaded.list_mhz;
  } else {
    published["start_mhz"] = loaded.start_mhz;
    published["stop_mhz"] = loaded.stop_mhz;
    published["step_mhz"] = loaded.step_mhz;
    setup.dwell_ms = loaded.dwell_ms;
  }
  if (!dwell_text.empty()) setup.dwell_ms = real(dwell_text);
  published["dwell_ms"] = setup.dwell_ms;
  unit.update_shared_gui_state(Json{{"sweep", published}});
  if (loaded.list) {
    unit.configure_list_sweep(mhz_to_hz(loaded.list_mhz), setup.dwell_ms, "UP", setup.continuous(),
                              setup.rf_off_at_end);
  } else {
    unit.configure_frequency_sweep(mhz_to_hz(loaded.start_mhz), mhz_to_hz(loaded.stop_mhz), mhz_to_hz(loaded.step_mhz),
                                   setup.dwell_ms, setup.continuous(), setup.rf_off_at_end);
  }
  return unit.disarm_configured_sweep();
}

// The windows' shared sweep setup as "Save list" writes a window's.
instrument::SavedSweep saved_from_shared(const link::SharedSweep& setup) {
  using namespace instrument;
  return setup.list() ? list_sweep_from_mhz(setup.list_mhz)
                      : frequency_sweep_from_mhz(setup.start_mhz, setup.stop_mhz, setup.step_mhz, setup.dwell_ms);
}

// The sweep the unit holds, from its confirmed state read now. The unit
// reports a frequency sweep whole (start, stop, points, dwell, direction) but
// of its list only the size, so a list's frequencies come from the windows'
// shared setup, and only when that list is as long as the unit's. Which kind
// is loaded shows in the unit's sweep mode while one is configured; once
// disarmed or stopped (mode OFF) the shared setup's mode says which was last
// sent.
instrument::SavedSweep saved_from_unit(NetworkZYL7000Controller& unit, const link::SharedSweep& setup) {
  using namespace instrument;
  const DeviceState state = unit.synchronize_core_state();
  const std::string mode = state.sweep_mode.value_or("OFF");
  const bool list = mode == "LIST" || (mode != "SCAN" && setup.list());
  if (list) {
    const std::int64_t unit_size = state.list_size.value_or(0);
    if (unit_size == 0) throw ZYLError("The unit holds no sweep list");
    if (static_cast<std::int64_t>(setup.list_mhz.size()) != unit_size) {
      throw ZYLError("The unit holds a list of " + std::to_string(unit_size) +
                     " frequencies, which it does not report, and the windows' shared list has " +
                     std::to_string(setup.list_mhz.size()) + "; `sweep-file save --shared` saves the shared setup");
    }
    return list_sweep_from_mhz(setup.list_mhz);
  }
  if (!state.sweep_start_hz || !state.sweep_stop_hz || !state.sweep_points || !state.sweep_dwell_ms ||
      *state.sweep_points < 2) {
    throw ZYLError("The unit did not report a complete frequency sweep");
  }
  // The unit keeps an ascending span; a downward sweep is its direction.
  const bool down = state.sweep_direction && *state.sweep_direction == "DOWN";
  const double lower = *state.sweep_start_hz;
  const double upper = *state.sweep_stop_hz;
  SavedSweep sweep;
  sweep.form = SweepFileForm::FREQUENCY;
  sweep.start_hz = down ? upper : lower;
  sweep.stop_hz = down ? lower : upper;
  sweep.step_hz = (upper - lower) / static_cast<double>(*state.sweep_points - 1);
  sweep.dwell_ms = *state.sweep_dwell_ms;
  return sweep;
}

// Writes the unit's sweep (or, with `shared`, the windows' shared setup) as
// a saved sweep file.
Json save_sweep_file(NetworkZYL7000Controller& unit, const std::string& path, bool shared) {
  const link::SharedSweep setup = shared_sweep_setup(unit, sweep_limits_of(verified_capabilities(unit)));
  const instrument::SavedSweep sweep = shared ? saved_from_shared(setup) : saved_from_unit(unit, setup);
  instrument::write_sweep_file(path, sweep);
  Json json = sweep_file_json(sweep);
  json["path"] = path;
  json["source"] = shared ? "shared setup" : "unit";
  return json;
}

void add_sweep_file_show(CLI::App* sweep_file, ChosenCommand& chosen) {
  auto path = std::make_shared<std::string>();
  auto* show = sweep_file->add_subcommand("show", "Print a saved sweep file as JSON (Hz, ms; not clamped)");
  show->add_option("FILE", *path, "Saved sweep file")->required();
  show->callback([&chosen, path] {
    // Set as the offline command because only the file is read: it works with no server running,
    // and its return value is the exit status.
    chosen.offline = [path] {
      print(sweep_file_json(instrument::read_sweep_file(*path)));
      return 0;
    };
  });
}

void add_sweep_file_send(CLI::App* sweep_file, ChosenCommand& chosen) {
  struct Options {
    std::string path;
    std::string dwell;
  };
  auto options = std::make_shared<Options>();
  auto* send = sweep_file->add_subcommand("send",
                                          "Load a saved sweep into the unit's sweep setup and its memory, "
                                          "as \"Send list\" does");
  send->add_option("FILE", options->path, "Saved sweep file")->required();
  send->add_option("--dwell", options->dwell, "Dwell in ms (default: the file's, else the unit's sweep setup)")
      ->check(real_number())
      ->type_name("NUMBER");
  send->callback([&chosen, options] {
    chosen.action = [options](NetworkZYL7000Controller& unit) {
      print(link::to_json(send_sweep_file(unit, options->path, options->dwell)));
    };
  });
}

void add_sweep_file_save(CLI::App* sweep_file, ChosenCommand& chosen) {
  struct Options {
    std::string path;
    bool shared = false;
  };
  auto options = std::make_shared<Options>();
  auto* save = sweep_file->add_subcommand("save", "Write the sweep the unit holds as a saved sweep file");
  save->add_option("FILE", options->path, "File to write (replaced when it exists)")->required();
  save->add_flag("--shared", options->shared,
                 "Write the windows' shared sweep setup instead (what their Sweep page shows)");
  save->callback([&chosen, options] {
    chosen.action = [options](NetworkZYL7000Controller& unit) {
      print(save_sweep_file(unit, options->path, options->shared));
    };
  });
}

}  // namespace

void add_sweep_configure_command(CLI::App& app, ChosenCommand& chosen) {
  // Derives from RunOptions so that add_run_flags can bind to the base part, while one shared
  // pointer keeps all the values alive.
  struct Options : RunOptions {
    std::vector<std::string> values;
  };
  auto options = std::make_shared<Options>();
  auto* command = app.add_subcommand("sweep-configure", "Configure a frequency sweep (Hz, Hz, Hz, ms)");
  // Exactly four values are required and each is checked as a number, which is what lets the
  // action index v[0] to v[3] and convert them without further tests.
  command->add_option("START STOP STEP DWELL", options->values, "start, stop and step in Hz, dwell in ms")
      ->required()
      ->expected(4)
      ->check(real_number())
      ->type_name("NUMBER");
  command->add_option("--trigger", options->trigger, "Trigger mode (e.g. Internal, \"Bus Trigger\")")
      ->capture_default_str();
  add_run_flags(command, *options);
  command->callback([&chosen, options] {
    chosen.action = [options](NetworkZYL7000Controller& unit) {
      const auto& v = options->values;
      // The order typed is the order passed: 1000000000 2000000000 100000000 50 sweeps from 1 GHz
      // to 2 GHz in 100 MHz steps with 50 ms per point.
      unit.configure_frequency_sweep(real(v[0]), real(v[1]), real(v[2]), real(v[3]), options->continuous,
                                     !options->rf_on_at_end, options->trigger);
      print(state_json(unit));
    };
  });
}

void add_sweep_list_command(CLI::App& app, ChosenCommand& chosen) {
  struct Options : RunOptions {
    std::string dwell;
    std::vector<std::string> frequencies;
    std::string direction = "UP";
  };
  auto options = std::make_shared<Options>();
  auto* command = app.add_subcommand("sweep-list", "Configure a list sweep (dwell in ms, frequencies in Hz)");
  // Must be declared before the frequencies, because positionals are filled in order of
  // declaration. In "sweep-list 50 1000000000 2000000000" the 50 becomes the dwell and the other
  // two the list.
  command->add_option("DWELL", options->dwell, "Dwell per point in ms")
      ->required()
      ->check(real_number())
      ->type_name("NUMBER");
  command->add_option("HZ", options->frequencies, "Frequencies in Hz")
      ->required()
      ->check(real_number())
      ->type_name("NUMBER");
  command->add_option("--trigger", options->trigger, "Trigger mode")->capture_default_str();
  command->add_option("--direction", options->direction, "UP or DOWN")
      ->check(CLI::IsMember({"UP", "DOWN"}))
      ->capture_default_str();
  add_run_flags(command, *options);
  command->callback([&chosen, options] {
    chosen.action = [options](NetworkZYL7000Controller& unit) {
      // The frequencies go out in the order typed; the direction is passed on separately and
      // nothing is sorted here.
      unit.configure_list_sweep(reals(options->frequencies), real(options->dwell), options->direction,
                                options->continuous, !options->rf_on_at_end, options->trigger);
      print(state_json(unit));
    };
  });
}

void add_sweep_start_command(CLI::App& app, ChosenCommand& chosen) {
  struct Options {
    bool with_rf = false;
    std::string trigger{instrument::to_text(instrument::SweepTriggerMode::INTERNAL)};
  };
  auto options = std::make_shared<Options>();
  auto* command = app.add_subcommand("sweep-start", "Start (or arm) the configured sweep");
  command->add_flag("--rf", options->with_rf, "Switch RF on for the sweep");
  command->add_option("--trigger", options->trigger, "Trigger mode")->capture_default_str();
  command->callback([&chosen, options] {
    chosen.action = [options](NetworkZYL7000Controller& unit) {
      // The unit's own sweep mode says which kind is configured.
      const auto state = unit.synchronize_core_state();
      const bool list = state.sweep_mode && *state.sweep_mode == "LIST";
      const auto result = list ? unit.start_list_sweep(options->with_rf, options->trigger)
                               : unit.start_frequency_sweep(options->with_rf, options->trigger);
      print(Json{{"sweep_state", std::string(instrument::to_text(result))}, {"kind", list ? "list" : "frequency"}});
    };
  });
}

void add_sweep_stop_command(CLI::App& app, ChosenCommand& chosen) {
  app.add_subcommand("sweep-stop", "Stop the sweep and switch RF off")->callback([&chosen] {
    chosen.action = [](NetworkZYL7000Controller& unit) {
      const auto result = unit.stop_sweep();
      print(link::to_json(result));
      // A stop that could not confirm the output off (a lost link, most
      // likely) is a failure, whatever it managed to send.
      if (!result.confirmed_sweep_off || !result.confirmed_rf_off) {
        throw std::runtime_error("The sweep stop could not confirm sweep and RF off: " +
                                 result.error.value_or("the unit read back otherwise"));
      }
    };
  });
}

void add_bus_trigger_command(CLI::App& app, ChosenCommand& chosen) {
  app.add_subcommand("bus-trigger", "Send one bus trigger")->callback([&chosen] {
    // Nothing is checked here about a sweep waiting for the trigger; the request goes straight to
    // the unit.
    chosen.action = [](NetworkZYL7000Controller& unit) { print(link::to_json(unit.send_bus_trigger())); };
  });
}

void add_sweep_file_command(CLI::App& app, ChosenCommand& chosen) {
  auto* sweep_file = app.add_subcommand("sweep-file", "Saved sweep files (CSV)");
  // A bare "sweep-file" is a usage error. Of the three subcommands, show sets the offline command,
  // while send and save set an action and so need the unit.
  sweep_file->require_subcommand(1);
  add_sweep_file_show(sweep_file, chosen);
  add_sweep_file_send(sweep_file, chosen);
  add_sweep_file_save(sweep_file, chosen);
}

}  // namespace zyl::tools
