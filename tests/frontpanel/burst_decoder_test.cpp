/*
 * Feeds synthetic I2C waveforms and hand-built frames to a burst decoder, and raw report bytes to
 * a collector, then checks the frames, key events and printed lines that result. The path runs
 * from level events through frames() to handle_frame(), and decode() covers it in one call, so a
 * test can enter at either stage. Time-based dropping is steered by a shared fake clock that the
 * tests move by hand. Keys and activity arrive through callbacks that fill fixture members, which
 * make() clears whenever it builds a new decoder.
 */
#include "frontpanel/burst_decoder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "frontpanel_test_support.hpp"
#include "sim/fake_clock.hpp"
#include "sim/frontpanel/i2c_waveform.hpp"

namespace zyl::frontpanel {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using sim::I2CWaveform;
using Bytes = std::vector<uint8_t>;
using KeyEvent = std::pair<std::string, std::optional<int>>;

// The argument is itself a regular expression, and MatchesRegex covers the whole text, so a match
// also proves that no second line was printed.
std::string line(const std::string& rest) { return std::string(testing::TIME_PATTERN) + " " + rest + "\n"; }

// Lines without their time stamps.
std::vector<std::string> untimed_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // A stamp such as 12:34:56.789 has 12 characters and a space follows it, so 13 are cut. Lines no
  // longer than that stay whole.
  for (std::string one; std::getline(in, one);) lines.push_back(one.size() > 13 ? one.substr(13) : one);
  return lines;
}

class BurstDecoderTest : public ::testing::Test {
 protected:
  BurstDecoderTest() { make({}); }

  // Takes the settings by value, so a test sets just the options it cares about and the clock,
  // stream and callbacks are filled in here. The clock keeps its time across calls.
  void make(BurstDecoderSettings settings) {
    settings.clock = clock_;
    settings.out = &out_;
    settings.on_key = [this](std::string_view name, std::optional<int> code) {
      keys_.emplace_back(std::string(name), code);
    };
    settings.on_activity = [this] { ++activity_; };
    decoder_ = std::make_unique<BurstDecoder>(settings);
    out_.str("");
    keys_.clear();
    activity_ = 0;
  }

  static I2CFrame frame(Bytes raw, bool stopped = true) {
    // Nine pulses per byte, eight data bits and the acknowledge, plus the clock rise that precedes
    // a STOP: two stopped bytes give 19. Braced initialisers run left to right, so the size is
    // read before raw is moved away.
    return I2CFrame{static_cast<int>(raw.size() * 9 + (stopped ? 1 : 0)), std::move(raw), stopped};
  }

  std::shared_ptr<sim::FakeClock> clock_ = std::make_shared<sim::FakeClock>();
  // Declared before decoder_ and so destroyed after it, because the decoder is given a plain
  // pointer to this stream.
  std::ostringstream out_;
  std::unique_ptr<BurstDecoder> decoder_;
  std::vector<KeyEvent> keys_;
  int activity_ = 0;
};

TEST_F(BurstDecoderTest, FewerThanFourEventsAreNoBurst) {
  const std::vector<LevelEvent> three = {{1, 1, 1}, {2, 0, 1}, {3, 0, 0}};
  EXPECT_TRUE(decoder_->frames(three).empty());
}

TEST_F(BurstDecoderTest, StartNinePulsesAndStopMakeOneFrame) {
  const auto frames = decoder_->frames(I2CWaveform().start().byte(0x69).stop().events());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].raw_bytes, Bytes{0x69});
  EXPECT_EQ(frames[0].address(), 0x34);
  EXPECT_EQ(frames[0].rw(), "R");
  EXPECT_TRUE(frames[0].stopped);
  EXPECT_TRUE(frames[0].payload().empty());
}

TEST_F(BurstDecoderTest, SampleEdgeChoosesWhichClockEdgeTakesTheBit) {
  // The clock falling right after START is sampled only on falling edges, so
  // the same pulses read one bit later there.
  struct Case {
    SampleEdge edge;
    std::string bits;
    uint8_t first_byte;
  };
  // 0x69 is 0110 1001. Rising edges give those eight bits, the acknowledge 0 and one more 0 from
  // the clock rise before STOP. Falling edges start with the extra 0 after START, so the first
  // eight bits are 0011 0100, which is 0x34, and the last data bit lands in the ninth place.
  const Case cases[] = {{SampleEdge::rising, "bits: 011010010 0 stopped=True", 0x69},
                        {SampleEdge::falling, "bits: 001101001 0 stopped=True", 0x34}};
  for (const auto& c : cases) {
    BurstDecoderSettings settings;
    settings.sample_edge = c.edge;
    settings.show_bits = true;
    make(settings);
    const auto frames = decoder_->frames(I2CWaveform().start().byte(0x69).stop().events());
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].raw_bytes, Bytes{c.first_byte}) << to_text(c.edge);
    EXPECT_THAT(untimed_lines(out_.str()), ElementsAre(c.bits)) << to_text(c.edge);
  }
}

