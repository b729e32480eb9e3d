#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "instrument/clock.hpp"
#include "link/json_line.hpp"
#include "link/protocol_words.hpp"
#include "server/connection_acceptor.hpp"
#include "server/control_lock.hpp"
#include "server/extra_requests.hpp"
#include "server/peer_policy.hpp"
#include "server/served_instrument.hpp"
#include "server/session_registry.hpp"
#include "server/shared_gui_state.hpp"
#include "server/unit_owner.hpp"
#include "server/update_hosting.hpp"

namespace zyl::server {

class DiscoveryResponder;
class FirmwareUpdateService;
class InstrumentFirmwareFlasher;
class SoftwareInstaller;
class SoftwareUpdateService;
class ZYLHardwareServer;

// Takes the unit away for `seconds` and back (a reboot after a software
// installation), running `while_away` before it serves again. A real unit's
// installer reboots the machine itself; a simulated unit is given one.
using RebootHook =
    std::function<void(ZYLHardwareServer& server, double seconds, const std::function<void()>& while_away)>;

using link::DISCOVERY_MAGIC;
using link::DISCOVERY_REPLY;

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
  int port = link::DEFAULT_SERVER_PORT;  // 0: any free port (see port())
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
  // After a successful installation whose installer names a time away.
  // None: the installation's outcome is told at once.
  RebootHook reboot;
};

// A hardware server for one unit, usable in-process: JSON lines over TCP
// (hello first, one reply per request, pushes of state, shared GUI state,
// control status and hardware errors), the UDP discovery answer, and local
// sessions for a USB bridge. Thread-safe.
//
// It wires its parts and routes each request to the one that owns it:
//   ConnectionAcceptor  the port, admission by PeerAdmission, accepting
//   SessionRegistry     the sessions, their write queues, client ids, reaping
//   ControlLock         who may change the unit
//   UnitOwner           the instrument, its confirmed state, loss and return
//   SharedGuiState      the windows' shared state and its device section
//   UpdateHosting       the software and firmware update services
//   DiscoveryResponder  the UDP discovery replies
//
// Lock order. A thread holding a lock of this list takes only locks below it:
//   1. UnitOwner's instrument lock       one instrument operation at a time
//   2. an update service's own lock      (it publishes its progress, reads
//                                         the control lock, with it held)
//   3. UnitOwner's state lock            the confirmed state, identity, name
//   4. ControlLock's lock                the holders of control
//   5. SharedGuiState's lock             the shared state and its revision
//   6. SessionRegistry's lock            the sessions, client ids
//   7. one session's write-queue lock
//   8. PeerAdmission's lock              the connection counts
// ConnectionAcceptor's lock is held only to start and stop accepting, never
// while a connection is admitted; the server itself holds no lock while it
// routes a request. Pushes are queued while the lock of the part whose change
// they tell is held, so every client hears of changes in the order they
// happened.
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

  // The unit going away and coming back (a reboot after an installation):
  // pause_serving() refuses the port and ends every connection once what is
  // queued for it went out; resume_serving() serves the same port again
  // (false once the server stops; throws when the port cannot be bound yet).
  void pause_serving();
  bool resume_serving();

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
  // The clock every wait of the server is measured on.
  const std::shared_ptr<instrument::Clock>& clock() const { return clock_; }
  const std::shared_ptr<spdlog::logger>& logger() const { return logger_; }
  const HardwareServerOptions& options() const { return options_; }

  std::size_t client_count() const;
  link::Json shared_gui_state() const;
  std::int64_t shared_gui_revision() const;
  link::Json control_status() const;

  // The update services (set up by start()), for tests' fault switches.
  SoftwareUpdateService* software_updates() const;
  FirmwareUpdateService* firmware_updates() const;

 private:
  link::Json handle_request(int session, bool unit_local, const link::Json& request);
  link::Json dispatch(int session, const std::string& type, const link::Json& request);
  // The update services' requests, and what may run while a flash owns the
  // instrument or while the module is not verified.
  std::optional<link::Json> dispatch_update(int session, const std::string& type, const link::Json& request);
  link::Json set_multi_session(int session, const link::Json& request);
  link::Json hello(const std::optional<instrument::DeviceIdentity>& identity,
                   const std::optional<instrument::DeviceCapabilities>& capabilities,
                   std::size_t leave_out = 0) const;
  std::vector<std::string> greeting(int session) const;
  void session_ended(int session);
  link::Json discovery_reply() const;
  UpdateHost update_host();

  const HardwareServerOptions options_;
  const std::shared_ptr<spdlog::logger> logger_;
  const std::shared_ptr<instrument::Clock> clock_;

  std::atomic<bool> running_{false};
  std::atomic<bool> stopping_{false};  // stop() has begun: no update may start
  std::atomic<int> port_{0};

  PeerAdmission admission_;
  SessionRegistry sessions_;
  ControlLock control_;
  SharedGuiState shared_;
  UnitOwner unit_;
  UpdateHosting updates_;
  ConnectionAcceptor acceptor_;
  std::unique_ptr<DiscoveryResponder> discovery_;
};

}  // namespace zyl::server
