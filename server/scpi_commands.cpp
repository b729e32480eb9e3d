/*
 * Describes the SCPI command set as one static table and splits its header patterns into nodes
 * that a parser can match. The table is built on the first call and stays unchanged for the life
 * of the program, so callers may hold on to references and pointers to its rows. A row joins a
 * command id to its header, its query and set permissions, its parameter rules and, for some
 * settings, a wire request. A lookup by id scans this table, while header_nodes() works on a
 * pattern alone and knows nothing of the rows.
 */
#include "server/scpi_commands.hpp"

#include <stdexcept>

namespace zyl::server::scpi {

namespace {

namespace limits = instrument::limits;
using instrument::OutOfRange;

// MIN, MAX and DEF from the rule book. A frequency's MIN and MAX are the
// unit's verified range; the sweep dwell and points take the unit's limits
// when it reports them. The controller clamps a CW frequency or power and
// wraps a phase; the sweep's settings outside their range are refused.
constexpr Bounds CW_FREQUENCY_HZ = limits::DEFAULT_FREQUENCY_HZ;
// Takes its three numbers from the CW limits, so a change of the verified range reaches the sweep
// too; only the treatment of a value outside it differs.
constexpr Bounds SWEEP_FREQUENCY_HZ{CW_FREQUENCY_HZ.minimum, CW_FREQUENCY_HZ.maximum, CW_FREQUENCY_HZ.default_value,
                                    instrument::Unit::hz, OutOfRange::refuse};
// A sweep's span until one is set: 1 GHz to 2 GHz.
constexpr Bounds SWEEP_START_HZ = SWEEP_FREQUENCY_HZ;
// Differs from the start in its default alone, so that DEF for both ends gives a rising span and
// not a single point.
constexpr Bounds SWEEP_STOP_HZ{SWEEP_FREQUENCY_HZ.minimum, SWEEP_FREQUENCY_HZ.maximum, 2'000'000'000,
                               instrument::Unit::hz, OutOfRange::refuse};
// For the 8-bit enable registers of *ESE and *SRE: 255 is the largest value taken and 256 is
// refused, not cut down to its low bits.
constexpr Bounds REGISTER_MASK{0, 255, 0, instrument::Unit::none, OutOfRange::refuse};
// STATus enable masks: 16 bits, of which SCPI leaves bit 15 always 0.
constexpr Bounds STATUS_MASK{0, 32767, 0, instrument::Unit::none, OutOfRange::refuse};

ParamSpec none() { return {}; }
ParamSpec boolean() { return {ParamKind::boolean, std::nullopt, {}, "a boolean"}; }
ParamSpec frequency(Bounds bounds) { return {ParamKind::frequency, bounds, {}, "a frequency"}; }
// Leaves the noun empty, unlike the helpers around it that take a value, so error text for a
// choice cannot be built from it.
ParamSpec choice(std::vector<Choice> choices) { return {ParamKind::choice, std::nullopt, std::move(choices), ""}; }
ParamSpec mask(Bounds bounds) { return {ParamKind::mask, bounds, {}, "a mask"}; }

// A static local, so initialisation is thread-safe and does not depend on the order in which other
// globals are built. The parser keeps pointers to these rows, which is why the vector must stay
// const and in place.
const std::vector<CommandRow>& rows() {
  // The two flags are query, then set. With true and false, as for *IDN, the parser takes "*IDN?"
  // and answers "*IDN" with -113. The last two strings, where given, are the wire request and the
  // member for its value. A header starting with '*' is matched by its whole name, the others node
  // by node.
  static const std::vector<CommandRow> table = {
      // IEEE 488.2 common commands
      {Cmd::idn, "*IDN", true, false, none()},
      {Cmd::rst, "*RST", false, true, none()},
      {Cmd::cls, "*CLS", false, true, none()},
      {Cmd::opc, "*OPC", true, true, none()},
      {Cmd::wai, "*WAI", false, true, none()},
      {Cmd::esr, "*ESR", true, false, none()},
      {Cmd::ese, "*ESE", true, true, mask(REGISTER_MASK)},
      {Cmd::sre, "*SRE", true, true, mask(REGISTER_MASK)},  // bit 6 is not settable
      {Cmd::stb, "*STB", true, false, none()},
      {Cmd::trg, "*TRG", false, true, none()},
      {Cmd::tst, "*TST", true, false, none()},
      {Cmd::opt, "*OPT", true, false, none()},
      // system
      {Cmd::syst_err, "SYSTem:ERRor[:NEXT]", true, false, none()},
      {Cmd::syst_err_count, "SYSTem:ERRor:COUNt", true, false, none()},
      {Cmd::syst_err_all, "SYSTem:ERRor:ALL", true, false, none()},
      {Cmd::syst_version, "SYSTem:VERSion", true, false, none()},
      {Cmd::syst_lock_request, "SYSTem:LOCK:REQuest", true, false, none()},
      {Cmd::syst_lock_release, "SYSTem:LOCK:RELease", false, true, none()},
      {Cmd::syst_lock_owner, "SYSTem:LOCK:OWNer", true, false, none()},
      // CW output: each set is one command of the wire protocol
      {Cmd::freq_cw, "[SOURce:]FREQuency[:CW|:FIXed]", true, true, frequency(CW_FREQUENCY_HZ), "set_frequency_hz",
       "frequency_hz"},
      {Cmd::power, "[SOURce:]POWer[:LEVel][:IMMediate][:AMPLitude]", true, true,
       {ParamKind::power, limits::POWER_DBM, {}, "a power"}, "set_power_dbm", "power_dbm"},
      {Cmd::output, "OUTPut[:STATe]", true, true, boolean(), "set_rf_enabled", "enabled"},
      {Cmd::phase, "[SOURce:]PHASe[:ADJust]", true, true, {ParamKind::degrees, limits::PHASE_DEGREES, {}, "a phase"},
       "set_phase_degrees", "degrees"},
      {Cmd::phase_state, "[SOURce:]PHASe:STATe", true, true, boolean(), "set_phase_enabled", "enabled"},
      // EXT100, the direct 100 MHz input, is the controller's OFF.
      {Cmd::rosc_source, "[SOURce:]ROSCillator:SOURce", true, true,
       choice({{"INT", "INTERNAL", "INT"}, {"EXT", "EXTERNAL", "EXT"}, {"EXT100", "EXT100", "OFF"},
               {"AUTO", "AUTO", "AUTO"}, {"FREE", "FREE", "FREE"}}),
       "set_reference_mode", "mode"},
      // sweeps: kept by the connection until INITiate sends them as one
      {Cmd::freq_mode, "[SOURce:]FREQuency:MODE", true, true,
       choice({{"CW", "CW", "CW"}, {"FIX", "FIXED", "CW"}, {"SWE", "SWEEP", "SWE"}, {"LIST", "LIST", "LIST"}})},
      {Cmd::freq_start, "[SOURce:]FREQuency:STARt", true, true, frequency(SWEEP_START_HZ)},
      {Cmd::freq_stop, "[SOURce:]FREQuency:STOP", true, true, frequency(SWEEP_STOP_HZ)},
      {Cmd::freq_step, "[SOURce:]FREQuency:STEP", true, true, {ParamKind::step, std::nullopt, {}, "a step"}},
      {Cmd::swe_points, "[SOURce:]SWEep:POINts", true, true, {ParamKind::points, limits::SWEEP_POINTS, {}, "points"}},
      {Cmd::swe_dwell, "[SOURce:]SWEep:DWELl", true, true, {ParamKind::dwell, limits::SWEEP_DWELL_MS, {}, "a dwell"}},
      {Cmd::list_freq, "[SOURce:]LIST:FREQuency", true, true,
       {ParamKind::frequency_list, SWEEP_FREQUENCY_HZ, {}, "a frequency"}},
      {Cmd::list_freq_points, "[SOURce:]LIST:FREQuency:POINts", true, false, none()},
      {Cmd::list_dwell, "[SOURce:]LIST:DWELl", true, true, {ParamKind::dwell, limits::SWEEP_DWELL_MS, {}, "a dwell"}},
      {Cmd::trig_source, "TRIGger[:SEQuence]:SOURce", true, true,
       choice({{"IMM", "IMMEDIATE", "IMM"}, {"BUS", "BUS", "BUS"}, {"EXT", "EXTERNAL", "EXT"}})},
      {Cmd::trig_mode, "TRIGger[:SEQuence]:MODE", true, true,
       choice({{"SWE", "SWEEP", "SWE"}, {"POIN", "POINT", "POIN"}, {"STEP", "STEP", "STEP"}})},
      {Cmd::trig_immediate, "TRIGger[:SEQuence][:IMMediate]", false, true, none()},
      {Cmd::init_immediate, "INITiate[:IMMediate]", false, true, none()},
      {Cmd::init_continuous, "INITiate:CONTinuous", true, true, boolean()},
      {Cmd::abort, "ABORt", false, true, none()},
      // status
      {Cmd::stat_temperature, "STATus:TEMPerature", true, false, none()},
      {Cmd::stat_voltage, "STATus:VOLTage", true, false, none()},
      {Cmd::stat_rosc_lock, "STATus:ROSCillator:LOCKed", true, false, none()},
      {Cmd::stat_rosc_condition, "STATus:ROSCillator[:CONDition]", true, false, none()},
      {Cmd::stat_sweep_index, "STATus:SWEep:INDex", true, false, none()},
      {Cmd::stat_sweep_state, "STATus:SWEep[:STATe]", true, false, none()},
      // SCPI-1999's status registers; reading an event register clears it
      {Cmd::stat_oper_event, "STATus:OPERation[:EVENt]", true, false, none()},
      {Cmd::stat_oper_condition, "STATus:OPERation:CONDition", true, false, none()},
      {Cmd::stat_oper_enable, "STATus:OPERation:ENABle", true, true, mask(STATUS_MASK)},
      {Cmd::stat_ques_event, "STATus:QUEStionable[:EVENt]", true, false, none()},
      {Cmd::stat_ques_condition, "STATus:QUEStionable:CONDition", true, false, none()},
      {Cmd::stat_ques_enable, "STATus:QUEStionable:ENABle", true, true, mask(STATUS_MASK)},
      {Cmd::stat_preset, "STATus:PRESet", false, true, none()},
  };
  return table;
}

}  // namespace

const std::vector<CommandRow>& command_rows() { return rows(); }

// Having bounds is not enough: masks and frequency lists carry them too, yet take no MIN, MAX or
// DEF, so the kind decides first. A kind listed here still answers false when its row gives no
// bounds, which keeps callers from reading an empty optional.
bool takes_bound_words(const ParamSpec& spec) {
  switch (spec.kind) {
    case ParamKind::frequency:
    case ParamKind::power:
    case ParamKind::degrees:
    case ParamKind::dwell:
    case ParamKind::points:
      return spec.bounds.has_value();
    default:
      return false;
  }
}

// A linear scan, which is enough for a table this small. The reference points into the static
// table and stays valid.
const CommandRow& command_row(Cmd id) {
  for (const auto& row : rows()) {
    if (row.id == id) return row;
  }
  // Reached only when a Cmd value has no row, a mistake in the program and not in what a client
  // typed, hence a logic_error and not a SCPI error code.
  throw std::logic_error("SCPI command without a row");
}

// Walks the pattern once from the left. "[SOURce:]FREQuency[:CW|:FIXed]" gives three nodes: SOURce
// (optional), FREQuency, and one optional node with the forms CW and FIXed. Case is kept, since
// the matcher derives the short form from the capitals.
std::vector<Node> header_nodes(std::string_view pattern) {
  std::vector<Node> nodes;
  std::size_t at = 0;
  // Colons sit on either side inside brackets, as in "[SOURce:]" and "[:CW|:FIXed]", so both ends
  // are trimmed.
  const auto strip = [](std::string_view text) {
    while (!text.empty() && text.front() == ':') text.remove_prefix(1);
    while (!text.empty() && text.back() == ':') text.remove_suffix(1);
    return std::string(text);
  };
  while (at < pattern.size()) {
    // A colon between two nodes outside brackets only separates them and makes no node of its own.
    if (pattern[at] == ':') {
      ++at;
      continue;
    }
    Node node;
    std::string_view body;
    // A bracketed group becomes a single optional node. The pattern must close each bracket and
    // must not nest them, because the search stops at the first ']' and reading goes on right
    // after it.
    if (pattern[at] == '[') {
      const std::size_t end = pattern.find(']', at);
      body = pattern.substr(at + 1, end - at - 1);
      node.optional = true;
      at = end + 1;
    } else {
      // A required node also ends at '[', since an optional one may follow without a colon
      // outside: in "SYSTem:ERRor[:NEXT]" the node ERRor stops there. The min() turns "not found"
      // into the end of the pattern for the last node.
      const std::size_t end = std::min(pattern.find_first_of(":[", at), pattern.size());
      body = pattern.substr(at, end - at);
      at = end;
    }
    // Without a '|' the bar falls at the end of the body, so a plain node gets one form. For
    // ":CW|:FIXed", 10 characters long, the bar is at 3 and then at 10; begin becomes 4 and then
    // 11, which ends the loop.
    for (std::size_t begin = 0; begin <= body.size();) {
      const std::size_t bar = std::min(body.find('|', begin), body.size());
      node.forms.push_back(strip(body.substr(begin, bar - begin)));
      begin = bar + 1;
    }
    nodes.push_back(std::move(node));
  }
  return nodes;
}

}  // namespace zyl::server::scpi