TEST_F(BurstDecoderTest, RepeatedStartSplitsARegisterRead) {
  auto events = I2CWaveform().read_register(0x34, REG_KEY_EVENT_A, 0x83).events();
  std::reverse(events.begin(), events.end());  // order comes from the ticks
  const auto frames = decoder_->frames(events);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].raw_bytes, (Bytes{0x68, REG_KEY_EVENT_A}));
  EXPECT_FALSE(frames[0].stopped) << "ended by the repeated start";
  EXPECT_EQ(frames[1].raw_bytes, (Bytes{0x69, 0x83}));
  EXPECT_TRUE(frames[1].stopped);
}

TEST_F(BurstDecoderTest, UnfinishedFramesAndShortGroups) {
  // A burst that ends mid-frame closes it unstopped; a group of fewer than
  // eight bits is no byte.
  auto frames = decoder_->frames(I2CWaveform().start().byte(0x68).bit(1).bit(0).events());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].raw_bytes, Bytes{0x68});
  EXPECT_EQ(frames[0].bit_count, 11);
  EXPECT_FALSE(frames[0].stopped);

  frames = decoder_->frames(I2CWaveform().start().bit(1).bit(1).stop().events());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(frames[0].raw_bytes.empty());
  EXPECT_EQ(frames[0].address(), std::nullopt);
  EXPECT_EQ(frames[0].rw(), std::nullopt);

  EXPECT_TRUE(decoder_->frames(I2CWaveform().idle(5).bit(1).bit(0).bit(1).events()).empty())
      << "bits without a START belong to no frame";
}

TEST_F(BurstDecoderTest, TicksThatWrapKeepTheirOrder) {
  // The daemon's microsecond tick wraps at 2^32; a burst across the wrap
  // must not be reordered.
  auto events = I2CWaveform(0xFFFFFFC0LL, 5).start().byte(0x69).stop().events();
  // The waveform starts at 0xFFFFFFC0, 64 ticks below the limit, so cutting the ticks to 32 bits
  // makes the later ones small. The assertion below proves that the wrap falls inside the burst.
  for (auto& event : events) event.tick &= 0xFFFFFFFF;
  ASSERT_LT(events.back().tick, events.front().tick);
  // Moves the first seven events to the end, so the right order can come from neither the list
  // position nor a plain sort by tick.
  std::rotate(events.begin(), events.begin() + 7, events.end());
  const auto frames = decoder_->frames(events);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].raw_bytes, Bytes{0x69});
}

TEST_F(BurstDecoderTest, ReadFramesCarryKeyCodes) {
  decoder_->decode(I2CWaveform().read_register(0x34, REG_KEY_EVENT_A, 0x83).events());
  EXPECT_THAT(out_.str(), MatchesRegex(line("key=Enter code=0x83")));
  EXPECT_THAT(keys_, ElementsAre(KeyEvent{"Enter", 0x83}));
  EXPECT_EQ(activity_, 2) << "both frames of the read went to the keypad";

  clock_->advance(0.05);
  decoder_->handle_frame(frame({0x69, 0x83}));
  EXPECT_EQ(keys_.size(), 1u) << "the same code inside the debounce time is dropped";
  clock_->advance(0.05);
  // This read comes 0.10 s after the accepted one but 0.05 s after the dropped one. It passes, so
  // the debounce time runs from the last accepted read and a dropped repeat does not extend it.
  decoder_->handle_frame(frame({0x69, 0x83}));
  EXPECT_EQ(keys_.size(), 2u);
}

TEST_F(BurstDecoderTest, FramesThatAreNotKeyReadsAreIgnored) {
  struct Case {
    const char* what;
    Bytes raw;
    // Expected on_activity calls. Frames to address 0x34 count even when they yield no key; 0x6B
    // is address 0x35 with the read bit, so it does not.
    int activity;
  };
  const Case cases[] = {
      {"status value 0x00", {0x69, 0x00}, 1}, {"status value 0x01", {0x69, 0x01}, 1},
      {"status value 0x0C", {0x69, 0x0C}, 1}, {"status value 0x0E", {0x69, 0x0E}, 1},
      {"status value 0x29", {0x69, 0x29}, 1}, {"status value 0x38", {0x69, 0x38}, 1},
      {"other address", {0x6B, 0x83}, 0},     {"write of a register number", {0x68, 0x83}, 1},
      {"two-byte read", {0x69, 0x83, 0x84}, 1}, {"address only", {0x69}, 1},
      {"unmapped press", {0x69, 0x85}, 1},    {"release", {0x69, 0x03}, 1},
  };
  for (const auto& c : cases) {
    make({});
    decoder_->handle_frame(frame(c.raw));
    EXPECT_TRUE(keys_.empty()) << c.what;
    EXPECT_EQ(out_.str(), "") << c.what;
    EXPECT_EQ(activity_, c.activity) << c.what;
  }
}

