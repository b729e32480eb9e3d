// The shared sections' codec, without sockets.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "link/shared_sections.hpp"
#include "server/shared_state_rules.hpp"

namespace zyl::link {
namespace {

// Put straight into Json values, so the codec meets the non-finite numbers that JSON text cannot
// express.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

// In MHz. The upper end also bounds the sweep step, which has a floor of its own: 0.000001 MHz,
// one hertz.
const instrument::SweepFrequencyLimits LIMITS{20.0, 22000.0};

TEST(SharedSweepSection, TakenInWithTheClampingRules) {
  struct Case {
    const char* what;
    Json section;
    std::function<void(const SharedSweep&)> check;
    // The expected `any` flag. It is false when nothing in the section alters the record, even if
    // the section names several fields.
    bool changed;
  };
  // Each case starts from a default record, so an untouched field is checked against its default:
  // 100 to 2000 MHz, step 10, dwell 500, mode Frequency, trigger Internal.
  const Case cases[] = {
      {"start and stop clamped",
       {{"start_mhz", 5.0}, {"stop_mhz", 50000.0}},
       [](const SharedSweep& s) {
         EXPECT_EQ(s.start_mhz, 20.0);
         EXPECT_EQ(s.stop_mhz, 22000.0);
       },
       true},
      {"step clamped to the maximum frequency", {{"step_mhz", 30000.0}},
       [](const SharedSweep& s) { EXPECT_EQ(s.step_mhz, 22000.0); }, true},
      {"step at least one hertz", {{"step_mhz", 0.0}}, [](const SharedSweep& s) { EXPECT_EQ(s.step_mhz, 0.000001); },
       true},
      {"list entries clamped", {{"list_mhz", {1.0, 2450.5, 99999.0}}},
       [](const SharedSweep& s) { EXPECT_EQ(s.list_mhz, (std::vector<double>{20.0, 2450.5, 22000.0})); }, true},
      {"dwell taken unchanged", {{"dwell_ms", 1.0}}, [](const SharedSweep& s) { EXPECT_EQ(s.dwell_ms, 1.0); }, true},
      {"numbers that are not finite left out",
       {{"start_mhz", NaN}, {"stop_mhz", INF}, {"step_mhz", -INF}, {"dwell_ms", NaN}},
       [](const SharedSweep& s) {
         // Non-finite values are dropped, not clamped: the infinite stop leaves 2000, where
         // clamping would have given 22000.
         EXPECT_EQ(s.start_mhz, 100.0);
         EXPECT_EQ(s.stop_mhz, 2000.0);
         EXPECT_EQ(s.step_mhz, 10.0);
         EXPECT_EQ(s.dwell_ms, 500.0);
       },
       false},
      {"list entries that are not finite numbers left out", {{"list_mhz", {NaN, 100.0, "200", INF, nullptr, 300}}},
       [](const SharedSweep& s) { EXPECT_EQ(s.list_mhz, (std::vector<double>{100.0, 300.0})); }, true},
      {"unknown trigger ignored", {{"trigger", "Sideways"}},
       [](const SharedSweep& s) { EXPECT_EQ(s.trigger, "Internal"); }, false},
      {"known trigger taken", {{"trigger", "Bus Trigger [inf]"}},
       [](const SharedSweep& s) { EXPECT_EQ(s.trigger, "Bus Trigger [inf]"); }, true},
      {"unknown mode and repetitions ignored",
       {{"mode", "Spiral"}, {"repetitions", "Twice"}},
       [](const SharedSweep& s) {
         EXPECT_EQ(s.mode, "Frequency");
         EXPECT_EQ(s.repetitions, "Single");
       },
       false},
      {"equal within tolerance writes nothing",
       {{"start_mhz", 100.0 + 1e-12}, {"list_mhz", Json::array()}},
       [](const SharedSweep& s) { EXPECT_EQ(s.start_mhz, 100.0); }, false},
      {"values of the wrong type ignored",
       {{"start_mhz", "100"}, {"rf_off_at_end", 0}, {"list_mhz", "1,2"}, {"mode", nullptr}},
       [](const SharedSweep& s) {
         EXPECT_EQ(s.start_mhz, 100.0);
         // The number 0 is not read as false, so the flag keeps its default of true.
         EXPECT_TRUE(s.rf_off_at_end);
       },
       false},
      {"flags and mode",
       {{"mode", "List"}, {"rf_off_at_end", false}, {"set_cw_to_last", true}, {"repetitions", "Infinite"}},
       [](const SharedSweep& s) {
         // `list()` and `continuous()` answer from the words just taken in, "List" and "Infinite".
         EXPECT_TRUE(s.list());
         EXPECT_FALSE(s.rf_off_at_end);
         EXPECT_TRUE(s.set_cw_to_last);
         EXPECT_TRUE(s.continuous());
       },
       true},
      {"not a map", Json::array({1, 2}), [](const SharedSweep& s) { EXPECT_EQ(s.start_mhz, 100.0); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SharedSweep sweep;
    // Edits `sweep` in place and returns what moved, so it has to run before the case's own check
    // reads the record.
    EXPECT_EQ(take_sweep_section(sweep, c.section, LIMITS).any, c.changed);
    c.check(sweep);
  }
}

TEST(SharedSweepSection, ChangesNameWhatMoved) {
  SharedSweep sweep;
  sweep.list_mhz = {1000.0};
  // Three fields are offered but only two move: the list entry differs by 1e-10 MHz, which counts
  // as equal.
  const auto changes = take_sweep_section(
      sweep, Json{{"mode", "List"}, {"list_mhz", {1000.0 + 1e-10}}, {"trigger", "External Full List"}}, LIMITS);
  EXPECT_TRUE(changes.any && changes.mode && changes.trigger);
  EXPECT_FALSE(changes.list);  // within the tolerance
  // An exact comparison on purpose: a double near 1000 can hold a difference of 1e-10, so this
  // would fail if the near-equal list had been written over the stored one.
  EXPECT_EQ(sweep.list_mhz, std::vector<double>{1000.0});
}

TEST(SharedSweepSection, ASectionOfARecordReadsBackUnchanged) {
  SharedSweep sweep;
  sweep.mode = "List";
  // Both entries lie within LIMITS, 20 right on the edge, so clamping cannot alter them on the way
  // back in.
  sweep.list_mhz = {2450.123456, 20};
  sweep.trigger = "External Full List";
  sweep.set_cw_to_last = true;
  sweep.dwell_ms = 0.5;
  SharedSweep other;
  const auto changes = take_sweep_section(other, sweep_section_of(sweep), LIMITS);
  // These three differ from the defaults `other` started with, so each must be flagged.
  EXPECT_TRUE(changes.mode && changes.list && changes.trigger);
  EXPECT_EQ(sweep_section_of(other), sweep_section_of(sweep));
  // The server keeps what the windows publish.
  EXPECT_NO_THROW(server::check_shared_updates(Json{{"sweep", sweep_section_of(sweep)}}));
}

// Unlike `take_sweep_section`, `shared_sweep_of` is given the whole shared state and builds a new
// record. A missing or malformed sweep section yields the plain defaults.
TEST(SharedSweepSection, AReaderFromTheDefaultsGetsTheClampedSetup) {
  struct Case {
    const char* what;
    Json state;
    SharedSweep expected;
  };
  SharedSweep clamped;
  clamped.mode = "List";
  clamped.start_mhz = 20.0;
  clamped.stop_mhz = 22000.0;
  // From {0, INF, 1e12}: the infinity is dropped, 0 rises to 20 and 1e12 falls to 22000. Step and
  // dwell stay at their defaults because the case sends them as NaN and INF.
  clamped.list_mhz = {20.0, 22000.0};
  const Case cases[] = {
      {"no shared state", Json(nullptr), SharedSweep{}},
      {"no sweep section", Json{{"cw", {{"power_step_db", 1.0}}}}, SharedSweep{}},
      {"a sweep that is not a map", Json{{"sweep", "List"}}, SharedSweep{}},
      {"out of range and not finite",
       Json{{"sweep",
             {{"mode", "List"},
              {"start_mhz", -1.0},
              {"stop_mhz", 1e9},
              {"step_mhz", NaN},
              {"list_mhz", {0.0, INF, 1e12}},
              {"dwell_ms", INF}}}},
       clamped},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Records are compared through their section form, which covers the fields that are published.
    EXPECT_EQ(sweep_section_of(shared_sweep_of(c.state, LIMITS)), sweep_section_of(c.expected));
  }
}

TEST(SharedCwSection, TakenInClampedAndOnlyWhereItDiffers) {
  struct Case {
    const char* what;
    Json section;
    SharedCwSteps expected;
    bool changed;
  };
  // In order: frequency step in MHz, power step in dB, phase step in degrees. The power step
  // already sits at its minimum, so in the "below" case only the other two move.
  const SharedCwSteps start{1.0, 0.25, 10.0};
  const Case cases[] = {
      {"inside the limits", {{"frequency_step_mhz", 5.0}, {"power_step_db", 1.5}, {"phase_step_deg", 45.0}},
       {5.0, 1.5, 45.0}, true},
      {"below", {{"frequency_step_mhz", 0.0}, {"power_step_db", 0.0}, {"phase_step_deg", 0.0}},
       {0.000001, 0.25, 1.0}, true},
      {"above", {{"frequency_step_mhz", 1e6}, {"power_step_db", 99.0}, {"phase_step_deg", 720.0}},
       {2000.0, 20.0, 180.0}, true},
      {"not finite or not numbers", {{"frequency_step_mhz", NaN}, {"power_step_db", "1"}, {"phase_step_deg", INF}},
       start, false},
      {"the same within the tolerance", {{"frequency_step_mhz", 1.0 + 1e-13}}, start, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SharedCwSteps steps = start;
    // Only the frequency step's bounds are passed in. The limits of 0.25 to 20 dB and 1 to 180
    // degrees come from the codec itself.
    EXPECT_EQ(take_cw_section(steps, c.section, 0.000001, 2000.0), c.changed);
    EXPECT_EQ(cw_section_of(steps), cw_section_of(c.expected));
  }
  // The server's own rules must accept a section the codec writes, or the published steps would be
  // refused.
  EXPECT_NO_THROW(server::check_shared_updates(Json{{"cw", cw_section_of(start)}}));
}

}  // namespace
}  // namespace zyl::link
