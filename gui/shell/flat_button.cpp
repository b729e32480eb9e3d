#include "gui/shell/flat_button.hpp"

#include "gui/shell/constants.hpp"

namespace zyl::gui {

FlatButton::FlatButton(const QString& text, QWidget* parent) : QPushButton(text, parent) {
  colors_ = {CONTROL_BG, TEXT_COLOR, TEXT_COLOR, DISABLED_TEXT_COLOR};
  ring_color_ = BORDER_COLOR;
  setFocusPolicy(Qt::StrongFocus);
  setFlat(true);
  restyle();
}

void FlatButton::set_colors(const ButtonColors& colors) {
  colors_ = colors;
  restyle();
}

void FlatButton::set_background(const QString& bg) {
  if (colors_.bg == bg) return;
  colors_.bg = bg;
  restyle();
}

void FlatButton::set_text_colors(const QString& fg, const QString& active_fg, const QString& disabled_fg) {
  if (colors_.fg == fg && colors_.active_fg == active_fg && colors_.disabled_fg == disabled_fg) return;
  colors_.fg = fg;
  colors_.active_fg = active_fg;
  colors_.disabled_fg = disabled_fg;
  restyle();
}

void FlatButton::set_ring(int width, const QString& color) {
  if (ring_width_ == width && ring_color_ == color) return;
  ring_width_ = width;
  ring_color_ = color;
  restyle();
}

void FlatButton::set_border(int width, const QString& color) {
  border_width_ = width;
  border_color_ = color;
  restyle();
}

void FlatButton::set_sunken(bool sunken) {
  if (sunken_ == sunken) return;
  sunken_ = sunken;
  restyle();
}

void FlatButton::restyle() {
  if (!isVisible()) {
    style_dirty_ = true;
    return;
  }
  apply_style();
}

void FlatButton::showEvent(QShowEvent* event) {
  if (style_dirty_) apply_style();
  QPushButton::showEvent(event);
}

void FlatButton::apply_style() {
  style_dirty_ = false;
  // The ring is an outer border in the ring colour. A button with a solid
  // border of its own (the value buttons) keeps its ring as a margin instead.
  QString inner = border_width_ > 0
                      ? QString("border: %1px solid %2; margin: %3px;")
                            .arg(border_width_)
                            .arg(border_color_)
                            .arg(ring_width_)
                      : QString("border: %1px solid %2;").arg(ring_width_).arg(ring_color_);
  QString relief = sunken_ ? QString("padding-top: 2px; padding-left: 2px;") : QString();
  setStyleSheet(QString("QPushButton { background-color: %1; color: %2; %3 %4 }"
                        "QPushButton:pressed { background-color: %1; color: %5; }"
                        "QPushButton:disabled { color: %6; }")
                    .arg(colors_.bg, colors_.fg, inner, relief, colors_.active_fg, colors_.disabled_fg));
}

}  // namespace zyl::gui
