/*
 * Plays an instrument that is driven by text command lines over a serial line. Bytes enter through
 * receive(), which cuts them into lines; handle_line() logs a line, brings the sweep up to date,
 * calls the observer, lets answer() read or change the settings, and queues the reply until
 * take_output() fetches it. No timer runs: advance() works out the sweep position from the clock
 * when somebody looks. *RST puts a bootloader in the application's place, which receives the bytes
 * until it reports that it has booted; then the saved settings return. The entry points lock
 * mutex_, while the helpers they share lock nothing and rely on it being held.
 */
#include "sim/instrument/simulated_instrument.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <utility>

#include "instrument/parsing.hpp"
#include "sim/update/simulated_bootloader.hpp"

namespace zyl::sim {

namespace {

using instrument::strip_line;
using instrument::upper;

// Doubles as the answer to refused writes, unknown headers and commands whose feature is switched
// off.
constexpr const char* BAD_COMMAND = "[BADCOMMAND]";
constexpr std::size_t MAX_LINE = 4096;   // a runaway line is dropped, as a unit's buffer would
constexpr std::size_t MAX_LIST = 100;
constexpr std::size_t MAX_UNIT_NAME = 32;

// A number with an optional unit after it ("1500000000HZ", "+5dBm", "2.5 GHZ").
// The units a quantity accepts map to a factor; an empty unit is factor 1.
std::optional<double> parse_quantity(std::string_view text,
                                     std::initializer_list<std::pair<const char*, double>> units) {
  // The view below, and later the end pointer, point into this copy, so it has to live until the
  // unit has been read.
  std::string body = strip_line(text);
  std::string_view view = body;
  bool negative = false;
  // The sign is taken off by hand because std::from_chars does not accept a leading plus.
  if (!view.empty() && (view.front() == '+' || view.front() == '-')) {
    negative = view.front() == '-';
    view.remove_prefix(1);
  }
  // Without this check from_chars would accept a second sign ("+-5") and words such as "inf" or
  // "nan".
  if (view.empty() || !(std::isdigit(static_cast<unsigned char>(view.front())) || view.front() == '.'))
    return std::nullopt;
  double value = 0.0;
  auto [end, ec] = std::from_chars(view.data(), view.data() + view.size(), value,
                                   std::chars_format::general);
  // A lone "." fails here, and so does a number too large for a double, such as "1e999".
  if (ec != std::errc() || !std::isfinite(value)) return std::nullopt;
  // The whole remainder counts as the unit, so trailing text makes the quantity invalid. It is
  // upper-cased first, so the names in a units table must be upper case: "2.5 GHz" gives 2.5 and
  // "GHZ", hence 2.5e9.
  std::string unit = upper(strip_line(std::string_view(end, view.data() + view.size() - end)));
  for (const auto& [name, factor] : units) {
    if (unit == name) return (negative ? -value : value) * factor;
  }
  return std::nullopt;
}

// A frequency as the unit keeps it: at its resolution of one hertz, so a
// fraction sent to it reads back as the nearest whole hertz.
std::optional<double> parse_hz(std::string_view text) {
  auto hz = parse_quantity(text, {{"", 1.0}, {"HZ", 1.0}, {"KHZ", 1e3}, {"MHZ", 1e6}, {"GHZ", 1e9}});
  // Rounding follows the unit factor and precedes the callers' range checks: "1.2346 KHZ" becomes
  // 1234.6 and then 1235.
  if (hz) *hz = std::round(*hz);
  return hz;
}

std::optional<double> parse_plain(std::string_view text) { return parse_quantity(text, {{"", 1.0}}); }

// Judges the value and not its spelling: "2.0" and "1e3" pass as 2 and 1000, "2.5" does not. The
// 1e12 limit keeps the cast within a 64-bit long.
std::optional<long> parse_whole(std::string_view text) {
  auto value = parse_plain(text);
  if (!value || *value != std::floor(*value) || std::fabs(*value) > 1e12) return std::nullopt;
  return static_cast<long>(*value);
}

// Takes ON/OFF in either case, or 1/0; nullopt for other text lets the caller refuse the write
// without touching a setting.
std::optional<bool> parse_switch(std::string_view text) {
  std::string word = upper(strip_line(text));
  if (word == "ON" || word == "1") return true;
  if (word == "OFF" || word == "0") return false;
  return std::nullopt;
}

// The shortest plain decimal text that reads back to the same value; whole
// numbers without a point, never an exponent.
std::string decimal(double value) {
  // Below 1e18 a whole number has at most 18 digits, which fits the buffer along with a sign.
  if (value == std::floor(value) && std::fabs(value) < 1e18) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.0f", value);
    // "PHASE -0" is accepted, since -0.0 is not below 0.0, and is stored as negative zero; this
    // makes it read back as "0".
    return std::string(buffer) == "-0" ? "0" : buffer;
  }
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  return std::string(buffer, end);
}

std::string hz_answer(double hz) { return decimal(hz) + "HZ"; }

std::string dbm_answer(double dbm) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.2fdBm", dbm);
  return buffer;
}

