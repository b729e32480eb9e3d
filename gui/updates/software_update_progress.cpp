/*
 * Paints a progress bar with a line of text above it, either filled to a percentage or as a block
 * moving with the loop's clock. Calls from outside record mode, value and text and request a
 * repaint, and paintEvent reads them back through bar() and band(). While the block moves, a
 * single pending timer, held in tick_id_, keeps the repaints coming.
 */
#include "gui/updates/software_update_progress.hpp"

#include <QPainter>
#include <algorithm>

#include "gui/shell/constants.hpp"
#include "gui/shell/event_loop.hpp"
#include "gui/shell/style.hpp"

namespace zyl::gui {

SoftwareUpdateProgress::SoftwareUpdateProgress(EventLoop& loop, QWidget* parent) : QWidget(parent), loop_(loop) {
  setObjectName("software_update_progress");
  setFixedHeight(40);
  // Qt no longer clears the background, so paintEvent has to fill the whole rectangle itself.
  setAttribute(Qt::WA_OpaquePaintEvent);
}

SoftwareUpdateProgress::~SoftwareUpdateProgress() {
  // The pending callback captures this and must not outlive the widget.
  if (tick_id_) loop_.cancel(tick_id_);
}

void SoftwareUpdateProgress::draw_progress(int progress, const QString& text) {
  // Comes first because it also resets the mode to none.
  stop_cycle();
  mode_ = Mode::determinate;
  value_ = std::clamp(progress, 0, 100);
  text_ = text;
  update();
}

void SoftwareUpdateProgress::start_cycle(const QString& text) {
  text_ = text;
  // A second start keeps the running timer and start time, so the block does not jump back and no
  // second chain of ticks begins.
  if (mode_ != Mode::cycling) {
    mode_ = Mode::cycling;
    cycle_start_ = loop_.now();
    tick_id_ = loop_.after(SOFTWARE_UPDATE_CYCLE_TICK_MS, [this] { tick(); });
  }
  update();
}

void SoftwareUpdateProgress::stop_cycle() {
  if (tick_id_) loop_.cancel(tick_id_);
  tick_id_ = 0;
  mode_ = Mode::none;
  update();
}

void SoftwareUpdateProgress::tick() {
  // This timer has fired, so its id must not be cancelled later.
  tick_id_ = 0;
  if (mode_ != Mode::cycling) return;
  update();
  tick_id_ = loop_.after(SOFTWARE_UPDATE_CYCLE_TICK_MS, [this] { tick(); });
}

BarSpan SoftwareUpdateProgress::bar() const {
  if (width() <= 1 || height() <= 1) return {};
  switch (mode_) {
    case Mode::determinate:
      return filled_bar_span(width(), value_);
    case Mode::cycling:
      // The position comes from elapsed time, so a late tick does not slow the block down.
      return moving_bar_span(width(), loop_.now() - cycle_start_);
    case Mode::none:
      break;
  }
  return {};
}

void SoftwareUpdateProgress::paintEvent(QPaintEvent* event) {
  (void)event;
  // Nothing is drawn before the canvas has been laid out.
  if (width() <= 1 || height() <= 1) return;
  QPainter painter(this);
  painter.fillRect(rect(), Qt::white);
  painter.setPen(QColor(BORDER_COLOR));
  painter.drawRect(rect().adjusted(0, 0, -1, -1));
  if (mode_ == Mode::none) return;
  const BarBand b = band();
  const BarSpan span = bar();
  if (span.right > span.left) {
    painter.fillRect(QRect(span.left, b.top, span.right - span.left, b.bottom - b.top), QColor(ON_COLOR));
  }
  painter.setPen(QColor(TEXT_COLOR));
  painter.setFont(helvetica(12, true));
  // Centred on (W / 2, max(1, top / 2)).
  const int centre_y = std::max(1, b.top / 2);
  const QFontMetrics metrics(painter.font());
  const int text_height = metrics.height();
  painter.drawText(QRect(0, centre_y - text_height / 2, width(), text_height), Qt::AlignCenter, text_);
}

}  // namespace zyl::gui
