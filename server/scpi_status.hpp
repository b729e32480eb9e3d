#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "instrument/decimal.hpp"
#include "instrument/records.hpp"

namespace zyl::server::scpi {

// One SCPI status register set: a condition register (what is true now),
// its event register (each 0 -> 1 change of a condition bit latched until
// the event register is read or cleared) and an enable mask whose AND with
// the events is the summary bit reported one level up. Positive transitions
// only, as SCPI-1999 presets the transition filters.
class StatusRegister {
 public:
  // Takes the present conditions; latches the bits that came on.
  void set_condition(std::uint16_t bits);
  std::uint16_t condition() const { return condition_; }
  // Reading the event register clears it ([:EVENt]?).
  std::uint16_t read_event();
  std::uint16_t event() const { return event_; }
  std::uint16_t enable() const { return enable_; }
  void set_enable(std::uint16_t bits) { enable_ = bits; }
  bool summary() const { return (event_ & enable_) != 0; }
  // *CLS clears the events; STATus:PRESet the enable mask (conditions stay:
  // they are what is true).
  void clear_event() { event_ = 0; }
  void preset() { enable_ = 0; }

 private:
  std::uint16_t condition_ = 0;
  std::uint16_t event_ = 0;
  std::uint16_t enable_ = 0;
};

// STATus:OPERation bits, SCPI-1999's assignments for the ones the unit has.
namespace operation {
inline constexpr std::uint16_t SETTLING = 1u << 1;          // a write is being sent and confirmed
inline constexpr std::uint16_t SWEEPING = 1u << 3;          // a sweep or list runs
inline constexpr std::uint16_t WAITING_FOR_TRIGGER = 1u << 5;  // an armed sweep waits for its trigger
}  // namespace operation

// STATus:QUEStionable bits, SCPI-1999's assignments where one fits.
namespace questionable {
inline constexpr std::uint16_t VOLTAGE = 1u << 0;      // supply voltage out of its safe range
inline constexpr std::uint16_t POWER = 1u << 3;        // RF output state not known
inline constexpr std::uint16_t TEMPERATURE = 1u << 4;  // internal temperature at or above its limit
inline constexpr std::uint16_t FREQUENCY = 1u << 5;    // reference not locked: frequency not to be trusted
}  // namespace questionable

// Status byte bits (IEEE 488.2 and SCPI-1999).
namespace status_byte {
inline constexpr int ERROR_QUEUE = 1 << 2;   // the error queue is not empty
inline constexpr int QUESTIONABLE = 1 << 3;  // QUEStionable summary
inline constexpr int MESSAGE_AVAILABLE = 1 << 4;
inline constexpr int EVENT_STATUS = 1 << 5;  // ESB: *ESR AND *ESE
inline constexpr int SERVICE_REQUEST = 1 << 6;  // MSS/RQS: the others AND *SRE
inline constexpr int OPERATION = 1 << 7;     // OPERation summary
}  // namespace status_byte

// Standard event status register bits (IEEE 488.2).
namespace event_status {
inline constexpr int OPERATION_COMPLETE = 1 << 0;
inline constexpr int QUERY_ERROR = 1 << 2;
inline constexpr int DEVICE_ERROR = 1 << 3;  // device-dependent, and a queue overflow
inline constexpr int EXECUTION_ERROR = 1 << 4;
inline constexpr int COMMAND_ERROR = 1 << 5;
}  // namespace event_status

// What the unit's confirmed state says of the conditions. No state at all
// (a lost module) makes the output state questionable. The temperature limit
// is the model's; the reference is unlocked by the reference rule
// (instrument::reference_locked: free running, a cold oven or no status
// reported is no lock). `awaiting_trigger` is what awaits_trigger() says.
std::uint16_t operation_condition(const std::optional<instrument::DeviceState>& state, bool write_in_progress,
                                  bool awaiting_trigger);
std::uint16_t questionable_condition(const std::optional<instrument::DeviceState>& state, double temperature_limit_c);

// Whether a running sweep waits for a trigger. The module tells part of it:
// TRIG? SWEEP is an external trigger, a step mode of 1 or 2 a trigger per
// point (the unit holds each point until the next). A bus trigger of the
// whole sweep reads back as an internal start, so the connection says what
// it armed (`armed_whole_sweep_for_bus`). A whole-sweep trigger is waited
// for until the run began: a bus trigger was sent since the arming
// (`triggered`) or the sweep index moved.
bool awaits_trigger(const instrument::DeviceState& state, bool armed_whole_sweep_for_bus, bool triggered);

// The status byte from its parts; bit 6 is the summary of the others
// under the service request enable mask.
int compose_status_byte(bool errors_queued, bool message_available, int esr, int ese, int sre,
                        const StatusRegister& operation, const StatusRegister& questionable);

// A mask of *ESE, *SRE or STATus:...:ENABle as IEEE 488.2 takes decimal
// numeric data: rounded to the nearest integer (half away from zero), then
// within 0..max. None when it is out of range.
std::optional<int> register_mask(const instrument::Decimal& value, int max);

}  // namespace zyl::server::scpi
