#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace zyl::gui {

class EventLoop;

// Work on threads of its own whose results come back to the event loop,
// and only while the owner lives: the owner's destruction (or stop()) turns
// every later step into nothing and joins the threads. spawn() and stop()
// are for the event loop thread; post() may be called from the work.
class BackgroundWork {
 public:
  explicit BackgroundWork(EventLoop& loop) : loop_(loop) {}
  ~BackgroundWork() { stop(); }
  BackgroundWork(const BackgroundWork&) = delete;
  BackgroundWork& operator=(const BackgroundWork&) = delete;

  // Runs fn on a new thread; the step it returns, if any, then runs on the
  // event loop. Finished threads are joined as new ones start.
  void spawn(std::function<std::function<void()>()> fn);
  // From inside a work: runs a step on the event loop (not once stopped).
  void post(std::function<void()> step);
  // No step runs any more; waits for every thread.
  void stop();

 private:
  void reap(bool all);

  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  EventLoop& loop_;
  std::vector<Worker> workers_;
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};

}  // namespace zyl::gui
