#pragma once

#include <QLabel>
#include <QString>

namespace zyl::gui {

// The window's label. Its text is shown exactly as written: much of it comes
// from the unit, from other clients on the LAN or from file names, and a label
// left to guess the format would render "<b>" or "<img>" in such a text as
// markup.
class PlainLabel : public QLabel {
 public:
  explicit PlainLabel(QWidget* parent = nullptr) : QLabel(parent) { setTextFormat(Qt::PlainText); }
  explicit PlainLabel(const QString& text, QWidget* parent = nullptr) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setText(text);
  }
};

}  // namespace zyl::gui
