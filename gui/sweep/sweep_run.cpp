// The sweep run: start, arm, stop and finish, progress on the output bar,
// the trigger monitor and bus triggers.
#include <algorithm>
#include <cmath>

#include "gui/dialogs/dialogs.hpp"
#include "gui/shell/gui_log.hpp"
#include "gui/shell/command_feedback.hpp"
#include "gui/shell/event_loop.hpp"
#include "gui/shell/output_bar.hpp"
#include "gui/shell/task_runner.hpp"
#include "gui/shell/window_context.hpp"
#include "gui/sweep/sweep_area.hpp"
#include "instrument/quantities.hpp"

namespace zyl::gui {

namespace {

constexpr int POLL_MS = 75;
constexpr int WAITING_FRAME_MS = 45;
constexpr int TIMED_FRAME_MS = 100;
constexpr int FINISH_RETRY_MS = 100;

// Everything a stop or finish needs, taken on the event loop when pressed.
struct StopInputs {
  SweepSetup setup;
  SweepPosition position;
  bool trigger_seen = false;
  std::optional<double> pre_sweep_hz;
  double cw_mhz = 0.0;
};

// Reads where the sweep is, works out where CW goes and ends the sweep there.
SweepPosition end_sweep(UnitController& unit, const StopInputs& in) {
  SweepPosition position = in.position;
  try {
    auto [index, rf] = unit.read_sweep_activity();
    (void)rf;
    record_sweep_index(position, in.setup, index, is_single_step_trigger(in.setup.trigger));
  } catch (const instrument::ZYLError&) {
    // The estimate stands.
    log_failure("Reading where the sweep stopped", std::current_exception(), spdlog::level::info);
  }
  double end_hz = sweep_end_frequency_hz(in.setup, position, in.trigger_seen, in.pre_sweep_hz, in.cw_mhz);
  if (in.setup.rf_off_at_end) {
    unit.stop_sweep();
    unit.set_frequency_hz(end_hz);
  } else {
    unit.stop_sweep_keep_rf_on(end_hz);
  }
  return position;
}

}  // namespace

struct SweepArea::RunResult {
  DeviceState state;
  std::optional<std::string> held_error;
  SweepPosition position;
  std::optional<double> pre_sweep_hz;
};

// --- start and stop --------------------------------------------------------------

void SweepArea::toggle_sweep() {
  auto& w = window_;
  if (w.state().sweep_transition_pending) return;
  bool start = !w.confirmed().sweeping.get();
  if (!start) clear_trigger_feedback();

  StopInputs in;
  in.setup = setup();
  in.position = position_;
  in.trigger_seen = external_trigger_seen_;
  in.pre_sweep_hz = original_frequency_hz_;
  in.cw_mhz = w.confirmed().frequency_mhz.get();
  // The pre-sweep frequency: what the unit last confirmed.
  std::optional<double> confirmed_hz;
  if (w.confirmed().last()) confirmed_hz = w.confirmed().last()->frequency_hz;
  double pre_sweep_hz = confirmed_hz.value_or(instrument::mhz_to_hz(in.cw_mhz));

  w.set_sweep_transition_pending(true);
  w.refresh();
  auto unit = w.unit();
  std::string trigger = in.setup.trigger;
  auto body = [unit, start, in, pre_sweep_hz]() -> std::any {
    RunResult result;
    try {
      if (start) {
        result.pre_sweep_hz = pre_sweep_hz;
        auto shutdown = unit->stop_sweep();
        if (!(shutdown.confirmed_sweep_off && shutdown.confirmed_rf_off)) {
          throw instrument::ZYLError("Unable to confirm RF OFF and sweep OFF before configuring sweep");
        }
        const SweepSetup& s = in.setup;
        double dwell = s.dwell_ms;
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
      unit->attempt_safe_shutdown();
    }
    result.state = last_confirmed_hardware_state(*unit);
    return result;
  };
  w.tasks().run(
      start ? "start sweep" : "stop sweep", body,
      [this, start, trigger](const std::any& result) {
        sweep_transition_done(start, trigger, std::any_cast<const RunResult&>(result));
      },
      [this, start](std::exception_ptr error) {
        window_.set_sweep_transition_pending(false);
        window_.mark_hardware_fault(error, true, start ? "start sweep" : "stop sweep");
      });
}

void SweepArea::sweep_transition_done(bool start, const std::string& trigger, const RunResult& result) {
  auto& w = window_;
  w.set_sweep_transition_pending(false);
  if (start) {
    position_ = {};
    original_frequency_hz_ = result.pre_sweep_hz;
  } else {
    position_ = result.position;
  }
  std::string status = start ? (is_monitored_trigger(trigger) ? "Sweep armed" : "Sweep started") : "Sweep stopped";
  w.apply_device_state(result.state);
  bool sweeping = w.confirmed().sweeping.get();
  if (result.held_error) {
    w.set_status("Sweep rejected");
    stop_external_trigger_monitor();
    stop_sweep_progress(true);
    w.dialogs().show_message("Sweep rejected", QString::fromStdString(*result.held_error));
  } else if (start && sweeping && trigger == TRIGGER_INTERNAL) {
    w.set_status(status);
    start_sweep_progress();
  } else if (start && sweeping && is_monitored_trigger(trigger)) {
    w.set_status("Sweep armed");
    start_waiting_trigger_progress();
    start_external_trigger_monitor();
  } else {
    w.set_status(status);
    stop_external_trigger_monitor();
    stop_sweep_progress(true);
  }
  w.refresh();
}

void SweepArea::finish_single_sweep_async() {
  auto& w = window_;
  if (!w.confirmed().sweeping.get()) return;
  if (w.tasks().busy()) {
    cancel_timer(progress_timer_);
    progress_timer_ = w.loop().after(FINISH_RETRY_MS, [this] {
      progress_timer_ = 0;
      finish_single_sweep_async();
    });
    return;
  }
  StopInputs in;
  in.setup = setup();
  in.position = position_;
  in.trigger_seen = external_trigger_seen_;
  in.pre_sweep_hz = original_frequency_hz_;
  in.cw_mhz = w.confirmed().frequency_mhz.get();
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
        position_ = result.position;
        window_.set_status("Sweep finished");
        stop_external_trigger_monitor();
        stop_sweep_progress(true);
        window_.apply_device_state(result.state);
      },
      {}, options);
}

