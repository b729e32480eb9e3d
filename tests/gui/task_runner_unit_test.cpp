// The task runner on its own, with a host that records what the window would
// be asked to do; no window is built.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <stdexcept>

#include "gui/shell/command_feedback.hpp"
#include "gui/shell/task_runner.hpp"

namespace zyl::gui::testing {
namespace {

// Stands in for the window and its event loop. Worker threads hand their finish steps to post(),
// and run_until() executes them on the test's thread, so the plain counters and lists need no lock
// of their own.
class RecordingHost : public TaskRunnerHost {
 public:
  void post(std::function<void()> fn) override {
    // The one method here that worker threads call, hence the lock around the queue.
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(fn));
    cv_.notify_all();
  }
  CommandFeedback& feedback() override { return feedback_; }
  void task_queued() override { ++queued; }
  bool connected() const override { return is_connected; }
  void set_controls_enabled(bool enabled) override { enabled_calls.push_back(enabled); }
  void task_failed(std::exception_ptr error, bool show_error, const std::string& action) override {
    std::string text;
    // An exception_ptr can only be read by throwing it again.
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      text = e.what();
    }
    faults.push_back(action + ": " + text + (show_error ? " (box)" : ""));
  }
  void task_finished() override { ++finished; }

  // Runs handed-over work, as the event loop would, until done() holds.
  bool run_until(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The condition is checked before each piece of work, so if it already holds nothing is taken
    // from the queue.
    while (!done()) {
      std::function<void()> fn;
      {
        std::unique_lock lock(mutex_);
        if (!cv_.wait_until(lock, deadline, [this] { return !posted_.empty(); })) return false;
        fn = std::move(posted_.front());
        posted_.pop_front();
      }
      // Runs outside the lock: the work may start another task that posts in turn, and the mutex
      // is not recursive.
      fn();
    }
    return true;
  }

  int queued = 0;
  int finished = 0;
  bool is_connected = true;
  std::vector<bool> enabled_calls;
  std::vector<std::string> faults;

 private:
  CommandFeedback feedback_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> posted_;
};

// A task body that waits until released.
struct Gate {
  std::promise<void> promise;
  // Initialised from the promise, so it must be declared after it. Being shared, it can be copied
  // into a task body, which a plain future cannot.
  std::shared_future<void> future = promise.get_future().share();
  // May be called once per gate; setting a promise a second time throws.
  void release() { promise.set_value(); }
};

class TaskRunnerUnitTest : public ::testing::Test {
 protected:
  // Builds a body that notes its name when it runs and returns it as the result. Without a gate
  // the future is not valid and the body does not wait.
  TaskBody record(const std::string& name, std::shared_future<void> wait = {}) {
    return [this, name, wait]() -> std::any {
      if (wait.valid()) wait.wait();
      // Bodies run on worker threads while the test reads the list, so both sides take the mutex.
      std::lock_guard lock(mutex);
      ran.push_back(name);
      return name;
    };
  }
  bool idle() { return !runner.busy() && !runner.has_pending(); }
  std::vector<std::string> ran_so_far() {
    std::lock_guard lock(mutex);
    return ran;
  }

  // The runner keeps using the host, so the host is declared first and destroyed last.
  RecordingHost host;
  TaskRunner runner{host, nullptr};
  std::mutex mutex;
  std::vector<std::string> ran;
};

TEST_F(TaskRunnerUnitTest, OneTaskAtATimeAndOnlyTheNewestUserTaskWaits) {
  Gate gate;
  std::vector<std::string> succeeded;
  // The cast must name the exact type that record() returns; any other type would throw
  // bad_any_cast.
  auto on_success = [&](const std::any& result) { succeeded.push_back(std::any_cast<std::string>(result)); };
  runner.run("first", record("first", gate.future), on_success);
  EXPECT_TRUE(runner.busy());
  runner.run("second", record("second"), on_success);
  runner.run("third", record("third"), on_success);
  EXPECT_EQ(runner.pending_action(), "third");
  // Both presses count as queued, though the second task is replaced and never runs.
  EXPECT_EQ(host.queued, 2);
  TaskOptions background;
  background.user_action = false;
  runner.run("refresh", record("refresh"), on_success, {}, background);
  EXPECT_EQ(runner.pending_action(), "third") << "a task that is not a user action is dropped, not queued";

  gate.release();
  // Idle alone would not show that both success steps have run, so their number is checked as
  // well.
  ASSERT_TRUE(host.run_until([&] { return idle() && succeeded.size() == 2; }));
  EXPECT_EQ(ran_so_far(), (std::vector<std::string>{"first", "third"}));
  EXPECT_EQ(succeeded, (std::vector<std::string>{"first", "third"}));
  EXPECT_EQ(host.finished, 2);
}

