#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "gui/shell/scheduler.hpp"
#include "gui/shell/unit_records.hpp"
#include "gui/sweep/sweep_rules.hpp"
#include "instrument/clock.hpp"

namespace zyl::gui {

// How the output bar shows a running sweep: not at all, on the dwell clock,
// as a moving block while armed, or from the unit's step index.
enum class ProgressMode { off, timed, waiting, indexed };

// What the run needs of the page and the window. The run decides; the host
// reads the page and the unit's confirmed state, draws, and does the unit's
// work as hardware tasks.
class SweepRunHost {
 public:
  virtual ~SweepRunHost() = default;
  virtual SweepSetup setup() const = 0;
  virtual std::string trigger() const = 0;
  // The unit's confirmed sweep state.
  virtual bool sweeping() const = 0;
  // A hardware task runs: the run's own work waits rather than queue.
  virtual bool tasks_busy() const = 0;
  // Pixels of the output bar's progress, so the drawn fraction snaps to them.
  virtual double progress_width() const = 0;
  virtual void show_progress(double fraction) = 0;
  virtual void show_progress_span(double left, double right) = 0;
  virtual void clear_progress() = 0;
  virtual void show_rf_state(bool on) = 0;
  virtual void set_status(const std::string& text) = 0;
  virtual void refresh() = 0;
  virtual void flash_trigger_accepted() = 0;
  // Reads the unit's sweep index and RF state; one of the two follows on
  // the event loop.
  using ActivityDone = std::function<void(std::optional<std::int64_t>, std::optional<RFState>)>;
  virtual void read_sweep_activity(ActivityDone done, std::function<void()> failed) = 0;
  // Ends the sweep on the unit from the run's position; the host answers
  // with SweepRun::sweep_finished.
  virtual void finish_sweep() = 0;
};

// The sweep run once the unit sweeps: progress on the output bar, the
// trigger monitor that polls the unit, bus triggers and the end of a single
// sweep. Event loop thread only.
class SweepRun {
 public:
  SweepRun(SweepRunHost& host, Scheduler& scheduler, instrument::Clock& clock);
  ~SweepRun();
  SweepRun(const SweepRun&) = delete;
  SweepRun& operator=(const SweepRun&) = delete;

  // --- start and stop, as their hardware tasks come back
  // A start records the frequency to return to; a stop where the sweep ended.
  void take_start(std::optional<double> pre_sweep_hz);
  void take_stop(const SweepPosition& position);
  // After the unit's state is applied: status, progress and monitor.
  void transition_done(bool start, const std::string& trigger, bool rejected);
  // The unit's confirmed state: RF shows on while a triggered sweep holds a
  // point; a unit that no longer sweeps ends progress and monitor.
  void take_unit_state(bool sweeping);
  // Progress and monitor end; the page stays as it is.
  void stop();
  // A fault or a lost link: everything the run holds goes, a pending bus
  // trigger too.
  void fault();
  // The finish task's answer.
  void sweep_finished(const SweepPosition& position);

  // --- bus triggers
  bool bus_trigger_available() const;
  // True when a trigger may go now; it is then pending until answered.
  bool begin_bus_trigger();
  // The unit answered with its index; returns the index known before.
  std::optional<std::int64_t> bus_trigger_answered(std::optional<std::int64_t> index);
  // After the answer's state is applied: what the trigger did.
  void take_bus_trigger(const std::string& trigger, std::optional<std::int64_t> previous,
                        std::optional<std::int64_t> index);
  void clear_bus_trigger_pending() { trigger_command_pending_ = false; }

  // --- what the page and tests read
  ProgressMode progress_mode() const { return progress_mode_; }
  bool trigger_command_pending() const { return trigger_command_pending_; }
  bool external_trigger_seen() const { return external_trigger_seen_; }
  const SweepPosition& position() const { return position_; }
  std::optional<double> pre_sweep_frequency_hz() const { return original_frequency_hz_; }
  bool monitoring() const { return monitor_timer_ != 0 || poll_in_flight_; }

 private:
  void finish_single_sweep();
  void start_timed_progress();
  void start_waiting_progress();
  void show_step_index(std::optional<std::int64_t> index);
  void update_progress();
  void stop_progress();
  void start_monitor();
  void stop_monitor();
  void poll();
  void poll_done(std::optional<std::int64_t> index, std::optional<RFState> rf);
  void schedule_step_finish();
  void mark_triggered();
  void mark_dwell_muted();
  void cancel_timer(int& id);

  SweepRunHost& host_;
  Scheduler& scheduler_;
  instrument::Clock& clock_;

  bool trigger_command_pending_ = false;
  bool external_trigger_seen_ = false;
  std::optional<std::int64_t> last_index_;
  int monitor_timer_ = 0;
  // Polls of a stopped monitor are ignored when they come back.
  int monitor_generation_ = 0;
  bool poll_in_flight_ = false;
  int mute_timer_ = 0;
  int step_finish_timer_ = 0;
  std::optional<double> original_frequency_hz_;
  SweepPosition position_;
  ProgressMode progress_mode_ = ProgressMode::off;
  double progress_start_ = 0.0;
  double progress_duration_ = 1.0;
  bool progress_infinite_ = false;
  std::optional<std::int64_t> progress_index_;
  int progress_timer_ = 0;
};

}  // namespace zyl::gui
