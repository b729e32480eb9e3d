#pragma once

#include <QPointer>
#include <QWidget>
#include <any>
#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "instrument/clock.hpp"

namespace zyl::gui {

class CommandFeedback;

// Options of one hardware task; the defaults are those of an operator's
// setting.
struct TaskOptions {
  bool show_error = true;
  bool disable_controls = false;
  bool debounce = true;
  bool user_action = true;
};

using TaskBody = std::function<std::any()>;
using TaskSuccess = std::function<void(const std::any&)>;
using TaskFailure = std::function<void(std::exception_ptr)>;

// What the task runner needs of the window around it.
class TaskRunnerHost {
 public:
  virtual ~TaskRunnerHost() = default;
  // Runs fn on the event loop; called from worker threads.
  virtual void post(std::function<void()> fn) = 0;
  virtual CommandFeedback& feedback() = 0;
  // A user task was queued behind a running one.
  virtual void task_queued() = 0;
  virtual bool connected() const = 0;
  virtual void set_controls_enabled(bool enabled) = 0;
  // The fault rule, for a failed task without an error step of its own.
  virtual void task_failed(std::exception_ptr error, bool show_error, const std::string& action) = 0;
  // Every finished task ends with a redraw of the controls.
  virtual void task_finished() = 0;
};

// Runs instrument work one task at a time on a worker thread under the
// hardware lock, keeps at most one further user task waiting (the newest
// press wins), and hands results back to the event loop. Everything but the
// workers runs on the event loop thread.
class TaskRunner {
 public:
  TaskRunner(TaskRunnerHost& host, std::shared_ptr<instrument::Clock> clock);
  ~TaskRunner();
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;

  void run(const std::string& action, TaskBody task, TaskSuccess on_success = {}, TaskFailure on_error = {},
           TaskOptions options = {});
  // Drops the busy flag and the queued task (connection steps); a worker
  // still running finishes normally.
  void reset();
  // Waits for every worker (shutdown); their finish steps are not run.
  void join_all();

  bool busy() const { return busy_; }
  bool has_pending() const { return pending_.has_value(); }
  std::string pending_action() const { return pending_ ? pending_->action : std::string(); }
  void set_debounce_seconds(double seconds) { debounce_seconds_ = seconds; }

 private:
  struct PendingTask {
    std::string action;
    TaskBody task;
    TaskSuccess on_success;
    TaskFailure on_error;
    TaskOptions options;
    QPointer<QWidget> feedback;
  };
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void start(PendingTask task);
  void finish(bool ok, const std::any& result, std::exception_ptr error, const PendingTask& task);
  void run_pending();
  void reap_workers(bool all);

  TaskRunnerHost& host_;
  std::shared_ptr<instrument::Clock> clock_;
  // Held by a worker for the whole of a task body; keeps two bodies apart
  // when a connection step resets the busy flag while a worker still runs.
  std::mutex hardware_lock_;
  bool busy_ = false;
  std::optional<PendingTask> pending_;
  double next_action_time_ = 0.0;
  double debounce_seconds_ = 0.0;
  std::vector<Worker> workers_;
  // Finish steps of workers still running after shutdown are dropped.
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};

}  // namespace zyl::gui