// Power is held at the unit's resolution of a hundredth of a dB.
double to_centi_db(double dbm) { return std::round(dbm * 100.0) / 100.0; }

// The header a command is known by: the text before its first blank, except
// for the reference queries, which carry a blank themselves.
std::string header_of(const std::string& line_upper) {
  // Expects upper-case text. Only a line ending in "?" takes this path: "SYSREF STATUS?" stays
  // whole and extra blanks shrink to one, while the write "SYSREF AUTO" falls through and gives
  // "SYSREF".
  if (line_upper.rfind("SYSREF ", 0) == 0 && !line_upper.empty() && line_upper.back() == '?') {
    return "SYSREF " + strip_line(line_upper.substr(7));
  }
  // With no blank in the line, find() returns npos and substr() yields the whole line.
  return line_upper.substr(0, line_upper.find(' '));
}

}  // namespace

SimulatedIdentity SimulatedIdentity::zyl7220() { return SimulatedIdentity{}; }

// Fields not set here keep the defaults that zyl7220() returns unchanged. The model text also
// matters to power_step_at(), which compares it.
SimulatedIdentity SimulatedIdentity::zyl7420() {
  SimulatedIdentity identity;
  identity.model = "ZYL-7420";
  identity.serial_number = "7781";
  identity.revision = "Rev 8";
  identity.minimum_frequency_hz = 100e6;
  identity.maximum_frequency_hz = 42e9;
  return identity;
}

// These texts are also what external_reference_from_text() compares against, so changing one
// changes what that function accepts.
std::string to_text(ExternalReference inputs) {
  switch (inputs) {
    case ExternalReference::NONE: return "none";
    case ExternalReference::TEN_MHZ: return "10 MHz";
    case ExternalReference::HUNDRED_MHZ: return "100 MHz";
    case ExternalReference::BOTH: return "both";
  }
  return "none";
}

// Inverts to_text() by trying each value in turn, so a new enumerator has to be added to this list
// as well. The match is exact, including case; other text throws.
ExternalReference external_reference_from_text(std::string_view text) {
  for (auto inputs : {ExternalReference::NONE, ExternalReference::TEN_MHZ,
                      ExternalReference::HUNDRED_MHZ, ExternalReference::BOTH}) {
    if (to_text(inputs) == text) return inputs;
  }
  throw std::invalid_argument("unknown external reference inputs: " + std::string(text));
}

SimulatedInstrument::SimulatedInstrument(std::shared_ptr<instrument::Clock> clock,
                                         SimulatedIdentity identity, SimulatedFeatures features)
    : clock_(std::move(clock)), identity_(std::move(identity)), features_(features) {
  // Gives a restart something to return to before any *SAVESTATE has been received.
  saved_ = settings_;
  // The reference counts as just changed, so the lock time runs from construction.
  reference_changed_at_ = clock_->monotonic();
}

SimulatedInstrument::~SimulatedInstrument() = default;

// --- serial line ----------------------------------------------------------

