#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "instrument/records.hpp"
#include "link/error_kind.hpp"
#include "link/json_line.hpp"
#include "server/scpi_commands.hpp"
#include "server/scpi_parser.hpp"
#include "server/scpi_status.hpp"

namespace zyl::server::scpi {

// The code each kind of refusal of the server is reported with. A reply
// that names no kind (an older server) or one unknown here is an execution
// error, -200.
struct KindCode {
  link::ErrorKind kind;
  int code;
};
inline constexpr KindCode KIND_CODES[] = {
    {link::ErrorKind::rejected, -200},     {link::ErrorKind::not_confirmed, -240},
    {link::ErrorKind::out_of_range, -222}, {link::ErrorKind::conflict, -221},
    {link::ErrorKind::lost_link, -240},    {link::ErrorKind::not_verified, -241},
    {link::ErrorKind::busy, -200},         {link::ErrorKind::controlled, -203},
    {link::ErrorKind::bad_request, -200},  {link::ErrorKind::internal, -200},
};
int refusal_code(std::optional<link::ErrorKind> kind);

// How a refusal of the server is reported: the code its kind calls for, and
// its text as the detail.
Failure refusal_failure(std::optional<link::ErrorKind> kind, std::string_view message);

// One entry of the error queue as SYSTem:ERRor? answers it:
// -221,"Settings conflict;detail". The detail is made plain ASCII (the
// degree sign dropped, dashes and quotes simplified) and the whole entry
// kept within 255 characters.
std::string error_entry(int code, std::string_view detail);

// A client id for a front's session nobody can guess ahead ("scpi-7-...",
// "vxi11-7-..."): ids are bound to the connection that first names them, and
// another peer must not take this one's first.
std::string new_client_id(std::string_view front, int session);

// Entries the error queue holds; one more replaces the newest with -350.
inline constexpr std::size_t MAX_QUEUED_ERRORS = 32;

// The response message of one program message, as IEEE 488.2 builds it: the
// response units of its queries in order, joined by ';', one line feed at
// the end. Empty when no query answered: then nothing is sent.
std::string response_message(const std::vector<std::string>& units);

// What the sweep commands set. The unit takes a sweep only as one whole,
// checked configuration, so the settings wait here until INITiate sends
// them through the controller's configure and start commands.
struct SweepSetup {
  enum class Mode { cw, sweep, list };
  enum class Source { immediate, bus, external };
  enum class Advance { sweep, point, step };  // per trigger: the whole sweep, one point with dwell, one point held
  Mode mode = Mode::cw;
  std::int64_t start_hz = 1'000'000'000;
  std::int64_t stop_hz = 2'000'000'000;
  std::int64_t step_hz = 100'000'000;
  std::int64_t points = 11;
  bool points_set_last = false;  // SWEep:POINts given after FREQuency:STEP: the step follows from it
  double sweep_dwell_ms = 10.0;
  double list_dwell_ms = 10.0;
  std::vector<std::int64_t> list_hz;
  Source source = Source::immediate;
  Advance advance = Advance::sweep;
  bool continuous = false;
};

// One SCPI connection's state and command execution. Every command becomes
// a request of the JSON-line protocol handed to `send` (the hardware
// server's handler for this connection's session), so the instrument, the
// control lock and the pushes to the windows are the server's. Not
// thread-safe: one connection, one thread.
class ScpiSession {
 public:
  using Send = std::function<link::Json(const link::Json& request)>;

  // `label` is what the windows show for this connection while it holds
  // control; `client_id` is its id towards the control lock.
  ScpiSession(Send send, std::string label, std::string client_id);

  // Runs one program message (a line without its line feed) and gives its
  // whole response message, which the transport sends or hands out as one.
  std::string execute_message(std::string_view message);
  // Runs one program message; its response units, one per query that
  // answered, in order.
  std::vector<std::string> execute_line(std::string_view line);

  // The status byte as *STB? reads it, asked outside a program message (a
  // VXI-11 read of the status byte): `message_available` says whether a
  // response waits to be read. The unit's conditions are observed first.
  int status_byte(bool message_available);

  void push_error(int code, std::string_view detail = {});
  const std::deque<std::string>& errors() const { return errors_; }
  const SweepSetup& sweep_setup() const { return setup_; }

 private:
  // Runs one command by its row; a query's answer is appended to `out`.
  void execute(const Command& command, std::vector<std::string>& out);
  void answer(const Command& command, std::vector<std::string>& out);
  void answer_from_state(const Command& command, std::vector<std::string>& out);
  // "FREQ? MAX": the limit a row's MIN, MAX or DEF stands for.
  void answer_bound(const Command& command, std::vector<std::string>& out);
  void apply(const Command& command, const link::Json& value);

  // The server's reply; a refusal is queued (unless `quiet`) and gives none.
  std::optional<link::Json> request(link::Json message, bool quiet = false);
  // A command for the unit. Sent for a set, it settles: the operation
  // register's SETTLING condition holds until the set is done.
  std::optional<link::Json> command(const std::string& name, link::Json params = link::Json::object());
  // The last confirmed state (re-read by the server when it is old).
  std::optional<instrument::DeviceState> state();
  std::optional<instrument::DeviceCapabilities> capabilities(bool quiet = false);
  link::Json connection_info(bool quiet = false);

  // The status registers take the conditions of each state the session
  // sees: a query's read, a command's reply, or (observe_unit) a quiet
  // read of the server's cached state for a status query. No state is a
  // lost module.
  void observe(const std::optional<instrument::DeviceState>& state);
  void observe_reply(const link::Json& reply);
  void observe_unit();
  void update_operation();
  // The register a STATus:OPERation or STATus:QUEStionable row is about.
  StatusRegister& status_register(Cmd id);

  // Parameter readers: none after the failure was queued. `value` reads a
  // command's parameter as its row's spec says, as the request sends it.
  std::optional<link::Json> value(const Command& command, const ParamSpec& spec);
  const Param* one_param(const Command& command);
  bool no_params(const Command& command);
  std::optional<double> bound_word(const Param& param, const Bounds& bounds);
  // A row's limits with the unit's own where it reports them: its verified
  // frequency range, its dwell range and its most sweep points.
  std::optional<Bounds> limits_of(const ParamSpec& spec);
  std::optional<link::Json> frequency(const Param& param, const Bounds& range, const ParamSpec& spec);
  std::optional<double> real(const Command& command, const ParamSpec& spec);
  void report_clamp(const CommandRow& row, const link::Json& asked, const link::Json& reply);

  void start_sweep();
  void stop_sweep_if_running();
  std::optional<std::int64_t> sweep_step_hz() const;
  std::optional<std::int64_t> sweep_points() const;

  Send send_;
  const std::string label_;
  const std::string client_id_;
  std::int64_t next_request_id_ = 0;
  std::deque<std::string> errors_;
  int esr_ = 0;  // standard event status register
  int ese_ = 0;
  int sre_ = 0;
  StatusRegister operation_;
  StatusRegister questionable_;
  bool writing_ = false;                  // a set runs: its unit commands settle
  bool settling_ = false;                 // a set's command went to the unit and the set is not done
  std::uint16_t state_operation_ = 0;     // operation conditions of the last state seen
  // What this connection armed, for what the unit's read-back cannot tell.
  struct Armed {
    bool whole_sweep_for_bus = false;  // TRIG:SOUR BUS with TRIG:MODE SWE
    bool triggered = false;            // a bus trigger went since
  } armed_;
  SweepSetup setup_;
  std::optional<instrument::DeviceCapabilities> capabilities_;
};

}  // namespace zyl::server::scpi
