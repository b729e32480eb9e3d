// The sweep page's rules without widgets: trigger mapping, counts and
// estimates, sweep positions and the drop-down's place. (The shared section's
// codec is tested with the link.)
#include <gtest/gtest.h>

#include "gui/sweep/sweep_rules.hpp"
#include "gui/widgets/touch_dropdown.hpp"

namespace zyl::gui {
namespace {

// Manual and bus options lead to the same bus values. Full list is judged before infinite dwell,
// so a bus trigger with both toggles on gives "Bus Trigger Full List" and not the [inf] form. An
// option the mapping doesn't know falls back to "Internal", where neither toggle counts.
TEST(TriggerMapping, OptionAndTogglesGiveTheHardwareValue) {
  struct Case {
    const char* option;
    bool full_list;
    bool infinite_dwell;
    const char* value;
  };
  const Case cases[] = {
      {"Manual Trigger", true, false, "Bus Trigger Full List"},
      {"Bus Trigger", true, true, "Bus Trigger Full List"},
      {"Manual Trigger", false, false, "Bus Trigger"},
      {"Bus Trigger", false, true, "Bus Trigger [inf]"},
      {"External Trigger", true, true, "External Full List"},
      {"External Trigger", false, false, "External Single Step [dwell]"},
      {"External Trigger", false, true, "External Single Step [inf]"},
      {"Internal Trigger", false, true, "Internal"},
      {"Something else", false, false, "Internal"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trigger_value_from_option(c.option, c.full_list, c.infinite_dwell), c.value)
        << c.option << " " << c.full_list << c.infinite_dwell;
  }
}

// Going from value to controls loses the difference between the manual and bus options: a bus
// value comes back as "Manual Trigger". The trip back still works because both options map to the
// same bus values.
TEST(TriggerMapping, EveryHardwareValueRoundTripsThroughTheControls) {
  struct Case {
    const char* value;
    TriggerControls controls;
  };
  const Case cases[] = {
      {"Internal", {"Internal Trigger", true, false}},
      {"Bus Trigger Full List", {"Manual Trigger", true, false}},
      {"Bus Trigger", {"Manual Trigger", false, false}},
      {"Bus Trigger [inf]", {"Manual Trigger", false, true}},
      {"External Full List", {"External Trigger", true, false}},
      {"External Single Step [dwell]", {"External Trigger", false, false}},
      {"External Single Step [inf]", {"External Trigger", false, true}},
      {"nonsense", {"Internal Trigger", true, false}},
  };
  for (const auto& c : cases) {
    TriggerControls controls = trigger_controls_from_value(c.value);
    EXPECT_EQ(controls, c.controls) << c.value;
    // An unknown value takes the controls of the internal trigger, so mapping it back gives
    // "Internal" and not the text it started from. That is why it is left out of the second check.
    if (std::string(c.value) != "nonsense") {
      EXPECT_EQ(trigger_value_from_option(controls.option, controls.full_list, controls.infinite_dwell), c.value);
    }
  }
}

// The two toggles lock each other out: full list on disables infinite dwell, and infinite dwell on
// disables full list. With both on, full list wins and stays available, so the operator can still
// switch it off. An infinite external step also disables the dwell entry. An internal trigger
// leaves just the dwell to edit.
TEST(TriggerMapping, AvailabilityOfTheTogglesAndTheDwell) {
  struct Case {
    const char* option;
    bool full_list;
    bool infinite_dwell;
    TriggerAvailability expected;  // infinite dwell, full list, dwell
  };
  const Case cases[] = {
      {"Internal Trigger", true, false, {false, false, true}},
      {"Internal Trigger", false, true, {false, false, true}},
      {"Manual Trigger", false, false, {true, true, true}},
      {"Manual Trigger", true, false, {false, true, true}},
      {"External Trigger", false, true, {true, false, false}},
      {"Bus Trigger", true, true, {false, false, true}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trigger_control_availability(c.option, c.full_list, c.infinite_dwell), c.expected)
        << c.option << " " << c.full_list << c.infinite_dwell;
  }
}

TEST(TriggerGroups, MembersOfEachGroup) {
  // Walking the enum's members instead of a fixed table means a mode added later is checked too.
  // The expected groups are worked out from the text, so a new mode's wording must keep the "Bus"
  // or "External" prefix and the "Full List" or "[inf]" marks for these checks to hold.
  for (SweepTriggerMode mode : instrument::members<SweepTriggerMode>()) {
    std::string v = trigger_text(mode);
    bool bus = v.rfind("Bus", 0) == 0;
    bool external = v.rfind("External", 0) == 0;
    EXPECT_EQ(is_bus_trigger(v), bus) << v;
    EXPECT_EQ(is_external_trigger(v), external) << v;
    EXPECT_EQ(is_monitored_trigger(v), bus || external) << v;
    EXPECT_EQ(is_full_list_trigger(v), v.find("Full List") != std::string::npos) << v;
    EXPECT_EQ(is_single_step_trigger(v), (bus || external) && !is_full_list_trigger(v)) << v;
    EXPECT_EQ(is_infinite_hold_step_trigger(v), v.find("[inf]") != std::string::npos) << v;
    // Whole strings are compared here because "Bus Trigger" is also the beginning of the full-list
    // and infinite bus values; a prefix test would take those in as well.
    EXPECT_EQ(is_dwell_step_trigger(v), v == "Bus Trigger" || v == "External Single Step [dwell]") << v;
  }
}

// The step is given as a positive size even for a downward sweep; the direction comes from start
// and stop. Fields not set here keep the defaults of SweepSetup.
SweepSetup frequency_sweep(double start, double stop, double step, double dwell = 500.0) {
  SweepSetup s;
  s.start_mhz = start;
  s.stop_mhz = stop;
  s.step_mhz = step;
  s.dwell_ms = dwell;
  return s;
}

SweepSetup list_sweep(std::vector<double> list, double dwell = 500.0) {
  SweepSetup s;
  s.mode = "List";
  s.list_mhz = std::move(list);
  s.dwell_ms = dwell;
  return s;
}

// Both ends count: 100 to 2000 in steps of 10 is 1900 / 10 + 1 = 191 points, and 191 * 0.5 s =
// 95.5 s. A zero step, a span the step doesn't divide, or an empty list counts as one point. The
// row with 1 Hz steps has 4 points at 5 ms, or 0.02 s, which is raised to the 0.25 s minimum. Its
// span isn't exact in binary, so the divisibility check has to tolerate rounding.
TEST(SweepCounts, PointsAndEstimatedDuration) {
  struct Case {
    SweepSetup setup;
    std::int64_t points;
    double seconds;
  };
  const Case cases[] = {
      {frequency_sweep(100, 2000, 10), 191, 95.5},
      {frequency_sweep(100, 2000, 7), 1, 0.5},   // the span is not divisible
      {frequency_sweep(2000, 100, 10), 191, 95.5},
      {frequency_sweep(100, 2000, 0), 1, 0.5},
      {frequency_sweep(1000, 1000.000003, 0.000001, 5), 4, 0.25},
      {list_sweep({}), 1, 0.5},
      {list_sweep({}, 10), 1, 0.25},  // never below a quarter second
      {list_sweep({1000, 2000, 3000}, 1000), 3, 3.0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sweep_point_count(c.setup), c.points) << c.setup.start_mhz << " " << c.setup.step_mhz;
    EXPECT_DOUBLE_EQ(estimated_sweep_duration_seconds(c.setup), c.seconds);
  }
  EXPECT_EQ(final_sweep_frequency_mhz(list_sweep({5, 7})), 7);
  EXPECT_EQ(final_sweep_frequency_mhz(list_sweep({})), 2000);
}

// Indexes here start at zero: index 3 from 100 MHz in steps of 10 is 130 MHz, and going down from
// 2000 MHz index 2 is 1980 MHz. Too large an index is held at the last point, while a negative or
// absent one gives no frequency. A zero step and an empty list also give none, although the point
// count calls each of them one point.
TEST(SweepPositions, IndexToFrequency) {
  struct Case {
    SweepSetup setup;
    std::optional<std::int64_t> index;
    std::optional<double> hz;
  };
  const Case cases[] = {
      {frequency_sweep(100, 2000, 10), 0, 100e6},
      {frequency_sweep(100, 2000, 10), 3, 130e6},
      {frequency_sweep(100, 2000, 10), 5000, 2000e6},  // past the end: the last point
      {frequency_sweep(2000, 100, 10), 2, 1980e6},     // downwards
      {frequency_sweep(100, 2000, 10), -1, std::nullopt},
      {frequency_sweep(100, 2000, 10), std::nullopt, std::nullopt},
      {frequency_sweep(100, 2000, 0), 1, std::nullopt},
      {frequency_sweep(1000.000001, 1000.000005, 0.000001), 2, 1000000003.0},  // whole hertz, exactly
      {list_sweep({2450.123456, 20}), 0, 2450123456.0},
      {list_sweep({2450.123456, 20}), 9, 20e6},
      {list_sweep({}), 0, std::nullopt},
  };
  for (const auto& c : cases) {
    // The comparison is exact, with no tolerance, so the conversion from MHz must land on whole
    // hertz.
    EXPECT_EQ(frequency_for_sweep_index_hz(c.setup, c.index), c.hz)
        << c.setup.mode << " " << c.setup.start_mhz << " index " << c.index.value_or(-99);
  }
}

TEST(SweepPositions, FirmwareIndexCountsThePointsDone) {
  SweepSetup s = frequency_sweep(100, 200, 10);
  SweepPosition p;
  record_sweep_index(p, s, 1, true);
  EXPECT_EQ(p, (SweepPosition{0, 100e6})) << "firmware index 1 is the first point";
  record_sweep_index(p, s, 0, true);
  EXPECT_EQ(p, (SweepPosition{0, 100e6})) << "0 is clamped to the first point";
  // With the last argument false the index is already zero-based and is stored as it is: 4 gives
  // 100 + 4 * 10 = 140 MHz. Read as a count of points done it would have given index 3 and 130
  // MHz.
  record_sweep_index(p, s, 4, false);
  EXPECT_EQ(p, (SweepPosition{4, 140e6}));
  record_sweep_index(p, s, std::nullopt, true);
  EXPECT_EQ(p, (SweepPosition{4, 140e6})) << "no index leaves the record";
}

TEST(SweepPositions, WhereCwGoesWhenTheSweepEnds) {
  SweepSetup last = frequency_sweep(100, 200, 10);
  last.set_cw_to_last = true;
  SweepSetup back = last;
  back.set_cw_to_last = false;
  SweepSetup external = last;
  // This setup is copied from the one that keeps the last point, so it differs in its trigger
  // alone. That isolates the rule that a triggered sweep which never ran goes back to the earlier
  // frequency even when CW should follow the last point.
  external.trigger = trigger_text(SweepTriggerMode::EXTERNAL_STEP_DWELL);
  SweepPosition none;
  SweepPosition third{2, 120e6};
  struct Case {
    const char* what;
    SweepSetup setup;
    SweepPosition position;
    bool seen;
    std::optional<double> pre;
    double expected;
  };
  const Case cases[] = {
      {"last point recorded", last, third, true, 1500e6, 120e6},
      {"nothing recorded: the final point", last, none, false, 1500e6, 200e6},
      {"triggered sweep never ran: back", external, none, false, 1500e6, 1500e6},
      {"triggered sweep ran, no record: final", external, none, true, 1500e6, 200e6},
      {"back to the pre-sweep frequency", back, third, true, 1500e6, 1500e6},
      {"no pre-sweep frequency: CW now", back, third, true, std::nullopt, 1234.5e6},
  };
  for (const auto& c : cases) {
    // The units are mixed: the recorded position and the pre-sweep frequency are in hertz, but the
    // last argument, the present CW, is in MHz. So 1234.5 comes back as 1234.5e6 when there is no
    // pre-sweep frequency.
    EXPECT_EQ(sweep_end_frequency_hz(c.setup, c.position, c.seen, c.pre, 1234.5), c.expected) << c.what;
  }
}

// The index is a count of points done, so 5 on a five-point list means the last one is out.
// Completion is judged from the change between two readings; without a previous reading, 5 alone
// proves nothing. Endless repetitions and full-list triggers don't complete by this rule.
TEST(SweepPositions, StepSweepCompletion) {
  SweepSetup dwell = list_sweep({1, 2, 3, 4, 5});
  dwell.trigger = trigger_text(SweepTriggerMode::BUS);
  SweepSetup inf = dwell;
  inf.trigger = trigger_text(SweepTriggerMode::BUS_INF);
  SweepSetup endless = dwell;
  endless.repetitions = "Infinite";
  SweepSetup full = dwell;
  full.trigger = trigger_text(SweepTriggerMode::BUS_FULL);
  struct Case {
    const SweepSetup* setup;
    std::optional<std::int64_t> previous, current;
    bool complete;
  };
  const Case cases[] = {
      {&dwell, 4, 5, true},   // the last point was output
      {&dwell, 3, 4, false},
      {&dwell, 5, 0, true},   // wrapped
      {&inf, 4, 5, false},    // the last point holds until the next trigger
      {&inf, 5, 0, true},
      {&endless, 4, 5, false},
      {&full, 4, 5, false},
      {&dwell, std::nullopt, 5, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(step_sweep_complete(*c.setup, c.previous, c.current), c.complete)
        << c.setup->trigger << " " << c.previous.value_or(-1) << "->" << c.current.value_or(-1);
  }
  EXPECT_EQ(step_progress_label(dwell, 3), "point 3 of 5");
  // The label holds the index at the point count, so 9 reads as 5, and a missing index reads as 0.
  EXPECT_EQ(step_progress_label(dwell, 9), "point 5 of 5");
  EXPECT_EQ(step_progress_label(dwell, std::nullopt), "point 0 of 5");
}

// Items take the source's height but at least 44 px: three items under a 30 px source need 132 px.
// At y 380 the list would end at 380 + 50 + 150 = 580, beyond 480, so it opens upwards at 380 -
// 150 = 230. When neither side has room, the items shrink, as 8 * 60 = 480 px becomes 8 * 58 = 464
// px. Twelve items stop shrinking at 44 px and make 528 px, taller than the window, with the top
// kept at 4.
TEST(TouchDropdownPlace, BelowTheSourceAboveWhenItWouldOverrunAndKeptInside) {
  struct Case {
    QRect source;
    int window_height;
    int count;
    QRect expected;
  };
  const Case cases[] = {
      {QRect(400, 60, 200, 50), 480, 3, QRect(400, 110, 200, 150)},   // items as tall as the source
      {QRect(400, 60, 200, 30), 480, 3, QRect(400, 90, 200, 132)},    // at least 44 px
      {QRect(400, 380, 200, 50), 480, 3, QRect(400, 230, 200, 150)},  // above: it would overrun
      {QRect(400, 60, 200, 50), 480, 12, QRect(400, 4, 200, 528)},    // taller than the window: top at 4
      {QRect(400, 100, 200, 60), 480, 8, QRect(400, 4, 200, 464)},    // squeezed to fit: 58 px items
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TouchDropdown::overlay_geometry(c.source, c.window_height, c.count), c.expected)
        << c.source.y() << " " << c.count;
  }
}

}  // namespace
}  // namespace zyl::gui
