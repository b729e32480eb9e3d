/*
 * Installs a software package or a firmware image on a unit over the network and stays until the
 * result is known. Both updates connect, ask for confirmation, upload in chunks and then let
 * follow() poll one section of the shared state, where a callback turns that section into the exit
 * status. Software is loaded before the unit is contacted, while firmware first needs control and
 * a picker request id, which later ties the reported outcome to this run. Parsing only fills an
 * UpdateCommand; run_update_command acts on it afterwards and turns an escaping exception into
 * status 1.
 */
#include "tools/zylctl/update_commands.hpp"

#include <unistd.h>

#include <CLI/CLI.hpp>

#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <thread>

#include "instrument/errors.hpp"
#include "instrument/parsing.hpp"
#include "link/json_line.hpp"
#include "link/json_members.hpp"
#include "link/network_client.hpp"
#include "link/network_hardware_adapter.hpp"
#include "link/protocol_words.hpp"
#include "link/record_json.hpp"
#include "link/socket.hpp"
#include "update/update_upload.hpp"
#include "update/zyl_software_update_client.hpp"

namespace zyl::tools {

namespace {

using instrument::lower;
using link::FirmwarePhase;
using link::Json;
using link::NetworkZYL7000Controller;
using link::SoftwarePhase;

// Counted from the start of follow(), so upload time is not part of it. The --timeout help texts
// repeat both defaults as plain numbers and have to change with them.
constexpr double SOFTWARE_TIMEOUT_SECONDS = 1800.0;
// The largest image takes about seven minutes on the bootloader's line, and
// the flasher itself gives up after an hour.
constexpr double FIRMWARE_TIMEOUT_SECONDS = 4000.0;
constexpr double POLL_SECONDS = 0.2;

void say(const std::string& text) { std::cerr << text << std::endl; }

// The question is printed even with --yes, so a script's log shows what was agreed to. Without it
// only the five spellings below pass; an empty line or "y" after a space is a refusal.
bool confirm(const std::string& title, const std::string& question, bool assume_yes) {
  std::cerr << title << "\n" << question << "\n";
  if (assume_yes) {
    std::cerr << "Confirmed (--yes)" << std::endl;
    return true;
  }
  std::cerr << "Proceed? [y/N] " << std::flush;
  std::string answer;
  // End of input counts as no, so a run without a terminal or --yes does not start an update.
  if (!std::getline(std::cin, answer)) return false;
  return answer == "y" || answer == "Y" || answer == "yes" || answer == "YES" || answer == "Yes";
}

std::string text_of(const Json& map, const char* key) { return link::optional_text(map, key).value_or(""); }

// The cast drops the fraction, so 42.9 is shown as 42; a missing progress counts as 0.
int progress_of(const Json& map) { return static_cast<int>(link::optional_number(map, "progress").value_or(0)); }

std::string host_name() {
  char name[256] = {};
  // Passing one byte less than the array holds keeps its last zero in place, so the name stays
  // terminated even if a long one is cut off.
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "zylctl";
  return name;
}

// A unit's section of the shared state as it is now, pulled while the link is up.
// A unit that lost its instrument still answers: only the link counts here.
std::optional<Json> pull_section(NetworkZYL7000Controller& unit, const char* section) {
  if (!unit.client()->connected()) return std::nullopt;
  try {
    const Json shared = unit.get_shared_gui_state();
    // The order of the tests matters: the section is looked up only in an object known to hold it.
    // A missing section gives the same empty result as a lost link, and follow() tells them apart
    // by asking connected() itself.
    if (shared.is_object() && shared.contains(section) && shared[section].is_object()) return shared[section];
  } catch (const std::exception&) {
    // Reconnecting; the next turn tries again.
  }
  return std::nullopt;
}

// Follows one section of the shared state until `decide` gives an outcome
// (0 or 1) or time runs out. The unit may go away and come back meanwhile:
// the client reconnects by itself.
int follow(NetworkZYL7000Controller& unit, const char* section, double timeout_seconds,
           const std::function<std::optional<int>(const Json& state, bool came_back)>& decide) {
  // The steady clock keeps the deadline unmoved when the computer's time is set. It is checked
  // only between turns, so a slow pull can end somewhat after it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
  std::string last_shown;
  bool away = false;
  bool came_back = false;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto state = pull_section(unit, section);
    if (!state) {
      // An empty pull over a live link is not an absence, and a real one is announced once rather
      // than at every poll.
      if (!away && !unit.client()->connected()) {
        say("The unit is away; waiting for it to come back...");
        away = true;
      }
    } else {
      if (away) {
        say("The unit is back");
        away = false;
        // Stays true for the rest of the wait, so the callback can still tell a later idle phase
        // from one seen before the restart.
        came_back = true;
      }
      const std::string shown = text_of(*state, "phase") + " " + std::to_string(progress_of(*state)) + "%: " +
                                text_of(*state, "message");
      // With about five polls a second, only a changed line is printed; otherwise one long phase
      // would repeat the same text throughout.
      if (shown != last_shown) {
        say(shown);
        last_shown = shown;
      }
      // Called at each successful poll, also when nothing changed, so the callback has to bear
      // repeated calls with the same state.
      if (const auto outcome = decide(*state, came_back)) return *outcome;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(POLL_SECONDS));
  }
  // No callback has stored a final state on this path, so the caller's JSON carries null for the
  // section.
  say("Timed out waiting for the unit to report the outcome");
  return 1;
}

// Returns a unit that is already connected. The cast relies on the range check of --port at
// parsing: 65536 would wrap to 0.
std::unique_ptr<NetworkZYL7000Controller> connect_unit(const std::string& host, int port) {
  // A quick probe gives a refused or unreachable server its own clear error.
  link::TcpStream::connect(host, static_cast<std::uint16_t>(port), 2.0);
  auto client = std::make_shared<link::ZYLNetworkClient>(host, port, 0.5, 15.0);
  auto unit = std::make_unique<NetworkZYL7000Controller>(nullptr, host, port, client);
  unit->connect();
  return unit;
}

int update_software(const UpdateCommand& command, const std::string& host, int port) {
  update::SelectedUpdate selected;
  try {
    // Loading comes before connecting, so an unusable package is reported without touching the
    // unit.
    selected = update::load_selected_update(command.path);
  } catch (const std::exception& error) {
    say(std::string("Invalid software update: ") + error.what());
    return 1;
  }
  std::string release = std::string(update::strip_unicode(update::json_text(selected.metadata.value("release", Json()))));
  if (release.empty()) release = "Unknown release";

  auto unit = connect_unit(host, port);
  const auto identity = unit->identity();
  const std::string serial = identity && !identity->serial_number.empty() ? identity->serial_number : "--";
  if (!confirm("Confirm software update", update::software_confirmation_text(release, serial), command.assume_yes)) {
    say("Software update not started");
    unit->disconnect();
    return 1;
  }

  auto& u = *unit;
  const update::SoftwareUploadOperations operations = update::software_upload_operations(u);

  say("Preparing software update...");
  // Starts at -1 so that a first report of 0 percent is still shown; later reports with an
  // unchanged percentage are dropped even if their text differs.
  int shown = -1;
  Json accepted;
  try {
    accepted = update::upload_software_package(operations, selected.package_name, selected.package,
                                               update::upload_chunk_bytes(u.over_usb()), [&](int percent, const std::string& text) {
                                                 if (percent == shown) return;
                                                 shown = percent;
                                                 say(text);
                                               });
  } catch (const std::exception& error) {
    say(std::string("Software update failed: ") + error.what());
    say("Software update not installed");
    unit->disconnect();
    return 1;
  }
  say("Software release " + release + " accepted; installing and rebooting...");
  const double timeout = command.timeout_seconds > 0 ? command.timeout_seconds : SOFTWARE_TIMEOUT_SECONDS;
  Json final_state;
  const int status = follow(u, "software_update", timeout, [&](const Json& state, bool came_back) -> std::optional<int> {
    const std::string word = lower(text_of(state, "phase"));
    const auto phase = link::from_text<SoftwarePhase>(word);
    if (phase == SoftwarePhase::complete || phase == SoftwarePhase::failed) {
      final_state = state;
      return phase == SoftwarePhase::complete ? 0 : 1;
    }
    // A resting phase ends the wait only after an absence was seen. For example, "idle" at the
    // first poll is waited out, but "idle" after the unit went away and returned means the result
    // was lost, and that counts as failure.
    if (came_back && (phase == SoftwarePhase::idle || phase == SoftwarePhase::canceled || word.empty())) {
      final_state = state;
      // Replaces the unit's own message, so both the error line and the JSON give this reason.
      final_state["message"] = "The unit came back without reporting how the installation ended";
      return 1;
    }
    return std::nullopt;
  });
  // After a timeout final_state is still null and follow() has already said why, so nothing is
  // added.
  if (status != 0 && final_state.is_object()) say("Software update failed: " + text_of(final_state, "message"));
  std::cout << link::encode_json(Json{{"outcome", status == 0 ? "complete" : "failed"},
                                      {"release", release},
                                      {"software_update", final_state.is_object() ? final_state : Json(nullptr)}})
            << std::endl;
  unit->disconnect();
  return status;
}

int update_firmware(const UpdateCommand& command, const std::string& host, int port) {
  auto unit = connect_unit(host, port);
  auto& u = *unit;
  // The unit asks the computer that controls it for the file.
  u.acquire_control(host_name() + " zylctl");
  const Json reply = u.request_firmware_file();
  const Json firmware = reply.value("firmware", Json::object());
  const std::string picker = text_of(firmware, "picker_request_id");
  // All three must hold: the unit is waiting for a file, the request has an id to answer with, and
  // it is addressed to this client and not to another computer.
  if (link::from_text<FirmwarePhase>(lower(text_of(firmware, "phase"))) != FirmwarePhase::selecting || picker.empty() ||
      text_of(firmware, "target_client_id") != u.client_id()) {
    say("Firmware update not started: the unit did not ask this computer for the file");
    unit->disconnect();
    return 1;
  }
  // Withdraws the request when the file is unusable or the user declines. A failure here is
  // swallowed so that the real reason is still printed and the exit goes on as planned.
  const auto cancel_picker = [&] {
    try {
      u.cancel_firmware_picker(picker);
    } catch (const std::exception&) {
    }
  };

  update::PreparedFirmware prepared;
  try {
    prepared = update::prepare_firmware_file(command.path);
  } catch (const std::exception& error) {
    cancel_picker();
    say(std::string("Invalid firmware file: ") + error.what());
    unit->disconnect();
    return 1;
  }
  const auto identity = u.identity();
  // The fallback model serves only the text of the question.
  const std::string model = identity && !identity->model.empty() ? identity->model : "ZYL-7220";
  if (!confirm("Confirm firmware update",
               update::firmware_confirmation_text(model, prepared.filename, prepared.image.lines.size(),
                                                  prepared.image.byte_count),
               command.assume_yes)) {
    cancel_picker();
    say("Firmware update not started");
    unit->disconnect();
    return 1;
  }

  const update::FirmwareUploadOperations operations = update::firmware_upload_operations(u);

  say("Compressing and uploading firmware...");
  int shown = -1;
  try {
    update::upload_firmware(operations, picker, prepared, update::upload_chunk_bytes(u.over_usb()),
                            [&](int percent, const std::string& text) {
                              if (percent == shown) return;
                              shown = percent;
                              say(text);
                            });
    say("Firmware verified; the unit is updating the ZYL");
  } catch (const update::FirmwareCommitUncertain& error) {
    // Unlike the handler below, this one does not return: with the whole file sent, the update may
    // be under way, so the outcome is awaited just as after a confirmed upload.
    say(std::string("Firmware status confirmation interrupted: ") + error.what());
    say("Do not power off the unit. The complete file was sent; waiting for the unit to report the final update "
        "status.");
  } catch (const std::exception& error) {
    say(std::string("Firmware upload failed: ") + error.what());
    say("The unit will not begin flashing unless the entire file was received and verified.");
    unit->disconnect();
    return 1;
  }

  const double timeout = command.timeout_seconds > 0 ? command.timeout_seconds : FIRMWARE_TIMEOUT_SECONDS;
  Json final_state;
  const int status = follow(u, "firmware", timeout, [&](const Json& state, bool) -> std::optional<int> {
    const auto phase = link::from_text<FirmwarePhase>(lower(text_of(state, "phase")));
    // Passes over states that belong to another request, so a "complete" left from an earlier
    // update is not taken for this one's.
    if (text_of(state, "picker_request_id") != picker) return std::nullopt;
    if (phase == FirmwarePhase::complete || phase == FirmwarePhase::failed) {
      final_state = state;
      return phase == FirmwarePhase::complete ? 0 : 1;
    }
    // Idle under this request's own id means it ended without a result, which counts as failure.
    if (phase == FirmwarePhase::idle) {
      final_state = state;
      return 1;
    }
    return std::nullopt;
  });
  Json outcome{{"outcome", status == 0 ? "complete" : "failed"},
               {"firmware", final_state.is_object() ? final_state : Json(nullptr)}};
  if (status == 0) {
    // The unit's state as its controller reads it after the restart.
    try {
      // The outcome is already settled: if this read throws, the status stays 0 and the JSON only
      // lacks the members not yet filled in.
      outcome["state"] = link::to_json(u.synchronize_core_state());
      const auto after = u.identity();
      if (after) outcome["firmware_version"] = after->firmware_version;
    } catch (const std::exception& error) {
      say(std::string("Reading the state after the update failed: ") + error.what());
    }
  } else if (final_state.is_object()) {
    say("Firmware update failed: " + text_of(final_state, "message"));
  }
  std::cout << link::encode_json(outcome) << std::endl;
  // Control is given back after the outcome is printed, and a failure to do so does not change the
  // status.
  try {
    u.release_control();
  } catch (const std::exception&) {
  }
  unit->disconnect();
  return status;
}

}  // namespace

