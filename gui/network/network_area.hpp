#pragma once

#include <QPointer>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "gui/network/network_config.hpp"
#include "gui/shell/area.hpp"
#include "gui/shell/background_work.hpp"
#include "gui/shell/observable.hpp"

namespace zyl::gui {

class EventLoop;
class IpConfigDialog;
class WindowContext;

// Hands a worker's result to the event loop while the window lives; after
// the window has gone the result is dropped. Any thread.
class LoopMailbox {
 public:
  explicit LoopMailbox(EventLoop* loop) : loop_(loop) {}
  void post(std::function<void()> fn);
  void close();

 private:
  std::mutex mutex_;
  EventLoop* loop_;
};

// The unit's Ethernet settings: the address shown in the output bar, polled
// every 2 s on the unit's screen, and the IP configuration dialog. The
// laptop shows no address: its own would read as the unit's.
class NetworkArea : public Area {
 public:
  static constexpr int FIRST_POLL_MS = 100;
  static constexpr int POLL_MS = 2000;

  // `show_text` puts the address text into the output bar.
  NetworkArea(WindowContext& window, NetworkPaths paths, std::function<void(const std::string&)> show_text);
  ~NetworkArea() override;

  // Nothing on the laptop.
  void schedule_lan_ip_poll(bool initial = false);
  // Reads the address off the event loop (`ip` may take up to its time-out)
  // and shows it there; the next poll is scheduled once it has arrived.
  void poll_lan_ip();
  bool poll_in_flight() const { return poll_in_flight_; }

  // Opens (or raises) the dialog; `from_front_panel`: a front-panel Enter
  // opened it, so it starts with its own focus.
  void open_ip_configuration(bool from_front_panel);
  IpConfigDialog* dialog() const;
  void forget_dialog(IpConfigDialog* dialog);
  // Runs the helper on a worker thread and hands the outcome to the loop.
  void run_helper(std::vector<std::string> request,
                  std::function<void(std::optional<NetworkStatus>, std::string error)> done);
  const NetworkPaths& paths() const { return paths_; }

  Observable<std::string> lan_ip_text{""};

 private:
  WindowContext& window_;
  NetworkPaths paths_;
  std::optional<int> poll_id_;
  bool poll_in_flight_ = false;
  // Joins a poll still reading when the area goes.
  BackgroundWork poll_work_;
  std::shared_ptr<LoopMailbox> mailbox_;
  QPointer<IpConfigDialog> dialog_;
};

}  // namespace zyl::gui