void SimulatedInstrument::receive(std::string_view bytes, int baud_rate) {
  std::lock_guard lock(mutex_);
  if (bootloader_) {
    // Only bytes at the bootloader's speed make sense to it; anything else
    // is line noise and is lost.
    if (baud_rate == BOOTLOADER_BAUD_RATE) bootloader_->receive(bytes, baud_rate);
    // Done even when the chunk was dropped for its speed, because this is where a finished boot is
    // noticed. The application sees none of this chunk, even if it has just come back.
    collect_bootloader_output();
    return;
  }
  // A chunk at another speed vanishes without a log entry; a partial line gathered earlier stays
  // in input_.
  if (baud_rate != APPLICATION_BAUD_RATE) return;
  for (char c : bytes) {
    // Either character ends a line. For CR LF the second one finds an empty line, which is skipped
    // below.
    if (c == '\n' || c == '\r') {
      std::string line = strip_line(input_);
      input_.clear();
      if (!line.empty()) handle_line(line);
      if (bootloader_) return;  // the rest of the bytes went into a restart
    } else if (input_.size() < MAX_LINE) {
      // Characters past MAX_LINE are ignored until the next line end, which then hands on the
      // first 4096 as the line.
      input_ += c;
    }
  }
}

std::string SimulatedInstrument::take_output() {
  std::lock_guard lock(mutex_);
  // A host that merely waits for output also moves a restart along, since this call notices that
  // the boot has finished.
  if (bootloader_) collect_bootloader_output();
  // The exchange empties output_, so a reply is handed out once.
  return std::exchange(output_, {});
}

// Needs bootloader_ to be set. Its output is fetched before the booted check, so what it said last
// is kept when the object is released.
void SimulatedInstrument::collect_bootloader_output() {
  output_ += bootloader_->take_output();
  if (!bootloader_->booted()) return;
  // The application starts again from its saved power-on state.
  bootloader_.reset();
  // Changes made since the last *SAVESTATE or set_settings() are lost here.
  settings_ = saved_;
  sweep_ = {};
  input_.clear();
  reference_changed_at_ = clock_->monotonic();
}

void SimulatedInstrument::handle_line(const std::string& line) {
  const double now = clock_->monotonic();
  // Logged before the unresponsive check, so tests can see commands that got no answer. The reply
  // stays empty until the end of this method fills it in.
  commands_.push_back({now, line, {}});
  if (unresponsive_) return;
  // A timed run that is over by now must end before the command is carried out, or the command
  // would meet stale sweep and output states.
  advance(now);
  // The observer is called with mutex_ held and sees the state before the command takes effect.
  if (observer_) observer_(line, snapshot_locked(now));
  std::string reply = answer(line);
  // Every query gets its line, an empty one too (a cleared unit name).
  const std::string header = header_of(upper(line));
  const bool query = !header.empty() && header.back() == '?';
  // An accepted write is silent, but a refused one has the text "[BADCOMMAND]" and so gets a line.
  if (reply.empty() && !query) return;
  output_ += reply + "\n";
  // Moved only after the copy into output_; back() is still this command because the lock has been
  // held throughout.
  commands_.back().reply = std::move(reply);
}

InstrumentSnapshot SimulatedInstrument::snapshot_locked(double now) {
  // Has to come first: a run that ends here changes sweep_mode and perhaps rf_on, which are copied
  // just below.
  advance(now);
  return InstrumentSnapshot{settings_,        temperature_c_, supply_voltage_v_,
                            status_locked(now), oven_cold(now), sweep_.running,
                            sweep_.index};
}

void SimulatedInstrument::restart_into_bootloader() {
  bootloader_ = std::make_shared<SimulatedBootloader>(clock_);
  bootloader_->set_faults(bootloader_faults_);
  // A second owner, so that last_bootloader() can still inspect this object after the boot has
  // reset bootloader_.
  last_bootloader_ = bootloader_;
  ++restarts_;
  sweep_ = {};
  input_.clear();
  // Replies the host has not fetched are lost with the restart. The settings stay as they are
  // until the boot finishes and saved_ replaces them.
  output_.clear();
}

// --- the command language -------------------------------------------------

