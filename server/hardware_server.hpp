#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "instrument/clock.hpp"
#include "link/json_line.hpp"
#include "server/peer_policy.hpp"
#include "server/served_instrument.hpp"
#include "server/extra_requests.hpp"

namespace zyl::link {
class TcpListener;
class TcpStream;
class UdpSocket;
}  // namespace zyl::link

namespace zyl::server {

class DiscoveryResponder;
class FirmwareUpdateService;
class InstrumentFirmwareFlasher;
class SoftwareInstaller;
class SoftwareUpdateService;

inline constexpr const char* DISCOVERY_MAGIC = "HVK_ZYL_DISCOVER_V1";
inline constexpr const char* DISCOVERY_REPLY = "HVK_ZYL_DISCOVERY_REPLY_V1";

struct HardwareServerOptions {
  std::string host = "127.0.0.1";  // the address to listen on
  // Peers that may connect or get a discovery reply; loopback always may.
  // Empty: every address.
  std::vector<Ipv4Network> allowed_networks;
  ConnectionLimits connection_limits;
  // What may wait to be sent to one client; a client that stops reading is
  // dropped once this much is queued for it, or once one send has waited
  // send_timeout_seconds.
  std::size_t max_queued_bytes = 1024 * 1024;
  double send_timeout_seconds = 5.0;
  // A peer that vanished without closing (cable pulled, asleep) is noticed
  // after about idle + interval * probes seconds: its control and uploads
  // are released then.
  int keepalive_idle_seconds = 20;
  int keepalive_interval_seconds = 5;
  int keepalive_probes = 6;
  int port = 8765;  // 0: any free port (see port())
  bool discovery = true;  // answer UDP discovery queries on the same port number
  // Re-read the instrument this often and push changes (0: never).
  double state_poll_seconds = 0.0;
  // "get_state" answers from the last confirmed state while it is younger
  // than this; older, the instrument is read again ("get_state" with
  // "fresh": true always reads). Every command refreshes the confirmed
  // state, so many clients polling do not flood the serial line; while a
  // sweep runs only a full read does, so the sweep's position keeps moving.
  double state_max_age_seconds = 1.0;
  // After the instrument link is lost the server opens and verifies the
  // module again by itself, waiting this long before each try (the last
  // pause repeats). The last pause is short enough that a module whose line
  // is clean again is back within seconds. Empty: it waits for a client's
  // "reconnect_hardware".
  std::vector<double> reverify_delays_seconds{0.5, 1.0, 2.0};
  std::shared_ptr<instrument::Clock> clock;  // none: the system clock
  // Device name shown when the instrument keeps none of its own.
  std::string unit_name = "ZYL Synthesizer";
  // The program announced in every hello: what runs, the chassis server or
  // the simulator.
  std::string server_name = "zyl-server";
  std::shared_ptr<spdlog::logger> logger;
  // Requests beyond the wire protocol (a simulated unit's own, for one).
  ExtraRequests extra_requests;
  // Updates: none refuses that kind of update.
  std::shared_ptr<InstrumentFirmwareFlasher> firmware_flasher;
  std::shared_ptr<SoftwareInstaller> software_installer;
  std::string software_staging_directory;  // empty: under the temporary folder
  std::string software_status_file;        // an installer's outcome across a reboot
};

// A hardware server for one unit, usable in-process: JSON lines over TCP
// (hello first, one reply per request, pushes of state, shared GUI state,
// control status and hardware errors), the UDP discovery answer, and local
// sessions for a USB bridge. Thread-safe.
class ZYLHardwareServer {
 public:
  ZYLHardwareServer(std::shared_ptr<ServedInstrument> instrument, HardwareServerOptions options = {});
  ~ZYLHardwareServer();
  ZYLHardwareServer(const ZYLHardwareServer&) = delete;
  ZYLHardwareServer& operator=(const ZYLHardwareServer&) = delete;

