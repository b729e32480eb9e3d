/*
 * Decides, with a pure transition table and a small state holder, where a connection stands and
 * what may be done with it. next_phase() maps a phase and an event to a new phase or to nothing;
 * ConnectionState::apply() stores the result and then updates the two flags, which no phase
 * carries. The queries and the two free functions at the end derive text, RF display and usability
 * from that state and keep none of their own.
 */
#include "gui/shell/connection_state.hpp"

namespace zyl::gui {

using Phase = ConnectionPhase;
using Event = ConnectionEvent;

std::string_view to_text(ConnectionPhase phase) {
  switch (phase) {
    case Phase::disconnected: return "disconnected";
    case Phase::connecting: return "connecting";
    case Phase::loading: return "loading";
    case Phase::connected: return "connected";
    case Phase::connected_without_details: return "connected without details";
    case Phase::module_lost: return "module lost";
    case Phase::link_lost: return "link lost";
    case Phase::awaiting_reboot: return "awaiting reboot";
  }
  // Reached only by a value outside the enumeration, since every enumerator returns above.
  return "?";
}

std::string_view to_text(ConnectionEvent event) {
  switch (event) {
    case Event::connect_started: return "connect started";
    case Event::stage1_succeeded: return "stage 1 succeeded";
    case Event::stage1_failed: return "stage 1 failed";
    case Event::stage2_succeeded: return "stage 2 succeeded";
    case Event::stage2_gave_up: return "stage 2 gave up";
    case Event::refresh_succeeded: return "refresh succeeded";
    case Event::refresh_failed: return "refresh failed";
    case Event::control_refused: return "control refused";
    case Event::module_lost: return "module lost";
    case Event::link_lost: return "link lost";
    case Event::link_found_down: return "link found down";
    case Event::reboot_wait_started: return "reboot wait started";
    case Event::reboot_wait_gave_up: return "reboot wait gave up";
    case Event::disconnected: return "disconnected";
  }
  return "?";
}

namespace {

// A connection whose unit was in reach: a loss of it means something.
bool holds_unit(Phase phase) {
  return phase == Phase::loading || phase == Phase::connected || phase == Phase::connected_without_details;
}

}  // namespace

std::optional<ConnectionPhase> next_phase(ConnectionPhase phase, ConnectionEvent event) {
  switch (event) {
    // The operator's steps and a completed refresh hold in every phase.
    case Event::connect_started: return Phase::connecting;
    case Event::disconnected: return Phase::disconnected;
    case Event::control_refused: return Phase::disconnected;
    case Event::refresh_succeeded: return Phase::connected;
    // A stage result counts only in the phase that awaits it: a success arriving after Disconnect
    // finds the phase disconnected, gives nothing and cannot revive the connection.
    case Event::stage1_succeeded:
      if (phase == Phase::connecting) return Phase::loading;
      return std::nullopt;
    case Event::stage1_failed: return Phase::disconnected;
    case Event::stage2_succeeded:
      if (phase == Phase::loading) return Phase::connected;
      return std::nullopt;
    case Event::stage2_gave_up:
      if (phase == Phase::loading) return Phase::connected_without_details;
      return std::nullopt;
    case Event::refresh_failed:
      // While an update reboots the unit the timed attempts go on.
      if (phase == Phase::awaiting_reboot) return phase;
      if (holds_unit(phase) || phase == Phase::module_lost || phase == Phase::link_lost) return Phase::link_lost;
      return std::nullopt;
    case Event::module_lost:
      // A loss found by a failed command is made precise by the server's word.
      if (holds_unit(phase) || phase == Phase::link_lost) return Phase::module_lost;
      // Returning the same phase differs from returning nothing: apply() then reports the event as
      // accepted.
      if (phase == Phase::module_lost) return phase;
      return std::nullopt;
    case Event::link_lost:
      if (holds_unit(phase) || phase == Phase::module_lost) return Phase::link_lost;
      // A repeat still matters: link_found_down or refresh_failed may have led here without
      // marking control as lost, and accepting this event lets apply() set that flag.
      if (phase == Phase::link_lost) return phase;
      return std::nullopt;
    case Event::link_found_down:
      // What the server said about the loss is more precise.
      if (holds_unit(phase)) return Phase::link_lost;
      return std::nullopt;
    case Event::reboot_wait_started:
      // Connecting and the phases with a unit in reach are refused, so the wait starts only after
      // a loss or from disconnected.
      if (phase == Phase::module_lost || phase == Phase::link_lost || phase == Phase::disconnected) {
        return Phase::awaiting_reboot;
      }
      if (phase == Phase::awaiting_reboot) return phase;
      return std::nullopt;
    case Event::reboot_wait_gave_up:
      // Given up on the timer, not on the unit: its next greeting still
      // brings it back.
      if (phase == Phase::awaiting_reboot) return Phase::link_lost;
      return std::nullopt;
  }
  return std::nullopt;
}

bool ConnectionState::apply(ConnectionEvent event) {
  auto next = next_phase(phase_, event);
  // Leaving before the flags are touched keeps a refused event free of side effects.
  if (!next) return false;
  phase_ = *next;
  switch (event) {
    case Event::connect_started:
    case Event::disconnected:
    case Event::control_refused:
    case Event::stage1_failed:
      // control_lost_ is left alone here: after a dropped link it stays set through a new connect
      // until stage 1 or a refresh succeeds.
      completed_ = false;
      break;
    case Event::stage2_succeeded:
    case Event::refresh_succeeded:
      completed_ = true;
      control_lost_ = false;
      break;
    case Event::stage1_succeeded:
      control_lost_ = false;
      break;
    case Event::link_lost:
      control_lost_ = true;
      break;
    default:
      // Both flags stay as they are. After stage2_gave_up completed_ is therefore still false, as
      // connect_started left it; after module_lost an earlier completion still counts.
      break;
  }
  return true;
}

bool ConnectionState::connected() const { return holds_unit(phase_); }

bool ConnectionState::known_lost() const {
  return phase_ == Phase::module_lost || phase_ == Phase::link_lost || phase_ == Phase::awaiting_reboot;
}

bool ConnectionState::reads_back_on_greeting(bool laptop) const {
  // Only a lost module leaves the laptop's connection, and its control of
  // the unit, in place; after a lost connection its operator takes control
  // again.
  if (phase_ == Phase::module_lost) return true;
  // With the link itself gone, a greeting is enough for the unit's own screen but not for the
  // laptop.
  if (phase_ == Phase::link_lost || phase_ == Phase::awaiting_reboot) return !laptop;
  return false;
}

std::string_view ConnectionState::waiting_text() const {
  switch (phase_) {
    case Phase::module_lost: return "Waiting for module...";
    case Phase::link_lost: return "Waiting for server...";
    case Phase::awaiting_reboot: return "Unit restarting...";
    default: return {};
  }
}

RfDisplay rf_display(const ConnectionState& connection, instrument::RFState confirmed) {
  // The loss is tested first because the confirmed value may still read ON from before it.
  if (connection.known_lost() || confirmed == instrument::RFState::UNKNOWN) return RfDisplay::unknown;
  return confirmed == instrument::RFState::ON ? RfDisplay::on : RfDisplay::off;
}

bool controls_usable(const ConnectionState& connection, instrument::RFState confirmed) {
  // connected_without_details fails here although connected() is true for it, because
  // unit_reachable() accepts the connected phase alone.
  return connection.unit_reachable() && confirmed != instrument::RFState::UNKNOWN;
}

}  // namespace zyl::gui
