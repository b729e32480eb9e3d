#pragma once

#include <functional>
#include <optional>
#include <string>

#include "link/json_line.hpp"
#include "server/served_instrument.hpp"

namespace zyl::server {

// Who holds the unit's control lock, as the update services need it.
struct ControlHolders {
  std::optional<std::string> owner_id;
  std::optional<int> owner_session;
  std::optional<int> requester_session;  // the session bound to the requester's id
  bool requester_holds_control = false;
};

// What the update services need of the hardware server that hosts them.
struct UpdateHost {
  // Replaces one section of the shared GUI state, raises the revision and
  // pushes the state to every client.
  std::function<void(const std::string& section, const link::Json& value)> publish;
  // The members every update reply carries: shared_gui_state, shared_gui_revision.
  std::function<link::Json()> shared_reply;
  std::function<ControlHolders(const std::string& requester_id)> control;
  // Runs the work with the instrument held: no command reaches it meanwhile.
  std::function<void(const std::function<void(ServedInstrument&)>&)> with_instrument;
  // The instrument was connected again (new identity, state): tell every client.
  std::function<void()> instrument_restored;
  std::function<void(const std::string& error)> instrument_lost;
  // Ends one client's connection at once, without its pending reply.
  std::function<void(int session_id)> drop_session;
  // Drops every client, refuses connections for the seconds given, then
  // serves again (a unit rebooting). Runs `while_away` before serving again.
  // Empty unless the server was given a reboot (HardwareServerOptions::reboot):
  // the outcome is then told at once.
  std::function<void(double seconds, const std::function<void()>& while_away)> reboot;
};

}  // namespace zyl::server
