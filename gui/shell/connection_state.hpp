#pragma once

#include <optional>
#include <string_view>

#include "instrument/enums.hpp"

namespace zyl::gui {

// Where the window's connection to its unit stands. One value, changed only
// by the events below through the transition table, so that what the window
// enables, how it draws RF and what it says about the link all follow from
// the same place.
enum class ConnectionPhase {
  disconnected,               // nothing connected (start, Disconnect, a rejected connect)
  connecting,                 // stage 1: link, identity, control
  loading,                    // stage 2: state, details, shared state
  connected,                  // the unit's state is in; controls usable
  connected_without_details,  // stage 2 gave up; controls stay disabled
  module_lost,                // the server is there, its synthesizer module is not
  link_lost,                  // the server link is gone (or a fault found it down)
  awaiting_reboot,            // a software update reboots the unit; timed reconnects
};

enum class ConnectionEvent {
  connect_started,
  stage1_succeeded,
  stage1_failed,  // also a unit whose limits cannot be trusted
  stage2_succeeded,
  stage2_gave_up,
  refresh_succeeded,
  refresh_failed,         // an operator's Refresh ZYL Connection failed
  control_refused,        // the unit is back but another computer holds it
  module_lost,            // the server reports its module lost
  link_lost,              // the server link dropped
  link_found_down,        // a failed command found the link down
  reboot_wait_started,    // a software update reboots the unit
  reboot_wait_gave_up,    // the unit took longer than the reconnect attempts
  disconnected,           // the operator's Disconnect
};

std::string_view to_text(ConnectionPhase phase);
std::string_view to_text(ConnectionEvent event);

// The next phase for an event, or none when the event means nothing in that
// phase (a late loss after a disconnect, a stage outcome of a connection
// that has been replaced, ...).
std::optional<ConnectionPhase> next_phase(ConnectionPhase phase, ConnectionEvent event);

// How the RF button draws the output.
enum class RfDisplay { off, on, unknown };

// The connection of one window: its phase and the two facts that outlive a
// phase. Plain C++, event loop thread only.
class ConnectionState {
 public:
  ConnectionPhase phase() const { return phase_; }
  // Applies an event; false (and no change) when the table has no entry.
  bool apply(ConnectionEvent event);

  // The window's `connected`: a unit is connected and its identity known.
  bool connected() const;
  // The shared GUI state may be published and taken in: a connect or a
  // refresh completed since the last connect started.
  bool shared_gui_ready() const { return completed_; }
  // The controls that change the unit may be used (before the output's own
  // rule, see controls_usable below).
  bool unit_reachable() const { return phase_ == ConnectionPhase::connected; }
  // The loss is known: no command can reach the module, so no refresh is
  // worth asking for.
  bool known_lost() const;
  // A greeting of the server brings the unit back (the touch screen reads it
  // back in by itself; the laptop only when its connection stayed up).
  bool reads_back_on_greeting(bool laptop) const;
  // The laptop's connection dropped since it last took control: the server
  // no longer counts it as the controller.
  bool control_lost() const { return control_lost_; }

  // The unit's own screen: what the window waits for, in a few words, or
  // empty while nothing is awaited.
  std::string_view waiting_text() const;

 private:
  ConnectionPhase phase_ = ConnectionPhase::disconnected;
  bool completed_ = false;
  bool control_lost_ = false;
};

// The RF button's form: an output the unit has not confirmed since the link
// went away, or one it reports as unknown, is unknown, never off.
RfDisplay rf_display(const ConnectionState& connection, instrument::RFState confirmed);

// The controls that change the unit are usable: the unit is reachable and
// its output known.
bool controls_usable(const ConnectionState& connection, instrument::RFState confirmed);

}  // namespace zyl::gui