  // Connects the instrument, binds and starts serving. An instrument that
  // cannot be connected or verified (one left in its bootloader, or not
  // answering) does not stop the server: it serves without it, tells every
  // client why, and can still flash it. Throws when the port cannot be bound.
  void start();
  // Refuses new update commits, waits for a running firmware flash to end
  // (a module cut off mid-flash stays in its bootloader), then closes every
  // connection and ends every thread; the instrument's output is left as it is.
  void stop();
  int port() const { return port_; }
  bool running() const { return running_; }

  // A session without a socket, for the USB bridge and the SCPI listener:
  // requests get replies, pushes are not delivered. It counts as a remote
  // computer: the control lock applies to it as to any network client,
  // unless `peer` (the address the session serves) is the unit's own.
  int open_local_session(const std::string& label, std::optional<link::Ipv4Address> peer = std::nullopt);
  void close_local_session(int session_id);
  link::Json handle_local_request(int session_id, const link::Json& request);

  // Tells every client that the instrument link is lost; the server then
  // verifies the module again by itself.
  void report_hardware_error(const std::string& error);
  // Whether the module is verified and in use (false while it is lost).
  bool hardware_available() const;

  // Who may connect, and how many at once: shared with the SCPI listener.
  PeerAdmission& peer_admission() { return admission_; }

  std::size_t client_count() const;
  link::Json shared_gui_state() const;
  std::int64_t shared_gui_revision() const;
  link::Json control_status() const;

  // The update services (set up by start()), for tests' fault switches.
  SoftwareUpdateService* software_updates() const { return software_.get(); }
  FirmwareUpdateService* firmware_updates() const { return firmware_.get(); }

 private:
  struct Session;

  void accept_loop();
  link::Json discovery_reply() const;
  void poll_loop();
  void serve_session(const std::shared_ptr<Session>& session);
  void write_loop(const std::shared_ptr<Session>& session);
  void write_queued_lines(Session& session);
  // Gives the session's address back to the admission, once.
  void release_admission(Session& session);
  void end_session(const std::shared_ptr<Session>& session);
  void reap_finished();

  // Serves a new connection when the admission lets it in; else it is closed.
  PeerAdmission::Verdict admit(std::unique_ptr<link::TcpStream> stream);
  bool wait_unless_stopping(double seconds);
  link::Json handle_request(const std::shared_ptr<Session>& session, const link::Json& request);
  // Binds the request's client id to the session, or refuses an id that
  // another connection holds.
  void bind_client_id(const std::shared_ptr<Session>& session, const std::string& type, const link::Json& request);
  // Refuses a change of the unit from a session that must leave it to the
  // computer holding control.
  void require_control(const std::shared_ptr<Session>& session, const std::string& type, const link::Json& request);
  link::Json dispatch(const std::shared_ptr<Session>& session, const std::string& type, const link::Json& request);
  link::Json run_command(const std::shared_ptr<Session>& session, const link::Json& request);
  link::Json read_state_reply(bool force);
  link::Json state_reply_locked() const;
  link::Json acquire_control(const std::shared_ptr<Session>& session, const link::Json& request);
  link::Json release_control(const std::shared_ptr<Session>& session, const link::Json& request);
  link::Json set_multi_session(const std::shared_ptr<Session>& session, const link::Json& request);
  link::Json update_shared_gui_state(const std::shared_ptr<Session>& session, const link::Json& request);

