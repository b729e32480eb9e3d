#include "gui/shell/task_runner.hpp"

#include "gui/shell/command_feedback.hpp"

namespace zyl::gui {

TaskRunner::TaskRunner(TaskRunnerHost& host, std::shared_ptr<instrument::Clock> clock)
    : host_(host), clock_(clock ? std::move(clock) : instrument::system_clock()) {}

TaskRunner::~TaskRunner() { join_all(); }

void TaskRunner::run(const std::string& action, TaskBody task, TaskSuccess on_success, TaskFailure on_error,
                     TaskOptions options) {
  auto& feedback = host_.feedback();
  QPointer<QWidget> pressed = feedback.take_pending();
  if (!options.user_action) pressed = nullptr;
  PendingTask item{action, std::move(task), std::move(on_success), std::move(on_error), options, pressed};

  double now = clock_->monotonic();
  if ((options.debounce && now < next_action_time_) || busy_) {
    if (options.user_action) {
      // The newest press replaces the queued one; the replaced task's steps
      // are never called, and its button, when another, is no longer busy.
      if (pending_ && pending_->feedback && pending_->feedback != pressed) feedback.clear(pending_->feedback);
      feedback.begin(pressed);
      pending_ = std::move(item);
      host_.task_queued();
    }
    return;
  }
  if (options.debounce) next_action_time_ = now + debounce_seconds_;
  start(std::move(item));
}

void TaskRunner::start(PendingTask item) {
  busy_ = true;
  if (item.options.user_action) host_.feedback().begin(item.feedback);
  if (item.options.disable_controls) host_.set_controls_enabled(false);

  reap_workers(false);
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread worker([this, done, alive = alive_, item = std::move(item)]() mutable {
    std::any result;
    std::exception_ptr error;
    {
      std::lock_guard lock(hardware_lock_);
      try {
        result = item.task();
      } catch (...) {
        error = std::current_exception();
      }
    }
    item.task = nullptr;
    // Only the finish step touches the window, and it runs on the event loop.
    // The result and the error move over whole: the worker keeps no share of
    // what the event loop reads.
    bool ok = !error;
    if (alive->load()) {
      host_.post([this, alive, ok, result = std::move(result), error = std::move(error), item = std::move(item)]() {
        if (alive->load()) finish(ok, result, error, item);
      });
    }
    done->store(true);
  });
  workers_.push_back({std::move(worker), done});
}

void TaskRunner::finish(bool ok, const std::any& result, std::exception_ptr error, const PendingTask& item) {
  busy_ = false;
  if (ok) {
    if (item.options.disable_controls && host_.connected()) host_.set_controls_enabled(true);
    if (item.on_success) item.on_success(result);
  } else if (item.on_error) {
    item.on_error(error);
  } else {
    host_.task_failed(error, item.options.show_error, item.action);
  }
  host_.task_finished();
  auto& feedback = host_.feedback();
  if (item.feedback) {
    feedback.clear(item.feedback);
  } else {
    // A task without a button of its own clears every busy look, except that
    // of a button whose queued task has still to run.
    feedback.clear_all_except(pending_ ? pending_->feedback.data() : nullptr);
  }
  run_pending();
}

void TaskRunner::run_pending() {
  if (busy_ || !pending_) return;
  PendingTask next = std::move(*pending_);
  pending_.reset();
  host_.post([this, alive = alive_, next = std::move(next)]() mutable {
    if (!alive->load()) return;
    host_.feedback().set_pending(next.feedback);
    TaskOptions options = next.options;
    options.debounce = false;
    run(next.action, std::move(next.task), std::move(next.on_success), std::move(next.on_error), options);
    // A task that could not start (a reset runner raced it) keeps its button
    // in the queue; nothing else holds on to it.
    host_.feedback().set_pending(nullptr);
  });
}

void TaskRunner::reset() {
  busy_ = false;
  pending_.reset();
}

void TaskRunner::join_all() {
  alive_->store(false);
  reap_workers(true);
}

void TaskRunner::reap_workers(bool all) {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (all || it->done->load()) {
      if (it->thread.joinable()) it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace zyl::gui
