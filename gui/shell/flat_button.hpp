#pragma once

#include <QFont>
#include <QPushButton>
#include <QSize>
#include <QString>

namespace zyl::gui {

// Colours of a flat button. The three text colours are the ones the busy
// feedback saves and restores; the pressed background equals the face so a
// press shows no colour change.
struct ButtonColors {
  QString bg;
  QString fg;
  QString active_fg;
  QString disabled_fg;
};

// The program's flat push button: no relief, a focus ring of `ring_width`
// pixels that stays invisible (the parent's background) until the front panel
// highlights the button. Its text is plain: a '&' shows as '&'. It paints
// itself: style sheets cost a parse per button and per colour change, which a
// window of many buttons feels at start-up and on every refresh.
class FlatButton : public QPushButton {
  Q_OBJECT
 public:
  FlatButton(const QString& text, QWidget* parent = nullptr);

  const ButtonColors& colors() const { return colors_; }
  void set_colors(const ButtonColors& colors);
  void set_background(const QString& bg);
  void set_text_colors(const QString& fg, const QString& active_fg, const QString& disabled_fg);
  void set_ring(int width, const QString& color);
  void set_border(int width, const QString& color);
  void set_sunken(bool sunken);
  QString ring_color() const { return ring_color_; }
  int ring_width() const { return ring_width_; }
  bool sunken() const { return sunken_; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  bool event(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void restyle();
  QString text_or_space() const;

  ButtonColors colors_;
  int ring_width_ = 0;
  QString ring_color_;
  int border_width_ = 0;
  QString border_color_;
  bool sunken_ = false;
  // The last text measured, with its font and size: shaping a text is the
  // dear part of a hint, and every layout pass asks for both hints.
  mutable QString measured_text_;
  mutable QFont measured_font_;
  mutable QSize measured_size_;
};

}  // namespace zyl::gui