  // mutex_ held for the helpers below.
  link::Json hello_locked() const;
  link::Json control_locked() const;
  link::Json device_locked() const;
  bool refresh_device_section_locked();
  void bump_shared_locked(const std::shared_ptr<Session>& except);
  void record_state_locked(const instrument::DeviceState& state, const std::shared_ptr<Session>& except);
  // Takes `state` as the confirmed one under a new revision and pushes it.
  void publish_state_locked(const instrument::DeviceState& state, const std::shared_ptr<Session>& except);
  void push_locked(const link::Json& message, const std::shared_ptr<Session>& except);
  void enqueue(Session& session, const std::string& line);
  // Marks the module lost and tells every client. With `reverify` the server
  // tries to verify it again by itself (not after a failed flash: a module
  // left in its bootloader comes back by flashing it again).
  void lose_instrument(const std::string& error, bool reverify = true);
  // Asks the instrument whether its link is lost (after every operation and
  // read, whichever way it ended) and, when it is, loses it; `error` is the
  // reason when the instrument gives none. True when lost.
  bool lose_if_link_lost(const std::string& error);
  // Called from the handler of an operation's failure: loses the module when
  // its link is lost, then passes the failure on (a refusal for want of a
  // verified module with the reason).
  [[noreturn]] void fail_operation(const std::exception& error);
  // The module is verified again (by any road): publish it to every client.
  void instrument_back_locked(const std::optional<instrument::DeviceIdentity>& identity,
                              const std::optional<instrument::DeviceCapabilities>& capabilities,
                              const instrument::DeviceState& state, const std::optional<std::string>& name,
                              std::optional<int> spur);
  void reverify_loop();
  // One try at opening and verifying a lost module; true when it is back
  // (or no longer needs it).
  bool reverify_instrument();
  // Opens and verifies the instrument for start(); false (with the reason
  // kept) when it cannot be.
  bool connect_instrument();
  // The "hardware_error" message with the reason the instrument is unavailable.
  link::Json hardware_error_locked() const;
  // True when it waited for a flash (whose outcome is then on its way out).
  bool wait_for_flash_before_stop();

  // Updates (hardware_server_updates.cpp).
  void start_update_services();
  void stop_update_services();
  std::optional<link::Json> dispatch_update(int session_id, const std::string& type, const link::Json& request);
  // Ends the connection of one session (0: of every session with one), after
  // what is queued for it went out.
  void drop_sessions(int session_id);
  void update_session_ended(int session_id);
  void simulate_reboot(double seconds, const std::function<void()>& while_away);

  const std::shared_ptr<ServedInstrument> instrument_;
  const HardwareServerOptions options_;
  const std::shared_ptr<spdlog::logger> logger_;
  const std::shared_ptr<instrument::Clock> clock_;

  std::atomic<bool> running_{false};
  std::atomic<bool> stopping_{false};  // stop() has begun: no update may start
  std::atomic<int> port_{0};
  std::unique_ptr<link::TcpListener> listener_;
  std::unique_ptr<DiscoveryResponder> discovery_;
  std::thread accept_thread_, poll_thread_, reverify_thread_;
  // accept_thread_ is replaced by a simulated reboot on an update worker.
  std::mutex accept_mutex_;
  PeerAdmission admission_;
  std::mutex poll_mutex_;
  std::condition_variable poll_cv_;

  std::mutex instrument_mutex_;  // one instrument operation at a time

  mutable std::mutex mutex_;  // everything below
  int next_session_id_ = 1;
  std::map<int, std::shared_ptr<Session>> sessions_;
  std::vector<std::shared_ptr<Session>> finished_;
  std::optional<instrument::DeviceIdentity> identity_;
  std::optional<instrument::DeviceCapabilities> capabilities_;
  std::optional<instrument::DeviceState> state_;
  std::int64_t state_revision_ = 0;
  double state_time_ = 0.0;  // when state_ was last confirmed, on clock_
  std::uint64_t full_reads_ = 0;  // reads of the whole state, in order
  bool hardware_available_ = false;
  std::string unavailable_reason_;  // why, while !hardware_available_
  bool reverify_due_ = false;       // lost after it was verified: try again
  std::condition_variable reverify_cv_;  // (with mutex_) a loss, or stop
  double last_reverify_warning_ = -1e18;  // on clock_: one warning a minute
  // Control lock: who holds it (first holder), everyone who holds it under
  // multi-session, and which session acquired each id.
  std::optional<std::string> owner_id_;
  std::optional<std::string> owner_label_;
  std::map<std::string, std::string> controllers_;       // client id -> label
  std::map<std::string, int> controller_sessions_;        // client id -> session
  std::map<std::string, int> client_sessions_;            // every client id named -> its session
  bool multi_session_ = false;
  std::string unit_name_;
  std::optional<int> spur_mode_;  // as the module confirmed it; none: its firmware has none
  link::Json shared_ = link::Json::object();
  std::int64_t shared_revision_ = 0;

  std::shared_ptr<SoftwareUpdateService> software_;
  std::shared_ptr<FirmwareUpdateService> firmware_;
};

}  // namespace zyl::server
