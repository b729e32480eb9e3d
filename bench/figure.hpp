#pragma once

// One machine-readable line per benchmark figure, beside the human text:
//
//   FIGURE {"name":"update.parse_mib_s","value":412.5,"unit":"MiB/s","ref":"",
//           "goal":">= 300","met":true,"noise":"15%"}
//
// The line starts with "FIGURE " and the rest is one JSON object on one line,
// so `grep '^FIGURE '` finds them and scripts/bench reads them back for its
// goal table (--check) and for comparing two runs (--save, --compare).
//   name   stable dotted name, the program's area first
//   value  the figure
//   unit   "x" for a ratio, else the unit of an absolute value
//   ref    for a ratio, what it is a ratio to (measured in the same run)
//   goal   "<= N" or ">= N"; empty when the figure is only information
//   met    true or false against the goal; null without one
//   noise  how far the figure may move between two runs of an unchanged
//          program before it counts as a change: an amount in the figure's
//          unit, or a percentage of the earlier value ("15%")
//
// Times on this shared machine are noisy, so goals of times are put as ratios
// to a reference taken in the same run; an absolute time is printed as
// information (no goal) unless its goal is itself absolute.

#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace zyl::bench {

struct Goal {
  enum class Kind { at_most, at_least };
  Kind kind = Kind::at_most;
  double limit = 0;

  static Goal at_most(double limit) { return {Kind::at_most, limit}; }
  static Goal at_least(double limit) { return {Kind::at_least, limit}; }
  bool met_by(double value) const { return kind == Kind::at_most ? value <= limit : value >= limit; }
};

// How far a figure may move between runs: absolute (in the figure's unit) or
// relative (a fraction of the earlier value).
struct Noise {
  double amount = 0;
  bool relative = false;

  static Noise absolute(double amount) { return {amount, false}; }
  static Noise percent(double percent) { return {percent, true}; }
};

struct Figure {
  std::string name;
  double value = 0;
  std::string unit;
  // What a ratio is taken against; empty for an absolute figure.
  std::string ref;
  std::optional<Goal> goal;
  Noise noise;
};

namespace detail {

inline std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + '"';
}

// Shortest form that reads back to about six significant digits; JSON has no
// NaN or infinity, so those print as null.
inline std::string json_number(double value) {
  if (!std::isfinite(value)) return "null";
  char text[32];
  std::snprintf(text, sizeof text, "%.6g", value);
  return text;
}

}  // namespace detail

// The FIGURE line of one figure, without the line break.
inline std::string figure_line(const Figure& figure) {
  using detail::json_number;
  using detail::json_string;
  std::string goal;
  std::string met = "null";
  if (figure.goal) {
    goal = (figure.goal->kind == Goal::Kind::at_most ? "<= " : ">= ") + json_number(figure.goal->limit);
    met = figure.goal->met_by(figure.value) ? "true" : "false";
  }
  const std::string noise = figure.noise.relative ? json_string(json_number(figure.noise.amount) + "%")
                                                  : json_number(figure.noise.amount);
  return "FIGURE {\"name\":" + json_string(figure.name) + ",\"value\":" + json_number(figure.value) +
         ",\"unit\":" + json_string(figure.unit) + ",\"ref\":" + json_string(figure.ref) +
         ",\"goal\":" + json_string(goal) + ",\"met\":" + met + ",\"noise\":" + noise + "}";
}

// Prints the figure's line; true unless it has a goal and misses it.
inline bool report(const Figure& figure) {
  std::printf("%s\n", figure_line(figure).c_str());
  std::fflush(stdout);
  return !figure.goal || figure.goal->met_by(figure.value);
}

}  // namespace zyl::bench
