#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "frontpanel/pigpio_connection.hpp"

namespace zyl::sim {

// A register model of the front panel's TCA8418 behind the I2C interface:
// the key-event FIFO with its overflow rule, the interrupt status with
// write-1-to-clear, the knob's GPIO levels on COL8/COL9 with level
// interrupts, and failures injected per register. Thread-safe, so a test can
// press keys while a monitor thread polls.
class FakeTca8418 final : public frontpanel::I2CAccess {
 public:
  static constexpr std::size_t FIFO_SIZE = 10;  // the chip's event FIFO depth
  // Error numbers the model returns (the daemon's style: negative).
  static constexpr int ERROR_OPEN_FAILED = -71;
  static constexpr int ERROR_BAD_HANDLE = -25;

  explicit FakeTca8418(int bus = 1, int address = 0x34);

  // Chip-side stimuli.
  void press(int key_number);    // queues a press event (bit 7 set)
  void release(int key_number);  // queues a release event
  void push_event(int code);     // queues a raw event code
  void set_knob(int state);      // COL8 = bit 0, COL9 = bit 1
  // The FIFO head reads as this code for ever (a stuck or misbehaving chip).
  void set_stuck_fifo(std::optional<int> code);

  // Runs `action` once, just before the next read (or write) of `reg` takes
  // effect, outside the model's lock so that it may press keys or turn the
  // knob: a stimulus placed exactly between two of the driver's accesses.
  void before_next_read(int reg, std::function<void()> action);
  void before_next_write(int reg, std::function<void()> action);

  // Failure injection: the next `times` accesses fail with `error`.
  // A register of nullopt matches every register.
  void fail_reads(std::optional<int> reg, int error, int times = 1);
  void fail_writes(std::optional<int> reg, int error, int times = 1);
  void fail_opens(int error, int times = 1);
  void fail_closes(int error, int times = 1);

  // Observation.
  int register_value(int reg) const;
  std::vector<std::pair<int, int>> writes() const;  // (register, value) in order
  void clear_writes();
  int opens() const;
  int closes() const;
  int reads() const;
  std::size_t fifo_size() const;
  bool is_open() const;

  // frontpanel::I2CAccess
  int i2c_open(unsigned bus, unsigned address, unsigned flags) override;
  int i2c_close(unsigned handle) override;
  int i2c_read_byte_data(unsigned handle, unsigned reg) override;
  int i2c_write_byte_data(unsigned handle, unsigned reg, unsigned value) override;

 private:
  struct Failure {
    std::optional<int> reg;
    int error;
    int times;
  };
  struct Trigger {
    int reg;
    bool write;
    std::function<void()> action;
  };
  void run_trigger(int reg, bool write);
  void queue_event(int code);
  void update_gpio_interrupts(int old_levels);
  static std::optional<int> take_failure(std::vector<Failure>& failures, std::optional<int> reg);

  mutable std::mutex mutex_;
  int bus_;
  int address_;
  std::array<int, 256> registers_{};
  std::deque<int> fifo_;
  std::optional<int> stuck_code_;
  std::optional<int> handle_;
  int next_handle_ = 0;
  int knob_levels_ = 0x03;
  std::vector<Trigger> triggers_;
  std::vector<Failure> read_failures_;
  std::vector<Failure> write_failures_;
  std::vector<Failure> open_failures_;
  std::vector<Failure> close_failures_;
  std::vector<std::pair<int, int>> writes_;
  int opens_ = 0;
  int closes_ = 0;
  int reads_ = 0;
};

}  // namespace zyl::sim
