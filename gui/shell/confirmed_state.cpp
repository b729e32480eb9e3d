/*
 * Turns device states and link events into the observable values that are shown. take() copies a
 * whole confirmed state; the other three overwrite just RF, sweep or temperature values, so
 * frequency, power and phase keep their last confirmed figures.
 */
#include "gui/shell/confirmed_state.hpp"

#include "gui/shell/number_format.hpp"

namespace zyl::gui {

void ConfirmedState::take(const DeviceState& state) {
  last_ = state;
  frequency_mhz.set(round_half_even(state.frequency_hz / 1e6, 6));
  power_dbm.set(state.power_dbm);
  // An absent phase field leaves the previous value standing instead of resetting it.
  if (state.phase_enabled) phase_enabled.set(*state.phase_enabled);
  if (state.phase_degrees) phase_degrees.set(*state.phase_degrees);
  rf_state.set(state.rf_state);
  rf_on.set(state.rf_state == RFState::ON);
  sweeping.set(state.sweep_state == SweepState::ON);
  temperature.set(state.temperature_c ? format_general(*state.temperature_c) : std::string("--"));
}

void ConfirmedState::link_lost() {
  rf_state.set(RFState::UNKNOWN);
  rf_on.set(false);
  sweeping.set(false);
  temperature.set("--");
}

void ConfirmedState::disconnected() {
  rf_state.set(RFState::OFF);
  rf_on.set(false);
  sweeping.set(false);
  temperature.set("--");
}

void ConfirmedState::show_rf(bool on) {
  rf_state.set(on ? RFState::ON : RFState::OFF);
  rf_on.set(on);
}

}  // namespace zyl::gui
