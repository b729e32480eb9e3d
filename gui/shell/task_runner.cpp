// The hardware task runner, the fault rule and the refresh of every control
// from the window's values.
#include <QAbstractButton>
#include <QListWidget>
#include <cmath>

#include "gui/cw/cw_page.hpp"
#include "gui/shell/main_window.hpp"
#include "gui/shell/number_format.hpp"

namespace zyl::gui {

void RFSignalGenerator::run_hardware_task(const std::string& action, TaskBody task, TaskSuccess on_success,
                                          TaskFailure on_error, TaskOptions task_options) {
  QPointer<QWidget> feedback = task_options.user_action ? pending_feedback_widget_ : QPointer<QWidget>();
  pending_feedback_widget_ = nullptr;

  double now = clock_->monotonic();
  if ((task_options.debounce && now < next_hardware_action_time_) || hardware_busy_) {
    if (task_options.user_action) {
      // The newest press replaces the queued one; the replaced task's steps
      // are never called, and its button, when another, is no longer busy.
      if (pending_task_ && pending_task_->feedback && pending_task_->feedback != feedback) {
        clear_command_feedback(pending_task_->feedback);
      }
      begin_command_feedback(feedback);
      pending_task_ = PendingTask{action, std::move(task), std::move(on_success), std::move(on_error),
                                  task_options, feedback};
      connection_status.set("Queued");
    }
    return;
  }

  hardware_busy_ = true;
  if (task_options.user_action) begin_command_feedback(feedback);
  if (task_options.debounce) next_hardware_action_time_ = now + hardware_debounce_seconds;
  if (task_options.disable_controls) set_controls_enabled(false);

  reap_workers(false);
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread worker([this, done, action, task = std::move(task), on_success = std::move(on_success),
                      on_error = std::move(on_error), task_options, feedback]() mutable {
    std::any result;
    std::exception_ptr error;
    {
      std::lock_guard lock(hardware_lock_);
      try {
        result = task();
      } catch (...) {
        error = std::current_exception();
      }
    }
    // Only the finish step touches the window, and it runs on the event loop.
    post([this, ok = !error, result = std::move(result), error, on_success = std::move(on_success),
          on_error = std::move(on_error), task_options, action, feedback]() {
      finish_task(ok, result, error, on_success, on_error, task_options, action, feedback);
    });
    done->store(true);
  });
  workers_.push_back({std::move(worker), done});
}

void RFSignalGenerator::finish_task(bool ok, const std::any& result, std::exception_ptr error,
                                    TaskSuccess on_success, TaskFailure on_error, TaskOptions task_options,
                                    const std::string& action, QPointer<QWidget> feedback) {
  hardware_busy_ = false;
  if (ok) {
    if (task_options.disable_controls && connected) set_controls_enabled(true);
    if (on_success) on_success(result);
  } else if (on_error) {
    on_error(error);
  } else {
    mark_hardware_fault(error, task_options.show_error, action);
  }
  refresh();
  if (feedback) {
    clear_command_feedback(feedback);
  } else {
    // A task without a button of its own clears every busy look, except that
    // of a button whose queued task has still to run.
    QPointer<QWidget> queued = pending_task_ ? pending_task_->feedback : QPointer<QWidget>();
    std::optional<SavedColors> keep;
    if (queued) {
      auto it = command_feedback_widgets_.find(queued);
      if (it != command_feedback_widgets_.end()) {
        keep = it->second;
        command_feedback_widgets_.erase(it);
      }
    }
    clear_command_feedback();
    if (keep) command_feedback_widgets_[queued] = *keep;
  }
  run_pending_hardware_task();
}

void RFSignalGenerator::run_pending_hardware_task() {
  if (hardware_busy_ || !pending_task_) return;
  PendingTask next = std::move(*pending_task_);
  pending_task_.reset();
  post([this, next = std::move(next)]() mutable {
    pending_feedback_widget_ = next.feedback;
    TaskOptions opts = next.options;
    opts.debounce = false;
    run_hardware_task(next.action, std::move(next.task), std::move(next.on_success), std::move(next.on_error),
                      opts);
    // A task that could not start (a reset runner raced it) keeps its button
    // in the queue; nothing else holds on to it.
    pending_feedback_widget_ = nullptr;
  });
}

void RFSignalGenerator::reset_task_runner() {
  hardware_busy_ = false;
  pending_task_.reset();
}

void RFSignalGenerator::reap_workers(bool all) {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (all || it->done->load()) {
      if (it->thread.joinable()) it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

void RFSignalGenerator::mark_hardware_fault(std::exception_ptr error, bool show_dialog, const std::string& action) {
  // Trigger feedback, the external trigger monitor and the sweep progress
  // belong to the sweep area; they end with the fault as well.
  if (connection_ && connection_->available.load()) {
    // The server refused or failed this one command; show the real state.
    connected = true;
    connection_status.set("Command rejected");
    set_controls_enabled(true);
    after(100, [this] { sync_hardware_state_async(); });
  } else {
    connected = false;
    connection_status.set("RF STATE UNKNOWN");
    rf_enabled = false;
    sweeping = false;
    set_controls_enabled(false);
  }
  if (show_dialog) {
    show_message("Hardware communication error",
                 QString::fromStdString("Unable to " + action + ":\n" + error_text(error)));
  }
}

void RFSignalGenerator::sync_hardware_state_async() {
  auto hw = hardware_;
  TaskOptions opts;
  opts.show_error = false;
  opts.debounce = false;
  opts.user_action = false;
  run_hardware_task(
      "refresh status", [hw]() -> std::any { return hw->synchronize_core_state(); },
      [this](const std::any& result) {
        if (connected) apply_device_state(std::any_cast<const DeviceState&>(result));
      },
      {}, opts);
}

DeviceState RFSignalGenerator::last_confirmed_hardware_state(UnitController& hw) {
  // Runs on the worker: only the adapter is touched.
  if (auto state = hw.state()) return *state;
  return hw.synchronize_core_state();
}

void RFSignalGenerator::set_controls_enabled(bool enabled) {
  auto set_all = [enabled](QWidget* root) {
    if (!root) return;
    for (auto* w : root->findChildren<QWidget*>()) {
      if (qobject_cast<QAbstractButton*>(w) || qobject_cast<QListWidget*>(w)) w->setEnabled(enabled);
    }
  };
  set_all(page_host_);
  if (cw_page_ && cw_page_->rf_button) cw_page_->rf_button->setEnabled(enabled);
  // Always usable, whatever the state.
  for (const char* name : {"reconnect_zyl_button", "sound_toggle_button", "ip_config_button"}) {
    if (auto* w = findChild<FlatButton*>(name)) {
      w->setEnabled(true);
      w->set_text_colors(TEXT_COLOR, TEXT_COLOR, TEXT_COLOR);
    }
  }
  for (auto& [name, b] : nav_buttons_) b->setEnabled(true);
}

void RFSignalGenerator::apply_device_state(const DeviceState& state) {
  last_confirmed_state = state;
  frequency.set(round_half_even(state.frequency_hz / 1e6, 6));
  power.set(state.power_dbm);
  if (state.phase_enabled) phase_enabled.set(*state.phase_enabled);
  if (state.phase_degrees) phase.set(*state.phase_degrees);
  rf_enabled = state.rf_state == RFState::ON;
  sweeping = state.sweep_state == SweepState::ON;
  // Triggered sweeps that have seen a trigger count as RF on; the sweep
  // area keeps that flag. Without a sweep nothing of it remains to stop.
  internal_temp.set(state.temperature_c ? format_general(*state.temperature_c) : std::string("--"));
  if (state.reference_mode && hardware_) {
    reference_info = hardware_->reference_info_from_state(state);
    if (reference_info->lock_state != "Locked") connection_status.set("Reference unlocked");
  }
  refresh();
}

void RFSignalGenerator::refresh() {
  if (cw_page_) cw_page_->refresh();
  refresh_sweep_lock_visuals();
}

}  // namespace zyl::gui
