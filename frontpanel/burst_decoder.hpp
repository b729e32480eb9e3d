#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "frontpanel/keypad_codes.hpp"
#include "instrument/clock.hpp"

namespace zyl::frontpanel {

inline constexpr int DEFAULT_SDA_PIN = 2;  // BCM numbers: header pins 3 and 5
inline constexpr int DEFAULT_SCL_PIN = 3;
// One-byte read results that are status values, not key codes.
inline constexpr std::array<int, 6> IGNORED_STATUS_CODES = {0, 1, 12, 14, 41, 56};

// The daemon's level-change report as it arrives on a notification pipe:
// 12 bytes, little-endian.
struct NotificationReport {
  static constexpr std::size_t SIZE = 12;  // NOTIFY_STRUCT
  uint16_t seqno = 0;
  uint16_t flags = 0;
  uint32_t tick = 0;   // microseconds, wraps after about 72 minutes
  uint32_t level = 0;  // one bit per GPIO

  static NotificationReport parse(std::span<const uint8_t, SIZE> bytes);
  std::array<uint8_t, SIZE> serialize() const;
};

struct LevelEvent {
  int64_t tick = 0;
  int sda = 1;
  int scl = 1;
  bool operator==(const LevelEvent&) const = default;
};

struct I2CFrame {
  int bit_count = 0;
  std::vector<uint8_t> raw_bytes;
  bool stopped = false;  // ended by STOP rather than a repeated START or the burst's end

  std::optional<int> address() const;
  std::optional<std::string> rw() const;  // "R" or "W"
  std::vector<uint8_t> payload() const;
};

enum class SampleEdge { rising, falling };
std::string_view to_text(SampleEdge edge);
template <class E>
std::optional<E> from_text(std::string_view text);
template <>
std::optional<SampleEdge> from_text<SampleEdge>(std::string_view text);

struct BurstDecoderSettings {
  int address = DEFAULT_ADDRESS;
  bool show_raw = false;
  bool show_bits = false;
  bool show_events = false;
  int event_limit = 120;
  SampleEdge sample_edge = SampleEdge::rising;
  bool show_unknown = false;
  double debounce_seconds = DEFAULT_DEBOUNCE_SECONDS;
  std::function<void(std::string_view name, std::optional<int> code)> on_key;
  std::function<void()> on_activity;
  std::shared_ptr<instrument::Clock> clock;  // system clock when unset
  std::ostream* out = nullptr;               // standard output when unset
};

// Decodes bursts of sampled SDA/SCL levels into I2C frames and reports the
// keys and knob steps that traffic with the keypad controller reveals.
// Malformed traffic yields frames that match nothing; decoding never throws.
class BurstDecoder {
 public:
  explicit BurstDecoder(BurstDecoderSettings settings = {});

  // Decodes one burst and handles its frames.
  void decode(std::vector<LevelEvent> events);
  // The frames of one burst (events in any order), without handling them.
  std::vector<I2CFrame> frames(std::vector<LevelEvent> events);
  void handle_frame(const I2CFrame& frame);

  const BurstDecoderSettings& settings() const { return settings_; }

 private:
  I2CFrame build_frame(const std::vector<int>& bits, bool stopped);
  void handle_knob_state(int state);
  void emit(std::string_view name, const std::string& detail, std::optional<int> code);
  std::ostream& out();

  BurstDecoderSettings settings_;
  std::optional<int> last_key_code_;
  double last_key_time_ = 0.0;
  std::optional<int> knob_state_;
  std::optional<double> last_knob_time_;
};

// Turns the bytes read from a notification pipe into bursts: level changes of
// the two pins, handed over once the line has been quiet for a while.
class BurstCollector {
 public:
  BurstCollector(int sda_pin, int scl_pin);

  // Bytes as read from the pipe (any split); `now` is monotonic seconds.
  void add_bytes(std::span<const uint8_t> bytes, double now);
  // The collected burst if there is one and nothing arrived for quiet_seconds.
  std::optional<std::vector<LevelEvent>> take_quiet_burst(double now, double quiet_seconds);

  uint64_t total_reports() const { return total_reports_; }
  std::size_t pending_events() const { return events_.size(); }

 private:
  int sda_pin_;
  int scl_pin_;
  std::vector<uint8_t> buffer_;
  std::vector<LevelEvent> events_;
  double last_report_time_ = 0.0;
  uint64_t total_reports_ = 0;
};

}  // namespace zyl::frontpanel
