/*
 * Tests the background keypad monitor, whose thread connects to the daemon, sets up the chip,
 * reports ready and then polls, passing key names to its owner through callbacks. Some tests put
 * it over a register model with a fake clock, others run it through the client library against a
 * fake daemon in real time. I2C errors are logged and retried with the chip reopened, while a
 * failed connection ends the thread with one error. Once stop() has returned, the owner must hear
 * nothing more, even if the thread is still stuck in a call. Results cross threads through Inbox
 * objects, which the tests wait on.
 */
#include "frontpanel/keypad_monitor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "frontpanel_test_support.hpp"
#include "sim/fake_clock.hpp"
#include "sim/frontpanel/fake_pigpio_connection.hpp"
#include "sim/frontpanel/fake_pigpio_daemon.hpp"
#include "sim/frontpanel/fake_tca8418.hpp"

namespace zyl::frontpanel {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::eventually;
using testing::Inbox;

// What a monitor reported through its callbacks and its error lines.
struct Reports {
  Inbox<std::string> keys;
  Inbox<int> ready;
  Inbox<std::string> errors;     // on_error
  Inbox<std::string> log_lines;  // standard-error lines

  // The callbacks capture this object, so it has to outlive the monitor's thread and not just the
  // monitor, which can be destroyed while a stuck thread lives on.
  std::unique_ptr<ZYLKeypadMonitor> make(KeypadMonitorSettings settings) {
    settings.log_error = [this](const std::string& line) { log_lines.push(line); };
    return std::make_unique<ZYLKeypadMonitor>([this](const std::string& name) { keys.push(name); },
                                              [this] { ready.push(1); },
                                              [this](const std::string& message) { errors.push(message); },
                                              std::move(settings));
  }
};

// The monitor over a register model, without a daemon, on a fake clock.
class KeypadMonitorTest : public ::testing::Test {
 protected:
  std::unique_ptr<ZYLKeypadMonitor> make_monitor() {
    KeypadMonitorSettings settings;
    settings.clock = clock_;
    // Runs on the monitor's thread, which is why connects_ is atomic. The stopped flag is shared,
    // so it can still be read after the monitor has destroyed the connection.
    settings.connector = [this]() -> std::unique_ptr<PigpioConnection> {
      ++connects_;
      auto connection = std::make_unique<sim::FakePigpioConnection>(chip_);
      connection_stopped_ = connection->stopped_flag();
      return connection;
    };
    return reports_.make(std::move(settings));
  }

  // Counts writes of the front-panel value to REG_CFG as a measure of how often the chip was set
  // up.
  int configurations() const {
    const auto writes = chip_->writes();
    return static_cast<int>(std::count(writes.begin(), writes.end(), std::pair<int, int>(REG_CFG, CFG_FRONT_PANEL)));
  }

