/*
 * Turns raw key codes and knob phase changes into event names by table lookup, and formats the
 * time prefix for log lines.
 */
#include "frontpanel/keypad_codes.hpp"

#include <chrono>
#include <ctime>
#include <fmt/format.h>

#include "instrument/system.hpp"

namespace zyl::frontpanel {

std::optional<std::string_view> key_name(int code) {
  for (const auto& [key_code, name] : KEYPAD_CODES) {
    // The view points at a string literal, so callers may keep it.
    if (key_code == code) return name;
  }
  return std::nullopt;
}

std::optional<std::string_view> knob_step(int previous, int state) {
  // The range check must precede the lookups, since both states index or match four-entry tables.
  if (previous < 0 || previous > 3 || state < 0 || state > 3 || previous == state) {
    return std::nullopt;
  }
  // From 3, state 2 is clockwise and 1 counter-clockwise; 0 matches neither.
  if (KNOB_CW_NEXT[previous] == state) return KNOB_CW;
  if (KNOB_CCW_NEXT[previous] == state) return KNOB_CCW;
  return std::nullopt;
}

std::string timestamp() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t seconds = system_clock::to_time_t(now);
  // Uses the same clock reading as the seconds; 1512 ms gives 512.
  const auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  const std::tm local = instrument::local_time(seconds);
  return fmt::format("{:02}:{:02}:{:02}.{:03}", local.tm_hour, local.tm_min, local.tm_sec, millis);
}

}  // namespace zyl::frontpanel
