#pragma once

#include <cstdint>
#include <vector>

#include "frontpanel/burst_decoder.hpp"

namespace zyl::sim {

// Builds the SDA/SCL level changes of I2C transactions as a passive observer
// sees them: one event per change, ticks in microseconds.
class I2CWaveform {
 public:
  explicit I2CWaveform(int64_t start_tick = 1000, int64_t step_us = 5);

  I2CWaveform& start();           // SDA falls while SCL is high, then SCL low
  I2CWaveform& repeated_start();  // SDA up, SCL up, then a start
  I2CWaveform& stop();            // SDA low, SCL up, SDA rises
  I2CWaveform& bit(int value);    // data set while SCL low, one clock pulse
  I2CWaveform& byte(uint8_t value, bool ack = true);  // 8 bits then the ack bit
  I2CWaveform& bytes(const std::vector<uint8_t>& values, bool ack_last = true);
  I2CWaveform& idle(int64_t microseconds);

  // The controller reading one register: write the register number, repeated
  // start, read one byte (not acknowledged), stop.
  I2CWaveform& read_register(int address, int reg, uint8_t value);
  // The controller writing one register.
  I2CWaveform& write_register(int address, int reg, uint8_t value);

  const std::vector<frontpanel::LevelEvent>& events() const { return events_; }
  int64_t tick() const { return tick_; }

  // Notification reports for these events (only SDA/SCL bits set, over the
  // given idle levels of the other pins).
  std::vector<frontpanel::NotificationReport> reports(int sda_pin = frontpanel::DEFAULT_SDA_PIN,
                                                      int scl_pin = frontpanel::DEFAULT_SCL_PIN,
                                                      uint32_t other_levels = 0) const;
  // The same reports as bytes, as read from a notification pipe.
  std::vector<uint8_t> report_bytes(int sda_pin = frontpanel::DEFAULT_SDA_PIN,
                                    int scl_pin = frontpanel::DEFAULT_SCL_PIN) const;

 private:
  void set(int sda, int scl);

  int64_t tick_;
  int64_t step_;
  int sda_ = 1;
  int scl_ = 1;
  std::vector<frontpanel::LevelEvent> events_;
};

}  // namespace zyl::sim
