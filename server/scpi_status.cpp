/*
 * Turns a device state into SCPI status bits and keeps them in registers. The condition functions
 * work out the bits, awaits_trigger supplies the trigger flag one of them takes, and set_condition
 * stores the result and latches changes as events. compose_status_byte then folds both registers'
 * summaries, the error queue and the standard events into one byte. Only the register class holds
 * state.
 */
#include "server/scpi_status.hpp"

#include "instrument/constants.hpp"
#include "instrument/enums.hpp"
#include "instrument/parsing.hpp"

namespace zyl::server::scpi {

void StatusRegister::set_condition(std::uint16_t bits) {
  // Must run before condition_ is overwritten, since the old value shows which bits are new: going
  // from 0x08 to 0x28 latches only 0x20.
  event_ |= static_cast<std::uint16_t>(bits & ~condition_);
  condition_ = bits;
}

std::uint16_t StatusRegister::read_event() {
  const std::uint16_t event = event_;
  event_ = 0;
  return event;
}

std::uint16_t operation_condition(const std::optional<instrument::DeviceState>& state, bool write_in_progress,
                                  bool awaiting_trigger) {
  std::uint16_t bits = write_in_progress ? operation::SETTLING : 0;
  if (!state || state->sweep_state != instrument::SweepState::ON) return bits;
  bits |= operation::SWEEPING;
  if (awaiting_trigger) bits |= operation::WAITING_FOR_TRIGGER;
  return bits;
}

std::uint16_t questionable_condition(const std::optional<instrument::DeviceState>& state, double temperature_limit_c) {
  if (!state) return questionable::POWER;
  std::uint16_t bits = 0;
  if (state->rf_state == instrument::RFState::UNKNOWN) bits |= questionable::POWER;
  if (state->temperature_c && *state->temperature_c >= temperature_limit_c) bits |= questionable::TEMPERATURE;
  // Asked as "not inside the limits", so a reading that compares false with both, as a
  // floating-point NaN does, also raises the bit; a missing reading raises nothing.
  if (state->supply_voltage_v && !(*state->supply_voltage_v >= instrument::MIN_SAFE_SUPPLY_V &&
                                   *state->supply_voltage_v <= instrument::MAX_SAFE_SUPPLY_V)) {
    bits |= questionable::VOLTAGE;
  }
  if (!instrument::reference_locked(instrument::upper(instrument::strip(state->reference_status.value_or(""))))) {
    bits |= questionable::FREQUENCY;
  }
  return bits;
}

bool awaits_trigger(const instrument::DeviceState& state, bool armed_whole_sweep_for_bus, bool triggered) {
  if (state.sweep_state != instrument::SweepState::ON) return false;
  const bool external = instrument::upper(instrument::strip(state.trigger_mode.value_or(""))) == "SWEEP";
  // Only triggered modes step per point; between points the unit holds.
  if (state.step_mode == 1 || state.step_mode == 2) return true;
  if (!external && !armed_whole_sweep_for_bus) return false;  // an internal start runs at once
  // A missing sweep index counts as 0, so the sweep still waits.
  return !triggered && state.sweep_index.value_or(0) == 0;
}

int compose_status_byte(bool errors_queued, bool message_available, int esr, int ese, int sre,
                        const StatusRegister& operation, const StatusRegister& questionable) {
  int stb = 0;
  if (errors_queued) stb |= status_byte::ERROR_QUEUE;
  if (questionable.summary()) stb |= status_byte::QUESTIONABLE;
  if (message_available) stb |= status_byte::MESSAGE_AVAILABLE;
  if (esr & ese) stb |= status_byte::EVENT_STATUS;
  if (operation.summary()) stb |= status_byte::OPERATION;
  // Bit 6 is masked out so it cannot summarise itself: stb 0x04 with sre 0x04 gives 0x44.
  if (stb & sre & ~status_byte::SERVICE_REQUEST) stb |= status_byte::SERVICE_REQUEST;
  return stb;
}

std::optional<int> register_mask(const instrument::Decimal& value, int max) {
  // Rounding precedes the range check: with max 255, 255.4 passes as 255, 255.5 becomes 256 and is
  // refused.
  const auto rounded = value.rounded(0).to_int64();
  if (!rounded || *rounded < 0 || *rounded > max) return std::nullopt;
  return static_cast<int>(*rounded);
}

}  // namespace zyl::server::scpi
