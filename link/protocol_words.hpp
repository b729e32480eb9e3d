#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include "instrument/enums.hpp"
#include "link/json_line.hpp"

namespace zyl::link {

// The words of the protocol between the clients and the server, one table
// each, so that the window, zylctl, the SCPI front and the server read them
// alike: what a request or command is called on the wire and what it does to
// the unit. Trigger modes, reference modes and reference statuses are the
// instrument's own enumerations (instrument/enums.hpp), written on the wire
// by their to_text value.

using instrument::ReferenceMode;
using instrument::ReferenceStatus;
using instrument::SweepTriggerMode;
using instrument::reference_locked;

// --- request types
// -----------------------------------------------------------------

enum class RequestType {
  get_state,
  get_shared_gui_state,
  update_shared_gui_state,
  acquire_control,
  release_control,
  set_multi_session,
  command,
  firmware_request_picker,
  firmware_picker_cancel,
  firmware_upload_begin,
  firmware_upload_chunk,
  firmware_upload_commit,
  firmware_upload_cancel,
  software_update_prepare,
  software_update_begin,
  software_update_chunk,
  software_update_commit,
  software_update_cancel,
  get_connection_info,
};

struct RequestWord {
  RequestType member;
  std::string_view word;
  // Changes the unit, so only a session in control may send it. For
  // "command" the command's own flag decides (command_changes_unit).
  bool changes_unit;
  // Acts for the client id it carries: the id must be the session's own.
  bool acts_for_client;
  // Sending it twice does no harm, so the USB client may send it again when
  // its reply was lost. For "command" the command's own flag decides.
  bool retry_safe;
};

// Every request a client sends. Cancelling one's own upload and every read
// stay open to any session; the steps that start or feed an update do not.
inline constexpr RequestWord REQUEST_WORDS[] = {
    {RequestType::get_state, "get_state", false, false, true},
    {RequestType::get_shared_gui_state, "get_shared_gui_state", false, false, true},
    {RequestType::update_shared_gui_state, "update_shared_gui_state", true, false, false},
    {RequestType::acquire_control, "acquire_control", false, true, true},
    {RequestType::release_control, "release_control", false, true, true},
    {RequestType::set_multi_session, "set_multi_session", false, true, false},
    {RequestType::command, "command", true, false, false},
    {RequestType::firmware_request_picker, "firmware_request_picker", true, true, false},
    {RequestType::firmware_picker_cancel, "firmware_picker_cancel", false, true, false},
    {RequestType::firmware_upload_begin, "firmware_upload_begin", true, true, false},
    {RequestType::firmware_upload_chunk, "firmware_upload_chunk", true, true, true},
    {RequestType::firmware_upload_commit, "firmware_upload_commit", true, true, false},
    {RequestType::firmware_upload_cancel, "firmware_upload_cancel", false, true, false},
    {RequestType::software_update_prepare, "software_update_prepare", true, true, false},
    {RequestType::software_update_begin, "software_update_begin", true, true, false},
    {RequestType::software_update_chunk, "software_update_chunk", true, true, true},
    {RequestType::software_update_commit, "software_update_commit", true, true, false},
    {RequestType::software_update_cancel, "software_update_cancel", false, true, false},
    {RequestType::get_connection_info, "get_connection_info", false, false, true},
};


// --- command names (the `name` of a "command" request)
// -------------------------------------------------------------

enum class CommandName {
  set_frequency_hz,
  set_power_dbm,
  set_phase_enabled,
  set_phase_degrees,
  set_rf_enabled,
  set_reference_mode,
  configure_frequency_sweep,
  configure_list_sweep,
  start_frequency_sweep,
  start_list_sweep,
  disarm_configured_sweep,
  stop_sweep,
  stop_sweep_keep_rf_on,
  send_bus_trigger,
  read_sweep_activity,
  get_device_info,
  set_unit_name,
  set_spur_mode,
  save_state,
  set_buzzer_enabled,
  reconnect_hardware,
};

struct CommandWord {
  CommandName member;
  std::string_view word;
  bool changes_unit;  // writes to the unit: control is needed
  bool retry_safe;    // a read the USB client may send again
};

inline constexpr CommandWord COMMAND_WORDS[] = {
    {CommandName::set_frequency_hz, "set_frequency_hz", true, false},
    {CommandName::set_power_dbm, "set_power_dbm", true, false},
    {CommandName::set_phase_enabled, "set_phase_enabled", true, false},
    {CommandName::set_phase_degrees, "set_phase_degrees", true, false},
    {CommandName::set_rf_enabled, "set_rf_enabled", true, false},
    {CommandName::set_reference_mode, "set_reference_mode", true, false},
    {CommandName::configure_frequency_sweep, "configure_frequency_sweep", true, false},
    {CommandName::configure_list_sweep, "configure_list_sweep", true, false},
    {CommandName::start_frequency_sweep, "start_frequency_sweep", true, false},
    {CommandName::start_list_sweep, "start_list_sweep", true, false},
    {CommandName::disarm_configured_sweep, "disarm_configured_sweep", true, false},
    {CommandName::stop_sweep, "stop_sweep", true, false},
    {CommandName::stop_sweep_keep_rf_on, "stop_sweep_keep_rf_on", true, false},
    {CommandName::send_bus_trigger, "send_bus_trigger", true, false},
    {CommandName::read_sweep_activity, "read_sweep_activity", false, false},
    {CommandName::get_device_info, "get_device_info", false, true},
    {CommandName::set_unit_name, "set_unit_name", true, false},
    {CommandName::set_spur_mode, "set_spur_mode", true, false},
    {CommandName::save_state, "save_state", true, false},
    {CommandName::set_buzzer_enabled, "set_buzzer_enabled", true, false},
    {CommandName::reconnect_hardware, "reconnect_hardware", true, false},
};

// Whether a command of that name changes the unit; a name this table does
// not know counts as changing it (it is refused later, but never let past
// the control lock).
bool command_changes_unit(std::string_view word);

// Whether a request changes the unit: by its type, and for a "command" by
// the text of its `name` (a missing or non-text name counts as changing).
// An unknown type changes nothing here; the server refuses it.
bool request_changes_unit(std::string_view type, const Json& request);
// Whether a request acts for the client id it carries.
bool request_acts_for_client(std::string_view type);
// Whether the USB client may send a request again after its reply was lost.
bool request_retry_safe(const Json& request);

// --- update phases (the `phase` of the "firmware" and "software_update"
// sections of the shared state)
// -----------------------------------------------------------------------

// The server reports these; a phase word no table knows is still carried
// and shown, it only belongs to no group.
enum class FirmwarePhase {
  idle,
  selecting,  // a file is wanted from the targeted client
  uploading,
  queued,
  preparing,
  bootloader,
  flashing,
  reconnecting,
  complete,
  failed,
};

// The groups of firmware phases the clients act on.
namespace firmware_group {
inline constexpr unsigned in_progress = 1;  // the targeted laptop shows the unit's message
inline constexpr unsigned blocking = 2;     // every connected window locks its controls
inline constexpr unsigned active = 4;       // the update buttons are disabled
}  // namespace firmware_group

struct FirmwarePhaseWord {
  FirmwarePhase member;
  std::string_view word;
  unsigned groups;
  constexpr bool in(unsigned group) const { return (groups & group) != 0; }
};

inline constexpr auto FIRMWARE_PHASE_WORDS = [] {
  using namespace firmware_group;
  const unsigned flashing = in_progress | blocking | active;
  return std::to_array<FirmwarePhaseWord>({
      {FirmwarePhase::idle, "idle", 0},
      {FirmwarePhase::selecting, "selecting", active},
      {FirmwarePhase::uploading, "uploading", in_progress | active},
      {FirmwarePhase::queued, "queued", flashing},
      {FirmwarePhase::preparing, "preparing", flashing},
      {FirmwarePhase::bootloader, "bootloader", flashing},
      {FirmwarePhase::flashing, "flashing", flashing},
      {FirmwarePhase::reconnecting, "reconnecting", flashing},
      {FirmwarePhase::complete, "complete", 0},
      // Stays blocking until the unit reports another phase.
      {FirmwarePhase::failed, "failed", blocking},
  });
}();

enum class SoftwarePhase {
  idle,
  ready,       // the upload is being prepared
  scheduling,
  uploading,
  scheduled,   // accepted; the installer runs and the unit reboots
  installing,
  complete,
  failed,
  canceled,
};

enum class SoftwarePhaseGroup { active, finished, other };

struct SoftwarePhaseWord {
  SoftwarePhase member;
  std::string_view word;
  SoftwarePhaseGroup group;
};

inline constexpr SoftwarePhaseWord SOFTWARE_PHASE_WORDS[] = {
    {SoftwarePhase::idle, "idle", SoftwarePhaseGroup::finished},
    {SoftwarePhase::ready, "ready", SoftwarePhaseGroup::active},
    {SoftwarePhase::scheduling, "scheduling", SoftwarePhaseGroup::active},
    {SoftwarePhase::uploading, "uploading", SoftwarePhaseGroup::active},
    {SoftwarePhase::scheduled, "scheduled", SoftwarePhaseGroup::active},
    {SoftwarePhase::installing, "installing", SoftwarePhaseGroup::active},
    {SoftwarePhase::complete, "complete", SoftwarePhaseGroup::finished},
    {SoftwarePhase::failed, "failed", SoftwarePhaseGroup::finished},
    {SoftwarePhase::canceled, "canceled", SoftwarePhaseGroup::finished},
};

// The group of a phase word; "other" for a word the table does not know.
SoftwarePhaseGroup software_phase_group_of(std::string_view word);

// An update section as the server publishes it: {"phase", "progress",
// "message"} (the firmware section adds its target members).
Json update_section(std::string_view phase, int progress, std::string_view message);

// --- looking the words up
// ----------------------------------------------------------------

// The table of each enumeration above; every member has exactly one row.
constexpr const auto& words_of(RequestType) { return REQUEST_WORDS; }
constexpr const auto& words_of(CommandName) { return COMMAND_WORDS; }
constexpr const auto& words_of(FirmwarePhase) { return FIRMWARE_PHASE_WORDS; }
constexpr const auto& words_of(SoftwarePhase) { return SOFTWARE_PHASE_WORDS; }

template <class E>
concept ProtocolWord = requires(E member) { words_of(member); };

// The row of a member.
template <ProtocolWord E>
constexpr const auto& row_of(E member) {
  for (const auto& row : words_of(member))
    if (row.member == member) return row;
  return words_of(member)[0];  // not reached: the table test walks every member
}

// The row of a wire word; none for a word the table does not know (words
// are compared exactly, as they travel).
template <ProtocolWord E>
constexpr const auto* row_of_word(std::string_view word) {
  for (const auto& row : words_of(E{}))
    if (row.word == word) return &row;
  return static_cast<decltype(&words_of(E{})[0])>(nullptr);
}

// The wire word of a member ("get_state", "uploading").
template <ProtocolWord E>
constexpr std::string_view to_text(E member) {
  return row_of(member).word;
}

// The member of a wire word; none for a word the table does not know.
template <ProtocolWord E>
constexpr std::optional<E> from_text(std::string_view word) {
  const auto* row = row_of_word<E>(word);
  return row ? std::optional<E>(row->member) : std::nullopt;
}

// --- discovery
// -------------------------------------------------------------------------

inline constexpr const char* DISCOVERY_MAGIC = "HVK_ZYL_DISCOVER_V1";         // the query's `type`
inline constexpr const char* DISCOVERY_REPLY = "HVK_ZYL_DISCOVERY_REPLY_V1";  // the reply's `type`
inline constexpr int DEFAULT_SERVER_PORT = 8765;  // TCP for the lines, UDP for discovery
inline constexpr const char* DEFAULT_SERVER_HOST = "192.168.7.2";  // the laptop's direct LAN link
// Where servers on 127.0.0.x hear a query sent to all of them.
inline constexpr const char* LOOPBACK_BROADCAST = "127.255.255.255";
// The largest discovery datagram read; longer ones are cut (and then fail
// to parse).
inline constexpr std::size_t MAX_DISCOVERY_DATAGRAM_BYTES = 8192;

}  // namespace zyl::link
