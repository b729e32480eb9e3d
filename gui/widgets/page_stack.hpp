#pragma once

#include <QSize>
#include <QStackedWidget>

namespace zyl::gui {

// The window's pages, one shown at a time. Its size hints are those of the
// shown page alone: a stacked widget otherwise measures every page, hidden
// ones included, which loads the fonts and glyphs of all five pages before
// the first frame. A page is measured when it is first shown instead.
class PageStack : public QStackedWidget {
 public:
  explicit PageStack(QWidget* parent = nullptr);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
};

// Adds `widget` to `stack`. The first widget added becomes current, which
// shows it, and showing a widget lays it out at once, even while the window
// is hidden: a page not shown yet would load the fonts of all its text before
// the window's first frame. While the window is hidden, the widget's layout
// waits for the widget to be shown.
int add_to_stack(QStackedWidget* stack, QWidget* widget);

}  // namespace zyl::gui
