#pragma once

#include <QObject>
#include <QPointer>
#include <QRect>
#include <QWidget>

#include "gui/shell/flat_button.hpp"
#include <functional>
#include <string>
#include <vector>

#include "gui/shell/observable.hpp"

namespace zyl::gui {

class FlatButton;
class WindowContext;

// The touch drop-down: a button whose text follows a text value, and an
// overlay of one large button per option laid over the window below (or
// above) it. A second press on the button, a tap anywhere outside both, or
// close() closes the overlay. One overlay at a time per drop-down object;
// pages that share one object share that rule. Event loop thread only.
class TouchDropdown : public QObject {
  Q_OBJECT
 public:
  using Options = std::function<std::vector<std::string>()>;
  using Choose = std::function<void(const std::string&)>;

  explicit TouchDropdown(WindowContext& window, QObject* parent = nullptr);
  ~TouchDropdown() override;

  // A guarded button on CONTROL_BG whose text follows `value`. Pressing runs
  // `activate` when given, else opens the overlay; choosing writes the option
  // to `value`, then calls `on_select` and refreshes the window.
  FlatButton* make_button(QWidget* parent, Observable<std::string>& value, Options options, Choose on_select = {},
                          std::function<void()> activate = {}, bool allow_during_active_sweep = false);

  void open(FlatButton* source, Observable<std::string>* value, Options options, Choose on_select);
  void close();
  void choose(const std::string& option);

  bool is_open() const { return !overlay_.isNull(); }
  QWidget* overlay() const { return overlay_; }
  QWidget* source() const { return source_.data(); }
  const std::vector<FlatButton*>& option_buttons() const { return option_buttons_; }
  const std::vector<std::string>& option_values() const { return option_values_; }

  // Draws a drop-down button: enabled or greyed, and highlighted (on
  // ON_COLOR with white text) for a moment after an accepted action.
  static void draw_button(FlatButton* button, bool enabled, bool highlighted);

  // Where the overlay goes for a source at `source` (window coordinates) in a
  // window `window_height` high with `count` options: items at least 44 px,
  // below the source unless that overruns the window, kept 4 px inside.
  static QRect overlay_geometry(const QRect& source, int window_height, int count);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  static bool is_descendant(QObject* object, QObject* ancestor);

  WindowContext& window_;
  QPointer<QWidget> overlay_;
  QPointer<FlatButton> source_;
  Observable<std::string>* value_ = nullptr;
  Choose on_select_;
  std::vector<FlatButton*> option_buttons_;
  std::vector<std::string> option_values_;
  bool filtering_ = false;
};

}  // namespace zyl::gui
