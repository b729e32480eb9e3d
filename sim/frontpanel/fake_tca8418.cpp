/*
 * Models the keypad chip as a register array plus an event queue, worked from two sides under one
 * mutex: stimuli queue events, move the knob and raise status bits, while the I2C calls read,
 * drain and clear them. A register access first runs a matching trigger, then takes the lock,
 * checks the handle, and lets an injected failure end the call before the register takes effect. A
 * client has to open first, and only the handle from the latest successful open is accepted.
 */
#include "sim/frontpanel/fake_tca8418.hpp"

#include "frontpanel/keypad_codes.hpp"

namespace zyl::sim {

using namespace zyl::frontpanel;

namespace {
constexpr int CFG_INT_CFG = 0x10;     // re-assert K_INT while events remain
constexpr int CFG_OVR_FLOW_M = 0x20;  // overflow pushes out the oldest event
}  // namespace

FakeTca8418::FakeTca8418(int bus, int address) : bus_(bus), address_(address) {
  // Matches the knob's resting levels, so register_value() is right before the first set_knob().
  registers_[REG_GPIO_DAT_STAT3] = knob_levels_;
}

// Bit 7 marks a press: key 5 queues 0x85 here and 0x05 from release().
void FakeTca8418::press(int key_number) { push_event(0x80 | (key_number & 0x7F)); }
void FakeTca8418::release(int key_number) { push_event(key_number & 0x7F); }

void FakeTca8418::push_event(int code) {
  std::lock_guard lock(mutex_);
  queue_event(code & 0xFF);
}

// The caller holds mutex_, which is not recursive. With ten events queued, an eleventh raises the
// overflow flag in either mode; CFG_OVR_FLOW_M then decides whether the new event or the oldest
// one is lost.
void FakeTca8418::queue_event(int code) {
  if (fifo_.size() >= FIFO_SIZE) {
    registers_[REG_INT_STAT] |= INT_STAT_OVR_FLOW_INT;
    if ((registers_[REG_CFG] & CFG_OVR_FLOW_M) == 0) return;  // new event lost
    fifo_.pop_front();
  }
  fifo_.push_back(code);
  registers_[REG_INT_STAT] |= INT_STAT_K_INT;
  // Mirrors the queue length, so a pop on the read side has to refresh it too.
  registers_[REG_KEY_LCK_EC] = static_cast<int>(fifo_.size());
}

void FakeTca8418::set_knob(int state) {
  std::lock_guard lock(mutex_);
  // Kept from before the change, because the interrupt check needs both old and new levels to find
  // the pins that moved.
  const int old_levels = knob_levels_;
  knob_levels_ = state & 0x03;
  registers_[REG_GPIO_DAT_STAT3] = knob_levels_;
  update_gpio_interrupts(old_levels);
}

// Called with mutex_ held. Example: with both pins enabled and both INT_LVL bits 0, a move from 3
// to 2 changes bit 0 to low, which matches, so status bit 0 is set; bit 1 did not change and is
// skipped.
void FakeTca8418::update_gpio_interrupts(int old_levels) {
  // A level interrupt fires on an enabled pin that changed and now sits at
  // the level its INT_LVL bit asks for.
  for (int bit = 0; bit < 2; ++bit) {
    const int mask = 1 << bit;
    if ((registers_[REG_GPIO_INT_EN3] & mask) == 0) continue;
    if (((old_levels ^ knob_levels_) & mask) == 0) continue;
    if ((knob_levels_ & mask) != (registers_[REG_GPIO_INT_LVL3] & mask)) continue;
    registers_[REG_GPIO_INT_STAT3] |= mask;
    registers_[REG_INT_STAT] |= INT_STAT_GPI_INT;
  }
}

void FakeTca8418::set_stuck_fifo(std::optional<int> code) {
  std::lock_guard lock(mutex_);
  stuck_code_ = code;
  // Passing nullopt ends the stuck code but leaves K_INT set until a write to the status register
  // clears it.
  if (code) registers_[REG_INT_STAT] |= INT_STAT_K_INT;
}

void FakeTca8418::before_next_read(int reg, std::function<void()> action) {
  std::lock_guard lock(mutex_);
  triggers_.push_back({reg & 0xFF, false, std::move(action)});
}

void FakeTca8418::before_next_write(int reg, std::function<void()> action) {
  std::lock_guard lock(mutex_);
  triggers_.push_back({reg & 0xFF, true, std::move(action)});
}

// Takes at most one trigger per access, in the order they were added, so two triggers on the same
// register run on two successive accesses.
void FakeTca8418::run_trigger(int reg, bool write) {
  std::function<void()> action;
  {
    std::lock_guard lock(mutex_);
    if (triggers_.empty()) return;
    for (auto it = triggers_.begin(); it != triggers_.end(); ++it) {
      if (it->reg == reg && it->write == write) {
        action = std::move(it->action);
        // Removed before it runs, so an action that accesses the same register does not start
        // itself again.
        triggers_.erase(it);
        break;
      }
    }
  }
  // Runs with the lock released; an action calling press() or set_knob() would otherwise deadlock
  // on mutex_.
  if (action) action();
}

void FakeTca8418::fail_reads(std::optional<int> reg, int error, int times) {
  std::lock_guard lock(mutex_);
  read_failures_.push_back({reg, error, times});
}
void FakeTca8418::fail_writes(std::optional<int> reg, int error, int times) {
  std::lock_guard lock(mutex_);
  write_failures_.push_back({reg, error, times});
}
void FakeTca8418::fail_opens(int error, int times) {
  std::lock_guard lock(mutex_);
  open_failures_.push_back({std::nullopt, error, times});
}

void FakeTca8418::fail_closes(int error, int times) {
  std::lock_guard lock(mutex_);
  close_failures_.push_back({std::nullopt, error, times});
}

// The caller holds mutex_. The first matching entry in insertion order wins and is used up by one;
// with times = 2 two accesses fail, and a count of 0 or less still fails one.
std::optional<int> FakeTca8418::take_failure(std::vector<Failure>& failures, std::optional<int> reg) {
  for (auto it = failures.begin(); it != failures.end(); ++it) {
    if (it->reg && it->reg != reg) continue;
    // Copied first, since erasing the entry invalidates the iterator.
    const int error = it->error;
    if (--it->times <= 0) failures.erase(it);
    return error;
  }
  return std::nullopt;
}

int FakeTca8418::register_value(int reg) const {
  std::lock_guard lock(mutex_);
  return registers_[reg & 0xFF];
}
std::vector<std::pair<int, int>> FakeTca8418::writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}
void FakeTca8418::clear_writes() {
  std::lock_guard lock(mutex_);
  writes_.clear();
}
int FakeTca8418::opens() const {
  std::lock_guard lock(mutex_);
  return opens_;
}
int FakeTca8418::closes() const {
  std::lock_guard lock(mutex_);
  return closes_;
}
int FakeTca8418::reads() const {
  std::lock_guard lock(mutex_);
  return reads_;
}
std::size_t FakeTca8418::fifo_size() const {
  std::lock_guard lock(mutex_);
  return fifo_.size();
}
bool FakeTca8418::is_open() const {
  std::lock_guard lock(mutex_);
  return handle_.has_value();
}

