#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "link/json_line.hpp"
#include "server/control_lock.hpp"

namespace zyl::server {

// The GUI state every window shares (sweep, cw, ui from the clients; device,
// firmware, software_update from the server) under one revision; every change
// raises the revision and is pushed to the clients. The device section is made
// of facts the other parts hand in (the unit's name and spur mode, the control
// lock's) and the number of sessions, read when it is refreshed.
//
// Lock: mutex_. Held, it calls only the hooks (the sessions' count and their
// push), which take the sessions' locks; the unit's owner and the control lock
// call in here with their own locks held, never the other way round.
class SharedGuiState {
 public:
  struct Hooks {
    std::function<std::size_t()> session_count;
    // Sends one line to every client but the session `except` (0: none).
    std::function<void(const std::string& line, int except)> push;
  };

  explicit SharedGuiState(Hooks hooks);

  // Every section as a server starts: empty client sections, idle updates,
  // revision 1.
  void reset();
  // Sets a section without telling anyone (before clients can connect).
  void set_quietly(const std::string& section, const link::Json& value);
  // Replaces a section the server writes and tells every client.
  void publish(const std::string& section, const link::Json& value);
  // A client's update: checked whole before anything is stored. Returns the
  // reply's members.
  link::Json update(const link::Json& updates, int except);

  // {shared_gui_state, shared_gui_revision}
  link::Json reply() const;
  link::Json snapshot() const;
  std::int64_t revision() const;
  // The device section as it stands now, counting `leave_out` sessions fewer.
  link::Json device(std::size_t leave_out = 0) const;

  // The facts of the device section; each tells the clients when the section
  // changed.
  // The unit's facts, told with the next refresh.
  void set_unit_facts(const std::string& unit_name, std::optional<int> spur_mode);
  void set_control_facts(const ControlLock::Facts& facts, int except);
  // After the sessions changed.
  void refresh_device(int except);

 private:
  link::Json device_locked(std::size_t leave_out = 0) const;
  void refresh_device_locked(int except);
  void bump_locked(int except);

  const Hooks hooks_;
  mutable std::mutex mutex_;
  link::Json shared_ = link::Json::object();
  std::int64_t revision_ = 0;
  std::string unit_name_;
  std::optional<int> spur_mode_;  // none: the module's firmware has none
  ControlLock::Facts control_;
};

}  // namespace zyl::server