  std::shared_ptr<sim::FakeTca8418> chip_ = std::make_shared<sim::FakeTca8418>();
  std::shared_ptr<sim::FakeClock> clock_ = std::make_shared<sim::FakeClock>();
  std::atomic<int> connects_{0};
  std::shared_ptr<const std::atomic<bool>> connection_stopped_;  // set on the monitor thread
  Reports reports_;
};

TEST_F(KeypadMonitorTest, DeliversKeyNamesAfterReady) {
  auto monitor = make_monitor();
  monitor->start();
  monitor->start();  // a running monitor is not started twice
  ASSERT_TRUE(reports_.ready.wait_for_size(1));
  chip_->press(3);
  chip_->set_knob(2);
  ASSERT_TRUE(reports_.keys.wait_for_size(2));
  // Also fixes the order: a key waiting in the chip is delivered before a knob change made after
  // it.
  EXPECT_THAT(reports_.keys.items(), ElementsAre("Enter", "Knob CW"));
  monitor->stop();
  EXPECT_FALSE(monitor->running());
  EXPECT_EQ(connects_, 1);
  // The connector set this pointer before ready was pushed, and the Inbox mutex orders that write
  // before this read.
  EXPECT_TRUE(*connection_stopped_) << "the daemon connection ends with the thread";
  EXPECT_FALSE(chip_->is_open());
  EXPECT_EQ(reports_.errors.size(), 0u);
}

TEST_F(KeypadMonitorTest, PollsEveryIntervalWhenIdleAndFasterWhileBusy) {
  auto monitor = make_monitor();
  monitor->start();
  ASSERT_TRUE(reports_.ready.wait_for_size(1));
  // The fake clock records the requested waits, so twenty idle polls can be checked without
  // depending on real time.
  ASSERT_TRUE(eventually([&] { return clock_->sleeps().size() > 20; }));
  EXPECT_THAT(clock_->sleeps(), Contains(DEFAULT_POLL_INTERVAL));
  EXPECT_THAT(clock_->sleeps(), Not(Contains(ZYLKeypadMonitor::BUSY_POLL_INTERVAL)));
  chip_->press(1);
  ASSERT_TRUE(reports_.keys.wait_for_size(1));
  // Polled, because the key callback runs before the wait that follows it, so the short interval
  // may not be recorded yet.
  EXPECT_TRUE(eventually([&] {
    const auto sleeps = clock_->sleeps();
    return std::find(sleeps.begin(), sleeps.end(), ZYLKeypadMonitor::BUSY_POLL_INTERVAL) != sleeps.end();
  })) << "a poll that handled something is followed by the short wait";
  monitor->stop();
}

TEST_F(KeypadMonitorTest, I2CErrorsAreRetriedWithAFullReconfiguration) {
  auto monitor = make_monitor();
  monitor->start();
  ASSERT_TRUE(reports_.ready.wait_for_size(1));
  // Empties the list so that the retry delay found later must belong to the fault set up next.
  clock_->clear_sleeps();
  // The FIFO now returns the same code on every read, so draining it cannot finish and the driver
  // gives up with an error.
  chip_->set_stuck_fifo(0x81);
  ASSERT_TRUE(reports_.log_lines.wait_for_size(1));
  chip_->set_stuck_fifo(std::nullopt);
  ASSERT_TRUE(reports_.ready.wait_for_size(2)) << "ready again after reopening";

  EXPECT_EQ(reports_.log_lines.items().front(),
            "Physical keypad I2C error; retrying in 0.5 seconds: TCA8418 key-event FIFO did not drain");
  EXPECT_THAT(clock_->sleeps(), Contains(ZYLKeypadMonitor::RETRY_DELAY));
  // Lower bounds, because the thread may fail and reopen more than once before the FIFO is freed.
  EXPECT_GE(chip_->closes(), 1);
  EXPECT_GE(chip_->opens(), 2);
  EXPECT_GE(configurations(), 2);
  EXPECT_EQ(connects_, 1) << "the daemon connection is kept across retries";

  chip_->press(2);
  // One entry comes from the stuck code 0x81, which was itself reported as a key, so the press of
  // Esc makes the second.
  ASSERT_TRUE(reports_.keys.wait_for_size(2));
  EXPECT_EQ(reports_.keys.items().back(), "Esc");
  monitor->stop();
  EXPECT_EQ(reports_.errors.size(), 0u) << "I2C errors never reach on_error";
}

TEST_F(KeypadMonitorTest, FailedOpensAreRetriedUntilTheChipAnswers) {
  // Three failed opens must give three log lines, and the fourth attempt succeeds. The half-second
  // delays pass on the fake clock.
  chip_->fail_opens(-71, 3);
  auto monitor = make_monitor();
  monitor->start();
  ASSERT_TRUE(reports_.ready.wait_for_size(1));
  monitor->stop();
  const auto lines = reports_.log_lines.items();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            "Physical keypad I2C error; retrying in 0.5 seconds: could not open I2C bus 1 address 0x34 (pigpio error -71)");
}

TEST_F(KeypadMonitorTest, CallbackErrorsCountAsKeypadErrors) {
  KeypadMonitorSettings settings;
  settings.clock = clock_;
  settings.connector = [this] { return std::make_unique<sim::FakePigpioConnection>(chip_); };
  settings.log_error = [this](const std::string& line) { reports_.log_lines.push(line); };
  // The exception is thrown on the monitor's thread, where leaving it uncaught would end the
  // process. It has to be handled like an I2C error: logged, then followed by a new start.
  ZYLKeypadMonitor monitor([](const std::string&) { throw std::runtime_error("window gone"); },
                           [this] { reports_.ready.push(1); }, nullptr, settings);
  monitor.start();
  ASSERT_TRUE(reports_.ready.wait_for_size(1));
  chip_->press(1);
  // The second ready proves that the monitor went on after the exception and set the chip up
  // again.
  ASSERT_TRUE(reports_.ready.wait_for_size(2));
  monitor.stop();
  EXPECT_THAT(reports_.log_lines.items().front(), HasSubstr("window gone"));
}

