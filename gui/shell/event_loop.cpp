/*
 * Runs callbacks on the event loop thread, either handed over through a locked queue or delayed by
 * single-shot timers. post() queues the work and one drain() call for it, so items run in queue
 * order; timers_ holds the timers still to fire, keyed by the id from after().
 */
#include "gui/shell/event_loop.hpp"

#include <QMetaObject>
#include <QTimer>

namespace zyl::gui {

EventLoop::EventLoop(std::shared_ptr<instrument::Clock> clock, QObject* parent)
    : QObject(parent), clock_(clock ? std::move(clock) : instrument::system_clock()) {}

EventLoop::~EventLoop() { cancel_all(); }

void EventLoop::post(std::function<void()> fn) {
  {
    std::lock_guard lock(post_mutex_);
    posted_.push_back(std::move(fn));
  }
  // One queued call per item; the call carries nothing, the queue does.
  QMetaObject::invokeMethod(this, "drain", Qt::QueuedConnection);
}

void EventLoop::drain() {
  std::function<void()> fn;
  {
    std::lock_guard lock(post_mutex_);
    if (posted_.empty()) return;
    // Taken out under the lock but run after its release, so the work may itself call post()
    // without deadlock.
    fn = std::move(posted_.front());
    posted_.pop_front();
  }
  fn();
}

int EventLoop::after(int ms, std::function<void()> fn) {
  int id = next_timer_id_++;
  auto* timer = new QTimer(this);
  timer->setSingleShot(true);
  timers_[id] = timer;
  connect(timer, &QTimer::timeout, this, [this, id, timer, fn = std::move(fn)] {
    // Forgotten before fn runs, so cancelling this id from within finds nothing; deleteLater()
    // spares the timer that is still emitting.
    timers_.erase(id);
    timer->deleteLater();
    fn();
  });
  timer->start(ms);
  return id;
}

void EventLoop::cancel(int id) {
  auto it = timers_.find(id);
  if (it == timers_.end()) return;
  it->second->stop();
  it->second->deleteLater();
  timers_.erase(it);
}

void EventLoop::cancel_all() {
  for (auto& [id, timer] : timers_) {
    timer->stop();
    timer->deleteLater();
  }
  timers_.clear();
}

}  // namespace zyl::gui