// --- taking in the unit's state ------------------------------------------------------

void SweepArea::take_device_state(const DeviceState& state) {
  bool sweeping = state.sweep_state == SweepState::ON;
  const std::string& trigger = sweep_trigger.get();
  if (sweeping && external_trigger_seen_ &&
      (is_full_list_trigger(trigger) || is_infinite_hold_step_trigger(trigger))) {
    window_.show_rf_state(true);
  }
  if (!sweeping) {
    stop_external_trigger_monitor();
    stop_sweep_progress(true);
  }
}

void SweepArea::hardware_fault() {
  clear_trigger_feedback();
  stop_external_trigger_monitor();
  stop_sweep_progress(true);
}

void SweepArea::link_lost() { hardware_fault(); }

// --- progress ------------------------------------------------------------------------

void SweepArea::start_sweep_progress() {
  stop_sweep_progress(true);
  progress_mode_ = "timed";
  progress_duration_ = estimated_sweep_duration_seconds(setup());
  progress_start_ = window_.loop().now();
  progress_infinite_ = sweep_repetitions.get() == "Infinite";
  output_.show_progress(0.0);
  update_sweep_progress();
}

void SweepArea::start_waiting_trigger_progress() {
  stop_sweep_progress(true);
  progress_mode_ = "waiting";
  progress_index_.reset();
  progress_start_ = window_.loop().now();
  output_.show_progress_span(0.0, 0.0);
  update_sweep_progress();
}

void SweepArea::show_step_sweep_index(std::optional<std::int64_t> index) {
  if (!index) return;
  progress_index_ = std::clamp<std::int64_t>(*index, 0, sweep_point_count(setup()));
  cancel_timer(progress_timer_);
  progress_mode_ = "indexed";
  update_sweep_progress();
}

