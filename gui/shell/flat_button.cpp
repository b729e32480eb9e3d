/*
 * Paints a push button by hand from stored colours, ring, border and sunken flag. The setters
 * store their values and request a repaint through restyle(); paintEvent() then fills the frame
 * from the outside in and draws the text, or icon and text, on top. sizeHint() adds the same ring
 * and border widths to the measured text, so the frame does not eat into the room for the text.
 */
#include "gui/shell/flat_button.hpp"

#include <QEvent>
#include <QPainter>
#include <QStyleOptionButton>

#include "gui/shell/constants.hpp"

namespace zyl::gui {

FlatButton::FlatButton(const QString& text, QWidget* parent) : QPushButton(text, parent) {
  colors_ = {CONTROL_BG, TEXT_COLOR, TEXT_COLOR, DISABLED_TEXT_COLOR};
  ring_color_ = BORDER_COLOR;
  setFocusPolicy(Qt::StrongFocus);
  setFlat(true);
}

void FlatButton::set_colors(const ButtonColors& colors) {
  colors_ = colors;
  restyle();
}

void FlatButton::set_background(const QString& bg) {
  // Setting the current colour again costs no repaint.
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

// update() only schedules painting, so several setters called in a row normally end in one paint
// event.
void FlatButton::restyle() { update(); }

bool FlatButton::event(QEvent* event) {
  // The text is drawn as written, so a '&' in it marks no mnemonic: a unit's
  // name or a peer's label must not bind an Alt key to the button.
  if (event->type() == QEvent::Shortcut) return true;
  return QPushButton::event(event);
}

QSize FlatButton::sizeHint() const {
  const QString text_shown = text_or_space();
  // Measuring is repeated only when text or font changed; the frame is added afresh below, so a
  // new ring or border width needs no new measurement.
  if (!measured_size_.isValid() || measured_text_ != text_shown || measured_font_ != font()) {
    measured_size_ = QFontMetrics(font()).size(0, text_shown);
    measured_text_ = text_shown;
    measured_font_ = font();
  }
  const QSize text = measured_size_;
  // Both sides count: a ring of 2 and a border of 1 add 6 pixels to width and height.
  const int frame = 2 * (ring_width_ + border_width_);
  return QSize(text.width() + frame, text.height() + frame);
}

QSize FlatButton::minimumSizeHint() const { return sizeHint(); }

// A space keeps the line height when there is no text.
QString FlatButton::text_or_space() const { return text().isEmpty() ? QStringLiteral(" ") : text(); }

void FlatButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  QRect area = rect();
  if (border_width_ > 0) {
    // A button with a solid border of its own keeps its ring as a margin.
    area = area.adjusted(ring_width_, ring_width_, -ring_width_, -ring_width_);
    painter.fillRect(area, QColor(border_color_));
    area = area.adjusted(border_width_, border_width_, -border_width_, -border_width_);
  } else if (ring_width_ > 0) {
    painter.fillRect(area, QColor(ring_color_));
    area = area.adjusted(ring_width_, ring_width_, -ring_width_, -ring_width_);
  }
  painter.fillRect(area, QColor(colors_.bg));
  // A press shows no colour change of the face, only of the text.
  const QString& fg = !isEnabled() ? colors_.disabled_fg : (isDown() ? colors_.active_fg : colors_.fg);
  painter.setPen(QColor(fg));
  painter.setFont(font());
  // Shifted after the face is filled, so only the content moves.
  if (sunken_) area.translate(1, 1);
  if (!icon().isNull()) {
    // An image stands left of the text, the pair centred.
    QPixmap pixmap = icon().pixmap(iconSize());
    // On a scaled screen the pixmap has more device pixels than layout units, so the logical size
    // is used for centring.
    QSize image = pixmap.deviceIndependentSize().toSize();
    int text_width = painter.fontMetrics().horizontalAdvance(text());
    int gap = text().isEmpty() ? 0 : 8;
    // In an area 200 wide, an image of 24, a gap of 8 and a text of 60 leave 108, so the image
    // starts 54 from the left edge.
    int left = area.left() + (area.width() - image.width() - gap - text_width) / 2;
    painter.drawPixmap(left, area.top() + (area.height() - image.height()) / 2, pixmap);
    QRect text_area(left + image.width() + gap, area.top(), text_width, area.height());
    painter.drawText(text_area, Qt::AlignVCenter | Qt::AlignLeft, text());
    return;
  }
  painter.drawText(area, Qt::AlignCenter, text());
}

}  // namespace zyl::gui
