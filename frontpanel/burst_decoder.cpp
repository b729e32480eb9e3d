/*
 * Turns raw notification bytes into key and knob callbacks in two stages. The collector cuts the
 * byte stream into reports, keeps those that change either pin's level, and releases them as one
 * burst after a quiet spell. The decoder sorts a burst by tick, splits it into I2C frames at START
 * and STOP, and reads key codes and knob states out of frames for the configured address. Debounce
 * times and the last knob state live on between bursts, so one decoder has to see them in order.
 * Neither class locks its state.
 */
#include "frontpanel/burst_decoder.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iostream>

namespace zyl::frontpanel {

namespace {

constexpr int KNOB_LEVEL_REGISTER = REG_GPIO_INT_LVL3;

std::string hex_bytes(const std::vector<uint8_t>& bytes) {
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) text += ' ';
    text += fmt::format("0x{:02X}", bytes[i]);
  }
  return text;
}

const char* capitalised_bool(bool value) { return value ? "True" : "False"; }

}  // namespace

NotificationReport NotificationReport::parse(std::span<const uint8_t, SIZE> b) {
  NotificationReport report;
  report.seqno = static_cast<uint16_t>(b[0] | (b[1] << 8));
  report.flags = static_cast<uint16_t>(b[2] | (b[3] << 8));
  // Each byte is widened before the shift, since a uint8_t promotes to signed int and a top byte
  // of 0x80 or more would reach the sign bit.
  report.tick = static_cast<uint32_t>(b[4]) | (static_cast<uint32_t>(b[5]) << 8) |
                (static_cast<uint32_t>(b[6]) << 16) | (static_cast<uint32_t>(b[7]) << 24);
  report.level = static_cast<uint32_t>(b[8]) | (static_cast<uint32_t>(b[9]) << 8) |
                 (static_cast<uint32_t>(b[10]) << 16) | (static_cast<uint32_t>(b[11]) << 24);
  return report;
}

std::array<uint8_t, NotificationReport::SIZE> NotificationReport::serialize() const {
  std::array<uint8_t, SIZE> b{};
  // Lowest byte first, mirroring parse(): 0x0102 stored at offset 2 becomes b[2]=0x02, b[3]=0x01.
  auto put = [&b](std::size_t at, uint32_t value, int count) {
    for (int i = 0; i < count; ++i) b[at + i] = static_cast<uint8_t>(value >> (8 * i));
  };
  put(0, seqno, 2);
  put(2, flags, 2);
  put(4, tick, 4);
  put(8, level, 4);
  return b;
}

std::optional<int> I2CFrame::address() const {
  if (raw_bytes.empty()) return std::nullopt;
  // The first byte holds the seven address bits above the direction bit: 0x69 gives address 0x34
  // and, in rw(), "R".
  return raw_bytes.front() >> 1;
}

std::optional<std::string> I2CFrame::rw() const {
  if (raw_bytes.empty()) return std::nullopt;
  return (raw_bytes.front() & 1) ? "R" : "W";
}

std::vector<uint8_t> I2CFrame::payload() const {
  if (raw_bytes.size() < 2) return {};
  return {raw_bytes.begin() + 1, raw_bytes.end()};
}

std::string_view to_text(SampleEdge edge) { return edge == SampleEdge::rising ? "rising" : "falling"; }

template <>
std::optional<SampleEdge> from_text<SampleEdge>(std::string_view text) {
  if (text == "rising") return SampleEdge::rising;
  if (text == "falling") return SampleEdge::falling;
  return std::nullopt;
}

BurstDecoder::BurstDecoder(BurstDecoderSettings settings) : settings_(std::move(settings)) {
  // The frame handlers dereference the clock without a check, so an unset one is filled in here.
  if (!settings_.clock) settings_.clock = instrument::system_clock();
}

std::ostream& BurstDecoder::out() { return settings_.out ? *settings_.out : std::cout; }

