// The sweep run without widgets: progress, the trigger monitor, bus triggers
// and the end of a sweep, on a fake scheduler and clock.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gui/sweep/sweep_run_state.hpp"
#include "sim/fake_clock.hpp"
#include "tests/gui/fake_scheduler.hpp"

namespace zyl::gui {
namespace {

// The page and the window as the run sees them; the unit's reads wait until
// the test answers them.
class FakeHost : public SweepRunHost {
 public:
  SweepSetup sweep;
  bool unit_sweeping = true;
  // While this is set the run holds back its finish_sweep call.
  bool busy = false;
  std::vector<std::string> statuses;
  std::vector<double> progress;
  std::vector<bool> rf;
  int clears = 0;
  int flashes = 0;
  int finishes = 0;
  // Each entry pairs the success callback with the failure callback, oldest first. Holding them
  // lets a test stop or restart the run while a read is still out.
  std::vector<std::pair<ActivityDone, std::function<void()>>> reads;

  // The points are 100, 110 and 120 MHz at 500 ms each, so one pass takes 1.5 s. The times and
  // fractions expected below rest on these numbers.
  FakeHost() {
    sweep.start_mhz = 100.0;
    sweep.stop_mhz = 120.0;
    sweep.step_mhz = 10.0;  // three points
    sweep.dwell_ms = 500.0;
  }

  SweepSetup setup() const override { return sweep; }
  std::string trigger() const override { return sweep.trigger; }
  bool sweeping() const override { return unit_sweeping; }
  bool tasks_busy() const override { return busy; }
  // Progress comes in whole pixels of this width, so with 100 a fraction such as 0.5333 is shown
  // as 0.53.
  double progress_width() const override { return 100.0; }
  void show_progress(double fraction) override { progress.push_back(fraction); }
  void show_progress_span(double, double) override {}
  void clear_progress() override { ++clears; }
  void show_rf_state(bool on) override { rf.push_back(on); }
  void set_status(const std::string& text) override { statuses.push_back(text); }
  void refresh() override {}
  void flash_trigger_accepted() override { ++flashes; }
  void read_sweep_activity(ActivityDone done, std::function<void()> failed) override {
    reads.emplace_back(std::move(done), std::move(failed));
  }
  void finish_sweep() override { ++finishes; }

  std::string status() const { return statuses.empty() ? "" : statuses.back(); }
};

// A run on its own fake clock, scheduler and host.
struct Rig {
  // The order of these members matters. The run is built from the other three, so they must be
  // constructed before it and outlive it. The structured bindings in the tests below also take the
  // members in this order.
  sim::FakeClock clock;
  FakeScheduler scheduler{clock};
  FakeHost host;
  SweepRun run{host, scheduler, clock};

