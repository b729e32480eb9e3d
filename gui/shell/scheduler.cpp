/*
 * Passes timers, cancellations and posted work straight to the event loop, whose ids callers get
 * back unchanged.
 */
#include "gui/shell/scheduler.hpp"

#include "gui/shell/event_loop.hpp"

namespace zyl::gui {

int LoopScheduler::after(int ms, std::function<void()> fn) { return loop_.after(ms, std::move(fn)); }

void LoopScheduler::cancel(int id) { loop_.cancel(id); }

void LoopScheduler::post(std::function<void()> fn) { loop_.post(std::move(fn)); }

}  // namespace zyl::gui
