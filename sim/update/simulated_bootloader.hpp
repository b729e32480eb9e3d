#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "instrument/clock.hpp"
#include "sim/serial_device.hpp"

namespace zyl::sim {

// Switches that make the simulated bootloader misbehave in the ways a real
// one can.
struct BootloaderFaults {
  bool silent = false;      // answers nothing at all
  bool lower_case = false;  // writes its lines in lower case
  int ignored_bootmodes = 0;  // ignores this many *BOOTMODE commands first
  // Stops requesting records once this many distinct records arrived.
  std::optional<std::size_t> stall_after_records{};
  // Restarts ("#BOOT...") once this many distinct records arrived, before
  // confirming the image, and waits for a host again (once: a later load
  // goes through).
  std::optional<std::size_t> reboot_after_records{};
  // The first request after *FWLD names this record index.
  std::optional<std::size_t> first_request{};
  // With every record in, keeps asking for record 0 again every few seconds
  // instead of confirming.
  bool never_confirm = false;
};

// The synthesizer's serial bootloader as the simulated unit runs it after a
// restart (*RST). Lines from the host end with CR; its own lines end with LF.
// It understands only bytes sent at 230400 baud; anything else is line noise.
//
// After *FWLD it asks for records by index in an order of its own (pairs
// swapped where it can tell both exist, some records asked for twice, a bad
// checksum asked for again) and confirms with "#FWC" only when every record up
// to the end-of-file record arrived and their byte counts add up to the
// announced total. Safe to use from a serving thread and a test thread.
class SimulatedBootloader : public SerialDevice {
 public:
  static constexpr int BAUD_RATE = 230400;
  // Seconds between repeated requests when never_confirm is set.
  static constexpr double NEVER_CONFIRM_INTERVAL_SECONDS = 5.0;

  explicit SimulatedBootloader(std::shared_ptr<instrument::Clock> clock);
  ~SimulatedBootloader() override;

  void receive(std::string_view bytes, int baud_rate) override;
  std::string take_output() override;

  // True once the image was confirmed and the host sent *BOOT: the
  // application firmware runs again.
  bool booted() const;

  void set_faults(const BootloaderFaults& faults);

  // Whether every record arrived and "#FWC" was sent.
  bool confirmed() const;
  // The byte total announced by *FWLD, if any.
  std::optional<std::size_t> announced_bytes() const;
  // Record lines received so far, by index (the last good copy of each).
  std::map<std::size_t, std::string> records() const;
  // Every index requested, in order, repeats included.
  std::vector<std::size_t> requests() const;
  // Commands (non-record lines) received, in order.
  std::vector<std::string> commands() const;
  std::size_t checksum_errors() const;
  // Bytes dropped because they came at the wrong line speed.
  std::size_t garbled_bytes() const;

 private:
  enum class Mode { waiting, load_mode, loading, confirmed, booted, halted };

  void handle_line(std::string_view line);
  void handle_record(std::string_view line);
  void request_next();
  void request(std::size_t index);
  void say(std::string line);
  std::size_t first_missing() const;
  std::size_t received_bytes() const;

  mutable std::mutex mutex_;
  std::shared_ptr<instrument::Clock> clock_;
  BootloaderFaults faults_;
  Mode mode_ = Mode::waiting;
  std::string input_;
  std::string output_;
  int bootmodes_ignored_ = 0;
  bool first_request_used_ = false;
  std::size_t expected_bytes_ = 0;
  std::optional<std::size_t> announced_;
  std::optional<std::size_t> pending_;
  std::deque<std::size_t> planned_;
  std::optional<std::size_t> eof_index_;
  bool final_check_done_ = false;
  double last_request_time_ = 0.0;
  std::map<std::size_t, std::string> records_;
  std::map<std::size_t, std::size_t> record_bytes_;
  std::vector<std::size_t> requests_;
  std::vector<std::string> commands_;
  std::size_t checksum_errors_ = 0;
  std::size_t garbled_bytes_ = 0;
  bool booted_ = false;
};

}  // namespace zyl::sim
