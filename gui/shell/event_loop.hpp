#pragma once

#include <QObject>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "instrument/clock.hpp"

class QTimer;

namespace zyl::gui {

// The window's event loop as the areas see it: hand work over from any
// thread, run work later, and read the clock. Everything but post() is for the
// event loop thread.
class EventLoop : public QObject {
  Q_OBJECT
 public:
  explicit EventLoop(std::shared_ptr<instrument::Clock> clock, QObject* parent = nullptr);
  ~EventLoop() override;

  // Runs fn on the event loop as soon as possible; safe from any thread.
  void post(std::function<void()> fn);
  // Runs fn after ms milliseconds; the id cancels it.
  int after(int ms, std::function<void()> fn);
  void cancel(int id);
  // Stops every scheduled callback (window shutdown); posts still run.
  void cancel_all();

  instrument::Clock& clock() const { return *clock_; }
  const std::shared_ptr<instrument::Clock>& shared_clock() const { return clock_; }
  double now() const { return clock_->monotonic(); }

 private slots:
  void drain();

 private:
  std::shared_ptr<instrument::Clock> clock_;
  // Work handed over by other threads; the queue's own lock orders the
  // hand-over.
  std::mutex post_mutex_;
  std::deque<std::function<void()>> posted_;
  std::map<int, QTimer*> timers_;
  int next_timer_id_ = 1;
};

}  // namespace zyl::gui
