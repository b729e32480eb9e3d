// The sweep run's hardware side: start, arm, stop and finish as hardware
// tasks, the trigger monitor's reads and bus triggers. SweepRun decides; this
// file turns its requests into tasks and its outputs into the window's.

#include "gui/dialogs/dialogs.hpp"
#include "gui/shell/gui_log.hpp"
#include "gui/shell/command_feedback.hpp"
#include "gui/shell/event_loop.hpp"
#include "gui/shell/output_bar.hpp"
#include "gui/shell/task_runner.hpp"
#include "gui/shell/window_context.hpp"
#include "gui/sweep/sweep_area.hpp"
#include "gui/sweep/sweep_run_state.hpp"
#include "instrument/quantities.hpp"

namespace zyl::gui {

namespace {

// Everything a stop or finish needs, taken on the event loop when pressed.
struct StopInputs {
  // Copied by value, so the hardware task works from the page as it stood at the press, whatever
  // the operator changes while the task runs.
  SweepSetup setup;
  SweepPosition position;
  bool trigger_seen = false;
  // Empty when no start has recorded a frequency; cw_mhz travels along so that
  // sweep_end_frequency_hz has both to work from.
  std::optional<double> pre_sweep_hz;
  double cw_mhz = 0.0;
};

// Reads where the sweep is, works out where CW goes and ends the sweep there.
SweepPosition end_sweep(UnitController& unit, const StopInputs& in) {
  // Starts from the position the run had tracked, and the read below refines it. If the read
  // throws a ZYLError, this copy goes on to the end frequency and back to the caller unchanged.
  SweepPosition position = in.position;
  try {
    auto [index, rf] = unit.read_sweep_activity();
    (void)rf;
    // The last argument tells record_sweep_index whether the trigger steps one point at a time.
    // The run's own calls in sweep_run_state.cpp make the same distinction, so the index must be
    // recorded here by the same rule.
    record_sweep_index(position, in.setup, index, is_single_step_trigger(in.setup.trigger));
  } catch (const instrument::ZYLError&) {
    // The estimate stands.
    log_failure("Reading where the sweep stopped", std::current_exception(), spdlog::level::info);
  }
  // Worked out before the sweep is stopped, because both branches below need it. A ZYLError from
  // here on is not caught in this function: toggle_sweep turns it into a held error, while the
  // finish task lets it out to the task runner.
  double end_hz = sweep_end_frequency_hz(in.setup, position, in.trigger_seen, in.pre_sweep_hz, in.cw_mhz);
  if (in.setup.rf_off_at_end) {
    // The sweep is stopped first and the CW frequency set after it. The other branch hands the
    // frequency over in the stop call itself, because RF stays on across the change there.
    unit.stop_sweep();
    unit.set_frequency_hz(end_hz);
  } else {
    unit.stop_sweep_keep_rf_on(end_hz);
  }
  return position;
}

// Reads the run through the area's accessors, so it must be called on the event loop and after
// make_run.
StopInputs stop_inputs(const SweepArea& area, double cw_mhz) {
  return {area.setup(), area.position(), area.external_trigger_seen(), area.pre_sweep_frequency_hz(), cw_mhz};
}

}  // namespace

// Crosses from the task to its callback inside a std::any, so it has to stay copyable.
struct SweepArea::RunResult {
  DeviceState state;
  // Set when the body caught a ZYLError. The task then still returns normally, which lets the
  // callback apply the unit's state and report the rejection together.
  std::optional<std::string> held_error;
  SweepPosition position;
  std::optional<double> pre_sweep_hz;
};

// The run's view of the page and the window.
class SweepArea::RunHost final : public SweepRunHost {
 public:
  // Keeps a reference to the area, which owns this host through run_host_ and so outlives it.
  explicit RunHost(SweepArea& area) : area_(area) {}

  SweepSetup setup() const override { return area_.setup(); }
  std::string trigger() const override { return area_.sweep_trigger.get(); }
  // The confirmed state and not the pressed button: the run calls the unit sweeping when an
  // applied state says so.
  bool sweeping() const override { return area_.window_.confirmed().sweeping.get(); }
  bool tasks_busy() const override { return area_.window_.tasks().busy(); }
  double progress_width() const override { return area_.output_.progress_width(); }
  void show_progress(double fraction) override { area_.output_.show_progress(fraction); }
  void show_progress_span(double left, double right) override { area_.output_.show_progress_span(left, right); }
  void clear_progress() override { area_.output_.clear_progress(); }
  void show_rf_state(bool on) override { area_.window_.show_rf_state(on); }
  void set_status(const std::string& text) override { area_.window_.set_status(text); }
  void refresh() override { area_.window_.refresh(); }
  void flash_trigger_accepted() override { area_.flash_trigger_accepted(); }
  void read_sweep_activity(ActivityDone done, std::function<void()> failed) override;
  void finish_sweep() override { area_.finish_single_sweep(); }

