/*
 * Encodes the "sweep" and "cw" sections of the shared state and merges received sections into the
 * records held. Merging goes through small write helpers that change a field only when a usable
 * value is present and differs, and report whether they did. Values are clamped before they are
 * compared, so a value beyond a limit that is already held counts as no change. The returned
 * changes tell the caller what is new.
 */
#include "link/shared_sections.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "instrument/enums.hpp"
#include "instrument/limits.hpp"
#include "link/json_members.hpp"

namespace zyl::link {

namespace {

// Frequencies and steps closer than this to the value held are the same.
constexpr double FREQUENCY_TOLERANCE = 1e-9;
// Finer than the frequency tolerance because steps can be as small as 0.000001 MHz.
constexpr double STEP_TOLERANCE = 1e-12;
constexpr double MINIMUM_SWEEP_STEP_MHZ = instrument::limits::FREQUENCY_STEP_HZ.minimum / 1e6;

// Differences within the tolerance are ignored, so rounding on the way does not count as a change:
// with 100.0 held and a tolerance of 1e-9, 100.0000000005 leaves the field alone.
bool write_number(double& field, std::optional<double> value, double tolerance) {
  if (!value || std::fabs(field - *value) <= tolerance) return false;
  field = *value;
  return true;
}

// The caller judges whether the text is one of the accepted values; an unknown one leaves the
// field as it was.
bool write_text(std::string& field, const std::optional<std::string>& value, bool known) {
  if (!value || !known || *value == field) return false;
  field = *value;
  return true;
}

bool write_flag(bool& field, std::optional<bool> value) {
  if (!value || *value == field) return false;
  field = *value;
  return true;
}

// Passes absence through, so a missing member is not turned into a limit. std::clamp requires
// minimum <= maximum, which the caller must ensure.
std::optional<double> clamped(std::optional<double> value, double minimum, double maximum) {
  if (!value) return std::nullopt;
  return std::clamp(*value, minimum, maximum);
}

}  // namespace

Json sweep_section_of(const SharedSweep& sweep) {
  // An explicit array, so an empty list is written as [] and can clear the list of a reader, which
  // ignores anything but arrays.
  Json list = Json::array();
  for (double v : sweep.list_mhz) list.push_back(v);
  return {{"mode", sweep.mode}, {"start_mhz", sweep.start_mhz}, {"stop_mhz", sweep.stop_mhz},
          {"step_mhz", sweep.step_mhz}, {"list_mhz", list}, {"trigger", sweep.trigger}, {"dwell_ms", sweep.dwell_ms},
          {"repetitions", sweep.repetitions}, {"rf_off_at_end", sweep.rf_off_at_end},
          {"set_cw_to_last", sweep.set_cw_to_last}};
}

// Members are taken in one by one: an unusable one is skipped and does not hold back the rest. The
// record is changed in place.
SweepSectionChanges take_sweep_section(SharedSweep& sweep, const Json& section,
                                       const instrument::SweepFrequencyLimits& limits) {
  SweepSectionChanges changes;
  if (!section.is_object()) return changes;
  const auto frequency = [&](const char* key) {
    return clamped(optional_number(section, key), limits.minimum_mhz, limits.maximum_mhz);
  };
  bool any = false;

  const auto mode = optional_text(section, "mode");
  changes.mode = write_text(sweep.mode, mode, mode == "List" || mode == "Frequency");
  // The |= matters: with || a change already seen would skip the remaining writes.
  any |= write_number(sweep.start_mhz, frequency("start_mhz"), FREQUENCY_TOLERANCE);
  any |= write_number(sweep.stop_mhz, frequency("stop_mhz"), FREQUENCY_TOLERANCE);
  any |= write_number(sweep.step_mhz,
                      clamped(optional_number(section, "step_mhz"), MINIMUM_SWEEP_STEP_MHZ, limits.maximum_mhz),
                      STEP_TOLERANCE);
  // The list is replaced as a whole, never merged. An array without a single usable number gives
  // an empty list and so empties the one held.
  if (auto it = section.find("list_mhz"); it != section.end() && it->is_array()) {
    std::vector<double> list;
    for (const auto& value : *it) {
      // Entries that are not numbers are left out rather than read as zero.
      if (value.is_number() && std::isfinite(value.get<double>()))
        list.push_back(std::clamp(value.get<double>(), limits.minimum_mhz, limits.maximum_mhz));
    }
    // Compared after filtering and clamping. The sizes come first, which keeps the index below
    // within both lists.
    bool differs = list.size() != sweep.list_mhz.size();
    for (std::size_t i = 0; !differs && i < list.size(); ++i) {
      differs = std::fabs(list[i] - sweep.list_mhz[i]) > FREQUENCY_TOLERANCE;
    }
    if (differs) {
      sweep.list_mhz = std::move(list);
      changes.list = true;
    }
  }
  const auto trigger = optional_text(section, "trigger");
  changes.trigger = write_text(sweep.trigger, trigger,
                               trigger && instrument::from_text<instrument::SweepTriggerMode>(*trigger).has_value());
  const auto repetitions = optional_text(section, "repetitions");
  any |= write_text(sweep.repetitions, repetitions, repetitions == "Single" || repetitions == "Infinite");
  // Not clamped, unlike the frequencies.
  any |= write_number(sweep.dwell_ms, optional_number(section, "dwell_ms"), FREQUENCY_TOLERANCE);
  any |= write_flag(sweep.rf_off_at_end, optional_flag(section, "rf_off_at_end"));
  any |= write_flag(sweep.set_cw_to_last, optional_flag(section, "set_cw_to_last"));
  // Includes the specific flags, so a caller can test this one alone.
  changes.any = any || changes.mode || changes.list || changes.trigger;
  return changes;
}

// Starts from a fresh record, so members that are missing or unusable read as the defaults; what
// changed is of no interest here.
SharedSweep shared_sweep_of(const Json& shared_state, const instrument::SweepFrequencyLimits& limits) {
  SharedSweep sweep;
  if (shared_state.is_object()) {
    if (auto it = shared_state.find("sweep"); it != shared_state.end()) take_sweep_section(sweep, *it, limits);
  }
  return sweep;
}

Json cw_section_of(const SharedCwSteps& steps) {
  return Json{{"frequency_step_mhz", steps.frequency_step_mhz},
              {"power_step_db", steps.power_step_db},
              {"phase_step_deg", steps.phase_step_deg}};
}

// One table row per member keeps key, target and limits together. The pointers lead into steps, so
// writing through them changes the caller's record.
bool take_cw_section(SharedCwSteps& steps, const Json& section, double minimum_step_mhz, double maximum_step_mhz) {
  struct Member {
    const char* key;
    double* value;
    double minimum;
    double maximum;
  };
  const Member members[] = {
      {"frequency_step_mhz", &steps.frequency_step_mhz, minimum_step_mhz, maximum_step_mhz},
      {"power_step_db", &steps.power_step_db, instrument::limits::POWER_STEP_DB.minimum,
       instrument::limits::POWER_STEP_DB.maximum},
      {"phase_step_deg", &steps.phase_step_deg, instrument::limits::PHASE_STEP_DEGREES.minimum,
       instrument::limits::PHASE_STEP_DEGREES.maximum},
  };
  bool changed = false;
  for (const auto& m : members) {
    // Clamped first, then compared: a power step of 50 becomes 20, and sending 50 again reports no
    // change.
    changed |= write_number(*m.value, clamped(optional_number(section, m.key), m.minimum, m.maximum), STEP_TOLERANCE);
  }
  return changed;
}

}  // namespace zyl::link
