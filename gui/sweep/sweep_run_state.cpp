/*
 * Follows a sweep from the unit's confirmed start to its end, using timers and asking the host for
 * reads, drawing and hardware work. An internally triggered sweep runs on the dwell clock alone; a
 * monitored one shows a moving block and polls until the index or RF state reveals a trigger.
 * Polls and bus trigger answers share the last known index and meet in mark_triggered and
 * schedule_step_finish. Timers carry no lock, so all calls belong on the event loop, and the
 * unit's state must be applied before transition_done or take_bus_trigger.
 */
#include "gui/sweep/sweep_run_state.hpp"

#include <algorithm>
#include <cmath>

namespace zyl::gui {

namespace {

constexpr int POLL_MS = 75;
// At 240 pixels a second the waiting block moves about 11 pixels per 45 ms frame. The timed bar
// creeps more slowly and redraws ten times a second.
constexpr int WAITING_FRAME_MS = 45;
constexpr int TIMED_FRAME_MS = 100;
constexpr int FINISH_RETRY_MS = 100;

// Whole milliseconds, at least one: a dwell of 0.4 ms truncates to 0 and becomes 1.
int dwell_delay_ms(const SweepSetup& setup) { return std::max(1, static_cast<int>(setup.dwell_ms)); }

}  // namespace

SweepRun::SweepRun(SweepRunHost& host, Scheduler& scheduler, instrument::Clock& clock)
    : host_(host), scheduler_(scheduler), clock_(clock) {}

SweepRun::~SweepRun() {
  // The timer callbacks hold this, so none may stay scheduled once the run is gone.
  for (int* id : {&monitor_timer_, &mute_timer_, &step_finish_timer_, &progress_timer_}) cancel_timer(*id);
}

void SweepRun::cancel_timer(int& id) {
  // Zero means no timer. Callbacks zero their own id first when they fire, so an id that has
  // already run is not cancelled later.
  if (id) scheduler_.cancel(id);
  id = 0;
}

// --- start and stop --------------------------------------------------------------

void SweepRun::take_start(std::optional<double> pre_sweep_hz) {
  // Clears the position of the sweep before, which a stop would otherwise take as its estimate.
  position_ = {};
  original_frequency_hz_ = pre_sweep_hz;
}

void SweepRun::take_stop(const SweepPosition& position) { position_ = position; }

void SweepRun::transition_done(bool start, const std::string& trigger, bool rejected) {
  std::string status = start ? (is_monitored_trigger(trigger) ? "Sweep armed" : "Sweep started") : "Sweep stopped";
  bool sweeping = host_.sweeping();
  // A rejection comes first, whatever the unit reports, and ends any progress and monitor still
  // running.
  if (rejected) {
    host_.set_status("Sweep rejected");
    stop();
  } else if (start && sweeping && is_trigger(trigger, SweepTriggerMode::INTERNAL)) {
    host_.set_status(status);
    // No monitor here: an internal trigger steps by itself, so elapsed time is enough to place the
    // bar.
    start_timed_progress();
  } else if (start && sweeping && is_monitored_trigger(trigger)) {
    host_.set_status("Sweep armed");
    start_waiting_progress();
    start_monitor();
  } else {
    host_.set_status(status);
    stop();
  }
}

void SweepRun::take_unit_state(bool sweeping) {
  // An applied state may have redrawn RF, so it is shown on again for sweeps that hold it after a
  // trigger. Dwell step triggers are left out, because their RF display goes off when the dwell
  // ends.
  if (sweeping && external_trigger_seen_) {
    std::string trigger = host_.trigger();
    if (is_full_list_trigger(trigger) || is_infinite_hold_step_trigger(trigger)) host_.show_rf_state(true);
  }
  if (!sweeping) stop();
}

void SweepRun::stop() {
  stop_monitor();
  stop_progress();
}

void SweepRun::fault() {
  trigger_command_pending_ = false;
  stop();
}

void SweepRun::finish_single_sweep() {
  if (!host_.sweeping()) return;
  // The finish never queues behind the operator's work: it tries again.
  if (host_.tasks_busy()) {
    cancel_timer(progress_timer_);
    // The retry borrows the progress timer, so stop_progress also calls off a finish that is still
    // waiting. The sweep is checked again on each attempt, and one that has ended meanwhile needs
    // no finish.
    progress_timer_ = scheduler_.after(FINISH_RETRY_MS, [this] {
      progress_timer_ = 0;
      finish_single_sweep();
    });
    return;
  }
  host_.finish_sweep();
}

void SweepRun::sweep_finished(const SweepPosition& position) {
  position_ = position;
  host_.set_status("Sweep finished");
  stop();
}

// --- progress ------------------------------------------------------------------------

void SweepRun::start_timed_progress() {
  // Must come first: it resets the mode and cancels the old timer, so only one chain of frames
  // runs.
  stop_progress();
  SweepSetup s = host_.setup();
  progress_mode_ = ProgressMode::timed;
  // Fixed at the start, while the dwell and point count are read from the page again at each
  // frame.
  progress_duration_ = estimated_sweep_duration_seconds(s);
  progress_start_ = clock_.monotonic();
  progress_infinite_ = s.continuous();
  host_.show_progress(0.0);
  update_progress();
}

void SweepRun::start_waiting_progress() {
  stop_progress();
  progress_mode_ = ProgressMode::waiting;
  progress_index_.reset();
  progress_start_ = clock_.monotonic();
  host_.show_progress_span(0.0, 0.0);
  update_progress();
}

void SweepRun::show_step_index(std::optional<std::int64_t> index) {
  if (!index) return;
  // The upper bound is the point count itself, so the last step can fill the bar: 10 of 10 gives
  // 1.0.
  progress_index_ = std::clamp<std::int64_t>(*index, 0, sweep_point_count(host_.setup()));
  // Ends the waiting animation. Indexed progress sets no timer of its own and is redrawn when the
  // next index arrives.
  cancel_timer(progress_timer_);
  progress_mode_ = ProgressMode::indexed;
  update_progress();
}

void SweepRun::update_progress() {
  progress_timer_ = 0;
  if (!host_.sweeping()) {
    stop_progress();
    return;
  }
  double elapsed = clock_.monotonic() - progress_start_;
  double width = host_.progress_width();
  switch (progress_mode_) {
    case ProgressMode::off:
      return;
    case ProgressMode::waiting: {
      // A block runs across the bar until the first trigger.
      double block = std::max(42.0, std::floor(width * 0.24));
      double left = std::floor(std::fmod(elapsed * 240.0, width + block)) - block;
      double right = left + block;
      // Each pass starts with the block wholly left of the bar, where there is nothing to draw
      // yet.
      if (right <= 0.0 || left >= width) {
        host_.show_progress_span(0.0, 0.0);
      } else {
        host_.show_progress_span(std::max(0.0, left) / width, std::min(width, right) / width);
      }
      progress_timer_ = scheduler_.after(WAITING_FRAME_MS, [this] { update_progress(); });
      return;
    }
    case ProgressMode::indexed: {
      // At least 1, so an empty setup does not divide by zero.
      auto count = std::max<std::int64_t>(1, sweep_point_count(host_.setup()));
      double fraction = static_cast<double>(std::clamp<std::int64_t>(progress_index_.value_or(0), 0, count)) /
                        static_cast<double>(count);
      // Rounds down to a whole pixel: 3 of 10 on a 305 pixel bar is 91.5, drawn as 91/305.
      host_.show_progress(std::floor(fraction * width) / width);
      return;
    }
    case ProgressMode::timed: {
      SweepSetup s = host_.setup();
      double duration = std::max(0.001, progress_duration_);
      // A continuous sweep starts over each pass: with a duration of 2 s, 5 s elapsed is 1 s into
      // the third pass, half the bar. A single sweep stops at 1.0.
      double within = progress_infinite_ ? std::fmod(elapsed, duration) : elapsed;
      double fraction = progress_infinite_ ? within / duration : std::min(1.0, elapsed / duration);
      auto count = sweep_point_count(s);
      // Points count from zero: 0.33 s at a 50 ms dwell is 6.6, so point 6. The clamp below keeps
      // the final frame on the last point, and the recorded position is what a stop falls back on
      // when its read fails.
      auto point = static_cast<std::int64_t>(std::floor(within / std::max(0.001, s.dwell_ms / 1000.0)));
      record_sweep_index(position_, s, std::clamp<std::int64_t>(point, 0, count - 1), false);
      host_.show_progress(std::floor(fraction * width) / width);
      if (!progress_infinite_ && fraction >= 1.0) {
        finish_single_sweep();
        return;
      }
      progress_timer_ = scheduler_.after(TIMED_FRAME_MS, [this] { update_progress(); });
      return;
    }
  }
}

void SweepRun::stop_progress() {
  cancel_timer(progress_timer_);
  progress_mode_ = ProgressMode::off;
  progress_index_.reset();
  host_.clear_progress();
}

// --- trigger monitor ------------------------------------------------------------------

void SweepRun::start_monitor() {
  stop_monitor();
  external_trigger_seen_ = false;
  // Zero and not empty, so a first reading of 1 already counts as a trigger. From an empty value
  // the first reading would merely be stored.
  last_index_ = 0;
  poll();
}

void SweepRun::stop_monitor() {
  // A read already under way cannot be called back. Its answer carries the old number and is
  // dropped.
  ++monitor_generation_;
  poll_in_flight_ = false;
  cancel_timer(monitor_timer_);
  cancel_timer(mute_timer_);
  cancel_timer(step_finish_timer_);
  external_trigger_seen_ = false;
  last_index_.reset();
}

void SweepRun::poll() {
  monitor_timer_ = 0;
  // Both are checked at each poll, since the sweep may have ended or the page's trigger changed
  // since the last one.
  if (!host_.sweeping() || !is_monitored_trigger(host_.trigger())) {
    stop_monitor();
    return;
  }
  // The monitor never queues: user tasks keep priority.
  if (host_.tasks_busy()) {
    monitor_timer_ = scheduler_.after(POLL_MS, [this] { poll(); });
    return;
  }
  int generation = monitor_generation_;
  poll_in_flight_ = true;
  host_.read_sweep_activity(
      [this, generation](std::optional<std::int64_t> index, std::optional<RFState> rf) {
        if (generation != monitor_generation_) return;
        poll_in_flight_ = false;
        poll_done(index, rf);
      },
      [this, generation] {
        // A failed read sets no new timer, so polling ends until start_monitor runs again.
        if (generation == monitor_generation_) poll_in_flight_ = false;
      });
}

void SweepRun::poll_done(std::optional<std::int64_t> index, std::optional<RFState> rf) {
  SweepSetup s = host_.setup();
  if (!host_.sweeping() || !is_monitored_trigger(s.trigger)) {
    stop_monitor();
    return;
  }
  // Kept before the update below, because completion and wrapping are judged against the index
  // known before this poll.
  auto previous = last_index_;
  bool complete = step_sweep_complete(s, previous, index);
  // The index fell as the sweep completed, say from 10 to 0. Position and bar then stay on the
  // last point and do not jump back to the start.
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
  // RF coming on counts as the trigger for a full list even if the index has not moved yet. An
  // empty RF reading does not.
  if (is_full_list_trigger(s.trigger) && rf == RFState::ON) triggered = true;
  if (triggered) {
    if (single_step && !wrapped) show_step_index(index);
    mark_triggered();
  }
  // No further poll is set once complete; the finish timer takes over.
  if (complete) {
    host_.set_status("Sweep finished");
    schedule_step_finish();
    return;
  }
  monitor_timer_ = scheduler_.after(POLL_MS, [this] { poll(); });
}

void SweepRun::schedule_step_finish() {
  // A poll and a bus trigger answer can both see the same completion, so the first one's timer
  // stands.
  if (step_finish_timer_) return;
  SweepSetup s = host_.setup();
  // A dwell step trigger lets the last point run out its dwell. The others use 1 ms, which still
  // lets the caller return before the finish begins.
  int delay = is_dwell_step_trigger(s.trigger) ? dwell_delay_ms(s) : 1;
  step_finish_timer_ = scheduler_.after(delay, [this] {
    step_finish_timer_ = 0;
    stop_monitor();
    finish_single_sweep();
  });
}

void SweepRun::mark_triggered() {
  SweepSetup s = host_.setup();
  if (is_full_list_trigger(s.trigger)) {
    // The whole list runs from the first trigger on the dwell clock.
    if (external_trigger_seen_) return;
    external_trigger_seen_ = true;
    host_.show_rf_state(true);
    host_.set_status(is_trigger(s.trigger, SweepTriggerMode::BUS_FULL) ? "Manual trigger received" : "External trigger received");
    host_.refresh();
    start_timed_progress();
    return;
  }
  external_trigger_seen_ = true;
  host_.show_rf_state(true);
  host_.set_status("External step triggered");
  host_.refresh();
  if (is_dwell_step_trigger(s.trigger)) {
    // A new step restarts the countdown, so the mute is timed from the latest trigger.
    cancel_timer(mute_timer_);
    mute_timer_ = scheduler_.after(dwell_delay_ms(s), [this] {
      mute_timer_ = 0;
      mark_dwell_muted();
    });
  }
}

void SweepRun::mark_dwell_muted() {
  // The sweep may have ended or the trigger changed during the dwell, and the RF display is then
  // no longer this timer's to change.
  if (!host_.sweeping() || !is_dwell_step_trigger(host_.trigger())) return;
  host_.show_rf_state(false);
  host_.set_status("External step muted");
  host_.refresh();
}

// --- bus triggers -------------------------------------------------------------------

bool SweepRun::bus_trigger_available() const {
  std::string trigger = host_.trigger();
  // A full list takes one trigger and is then unavailable until the monitor restarts; step
  // triggers stay available throughout the sweep.
  return host_.sweeping() && is_bus_trigger(trigger) && !(is_trigger(trigger, SweepTriggerMode::BUS_FULL) && external_trigger_seen_);
}

bool SweepRun::begin_bus_trigger() {
  if (trigger_command_pending_ || !bus_trigger_available()) return false;
  trigger_command_pending_ = true;
  return true;
}

std::optional<std::int64_t> SweepRun::bus_trigger_answered(std::optional<std::int64_t> index) {
  trigger_command_pending_ = false;
  auto previous = last_index_;
  // An answer without an index leaves the known one, so the next poll still has something to
  // compare with.
  if (index) last_index_ = index;
  return previous;
}

void SweepRun::take_bus_trigger(const std::string& trigger, std::optional<std::int64_t> previous,
                                std::optional<std::int64_t> index) {
  SweepSetup s = host_.setup();
  if (is_trigger(trigger, SweepTriggerMode::BUS_FULL)) {
    if (index) record_sweep_index(position_, s, index, false);
    mark_triggered();
    host_.flash_trigger_accepted();
    host_.set_status("Trigger accepted \u2014 full list started");
    return;
  }
  // An empty answer is not accepted, nor is one equal to the index before: 4 after 4 means the
  // step did not happen.
  bool accepted = index && index != previous;
  bool complete = step_sweep_complete(s, previous, index);
  bool wrapped = complete && previous && index && *index < *previous;
  if (accepted) {
    if (!wrapped) {
      record_sweep_index(position_, s, index, true);
      show_step_index(index);
    }
    mark_triggered();
    host_.flash_trigger_accepted();
    // Written after mark_triggered, whose general status text it replaces.
    host_.set_status("Trigger accepted \u2014 " + step_progress_label(s, index));
  } else {
    host_.set_status("Trigger sent \u2014 index unchanged");
  }
  // Checked whether or not the index moved, so an answer that shows completion still ends the
  // sweep.
  if (complete) schedule_step_finish();
}

}  // namespace zyl::gui