 private:
  SweepArea& area_;
};

void SweepArea::RunHost::read_sweep_activity(ActivityDone done, std::function<void()> failed) {
  auto& w = area_.window_;
  auto unit = w.unit();
  TaskOptions options;
  // The monitor repeats this read every 75 ms while it waits, so it is marked as no user action,
  // with the debounce and the runner's error display off.
  options.show_error = false;
  options.debounce = false;
  options.user_action = false;
  w.tasks().run(
      "monitor external trigger",
      [unit]() -> std::any {
        auto activity = unit->read_sweep_activity();
        return activity;
      },
      [done = std::move(done)](const std::any& any) {
        // any_cast needs exactly the type the body stored. If the return type of
        // read_sweep_activity changes, change it here too, or the cast throws at run time without
        // a compile error.
        auto activity = std::any_cast<std::pair<std::optional<std::int64_t>, std::optional<RFState>>>(any);
        done(activity.first, activity.second);
      },
      [&w, failed = std::move(failed)](std::exception_ptr error) {
        // The run hears of the failure first, so its poll no longer counts as in flight by the
        // time the fault is marked.
        failed();
        w.mark_hardware_fault(error, false, "monitor external trigger");
      },
      options);
}

void SweepArea::make_run() {
  // The run takes references to the host and the scheduler, so both must exist before it and must
  // not be replaced while it lives.
  run_host_ = std::make_unique<RunHost>(*this);
  scheduler_ = std::make_unique<LoopScheduler>(window_.loop());
  run_ = std::make_unique<SweepRun>(*run_host_, *scheduler_, window_.loop().clock());
}

// --- start and stop --------------------------------------------------------------

void SweepArea::toggle_sweep() {
  auto& w = window_;
  // A second press while a start or stop is under way does nothing. Both callbacks below clear the
  // flag, otherwise the button would stay dead.
  if (w.state().sweep_transition_pending) return;
  bool start = !w.confirmed().sweeping.get();
  if (!start) clear_trigger_feedback();

  StopInputs in = stop_inputs(*this, w.confirmed().frequency_mhz.get());
  // The pre-sweep frequency: what the unit last confirmed.
  std::optional<double> confirmed_hz;
  // The last confirmed state may be missing, or may lack a frequency. In either case the confirmed
  // CW value is used, converted from MHz, so 1000 MHz becomes 1000000000 Hz.
  if (w.confirmed().last()) confirmed_hz = w.confirmed().last()->frequency_hz;
  double pre_sweep_hz = confirmed_hz.value_or(instrument::mhz_to_hz(in.cw_mhz));

  w.set_sweep_transition_pending(true);
  w.refresh();
  auto unit = w.unit();
  std::string trigger = in.setup.trigger;
  // Everything is captured by value because the body runs as a hardware task and must not read the
  // page or the run.
  auto body = [unit, start, in, pre_sweep_hz]() -> std::any {
    RunResult result;
    try {
      if (start) {
        result.pre_sweep_hz = pre_sweep_hz;
        // A start begins with a stop, so the new setup never goes to a unit that may still be
        // sweeping or have RF on. Both confirmations are required: sweep off with RF unconfirmed
        // still throws, and the catch below makes it a rejected start.
        auto shutdown = unit->stop_sweep();
        if (!(shutdown.confirmed_sweep_off && shutdown.confirmed_rf_off)) {
          throw instrument::ZYLError("Unable to confirm RF OFF and sweep OFF before configuring sweep");
        }
        const SweepSetup& s = in.setup;
        double dwell = s.dwell_ms;
        // The setup holds MHz and the unit takes Hz, so each frequency is converted here. Both
        // kinds of sweep are configured first and started second, with the same trigger passed to
        // both calls.
        if (s.list()) {
          unit->configure_list_sweep(instrument::mhz_to_hz(s.list_mhz), dwell, "UP", s.continuous(), s.rf_off_at_end,
                                     s.trigger);
          unit->start_list_sweep(true, s.trigger);
        } else {
          unit->configure_frequency_sweep(instrument::mhz_to_hz(s.start_mhz), instrument::mhz_to_hz(s.stop_mhz),
                                          instrument::mhz_to_hz(s.step_mhz), dwell, s.continuous(), s.rf_off_at_end,
                                          s.trigger);
          unit->start_frequency_sweep(true, s.trigger);
        }
      } else {
        result.pre_sweep_hz = in.pre_sweep_hz;
        result.position = end_sweep(*unit, in);
      }
    } catch (const instrument::ZYLError& error) {
      result.held_error = error.what();
      // Runs for a failed stop as well as a failed start, since a failure halfway may leave the
      // unit partly configured or still sweeping.
      unit->attempt_safe_shutdown();
    }
    // Read last, after any shutdown above, so the window gets the state that follows it.
    result.state = last_confirmed_hardware_state(*unit);
    return result;
  };
  w.tasks().run(
      start ? "start sweep" : "stop sweep", body,
      [this, start, trigger](const std::any& result) {
        sweep_transition_done(start, trigger, std::any_cast<const RunResult&>(result));
      },
      [this, start](std::exception_ptr error) {
        // Reached when something escapes the body: an exception other than ZYLError, or one thrown
        // by the shutdown or the state read. The run's transition_done is not called on this path.
        window_.set_sweep_transition_pending(false);
        window_.mark_hardware_fault(error, true, start ? "start sweep" : "stop sweep");
      });
}

void SweepArea::sweep_transition_done(bool start, const std::string& trigger, const RunResult& result) {
  auto& w = window_;
  w.set_sweep_transition_pending(false);
  if (start) {
    // The run takes its frequency or position before the state is applied, so whatever reads the
    // run during that step finds the new values.
    run_->take_start(result.pre_sweep_hz);
  } else {
    run_->take_stop(result.position);
  }
  w.apply_device_state(result.state);
  // Must follow apply_device_state, because the run asks the host whether the unit sweeps and
  // picks progress and monitor from the answer.
  run_->transition_done(start, trigger, result.held_error.has_value());
  // A stop the unit could not confirm stopped nothing that can be shown.
  if (w.confirmed().rf_unknown()) w.set_status("RF STATE UNKNOWN");
  if (result.held_error) w.dialogs().show_message("Sweep rejected", QString::fromStdString(*result.held_error));
  w.refresh();
}

// Called by the run through RunHost::finish_sweep, once it has found the unit sweeping and no task
// busy.
void SweepArea::finish_single_sweep() {
  auto& w = window_;
  StopInputs in = stop_inputs(*this, w.confirmed().frequency_mhz.get());
  auto unit = w.unit();
  TaskOptions options;
  options.debounce = false;
  // Not the operator's press: the finish takes over no button's feedback.
  w.feedback().set_pending(nullptr);
  w.tasks().run(
      "finish sweep",
      [unit, in]() -> std::any {
        RunResult result;
        result.position = end_sweep(*unit, in);
        result.state = last_confirmed_hardware_state(*unit);
        return result;
      },
      [this](const std::any& any) {
        const auto& result = std::any_cast<const RunResult&>(any);
        // The final position is stored and progress ended before the state is applied.
        run_->sweep_finished(result.position);
        window_.apply_device_state(result.state);
      },
      {}, options);
}

// --- taking in the unit's state ------------------------------------------------------

void SweepArea::take_device_state(const DeviceState& state) { run_->take_unit_state(state.sweep_state == SweepState::ON); }

void SweepArea::hardware_fault() {
  // The trigger feedback belongs to the page, so it is cleared here; the run drops its own timers
  // and pending trigger in fault().
  clear_trigger_feedback();
  run_->fault();
}

void SweepArea::link_lost() { hardware_fault(); }

// --- the run as the page and tests read it -------------------------------------------

bool SweepArea::trigger_command_pending() const { return run_->trigger_command_pending(); }
// These accessors read through run_, so none of them may be called before make_run.
bool SweepArea::external_trigger_seen() const { return run_->external_trigger_seen(); }
const SweepPosition& SweepArea::position() const { return run_->position(); }
std::optional<double> SweepArea::pre_sweep_frequency_hz() const { return run_->pre_sweep_frequency_hz(); }
ProgressMode SweepArea::progress_mode() const { return run_->progress_mode(); }
bool SweepArea::monitoring() const { return run_->monitoring(); }
bool SweepArea::bus_trigger_available() const { return run_->bus_trigger_available(); }

// --- bus triggers -------------------------------------------------------------------

void SweepArea::send_bus_trigger() {
  auto& w = window_;
  // Taken at the press, so the answer is judged by the trigger that was set when the command went
  // out.
  const std::string trigger = sweep_trigger.get();
  // From here the trigger is pending and further presses are refused. The answer clears it through
  // bus_trigger_answered, a failure through clear_bus_trigger_pending.
  if (!run_->begin_bus_trigger()) return;
  // The trigger control greys by its own rule; no busy look of a button.
  w.feedback().set_pending(nullptr);
  w.refresh();
  auto unit = w.unit();
  TaskOptions options;
  options.debounce = false;
  w.tasks().run(
      "send bus trigger", [unit]() -> std::any { return unit->send_bus_trigger(); },
      [this, trigger](const std::any& any) {
        const auto& state = std::any_cast<const DeviceState&>(any);
        // Swaps the new index in and keeps the old one for the comparison below. With 3 known and
        // 4 answered, previous is 3 and the run now holds 4, so the next poll that reads 4 does
        // not count as another trigger.
        auto previous = run_->bus_trigger_answered(state.sweep_index);
        window_.apply_device_state(state);
        // Comes after the state is applied so that the run's RF display and status text are the
        // last ones written.
        run_->take_bus_trigger(trigger, previous, state.sweep_index);
      },
      [this](std::exception_ptr error) {
        run_->clear_bus_trigger_pending();
        window_.mark_hardware_fault(error, true, "send bus trigger");
      },
      options);
}

}  // namespace zyl::gui