// The callbacks and options keep references to `command`, so it must outlive parsing. Both
// subcommands write the same fields, and `kind` stays none unless one of them was chosen.
void add_update_commands(CLI::App& app, UpdateCommand& command) {
  auto* software = app.add_subcommand(
      "update-software", "Install a software update package (.zylupdate, or a ZIP or folder holding one) on the unit");
  software->add_option("PATH", command.path, "Package, ZIP or folder")->required();
  software->add_flag("--yes", command.assume_yes, "Do not ask for confirmation");
  software->add_option("--timeout", command.timeout_seconds, "Seconds to wait for the outcome (default 1800)");
  software->callback([&command] { command.kind = UpdateCommand::Kind::software; });

  auto* firmware = app.add_subcommand(
      "update-firmware", "Flash an Intel HEX firmware file into the unit's synthesizer, as the laptop's picker does");
  firmware->add_option("PATH", command.path, "Intel HEX file (.hex)")->required();
  firmware->add_flag("--yes", command.assume_yes, "Do not ask for confirmation");
  firmware->add_option("--timeout", command.timeout_seconds, "Seconds to wait for the outcome (default 4000)");
  firmware->callback([&command] { command.kind = UpdateCommand::Kind::firmware; });
}

// Kind none would take the firmware path here, so the caller has to check for it first, as main
// does.
int run_update_command(const UpdateCommand& command, const std::string& host, int port) {
  try {
    if (command.kind == UpdateCommand::Kind::software) return update_software(command, host, port);
    return update_firmware(command, host, port);
  } catch (const std::exception& error) {
    say(error.what());
    return 1;
  }
}

}  // namespace zyl::tools
