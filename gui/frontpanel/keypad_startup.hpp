#pragma once

// Starting the front-panel keypad with the window: the monitor starts half a
// second after start-up and is started again every 2.5 s until the keypad
// answers; until then the window's status text returns to the loading text
// 5 s after any other message. Timers come from an injected scheduler, so
// tests run it on a fake clock.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "gui/shell/constants.hpp"
#include "gui/shell/observable.hpp"
#include "gui/shell/scheduler.hpp"

namespace zyl::gui {

inline constexpr int FRONT_PANEL_FIRST_START_MS = 500;

// A running keypad monitor; destroying it stops it.
class KeypadService {
 public:
  virtual ~KeypadService() = default;
};

// The monitor's callbacks, called on its own thread.
struct KeypadCallbacks {
  std::function<void(const std::string&)> on_key;
  std::function<void()> on_ready;
  std::function<void(const std::string&)> on_error;
};

// Creates and starts a monitor; throws when that fails.
using KeypadServiceFactory = std::function<std::unique_ptr<KeypadService>(KeypadCallbacks)>;

// Event loop thread only, except the monitor callbacks, which only post.
class FrontPanelStartup {
 public:
  // `on_key` runs on the event loop for every key; `print_line` takes the
  // lines meant for standard output.
  FrontPanelStartup(bool enabled, Scheduler& scheduler, Observable<std::string>& status,
                    KeypadServiceFactory factory, std::function<void(const std::string&)> on_key,
                    std::function<void(const std::string&)> print_line);
  ~FrontPanelStartup();
  FrontPanelStartup(const FrontPanelStartup&) = delete;
  FrontPanelStartup& operator=(const FrontPanelStartup&) = delete;

  // The first start, 500 ms from now.
  void schedule_first_start();
  void start();
  // Stops and forgets the monitor and every pending timer (window close).
  void stop();

  bool enabled() const { return enabled_; }
  bool connected() const { return connected_; }
  bool has_monitor() const { return monitor_ != nullptr; }
  bool retry_pending() const { return retry_id_.has_value(); }
  bool hold_pending() const { return hold_id_.has_value(); }

  void mark_connected();
  void schedule_retry();
  void set_loading_status();

 private:
  void retry();
  void write_status(const std::string& text);
  void status_written(const std::string& text);

  bool enabled_;
  Scheduler& scheduler_;
  Observable<std::string>& status_;
  KeypadServiceFactory factory_;
  std::function<void(const std::string&)> on_key_;
  std::function<void(const std::string&)> print_line_;
  std::unique_ptr<KeypadService> monitor_;
  bool connected_;
  bool internal_update_ = false;
  std::optional<int> hold_id_;
  std::optional<int> retry_id_;
  std::optional<int> first_start_id_;
  int observer_id_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace zyl::gui
