/*
 * Each work runs on its own thread and returns a step, which post() queues on the event loop under
 * a flag that stop() clears before joining.
 */
#include "gui/shell/background_work.hpp"

#include "gui/shell/event_loop.hpp"

namespace zyl::gui {

void BackgroundWork::spawn(std::function<std::function<void()>()> fn) {
  reap(false);
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([this, fn = std::move(fn), done] {
    if (std::function<void()> step = fn()) post(std::move(step));
    // Set last, so reap(false) never waits for work still running.
    done->store(true);
  });
  workers_.push_back({std::move(thread), done});
}

void BackgroundWork::post(std::function<void()> step) {
  if (!alive_->load()) return;
  loop_.post([step = std::move(step), alive = alive_] {
    // Checked again because stop() may come after the step was queued; the captured shared pointer
    // keeps the flag readable once this object is gone.
    if (alive->load()) step();
  });
}

void BackgroundWork::stop() {
  alive_->store(false);
  reap(true);
}

void BackgroundWork::reap(bool all) {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (all || it->done->load()) {
      if (it->thread.joinable()) it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace zyl::gui
