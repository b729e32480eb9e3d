/*
 * Runs SCPI messages for one connection and answers them as text. execute_message parses a message
 * and hands each command to execute, which answers a query or checks a set's parameter through
 * value before the set reaches the unit as a JSON request or changes the connection's own
 * settings. Failures go through push_error into the error queue and the event status register, not
 * to the caller. States read from the unit pass through observe, which keeps the status registers
 * and the armed-sweep flags current. Sweep settings collect in setup_ and reach the unit when
 * start_sweep sends them.
 */
#include "server/scpi_session.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "instrument/enums.hpp"
#include "instrument/units.hpp"
#include "link/record_json.hpp"
#include "link/system_random.hpp"
#include "server/scpi_commands.hpp"

namespace zyl::server::scpi {

// The random part is 64 bits written as 16 hex digits padded with zeros, so front "scpi", session
// 3 and a random value of 255 give "scpi-3-00000000000000ff". The session number alone would
// repeat after a restart of the numbering.
std::string new_client_id(std::string_view front, int session) {
  unsigned long long random = 0;
  link::system_random_bytes(reinterpret_cast<unsigned char*>(&random), sizeof random);
  return fmt::format("{}-{}-{:016x}", front, session, random);
}

using link::Json;

namespace {

// The value SCPI answers for a number that is not there.
constexpr const char* NOT_A_NUMBER = "9.91E+37";

// Infinity and NaN become the SCPI not-a-number value. The zero test also catches negative zero,
// which would otherwise print with a minus sign. Whole values below 1e15 are written as plain
// digits without an exponent; the rest take fmt's shortest form that reads back as the same
// double, so 0.25 stays "0.25".
std::string real_text(double value) {
  if (!std::isfinite(value)) return NOT_A_NUMBER;
  if (value == 0) return "0";
  if (value == std::floor(value) && std::fabs(value) < 1e15) return fmt::format("{:.0f}", value);
  return fmt::format("{}", value);
}

std::string optional_real(const std::optional<double>& value) { return value ? real_text(*value) : NOT_A_NUMBER; }

std::string bool_text(bool value) { return value ? "1" : "0"; }

// A text answer as SCPI string data.
std::string string_data(std::string_view text) {
  // A quote inside SCPI string data is written twice, so the text a"b becomes "a""b" with its
  // outer quotes.
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// An *IDN? field: no commas (they separate the fields) and plain ASCII.
std::string idn_field(std::string text) {
  // Works byte by byte and keeps the length: a two-byte UTF-8 character turns into two spaces.
  for (auto& c : text) {
    if (c == ',' || static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) c = ' ';
  }
  return text;
}

// A suffix the parameter takes: none (its quantity's base unit: Hz, dBm,
// degrees, seconds) or one of its quantity's.
bool takes_unit(Unit suffix, Unit base) {
  // Compares quantities, not units, so any frequency suffix passes where the base is Hz, while a
  // time suffix there does not.
  return suffix == Unit::none || instrument::quantity_of(suffix) == instrument::quantity_of(base);
}

// "a dwell takes S, MS or US": the SCPI suffixes of the base unit's quantity.
std::string takes_text(const char* noun, Unit base) {
  // Lists the suffixes in the order of the UNITS table and passes over units that have no SCPI
  // spelling.
  std::vector<std::string_view> suffixes;
  for (const auto& info : instrument::UNITS) {
    if (info.quantity == instrument::quantity_of(base) && !info.scpi_suffix.empty()) suffixes.push_back(info.scpi_suffix);
  }
  std::string text = std::string(noun) + " takes ";
  for (std::size_t i = 0; i < suffixes.size(); ++i) {
    // The separator goes before each suffix: nothing before the first, " or " before the last, a
    // comma before the others. With three suffixes, i = 1 adds ", " and i = 2 adds " or "; with
    // two, i = 1 is already the last.
    text += (i == 0 ? "" : i + 1 == suffixes.size() ? " or " : ", ") + std::string(suffixes[i]);
  }
  return text;
}

}  // namespace

// Looks the kind up in KIND_CODES, where the first match wins. A refusal without a kind, or with
// one the table does not list, gets -200, the general execution error.
int refusal_code(std::optional<link::ErrorKind> kind) {
  if (kind) {
    for (const auto& entry : KIND_CODES) {
      if (entry.kind == *kind) return entry.code;
    }
  }
  return -200;
}

Failure refusal_failure(std::optional<link::ErrorKind> kind, std::string_view message) {
  return Failure{refusal_code(kind), std::string(message)};
}

// Builds a queue entry of the form code,"text;detail". The detail may hold UTF-8 from the unit or
// from an exception, so it is reduced to printable ASCII here, once for all callers. An empty
// detail leaves out the semicolon too.
std::string error_entry(int code, std::string_view detail) {
  std::string text = standard_error_text(code);
  if (!detail.empty()) {
    text += ';';
    for (std::size_t i = 0; i < detail.size(); ++i) {
      const auto c = static_cast<unsigned char>(detail[i]);
      // The length test comes before the look at the next byte, so a detail that ends in the
      // middle of a character is not read past its end. Such a lone lead byte falls through to the
      // '?' branch.
      if (c == 0xC2 && i + 1 < detail.size() && static_cast<unsigned char>(detail[i + 1]) == 0xB0) {
        ++i;  // the degree sign: "75 °C" reads "75 C"
      } else if (c == 0xE2 && i + 2 < detail.size() && static_cast<unsigned char>(detail[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(detail[i + 2]) == 0x93 || static_cast<unsigned char>(detail[i + 2]) == 0x94)) {
        text += '-';  // en and em dashes
        // Skips the two remaining bytes of the dash; the loop's own increment then moves on to the
        // next character.
        i += 2;
      } else if (c == '"') {
        // A double quote would end the quoted text of the entry early, so an apostrophe stands in
        // for it.
        text += '\'';
      } else if (c < 0x20 || c > 0x7e) {
        if (c < 0x80 || c >= 0xC0) text += '?';  // one mark per character, none for continuation bytes
      } else {
        text += static_cast<char>(c);
      }
    }
  }
  std::string entry = std::to_string(code) + ",\"" + text;
  // Cutting at 254 leaves room for the closing quote, so an entry is at most 255 characters long
  // and its string is closed even when the detail is cut.
  if (entry.size() > 254) entry.resize(254);
  return entry + "\"";
}

ScpiSession::ScpiSession(Send send, std::string label, std::string client_id)
    : send_(std::move(send)), label_(std::move(label)), client_id_(std::move(client_id)) {}

std::string response_message(const std::vector<std::string>& units) {
  // A message made up of sets has no units, and the empty string then means there is nothing to
  // send, not even a newline. Otherwise the units "1" and "0" become "1;0" and a newline.
  if (units.empty()) return {};
  std::string message;
  for (const auto& unit : units) message += (message.empty() ? "" : ";") + unit;
  return message + "\n";
}

std::string ScpiSession::execute_message(std::string_view message) { return response_message(execute_line(message)); }

// A query that fails queues its error and gives no response unit; the
// others of the message still answer, in one response message. A syntax
// error ends the message: what came before it has run.
std::vector<std::string> ScpiSession::execute_line(std::string_view line) {
  // Commands share this vector, so a later query can see that earlier ones have answered; *STB?
  // uses that for its message-available bit.
  std::vector<std::string> out;
  const ParsedLine parsed = parse_line(line);
  for (const auto& command : parsed.commands) execute(command, out);
  // Queued after the loop, so errors of the commands that ran stand before the syntax error, in
  // the order of the message.
  if (parsed.error) push_error(parsed.error->code, parsed.error->detail);
  return out;
}

// Sets the event status bit for the code's class and then queues the entry. The hundreds decide
// the class: -222 is an execution error, -109 a command error. Codes outside the three tested
// ranges, such as -350, count as device errors.
void ScpiSession::push_error(int code, std::string_view detail) {
  if (code <= -100 && code > -200) esr_ |= event_status::COMMAND_ERROR;
  else if (code <= -200 && code > -300) esr_ |= event_status::EXECUTION_ERROR;
  else if (code <= -400 && code > -500) esr_ |= event_status::QUERY_ERROR;
  else esr_ |= event_status::DEVICE_ERROR;
  // Once the queue is full its newest entry gives way to -350, so the earlier errors survive and
  // the size stays at MAX_QUEUED_ERRORS. The error that finds no room has still set its class bit
  // above.
  if (errors_.size() < MAX_QUEUED_ERRORS) {
    errors_.push_back(error_entry(code, detail));
  } else {
    // The overflow is a device-dependent error of its own.
    errors_.back() = error_entry(-350, {});
    esr_ |= event_status::DEVICE_ERROR;
  }
}

// Asks the unit for its state first, because the operation and questionable summaries would
// otherwise show the state of the last request. The caller says whether a response is waiting,
// since the session does not keep its output.
int ScpiSession::status_byte(bool message_available) {
  observe_unit();
  return compose_status_byte(!errors_.empty(), message_available, esr_, ese_, sre_, operation_, questionable_);
}

// ------------------------------------------------------------------- status

void ScpiSession::observe(const std::optional<instrument::DeviceState>& state) {
  // Whatever this connection armed has ended once the unit runs no sweep.
  if (!state || state->sweep_state != instrument::SweepState::ON) armed_ = {};
  // Evaluated after the reset above, so flags left from a finished sweep cannot report a wait for
  // a trigger. The flags add what this connection knows of its own sweep: whether a bus trigger
  // starts the whole of it, and whether that trigger was sent.
  const bool waiting = state && awaits_trigger(*state, armed_.whole_sweep_for_bus, armed_.triggered);
  // Kept apart from the SETTLING bit, which update_operation merges in. A state that arrives in
  // the middle of a set therefore does not end the settling.
  state_operation_ = operation_condition(state, false, waiting);
  update_operation();
  // Quiet, because observing also happens as a side effect of other commands and must not add
  // errors of its own. While the capabilities are unknown, CRITICAL_TEMPERATURE_C serves as the
  // limit.
  const auto caps = capabilities(true);
  questionable_.set_condition(
      questionable_condition(state, caps ? caps->temperature_limit_c : instrument::CRITICAL_TEMPERATURE_C));
}

// Takes the state that a command's reply may carry. A reply without a state object leaves the
// registers and armed_ as they were, whereas observe_unit treats that as an unknown state.
void ScpiSession::observe_reply(const Json& reply) {
  const auto found = reply.find("state");
  if (found == reply.end() || !found->is_object()) return;
  try {
    observe(link::state_from_json(*found));
  } catch (const std::exception&) {
    // Not a state: nothing observed.
  }
}

// Refreshes the status registers from the unit without queuing an error. If the request fails or
// brings no state object, observe receives nothing, which also drops armed_ because no running
// sweep is confirmed.
void ScpiSession::observe_unit() {
  const auto reply = request(Json{{"type", "get_state"}}, true);
  if (!reply) {
    observe(std::nullopt);
    return;
  }
  const auto found = reply->find("state");
  if (found == reply->end() || !found->is_object()) {
    observe(std::nullopt);
    return;
  }
  observe_reply(*reply);
}

// Any id other than the three operation ones yields the questionable register, so callers must
// pass a STATus register command.
StatusRegister& ScpiSession::status_register(Cmd id) {
  const bool operation = id == Cmd::stat_oper_event || id == Cmd::stat_oper_condition || id == Cmd::stat_oper_enable;
  return operation ? operation_ : questionable_;
}

// The operation condition has two sources, the unit's state and the session's own settling_.
// Whoever changes either of them must call this, or the register keeps the old condition.
void ScpiSession::update_operation() {
  operation_.set_condition(static_cast<std::uint16_t>(state_operation_ | (settling_ ? operation::SETTLING : 0)));
}

// ------------------------------------------------------------------ requests

std::optional<Json> ScpiSession::request(Json message, bool quiet) {
  // Numbers requests from one counter for the connection; the lock request, which bypasses this
  // method, draws from the same counter.
  message["id"] = ++next_request_id_;
  Json reply;
  try {
    reply = send_(message);
  } catch (const std::exception& error) {
    // A failure of the link itself is queued as -240 with the exception's text. Callers see an
    // empty result and need not queue anything more.
    if (!quiet) push_error(-240, error.what());
    return std::nullopt;
  }
  // A reply without an "ok" member counts as refused. Unless the request is quiet, the refusal is
  // queued under the code for its error kind, with "Refused" as the text when the reply gives
  // none.
  if (!reply.value("ok", false)) {
    if (quiet) return std::nullopt;
    const auto error = reply.find("error");
    const std::string text = error != reply.end() && error->is_string() ? error->get<std::string>() : "Refused";
    const Failure failure = refusal_failure(link::reply_error_kind(reply), text);
    push_error(failure.code, failure.detail);
    return std::nullopt;
  }
  return reply;
}

// Sends a named command to the unit and observes the state in its reply. An empty result means the
// failure is already queued. The first command within a set raises SETTLING; one sent for a query,
// such as read_sweep_activity, does not, because writing_ is false then.
std::optional<Json> ScpiSession::command(const std::string& name, Json params) {
  if (writing_ && !settling_) {
    settling_ = true;
    update_operation();
  }
  auto reply = request(Json{{"type", "command"}, {"name", name}, {"params", std::move(params)}});
  if (reply) observe_reply(*reply);
  return reply;
}

// Reads a fresh state for callers that depend on it. A failed request has queued its own error and
// returns early, before observe, so the registers stay as they were; a reply without a readable
// state queues -241 here.
std::optional<instrument::DeviceState> ScpiSession::state() {
  const auto reply = request(Json{{"type", "get_state"}});
  if (!reply) return std::nullopt;
  const auto found = reply->find("state");
  std::optional<instrument::DeviceState> state;
  if (found != reply->end() && found->is_object()) {
    try {
      state = link::state_from_json(*found);
    } catch (const std::exception&) {
    }
  }
  if (!state) push_error(-241, "no confirmed state of the unit");
  // Also reached without a state: the conditions are then recomputed as unknown and armed_ is
  // cleared.
  observe(state);
  return state;
}

// Gives an empty object on failure, so callers can look up members directly and treat a failed
// request like a missing member.
Json ScpiSession::connection_info(bool quiet) {
  const auto reply = request(Json{{"type", "get_connection_info"}}, quiet);
  return reply ? *reply : Json::object();
}

// The first readable answer is kept and later calls send no request. A failure is not kept, so the
// next call asks again. quiet affects the error queue, not the result.
std::optional<instrument::DeviceCapabilities> ScpiSession::capabilities(bool quiet) {
  if (!capabilities_) {
    const Json info = connection_info(quiet);
    const auto found = info.find("capabilities");
    if (found != info.end() && found->is_object()) {
      try {
        capabilities_ = link::capabilities_from_json(*found);
      } catch (const std::exception&) {
      }
    }
  }
  return capabilities_;
}

// ---------------------------------------------------------------- parameters

bool ScpiSession::no_params(const Command& command) {
  // Queues -108, parameter not allowed, with the command's header as detail when any parameter is
  // present.
  if (command.params.empty()) return true;
  push_error(-108, command.header);
  return false;
}

// Gives the single parameter, or null after queuing -109 for none or -108 for several. The pointer
// refers into command.params, so it must not outlive the command.
const Param* ScpiSession::one_param(const Command& command) {
  if (command.params.empty()) {
    push_error(-109, command.header);
    return nullptr;
  }
  if (command.params.size() > 1) {
    push_error(-108, command.header);
    return nullptr;
  }
  return &command.params.front();
}

// Turns MIN, MAX or DEF, in short or long form, into the limit it names. The comparison is exact
// and in upper case. The result is in the unit of the bounds, so milliseconds for a dwell; a
// caller that answers in seconds must convert it.
std::optional<double> ScpiSession::bound_word(const Param& param, const Bounds& bounds) {
  if (param.word == "MIN" || param.word == "MINIMUM") return bounds.minimum;
  if (param.word == "MAX" || param.word == "MAXIMUM") return bounds.maximum;
  if (param.word == "DEF" || param.word == "DEFAULT") return bounds.default_value;
  push_error(-224, param.word);
  return std::nullopt;
}

// A value outside its limit is the controller's to clamp or wrap where the
// rule book says so (the same answer as on every other road); else it is
// refused here.
namespace {

// True for rows whose rule is to clamp or wrap. A row without bounds is false, so its values are
// not handed on unchecked by this rule.
bool passed_on(const ParamSpec& spec) {
  return spec.bounds && spec.bounds->out_of_range != instrument::OutOfRange::refuse;
}

// The unit's verified range with the row's DEF and rule.
Bounds frequency_range(const ParamSpec& spec, const instrument::DeviceCapabilities& caps) {
  Bounds range = instrument::limits::frequency_hz(caps);
  if (spec.bounds) {
    range.default_value = spec.bounds->default_value;
    range.out_of_range = spec.bounds->out_of_range;
  }
  return range;
}

}  // namespace

std::optional<Bounds> ScpiSession::limits_of(const ParamSpec& spec) {
  // The row must have bounds: callers ask for limits only with kinds that carry them, and nothing
  // here tests for it.
  Bounds bounds = *spec.bounds;
  switch (spec.kind) {
    case ParamKind::frequency:
    case ParamKind::frequency_list: {
      const auto caps = capabilities();
      // A frequency cannot be checked without the unit's own range, so unknown capabilities end
      // the command. Dwell and points below fall back on the limits of their row instead.
      if (!caps) {
        push_error(-241, "the unit's frequency range is not known");
        return std::nullopt;
      }
      return frequency_range(spec, *caps);
    }
    case ParamKind::dwell:
      if (const auto caps = capabilities()) {
        bounds.minimum = static_cast<double>(caps->minimum_sweep_dwell_ms);
        bounds.maximum = static_cast<double>(caps->maximum_sweep_dwell_ms);
      }
      return bounds;
    case ParamKind::points:
      if (const auto caps = capabilities()) bounds.maximum = static_cast<double>(caps->maximum_sweep_points);
      return bounds;
    default:
      return bounds;
  }
}

// Yields the frequency in whole hertz as a JSON integer. The tests run from the parameter's type
// to its suffix, resolution and range, so the queued error names the first thing that is wrong.
// The range is passed in so that a list looks it up once for all its entries.
std::optional<Json> ScpiSession::frequency(const Param& param, const Bounds& range, const ParamSpec& spec) {
  if (param.kind == Param::Kind::word) {
    const auto hz = bound_word(param, range);
    if (!hz) return std::nullopt;
    return Json(static_cast<std::int64_t>(*hz));
  }
  if (param.kind != Param::Kind::number) {
    push_error(-104, "a frequency is a number");
    return std::nullopt;
  }
  if (!takes_unit(param.unit, Unit::hz)) {
    push_error(-138, takes_text("a frequency", Unit::hz));
    return std::nullopt;
  }
  // The suffix is applied to the decimal number before any conversion to double, so the test for
  // whole hertz is not disturbed by binary rounding. With an exponent of 9 for GHz, 2.4 GHz
  // becomes 2400000000, while 1.5 Hz is refused.
  const Decimal hz = param.number.scaled(unit_exponent(param.unit));
  if (!hz.is_whole()) {
    push_error(-224, "the frequency resolution is 1 Hz");
    return std::nullopt;
  }
  const auto whole = hz.to_int64();
  // The first test catches values too large for a 64-bit integer. The second keeps the rest where
  // a double holds each whole number exactly, which the range check below relies on when it
  // converts to double.
  if (!whole || std::fabs(hz.to_double()) > 1e15) {
    // Beyond any range the unit has.
    if (passed_on(spec)) return Json(hz.to_double());
    push_error(-222, "frequency outside the unit's range");
    return std::nullopt;
  }
  // A row that clamps or wraps skips this check; its value goes on as given and report_clamp later
  // compares it with the range.
  if (!passed_on(spec) && !range.contains(static_cast<double>(*whole))) {
    push_error(-222, fmt::format("frequency {} Hz is outside {}-{} Hz", *whole, real_text(range.minimum),
                                 real_text(range.maximum)));
    return std::nullopt;
  }
  return Json(*whole);
}

// A real number within its row's limits: power, phase or dwell.
std::optional<double> ScpiSession::real(const Command& command, const ParamSpec& spec) {
  // Yields the number in the unit of the limits, whichever suffix was given. MIN, MAX and DEF are
  // in that unit already and return without any scaling.
  const Param* param = one_param(command);
  if (!param) return std::nullopt;
  const auto limits = limits_of(spec);
  if (!limits) return std::nullopt;
  const Bounds& bounds = *limits;
  if (param->kind == Param::Kind::word) return bound_word(*param, bounds);
  if (param->kind != Param::Kind::number) {
    push_error(-104, std::string(spec.noun) + " is a number");
    return std::nullopt;
  }
  if (!takes_unit(param->unit, bounds.unit)) {
    push_error(-138, takes_text(spec.noun, bounds.unit));
    return std::nullopt;
  }
  // From the suffix's unit (none: the base, so seconds for a dwell) to the
  // limit's: a dwell is kept in milliseconds.
  const int shift = unit_exponent(param->unit) - unit_exponent(bounds.unit);
  // For a dwell with its limit in ms, "0.5" without a suffix shifts by 0 - (-3) = 3 and gives 500,
  // while "20 MS" shifts by -3 - (-3) = 0 and stays 20.
  const double value = param->number.scaled(shift).to_double();
  // The message drops the first two characters of the noun to turn "a dwell" into "dwell", so
  // nouns in the command table have to begin with "a ".
  if (!passed_on(spec) && !bounds.contains(value)) {
    // "dwell must be 5-10000 ms"
    push_error(-222, fmt::format("{} must be {}-{} {}", std::string_view(spec.noun).substr(2), real_text(bounds.minimum),
                                 real_text(bounds.maximum), instrument::display_text(bounds.unit)));
    return std::nullopt;
  }
  return value;
}

// A value the controller clamped into its range: done, and said in the queue.
void ScpiSession::report_clamp(const CommandRow& row, const Json& asked, const Json& reply) {
  const ParamSpec& spec = row.param;
  // Wrapped values are not reported, and neither are parameters that are not numbers.
  if (!spec.bounds || spec.bounds->out_of_range != instrument::OutOfRange::clamp || !asked.is_number()) return;
  Bounds range = *spec.bounds;
  const char* unit = "dBm";
  const char* name = "power";
  if (spec.kind == ParamKind::frequency) {
    const auto caps = capabilities();
    if (!caps) return;
    // The row's own limits do not describe this unit's frequency range, so the same range that MIN
    // and MAX answer is used.
    range = frequency_range(spec, *caps);
    unit = "Hz";
    name = "frequency";
  }
  const double value = asked.get<double>();
  if (range.contains(value)) return;
  const auto result = reply.find("result");
  // What the unit says it set takes precedence. Without a number in the reply, the value is
  // clamped here by the same range, so the message can still name a result.
  const double confirmed = result != reply.end() && result->is_number() ? result->get<double>() : range.clamp(value);
  // Queued although the set has succeeded. With a range of -30 to 20 dBm, asking for 25 gives
  // "power 25 dBm is outside -30-20 dBm; set to 20 dBm".
  push_error(-222, fmt::format("{} {} {} is outside {}-{} {}; set to {} {}", name, real_text(value), unit,
                               real_text(range.minimum), real_text(range.maximum), unit, real_text(confirmed), unit));
}

// Checks the parameter by its row's kind and converts it to the JSON that the unit's request or
// apply takes. An empty optional means the command must not run and its error is queued. JSON null
// is a success: it stands for a command that takes no parameter.
std::optional<Json> ScpiSession::value(const Command& command, const ParamSpec& spec) {
  switch (spec.kind) {
    case ParamKind::none:
      if (!no_params(command)) return std::nullopt;
      return Json(nullptr);
    case ParamKind::boolean: {
      const Param* param = one_param(command);
      if (!param) return std::nullopt;
      if (param->kind == Param::Kind::word && (param->word == "ON" || param->word == "OFF")) return Json(param->word == "ON");
      if (param->kind == Param::Kind::number && param->unit == Unit::none) {
        if (param->number.is_zero()) return Json(false);
        // An optional without a value is unequal to 1, so a number that has no integer form falls
        // through to the error as 2 does.
        if (param->number.to_int64() == 1) return Json(true);
        push_error(-224, "a boolean is ON, OFF, 1 or 0");
        return std::nullopt;
      }
      // A number can arrive here only with a suffix, hence -138; other parameters get -224.
      push_error(param->kind == Param::Kind::number ? -138 : -224, "a boolean is ON, OFF, 1 or 0");
      return std::nullopt;
    }
    case ParamKind::frequency: {
      const Param* param = one_param(command);
      if (!param) return std::nullopt;
      const auto range = limits_of(spec);
      if (!range) return std::nullopt;
      return frequency(*param, *range, spec);
    }
    case ParamKind::frequency_list: {
      if (command.params.empty()) {
        push_error(-109, command.header);
        return std::nullopt;
      }
      const auto range = limits_of(spec);
      if (!range) return std::nullopt;
      // The list is built in full before it is returned, so one bad entry refuses the whole
      // command and setup_ is not touched.
      Json list = Json::array();
      for (const auto& param : command.params) {
        auto hz = frequency(param, *range, spec);
        if (!hz) return std::nullopt;  // the old list stays
        list.push_back(std::move(*hz));
      }
      return list;
    }
    case ParamKind::step: {
      const Param* param = one_param(command);
      if (!param) return std::nullopt;
      // A step has no MIN, MAX or DEF here, so any word is refused.
      if (param->kind == Param::Kind::word) {
        push_error(-224, param->word);
        return std::nullopt;
      }
      if (param->kind != Param::Kind::number || !takes_unit(param->unit, Unit::hz)) {
        push_error(param->kind == Param::Kind::number ? -138 : -104, "a step is a frequency");
        return std::nullopt;
      }
      const auto hz = param->number.scaled(unit_exponent(param->unit)).to_int64();
      if (!hz || *hz <= 0) {
        // Two failures share this branch: no integer value means a fraction of a hertz or a number
        // too large and gives -224, while zero or a negative step gives -222.
        push_error(hz ? -222 : -224, hz ? "the step must be above 0 Hz" : "the frequency resolution is 1 Hz");
        return std::nullopt;
      }
      return Json(*hz);
    }
    case ParamKind::power:
    case ParamKind::degrees:
    case ParamKind::dwell: {
      const auto number = real(command, spec);
      if (!number) return std::nullopt;
      return Json(*number);
    }
    case ParamKind::points: {
      const Param* param = one_param(command);
      if (!param) return std::nullopt;
      const auto limits = limits_of(spec);
      if (!limits) return std::nullopt;
      // A string or a number with a suffix leaves this at 0 and is refused by the range check
      // below. That relies on the minimum for points being above 0.
      std::int64_t points = 0;
      if (param->kind == Param::Kind::word) {
        const auto bound = bound_word(*param, *limits);
        if (!bound) return std::nullopt;
        points = static_cast<std::int64_t>(*bound);
      } else if (param->kind == Param::Kind::number && param->unit == Unit::none) {
        // Not a whole number reads as 0, which is refused below (an optional
        // here draws a false -Wmaybe-uninitialized from GCC 12 at -O2).
        points = param->number.to_int64().value_or(0);
      }
      const auto least = static_cast<std::int64_t>(limits->minimum);
      const auto most = static_cast<std::int64_t>(limits->maximum);
      if (points < least || points > most) {
        push_error(-222, fmt::format("points must be a whole number {}-{}", least, most));
        return std::nullopt;
      }
      return Json(points);
    }
    case ParamKind::mask: {
      const Param* param = one_param(command);
      if (!param) return std::nullopt;
      if (param->kind != Param::Kind::number) {
        push_error(-104, "a mask is a number");
        return std::nullopt;
      }
      if (param->unit != Unit::none) {
        push_error(-138, "a mask takes no suffix");
        return std::nullopt;
      }
      // The row's maximum sets how wide a mask the register takes, so this kind needs bounds in
      // its row as well.
      const auto mask = register_mask(param->number, static_cast<int>(spec.bounds->maximum));
      if (!mask) {
        push_error(-222, fmt::format("a mask is {}-{}", spec.bounds->minimum, spec.bounds->maximum));
        return std::nullopt;
      }
      return Json(*mask);
    }
    case ParamKind::choice: {
      const Param* param = one_param(command);
      if (!param) return std::nullopt;
      if (param->kind != Param::Kind::word) {
        push_error(-104, command.header);
        return std::nullopt;
      }
      // Both spellings give the choice's one stored value, so the code that receives it compares
      // against a single text, such as "SWE".
      for (const auto& choice : spec.choices) {
        if (param->word == choice.short_form || param->word == choice.long_form) return Json(choice.value);
      }
      push_error(-224, param->word);
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// ------------------------------------------------------------------ commands

void ScpiSession::execute(const Command& command, std::vector<std::string>& out) {
  // The row drives the command: its parameter kind decides how the input is checked, and its
  // request, if it has one, names the unit's command. A query without parameters is answered
  // directly; with parameters it must be one that takes MIN, MAX or DEF.
  const CommandRow& row = command_row(command.id);
  if (command.query) {
    if (command.params.empty()) {
      answer(command, out);
    } else if (takes_bound_words(row.param)) {
      answer_bound(command, out);
    } else {
      // Parameters are known to be present here, so this call queues -108.
      no_params(command);
    }
    return;
  }
  const auto given = value(command, row.param);
  if (!given) return;
  // The unit's commands of this set settle until it is done.
  writing_ = true;
  // Ends the settling on each way out of the function, an exception included. A set that sends
  // several commands, such as *RST, thus shows one settling period from its first command to its
  // end instead of one per command.
  struct Done {
    ScpiSession& session;
    ~Done() {
      session.writing_ = false;
      if (session.settling_) {
        session.settling_ = false;
        session.update_operation();
      }
    }
  } done{*this};
  if (row.request) {
    // The parameter named command hides the method, hence this->. A failed request has queued its
    // error already, so there is nothing to report then.
    if (const auto reply = this->command(row.request, Json{{row.member, *given}})) report_clamp(row, *given, *reply);
  } else {
    apply(command, *given);
  }
}

// Answers a query for a limit, such as the least dwell, without changing anything. The limit is
// shifted from its own unit to the base unit, so a minimum of 5 ms is answered as 0.005.
void ScpiSession::answer_bound(const Command& command, std::vector<std::string>& out) {
  const Param* param = one_param(command);
  if (!param) return;
  if (param->kind != Param::Kind::word) {
    push_error(-104, "a query takes MIN, MAX or DEF");
    return;
  }
  const auto limits = limits_of(command_row(command.id).param);
  if (!limits) return;
  const auto bound = bound_word(*param, *limits);
  if (!bound) return;
  // In the unit the query answers: the limit's base unit (seconds for a
  // dwell kept in milliseconds).
  out.push_back(instrument::Decimal::from_double(*bound).scaled(unit_exponent(limits->unit)).to_string());
}

// A query's answer, from the unit's confirmed state or the connection's own.
void ScpiSession::answer(const Command& command, std::vector<std::string>& out) {
  using Mode = SweepSetup::Mode;
  using Source = SweepSetup::Source;
  using Advance = SweepSetup::Advance;
  switch (command.id) {
    case Cmd::idn: {
      const Json info = connection_info();
      const auto identity = info.find("identity");
      if (identity == info.end() || !identity->is_object()) {
        push_error(-241, "the unit's identity is not known");
        return;
      }
      // Members the identity lacks become empty fields, so the answer keeps its four fields and
      // three commas.
      out.push_back(idn_field(identity->value("brand", "")) + "," + idn_field(identity->value("model", "")) + "," +
                    idn_field(identity->value("serial_number", "")) + "," +
                    idn_field(identity->value("firmware_version", "")));
      return;
    }
    // Every command before this one has run to its confirmed end: each is
    // finished before the next is read.
    case Cmd::opc: out.push_back("1"); return;
    // Reading the event status register clears it, so a second *ESR? shows what has happened since
    // the first.
    case Cmd::esr:
      out.push_back(std::to_string(esr_));
      esr_ = 0;
      return;
    case Cmd::ese: out.push_back(std::to_string(ese_)); return;
    case Cmd::sre: out.push_back(std::to_string(sre_)); return;
    // The units answered before it in this message wait in the output queue.
    case Cmd::stb: out.push_back(std::to_string(status_byte(!out.empty()))); return;
    case Cmd::tst: out.push_back("0"); return;
    // The unit has no options to report.
    case Cmd::opt: out.push_back("0"); return;
    // The unit is asked before the register is read, so that a change since the last command is
    // already in it.
    case Cmd::stat_oper_event:
    case Cmd::stat_ques_event:
      observe_unit();
      out.push_back(std::to_string(status_register(command.id).read_event()));
      return;
    case Cmd::stat_oper_condition:
    case Cmd::stat_ques_condition:
      observe_unit();
      out.push_back(std::to_string(status_register(command.id).condition()));
      return;
    case Cmd::stat_oper_enable:
    case Cmd::stat_ques_enable: out.push_back(std::to_string(status_register(command.id).enable())); return;
    // Takes the oldest error out of the queue. An empty queue answers with code 0, so a client can
    // read until it sees that.
    case Cmd::syst_err:
      if (errors_.empty()) {
        out.push_back(error_entry(0, {}));
      } else {
        out.push_back(errors_.front());
        errors_.pop_front();
      }
      return;
    case Cmd::syst_err_count: out.push_back(std::to_string(errors_.size())); return;
    case Cmd::syst_err_all: {
      std::string all;
      // The entries are already quoted text with their codes, so a comma is enough to join them.
      // The queue is emptied afterwards.
      for (const auto& entry : errors_) all += (all.empty() ? "" : ",") + entry;
      out.push_back(all.empty() ? error_entry(0, {}) : all);
      errors_.clear();
      return;
    }
    case Cmd::syst_version: out.push_back("1999.0"); return;
    case Cmd::syst_lock_request: {
      // A refusal is the answer 0, not an error.
      Json reply;
      try {
        reply = send_(Json{{"type", "acquire_control"},
                           {"id", ++next_request_id_},
                           {"client_id", client_id_},
                           {"client_label", label_}});
      } catch (const std::exception&) {
        // An empty object has no "ok" member, so a link failure is answered with 0 just like a
        // refusal and queues nothing.
        reply = Json::object();
      }
      out.push_back(bool_text(reply.value("ok", false)));
      return;
    }
    case Cmd::syst_lock_owner: {
      const Json info = connection_info();
      const auto control = info.find("control");
      // Stays empty when nobody holds control or the label is not text, and the answer is then an
      // empty quoted string.
      std::string owner;
      if (control != info.end() && control->is_object()) {
        const auto label = control->find("owner_label");
        if (label != control->end() && label->is_string()) owner = label->get<std::string>();
      }
      out.push_back(string_data(idn_field(owner)));
      return;
    }
    case Cmd::freq_cw: case Cmd::power: case Cmd::output: case Cmd::phase: case Cmd::phase_state:
    case Cmd::rosc_source: case Cmd::stat_temperature: case Cmd::stat_voltage: case Cmd::stat_rosc_lock:
    case Cmd::stat_rosc_condition: case Cmd::stat_sweep_state:
      return answer_from_state(command, out);
    case Cmd::stat_sweep_index: {
      // Read live: a sweep moves on without telling anyone.
      const auto reply = this->command("read_sweep_activity");
      // The failure is queued and the query gives no answer. An accepted reply without a
      // whole-number index answers not-a-number instead.
      if (!reply) return;
      const Json result = reply->value("result", Json::object());
      const auto index = result.find("index");
      out.push_back(index != result.end() && index->is_number_integer() ? std::to_string(index->get<std::int64_t>())
                                                                          : NOT_A_NUMBER);
      return;
    }
    // The sweep and trigger queries from here on read setup_ and send no request. They show what
    // the next INIT will use, which may differ from a sweep already running.
    case Cmd::freq_mode:
      out.push_back(setup_.mode == Mode::cw ? "CW" : setup_.mode == Mode::sweep ? "SWE" : "LIST");
      return;
    case Cmd::freq_start: out.push_back(std::to_string(setup_.start_hz)); return;
    case Cmd::freq_stop: out.push_back(std::to_string(setup_.stop_hz)); return;
    case Cmd::freq_step: {
      const auto step = sweep_step_hz();
      out.push_back(step ? std::to_string(*step) : NOT_A_NUMBER);
      return;
    }
    case Cmd::swe_points: {
      const auto points = sweep_points();
      out.push_back(points ? std::to_string(*points) : NOT_A_NUMBER);
      return;
    }
    // Dwells are kept in milliseconds and answered in seconds, so 20 is answered as 0.02.
    case Cmd::swe_dwell: out.push_back(real_text(setup_.sweep_dwell_ms / 1000.0)); return;
    case Cmd::list_dwell: out.push_back(real_text(setup_.list_dwell_ms / 1000.0)); return;
    case Cmd::list_freq: {
      std::string all;
      for (const auto hz : setup_.list_hz) all += (all.empty() ? "" : ",") + std::to_string(hz);
      out.push_back(all);
      return;
    }
    case Cmd::list_freq_points: out.push_back(std::to_string(setup_.list_hz.size())); return;
    case Cmd::trig_source:
      out.push_back(setup_.source == Source::immediate ? "IMM" : setup_.source == Source::bus ? "BUS" : "EXT");
      return;
    case Cmd::trig_mode:
      out.push_back(setup_.advance == Advance::sweep ? "SWE" : setup_.advance == Advance::point ? "POIN" : "STEP");
      return;
    case Cmd::init_continuous: out.push_back(bool_text(setup_.continuous)); return;
    default:
      return;
  }
}

// Reads the state anew for the query instead of using an earlier one. Without a confirmed state
// the error is queued and no answer is given.
void ScpiSession::answer_from_state(const Command& command, std::vector<std::string>& out) {
  const auto st = state();
  if (!st) return;
  switch (command.id) {
    case Cmd::freq_cw: out.push_back(real_text(st->frequency_hz)); return;
    case Cmd::power: out.push_back(real_text(st->power_dbm)); return;
    case Cmd::output:
      // An unconfirmed output must not be answered as off, so the query fails with -230.
      if (st->rf_state == instrument::RFState::UNKNOWN) {
        push_error(-230, "the RF output state is not confirmed");
        return;
      }
      out.push_back(bool_text(st->rf_state == instrument::RFState::ON));
      return;
    case Cmd::phase: out.push_back(optional_real(st->phase_degrees)); return;
    // A unit that reports no phase state is answered as 0.
    case Cmd::phase_state: out.push_back(bool_text(st->phase_enabled.value_or(false))); return;
    case Cmd::rosc_source: {
      const std::string mode = st->reference_mode.value_or("");
      // The mode OFF is answered as EXT100 and a missing mode as UNKN; other modes keep the unit's
      // own name.
      out.push_back(mode == "OFF" ? "EXT100" : mode.empty() ? "UNKN" : mode);
      return;
    }
    case Cmd::stat_temperature: out.push_back(optional_real(st->temperature_c)); return;
    case Cmd::stat_voltage: out.push_back(optional_real(st->supply_voltage_v)); return;
    case Cmd::stat_rosc_lock: {
      const std::string status = st->reference_status.value_or("");
      // These three statuses count as locked; others, and a missing status, answer 0.
      out.push_back(bool_text(status == "INTLOCK" || status == "EXTLOCK" || status == "DIRECT100"));
      return;
    }
    case Cmd::stat_rosc_condition: {
      const std::string status = st->reference_status.value_or("UNKNOWN");
      out.push_back(idn_field(status.empty() ? "UNKNOWN" : status));
      return;
    }
    case Cmd::stat_sweep_state: {
      const std::string text(instrument::to_text(st->sweep_state));
      std::string upper;
      // toupper is undefined for negative values, which a plain char can have, hence the cast.
      for (char c : text) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      out.push_back(upper);
      return;
    }
    default:
      return;
  }
}

// A set whose row names no request: a setting the connection keeps, or an
// action of its own.
void ScpiSession::apply(const Command& command, const Json& value) {
  using Mode = SweepSetup::Mode;
  using Source = SweepSetup::Source;
  using Advance = SweepSetup::Advance;
  switch (command.id) {
    case Cmd::rst:
      // A known, safe state: no sweep, RF off, the sweep settings at their
      // defaults. CW frequency, power and phase are left as they are.
      stop_sweep_if_running();
      // If the RF cannot be confirmed off, the reset stops and keeps the sweep settings; the
      // refusal is in the queue.
      if (!this->command("set_rf_enabled", Json{{"enabled", false}})) return;
      setup_ = SweepSetup{};
      return;
    // Clears the errors and the recorded events. The enable masks ese_ and sre_ are not changed.
    case Cmd::cls:
      errors_.clear();
      esr_ = 0;
      operation_.clear_event();
      questionable_.clear_event();
      return;
    // Set at once, since the commands before it have already finished.
    case Cmd::opc: esr_ |= event_status::OPERATION_COMPLETE; return;
    case Cmd::ese: ese_ = value.get<int>(); return;
    // Bit 6 summarises the others and cannot be enabled.
    case Cmd::sre: sre_ = value.get<int>() & ~status_byte::SERVICE_REQUEST; return;
    case Cmd::stat_oper_enable:
    case Cmd::stat_ques_enable: status_register(command.id).set_enable(value.get<std::uint16_t>()); return;
    case Cmd::stat_preset:
      operation_.preset();
      questionable_.preset();
      return;
    case Cmd::trg:
    case Cmd::trig_immediate:
      // Refused before anything is sent. The test uses the connection's present setting, not the
      // trigger mode of a sweep already started.
      if (setup_.source != Source::bus) {
        push_error(-211, "trigger source is not BUS");
        return;
      }
      // Marked after the unit has accepted the trigger, so a refused one leaves the sweep recorded
      // as waiting.
      if (this->command("send_bus_trigger")) armed_.triggered = true;
      return;
    // Names the same client id as the lock request, which ties the release to this connection.
    case Cmd::syst_lock_release: request(Json{{"type", "release_control"}, {"client_id", client_id_}}); return;
    case Cmd::freq_mode: {
      const std::string mode = value.get<std::string>();
      setup_.mode = mode == "SWE" ? Mode::sweep : mode == "LIST" ? Mode::list : Mode::cw;
      return;
    }
    case Cmd::freq_start: setup_.start_hz = value.get<std::int64_t>(); return;
    case Cmd::freq_stop: setup_.stop_hz = value.get<std::int64_t>(); return;
    // Step and points describe the same sweep, so the one set last holds and the other is derived
    // from the span. The flag records which it was; dropping it from either case would make an
    // older value win.
    case Cmd::freq_step:
      setup_.step_hz = value.get<std::int64_t>();
      setup_.points_set_last = false;
      return;
    case Cmd::swe_points:
      setup_.points = value.get<std::int64_t>();
      setup_.points_set_last = true;
      return;
    case Cmd::swe_dwell: setup_.sweep_dwell_ms = value.get<double>(); return;
    case Cmd::list_dwell: setup_.list_dwell_ms = value.get<double>(); return;
    case Cmd::list_freq: setup_.list_hz = value.get<std::vector<std::int64_t>>(); return;
    case Cmd::trig_source: {
      const std::string source = value.get<std::string>();
      setup_.source = source == "IMM" ? Source::immediate : source == "BUS" ? Source::bus : Source::external;
      return;
    }
    case Cmd::trig_mode: {
      const std::string advance = value.get<std::string>();
      setup_.advance = advance == "SWE" ? Advance::sweep : advance == "POIN" ? Advance::point : Advance::step;
      return;
    }
    case Cmd::init_continuous: setup_.continuous = value.get<bool>(); return;
    case Cmd::init_immediate: start_sweep(); return;
    case Cmd::abort: stop_sweep_if_running(); return;
    default:
      return;  // *WAI: nothing waits, every command is confirmed before the next
  }
}

// With points set last, the step is the span divided by the intervals between points. From 1000 to
// 2000 Hz, 5 points give 1000 / 4 = 250 Hz, while 4 points give no whole step and so no value. The
// span is taken without its sign, so a downward sweep works the same way.
std::optional<std::int64_t> ScpiSession::sweep_step_hz() const {
  if (!setup_.points_set_last) return setup_.step_hz;
  const std::int64_t span = setup_.stop_hz > setup_.start_hz ? setup_.stop_hz - setup_.start_hz
                                                             : setup_.start_hz - setup_.stop_hz;
  // Fewer than two points have no interval; testing this first also keeps the division from having
  // zero as its divisor.
  if (setup_.points < 2 || span % (setup_.points - 1) != 0) return std::nullopt;
  return span / (setup_.points - 1);
}

// The counterpart of sweep_step_hz, with one point more than there are intervals: a span of 1000
// Hz in steps of 250 gives 1000 / 250 + 1 = 5. A step that does not divide the span, such as 300,
// gives no value.
std::optional<std::int64_t> ScpiSession::sweep_points() const {
  if (setup_.points_set_last) return setup_.points;
  const std::int64_t span = setup_.stop_hz > setup_.start_hz ? setup_.stop_hz - setup_.start_hz
                                                             : setup_.start_hz - setup_.stop_hz;
  if (setup_.step_hz <= 0 || span % setup_.step_hz != 0) return std::nullopt;
  return span / setup_.step_hz + 1;
}

void ScpiSession::stop_sweep_if_running() {
  const auto st = state();
  // Any state but a confirmed OFF gets the stop command, so an uncertain sweep state is stopped as
  // well.
  if (!st || st->sweep_state == instrument::SweepState::OFF) return;
  const auto reply = command("stop_sweep");
  if (!reply) return;
  const auto result = reply->find("result");
  // An accepted stop may still carry an error in its result; it is queued as -240 so the client
  // learns of it.
  if (result != reply->end() && result->is_object()) {
    const auto error = result->find("error");
    if (error != result->end() && error->is_string()) push_error(-240, error->get<std::string>());
  }
}

// Loads the sweep described by setup_ into the unit and starts it. The order is fixed: check the
// settings and the state, switch RF off if it is on, configure, set armed_, start. Each step that
// fails has its error queued and ends the sequence.
void ScpiSession::start_sweep() {
  using Mode = SweepSetup::Mode;
  using Source = SweepSetup::Source;
  if (setup_.mode == Mode::cw) {
    push_error(-221, "frequency mode is CW; set FREQ:MODE SWE or LIST first");
    return;
  }
  const auto st = state();
  if (!st) return;
  if (st->sweep_state == instrument::SweepState::ON) {
    push_error(-213, "a sweep is running or armed; ABORt it first");
    return;
  }
  // The controller's trigger mode for a source (rows) and what one trigger
  // advances (columns).
  using Trigger = instrument::SweepTriggerMode;
  // Indexed by the numeric values of Source and Advance, so the order here must match both enums;
  // reordering either one would select other trigger modes without any error. An immediate source
  // gives INTERNAL whatever the advance.
  static constexpr Trigger TRIGGERS[3][3] = {
      {Trigger::INTERNAL, Trigger::INTERNAL, Trigger::INTERNAL},
      {Trigger::BUS_FULL, Trigger::BUS, Trigger::BUS_INF},
      {Trigger::EXTERNAL_FULL, Trigger::EXTERNAL_STEP_DWELL, Trigger::EXTERNAL_STEP_INF},
  };
  const std::string trigger(
      instrument::to_name(TRIGGERS[static_cast<int>(setup_.source)][static_cast<int>(setup_.advance)]));
  Json configure;
  std::string configure_name, start_name;
  if (setup_.mode == Mode::sweep) {
    // Worked out before anything is sent, so a span that does not divide evenly leaves the unit
    // and its RF output untouched.
    const auto step = sweep_step_hz();
    if (!step) {
      push_error(-221, "the sweep span is not a whole number of hertz per point");
      return;
    }
    configure_name = "configure_frequency_sweep";
    start_name = "start_frequency_sweep";
    configure = Json{{"start_hz", setup_.start_hz}, {"stop_hz", setup_.stop_hz}, {"step_hz", *step},
                     {"dwell_ms", setup_.sweep_dwell_ms}};
  } else {
    configure_name = "configure_list_sweep";
    start_name = "start_list_sweep";
    configure = Json{{"frequencies_hz", setup_.list_hz}, {"dwell_ms", setup_.list_dwell_ms}, {"direction", "UP"}};
  }
  // These members are common to both kinds of sweep, so they are added after the branch.
  configure["continuous"] = setup_.continuous;
  configure["rf_off_at_end"] = true;
  configure["trigger_mode"] = trigger;
  // The unit takes a sweep only while RF is confirmed off; an output that
  // was on is switched off for the loading and on again by the start, which
  // checks every safety rule first.
  const bool rf_was_on = st->rf_state == instrument::RFState::ON;
  if (rf_was_on && !command("set_rf_enabled", Json{{"enabled", false}})) return;
  // The reply is observed like any other, and observe clears armed_ while no sweep runs, so armed_
  // has to be set after this call. A refusal here leaves the RF off if it was switched off above.
  if (!command(configure_name, configure)) return;
  // Set before the start, whose reply is the first state of the armed sweep.
  armed_ = {setup_.source == Source::bus && setup_.advance == SweepSetup::Advance::sweep, false};
  // RF comes on with the sweep only if it was on before. A start that fails takes the armed flags
  // back, so later trigger and status queries do not count on a sweep that never began.
  if (!command(start_name, Json{{"enable_rf", rf_was_on}, {"trigger_mode", trigger}})) armed_ = {};
}

}  // namespace zyl::server::scpi
