/*
 * Drives the keypad and knob driver against a simulated chip and a fake clock, so that register
 * traffic, waits and debounce times can be checked exactly. A test puts key events or knob levels
 * into the chip and polls the panel, which reads the status, handles what is flagged, clears the
 * flags and passes named steps to a recording callback. A panel must be opened before it is
 * polled, and the fixture's open() forgets the configuration traffic so that later checks see only
 * the polls.
 */
#include "frontpanel/tca8418_front_panel.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "frontpanel_test_support.hpp"
#include "sim/fake_clock.hpp"
#include "sim/frontpanel/fake_tca8418.hpp"

namespace zyl::frontpanel {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Pair;
using KeyEvent = std::pair<std::string, std::optional<int>>;

class FrontPanelTest : public ::testing::Test {
 protected:
  FrontPanelTest() { make_panel({}); }

  // Takes the options by value and overwrites the clock, streams and activity hook, so a caller
  // sets only the rest. The old panel is destroyed before its successor is built on the same chip.
  // The chip, keys_ and activity_ carry over, which is why looping tests clear keys_ themselves.
  void make_panel(FrontPanelOptions options) {
    panel_.reset();
    options.clock = clock_;
    options.out = &out_;
    options.err = &err_;
    options.on_activity = [this] { ++activity_; };
    panel_ = std::make_unique<TCA8418FrontPanel>(
        chip_,
        [this](std::string_view name, std::optional<int> code) { keys_.emplace_back(std::string(name), code); },
        options);
  }

  void open() {
    panel_->open();
    chip_.clear_writes();
    clock_->clear_sleeps();
  }

  // Returns the message of the TCA8418Error that the action throws. Without one it records a
  // failure and returns an empty string; an exception of another type passes through to the test
  // framework.
  std::string expect_error(const std::function<void()>& action) {
    try {
      action();
    } catch (const TCA8418Error& error) {
      return error.what();
    }
    ADD_FAILURE() << "no TCA8418Error";
    return {};
  }