std::string SimulatedInstrument::answer(const std::string& line) {
  const std::string line_upper = upper(line);
  const std::string header = header_of(line_upper);
  // Cut from the line as sent, not the upper-case copy, so a unit name keeps its case: "*UNITNAME
  // Lab A" gives "Lab A".
  const std::string argument = strip_line(std::string_view(line).substr(std::min(line.size(), header.size())));
  const bool query = !header.empty() && header.back() == '?';
  const double now = clock_->monotonic();

  // Matched on the full header, so "POWER" and "POWER?" are rejected separately. Rejection wins
  // over ignoring when a header is in both sets.
  if (rejected_.count(header)) return BAD_COMMAND;
  // Silence is what an accepted write gives too, so the host learns of the ignored write only by
  // reading the value back.
  if (!query && ignored_.count(header)) return {};

  auto& s = settings_;
  auto in_frequency_range = [&](double hz) {
    return hz >= identity_.minimum_frequency_hz && hz <= identity_.maximum_frequency_hz;
  };
  // Drops the run and sets the index back to 0 but, unlike end_sweep(), leaves sweep_mode and the
  // RF output alone.
  auto stop_run = [&] { sweep_ = {}; };

  if (query) {
    if (header == "*IDN?")
      return identity_.maker + "," + identity_.model + "," + identity_.serial_number + "," +
             identity_.firmware_version;
    if (header == "*REV?") return identity_.revision;
    // An identity without a calibration date answers as if the query were unknown.
    if (header == "*DATE?") return identity_.calibration_date.value_or(BAD_COMMAND);
    if (header == "FREQ:MIN?") return hz_answer(identity_.minimum_frequency_hz);
    if (header == "FREQ:MAX?") return hz_answer(identity_.maximum_frequency_hz);
    if (header == "POWER:MIN?") return decimal(identity_.minimum_power_dbm);
    if (header == "POWER:MAX?") return decimal(identity_.maximum_power_dbm);
    if (header == "FREQ:CW?") return hz_answer(s.frequency_hz);
    if (header == "POWER?") return dbm_answer(s.power_dbm);
    if (header == "OUTP:STAT?") return s.rf_on ? "ON" : "OFF";
    if (header == "PHASE:MODE?") return s.phase_mode_on ? "ON" : "OFF";
    if (header == "PHASE?") return decimal(s.phase_degrees);
    if (header == "*TEMPC?") return decimal(temperature_c_);
    if (header == "*SYSVOLTS?") return decimal(supply_voltage_v_);
    if (header == "SYSREF?") return s.reference_mode;
    if (header == "SYSREF STATUS?") return status_locked(now);
    if (header == "SYSREF COLD?") return oven_cold(now) ? "1" : "0";
    if (header == "SWE:MODE?") return s.sweep_mode;
    if (header == "FREQ:START?") return hz_answer(s.sweep_start_hz);
    if (header == "FREQ:STOP?") return hz_answer(s.sweep_stop_hz);
    if (header == "SWE:POINTS?") return std::to_string(s.sweep_points);
    if (header == "SWE:DWELL?") return decimal(s.sweep_dwell_ms);
    if (header == "INIT:CONT?") return s.sweep_continuous ? "1" : "0";
    if (header == "LIST:DIR?") return s.list_direction;
    if (header == "TRIG?") return s.external_trigger ? "SWEEP" : "OFF";
    if (header == "INIT:STEPMODE?") return std::to_string(s.step_mode);
    // The command says whether RF stays on at the end, the field whether it goes off, so both
    // directions invert: "SWE:ENDRFO OFF" stores true, and true reads back as "OFF".
    if (header == "SWE:ENDRFO?") return s.rf_off_at_sweep_end ? "OFF" : "ON";
    if (header == "SWE:INDEX?") return std::to_string(sweep_.index);
    if (header == "LIST:SIZE?") return std::to_string(s.list_hz.size());
    if (header == "*UNITNAME?" && features_.unit_name) return s.unit_name;
    if (header == "SPURMODE?" && features_.spur_mode) return std::to_string(s.spur_mode);
    if (header == "*BUZZER?" && features_.buzzer) return s.buzzer_on ? "ON" : "OFF";
    return BAD_COMMAND;
  }

  // Writes: silent when taken, "[BADCOMMAND]" when not understood or out of
  // range (and then without effect).
  if (header == "FREQ:CW") {
    auto hz = parse_hz(argument);
    if (!hz || !in_frequency_range(*hz)) return BAD_COMMAND;
    s.frequency_hz = *hz;
    return {};
  }
  if (header == "POWER") {
    auto dbm = parse_quantity(argument, {{"", 1.0}, {"DBM", 1.0}});
    if (!dbm || *dbm < identity_.minimum_power_dbm || *dbm > identity_.maximum_power_dbm)
      return BAD_COMMAND;
    double value = *dbm;
    if (round_power_) {
      double step = power_step_at(s.frequency_hz);
      // For -3.30 dBm and a step of 0.25, -13.2 rounds to -13 and gives -3.25; with a step of 0.5,
      // -6.6 rounds to -7 and gives -3.50.
      value = std::round(value / step) * step;
    }
    s.power_dbm = to_centi_db(value);
    return {};
  }
  if (header == "OUTP:STAT") {
    auto on = parse_switch(argument);
    if (!on) return BAD_COMMAND;
    // The refusal is silent, so the host sees it only in OUTP:STAT?. Switching off works in any
    // reference mode.
    if (*on && refuse_rf_unless_auto_ && s.reference_mode != "AUTO") return {};
    s.rf_on = *on;
    return {};
  }
  if (header == "PHASE:MODE") {
    auto on = parse_switch(argument);
    if (!on) return BAD_COMMAND;
    s.phase_mode_on = *on;
    return {};
  }
  if (header == "PHASE") {
    auto degrees = parse_plain(argument);
    if (!degrees || *degrees < 0.0 || *degrees >= 360.0) return BAD_COMMAND;
    s.phase_degrees = *degrees;
    return {};
  }
  if (header == "SYSREF") {
    std::string mode = upper(argument);
    if (mode != "AUTO" && mode != "INT" && mode != "EXT" && mode != "OFF" && mode != "FREE")
      return BAD_COMMAND;
    // Sending the mode already in use does not start the lock time again.
    if (mode != s.reference_mode) reference_changed_at_ = now;
    s.reference_mode = mode;
    return {};
  }
  if (header == "SWE:MODE") {
    std::string mode = upper(argument);
    if (mode != "OFF" && mode != "SCAN" && mode != "LIST") return BAD_COMMAND;
    s.sweep_mode = mode;
    // Even repeating the current mode stops a run and clears the index.
    stop_run();
    return {};
  }
  if (header == "FREQ:START" || header == "FREQ:STOP") {
    auto hz = parse_hz(argument);
    if (!hz || !in_frequency_range(*hz)) return BAD_COMMAND;
    (header == "FREQ:START" ? s.sweep_start_hz : s.sweep_stop_hz) = *hz;
    return {};
  }
  if (header == "SWE:POINTS") {
    auto points = parse_whole(argument);
    if (!points || *points < 2 || *points > 100000) return BAD_COMMAND;
    s.sweep_points = *points;
    return {};
  }
  if (header == "SWE:DWELL") {
    auto ms = parse_plain(argument);
    if (!ms || *ms < 1.0 || *ms > 10000.0) return BAD_COMMAND;
    s.sweep_dwell_ms = *ms;
    return {};
  }
  if (header == "LIST:DIR") {
    std::string direction = upper(argument);
    if (direction != "UP" && direction != "DOWN") return BAD_COMMAND;
    s.list_direction = direction;
    return {};
  }
  if (header == "INIT:CONT") {
    auto on = parse_switch(argument);
    if (!on) return BAD_COMMAND;
    s.sweep_continuous = *on;
    return {};
  }
  if (header == "TRIG:OFF" || header == "TRIG:SWEEP") {
    // The choice is part of the header, so there is nothing an argument could mean.
    if (!argument.empty()) return BAD_COMMAND;
    s.external_trigger = header == "TRIG:SWEEP";
    return {};
  }
  if (header == "INIT:STEPMODE") {
    auto mode = parse_whole(argument);
    if (!mode || *mode < 0 || *mode > 2) return BAD_COMMAND;
    s.step_mode = static_cast<int>(*mode);
    return {};
  }
  if (header == "SWE:ENDRFO") {
    auto on = parse_switch(argument);
    if (!on) return BAD_COMMAND;
    s.rf_off_at_sweep_end = !*on;
    return {};
  }
  if (header == "LIST:CLEAR") {
    s.list_hz.clear();
    return {};
  }
  if (header == "LIST:ADD") {
    auto hz = parse_hz(argument);
    // The 101st entry is refused; a frequency already in the list may be added again.
    if (!hz || !in_frequency_range(*hz) || s.list_hz.size() >= MAX_LIST) return BAD_COMMAND;
    s.list_hz.push_back(*hz);
    return {};
  }
  if (header == "INIT:IMM" || header == "*TRG") {
    // Starts the configured sweep, or, armed for bus triggering, triggers it.
    // With the external trigger selected the unit waits for the input.
    if (!s.external_trigger) start_or_trigger_sweep(now);
    return {};
  }
  if (header == "ABORT" || header == "SWE:RESET") {
    stop_run();
    return {};
  }
  if (header == "*UNITNAME" && features_.unit_name) {
    // An empty name clears the custom name.
    if (argument.size() > MAX_UNIT_NAME) return BAD_COMMAND;
    // The limit above counts bytes, 32 at most.
    s.unit_name = argument;
    return {};
  }
  if (header == "SPURMODE" && features_.spur_mode) {
    auto mode = parse_whole(argument);
    if (!mode || *mode < 0 || *mode > 3) return BAD_COMMAND;
    s.spur_mode = static_cast<int>(*mode);
    return {};
  }
  if (header == "*BUZZER" && features_.buzzer) {
    auto on = parse_switch(argument);
    if (!on) return BAD_COMMAND;
    s.buzzer_on = *on;
    return {};
  }
  if (header == "*SAVESTATE" && features_.state_save) {
    // Copies the whole settings, including the RF state, the sweep mode and the list, and
    // collect_bootloader_output() brings them back after a restart.
    saved_ = s;
    return {};
  }
  if (header == "*RST") {
    restart_into_bootloader();
    return {};
  }
  return BAD_COMMAND;
}

