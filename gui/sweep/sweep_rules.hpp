#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gui/shell/frequency_limits.hpp"
#include "instrument/enums.hpp"
#include "link/shared_sections.hpp"

namespace zyl::gui {

// The rules of the sweep page and the sweep run that need no widgets: the
// trigger vocabulary, point counts and estimates, where a sweep index lies
// and where CW goes when a sweep ends.

// --- trigger values (the unit's SweepTriggerMode texts) -------------------------

using instrument::SweepTriggerMode;

// Which group of the trigger vocabulary a mode belongs to.
struct TriggerGroups {
  SweepTriggerMode mode;
  bool bus;            // triggered from the window
  bool external;       // triggered at the unit's input
  bool dwell_step;     // one point per trigger, held for the dwell time
  bool infinite_hold;  // one point per trigger, held until the next
  bool full_list;      // one trigger runs the whole list on the dwell clock
};

inline constexpr TriggerGroups TRIGGER_GROUPS[] = {
    {SweepTriggerMode::INTERNAL, false, false, false, false, false},
    {SweepTriggerMode::BUS_FULL, true, false, false, false, true},
    {SweepTriggerMode::BUS, true, false, true, false, false},
    {SweepTriggerMode::BUS_INF, true, false, false, true, false},
    {SweepTriggerMode::EXTERNAL_FULL, false, true, false, false, true},
    {SweepTriggerMode::EXTERNAL_STEP_DWELL, false, true, true, false, false},
    {SweepTriggerMode::EXTERNAL_STEP_INF, false, true, false, true, false},
};

// The window keeps a trigger as its text (it travels so in the shared
// state); these read it as its mode. A text that is no trigger value
// belongs to no group.
std::optional<SweepTriggerMode> trigger_mode_of(std::string_view value);
bool is_trigger(std::string_view value, SweepTriggerMode mode);
std::string trigger_text(SweepTriggerMode mode);

bool is_trigger_value(std::string_view value);
bool is_bus_trigger(std::string_view value);
bool is_external_trigger(std::string_view value);
// Bus and external values: the window watches the unit for triggers.
bool is_monitored_trigger(std::string_view value);
// One point per trigger.
bool is_single_step_trigger(std::string_view value);
// One point per trigger, held for the dwell time.
bool is_dwell_step_trigger(std::string_view value);
// One point per trigger, held until the next.
bool is_infinite_hold_step_trigger(std::string_view value);
// One trigger runs the whole list on the dwell clock.
bool is_full_list_trigger(std::string_view value);

// --- trigger sources of the drop-down ---------------------------------------------

inline constexpr const char* TRIGGER_OPTION_INTERNAL = "Internal Trigger";
inline constexpr const char* TRIGGER_OPTION_MANUAL = "Manual Trigger";
inline constexpr const char* TRIGGER_OPTION_BUS = "Bus Trigger";
inline constexpr const char* TRIGGER_OPTION_EXTERNAL = "External Trigger";

SweepTriggerMode trigger_mode_from_option(std::string_view option, bool full_list = false, bool infinite_dwell = false);
// The same as its text.
std::string trigger_value_from_option(std::string_view option, bool full_list = false, bool infinite_dwell = false);

struct TriggerControls {
  std::string option;
  bool full_list = true;
  bool infinite_dwell = false;
  bool operator==(const TriggerControls&) const = default;
};
// An unknown value gives the controls of "Internal".
TriggerControls trigger_controls_from_value(std::string_view value);

struct TriggerAvailability {
  bool infinite_dwell = false;
  bool full_list = false;
  bool dwell = true;
  bool operator==(const TriggerAvailability&) const = default;
};
TriggerAvailability trigger_control_availability(std::string_view option, bool full_list, bool infinite_dwell);

// --- the sweep setup ------------------------------------------------------------------

// The sweep page's values, as a task captures them when it starts: the
// shared "sweep" section's record.
using SweepSetup = link::SharedSweep;

// Points of one pass: the list length (at least 1), or the frequency sweep's
// count; a step that does not divide the span, or no step, counts 1.
std::int64_t sweep_point_count(const SweepSetup& setup);
// Point count times dwell, never below 0.25 s.
double estimated_sweep_duration_seconds(const SweepSetup& setup);
// The last list entry in "List" mode with a list, else the stop frequency.
double final_sweep_frequency_mhz(const SweepSetup& setup);
// The frequency of a 0-based point; none for no index, a negative one, or an
// empty list. Indices past the end give the last point.
std::optional<double> frequency_for_sweep_index_hz(const SweepSetup& setup, std::optional<std::int64_t> index);

// The last point known to have been swept.
struct SweepPosition {
  std::optional<std::int64_t> index;
  std::optional<double> frequency_hz;
  bool operator==(const SweepPosition&) const = default;
};
// A firmware index counts the points done: the point just output is one
// less (never below 0). An index without a frequency leaves the record.
void record_sweep_index(SweepPosition& position, const SweepSetup& setup, std::optional<std::int64_t> index,
                        bool firmware_index);

// Where CW goes when the sweep ends (Hz): with "Set CW to Last" the last
// swept point (the pre-sweep frequency when a triggered sweep never ran,
// else the final point); without it the pre-sweep frequency, else the CW
// frequency now.
double sweep_end_frequency_hz(const SweepSetup& setup, const SweepPosition& position, bool trigger_seen,
                              std::optional<double> pre_sweep_hz, double cw_frequency_mhz);

// A single step sweep has run out: for the infinite-hold values the index
// went down, for the dwell values it reached the point count or went down.
bool step_sweep_complete(const SweepSetup& setup, std::optional<std::int64_t> previous,
                         std::optional<std::int64_t> current);

// "point 3 of 10".
std::string step_progress_label(const SweepSetup& setup, std::optional<std::int64_t> index);

}  // namespace zyl::gui