  // The chip, clock and streams are declared before panel_ because members are destroyed in
  // reverse order, and the panel was given pointers to the streams.
  sim::FakeTca8418 chip_;
  std::shared_ptr<sim::FakeClock> clock_ = std::make_shared<sim::FakeClock>();
  std::ostringstream out_, err_;
  std::unique_ptr<TCA8418FrontPanel> panel_;
  std::vector<KeyEvent> keys_;
  int activity_ = 0;
};

TEST_F(FrontPanelTest, OpenConfiguresTheChipInOrderAndDropsStalePresses) {
  chip_.set_knob(2);
  chip_.press(1);
  chip_.press(2);
  panel_->open();

  EXPECT_TRUE(keys_.empty()) << "presses queued before opening are stale";
  EXPECT_EQ(chip_.fifo_size(), 0u);
  // ElementsAre checks the order and also fails on an extra or missing write. The level value 0x01
  // is ~2 & 3 for the knob at 2, and the write that clears the flags comes last.
  EXPECT_THAT(chip_.writes(),
              ElementsAre(Pair(REG_CFG, 0x3B), Pair(REG_KP_GPIO1, 0x3F), Pair(REG_KP_GPIO2, 0xFF),
                          Pair(REG_KP_GPIO3, 0x00), Pair(REG_DEBOUNCE_DIS1, 0x3F), Pair(REG_DEBOUNCE_DIS2, 0xFF),
                          Pair(REG_DEBOUNCE_DIS3, 0x03), Pair(REG_GPIO_DIR3, 0x00), Pair(REG_GPIO_INT_EN3, 0x03),
                          Pair(REG_GPIO_INT_LVL3, 0x01), Pair(REG_INT_STAT, 0x1F)));
  EXPECT_THAT(clock_->sleeps(), ElementsAre(0.03, 0.003, 0.003, 0.003, 0.003, 0.003, 0.003, 0.003, 0.003));
  EXPECT_EQ(panel_->knob_state(), 2);
  EXPECT_EQ(chip_.register_value(REG_INT_STAT), 0) << "all flags cleared after configuration";

  panel_->open();
  EXPECT_EQ(chip_.opens(), 1) << "a second open does nothing";
}

TEST_F(FrontPanelTest, IdlePollIsOneRegisterRead) {
  open();
  const int reads = chip_.reads();
  EXPECT_FALSE(panel_->poll_once());
  EXPECT_EQ(chip_.reads() - reads, 1);
  EXPECT_TRUE(chip_.writes().empty());
  EXPECT_EQ(activity_, 0);
}

TEST_F(FrontPanelTest, PressEmitsNameAndCodeAndReleaseIsIgnored) {
  open();
  // 0x83 is key 3 with the press bit 0x80, reported as code 131; 0x03 is the same key released.
  // One poll drains both and counts as one activity.
  chip_.push_event(0x83);
  chip_.push_event(0x03);
  EXPECT_TRUE(panel_->poll_once());
  EXPECT_THAT(keys_, ElementsAre(KeyEvent{"Enter", 131}));
  EXPECT_THAT(chip_.writes(), ElementsAre(Pair(REG_INT_STAT, 0x01))) << "exactly the flag read is cleared";
  EXPECT_EQ(activity_, 1);
  EXPECT_FALSE(panel_->poll_once());
}

TEST_F(FrontPanelTest, RepeatedPressesInsideTheDebounceTimeAreDropped) {
  struct Step {
    double delay;
    int code;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    std::vector<std::string> names;
  };
  // The limit lies above 50 ms and at or below 100 ms, and it applies only to a repeat of the last
  // key. In the last case Back returns after 20 ms and still counts, because Esc came between.
  const Case cases[] = {
      {"same key 50 ms apart", {{0, 0x81}, {0.05, 0x81}}, {"Back"}},
      {"same key 100 ms apart", {{0, 0x81}, {0.1, 0x81}}, {"Back", "Back"}},
      {"other key 50 ms apart", {{0, 0x81}, {0.05, 0x82}}, {"Back", "Esc"}},
      {"back to the first key", {{0, 0x81}, {0.01, 0x82}, {0.01, 0x81}}, {"Back", "Esc", "Back"}},
  };
  for (const auto& c : cases) {
    make_panel({});
    open();
    keys_.clear();
    // Moves the clock well past the debounce time, so that the first press of a case cannot be
    // dropped.
    clock_->advance(10);
    for (const auto& step : c.steps) {
      clock_->advance(step.delay);
      chip_.push_event(step.code);
      panel_->poll_once();
    }
    std::vector<std::string> names;
    for (const auto& key : keys_) names.push_back(key.first);
    EXPECT_EQ(names, c.names) << c.what;
  }
}

TEST_F(FrontPanelTest, UnknownPressIsIgnoredAndPrintedOnlyWhenAsked) {
  open();
  chip_.push_event(0x85);
  EXPECT_TRUE(panel_->poll_once());
  EXPECT_TRUE(keys_.empty());
  EXPECT_EQ(out_.str(), "");

  FrontPanelOptions options;
  options.show_unknown = true;
  make_panel(options);
  open();
  chip_.push_event(0x85);
  panel_->poll_once();
  EXPECT_TRUE(keys_.empty());
  EXPECT_THAT(out_.str(), MatchesRegex(std::string(testing::TIME_PATTERN) + " key=UNKNOWN code=0x85\n"));
}

TEST_F(FrontPanelTest, KnobTurnsBecomeStepsWithoutCode) {
  struct Case {
    std::vector<int> states;  // first is the state at configuration
    std::vector<std::string> names;
  };
  // The two knob bits change one at a time: clockwise runs 3, 2, 0, 1 and counter-clockwise the
  // other way. From 3 to 0 both bits change, so the direction cannot be told and no step is
  // emitted, yet the poll must still handle the interrupt.
  const Case cases[] = {
      {{3, 2, 0, 1}, {"Knob CW", "Knob CW", "Knob CW"}},
      {{3, 1, 0, 2, 3}, {"Knob CCW", "Knob CCW", "Knob CCW", "Knob CCW"}},
      {{3, 0}, {}},
      {{3, 2, 3}, {"Knob CW", "Knob CCW"}},
  };
  for (const auto& c : cases) {
    chip_.set_knob(c.states.front());
    make_panel({});
    open();
    keys_.clear();
    for (std::size_t i = 1; i < c.states.size(); ++i) {
      chip_.set_knob(c.states[i]);
      EXPECT_TRUE(panel_->poll_once()) << "state " << c.states[i] << " raised no interrupt";
      // Each pin is armed for the level it does not have: at state 2 the register holds ~2 & 3 =
      // 1, so a change on either pin raises the interrupt.
      EXPECT_EQ(chip_.register_value(REG_GPIO_INT_LVL3), ~c.states[i] & 3)
          << "the level interrupt must be re-armed for the next change";
    }
    std::vector<std::string> names;
    for (const auto& key : keys_) {
      names.push_back(key.first);
      EXPECT_EQ(key.second, std::nullopt);
    }
    EXPECT_EQ(names, c.names);
  }
}

// A quick turn moves the knob again while the driver is still busy with the
// previous step; each case puts that second move at one point of the poll.
TEST_F(FrontPanelTest, AKnobStepDuringThePollIsNotLost) {
  enum class At { LevelRead, FlagsCleared, HandOver };
  struct Case {
    const char* what;
    At at;
    int second;  // where the knob goes from 2
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"on after the levels were read", At::LevelRead, 0, {"Knob CW", "Knob CW"}},
      {"back after the levels were read", At::LevelRead, 3, {"Knob CW", "Knob CCW"}},
      {"on before the flags are cleared", At::FlagsCleared, 0, {"Knob CW", "Knob CW"}},
      {"back before the flags are cleared", At::FlagsCleared, 3, {"Knob CW", "Knob CCW"}},
      {"on while the first step is handed over", At::HandOver, 0, {"Knob CW", "Knob CW"}},
      {"back while the first step is handed over", At::HandOver, 3, {"Knob CW", "Knob CCW"}},
  };
  for (const auto& c : cases) {
    chip_.set_knob(3);
    std::vector<std::string> names;
    bool turned = false;
    FrontPanelOptions options;
    options.clock = clock_;
    auto turn = [&] {
      turned = true;
      chip_.set_knob(c.second);
    };
    panel_ = std::make_unique<TCA8418FrontPanel>(
        chip_,
        [&](std::string_view name, std::optional<int>) {
          names.emplace_back(name);
          if (c.at == At::HandOver && !turned) turn();
        },
        options);
    open();
    // The hooks go in after open(), which writes both registers during configuration and would set
    // them off too early.
    if (c.at == At::LevelRead) chip_.before_next_write(REG_GPIO_INT_LVL3, turn);
    if (c.at == At::FlagsCleared) chip_.before_next_write(REG_INT_STAT, turn);
    chip_.set_knob(2);
    // Polls until one finds nothing to do; the limit of four keeps a driver that never settles
    // from looping for ever.
    for (int poll = 0; poll < 4 && panel_->poll_once(); ++poll) {
    }
    EXPECT_TRUE(turned) << c.what;
    EXPECT_EQ(names, c.names) << c.what;
    EXPECT_EQ(panel_->knob_state(), c.second) << c.what;
    EXPECT_EQ(chip_.register_value(REG_GPIO_INT_LVL3), ~c.second & 3) << c.what << ": armed for the next move";
    EXPECT_EQ(chip_.register_value(REG_INT_STAT), 0) << c.what;
  }
}

