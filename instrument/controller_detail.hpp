#pragma once

// Helpers shared by the controller's source files; not part of the API.

#include <string>
#include <string_view>
#include <vector>

#include "instrument/constants.hpp"
#include "instrument/formatting.hpp"
#include "instrument/records.hpp"

namespace zyl::instrument::detail {

inline std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += separator;
    out += items[i];
  }
  return out;
}

// Every text value of an enumeration, in member order, for messages.
template <class E>
std::string joined_values() {
  std::vector<std::string> values;
  for (auto member : members<E>()) values.emplace_back(to_text(member));
  return join(values, ", ");
}

// Temperature and supply issues shared by the RF and sweep-start checks.
inline void append_environment_issues(const DeviceState& state, std::vector<std::string>& issues) {
  if (!state.temperature_c) {
    issues.emplace_back("internal temperature is unavailable");
  } else if (*state.temperature_c >= CRITICAL_TEMPERATURE_C) {
    issues.push_back("internal temperature is " + format_g(*state.temperature_c) + " \u00b0C (limit " +
                     format_g(CRITICAL_TEMPERATURE_C) + " \u00b0C)");
  }
  if (!state.supply_voltage_v) {
    issues.emplace_back("supply voltage is unavailable");
  } else if (!(*state.supply_voltage_v >= MIN_SAFE_SUPPLY_V && *state.supply_voltage_v <= MAX_SAFE_SUPPLY_V)) {
    issues.push_back("supply voltage is " + format_g(*state.supply_voltage_v) + " V (safe range " +
                     format_g(MIN_SAFE_SUPPLY_V) + "\u2013" + format_g(MAX_SAFE_SUPPLY_V) + " V)");
  }
}

}  // namespace zyl::instrument::detail