std::vector<I2CFrame> BurstDecoder::frames(std::vector<LevelEvent> events) {
  std::vector<I2CFrame> result;
  // Such a burst is dropped before the event printout, so show_events prints nothing for it.
  if (events.size() < 4) return result;
  // Ticks are 32-bit microseconds that wrap about every 72 minutes. A burst
  // spans milliseconds, so a spread over half the range means it crossed the
  // wrap: then the small ticks come after the large ones.
  auto [low, high] = std::minmax_element(events.begin(), events.end(), [](const LevelEvent& a, const LevelEvent& b) {
    return static_cast<uint32_t>(a.tick) < static_cast<uint32_t>(b.tick);
  });
  const bool wrapped = static_cast<uint32_t>(high->tick) - static_cast<uint32_t>(low->tick) > 0x80000000U;
  auto order = [wrapped](const LevelEvent& event) {
    const uint64_t tick = static_cast<uint32_t>(event.tick);
    // With ticks 0xFFFFFF00 and 0x00000100 in one burst the spread exceeds half the range, so the
    // second sorts as 0x100000100, after the first.
    return (wrapped && tick < 0x80000000U) ? tick + 0x100000000ULL : tick;
  };
  // Stable, so events with equal ticks keep their arrival order; the loop below compares
  // neighbours and would see other edges if they swapped.
  std::stable_sort(events.begin(), events.end(),
                   [&order](const LevelEvent& a, const LevelEvent& b) { return order(a) < order(b); });

  if (settings_.show_events) {
    // A negative limit counts as zero: only the limit notice is printed.
    const std::size_t limit = static_cast<std::size_t>(std::max(0, settings_.event_limit));
    for (std::size_t i = 0; i < events.size() && i < limit; ++i) {
      out() << fmt::format("{} event {:04d}: tick={} SDA={} SCL={}\n", timestamp(), i + 1,
                           events[i].tick, events[i].sda, events[i].scl);
    }
    if (events.size() > limit) {
      out() << fmt::format("{} event print limit reached ({})\n", timestamp(), settings_.event_limit);
    }
  }

  const bool rising = settings_.sample_edge == SampleEdge::rising;
  // Empty optional means no START seen yet, and clock edges are then ignored; an engaged but empty
  // vector means a START without bits so far.
  std::optional<std::vector<int>> frame_bits;  // the open frame
  for (std::size_t i = 1; i < events.size(); ++i) {
    const LevelEvent& previous = events[i - 1];
    const LevelEvent& current = events[i];
    const bool clock_high = previous.scl == 1 && current.scl == 1;
    // SDA may change only while SCL is low during data, so a fall with SCL high is a START. If a
    // frame with bits is open, this is a repeated START and closes it as not stopped.
    if (clock_high && previous.sda == 1 && current.sda == 0) {
      if (frame_bits && !frame_bits->empty()) result.push_back(build_frame(*frame_bits, false));
      frame_bits.emplace();
    } else if (clock_high && previous.sda == 0 && current.sda == 1) {
      // SDA rising with SCL high is a STOP. A frame without bits is still returned here, and
      // handle_frame() drops it for having no bytes.
      if (frame_bits) result.push_back(build_frame(*frame_bits, true));
      frame_bits.reset();
    } else if (frame_bits && ((rising && previous.scl == 0 && current.scl == 1) ||
                              (!rising && previous.scl == 1 && current.scl == 0))) {
      frame_bits->push_back(current.sda);
    }
  }
  if (frame_bits && !frame_bits->empty()) result.push_back(build_frame(*frame_bits, false));
  out() << std::flush;
  return result;
}

I2CFrame BurstDecoder::build_frame(const std::vector<int>& bits, bool stopped) {
  if (settings_.show_bits) {
    std::string groups;
    for (std::size_t i = 0; i < bits.size(); ++i) {
      if (i > 0 && i % 9 == 0) groups += ' ';
      groups += bits[i] ? '1' : '0';
    }
    out() << fmt::format("{} bits: {} stopped={}\n", timestamp(), groups, capitalised_bool(stopped));
  }
  I2CFrame frame;
  frame.bit_count = static_cast<int>(bits.size());
  frame.stopped = stopped;
  // Nine bits per byte: eight data bits, most significant first, then the
  // acknowledge bit. A short trailing group is not a byte.
  for (std::size_t start = 0; start + 8 <= bits.size(); start += 9) {
    int value = 0;
    for (std::size_t k = 0; k < 8; ++k) value = (value << 1) | (bits[start + k] & 1);
    frame.raw_bytes.push_back(static_cast<uint8_t>(value));
  }
  return frame;
}

void BurstDecoder::decode(std::vector<LevelEvent> events) {
  for (const I2CFrame& frame : frames(std::move(events))) handle_frame(frame);
  out() << std::flush;
}