TEST_F(FrontPanelTest, AKeyPressedBeforeTheFlagIsClearedWaitsForTheNextPoll) {
  open();
  chip_.press(1);
  // The second press lands after the first poll has drained the FIFO but before it clears the
  // flag, the gap in which an event could be lost.
  chip_.before_next_write(REG_INT_STAT, [this] { chip_.press(2); });
  EXPECT_TRUE(panel_->poll_once());
  EXPECT_EQ(chip_.register_value(REG_INT_STAT), INT_STAT_K_INT) << "the event left in the FIFO raises the flag again";
  EXPECT_TRUE(panel_->poll_once());
  EXPECT_THAT(keys_, ElementsAre(KeyEvent{"Back", 129}, KeyEvent{"Esc", 130}));
  EXPECT_FALSE(panel_->poll_once());
}

TEST_F(FrontPanelTest, ClearingTheGpioFlagWhileItsStatusIsUnreadRaisesItAgain) {
  open();
  panel_->close();  // the chip keeps its configuration; talk to it directly
  const int handle = chip_.i2c_open(1, 0x34, 0);
  ASSERT_GE(handle, 0);
  chip_.set_knob(2);
  ASSERT_EQ(chip_.register_value(REG_INT_STAT), INT_STAT_GPI_INT);
  // Clearing alone does not help while REG_GPIO_INT_STAT3 is unread: the flag comes straight back.
  // The driver therefore has to read that status before it clears the flag.
  chip_.i2c_write_byte_data(static_cast<unsigned>(handle), REG_INT_STAT, INT_STAT_GPI_INT);
  EXPECT_EQ(chip_.register_value(REG_INT_STAT), INT_STAT_GPI_INT);
  chip_.i2c_read_byte_data(static_cast<unsigned>(handle), REG_GPIO_INT_STAT3);
  chip_.i2c_write_byte_data(static_cast<unsigned>(handle), REG_INT_STAT, INT_STAT_GPI_INT);
  EXPECT_EQ(chip_.register_value(REG_INT_STAT), 0);
}