// --- sweeps ---------------------------------------------------------------

long SimulatedInstrument::sweep_point_count() const {
  // Zero, for mode OFF or an empty list, is what keeps start_or_trigger_sweep() from starting
  // anything.
  if (settings_.sweep_mode == "SCAN") return settings_.sweep_points;
  if (settings_.sweep_mode == "LIST") return static_cast<long>(settings_.list_hz.size());
  return 0;
}

void SimulatedInstrument::start_or_trigger_sweep(double now) {
  const long points = sweep_point_count();
  if (points < 1) return;
  if (settings_.step_mode == 0) {
    // A whole run; a trigger during a run is ignored.
    if (!sweep_.running) sweep_ = Sweep{true, now, 0};
    return;
  }
  // Single steps: the index counts the points done, as the firmware reports
  // it. The first trigger outputs the first point (index 1), each further
  // one the next; a trigger past the last point drops the index to 0 and
  // the unit waits, armed, for the next pass (the host ends a single sweep).
  if (!sweep_.running) {
    sweep_ = Sweep{true, now, 1};
    return;
  }
  // With three points, successive triggers give the index 1, 2, 3, 0, 1.
  if (sweep_.index < points) {
    ++sweep_.index;
  } else {
    sweep_.index = 0;
  }
}

// The index is left on the last point. With the mode now OFF there are no points to run, so a new
// sweep needs SWE:MODE again before INIT:IMM has an effect.
void SimulatedInstrument::end_sweep() {
  sweep_.running = false;
  settings_.sweep_mode = "OFF";
  if (settings_.rf_off_at_sweep_end) settings_.rf_on = false;
}

