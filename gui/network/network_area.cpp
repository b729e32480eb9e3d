/*
 * Keeps the output bar's address text current and moves slow network work off the event loop. A
 * timer starts a poll, a worker reads the address, and its result goes back to the loop, which
 * stores the text and arms the next timer. Helper requests run on detached threads instead and
 * return through a shared mailbox, which the destructor closes so that late outcomes have nowhere
 * to go.
 */
#include "gui/network/network_area.hpp"

#include <thread>

#include "gui/network/ip_config_dialog.hpp"
#include "gui/network/network_config.hpp"
#include "gui/shell/event_loop.hpp"
#include "gui/shell/window_context.hpp"
#include "gui/dialogs/dialogs.hpp"

namespace zyl::gui {

void LoopMailbox::post(std::function<void()> fn) {
  // The lock stays held through the hand-over, so close() cannot return while a worker is between
  // testing the loop pointer and using it.
  std::lock_guard lock(mutex_);
  if (loop_) loop_->post(std::move(fn));
}

void LoopMailbox::close() {
  std::lock_guard lock(mutex_);
  loop_ = nullptr;
}

NetworkArea::NetworkArea(WindowContext& window, NetworkPaths paths, std::function<void(const std::string&)> show_text)
    : window_(window),
      paths_(std::move(paths)),
      poll_work_(window.loop()),
      mailbox_(std::make_shared<LoopMailbox>(&window.loop())) {
  lan_ip_text.observe([show = std::move(show_text)](const std::string& text) {
    if (show) show(text);
  });
}

NetworkArea::~NetworkArea() {
  // The timer goes first so that it cannot start another poll while the poll work is being
  // stopped.
  if (poll_id_) window_.loop().cancel(*poll_id_);
  poll_work_.stop();
  mailbox_->close();
  if (dialog_) delete dialog_.data();
}

void NetworkArea::schedule_lan_ip_poll(bool initial) {
  if (window_.options().role == WindowRole::laptop) return;
  // Dropping a pending timer before arming a new one leaves one chain of polls, however often this
  // is called.
  if (poll_id_) window_.loop().cancel(*poll_id_);
  poll_id_ = window_.loop().after(initial ? FIRST_POLL_MS : POLL_MS, [this] {
    poll_id_.reset();
    poll_lan_ip();
  });
}

void NetworkArea::poll_lan_ip() {
  // A second call during a read does nothing; the read under way arms the next timer when its
  // result arrives.
  if (poll_in_flight_) return;
  poll_in_flight_ = true;
  poll_work_.spawn([this, paths = paths_]() -> std::function<void()> {
    std::string text = read_ethernet_ip_text(paths);
    return [this, text] {
      poll_in_flight_ = false;
      lan_ip_text.set(text);
      schedule_lan_ip_poll();
    };
  });
}

void NetworkArea::run_helper(std::vector<std::string> request,
                             std::function<void(std::optional<NetworkStatus>, std::string)> done) {
  // Detached: a helper may take up to its time-out, and closing the window
  // must not wait for it; the mailbox drops a late outcome.
  std::thread([paths = paths_, request = std::move(request), done = std::move(done), mailbox = mailbox_] {
    std::optional<NetworkStatus> status;
    std::string error;
    // An exception leaving a detached thread would end the program, so it becomes the error text
    // and `status` stays empty.
    try {
      status = network_helper_payload(paths, request);
    } catch (const std::exception& e) {
      error = e.what();
    }
    mailbox->post([done, status, error] { done(status, error); });
  }).detach();
}

void NetworkArea::open_ip_configuration(bool from_front_panel) {
  if (!network_configuration_supported()) {
    window_.dialogs().show_message("IP Configuration", "IP configuration is available from the ZYL touchscreen.");
    return;
  }
  if (dialog_) {
    dialog_->raise();
    dialog_->activateWindow();
    return;
  }
  dialog_ = new IpConfigDialog(window_, *this, from_front_panel);
  dialog_->open_and_load();
}

IpConfigDialog* NetworkArea::dialog() const { return dialog_.data(); }

void NetworkArea::forget_dialog(IpConfigDialog* dialog) {
  // The comparison keeps a dialog that reports late from clearing the pointer to a newer one.
  if (dialog_ == dialog) dialog_ = nullptr;
}

}  // namespace zyl::gui