void SweepArea::update_sweep_progress() {
  progress_timer_ = 0;
  if (!window_.confirmed().sweeping.get()) {
    stop_sweep_progress(true);
    return;
  }
  double elapsed = window_.loop().now() - progress_start_;
  double width = output_.progress_width();
  SweepSetup s = setup();
  if (progress_mode_ == "waiting") {
    double block = std::max(42.0, std::floor(width * 0.24));
    double left = std::floor(std::fmod(elapsed * 240.0, width + block)) - block;
    double right = left + block;
    if (right <= 0.0 || left >= width) {
      output_.show_progress_span(0.0, 0.0);
    } else {
      output_.show_progress_span(std::max(0.0, left) / width, std::min(width, right) / width);
    }
    progress_timer_ = window_.loop().after(WAITING_FRAME_MS, [this] { update_sweep_progress(); });
  } else if (progress_mode_ == "indexed") {
    auto count = std::max<std::int64_t>(1, sweep_point_count(s));
    double fraction = static_cast<double>(std::clamp<std::int64_t>(progress_index_.value_or(0), 0, count)) /
                      static_cast<double>(count);
    output_.show_progress(std::floor(fraction * width) / width);
  } else if (progress_mode_ == "timed") {
    double duration = std::max(0.001, progress_duration_);
    double within = progress_infinite_ ? std::fmod(elapsed, duration) : elapsed;
    double fraction = progress_infinite_ ? within / duration : std::min(1.0, elapsed / duration);
    auto count = sweep_point_count(s);
    auto point = static_cast<std::int64_t>(std::floor(within / std::max(0.001, s.dwell_ms / 1000.0)));
    record_sweep_index(position_, s, std::clamp<std::int64_t>(point, 0, count - 1), false);
    output_.show_progress(std::floor(fraction * width) / width);
    if (!progress_infinite_ && fraction >= 1.0) {
      finish_single_sweep_async();
      return;
    }
    progress_timer_ = window_.loop().after(TIMED_FRAME_MS, [this] { update_sweep_progress(); });
  }
}

void SweepArea::stop_sweep_progress(bool clear) {
  cancel_timer(progress_timer_);
  if (clear) {
    progress_mode_ = "off";
    progress_index_.reset();
    output_.clear_progress();
  }
}

// --- trigger monitor ------------------------------------------------------------------

bool SweepArea::bus_trigger_available() const {
  const std::string& trigger = sweep_trigger.get();
  return window_.confirmed().sweeping.get() && is_bus_trigger(trigger) &&
         !(trigger == TRIGGER_BUS_FULL && external_trigger_seen_);
}

void SweepArea::start_external_trigger_monitor() {
  stop_external_trigger_monitor();
  external_trigger_seen_ = false;
  last_index_ = 0;
  poll_external_trigger();
}

void SweepArea::stop_external_trigger_monitor() {
  ++monitor_generation_;
  poll_in_flight_ = false;
  cancel_timer(monitor_timer_);
  cancel_timer(mute_timer_);
  cancel_timer(step_finish_timer_);
  external_trigger_seen_ = false;
  last_index_.reset();
}

void SweepArea::poll_external_trigger() {
  auto& w = window_;
  monitor_timer_ = 0;
  if (!w.confirmed().sweeping.get() || !is_monitored_trigger(sweep_trigger.get())) {
    stop_external_trigger_monitor();
    return;
  }
  // The monitor never queues: user tasks keep priority.
  if (w.tasks().busy()) {
    monitor_timer_ = w.loop().after(POLL_MS, [this] { poll_external_trigger(); });
    return;
  }
  int generation = monitor_generation_;
  poll_in_flight_ = true;
  auto unit = w.unit();
  TaskOptions options;
  options.show_error = false;
  options.debounce = false;
  options.user_action = false;
  w.tasks().run(
      "monitor external trigger",
      [unit]() -> std::any {
        auto activity = unit->read_sweep_activity();
        return activity;
      },
      [this, generation](const std::any& any) {
        if (generation != monitor_generation_) return;
        poll_in_flight_ = false;
        auto activity = std::any_cast<std::pair<std::optional<std::int64_t>, std::optional<RFState>>>(any);
        poll_done(activity.first, activity.second);
      },
      [this, generation](std::exception_ptr error) {
        if (generation == monitor_generation_) poll_in_flight_ = false;
        window_.mark_hardware_fault(error, false, "monitor external trigger");
      },
      options);
}

void SweepArea::poll_done(std::optional<std::int64_t> index, std::optional<RFState> rf) {
  auto& w = window_;
  SweepSetup s = setup();
  if (!w.confirmed().sweeping.get() || !is_monitored_trigger(s.trigger)) {
    stop_external_trigger_monitor();
    return;
  }
  auto previous = last_index_;
  bool complete = step_sweep_complete(s, previous, index);
  bool wrapped = complete && previous && index && *index < *previous;
  bool single_step = is_single_step_trigger(s.trigger);
  bool triggered = false;
  if (index) {
    if (!last_index_) {
      last_index_ = index;
    } else if (*last_index_ != *index) {
      last_index_ = index;
      triggered = true;
    }
    if (!wrapped) record_sweep_index(position_, s, index, single_step);
  }
  if (is_full_list_trigger(s.trigger) && rf == RFState::ON) triggered = true;
  if (triggered) {
    if (single_step && !wrapped) show_step_sweep_index(index);
    mark_external_triggered();
  }
  if (complete) {
    w.set_status("Sweep finished");
    schedule_step_sweep_finish();
    return;
  }
  monitor_timer_ = w.loop().after(POLL_MS, [this] { poll_external_trigger(); });
}