// Catches the run up to the given time in one step, however long nobody looked. Single-step runs
// move by triggers alone and are left as they are.
void SimulatedInstrument::advance(double now) {
  if (!sweep_.running || settings_.step_mode != 0) return;
  const long points = sweep_point_count();
  // A list cleared during its run leaves no points; the run is dropped, which also keeps the
  // remainder below from dividing by zero.
  if (points < 1) {
    sweep_ = {};
    return;
  }
  const double dwell_s = settings_.sweep_dwell_ms / 1000.0;
  // With a dwell of 500 ms and 1.2 s gone, 2 steps are complete and the index is 2. For five
  // points, 3.5 s make 7 steps: a continuous sweep wraps to index 2, a single one has ended at
  // index 4.
  const auto steps = static_cast<long long>(std::floor((now - sweep_.started_at) / dwell_s));
  if (settings_.sweep_continuous) {
    sweep_.index = static_cast<long>(steps % points);
  } else if (steps >= points) {
    sweep_.index = points - 1;
    end_sweep();
  } else {
    sweep_.index = static_cast<long>(steps);
  }
}

// --- reference ------------------------------------------------------------

bool SimulatedInstrument::oven_cold(double now) const { return now < oven_warm_at_; }

std::string SimulatedInstrument::status_locked(double now) const {
  // True for reference_lock_time_ seconds after a change of mode or inputs, a restart or
  // construction.
  const bool locking = now - reference_changed_at_ < reference_lock_time_;
  const bool has10 = inputs_ == ExternalReference::TEN_MHZ || inputs_ == ExternalReference::BOTH;
  const bool has100 =
      inputs_ == ExternalReference::HUNDRED_MHZ || inputs_ == ExternalReference::BOTH;
  // The oven matters only where the internal reference is in use; the external answers ignore it.
  const std::string internal = oven_cold(now) ? "OVENCOLD" : "INTLOCK";
  const std::string& mode = settings_.reference_mode;
  if (mode == "FREE") return "FREE";
  if (mode == "INT") return locking ? "UNLOCKED" : internal;
  // A missing input outranks the lock time, so MISSING shows at once. This mode looks for 10 MHz
  // and OFF for 100 MHz; the other input does not help.
  if (mode == "EXT") return !has10 ? "MISSING" : locking ? "UNLOCKED" : "EXTLOCK";
  if (mode == "OFF") return !has100 ? "MISSING" : locking ? "UNLOCKED" : "DIRECT100";
  // Auto detect picks what it finds, and cannot choose between two inputs.
  if (inputs_ == ExternalReference::BOTH) return "CONFLICT";
  if (locking) return "UNLOCKED";
  if (has10) return "EXTLOCK";
  if (has100) return "DIRECT100";
  return internal;
}

