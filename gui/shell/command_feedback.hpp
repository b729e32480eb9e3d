#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>
#include <map>

namespace zyl::gui {

class FlatButton;

// The busy look of buttons whose command is running or queued: their three
// text colours are saved and greyed, and put back when the work ends. Also
// carries the button whose command is being run right now from the guard to
// the task runner. Event loop thread only.
class CommandFeedback {
 public:
  void begin(QWidget* widget);
  void clear(QWidget* widget);
  // Every busy button but `keep` (a button whose queued task has still to run).
  void clear_all_except(QWidget* keep = nullptr);
  bool busy(QWidget* widget) const;

  void set_pending(QWidget* widget) { pending_ = widget; }
  QWidget* pending() const { return pending_; }
  QPointer<QWidget> take_pending() {
    QPointer<QWidget> widget = pending_;
    pending_ = nullptr;
    return widget;
  }

 private:
  struct Saved {
    QPointer<FlatButton> widget;
    QString fg, active_fg, disabled_fg;
  };
  static void restore(const Saved& saved);

  QPointer<QWidget> pending_;
  std::map<QWidget*, Saved> widgets_;
};

}  // namespace zyl::gui