TEST_F(TaskRunnerUnitTest, FailuresGoToTheErrorStepOrElseToTheFaultRule) {
  TaskOptions options;
  options.disable_controls = true;
  auto failing = []() -> std::any { throw std::runtime_error("unit said no"); };
  std::string error_step;
  runner.run("own step", failing, {},
             [&](std::exception_ptr error) {
               try {
                 std::rethrow_exception(error);
               } catch (const std::exception& e) {
                 error_step = e.what();
               }
             },
             options);
  ASSERT_TRUE(host.run_until([&] { return idle() && !error_step.empty(); }));
  EXPECT_EQ(error_step, "unit said no");
  EXPECT_TRUE(host.faults.empty());
  // The controls were disabled at the start, and no call to enable them follows a failure.
  EXPECT_EQ(host.enabled_calls, std::vector<bool>{false}) << "a failure leaves the controls as the error step set them";

  TaskOptions quiet;
  quiet.show_error = false;
  // Without an error step the failure goes to the host. Default options ask for a message box,
  // recorded as "(box)".
  runner.run("set power", failing);
  ASSERT_TRUE(host.run_until([&] { return idle() && host.faults.size() == 1; }));
  runner.run("refresh status", failing, {}, {}, quiet);
  ASSERT_TRUE(host.run_until([&] { return idle() && host.faults.size() == 2; }));
  EXPECT_EQ(host.faults, (std::vector<std::string>{"set power: unit said no (box)", "refresh status: unit said no"}));
}

TEST_F(TaskRunnerUnitTest, ControlsComeBackAfterSuccessOnlyWhileConnected) {
  TaskOptions options;
  options.disable_controls = true;
  runner.run("connect", record("connect"), {}, {}, options);
  ASSERT_TRUE(host.run_until([&] { return idle() && host.finished == 1; }));
  // Plays a link lost between the two tasks. The second one succeeds too, but its controls stay
  // disabled.
  host.is_connected = false;
  runner.run("connect", record("connect"), {}, {}, options);
  ASSERT_TRUE(host.run_until([&] { return idle() && host.finished == 2; }));
  // The first task gives false then true, the second only false.
  EXPECT_EQ(host.enabled_calls, (std::vector<bool>{false, true, false}));
}

TEST_F(TaskRunnerUnitTest, AResetRunnerStartsAtOnceButBodiesNeverOverlap) {
  Gate gate;
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  auto body = [&](std::shared_future<void> wait) {
    // The gate is captured by value because it is a parameter of the outer lambda, gone by the
    // time the body runs.
    return [&, wait]() -> std::any {
      int now = ++inside;
      // Keeps the highest number of bodies seen at once: 1 if they take turns, 2 if they ever
      // overlap.
      most = std::max(most.load(), now);
      if (wait.valid()) wait.wait();
      // Stretches the body, so an overlap would be long enough to be noticed.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      --inside;
      return {};
    };
  };
  runner.run("stuck", body(gate.future));
  // Frees the runner although the first body is still blocked at its gate.
  runner.reset();
  EXPECT_FALSE(runner.busy());
  runner.run("refresh", body({}));
  EXPECT_TRUE(runner.busy()) << "the refresh starts instead of waiting in the queue";
  gate.release();
  // The task from before the reset is still counted as finished, so two are expected.
  ASSERT_TRUE(host.run_until([&] { return idle() && host.finished == 2; }));
  EXPECT_EQ(most.load(), 1) << "the hardware lock kept the two bodies apart";
}

TEST_F(TaskRunnerUnitTest, FinishStepsOfWorkersOutlivingTheWindowAreDropped) {
  Gate gate;
  bool finished = false;
  runner.run("late", record("late", gate.future), [&](const std::any&) { finished = true; });
  // join_all blocks this thread until the body returns, so the gate has to be opened from another
  // one.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    gate.release();
  });
  runner.join_all();
  release.join();
  host.run_until([&] { return true; });
  // The body itself is not cut short; it runs to its end before join_all returns.
  EXPECT_EQ(ran_so_far(), std::vector<std::string>{"late"});
  EXPECT_FALSE(finished);
}

}  // namespace
}  // namespace zyl::gui::testing