  // The trigger goes into the host first because the run can ask the host for it. take_start then
  // hands over the pre-sweep frequency in hertz, and transition_done reports the unit's answer,
  // which starts the progress and, for a triggered sweep, the monitor.
  void start(const std::string& trigger, bool rejected = false) {
    host.sweep.trigger = trigger;
    run.take_start(2.0e9);
    run.transition_done(true, trigger, rejected);
  }
  // Answers the oldest read of the unit.
  void answer(std::optional<std::int64_t> index, std::optional<RFState> rf = std::nullopt) {
    // A failed ASSERT leaves just this helper, not the test that called it, so the checks after
    // the call still run.
    ASSERT_FALSE(host.reads.empty()) << "no read of the unit in flight";
    // The entry is taken out of the queue before its callback runs, because the callback may ask
    // for another read and so append to the same vector.
    auto read = std::move(host.reads.front());
    host.reads.erase(host.reads.begin());
    read.first(index, rf);
  }
  // The monitor's next poll goes out and the unit answers it.
  void poll_answers(std::optional<std::int64_t> index, std::optional<RFState> rf = std::nullopt) {
    // The monitor waits before it asks again; 75 ms is enough for the next read to go out. The
    // previous read must have been answered first, or the oldest entry would be that one.
    scheduler.advance(75);
    answer(index, rf);
  }
};

// Inheriting the rig lets test bodies use run, host and the helpers by bare name, with a fresh set
// for each test.
class SweepRunTest : public ::testing::Test, protected Rig {};

TEST(SweepRunTransitions, SetStatusProgressAndMonitor) {
  struct Case {
    bool start;
    std::string trigger;
    bool rejected;
    bool unit_sweeping;
    const char* status;
    ProgressMode mode;
    bool monitoring;
  };
  const Case cases[] = {
      {true, trigger_text(SweepTriggerMode::INTERNAL), false, true, "Sweep started", ProgressMode::timed, false},
      {true, trigger_text(SweepTriggerMode::EXTERNAL_FULL), false, true, "Sweep armed", ProgressMode::waiting, true},
      {true, trigger_text(SweepTriggerMode::BUS), false, true, "Sweep armed", ProgressMode::waiting, true},
      {true, trigger_text(SweepTriggerMode::INTERNAL), true, false, "Sweep rejected", ProgressMode::off, false},
      // The unit did not take the sweep after all.
      {true, trigger_text(SweepTriggerMode::INTERNAL), false, false, "Sweep started", ProgressMode::off, false},
      {true, trigger_text(SweepTriggerMode::BUS), false, false, "Sweep armed", ProgressMode::off, false},
      {false, trigger_text(SweepTriggerMode::BUS), false, false, "Sweep stopped", ProgressMode::off, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.trigger) + (c.start ? " start" : " stop") + (c.rejected ? " rejected" : ""));
    Rig rig;
    rig.host.sweep.trigger = c.trigger;
    // The status text follows the command and its rejection, while the progress mode and monitor
    // also need the unit to be sweeping. So an accepted start on an idle unit still reads "Sweep
    // started" or "Sweep armed" but shows no progress and polls nothing.
    rig.host.unit_sweeping = c.unit_sweeping;
    rig.run.transition_done(c.start, c.trigger, c.rejected);
    EXPECT_EQ(rig.host.status(), c.status);
    EXPECT_EQ(rig.run.progress_mode(), c.mode);
    EXPECT_EQ(rig.run.monitoring(), c.monitoring);
    rig.run.stop();
    // Frames and polls are timers on the scheduler, so an empty list shows that stopping left
    // nothing that could fire later.
    EXPECT_TRUE(rig.scheduler.timers.empty());
  }
}

TEST_F(SweepRunTest, TimedProgressFollowsTheDwellClockAndFinishesASingleSweepOnce) {
  start(trigger_text(SweepTriggerMode::INTERNAL));
  ASSERT_EQ(run.progress_mode(), ProgressMode::timed);
  EXPECT_EQ(host.progress.front(), 0.0);
  EXPECT_EQ(run.pre_sweep_frequency_hz(), 2.0e9);

  // 0.8 s of 1.5 s: the bar at 53 of 100 pixels, the second point swept.
  scheduler.advance(800);
  // 800 / 1500 is 0.5333, cut to 53 whole pixels. At 500 ms a point, 800 ms lies in the second
  // point, which is index 1 and 110 MHz.
  EXPECT_DOUBLE_EQ(host.progress.back(), 0.53);
  EXPECT_EQ(run.position().index, 1);
  EXPECT_EQ(run.position().frequency_hz, 110e6);
  EXPECT_EQ(host.finishes, 0);

  // This brings the clock to 1600 ms, past the 1500 ms of the sweep. The bar stays at full, the
  // position stays at the last index, 2, and the host is asked to finish.
  scheduler.advance(800);
  EXPECT_DOUBLE_EQ(host.progress.back(), 1.0);
  EXPECT_EQ(run.position().index, 2);
  EXPECT_EQ(host.finishes, 1);
  scheduler.advance(5000);
  EXPECT_EQ(host.finishes, 1) << "one finish per sweep";

  // finish_sweep is a request to the host. The run ends its progress and drops its timers when the
  // host reports back here with the final position.
  run.sweep_finished({2, 120e6});
  EXPECT_EQ(host.status(), "Sweep finished");
  EXPECT_EQ(run.progress_mode(), ProgressMode::off);
  EXPECT_TRUE(scheduler.timers.empty());
}

TEST_F(SweepRunTest, FinishWaitsForTheOperatorsTasksInsteadOfQueueing) {
  start(trigger_text(SweepTriggerMode::INTERNAL));
  host.busy = true;
  // The sweep is over after 1500 ms, so at 2000 ms the finish is already due and just the busy
  // flag holds it back. The run tries again on its own once the flag clears, within the next 100
  // ms.
  scheduler.advance(2000);
  EXPECT_EQ(host.finishes, 0);
  host.busy = false;
  scheduler.advance(100);
  EXPECT_EQ(host.finishes, 1);
}

TEST_F(SweepRunTest, InfiniteRepetitionsWrapTheBarAndNeverFinish) {
  host.sweep.repetitions = "Infinite";
  start(trigger_text(SweepTriggerMode::INTERNAL));
  scheduler.advance(1500 * 3 + 300);
  EXPECT_EQ(host.finishes, 0);
  // The clock stands at 4800 ms, three full passes plus 300 ms, and 300 / 1500 = 0.2. The
  // tolerance is a little over one pixel of the bar, since the last frame may fall just before
  // this moment.
  EXPECT_NEAR(host.progress.back(), 0.2, 0.011);
  EXPECT_EQ(run.progress_mode(), ProgressMode::timed);
}

TEST_F(SweepRunTest, ArmedStepSweepShowsTheUnitsIndexAndMutesAfterTheDwell) {
  start(trigger_text(SweepTriggerMode::EXTERNAL_STEP_DWELL));
  EXPECT_EQ(run.progress_mode(), ProgressMode::waiting);
  // The first read goes out at the start without any wait. Its index of 0 is the baseline against
  // which a later step is recognised.
  answer(0);
  EXPECT_EQ(run.progress_mode(), ProgressMode::waiting) << "no step yet";
  EXPECT_FALSE(run.external_trigger_seen());

  poll_answers(1);
  EXPECT_TRUE(run.external_trigger_seen());
  EXPECT_EQ(run.progress_mode(), ProgressMode::indexed);
  // One point of three is 0.3333, cut to 33 of 100 pixels.
  EXPECT_DOUBLE_EQ(host.progress.back(), 0.33);
  EXPECT_EQ(host.status(), "External step triggered");
  EXPECT_EQ(host.rf, std::vector<bool>{true});
  // The unit counts points done: index 1 is the first point.
  EXPECT_EQ(run.position(), (SweepPosition{0, 100e6}));

  // Reads sent in this time stay unanswered, so the muting comes from the run's own dwell timer
  // and not from anything the unit reports.
  scheduler.advance(500);
  EXPECT_EQ(host.status(), "External step muted");
  EXPECT_EQ(host.rf, (std::vector<bool>{true, false}));
}

TEST_F(SweepRunTest, StepSweepRunningOutFinishesAfterTheLastDwell) {
  start(trigger_text(SweepTriggerMode::EXTERNAL_STEP_DWELL));
  answer(0);
  poll_answers(1);
  poll_answers(2);
  // Index 3 of three points means the last one has been output, so the status changes at once. The
  // host's finish waits for that point's 500 ms dwell, which the 499 ms and 1 ms steps below pin
  // down exactly.
  poll_answers(3);
  EXPECT_EQ(host.status(), "Sweep finished");
  EXPECT_FALSE(run.monitoring()) << "no poll after the last point";
  scheduler.advance(499);
  EXPECT_EQ(host.finishes, 0);
  scheduler.advance(1);
  EXPECT_EQ(host.finishes, 1);
}

TEST_F(SweepRunTest, ExternalFullListRunsOnTheDwellClockFromTheFirstTrigger) {
  start(trigger_text(SweepTriggerMode::EXTERNAL_FULL));
  answer(0, RFState::OFF);
  EXPECT_FALSE(run.external_trigger_seen());
  // The index is 0 in both answers, so the change of RF from off to on is what reveals the
  // trigger. From then on the dwell clock drives the bar.
  poll_answers(0, RFState::ON);
  EXPECT_TRUE(run.external_trigger_seen());
  EXPECT_EQ(host.status(), "External trigger received");
  EXPECT_EQ(run.progress_mode(), ProgressMode::timed);
  // While it runs the unit's confirmed state keeps RF shown on.
  host.rf.clear();
  run.take_unit_state(true);
  EXPECT_EQ(host.rf, std::vector<bool>{true});
}

TEST(SweepRunEnds, StopFaultAndAnIdleUnitClearEverything) {
  struct Case {
    const char* name;
    std::function<void(SweepRun&, FakeHost&)> act;
    // A fault also forgets a bus trigger command still waiting for its answer. Stopping or finding
    // the unit idle leaves it pending.
    bool drops_pending_trigger;
  };
  const Case cases[] = {
      {"stop", [](SweepRun& r, FakeHost&) { r.stop(); }, false},
      {"fault", [](SweepRun& r, FakeHost&) { r.fault(); }, true},
      {"unit idle",
       [](SweepRun& r, FakeHost& h) {
         h.unit_sweeping = false;
         r.take_unit_state(false);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    auto& [clock, scheduler, host, run] = rig;
    rig.start(trigger_text(SweepTriggerMode::BUS));
    // The steps up to the act build the fullest state: a baseline of 0, a step to 1 that starts
    // the mute timer, another read in flight and a bus trigger pending. The asserts confirm it, so
    // the checks after the act can't pass merely because nothing was running.
    rig.answer(0);
    rig.poll_answers(1);
    scheduler.advance(75);  // a read in flight, the mute timer pending
    ASSERT_TRUE(run.external_trigger_seen());
    ASSERT_TRUE(run.begin_bus_trigger());
    ASSERT_EQ(host.reads.size(), 1u);

    c.act(run, host);
    EXPECT_EQ(run.progress_mode(), ProgressMode::off);
    EXPECT_FALSE(run.monitoring());
    EXPECT_FALSE(run.external_trigger_seen());
    EXPECT_TRUE(scheduler.timers.empty()) << "every timer cancelled";
    EXPECT_EQ(run.trigger_command_pending(), !c.drops_pending_trigger);

    // The read that was on its way comes back to a stopped run.
    auto statuses = host.statuses;
    // To a live monitor, index 2 after 1 would be another step with a new status and timers.
    // Comparing the whole status history shows that the late answer adds no message.
    rig.answer(2);
    EXPECT_EQ(host.statuses, statuses);
    EXPECT_TRUE(scheduler.timers.empty());
    EXPECT_EQ(run.progress_mode(), ProgressMode::off);
  }
}

TEST_F(SweepRunTest, AReadFromBeforeARestartIsIgnored) {
  start(trigger_text(SweepTriggerMode::EXTERNAL_STEP_INF));
  ASSERT_EQ(host.reads.size(), 1u);
  run.stop();
  start(trigger_text(SweepTriggerMode::EXTERNAL_STEP_INF));
  // Stopping doesn't withdraw a read already sent, so both are queued and the next answer goes to
  // the one from the stopped run.
  ASSERT_EQ(host.reads.size(), 2u);

  answer(4);  // the old monitor's read
  EXPECT_FALSE(run.external_trigger_seen());
  EXPECT_EQ(run.progress_mode(), ProgressMode::waiting);
  EXPECT_TRUE(run.monitoring()) << "the new read is still out";
  EXPECT_EQ(run.position(), SweepPosition{});

  // The new monitor needs its own baseline; the 4 from the old read must not serve as one, or the
  // step to 1 would be misjudged.
  answer(0);
  poll_answers(1);
  EXPECT_TRUE(run.external_trigger_seen());
}

TEST_F(SweepRunTest, ARestartLeavesOneChainOfFrames) {
  start(trigger_text(SweepTriggerMode::INTERNAL));
  scheduler.advance(200);
  start(trigger_text(SweepTriggerMode::INTERNAL));
  // The second start comes without a stop in between and must replace the pending frame. Two
  // chains would draw the bar twice and could each ask for a finish.
  EXPECT_EQ(scheduler.timers.size(), 1u);
  run.stop();
  start(trigger_text(SweepTriggerMode::EXTERNAL_FULL));
  EXPECT_EQ(scheduler.timers.size(), 1u) << "only the waiting bar's frame; the read is in flight";
  // A frame of the first run would have finished it by now.
  scheduler.advance(3000);
  EXPECT_EQ(host.finishes, 0);
}

// For a step sweep a higher index proves that the unit took the trigger; 0 or no index leaves the
// bar waiting and lets the operator try again. A full-list sweep counts as accepted even at index
// 0 and moves to the dwell clock.
TEST(SweepRunBusTriggers, ByTheUnitsAnswer) {
  struct Case {
    std::string trigger;
    std::optional<std::int64_t> index;
    const char* status;
    int flashes;
    ProgressMode mode;
    bool still_available;
  };
  const Case cases[] = {
      {trigger_text(SweepTriggerMode::BUS), 1, "Trigger accepted \u2014 point 1 of 3", 1, ProgressMode::indexed, true},
      {trigger_text(SweepTriggerMode::BUS_INF), 2, "Trigger accepted \u2014 point 2 of 3", 1, ProgressMode::indexed, true},
      {trigger_text(SweepTriggerMode::BUS), 0, "Trigger sent \u2014 index unchanged", 0, ProgressMode::waiting, true},
      {trigger_text(SweepTriggerMode::BUS), std::nullopt, "Trigger sent \u2014 index unchanged", 0, ProgressMode::waiting, true},
      // One trigger runs the whole list; there is no second.
      {trigger_text(SweepTriggerMode::BUS_FULL), 0, "Trigger accepted \u2014 full list started", 1, ProgressMode::timed, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.trigger) + " index " + (c.index ? std::to_string(*c.index) : "none"));
    Rig rig;
    auto& [clock, scheduler, host, run] = rig;
    rig.start(c.trigger);
    ASSERT_TRUE(run.bus_trigger_available());
    ASSERT_TRUE(run.begin_bus_trigger());
    EXPECT_FALSE(run.begin_bus_trigger()) << "one trigger at a time";
    // The answer is handled in two calls: this one clears the pending command and returns the
    // index known before it, which take_bus_trigger then compares with the new one. The value must
    // therefore be kept between the calls.
    auto previous = run.bus_trigger_answered(c.index);
    EXPECT_FALSE(run.trigger_command_pending());
    run.take_bus_trigger(c.trigger, previous, c.index);
    EXPECT_EQ(host.status(), c.status);
    EXPECT_EQ(host.flashes, c.flashes);
    EXPECT_EQ(run.progress_mode(), c.mode);
    EXPECT_EQ(run.bus_trigger_available(), c.still_available);
    run.stop();
  }
}

TEST_F(SweepRunTest, NoBusTriggerWithoutABusSweep) {
  start(trigger_text(SweepTriggerMode::EXTERNAL_STEP_DWELL));
  EXPECT_FALSE(run.begin_bus_trigger());
  // The first refusal was for the kind of trigger. Now the trigger is a bus one but the unit isn't
  // sweeping, so the second refusal rests on that alone. A refused attempt leaves no command
  // pending.
  host.sweep.trigger = trigger_text(SweepTriggerMode::BUS);
  host.unit_sweeping = false;
  EXPECT_FALSE(run.begin_bus_trigger());
  EXPECT_FALSE(run.trigger_command_pending());
}

}  // namespace
}  // namespace zyl::gui