int FakeTca8418::i2c_open(unsigned bus, unsigned address, unsigned /*flags*/) {
  std::lock_guard lock(mutex_);
  ++opens_;
  // A failed open still counts in opens_ and leaves a handle from an earlier open valid.
  if (auto error = take_failure(open_failures_, std::nullopt)) return *error;
  if (static_cast<int>(bus) != bus_ || static_cast<int>(address) != address_) return ERROR_OPEN_FAILED;
  // Numbers are not reused, so a handle kept from before a reopen is rejected.
  handle_ = next_handle_++;
  return *handle_;
}

int FakeTca8418::i2c_close(unsigned handle) {
  std::lock_guard lock(mutex_);
  ++closes_;
  if (auto error = take_failure(close_failures_, std::nullopt)) {
    // The handle is gone even though the close reports an error, so a second close gets
    // ERROR_BAD_HANDLE.
    handle_.reset();
    return *error;
  }
  if (!handle_ || static_cast<int>(handle) != *handle_) return ERROR_BAD_HANDLE;
  handle_.reset();
  return 0;
}

int FakeTca8418::i2c_read_byte_data(unsigned handle, unsigned reg_number) {
  const int reg = static_cast<int>(reg_number & 0xFF);
  // Comes before the handle check, so a trigger is used up even when the access itself then fails.
  run_trigger(reg, false);
  std::lock_guard lock(mutex_);
  if (!handle_ || static_cast<int>(handle) != *handle_) return ERROR_BAD_HANDLE;
  ++reads_;
  // Returns before the switch, so a failed read neither pops an event nor clears a latched status,
  // and a retry still finds them.
  if (auto error = take_failure(read_failures_, reg)) return *error;
  switch (reg) {
    case REG_KEY_EVENT_A: {
      // The stuck code hides the queue without draining it.
      if (stuck_code_) return *stuck_code_;
      if (fifo_.empty()) return 0;
      const int code = fifo_.front();
      fifo_.pop_front();
      registers_[REG_KEY_LCK_EC] = static_cast<int>(fifo_.size());
      return code;
    }
    case REG_GPIO_INT_STAT1:
    case REG_GPIO_INT_STAT2:
    case REG_GPIO_INT_STAT3: {
      const int value = registers_[reg];
      registers_[reg] = 0;  // reading clears
      return value;
    }
    case REG_GPIO_DAT_STAT3:
      return knob_levels_;
    default:
      return registers_[reg];
  }
}