// A daemon connection whose chosen register access hangs until released, as
// a daemon that stops answering in the middle of a call.
class HangingDevice final : public I2CAccess {
 public:
  explicit HangingDevice(std::shared_ptr<sim::FakeTca8418> chip) : chip_(std::move(chip)) {}

  // Arms the hang from the test's thread. Opening and closing the device pass straight through;
  // reads and writes of the chosen register block.
  void hang_on(int reg) {
    std::lock_guard lock(mutex_);
    hang_register_ = reg;
  }
  bool wait_until_hung() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return hung_; });
  }
  // Lasting: released_ stays true, so the access that was stuck and the ones after it go through.
  void release() {
    {
      std::lock_guard lock(mutex_);
      hang_register_ = -1;
      released_ = true;
    }
    changed_.notify_all();
  }

  int i2c_open(unsigned bus, unsigned address, unsigned flags) override { return chip_->i2c_open(bus, address, flags); }
  int i2c_close(unsigned handle) override { return chip_->i2c_close(handle); }
  int i2c_read_byte_data(unsigned handle, unsigned reg) override {
    maybe_hang(static_cast<int>(reg));
    return chip_->i2c_read_byte_data(handle, reg);
  }
  int i2c_write_byte_data(unsigned handle, unsigned reg, unsigned value) override {
    maybe_hang(static_cast<int>(reg));
    return chip_->i2c_write_byte_data(handle, reg, value);
  }

 private:
  // Blocks before the chip is touched, so a held access has had no effect yet. One condition
  // variable serves both directions: it tells the test that the thread hangs, and later wakes the
  // thread. The wait gives up the mutex, which release() needs.
  void maybe_hang(int reg) {
    std::unique_lock lock(mutex_);
    if (reg != hang_register_ || released_) return;
    hung_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
  }

  std::shared_ptr<sim::FakeTca8418> chip_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int hang_register_ = -1;
  bool hung_ = false;
  bool released_ = false;
};

