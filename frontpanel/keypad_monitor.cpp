#include "frontpanel/keypad_monitor.hpp"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <thread>

#include "frontpanel/tca8418_front_panel.hpp"

namespace zyl::frontpanel {

struct ZYLKeypadMonitor::Run {
  ZYLKeypadMonitor::OnKey on_key;
  ZYLKeypadMonitor::OnReady on_ready;
  ZYLKeypadMonitor::OnError on_error;
  KeypadMonitorSettings settings;

  std::mutex mutex;
  std::condition_variable changed;
  bool stop_requested = false;
  bool finished = false;
  std::thread thread;

  // Every call to the owner runs under this lock and only while the gate is
  // open; stop() closes the gate under the lock, so once it returns no
  // callback is running or will run. Re-entrant for stop() from a callback.
  std::recursive_mutex callback_mutex;
  bool callbacks_open = true;

  template <class Call>
  void deliver(Call&& call) {
    std::lock_guard lock(callback_mutex);
    if (callbacks_open) call();
  }

  void close_callbacks() {
    std::lock_guard lock(callback_mutex);
    callbacks_open = false;
  }

  // The stop flag as the idle wait sleeps on it: a futex word, so that one
  // poll costs one timed wait and no mutex. A condition variable's timed
  // wait re-takes its mutex as if contended, and the unlock after it is one
  // more system call on every poll, which at 500 polls a second is a good
  // part of the monitor's idle cost. stop_requested (under the mutex) stays
  // for the waits that pair with `finished`.
  std::atomic<std::uint32_t> stop_word{0};

  bool stopping() const { return stop_word.load(std::memory_order_acquire) != 0; }