TEST_F(BurstDecoderTest, UnknownCodesArePrintedWhenAsked) {
  BurstDecoderSettings settings;
  settings.show_unknown = true;
  make(settings);
  decoder_->handle_frame(frame({0x69, 0x85}));
  decoder_->handle_frame(frame({0x69, 0x01}));
  EXPECT_THAT(out_.str(), MatchesRegex(line("key=UNKNOWN code=0x85")));
  EXPECT_TRUE(keys_.empty());
}

TEST_F(BurstDecoderTest, KnobLevelWritesGiveRateLimitedSteps) {
  const auto knob = [](uint8_t state) { return frame({0x68, REG_GPIO_INT_LVL3, state}); };
  decoder_->handle_frame(knob(0x03));
  EXPECT_TRUE(keys_.empty()) << "the first state only sets the reference";
  decoder_->handle_frame(knob(0x02));
  EXPECT_THAT(keys_, ElementsAre(KeyEvent{"Knob CW", std::nullopt}));
  EXPECT_THAT(out_.str(), MatchesRegex(line("key=Knob CW state=0x03->0x02")));

  clock_->advance(0.05);
  decoder_->handle_frame(knob(0x00));
  EXPECT_EQ(keys_.size(), 1u) << "a second step within 80 ms is dropped";
  clock_->advance(0.05);
  // The states so far are 3, 2, 0. From 0 back to 2 is counter-clockwise; had the dropped step
  // left the reference at 2, this write would be no change and no step would appear.
  decoder_->handle_frame(knob(0x02));
  EXPECT_EQ(keys_.back().first, "Knob CCW") << "the dropped step still moved the reference to 0";

  // A full second puts the rate limit out of play, so the silence of the next three frames must
  // come from their content.
  clock_->advance(1);
  decoder_->handle_frame(knob(0x07));
  decoder_->handle_frame(frame({0x68, REG_GPIO_INT_LVL3, 0x03, 0x00}));
  decoder_->handle_frame(frame({0x68, REG_GPIO_INT_EN3, 0x03}));
  EXPECT_EQ(keys_.size(), 2u) << "out-of-range states and other writes are not knob steps";
  decoder_->handle_frame(knob(0x01));
  EXPECT_EQ(keys_.back().first, "Knob CCW") << "2 -> 1 is a jump; 2 -> 0 would be CW";
}

TEST_F(BurstDecoderTest, DiagnosticPrintouts) {
  BurstDecoderSettings settings;
  settings.show_raw = true;
  settings.show_events = true;
  settings.event_limit = 3;
  make(settings);
  decoder_->decode(I2CWaveform(100, 5).write_register(0x34, REG_GPIO_INT_LVL3, 0x02).events());
  const auto lines = untimed_lines(out_.str());
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0], "event 0001: tick=100 SDA=1 SCL=1");
  EXPECT_EQ(lines[1], "event 0002: tick=105 SDA=0 SCL=1");
  EXPECT_EQ(lines[2], "event 0003: tick=110 SDA=0 SCL=0");
  EXPECT_EQ(lines[3], "event print limit reached (3)");
  EXPECT_EQ(lines[4], "raw: addr=0x34 W raw=[0x68 0x28 0x02] payload=[0x28 0x02] bits=28 stopped=True");
}

TEST(BurstCollector, ReportsBecomeLevelChangesOfTheTwoPins) {
  BurstCollector collector(2, 3);
  auto report = [](uint32_t tick, uint32_t level, uint16_t flags = 0) {
    NotificationReport r;
    r.tick = tick;
    r.level = level;
    r.flags = flags;
    const auto bytes = r.serialize();
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
  };
  std::vector<uint8_t> stream;
  // Pin 2 is SDA and pin 3 is SCL, so 0b1100 is both high and 0b1000 is SDA low. Five reports go
  // in, and the repeat and the keep-alive must vanish, which leaves three.
  for (const auto& r : {report(10, 0b1100), report(11, 0b1100 | 0x10),  // other pin only: a repeat
                        report(12, 0b1000), report(13, 0b0000, 0x40),   // keep-alive
                        report(14, 0b0000)}) {
    stream.insert(stream.end(), r.begin(), r.end());
  }
  // Arrives split at odd places.
  collector.add_bytes(std::span(stream).first(7), 1.000);
  // A report has 12 bytes, so the cuts at 7 and 37 both fall inside one, and the collector must
  // hold the partial report until the rest comes.
  collector.add_bytes(std::span(stream).subspan(7, 30), 1.001);
  collector.add_bytes(std::span(stream).subspan(37), 1.002);

  EXPECT_EQ(collector.take_quiet_burst(1.010, 0.020), std::nullopt) << "not quiet yet";
  const auto burst = collector.take_quiet_burst(1.022, 0.020);
  ASSERT_TRUE(burst.has_value());
  EXPECT_THAT(*burst, ElementsAre(LevelEvent{10, 1, 1}, LevelEvent{12, 0, 1}, LevelEvent{14, 0, 0}));
  EXPECT_EQ(collector.total_reports(), 3u);
  EXPECT_EQ(collector.take_quiet_burst(2.0, 0.020), std::nullopt) << "a burst is handed over once";
}

}  // namespace
}  // namespace zyl::frontpanel
