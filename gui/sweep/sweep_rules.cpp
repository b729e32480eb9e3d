#include "gui/sweep/sweep_rules.hpp"

#include <algorithm>
#include <cmath>

#include "instrument/errors.hpp"
#include "instrument/quantities.hpp"
#include "link/network_hardware_adapter.hpp"

namespace zyl::gui {

namespace {

// Both texts lead to the bus values; trigger_controls_from_value() gives back the manual one for
// them.
bool manual_option(std::string_view option) {
  return option == TRIGGER_OPTION_MANUAL || option == TRIGGER_OPTION_BUS;
}

const TriggerGroups* groups_of(std::string_view value) {
  const auto mode = trigger_mode_of(value);
  if (!mode) return nullptr;
  for (const auto& groups : TRIGGER_GROUPS)
    if (groups.mode == *mode) return &groups;
  return nullptr;
}

template <class Flag>
bool in_group(std::string_view value, Flag flag) {
  const auto* groups = groups_of(value);
  return groups && flag(*groups);
}

}  // namespace

std::optional<SweepTriggerMode> trigger_mode_of(std::string_view value) {
  return instrument::from_text<SweepTriggerMode>(value);
}
bool is_trigger(std::string_view value, SweepTriggerMode mode) { return value == instrument::to_text(mode); }
std::string trigger_text(SweepTriggerMode mode) { return std::string(instrument::to_text(mode)); }

bool is_trigger_value(std::string_view value) { return trigger_mode_of(value).has_value(); }
bool is_bus_trigger(std::string_view value) {
  return in_group(value, [](const TriggerGroups& g) { return g.bus; });
}
bool is_external_trigger(std::string_view value) {
  return in_group(value, [](const TriggerGroups& g) { return g.external; });
}
bool is_monitored_trigger(std::string_view value) { return is_bus_trigger(value) || is_external_trigger(value); }
bool is_single_step_trigger(std::string_view value) {
  return in_group(value, [](const TriggerGroups& g) { return g.dwell_step || g.infinite_hold; });
}
bool is_dwell_step_trigger(std::string_view value) {
  return in_group(value, [](const TriggerGroups& g) { return g.dwell_step; });
}
bool is_infinite_hold_step_trigger(std::string_view value) {
  return in_group(value, [](const TriggerGroups& g) { return g.infinite_hold; });
}
bool is_full_list_trigger(std::string_view value) {
  return in_group(value, [](const TriggerGroups& g) { return g.full_list; });
}

SweepTriggerMode trigger_mode_from_option(std::string_view option, bool full_list, bool infinite_dwell) {
  if (manual_option(option)) {
    if (full_list) return SweepTriggerMode::BUS_FULL;
    return infinite_dwell ? SweepTriggerMode::BUS_INF : SweepTriggerMode::BUS;
  }
  if (option == TRIGGER_OPTION_EXTERNAL) {
    if (full_list) return SweepTriggerMode::EXTERNAL_FULL;
    return infinite_dwell ? SweepTriggerMode::EXTERNAL_STEP_INF : SweepTriggerMode::EXTERNAL_STEP_DWELL;
  }
  return SweepTriggerMode::INTERNAL;
}

std::string trigger_value_from_option(std::string_view option, bool full_list, bool infinite_dwell) {
  return trigger_text(trigger_mode_from_option(option, full_list, infinite_dwell));
}

TriggerControls trigger_controls_from_value(std::string_view value) {
  const auto* groups = groups_of(value);
  if (!groups || !(groups->bus || groups->external)) return {TRIGGER_OPTION_INTERNAL, true, false};
  return {groups->bus ? TRIGGER_OPTION_MANUAL : TRIGGER_OPTION_EXTERNAL, groups->full_list, groups->infinite_hold};
}

TriggerAvailability trigger_control_availability(std::string_view option, bool full_list, bool infinite_dwell) {
  bool triggered = manual_option(option) || option == TRIGGER_OPTION_EXTERNAL;
  TriggerAvailability a;
  // Each of these two flags blocks the other, so one has to be cleared before the other becomes
  // available. The dwell entry drops out when infinite hold is set without full list on an option
  // other than internal.
  a.infinite_dwell = triggered && !full_list;
  a.full_list = triggered && !infinite_dwell;
  a.dwell = option == TRIGGER_OPTION_INTERNAL || full_list || !infinite_dwell;
  return a;
}

std::int64_t sweep_point_count(const SweepSetup& setup) {
  if (setup.list()) return std::max<std::int64_t>(1, static_cast<std::int64_t>(setup.list_mhz.size()));
  try {
    return link::NetworkZYL7000Controller::calculate_sweep_points(instrument::mhz_to_hz(setup.start_mhz),
                                                                  instrument::mhz_to_hz(setup.stop_mhz),
                                                                  instrument::mhz_to_hz(setup.step_mhz));
  } catch (const instrument::ZYLError&) {
    // The error ends here, so progress and label code can ask for a count without a handler. Other
    // exception types still pass through.
    return 1;
  }
}

double estimated_sweep_duration_seconds(const SweepSetup& setup) {
  // 101 points at 50 ms give 5.05 s; one point at 10 ms would give 0.01 s and is raised to 0.25 s.
  return std::max(0.25, static_cast<double>(sweep_point_count(setup)) * setup.dwell_ms / 1000.0);
}

double final_sweep_frequency_mhz(const SweepSetup& setup) {
  if (setup.list() && !setup.list_mhz.empty()) return setup.list_mhz.back();
  return setup.stop_mhz;
}

std::optional<double> frequency_for_sweep_index_hz(const SweepSetup& setup, std::optional<std::int64_t> index) {
  if (!index || *index < 0) return std::nullopt;
  if (setup.list()) {
    if (setup.list_mhz.empty()) return std::nullopt;
    auto i = std::min<std::int64_t>(*index, static_cast<std::int64_t>(setup.list_mhz.size()) - 1);
    return instrument::mhz_to_hz(setup.list_mhz[static_cast<std::size_t>(i)]);
  }
  double start = instrument::mhz_to_hz(setup.start_mhz);
  double stop = instrument::mhz_to_hz(setup.stop_mhz);
  // The sign of the step is dropped and the direction comes from start and stop: from 100 down to
  // 90 MHz with step 2.5, index 2 gives 95 MHz.
  double step = instrument::mhz_to_hz(std::fabs(setup.step_mhz));
  if (step == 0.0) return std::nullopt;
  // When the count has fallen back to 1, every index lands on the start frequency.
  auto i = std::min<std::int64_t>(*index, sweep_point_count(setup) - 1);
  double hz = stop >= start ? start + static_cast<double>(i) * step : start - static_cast<double>(i) * step;
  // std::clamp needs its bounds in order, which a downward sweep has reversed, hence the min and
  // max.
  return std::clamp(hz, std::min(start, stop), std::max(start, stop));
}

void record_sweep_index(SweepPosition& position, const SweepSetup& setup, std::optional<std::int64_t> index,
                        bool firmware_index) {
  // Firmware index 3 becomes point 2, while 0 stays 0.
  if (firmware_index && index) index = std::max<std::int64_t>(0, *index - 1);
  auto hz = frequency_for_sweep_index_hz(setup, index);
  if (!hz) return;
  // Both fields change together, so they describe the same point. The index is stored as given:
  // index 50 on a ten-entry list keeps 50 beside the tenth entry's frequency.
  position.index = index;
  position.frequency_hz = hz;
}

double sweep_end_frequency_hz(const SweepSetup& setup, const SweepPosition& position, bool trigger_seen,
                              std::optional<double> pre_sweep_hz, double cw_frequency_mhz) {
  if (setup.set_cw_to_last) {
    if (position.frequency_hz) return *position.frequency_hz;
    // Reached when no position was recorded. A monitored sweep still waiting for its trigger has
    // no swept point, so CW returns to where it was instead of jumping to the final frequency.
    if (is_monitored_trigger(setup.trigger) && !trigger_seen && pre_sweep_hz) return *pre_sweep_hz;
    return instrument::mhz_to_hz(final_sweep_frequency_mhz(setup));
  }
  if (pre_sweep_hz) return *pre_sweep_hz;
  return instrument::mhz_to_hz(cw_frequency_mhz);
}

bool step_sweep_complete(const SweepSetup& setup, std::optional<std::int64_t> previous,
                         std::optional<std::int64_t> current) {
  // Two readings are needed to see an index fall, and a continuous sweep starts over without
  // ending.
  if (!is_single_step_trigger(setup.trigger) || setup.continuous() || !previous || !current) return false;
  if (is_infinite_hold_step_trigger(setup.trigger)) return *current < *previous;
  // With 5 points, going from 4 to 5 completes a dwell sweep, while an infinite hold stays on the
  // fifth point until the index drops, as from 5 to 0.
  return *current >= sweep_point_count(setup) || *current < *previous;
}

std::string step_progress_label(const SweepSetup& setup, std::optional<std::int64_t> index) {
  std::int64_t count = std::max<std::int64_t>(1, sweep_point_count(setup));
  // No index reads as point 0. The count is at least 1, which keeps the clamp's bounds in order.
  std::int64_t point = std::clamp<std::int64_t>(index.value_or(0), 0, count);
  return "point " + std::to_string(point) + " of " + std::to_string(count);
}

}  // namespace zyl::gui
