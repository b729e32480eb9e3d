// Keypad start-up and the status hold on a fake clock.
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

#include "gui/frontpanel/keypad_startup.hpp"
#include "tests/gui/fake_scheduler.hpp"

namespace zyl::gui {
namespace {

// Lets a test see how many monitors exist: the count goes up on construction and down on
// destruction. It is held by reference because the test reads it after the service itself is gone.
struct FakeService : KeypadService {
  explicit FakeService(int& live) : live(live) { ++live; }
  ~FakeService() override { --live; }
  int& live;
};

class KeypadStartupTest : public ::testing::Test {
 protected:
  // Each test keeps the returned object as a local, so it is destroyed before the fixture members
  // it refers to.
  std::unique_ptr<FrontPanelStartup> make(bool enabled) {
    return std::make_unique<FrontPanelStartup>(
        enabled, scheduler, status,
        [this](KeypadCallbacks cb) -> std::unique_ptr<KeypadService> {
          // Counted before the possible throw, so starts includes failed attempts while live does
          // not.
          ++starts;
          // Keeps the newest monitor's callbacks, through which the test plays the monitor's part.
          // Each start overwrites those of the one before.
          callbacks = cb;
          if (fail_starts > 0) {
            --fail_starts;
            throw std::runtime_error("no thread");
          }
          return std::make_unique<FakeService>(live);
        },
        [this](const std::string& key) { keys.push_back(key); },
        [this](const std::string& line) { lines.push_back(line); });
  }

  FakeScheduler scheduler;
  Observable<std::string> status{"Disconnected"};
  KeypadCallbacks callbacks;
  int starts = 0;
  int fail_starts = 0;
  int live = 0;
  std::vector<std::string> keys;
  std::vector<std::string> lines;
};

TEST_F(KeypadStartupTest, StartsAfterHalfASecondAndRetriesUntilTheKeypadAnswers) {
  auto startup = make(true);
  // Construction alone has already replaced "Disconnected"; no start has been scheduled yet.
  EXPECT_EQ(status.get(), std::string(FRONT_PANEL_LOADING_TEXT));
  startup->schedule_first_start();
  // 499 ms and then 1 ms pin the delay to exactly 500 ms.
  scheduler.advance(499);
  EXPECT_EQ(starts, 0);
  scheduler.advance(1);
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(lines.back(), "Physical keypad monitor started");

  // The daemon is absent: the monitor reports and ends; a retry every 2.5 s.
  callbacks.on_error("Physical keypad disabled: could not connect to pigpiod.");
  // A report takes effect when the posted work runs, so each callback here is followed by
  // run_posted() before anything is checked.
  scheduler.run_posted();
  EXPECT_TRUE(startup->retry_pending());
  callbacks.on_error("again");  // a second report schedules no second retry
  scheduler.run_posted();
  scheduler.advance(2499);
  EXPECT_EQ(starts, 1);
  scheduler.advance(1);
  EXPECT_EQ(starts, 2);
  EXPECT_EQ(live, 1) << "the ended monitor was replaced, not kept beside the new one";
  callbacks.on_error("still absent");
  scheduler.run_posted();
  scheduler.advance(2500);
  EXPECT_EQ(starts, 3);
  EXPECT_EQ(status.get(), std::string(FRONT_PANEL_LOADING_TEXT)) << "never connected while absent";

  // It appears: ready, keys flow, no more retries.
  callbacks.on_ready();
  callbacks.on_key("Knob CW");
  scheduler.run_posted();
  EXPECT_TRUE(startup->connected());
  EXPECT_EQ(status.get(), std::string(FRONT_PANEL_CONNECTED_TEXT));
  EXPECT_EQ(keys, std::vector<std::string>{"Knob CW"});
  callbacks.on_error("late");
  scheduler.run_posted();
  EXPECT_FALSE(startup->retry_pending());
  // A second ready report changes nothing.
  status.set("Frequency updated");
  callbacks.on_ready();
  scheduler.run_posted();
  EXPECT_EQ(status.get(), "Frequency updated");
  // Twice the five-second hold: were one still running, the loading text would have come back by
  // now.
  scheduler.advance(10000);
  EXPECT_EQ(status.get(), "Frequency updated") << "once connected, messages stand";
}

// The hold runs from the first message: 3000 + 1999 + 1 = 5000 ms. "Frequency updated", set at
// 3000, therefore stands for only two seconds.
TEST_F(KeypadStartupTest, OtherMessagesStandFiveSecondsWhileLoading) {
  auto startup = make(true);
  status.set("Connected: ZYL-9220T S/N 1");
  scheduler.advance(3000);
  status.set("Frequency updated");  // no second hold: the first one still runs
  scheduler.advance(1999);
  EXPECT_EQ(status.get(), "Frequency updated");
  scheduler.advance(1);
  EXPECT_EQ(status.get(), std::string(FRONT_PANEL_LOADING_TEXT));
  EXPECT_FALSE(startup->hold_pending()) << "the loading text itself starts no hold";
  status.set("RF ON");
  EXPECT_TRUE(startup->hold_pending());
  // Cleared so that the on_ready called below can only come from the start() that follows.
  callbacks = {};
  startup->start();
  callbacks.on_ready();
  scheduler.run_posted();
  EXPECT_FALSE(startup->hold_pending()) << "ready cancels the hold";
  EXPECT_EQ(status.get(), std::string(FRONT_PANEL_CONNECTED_TEXT));
}

TEST_F(KeypadStartupTest, FailedStartIsRetriedAndStopEndsEverything) {
  auto startup = make(true);
  // One failure only: the first start throws inside the factory, the retry gets through.
  fail_starts = 1;
  startup->start();
  EXPECT_EQ(lines.back(), "Physical keypad disabled: no thread");
  EXPECT_FALSE(startup->has_monitor());
  scheduler.advance(2500);
  EXPECT_EQ(starts, 2);
  EXPECT_TRUE(startup->has_monitor());
  startup->start();
  EXPECT_EQ(starts, 2) << "one monitor at a time";
  // A key handed over just before the window went is dropped.
  callbacks.on_key("Enter");
  // The order matters: the key is already queued when its owner goes, and running the queue
  // afterwards must neither deliver it nor touch the destroyed object.
  startup.reset();
  EXPECT_EQ(live, 0);
  scheduler.run_posted();
  EXPECT_TRUE(keys.empty());
}

TEST_F(KeypadStartupTest, WithoutTheOptionNothingHappens) {
  auto startup = make(false);
  EXPECT_EQ(status.get(), "Disconnected");
  startup->schedule_first_start();
  status.set("Frequency updated");
  // Far beyond the 500 ms start, the 2.5 s retry and the 5 s hold, so none of them was set up.
  // connected() is true all the same, as there is no keypad to wait for.
  scheduler.advance(60000);
  EXPECT_EQ(starts, 0);
  EXPECT_EQ(status.get(), "Frequency updated");
  EXPECT_TRUE(startup->connected());
}

}  // namespace
}  // namespace zyl::gui
