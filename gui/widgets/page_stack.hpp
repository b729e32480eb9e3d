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

}  // namespace zyl::gui
