#include "gui/sweep/sweep_rules.hpp"

#include <algorithm>
#include <cmath>

#include "instrument/errors.hpp"
#include "instrument/quantities.hpp"
#include "link/network_hardware_adapter.hpp"

namespace zyl::gui {

namespace {

bool one_of(std::string_view value, std::initializer_list<const char*> members) {
  return std::any_of(members.begin(), members.end(), [&](const char* m) { return value == m; });
}

bool manual_option(std::string_view option) {
  return option == TRIGGER_OPTION_MANUAL || option == TRIGGER_OPTION_BUS;
}

}  // namespace

bool is_trigger_value(std::string_view value) {
  return std::any_of(TRIGGER_OPTIONS.begin(), TRIGGER_OPTIONS.end(), [&](const char* t) { return value == t; });
}
bool is_bus_trigger(std::string_view value) {
  return one_of(value, {TRIGGER_BUS_FULL, TRIGGER_BUS_DWELL, TRIGGER_BUS_INF});
}
bool is_external_trigger(std::string_view value) {
  return one_of(value, {TRIGGER_EXTERNAL_FULL, TRIGGER_EXTERNAL_STEP_DWELL, TRIGGER_EXTERNAL_STEP_INF});
}
bool is_monitored_trigger(std::string_view value) { return is_bus_trigger(value) || is_external_trigger(value); }
bool is_single_step_trigger(std::string_view value) {
  return one_of(value, {TRIGGER_BUS_DWELL, TRIGGER_BUS_INF, TRIGGER_EXTERNAL_STEP_DWELL, TRIGGER_EXTERNAL_STEP_INF});
}
bool is_dwell_step_trigger(std::string_view value) {
  return one_of(value, {TRIGGER_BUS_DWELL, TRIGGER_EXTERNAL_STEP_DWELL});
}
bool is_infinite_hold_step_trigger(std::string_view value) {
  return one_of(value, {TRIGGER_BUS_INF, TRIGGER_EXTERNAL_STEP_INF});
}
bool is_full_list_trigger(std::string_view value) { return one_of(value, {TRIGGER_BUS_FULL, TRIGGER_EXTERNAL_FULL}); }

std::string trigger_value_from_option(std::string_view option, bool full_list, bool infinite_dwell) {
  if (manual_option(option)) {
    if (full_list) return TRIGGER_BUS_FULL;
    return infinite_dwell ? TRIGGER_BUS_INF : TRIGGER_BUS_DWELL;
  }
  if (option == TRIGGER_OPTION_EXTERNAL) {
    if (full_list) return TRIGGER_EXTERNAL_FULL;
    return infinite_dwell ? TRIGGER_EXTERNAL_STEP_INF : TRIGGER_EXTERNAL_STEP_DWELL;
  }
  return TRIGGER_INTERNAL;
}

TriggerControls trigger_controls_from_value(std::string_view value) {
  if (value == TRIGGER_BUS_FULL) return {TRIGGER_OPTION_MANUAL, true, false};
  if (value == TRIGGER_BUS_DWELL) return {TRIGGER_OPTION_MANUAL, false, false};
  if (value == TRIGGER_BUS_INF) return {TRIGGER_OPTION_MANUAL, false, true};
  if (value == TRIGGER_EXTERNAL_FULL) return {TRIGGER_OPTION_EXTERNAL, true, false};
  if (value == TRIGGER_EXTERNAL_STEP_DWELL) return {TRIGGER_OPTION_EXTERNAL, false, false};
  if (value == TRIGGER_EXTERNAL_STEP_INF) return {TRIGGER_OPTION_EXTERNAL, false, true};
  return {TRIGGER_OPTION_INTERNAL, true, false};
}

TriggerAvailability trigger_control_availability(std::string_view option, bool full_list, bool infinite_dwell) {
  bool triggered = manual_option(option) || option == TRIGGER_OPTION_EXTERNAL;
  TriggerAvailability a;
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
    return 1;
  }
}

double estimated_sweep_duration_seconds(const SweepSetup& setup) {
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
  double step = instrument::mhz_to_hz(std::fabs(setup.step_mhz));
  if (step == 0.0) return std::nullopt;
  auto i = std::min<std::int64_t>(*index, sweep_point_count(setup) - 1);
  double hz = stop >= start ? start + static_cast<double>(i) * step : start - static_cast<double>(i) * step;
  return std::clamp(hz, std::min(start, stop), std::max(start, stop));
}

void record_sweep_index(SweepPosition& position, const SweepSetup& setup, std::optional<std::int64_t> index,
                        bool firmware_index) {
  if (firmware_index && index) index = std::max<std::int64_t>(0, *index - 1);
  auto hz = frequency_for_sweep_index_hz(setup, index);
  if (!hz) return;
  position.index = index;
  position.frequency_hz = hz;
}

