#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "instrument/clock.hpp"
#include "instrument/records.hpp"
#include "link/json_line.hpp"
#include "server/served_instrument.hpp"

namespace zyl::server {

struct UnitOwnerOptions {
  std::string unit_name;  // shown when the instrument keeps none of its own
  double state_poll_seconds = 0.0;
  double state_max_age_seconds = 1.0;
  std::vector<double> reverify_delays_seconds;
};

// The one owner of the unit: every instrument operation goes through here,
// one at a time; the last confirmed state with its revision, the identity,
// the unit's name and spur mode; the loss of the module and its
// re-verification with back-off; the polling.
//
// Locks: instrument_mutex_ (one operation at a time, held across the serial
// line) before mutex_ (everything cached). With mutex_ held it calls the
// hooks, which may take the control lock's, the shared GUI state's and the
// sessions' locks; with instrument_mutex_ alone held it may also call the
// update hosting (whether a flash owns the module). Nothing calls in here with
// a lock of another part held.
class UnitOwner {
 public:
  struct Hooks {
    // Sends one line to every client but the session `except` (0: none).
    std::function<void(const std::string& line, int except)> push;
    // The hello, with the identity and capabilities known now.
    std::function<link::Json(const std::optional<instrument::DeviceIdentity>&,
                             const std::optional<instrument::DeviceCapabilities>&)>
        hello;
    // The unit's name and spur mode for the device section, then its refresh.
    std::function<void(const std::string& unit_name, std::optional<int> spur_mode)> unit_facts;
    std::function<void(int except)> refresh_device;
    std::function<link::Json()> device;
    // {shared_gui_state, shared_gui_revision}
    std::function<link::Json()> shared_reply;
    // A firmware flash owns the module until its outcome is out.
    std::function<bool()> instrument_busy;
  };

  UnitOwner(std::shared_ptr<ServedInstrument> instrument, UnitOwnerOptions options,
            std::shared_ptr<instrument::Clock> clock, std::shared_ptr<spdlog::logger> logger, Hooks hooks);
  ~UnitOwner();
  UnitOwner(const UnitOwner&) = delete;
  UnitOwner& operator=(const UnitOwner&) = delete;

  // Opens and verifies the instrument; false (with the reason kept) when it
  // cannot be.
  bool connect();
  // The polling and re-verifying threads.
  void start();
  void stop();

  // A "command" request's reply members; `session` is told of its own
  // change in the reply, not by a push.
  link::Json run_command(int session, const link::Json& request);
  // "get_state": from the last confirmed state while it is young enough
  // (unless `force`), else read now. Either way only once every command that
  // changes the unit and reached the server before this read has ended: a
  // read never answers with a setting older than a write sent before it, on
  // whichever connection.
  link::Json read_state_reply(bool force);
  // Commands that change the unit, received and not yet ended.
  std::size_t writes_pending() const;
  // The last confirmed state's reply members, unread.
  link::Json state_reply() const;
  // Refuses (std::runtime_error) unless the module is verified.
  void require_available() const;

  // Runs the work with the instrument held: no command reaches it meanwhile.
  void with_instrument(const std::function<void(ServedInstrument&)>& work);
  // The module was connected again by another road (a flash): read it and
  // tell every client.
  void instrument_restored();
  // Marks the module lost and tells every client. With `reverify` it is
  // verified again by itself (not after a failed flash: a module left in its
  // bootloader comes back by flashing it again).
  void lose(const std::string& error, bool reverify = true);
  bool available() const;

  struct Known {
    std::optional<instrument::DeviceIdentity> identity;
    std::optional<instrument::DeviceCapabilities> capabilities;
    std::optional<instrument::DeviceState> state;
    std::int64_t state_revision = 0;
    bool available = false;
  };
  Known known() const;
  // The "hardware_error" line when the module is not verified.
  std::optional<std::string> hardware_error_line() const;

 private:
  bool lose_if_link_lost(const std::string& error);
  [[noreturn]] void fail_operation(const std::exception& error);
  void instrument_back_locked(const std::optional<instrument::DeviceIdentity>& identity,
                              const std::optional<instrument::DeviceCapabilities>& capabilities,
                              const instrument::DeviceState& state, const std::optional<std::string>& name,
                              std::optional<int> spur);
  void record_state_locked(const instrument::DeviceState& state, int except);
  void publish_state_locked(const instrument::DeviceState& state, int except);
  link::Json state_reply_locked() const;
  link::Json hardware_error_locked() const;
  void unit_facts_locked();
  void reverify_loop();
  bool reverify();
  void poll_loop();

  const std::shared_ptr<ServedInstrument> instrument_;
  const UnitOwnerOptions options_;
  const std::shared_ptr<instrument::Clock> clock_;
  const std::shared_ptr<spdlog::logger> logger_;
  const Hooks hooks_;
  std::thread poll_thread_, reverify_thread_;

  std::mutex instrument_mutex_;  // one instrument operation at a time

  mutable std::mutex mutex_;  // everything below
  std::condition_variable wake_;  // a loss, or stop
  bool running_ = false;
  std::optional<instrument::DeviceIdentity> identity_;
  std::optional<instrument::DeviceCapabilities> capabilities_;
  std::optional<instrument::DeviceState> state_;
  std::int64_t state_revision_ = 0;
  double state_time_ = 0.0;       // when state_ was last confirmed, on clock_
  std::uint64_t full_reads_ = 0;  // reads of the whole state, in order
  bool available_ = false;
  std::string unavailable_reason_;  // why, while !available_
  bool reverify_due_ = false;       // lost after it was verified: try again
  double last_reverify_warning_ = -1e18;  // on clock_: one warning a minute
  std::string unit_name_;
  std::optional<int> spur_mode_;  // as the module confirmed it; none: its firmware has none
  // Commands that change the unit, by the order they were received in.
  std::uint64_t writes_received_ = 0;
  std::set<std::uint64_t> writes_pending_;
  std::condition_variable write_ended_;  // (with mutex_) one of them ended
};

}  // namespace zyl::server
