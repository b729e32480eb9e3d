#pragma once

#include <QColor>
#include <QFrame>
#include <QLabel>
#include <QListWidget>
#include <QPointer>

namespace zyl::gui {

// The front panel's highlight of one list row: a black frame around the row
// (3 px above it, 1 px wider) holding a label with the row's text, laid over
// the list's viewport and blind to the pointer.
class RowOverlay {
 public:
  explicit RowOverlay(const char* name) : name_(name) {}
  RowOverlay(const RowOverlay&) = delete;
  RowOverlay& operator=(const RowOverlay&) = delete;

  // Draws the highlight on the row of the list; false when the row is not
  // laid out yet (the caller scrolls to it and tries again once idle).
  bool show_on(QListWidget* list, int row, const QColor& background, const QColor& text);
  void hide();
  QFrame* frame() const { return frame_; }
  // The text shown, empty while hidden.
  QString text() const;
  QLabel* label() const { return label_; }

 private:
  const char* name_;
  QPointer<QFrame> frame_;
  QPointer<QLabel> label_;
};

}  // namespace zyl::gui