// Whatever the thread was doing when stop() returned, nothing reaches the
// owner afterwards, even when the thread finishes the call much later.
TEST(KeypadMonitorHangingDaemon, NoCallbackRunsAfterStopReturned) {
  struct Case {
    const char* what;
    int reg;           // where the daemon hangs
    bool press_first;  // a key is waiting when it hangs
  };
  const Case cases[] = {
      {"hang while reading a key event", REG_KEY_EVENT_A, true},
      {"hang while configuring", REG_CFG, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto chip = std::make_shared<sim::FakeTca8418>();
    auto device = std::make_shared<HangingDevice>(chip);
    std::shared_ptr<const std::atomic<bool>> connection_stopped;
    Reports reports;
    KeypadMonitorSettings settings;
    settings.clock = std::make_shared<sim::FakeClock>();
    settings.connector = [&]() -> std::unique_ptr<PigpioConnection> {
      auto connection = std::make_unique<sim::FakePigpioConnection>(device);
      connection_stopped = connection->stopped_flag();
      return connection;
    };
    auto monitor = reports.make(settings);
    if (c.press_first) {
      monitor->start();
      ASSERT_TRUE(reports.ready.wait_for_size(1));
      // Armed after ready, so that set-up cannot run into the hang. The key pressed next makes the
      // thread read the event register. The other case arms the hang before start() because it has
      // to strike during set-up.
      device->hang_on(c.reg);
      chip->press(3);
    } else {
      device->hang_on(c.reg);
      monitor->start();
    }
    ASSERT_TRUE(device->wait_until_hung());
    // Taken while the thread is held inside the device, so the counts cannot move between here and
    // stop().
    const std::size_t keys_before = reports.keys.size();
    const std::size_t ready_before = reports.ready.size();
    // The thread cannot finish, so stop() has to give up after 20 ms and leave it behind.
    monitor->stop(0.02);
    monitor.reset();  // the owner is gone as well
    device->release();
    // The thread uses locals of this loop by reference, so the case must not end before the thread
    // does. Waiting here also gives a late callback the chance to show up in the counts below.
    ASSERT_TRUE(eventually([&] { return connection_stopped && *connection_stopped; })) << "thread ended";
    EXPECT_EQ(reports.keys.size(), keys_before);
    EXPECT_EQ(reports.ready.size(), ready_before);
    EXPECT_EQ(reports.log_lines.size(), 0u);
  }
}

TEST_F(KeypadMonitorTest, StopFromInsideACallbackDoesNotWaitForItself) {
  std::unique_ptr<ZYLKeypadMonitor> monitor;
  Inbox<double> stop_took;  // seconds stop() took inside the callback
  KeypadMonitorSettings settings;
  settings.clock = clock_;
  settings.connector = [this]() -> std::unique_ptr<PigpioConnection> {
    auto connection = std::make_unique<sim::FakePigpioConnection>(chip_);
    connection_stopped_ = connection->stopped_flag();
    return connection;
  };
  monitor = std::make_unique<ZYLKeypadMonitor>(
      [&](const std::string& name) {
        reports_.keys.push(name);
        const auto before = std::chrono::steady_clock::now();
        // Called on the thread that stop() would wait for. Waiting would use up the full 5
        // seconds, so the 2-second bound below tells the two apart.
        monitor->stop(5.0);
        stop_took.push(std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count());
      },
      [this] { reports_.ready.push(1); }, nullptr, settings);
  monitor->start();
  ASSERT_TRUE(reports_.ready.wait_for_size(1));
  chip_->press(1);
  // The wait is longer than the stop time-out, so a stop() that did wait would still be measured
  // and fail on its duration.
  ASSERT_TRUE(stop_took.wait_for_size(1, 10.0));
  EXPECT_LT(stop_took.items().front(), 2.0) << "stop() on the monitor's own thread does not wait out its time-out";
  // stop() returned without the thread having ended, and the callback refers to locals of this
  // test, so they must stay until the connection is gone.
  ASSERT_TRUE(eventually([&] { return connection_stopped_ && *connection_stopped_; })) << "the thread ends";
  EXPECT_EQ(reports_.keys.items(), std::vector<std::string>{"Back"});
}

TEST(KeypadMonitorStartup, UnusableKeypadServiceEndsTheThreadWithOneError) {
  struct Case {
    const char* what;
    PigpioConnector connector;
    std::string message;
  };
  const Case cases[] = {
      {"daemon not reachable",
       [] { return std::make_unique<sim::FakePigpioConnection>(std::make_shared<sim::FakeTca8418>(), false); },
       "Physical keypad disabled: could not connect to pigpiod."},
      {"client library missing",
       []() -> std::unique_ptr<PigpioConnection> { throw PigpioClientMissing("libpigpiod_if2.so.1"); },
       "Physical keypad disabled: pigpio client library is not installed (libpigpiod_if2.so.1)."},
  };
  for (const auto& c : cases) {
    Reports reports;
    KeypadMonitorSettings settings;
    settings.clock = std::make_shared<sim::FakeClock>();
    settings.connector = c.connector;
    auto monitor = reports.make(settings);
    monitor->start();
    ASSERT_TRUE(reports.errors.wait_for_size(1)) << c.what;
    // The error is reported from the thread itself, which may still be on its way out when the
    // message arrives.
    EXPECT_TRUE(eventually([&] { return !monitor->running(); })) << c.what;
    EXPECT_THAT(reports.errors.items(), ElementsAre(c.message)) << c.what;
    EXPECT_THAT(reports.log_lines.items(), ElementsAre(c.message)) << c.what;
    EXPECT_EQ(reports.ready.size(), 0u);
    // Stopping a monitor whose thread has already ended must be harmless.
    monitor->stop();
  }
}

// Through the real client library, against the fake daemon, in real time.
class KeypadMonitorDaemonTest : public ::testing::Test {
 protected:
  KeypadMonitorDaemonTest() { daemon_.add_i2c_device(1, 0x34, chip_); }

  std::shared_ptr<sim::FakeTca8418> chip_ = std::make_shared<sim::FakeTca8418>();
  sim::FakePigpioDaemon daemon_;
  Reports reports_;
};

TEST_F(KeypadMonitorDaemonTest, KeysTravelThroughTheDaemonAndStopIsPrompt) {
  KeypadMonitorSettings settings;
  // No clock is set here, so the monitor runs in real time.
  settings.connector = pigpiod_connector(daemon_.address());
  auto monitor = reports_.make(settings);
  monitor->start();
  ASSERT_TRUE(reports_.ready.wait_for_size(1));
  // Key 56 is row 5, column 5, since 56 - 1 = 55. The knob then goes from 3 to 1, one step
  // counter-clockwise.
  chip_->press(56);
  chip_->set_knob(1);
  ASSERT_TRUE(reports_.keys.wait_for_size(2));
  EXPECT_THAT(reports_.keys.items(), ElementsAre("Knob Push", "Knob CCW"));
  // Shows that the register reads went over the daemon's protocol and not straight to the chip
  // model.
  EXPECT_GT(daemon_.command_count(sim::FakePigpioDaemon::CMD_I2CRB), 0);

  const auto before = std::chrono::steady_clock::now();
  monitor->stop();
  const auto took = std::chrono::steady_clock::now() - before;
  // A prompt stop is a few milliseconds; the bound leaves room for a busy
  // machine and stays well under the second after which stop gives up.
  EXPECT_LT(took, std::chrono::milliseconds(500)) << "stop waits at most one poll";
  EXPECT_FALSE(monitor->running());
  EXPECT_FALSE(chip_->is_open());
  EXPECT_TRUE(eventually([&] { return daemon_.live_connections() == 0; })) << "daemon connection closed";
}

TEST_F(KeypadMonitorDaemonTest, ADaemonThatDiesIsRetriedNotFatal) {
  KeypadMonitorSettings settings;
  settings.connector = pigpiod_connector(daemon_.address());
  auto monitor = reports_.make(settings);
  monitor->start();
  ASSERT_TRUE(reports_.ready.wait_for_size(1));
  daemon_.shutdown();  // writes to the dead socket must not raise SIGPIPE in the process
  ASSERT_TRUE(reports_.log_lines.wait_for_size(1));
  // Just the beginning is compared, because the failing call depends on where the thread was when
  // the daemon went away.
  EXPECT_THAT(reports_.log_lines.items().front(),
              ::testing::StartsWith("Physical keypad I2C error; retrying in 0.5 seconds: I2C "));
  monitor->stop();
  EXPECT_FALSE(monitor->running());
  EXPECT_EQ(reports_.errors.size(), 0u);
}

TEST_F(KeypadMonitorDaemonTest, NoDaemonOnThePortDisablesTheKeypad) {
  KeypadMonitorSettings settings;
  settings.connector = pigpiod_connector({"127.0.0.1", std::to_string(sim::unused_loopback_port())});
  auto monitor = reports_.make(settings);
  monitor->start();
  ASSERT_TRUE(reports_.errors.wait_for_size(1));
  EXPECT_EQ(reports_.errors.items().front(), "Physical keypad disabled: could not connect to pigpiod.");
  monitor->stop();
}

TEST(KeypadMonitorBlockedConnect, StopDoesNotWaitForAConnectThatHangs) {
  Reports reports;
  // Held in an optional so that the test can choose the moment at which the listener goes away.
  std::optional<sim::SilentListener> listener(std::in_place);
  KeypadMonitorSettings settings;
  settings.connector = pigpiod_connector(listener->address());
  auto monitor = reports.make(settings);
  monitor->start();
  ASSERT_TRUE(listener->wait_for_caller(10)) << "it blocks in the connect";
  const auto before = std::chrono::steady_clock::now();
  monitor->stop(0.05);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(500));
  EXPECT_FALSE(monitor->running()) << "the monitor forgets the thread";
  monitor.reset();
  listener.reset();  // the hung connect now fails; the thread ends on its own
  // A callback that must not happen cannot be waited for, so the thread gets a little real time to
  // fail and end before the counts are read.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(reports.errors.size(), 0u) << "a stopped monitor reports nothing";
  EXPECT_EQ(reports.ready.size(), 0u);
}

}  // namespace
}  // namespace zyl::frontpanel