  void request_stop() {
    {
      std::lock_guard lock(mutex);
      stop_requested = true;
      stop_word.store(1, std::memory_order_release);
    }
    ::syscall(SYS_futex, &stop_word, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
    changed.notify_all();
  }

  // Waits on the stop flag; true when a stop was requested.
  bool wait(double seconds) {
    if (stopping()) return true;
    if (settings.clock) {
      settings.clock->sleep(seconds);
      // A fake clock returns at once; a short real pause keeps the loop from
      // spinning flat out while a test watches it.
      std::unique_lock lock(mutex);
      changed.wait_for(lock, std::chrono::microseconds(200), [this] { return stop_requested; });
      return stop_requested;
    }
    timespec deadline{};
    ::clock_gettime(CLOCK_MONOTONIC, &deadline);
    const auto nanoseconds = static_cast<std::int64_t>(std::max(0.0, seconds) * 1e9);
    deadline.tv_sec += static_cast<time_t>(nanoseconds / 1000000000);
    deadline.tv_nsec += static_cast<long>(nanoseconds % 1000000000);
    if (deadline.tv_nsec >= 1000000000) {
      deadline.tv_nsec -= 1000000000;
      ++deadline.tv_sec;
    }
    for (;;) {
      if (stopping()) return true;
      // Sleeps only while the word is still 0; the deadline is absolute on
      // the monotonic clock, so wake-ups for other reasons do not stretch it.
      const long result = ::syscall(SYS_futex, &stop_word, FUTEX_WAIT_BITSET_PRIVATE, 0, &deadline, nullptr,
                                    FUTEX_BITSET_MATCH_ANY);
      if (result == -1 && errno == ETIMEDOUT) return stopping();
    }
  }

  void log(const std::string& line) {
    deliver([&] {
      if (settings.log_error) {
        settings.log_error(line);
      } else {
        std::cerr << line << '\n' << std::flush;
      }
    });
  }

  void fail_start(const std::string& message) {
    if (stopping()) return;  // nobody waits for this run any more
    log(message);
    deliver([&] {
      if (on_error) on_error(message);
    });
  }

  void mark_finished() {
    {
      std::lock_guard lock(mutex);
      finished = true;
    }
    changed.notify_all();
  }

  static void main(std::shared_ptr<Run> run);
  void poll_until_stopped(PigpioConnection& pi);
};

void ZYLKeypadMonitor::Run::main(std::shared_ptr<Run> run) {
  // start() stores the thread object under the lock; wait for that, since a
  // stop() from one of our callbacks detaches it.
  { std::lock_guard lock(run->mutex); }
  // The kernel keeps 15 characters of a thread name.
  pthread_setname_np(pthread_self(), "ZYLKeypadMonito");
  const ScopedSigpipeBlock no_sigpipe;  // a daemon that dies must not end the process
  std::unique_ptr<PigpioConnection> pi;
  try {
    pi = run->settings.connector ? run->settings.connector() : pigpiod_connector()();
  } catch (const PigpioClientMissing& error) {
    run->fail_start(std::string("Physical keypad disabled: pigpio client library is not installed (") +
                    error.what() + ").");
    run->mark_finished();
    return;
  } catch (const std::exception& error) {
    run->fail_start(std::string("Physical keypad disabled: ") + error.what());
    run->mark_finished();
    return;
  }
  if (!pi || !pi->connected()) {
    run->fail_start("Physical keypad disabled: could not connect to pigpiod.");
    run->mark_finished();
    return;
  }
  run->poll_until_stopped(*pi);
  pi->stop();
  pi.reset();
  run->mark_finished();
}

void ZYLKeypadMonitor::Run::poll_until_stopped(PigpioConnection& pi) {
  FrontPanelOptions options;
  options.i2c_bus = settings.i2c_bus;
  options.address = settings.address;
  options.debounce_seconds = settings.debounce_seconds;
  options.clock = settings.clock;
  // Settling pauses end early on stop, so a stop during configuration is quick.
  options.sleep = [this](double seconds) { wait(seconds); };
  auto forward = [this](std::string_view name, std::optional<int>) {
    deliver([&] {
      if (on_key) on_key(std::string(name));
    });
  };

  while (!stopping()) {
    std::unique_ptr<TCA8418FrontPanel> driver;
    try {
      driver = std::make_unique<TCA8418FrontPanel>(pi, forward, options);
      driver->open();
      deliver([&] {
        if (on_ready) on_ready();
      });
      while (!stopping()) {
        const bool handled = driver->poll_once();
        if (wait(handled ? BUSY_POLL_INTERVAL : settings.poll_interval)) break;
      }
    } catch (const std::exception& error) {
      if (!stopping()) log(std::string("Physical keypad I2C error; retrying in 0.5 seconds: ") + error.what());
    } catch (...) {
      if (!stopping()) log("Physical keypad I2C error; retrying in 0.5 seconds: unknown error");
    }
    if (driver) {
      try {
        driver->close();
      } catch (...) {
      }
      driver.reset();
    }
    if (stopping()) break;
    wait(RETRY_DELAY);
  }
}

ZYLKeypadMonitor::ZYLKeypadMonitor(OnKey on_key, OnReady on_ready, OnError on_error,
                                   KeypadMonitorSettings settings)
    : on_key_(std::move(on_key)),
      on_ready_(std::move(on_ready)),
      on_error_(std::move(on_error)),
      settings_(std::move(settings)) {}

ZYLKeypadMonitor::~ZYLKeypadMonitor() { stop(); }

bool ZYLKeypadMonitor::running() const {
  if (!run_) return false;
  std::lock_guard lock(run_->mutex);
  return !run_->finished;
}

void ZYLKeypadMonitor::start() {
  if (running()) return;
  if (run_ && run_->thread.joinable()) run_->thread.join();  // ended on its own
  auto run = std::make_shared<Run>();
  run->on_key = on_key_;
  run->on_ready = on_ready_;
  run->on_error = on_error_;
  run->settings = settings_;
  {
    std::lock_guard lock(run->mutex);
    run->thread = std::thread(&Run::main, run);
  }
  run_ = std::move(run);
}

void ZYLKeypadMonitor::stop(double timeout) {
  if (!run_) return;
  auto run = std::move(run_);
  run->request_stop();
  // Waits for a callback in progress on the monitor thread to return.
  run->close_callbacks();
  if (run->thread.get_id() == std::this_thread::get_id()) {
    // Called from one of our own callbacks: the thread ends after it returns.
    run->thread.detach();
    return;
  }
  bool ended;
  {
    std::unique_lock lock(run->mutex);
    ended = run->changed.wait_for(lock, std::chrono::duration<double>(std::max(0.0, timeout)),
                                  [&] { return run->finished; });
  }
  if (run->thread.joinable()) {
    if (ended) {
      run->thread.join();
    } else {
      run->thread.detach();  // it holds its own share of the state
    }
  }
}

}  // namespace zyl::frontpanel