TEST_F(FrontPanelTest, OverflowDrainsWhatTheFifoKept) {
  open();
  // Twelve different keys into a ten-event FIFO: the two oldest are pushed out.
  const int keys[] = {1, 2, 3, 4, 11, 12, 13, 14, 21, 22, 23, 24};
  // The keys all differ, so debouncing drops none although no time passes between them. One poll
  // empties the FIFO and clears both flags in a single write.
  for (int key : keys) chip_.press(key);
  EXPECT_TRUE(panel_->poll_once());
  ASSERT_EQ(keys_.size(), 10u);
  EXPECT_EQ(keys_.front().first, "Enter");
  EXPECT_EQ(keys_.back().first, "k/m");
  EXPECT_THAT(chip_.writes(), ElementsAre(Pair(REG_INT_STAT, INT_STAT_K_INT | INT_STAT_OVR_FLOW_INT)));
}

TEST_F(FrontPanelTest, FifoThatNeverEmptiesIsAnError) {
  open();
  const int reads = chip_.reads();
  // The read limit is above the ten events the FIFO can hold, so a full one still drains normally.
  chip_.set_stuck_fifo(0x81);
  EXPECT_EQ(expect_error([&] { panel_->poll_once(); }), "TCA8418 key-event FIFO did not drain");
  EXPECT_EQ(chip_.reads() - reads, 1 + TCA8418_FIFO_LIMIT) << "status plus sixteen FIFO reads, then give up";
}

TEST_F(FrontPanelTest, RegisterFailuresNameTheRegisterAndError) {
  EXPECT_EQ(expect_error([&] { panel_->poll_once(); }), "TCA8418 I2C device is not open");

  chip_.fail_opens(-71);
  EXPECT_EQ(expect_error([&] { panel_->open(); }), "could not open I2C bus 1 address 0x34 (pigpio error -71)");
  EXPECT_FALSE(panel_->is_open());

  // The failed opening above struck once only: this open() gets past it and stops at a register
  // write, halfway through the configuration.
  chip_.fail_writes(REG_KP_GPIO2, -82);
  EXPECT_EQ(expect_error([&] { panel_->open(); }), "I2C write failed at register 0x1E (pigpio error -82)");
  EXPECT_FALSE(panel_->is_open());
  EXPECT_FALSE(chip_.is_open()) << "a failed configuration closes the handle";

  open();
  chip_.fail_reads(REG_INT_STAT, -83);
  EXPECT_EQ(expect_error([&] { panel_->poll_once(); }), "I2C read failed at register 0x02 (pigpio error -83)");
}

TEST_F(FrontPanelTest, CloseIsHarmlessTwiceAndReportsAFailedClose) {
  open();
  chip_.fail_closes(-25);
  // The failure is printed, not thrown, and the panel counts as closed anyway, so the second
  // close() does not reach the chip.
  panel_->close();
  EXPECT_EQ(err_.str(), "Physical keypad I2C close failed (pigpio error -25)\n");
  EXPECT_FALSE(panel_->is_open());
  panel_->close();
  EXPECT_EQ(chip_.closes(), 1);
}

TEST(FrontPanelBus, OtherBusAndAddressAreUsedForOpening) {
  sim::FakeTca8418 chip(0, 0x35);
  FrontPanelOptions options;
  options.i2c_bus = 0;
  options.address = 0x35;
  options.clock = std::make_shared<sim::FakeClock>();
  TCA8418FrontPanel panel(chip, nullptr, options);
  panel.open();
  EXPECT_TRUE(chip.is_open());
  panel.close();
  EXPECT_FALSE(chip.is_open());
}

}  // namespace
}  // namespace zyl::frontpanel