// Depends on the model text and includes 6 GHz itself in the finer range. It affects POWER writes
// only while round_power_ is set.
double SimulatedInstrument::power_step_at(double frequency_hz) const {
  if (identity_.model == "ZYL-7220" && frequency_hz <= 6e9) return 0.25;
  return 0.5;
}

// --- conditions, faults, observation --------------------------------------

void SimulatedInstrument::set_identity(SimulatedIdentity identity) {
  std::lock_guard lock(mutex_);
  // Settings already held are not checked against the new limits; those apply to later writes.
  identity_ = std::move(identity);
}

void SimulatedInstrument::set_features(SimulatedFeatures features) {
  std::lock_guard lock(mutex_);
  features_ = features;
}

void SimulatedInstrument::set_external_reference(ExternalReference inputs) {
  std::lock_guard lock(mutex_);
  // Setting the same inputs again does not disturb a lock already reached.
  if (inputs != inputs_) reference_changed_at_ = clock_->monotonic();
  inputs_ = inputs;
}

void SimulatedInstrument::set_oven_warm_up(double seconds) {
  std::lock_guard lock(mutex_);
  // Stored as a point in time, so a later call replaces the earlier warm-up, and 0 seconds ends it
  // at once.
  oven_warm_at_ = clock_->monotonic() + seconds;
}

void SimulatedInstrument::set_reference_lock_time(double seconds) {
  std::lock_guard lock(mutex_);
  reference_lock_time_ = seconds;
}

void SimulatedInstrument::set_temperature_c(double celsius) {
  std::lock_guard lock(mutex_);
  temperature_c_ = celsius;
}

void SimulatedInstrument::set_supply_voltage_v(double volts) {
  std::lock_guard lock(mutex_);
  supply_voltage_v_ = volts;
}

void SimulatedInstrument::set_settings(const SimulatedSettings& settings) {
  std::lock_guard lock(mutex_);
  settings_ = settings;
  // Saved as well, so that a restart returns to this state and not to an older one.
  saved_ = settings;
  sweep_ = {};
}

void SimulatedInstrument::external_trigger() {
  std::lock_guard lock(mutex_);
  const double now = clock_->monotonic();
  // A single run whose time is up must end first; its mode is then OFF and the check below ignores
  // the trigger.
  advance(now);
  if (!settings_.external_trigger || bootloader_ || sweep_point_count() < 1) return;
  start_or_trigger_sweep(now);
  // Armed for the input, the unit switches its output on with the trigger
  // it sweeps on; the host only armed it and sent no OUTP:STAT ON.
  settings_.rf_on = true;
}

void SimulatedInstrument::set_unresponsive(bool unresponsive) {
  std::lock_guard lock(mutex_);
  // Affects application lines only: receive() passes bytes to a running bootloader before this
  // flag is looked at.
  unresponsive_ = unresponsive;
}

