/*
 * Decides what a running sweep or a software update forbids, and shows it on the widgets. The
 * refuse methods answer a single press or page change and leave the message box to the caller,
 * while apply walks the registered controls and sets their enabled state and colours from the same
 * two flags. Nothing here watches those flags, so apply has to be called again after either one
 * changes.
 */
#include "gui/shell/lock_policy.hpp"

#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <algorithm>

#include "gui/shell/command_feedback.hpp"
#include "gui/shell/confirmed_state.hpp"
#include "gui/shell/constants.hpp"
#include "gui/shell/flat_button.hpp"
#include "gui/shell/window_state.hpp"

namespace zyl::gui {

namespace {

const Refusal SOFTWARE_UPDATE_REFUSAL{"Software update in progress",
                                      "Wait for the unit to finish installing the update and reboot."};

// The null check matters: a QPointer whose widget has died compares equal to null, so a press
// without a source would otherwise match a dead entry.
bool listed(const std::vector<QPointer<QWidget>>& widgets, const QWidget* widget) {
  return widget && std::any_of(widgets.begin(), widgets.end(), [widget](const auto& w) { return w == widget; });
}

}  // namespace

void LockPolicy::track_sweep_locked(const std::vector<QWidget*>& widgets) {
  for (auto* w : widgets) sweep_locked_controls_.emplace_back(w);
}

void LockPolicy::track_software_update_locked(const std::vector<QWidget*>& widgets) {
  for (auto* w : widgets) software_update_locked_controls_.emplace_back(w);
}

// Without a connection a leftover sweeping value locks nothing.
bool LockPolicy::sweep_locked() const {
  return state_.connected && (confirmed_.sweeping.get() || state_.sweep_transition_pending);
}

std::optional<Refusal> LockPolicy::refuse_command(QWidget* source, bool allow_during_active_sweep) const {
  if (state_.software_update_in_progress) {
    bool passes = listed(software_update_passes_, source);
    // The page buttons pass here because refuse_page judges them by their page.
    if (nav_buttons_) {
      for (const auto& [page, nav] : *nav_buttons_) passes = passes || nav == source;
    }
    if (!passes) return SOFTWARE_UPDATE_REFUSAL;
  }
  // Tested after the update, so with both locks on the user is told of the update.
  if (sweep_locked() && !allow_during_active_sweep) {
    return Refusal{"Sweep running", "Sweep must be turned off before settings can be changed."};
  }
  return std::nullopt;
}

std::optional<Refusal> LockPolicy::refuse_page(Page page) const {
  if (state_.software_update_in_progress && page != Page::device) return SOFTWARE_UPDATE_REFUSAL;
  if (sweep_locked() && !allowed_during_active_sweep(page)) {
    return Refusal{"Sweep running",
                   "Sweep must be turned off before changing pages. Device disconnect remains available."};
  }
  return std::nullopt;
}

void LockPolicy::apply_lock(QWidget* widget, bool locked) const {
  if (!widget) return;
  if (qobject_cast<QAbstractButton*>(widget) || qobject_cast<QListWidget*>(widget) ||
      qobject_cast<QLineEdit*>(widget)) {
    widget->setEnabled(!locked);
  }
  QString fg = locked ? DISABLED_TEXT_COLOR : TEXT_COLOR;
  if (auto* b = qobject_cast<FlatButton*>(widget)) {
    // A busy button keeps its feedback colours; only its enabled state follows the lock.
    if (!feedback_.busy(b)) b->set_text_colors(fg, fg, DISABLED_TEXT_COLOR);
  } else if (auto* label = qobject_cast<QLabel*>(widget)) {
    QPalette pal = label->palette();
    pal.setColor(QPalette::WindowText, QColor(fg));
    pal.setColor(QPalette::Disabled, QPalette::WindowText, QColor(DISABLED_TEXT_COLOR));
    label->setPalette(pal);
  }
}

void LockPolicy::apply() const {
  const bool sweep = sweep_locked();
  const bool software = state_.software_update_in_progress;
  if (nav_buttons_) {
    for (const auto& [page, b] : *nav_buttons_) {
      // With a sweep alone, a page allowed during sweeps stays open; an update blocks that one as
      // well, leaving just the device page.
      const bool blocked = page != Page::device && ((sweep && !allowed_during_active_sweep(page)) || software);
      b->setEnabled(!blocked);
      if (!feedback_.busy(b)) {
        QString fg = blocked ? DISABLED_TEXT_COLOR : TEXT_COLOR;
        b->set_text_colors(fg, fg, DISABLED_TEXT_COLOR);
      }
    }
  }
  std::erase_if(sweep_locked_controls_, [](const QPointer<QWidget>& w) { return !w; });
  std::erase_if(software_update_locked_controls_, [](const QPointer<QWidget>& w) { return !w; });
  for (auto& w : sweep_locked_controls_) apply_lock(w, sweep || software);
  // This second walk has the last word, so a control belongs in one list only: registered in both,
  // it would be enabled again during a sweep with no update.
  for (auto& w : software_update_locked_controls_) apply_lock(w, software);
}

void LockPolicy::enable_always_enabled() const {
  for (const auto& w : always_enabled_) {
    if (auto* b = qobject_cast<FlatButton*>(w.data())) {
      b->setEnabled(true);
      // The disabled colour is the normal one too, so these buttons do not look grey even while
      // disabled.
      b->set_text_colors(TEXT_COLOR, TEXT_COLOR, TEXT_COLOR);
    }
  }
}

}  // namespace zyl::gui