int FakeTca8418::i2c_write_byte_data(unsigned handle, unsigned reg_number, unsigned value_number) {
  const int reg = static_cast<int>(reg_number & 0xFF);
  run_trigger(reg, true);
  std::lock_guard lock(mutex_);
  if (!handle_ || static_cast<int>(handle) != *handle_) return ERROR_BAD_HANDLE;
  const int value = static_cast<int>(value_number & 0xFF);
  // Logged before the failure check: writes() includes writes that were made to fail, but not
  // those with a bad handle.
  writes_.emplace_back(reg, value);
  if (auto error = take_failure(write_failures_, reg)) return *error;
  switch (reg) {
    case REG_INT_STAT: {
      // Status 0x03 written with 0x01 leaves 0x02.
      registers_[REG_INT_STAT] &= ~value;  // write 1 to clear
      // With interrupt re-assertion configured, a flag cleared while its
      // source still holds something comes straight back: events left in
      // the FIFO, or GPIO interrupt bits not yet read (and so not cleared).
      if (registers_[REG_CFG] & CFG_INT_CFG) {
        // Without CFG_INT_CFG the flag stays clear despite queued events, until another event is
        // queued.
        if (!fifo_.empty() || stuck_code_.has_value()) registers_[REG_INT_STAT] |= INT_STAT_K_INT;
        const int gpio_pending =
            registers_[REG_GPIO_INT_STAT1] | registers_[REG_GPIO_INT_STAT2] | registers_[REG_GPIO_INT_STAT3];
        if (gpio_pending != 0) registers_[REG_INT_STAT] |= INT_STAT_GPI_INT;
      }
      return 0;
    }
    case REG_GPIO_INT_STAT1:
    case REG_GPIO_INT_STAT2:
    case REG_GPIO_INT_STAT3:
    case REG_GPIO_DAT_STAT3:
    case REG_KEY_EVENT_A:
      // Reports success and changes nothing, though the write is in the log.
      return 0;  // read-only
    default:
      registers_[reg] = value;
      return 0;
  }
}

}  // namespace zyl::sim