void SimulatedInstrument::reject_command(const std::string& header) {
  std::lock_guard lock(mutex_);
  // Has to be given in the form header_of() produces, with the question mark for a query, e.g.
  // "SYSREF STATUS?"; case does not matter.
  rejected_.insert(upper(header));
}

void SimulatedInstrument::ignore_write(const std::string& header) {
  std::lock_guard lock(mutex_);
  ignored_.insert(upper(header));
}

void SimulatedInstrument::set_round_power_to_step(bool round) {
  std::lock_guard lock(mutex_);
  round_power_ = round;
}

void SimulatedInstrument::set_refuse_rf_unless_auto_reference(bool refuse) {
  std::lock_guard lock(mutex_);
  refuse_rf_unless_auto_ = refuse;
}

// Bootloader faults and conditions such as the reference inputs, oven and temperature are kept.
void SimulatedInstrument::clear_faults() {
  std::lock_guard lock(mutex_);
  unresponsive_ = false;
  rejected_.clear();
  ignored_.clear();
  round_power_ = false;
  refuse_rf_unless_auto_ = false;
}

std::vector<std::string> SimulatedInstrument::commands() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> lines;
  lines.reserve(commands_.size());
  for (const auto& command : commands_) lines.push_back(command.line);
  return lines;
}

std::vector<ReceivedCommand> SimulatedInstrument::received() const {
  std::lock_guard lock(mutex_);
  return commands_;
}

std::vector<ReceivedCommand> SimulatedInstrument::received_since(std::size_t first) const {
  std::lock_guard lock(mutex_);
  // The argument is a position such as received_count() gave earlier: a mark of 3 with five
  // commands logged returns the last two. A mark at or past the end, as after clear_commands(),
  // gives an empty list.
  if (first >= commands_.size()) return {};
  return {commands_.begin() + static_cast<std::ptrdiff_t>(first), commands_.end()};
}

std::size_t SimulatedInstrument::received_count() const {
  std::lock_guard lock(mutex_);
  return commands_.size();
}

bool SimulatedInstrument::ever_received(std::string_view line) const {
  std::lock_guard lock(mutex_);
  // Compares the stripped line as it was sent, so case and inner blanks count.
  return std::any_of(commands_.begin(), commands_.end(),
                     [&](const ReceivedCommand& command) { return command.line == line; });
}

void SimulatedInstrument::clear_commands() {
  std::lock_guard lock(mutex_);
  commands_.clear();
}

SimulatedSettings SimulatedInstrument::settings() {
  std::lock_guard lock(mutex_);
  // Reading may end a run that is due, and with it change the mode and the RF state, so this
  // method is not const.
  advance(clock_->monotonic());
  return settings_;
}

void SimulatedInstrument::set_command_observer(CommandObserver observer) {
  std::lock_guard lock(mutex_);
  observer_ = std::move(observer);
}

InstrumentSnapshot SimulatedInstrument::snapshot() {
  std::lock_guard lock(mutex_);
  return snapshot_locked(clock_->monotonic());
}

std::string SimulatedInstrument::reference_status() const {
  std::lock_guard lock(mutex_);
  // Needs no advance(), because the status does not depend on the sweep.
  return status_locked(clock_->monotonic());
}

long SimulatedInstrument::sweep_index() {
  std::lock_guard lock(mutex_);
  advance(clock_->monotonic());
  return sweep_.index;
}

bool SimulatedInstrument::sweep_running() {
  std::lock_guard lock(mutex_);
  advance(clock_->monotonic());
  return sweep_.running;
}

bool SimulatedInstrument::in_bootloader() const {
  std::lock_guard lock(mutex_);
  // Stays true until receive() or take_output() has noticed the finished boot; time passing on the
  // clock does not change it by itself.
  return bootloader_ != nullptr;
}

void SimulatedInstrument::set_bootloader_faults(const BootloaderFaults& faults) {
  std::lock_guard lock(mutex_);
  // Handed over when restart_into_bootloader() creates a bootloader, so set them before the *RST
  // they are meant for.
  bootloader_faults_ = faults;
}

std::shared_ptr<const SimulatedBootloader> SimulatedInstrument::last_bootloader() const {
  std::lock_guard lock(mutex_);
  return last_bootloader_;
}

int SimulatedInstrument::restarts() const {
  std::lock_guard lock(mutex_);
  return restarts_;
}

}  // namespace zyl::sim
