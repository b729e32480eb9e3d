/*
 * Builds an I2C waveform as a list of timed line levels and converts it into notification reports.
 * The chained calls share the current levels and tick, and level changes pass through set(), which
 * advances the tick one step. A transfer is start(), whole bytes, then stop().
 */
#include "sim/frontpanel/i2c_waveform.hpp"

namespace zyl::sim {

using frontpanel::LevelEvent;
using frontpanel::NotificationReport;

I2CWaveform::I2CWaveform(int64_t start_tick, int64_t step_us) : tick_(start_tick), step_(step_us) {}

// Unchanged levels add no event and take no time, so callers can restate a level freely.
void I2CWaveform::set(int sda, int scl) {
  if (sda == sda_ && scl == scl_) return;
  sda_ = sda;
  scl_ = scl;
  tick_ += step_;
  events_.push_back({tick_, sda_, scl_});
}

I2CWaveform& I2CWaveform::start() {
  if (events_.empty()) events_.push_back({tick_, sda_, scl_});  // the idle bus before the start
  set(1, scl_);
  set(1, 1);
  set(0, 1);
  set(0, 0);
  return *this;
}

// SDA rises while SCL is low, so this is not read as a stop.
I2CWaveform& I2CWaveform::repeated_start() {
  set(1, 0);
  set(1, 1);
  set(0, 1);
  set(0, 0);
  return *this;
}

I2CWaveform& I2CWaveform::stop() {
  set(0, 0);
  set(0, 1);
  set(1, 1);
  return *this;
}

// SDA changes only while SCL is low, as a change during the high phase would mean start or stop.
I2CWaveform& I2CWaveform::bit(int value) {
  set(value ? 1 : 0, 0);
  set(sda_, 1);
  set(sda_, 0);
  return *this;
}

// Most significant bit first, then a ninth bit that is low for an acknowledge.
I2CWaveform& I2CWaveform::byte(uint8_t value, bool ack) {
  for (int i = 7; i >= 0; --i) bit((value >> i) & 1);
  bit(ack ? 0 : 1);
  return *this;
}

I2CWaveform& I2CWaveform::bytes(const std::vector<uint8_t>& values, bool ack_last) {
  for (std::size_t i = 0; i < values.size(); ++i) byte(values[i], i + 1 < values.size() || ack_last);
  return *this;
}

// Adds no event; the gap shows in the tick of the next change.
I2CWaveform& I2CWaveform::idle(int64_t microseconds) {
  tick_ += microseconds;
  return *this;
}

I2CWaveform& I2CWaveform::read_register(int address, int reg, uint8_t value) {
  start();
  byte(static_cast<uint8_t>(address << 1));
  byte(static_cast<uint8_t>(reg));
  repeated_start();
  // The low bit selects reading: address 0x34 gives 0x68 for the write above and 0x69 here.
  byte(static_cast<uint8_t>((address << 1) | 1));
  // The reader leaves its last byte unacknowledged to end the transfer.
  byte(value, false);
  stop();
  return *this;
}

I2CWaveform& I2CWaveform::write_register(int address, int reg, uint8_t value) {
  start();
  bytes({static_cast<uint8_t>(address << 1), static_cast<uint8_t>(reg), value});
  stop();
  return *this;
}

std::vector<NotificationReport> I2CWaveform::reports(int sda_pin, int scl_pin, uint32_t other_levels) const {
  std::vector<NotificationReport> result;
  const uint32_t pins = (1U << sda_pin) | (1U << scl_pin);
  uint16_t seqno = 0;
  for (const LevelEvent& event : events_) {
    NotificationReport report;
    report.seqno = seqno++;
    // Keeps the low 32 bits, so the reported tick wraps to 0 after 4294967295.
    report.tick = static_cast<uint32_t>(event.tick);
    report.level = (other_levels & ~pins) | (event.sda ? 1U << sda_pin : 0U) | (event.scl ? 1U << scl_pin : 0U);
    result.push_back(report);
  }
  return result;
}

std::vector<uint8_t> I2CWaveform::report_bytes(int sda_pin, int scl_pin) const {
  std::vector<uint8_t> bytes;
  for (const auto& report : reports(sda_pin, scl_pin)) {
    const auto one = report.serialize();
    bytes.insert(bytes.end(), one.begin(), one.end());
  }
  return bytes;
}

}  // namespace zyl::sim