double sweep_end_frequency_hz(const SweepSetup& setup, const SweepPosition& position, bool trigger_seen,
                              std::optional<double> pre_sweep_hz, double cw_frequency_mhz) {
  if (setup.set_cw_to_last) {
    if (position.frequency_hz) return *position.frequency_hz;
    if (is_monitored_trigger(setup.trigger) && !trigger_seen && pre_sweep_hz) return *pre_sweep_hz;
    return instrument::mhz_to_hz(final_sweep_frequency_mhz(setup));
  }
  if (pre_sweep_hz) return *pre_sweep_hz;
  return instrument::mhz_to_hz(cw_frequency_mhz);
}

bool step_sweep_complete(const SweepSetup& setup, std::optional<std::int64_t> previous,
                         std::optional<std::int64_t> current) {
  if (!is_single_step_trigger(setup.trigger) || setup.continuous() || !previous || !current) return false;
  if (is_infinite_hold_step_trigger(setup.trigger)) return *current < *previous;
  return *current >= sweep_point_count(setup) || *current < *previous;
}

std::string step_progress_label(const SweepSetup& setup, std::optional<std::int64_t> index) {
  std::int64_t count = std::max<std::int64_t>(1, sweep_point_count(setup));
  std::int64_t point = std::clamp<std::int64_t>(index.value_or(0), 0, count);
  return "point " + std::to_string(point) + " of " + std::to_string(count);
}

nlohmann::ordered_json sweep_section_of(const SweepSetup& setup) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (double v : setup.list_mhz) list.push_back(v);
  return {{"mode", setup.mode},
          {"start_mhz", setup.start_mhz},
          {"stop_mhz", setup.stop_mhz},
          {"step_mhz", setup.step_mhz},
          {"list_mhz", list},
          {"trigger", setup.trigger},
          {"dwell_ms", setup.dwell_ms},
          {"repetitions", setup.repetitions},
          {"rf_off_at_end", setup.rf_off_at_end},
          {"set_cw_to_last", setup.set_cw_to_last}};
}

SweepSectionChanges take_sweep_section(SweepSetup& setup, const nlohmann::ordered_json& section,
                                       const FrequencyLimits& limits) {
  SweepSectionChanges changes;
  if (!section.is_object()) return changes;
  auto number = [&](const char* key) -> std::optional<double> {
    auto it = section.find(key);
    if (it == section.end() || !it->is_number()) return std::nullopt;
    double v = it->get<double>();
    if (!std::isfinite(v)) return std::nullopt;
    return v;
  };
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = section.find(key);
    if (it == section.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto flag = [&](const char* key) -> std::optional<bool> {
    auto it = section.find(key);
    if (it == section.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
  };
  auto write = [&](double& field, double value, double tolerance) {
    if (std::fabs(field - value) > tolerance) {
      field = value;
      changes.any = true;
    }
  };

  if (auto mode = text("mode"); mode && (*mode == "List" || *mode == "Frequency") && *mode != setup.mode) {
    setup.mode = *mode;
    changes.any = changes.mode = true;
  }
  if (auto v = number("start_mhz")) write(setup.start_mhz, limits.clamp(*v), 1e-9);
  if (auto v = number("stop_mhz")) write(setup.stop_mhz, limits.clamp(*v), 1e-9);
  if (auto v = number("step_mhz")) write(setup.step_mhz, std::clamp(*v, 0.000001, limits.maximum_mhz), 1e-12);
  if (auto it = section.find("list_mhz"); it != section.end() && it->is_array()) {
    std::vector<double> list;
    for (const auto& value : *it) {
      // Entries that are not numbers are left out rather than read as zero.
      if (value.is_number() && std::isfinite(value.get<double>())) list.push_back(limits.clamp(value.get<double>()));
    }
    bool differs = list.size() != setup.list_mhz.size();
    for (std::size_t i = 0; !differs && i < list.size(); ++i) differs = std::fabs(list[i] - setup.list_mhz[i]) > 1e-9;
    if (differs) {
      setup.list_mhz = std::move(list);
      changes.any = changes.list = true;
    }
  }
  if (auto trigger = text("trigger"); trigger && is_trigger_value(*trigger) && *trigger != setup.trigger) {
    setup.trigger = *trigger;
    changes.any = changes.trigger = true;
  }
  if (auto r = text("repetitions"); r && (*r == "Single" || *r == "Infinite") && *r != setup.repetitions) {
    setup.repetitions = *r;
    changes.any = true;
  }
  if (auto v = number("dwell_ms")) write(setup.dwell_ms, *v, 1e-9);
  if (auto f = flag("rf_off_at_end"); f && *f != setup.rf_off_at_end) {
    setup.rf_off_at_end = *f;
    changes.any = true;
  }
  if (auto f = flag("set_cw_to_last"); f && *f != setup.set_cw_to_last) {
    setup.set_cw_to_last = *f;
    changes.any = true;
  }
  return changes;
}

}  // namespace zyl::gui