void SweepArea::schedule_step_sweep_finish() {
  if (step_finish_timer_) return;
  const std::string& trigger = sweep_trigger.get();
  int delay = is_dwell_step_trigger(trigger) ? std::max(1, static_cast<int>(sweep_dwell.get())) : 1;
  step_finish_timer_ = window_.loop().after(delay, [this] {
    step_finish_timer_ = 0;
    stop_external_trigger_monitor();
    finish_single_sweep_async();
  });
}

void SweepArea::mark_external_triggered() {
  auto& w = window_;
  const std::string& trigger = sweep_trigger.get();
  if (is_full_list_trigger(trigger)) {
    // The whole list runs from the first trigger on the dwell clock.
    if (external_trigger_seen_) return;
    external_trigger_seen_ = true;
    w.show_rf_state(true);
    w.set_status(trigger == TRIGGER_BUS_FULL ? "Manual trigger received" : "External trigger received");
    w.refresh();
    start_sweep_progress();
    return;
  }
  external_trigger_seen_ = true;
  w.show_rf_state(true);
  w.set_status("External step triggered");
  w.refresh();
  if (is_dwell_step_trigger(trigger)) {
    cancel_timer(mute_timer_);
    mute_timer_ = w.loop().after(std::max(1, static_cast<int>(sweep_dwell.get())), [this] {
      mute_timer_ = 0;
      mark_external_dwell_muted();
    });
  }
}

void SweepArea::mark_external_dwell_muted() {
  auto& w = window_;
  if (!w.confirmed().sweeping.get() || !is_dwell_step_trigger(sweep_trigger.get())) return;
  w.show_rf_state(false);
  w.set_status("External step muted");
  w.refresh();
}

// --- bus triggers -------------------------------------------------------------------

void SweepArea::send_bus_trigger() {
  auto& w = window_;
  const std::string trigger = sweep_trigger.get();
  if (!w.confirmed().sweeping.get() || !is_bus_trigger(trigger) || !bus_trigger_available() ||
      trigger_command_pending_) {
    return;
  }
  trigger_command_pending_ = true;
  // The trigger control greys by its own rule; no busy look of a button.
  w.feedback().set_pending(nullptr);
  w.refresh();
  auto unit = w.unit();
  TaskOptions options;
  options.debounce = false;
  w.tasks().run(
      "send bus trigger", [unit]() -> std::any { return unit->send_bus_trigger(); },
      [this, trigger](const std::any& any) {
        auto& w = window_;
        trigger_command_pending_ = false;
        const auto& state = std::any_cast<const DeviceState&>(any);
        SweepSetup s = setup();
        auto previous = last_index_;
        std::optional<std::int64_t> current = state.sweep_index;
        bool accepted = current && current != previous;
        bool complete = step_sweep_complete(s, previous, current);
        bool wrapped = complete && previous && current && *current < *previous;
        if (current) last_index_ = current;
        w.apply_device_state(state);
        if (trigger == TRIGGER_BUS_FULL) {
          if (current) record_sweep_index(position_, s, current, false);
          mark_external_triggered();
          flash_trigger_accepted();
          w.set_status("Trigger accepted \u2014 full list started");
          return;
        }
        if (accepted) {
          if (!wrapped) {
            record_sweep_index(position_, s, current, true);
            show_step_sweep_index(current);
          }
          mark_external_triggered();
          flash_trigger_accepted();
          w.set_status("Trigger accepted \u2014 " + step_progress_label(s, current));
        } else {
          w.set_status("Trigger sent \u2014 index unchanged");
        }
        if (complete) schedule_step_sweep_finish();
      },
      [this](std::exception_ptr error) {
        trigger_command_pending_ = false;
        window_.mark_hardware_fault(error, true, "send bus trigger");
      },
      options);
}

}  // namespace zyl::gui
