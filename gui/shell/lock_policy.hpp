#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>
#include <map>
#include <optional>
#include <vector>

#include "gui/shell/page.hpp"

namespace zyl::gui {

class CommandFeedback;
class ConfirmedState;
class FlatButton;
struct WindowState;

// Why a press or a page change is refused: the message box's title and text.
struct Refusal {
  QString title;
  QString text;
};

// Which controls the window's locks hold and what a press under a lock is
// told: a running sweep (or one being started or stopped) locks the sweep's
// settings, a software update locks everything but what may run beside it.
// It reads the window-wide state and the confirmed state; the window hands
// it its widgets as they are built. Event loop thread only.
class LockPolicy {
 public:
  LockPolicy(const WindowState& state, const ConfirmedState& confirmed, const CommandFeedback& feedback)
      : state_(state), confirmed_(confirmed), feedback_(feedback) {}

  // Registers a control for a lock, or as one of the exceptions.
  void track_sweep_locked(const std::vector<QWidget*>& widgets);
  void track_software_update_locked(const std::vector<QWidget*>& widgets);
  void allow_during_software_update(QWidget* widget) { software_update_passes_.emplace_back(widget); }
  void keep_enabled(QWidget* widget) { always_enabled_.emplace_back(widget); }
  // The page buttons, which pass a software update's lock.
  void set_navigation(const std::map<Page, FlatButton*>* nav_buttons) { nav_buttons_ = nav_buttons; }

  // A sweep runs on a connected unit, or is being started or stopped.
  bool sweep_locked() const;
  // The refusal a guarded press from `source` meets, if any.
  std::optional<Refusal> refuse_command(QWidget* source, bool allow_during_active_sweep) const;
  // The refusal of a page change, if any.
  std::optional<Refusal> refuse_page(Page page) const;

  // Greys and disables what the locks hold, and gives back the rest.
  void apply() const;
  // The controls usable whatever the state (after a blanket disable).
  void enable_always_enabled() const;

 private:
  void apply_lock(QWidget* widget, bool locked) const;

  const WindowState& state_;
  const ConfirmedState& confirmed_;
  const CommandFeedback& feedback_;
  const std::map<Page, FlatButton*>* nav_buttons_ = nullptr;
  // Dead widgets are dropped as the lists are walked.
  mutable std::vector<QPointer<QWidget>> sweep_locked_controls_;
  mutable std::vector<QPointer<QWidget>> software_update_locked_controls_;
  std::vector<QPointer<QWidget>> software_update_passes_;
  std::vector<QPointer<QWidget>> always_enabled_;
};

}  // namespace zyl::gui
