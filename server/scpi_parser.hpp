#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "instrument/decimal.hpp"
#include "instrument/units.hpp"

namespace zyl::server::scpi {

// The standard text of an error or event code ("Command error" for -100);
// "Unknown error" for a code without one.
const char* standard_error_text(int code);

// A parse or execution failure: the code, and what the unit adds after the
// standard text (empty: nothing).
struct Failure {
  int code = 0;
  std::string detail;
};

// A number exactly as typed, and the unit suffix after it: the rule book's
// decimal and unit table.
using Decimal = instrument::Decimal;
using Unit = instrument::Unit;
using instrument::unit_exponent;

struct Param {
  enum class Kind { number, word, text };
  Kind kind = Kind::number;
  Decimal number;          // number
  Unit unit = Unit::none;  // number
  std::string word;        // word: upper case
  std::string text;        // text: quotes removed
};

enum class Cmd {
  // common
  idn, rst, cls, opc, wai, esr, ese, sre, stb, trg, tst, opt,
  // system
  syst_err, syst_err_count, syst_err_all, syst_version, syst_lock_request, syst_lock_release, syst_lock_owner,
  // CW
  freq_cw, power, output, phase, phase_state, rosc_source,
  // sweeps
  freq_mode, freq_start, freq_stop, freq_step, swe_points, swe_dwell, list_freq, list_freq_points, list_dwell,
  trig_source, trig_mode, trig_immediate, init_immediate, init_continuous, abort,
  // status
  stat_temperature, stat_voltage, stat_rosc_lock, stat_rosc_condition, stat_sweep_index, stat_sweep_state,
  // status registers
  stat_oper_event, stat_oper_condition, stat_oper_enable, stat_ques_event, stat_ques_condition, stat_ques_enable,
  stat_preset,
};

struct Command {
  Cmd id{};
  bool query = false;
  std::vector<Param> params;
  std::string header;  // as typed, for error texts
};

// One line parsed into commands. Commands before a syntax error are kept
// and run; the error is reported after them and the rest of the line is
// ignored, as an instrument's parser does.
struct ParsedLine {
  std::vector<Command> commands;
  std::optional<Failure> error;
};

// Longest mantissa and largest exponent a number may have; beyond them it is
// refused before any arithmetic, so a number costs time linear in its text.
inline constexpr std::size_t MAX_NUMBER_DIGITS = 64;
inline constexpr int MAX_NUMBER_EXPONENT = 300;

// Parses one program line (without its line feed; a trailing carriage
// return is ignored). Mnemonics in short or long form and any case,
// optional nodes, ';' between commands with the previous command's path
// kept for the next unless it starts with ':'.
ParsedLine parse_line(std::string_view line);

}  // namespace zyl::server::scpi
