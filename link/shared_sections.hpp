#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "instrument/sweep_file.hpp"
#include "link/json_line.hpp"

namespace zyl::link {

// The sections of the shared GUI state that the windows write, one record
// and one encode/decode each, so that the windows, zylctl and the server
// read them alike.

// --- the members clients write
// -----------------------------------------------------------

enum class SharedMemberKind { number, flag, text, number_list };

struct SharedMember {
  std::string_view section;
  std::string_view member;
  SharedMemberKind kind;
};

// Every member of the "sweep", "cw" and "ui" sections; nothing else is kept.
inline constexpr SharedMember SHARED_MEMBERS[] = {
    {"sweep", "mode", SharedMemberKind::text},
    {"sweep", "start_mhz", SharedMemberKind::number},
    {"sweep", "stop_mhz", SharedMemberKind::number},
    {"sweep", "step_mhz", SharedMemberKind::number},
    {"sweep", "list_mhz", SharedMemberKind::number_list},
    {"sweep", "trigger", SharedMemberKind::text},
    {"sweep", "dwell_ms", SharedMemberKind::number},
    {"sweep", "repetitions", SharedMemberKind::text},
    {"sweep", "rf_off_at_end", SharedMemberKind::flag},
    {"sweep", "set_cw_to_last", SharedMemberKind::flag},
    {"cw", "frequency_step_mhz", SharedMemberKind::number},
    {"cw", "power_step_db", SharedMemberKind::number},
    {"cw", "phase_step_deg", SharedMemberKind::number},
    {"ui", "current_page", SharedMemberKind::text},
    {"ui", "buzzer_enabled", SharedMemberKind::flag},
};

// --- the "sweep" section
// ----------------------------------------------------------------

// The sweep setup every window shows; the defaults are a window's start-up
// values, so a member nobody has published yet reads as those.
struct SharedSweep {
  std::string mode = "Frequency";  // or "List"
  double start_mhz = 100.0;
  double stop_mhz = 2000.0;
  double step_mhz = 10.0;
  std::vector<double> list_mhz;
  std::string trigger = "Internal";  // one of the unit's seven trigger values
  double dwell_ms = 500.0;
  std::string repetitions = "Single";  // or "Infinite"
  bool rf_off_at_end = true;
  bool set_cw_to_last = false;

  bool list() const { return mode == "List"; }
  bool continuous() const { return repetitions == "Infinite"; }
};

Json sweep_section_of(const SharedSweep& sweep);

// What taking in a section changed.
struct SweepSectionChanges {
  bool any = false;
  bool mode = false;
  bool list = false;
  bool trigger = false;
};

// Takes in the members present: start and stop clamped to the unit's
// frequency range, the step to 0.000001 MHz up to the maximum frequency, list
// entries clamped, the dwell unchanged; mode, trigger and repetitions only when
// they are known values. Numbers that are not finite and values of the wrong
// type are left out. A member is written only where it differs.
SweepSectionChanges take_sweep_section(SharedSweep& sweep, const Json& section,
                                       const instrument::SweepFrequencyLimits& limits);

// The section as a reader that starts from the defaults sees it; a state
// without a "sweep" map gives the defaults.
SharedSweep shared_sweep_of(const Json& shared_state, const instrument::SweepFrequencyLimits& limits);

// --- the "cw" section
// -------------------------------------------------------------------

struct SharedCwSteps {
  double frequency_step_mhz = 0.0;
  double power_step_db = 0.0;
  double phase_step_deg = 0.0;
};

Json cw_section_of(const SharedCwSteps& steps);

// Takes in the members present, each clamped: the frequency step to the
// given limits, the power step to 0.25 up to 20 dB, the phase step to 1 up to
// 180 degrees; written only where it differs. True when anything changed.
bool take_cw_section(SharedCwSteps& steps, const Json& section, double minimum_step_mhz, double maximum_step_mhz);

}  // namespace zyl::link