void BurstDecoder::handle_frame(const I2CFrame& frame) {
  // This check also makes the dereferences of address() and rw() and the front() calls below
  // valid.
  if (frame.raw_bytes.empty()) return;
  if (settings_.show_raw) {
    out() << fmt::format("{} raw: addr=0x{:02X} {} raw=[{}] payload=[{}] bits={} stopped={}\n",
                         timestamp(), *frame.address(), *frame.rw(), hex_bytes(frame.raw_bytes),
                         hex_bytes(frame.payload()), frame.bit_count, capitalised_bool(frame.stopped));
  }
  // Raw output comes before this filter, so show_raw also lists traffic with other devices.
  // Activity is reported for every frame that passes, even if no key follows.
  if (frame.address() != settings_.address) return;
  if (settings_.on_activity) settings_.on_activity();

  const std::vector<uint8_t> payload = frame.payload();
  const bool read = (frame.raw_bytes.front() & 1) != 0;
  // A write to the knob's level register carries the register number and then the value, which is
  // taken as the knob state.
  if (!read && payload.size() == 2 && payload[0] == KNOB_LEVEL_REGISTER) {
    handle_knob_state(payload[1]);
    return;
  }
  // A one-byte read does not say which register it came from, hence the list of status values to
  // skip below.
  if (!read || payload.size() != 1) return;

  const int code = payload[0];
  if (std::find(IGNORED_STATUS_CODES.begin(), IGNORED_STATUS_CODES.end(), code) !=
      IGNORED_STATUS_CODES.end()) {
    return;
  }
  const double now = settings_.clock->monotonic();
  // Only a repeat of the same code is held back, and the window runs from the last accepted one:
  // at 0.08 s, repeats at 0.00, 0.05 and 0.09 give accept, drop, accept. The time is that of
  // decoding, not the event's tick.
  if (last_key_code_ == code && now - last_key_time_ < settings_.debounce_seconds) return;
  // Stored before the name lookup, so unmapped codes are debounced too.
  last_key_code_ = code;
  last_key_time_ = now;
  const auto name = key_name(code);
  if (!name) {
    if (settings_.show_unknown) out() << fmt::format("{} key=UNKNOWN code=0x{:02X}\n", timestamp(), code);
    return;
  }
  emit(*name, fmt::format("code=0x{:02X}", code), code);
}

void BurstDecoder::handle_knob_state(int state) {
  if (state < 0 || state > 3) return;
  const auto previous = knob_state_;
  // Stored before any of the returns below, so a rate-limited move still becomes the base for the
  // next one. States 3, 2, 0 in quick succession give a baseline, one "Knob CW" and a dropped
  // step; a later 1 is then compared with 0. The first state seen yields no event.
  knob_state_ = state;
  if (!previous) return;
  const auto step = knob_step(*previous, state);
  if (!step) return;
  // Passive decoding sees every level write, including the driver's own
  // corrections, so knob steps are rate-limited here.
  const double now = settings_.clock->monotonic();
  if (last_knob_time_ && now - *last_knob_time_ < settings_.debounce_seconds) return;
  last_knob_time_ = now;
  emit(*step, fmt::format("state=0x{:02X}->0x{:02X}", *previous, state), std::nullopt);
}

void BurstDecoder::emit(std::string_view name, const std::string& detail, std::optional<int> code) {
  out() << fmt::format("{} key={}", timestamp(), name);
  if (!detail.empty()) out() << ' ' << detail;
  out() << '\n' << std::flush;
  // Knob steps arrive here with no code, keys with their press code.
  if (settings_.on_key) settings_.on_key(name, code);
}

BurstCollector::BurstCollector(int sda_pin, int scl_pin) : sda_pin_(sda_pin), scl_pin_(scl_pin) {}

void BurstCollector::add_bytes(std::span<const uint8_t> bytes, double now) {
  if (bytes.empty()) return;
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  // Any bytes restart the quiet period, even a partial report or one skipped below for its flags.
  last_report_time_ = now;
  std::size_t offset = 0;
  for (; offset + NotificationReport::SIZE <= buffer_.size(); offset += NotificationReport::SIZE) {
    const auto report = NotificationReport::parse(
        std::span<const uint8_t, NotificationReport::SIZE>(buffer_.data() + offset, NotificationReport::SIZE));
    if (report.flags != 0) continue;  // watchdog, keep-alive or event reports
    auto level_of = [&report](int pin) {
      // The range check keeps the shift defined; a pin outside 0 to 31 reads as low.
      return (pin >= 0 && pin < 32) ? static_cast<int>((report.level >> pin) & 1U) : 0;
    };
    const LevelEvent event{report.tick, level_of(sda_pin_), level_of(scl_pin_)};
    // Reports caused by other GPIOs leave both levels unchanged and are dropped. After a burst is
    // taken there is nothing to compare with, so the next report is kept as the starting level.
    if (!events_.empty() && events_.back().sda == event.sda && events_.back().scl == event.scl) continue;
    events_.push_back(event);
    // Counts events kept, not reports parsed.
    ++total_reports_;
  }
  // A cut-off report stays for the next call: of 30 bytes, 24 are consumed and 6 remain.
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(offset));
}

std::optional<std::vector<LevelEvent>> BurstCollector::take_quiet_burst(double now, double quiet_seconds) {
  if (events_.empty() || now - last_report_time_ < quiet_seconds) return std::nullopt;
  std::vector<LevelEvent> burst;
  // Leaves events_ empty for the next burst; a partial report in buffer_ is untouched.
  burst.swap(events_);
  return burst;
}

}  // namespace zyl::frontpanel
