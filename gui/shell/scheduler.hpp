#pragma once

#include <functional>

namespace zyl::gui {

class EventLoop;

// Timers on the event loop; post() may be called from any thread. Logic that
// waits takes this instead of the event loop, so tests run it on a fake one.
class Scheduler {
 public:
  virtual ~Scheduler() = default;
  virtual int after(int ms, std::function<void()> fn) = 0;
  virtual void cancel(int id) = 0;
  virtual void post(std::function<void()> fn) = 0;
};

// The window's event loop as a scheduler.
class LoopScheduler final : public Scheduler {
 public:
  explicit LoopScheduler(EventLoop& loop) : loop_(loop) {}
  int after(int ms, std::function<void()> fn) override;
  void cancel(int id) override;
  void post(std::function<void()> fn) override;

 private:
  EventLoop& loop_;
};

}  // namespace zyl::gui
