#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "instrument/limits.hpp"
#include "server/scpi_parser.hpp"

namespace zyl::server::scpi {

// The SCPI front as data: one row per command. Adding a command is adding a
// row here (and, for a query or a setting the connection keeps, its answer
// or its place in the session).

// What a command's parameter is, and so how the session reads it.
enum class ParamKind {
  none,            // no parameter
  boolean,         // ON, OFF, 1 or 0
  frequency,       // whole hertz; HZ, KHZ, MHZ, GHZ or none; MIN/MAX the unit's verified range
  frequency_list,  // frequencies separated by commas
  step,            // a frequency above 0 Hz, no MIN/MAX/DEF
  power,           // dBm; DBM or none
  degrees,         // DEG or none
  dwell,           // S, MS, US or none (seconds); kept in milliseconds; MIN/MAX the unit's when it reports them
  points,          // a whole count; MAX the unit's when it reports it
  mask,            // a register mask: decimal data rounded to a whole number
  choice,          // one of the row's words
};

// One word a choice takes, in short and long form, and what it stands for
// (the value the request sends or the session keeps).
struct Choice {
  const char* short_form;
  const char* long_form;
  const char* value;
};

// MIN, MAX and DEF of a numeric parameter, and what a value outside them
// becomes: the rule book's limits (instrument/limits.hpp), in the
// parameter's base unit (Hz, dBm, degrees, ms, points).
using Bounds = instrument::Limit;

struct ParamSpec {
  ParamKind kind = ParamKind::none;
  std::optional<Bounds> bounds;
  std::vector<Choice> choices;
  const char* noun = "";  // in error texts: "a power is a number"
};

// Whether a parameter is one number with limits, and so takes MIN, MAX and
// DEF, in a set and in its query ("FREQ? MAX" answers the maximum).
bool takes_bound_words(const ParamSpec& spec);

struct CommandRow {
  Cmd id;
  // The header as the manual writes it: short form in capitals, optional
  // nodes in brackets, alternatives split by '|' ("[SOURce:]FREQuency[:CW|:FIXed]").
  const char* header;
  bool query;  // may be asked
  bool set;    // may be sent
  ParamSpec param;
  // The command of the wire protocol a set becomes, and the member its
  // value goes in; none when the connection keeps the setting itself (a
  // sweep's settings until INITiate) or the command does more than one
  // request.
  const char* request = nullptr;
  const char* member = nullptr;
};

const std::vector<CommandRow>& command_rows();
// The row of a command the parser found.
const CommandRow& command_row(Cmd id);

// A header pattern split into its nodes: each node's forms (mixed case, the
// capitals being the short form) and whether it may be left out.
struct Node {
  std::vector<std::string> forms;
  bool optional = false;
};
std::vector<Node> header_nodes(std::string_view pattern);

}  // namespace zyl::server::scpi
