/*
 * Brings up the keypad monitor, retries until it answers, and keeps the loading text on show
 * meanwhile. start() makes a monitor through the factory; its callbacks post to the event loop,
 * where a ready signal ends the retries and an error plans the next one. An observer on the shared
 * status text notices foreign messages and brings the loading text back after a hold. With the
 * option off, connected_ begins as true, and neither retries nor loading text follow.
 */
#include "gui/frontpanel/keypad_startup.hpp"

#include <exception>

namespace zyl::gui {

FrontPanelStartup::FrontPanelStartup(bool enabled, Scheduler& scheduler, Observable<std::string>& status,
                                     KeypadServiceFactory factory, std::function<void(const std::string&)> on_key,
                                     std::function<void(const std::string&)> print_line)
    : enabled_(enabled),
      scheduler_(scheduler),
      status_(status),
      factory_(std::move(factory)),
      on_key_(std::move(on_key)),
      print_line_(std::move(print_line)),
      connected_(!enabled) {
  observer_id_ = status_.observe([this](const std::string& text) { status_written(text); });
  if (enabled_) write_status(std::string(FRONT_PANEL_LOADING_TEXT));
}

FrontPanelStartup::~FrontPanelStartup() {
  stop();
  status_.unobserve(observer_id_);
  *alive_ = false;
}

void FrontPanelStartup::schedule_first_start() {
  if (!enabled_ || first_start_id_) return;
  first_start_id_ = scheduler_.after(FRONT_PANEL_FIRST_START_MS, [this] {
    first_start_id_.reset();
    start();
  });
}

void FrontPanelStartup::start() {
  if (monitor_) return;
  // alive_ holds the only strong reference, so this expires with the object and tasks still queued
  // then do nothing.
  std::weak_ptr<bool> alive = alive_;
  // Copied out so that the monitor's thread can post without reading members through `this`.
  Scheduler* scheduler = &scheduler_;
  KeypadCallbacks callbacks;
  // These run on the monitor's thread: they only hand over to the event
  // loop, where a window that has gone meanwhile is noticed and skipped.
  callbacks.on_key = [this, alive, scheduler](const std::string& key) {
    scheduler->post([this, alive, key] {
      if (!alive.expired() && on_key_) on_key_(key);
    });
  };
  callbacks.on_ready = [this, alive, scheduler] {
    scheduler->post([this, alive] {
      if (!alive.expired()) mark_connected();
    });
  };
  callbacks.on_error = [this, alive, scheduler](const std::string& message) {
    scheduler->post([this, alive, message] {
      if (alive.expired()) return;
      if (print_line_) print_line_(message);
      schedule_retry();
    });
  };
  try {
    monitor_ = factory_(std::move(callbacks));
    if (print_line_) print_line_("Physical keypad monitor started");
  } catch (const std::exception& e) {
    monitor_.reset();
    if (print_line_) print_line_(std::string("Physical keypad disabled: ") + e.what());
    schedule_retry();
  }
}

void FrontPanelStartup::stop() {
  monitor_.reset();
  for (auto* id : {&hold_id_, &retry_id_, &first_start_id_}) {
    if (*id) scheduler_.cancel(**id);
    id->reset();
  }
}

void FrontPanelStartup::schedule_retry() {
  // One retry at a time: several errors before the timer fires lead to a single restart.
  if (!enabled_ || connected_ || retry_id_) return;
  retry_id_ = scheduler_.after(FRONT_PANEL_RETRY_MS, [this] { retry(); });
}

void FrontPanelStartup::retry() {
  retry_id_.reset();
  // start() returns at once while a monitor exists, so the old one has to go first.
  monitor_.reset();
  start();
}

void FrontPanelStartup::mark_connected() {
  if (connected_) return;
  connected_ = true;
  for (auto* id : {&hold_id_, &retry_id_}) {
    if (*id) scheduler_.cancel(**id);
    id->reset();
  }
  write_status(std::string(FRONT_PANEL_CONNECTED_TEXT));
}

void FrontPanelStartup::set_loading_status() {
  if (hold_id_) scheduler_.cancel(*hold_id_);
  hold_id_.reset();
  if (enabled_ && !connected_) write_status(std::string(FRONT_PANEL_LOADING_TEXT));
}

void FrontPanelStartup::write_status(const std::string& text) {
  // Tells status_written() that the text is our own. The flag is lowered on an exception too, or
  // later foreign messages would be overlooked.
  internal_update_ = true;
  try {
    status_.set(text);
  } catch (...) {
    internal_update_ = false;
    throw;
  }
  internal_update_ = false;
}

void FrontPanelStartup::status_written(const std::string& text) {
  // A pending hold is not extended: after messages at 0 s and 3 s, the loading text returns at 5
  // s.
  if (internal_update_ || !enabled_ || connected_ || text == FRONT_PANEL_LOADING_TEXT || hold_id_) return;
  // Another message stands for a while, then the loading text returns.
  hold_id_ = scheduler_.after(FRONT_PANEL_STATUS_HOLD_MS, [this] {
    hold_id_.reset();
    set_loading_status();
  });
}

}  // namespace zyl::gui
