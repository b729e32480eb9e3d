#pragma once

// Timers on a clock the test moves; posts queue until run. Given a fake
// clock, moving the timers moves the clock with them, so code that reads the
// time between frames sees the same time as its timers.
#include <functional>
#include <map>
#include <utility>
#include <vector>

#include "gui/shell/scheduler.hpp"
#include "sim/fake_clock.hpp"

namespace zyl::gui {

class FakeScheduler : public Scheduler {
 public:
  FakeScheduler() = default;
  explicit FakeScheduler(sim::FakeClock& clock) : clock_(&clock) {}

  int now = 0;
  std::multimap<int, std::pair<int, std::function<void()>>> timers;
  std::vector<std::function<void()>> posted;
  int next_id = 1;

  int after(int ms, std::function<void()> fn) override {
    int id = next_id++;
    timers.emplace(now + ms, std::make_pair(id, std::move(fn)));
    return id;
  }
  void cancel(int id) override {
    for (auto it = timers.begin(); it != timers.end(); ++it) {
      if (it->second.first == id) {
        timers.erase(it);
        return;
      }
    }
  }
  void post(std::function<void()> fn) override { posted.push_back(std::move(fn)); }
  void run_posted() {
    auto work = std::move(posted);
    posted.clear();
    for (auto& fn : work) fn();
  }
  void advance(int ms) {
    int until = now + ms;
    while (!timers.empty() && timers.begin()->first <= until) {
      auto it = timers.begin();
      move_to(it->first);
      auto fn = std::move(it->second.second);
      timers.erase(it);
      fn();
      run_posted();
    }
    move_to(until);
  }

 private:
  void move_to(int ms) {
    if (clock_) clock_->advance((ms - now) / 1000.0);
    now = ms;
  }

  sim::FakeClock* clock_ = nullptr;
};

}  // namespace zyl::gui
