/*
 * Builds the window's bottom bar and keeps it in step with the confirmed unit state. build_bar()
 * creates the widgets once, refresh() redraws temperature, RF button and waiting text from the
 * window's link and confirmed values, and the progress methods size a fill inside a frame that
 * stays hidden between sweeps. A press on the RF button runs toggle_rf(), which hands the unit
 * calls to the task runner and applies the state that comes back. Methods that can be called
 * before build_bar() test their widget pointers first.
 */
#include "gui/shell/output_bar.hpp"

#include <QFontMetrics>
#include <QGridLayout>
#include <QHBoxLayout>
#include <algorithm>

#include "gui/shell/command_feedback.hpp"
#include "gui/shell/plain_label.hpp"
#include "gui/shell/task_runner.hpp"
#include "gui/shell/window_context.hpp"

namespace zyl::gui {

QWidget* OutputBar::build_bar(QWidget* parent) {
  auto* bar = new QFrame(parent);
  bar->setObjectName("output_bar");
  bar->setFixedHeight(OUTPUT_BAR_HEIGHT);
  bar->setAutoFillBackground(true);
  QPalette pal = bar->palette();
  pal.setColor(QPalette::Window, QColor(BAR_BG));
  pal.setColor(QPalette::WindowText, QColor(TEXT_COLOR));
  bar->setPalette(pal);
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(12, 0, 0, 0);
  row->setSpacing(0);

  auto* summary = new QGridLayout();
  temp_label = new PlainLabel("Temp: -- C", bar);
  temp_label->setObjectName("temp_label");
  temp_label->setFont(helvetica(13, true));
  temp_label->setMinimumWidth(260);
  temp_label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  summary->addWidget(temp_label, 0, 0);
  lan_ip_label = new PlainLabel("", bar);
  lan_ip_label->setObjectName("lan_ip_label");
  lan_ip_label->setFont(helvetica(13, true));
  lan_ip_label->setMinimumWidth(230);
  lan_ip_label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  summary->addWidget(lan_ip_label, 0, 1);

  sweep_progress_frame = new QFrame(bar);
  sweep_progress_frame->setObjectName("sweep_progress_frame");
  sweep_progress_frame->setFixedHeight(18);
  sweep_progress_fill = new QFrame(sweep_progress_frame);
  sweep_progress_fill->setObjectName("sweep_progress_fill");
  // The fill sits one pixel inside the frame on each side, leaving room for the border: 18 high
  // minus 2 gives 16.
  sweep_progress_fill->setGeometry(1, 1, 0, 16);
  summary->addWidget(sweep_progress_frame, 0, 2);
  if (window_.options().role == WindowRole::unit_screen) {
    // Shares the progress bar's cell: no sweep is followed while the link
    // is lost.
    link_wait_label = new PlainLabel("", bar);
    link_wait_label->setObjectName("link_wait_label");
    link_wait_label->setFont(helvetica(13, true));
    link_wait_label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    link_wait_label->hide();
    summary->addWidget(link_wait_label, 0, 2);
  }
  summary->setColumnStretch(2, 1);
  // Hidden until a sweep shows its progress.
  sweep_progress_frame->hide();
  row->addLayout(summary, 1);

  ButtonSpec spec;
  spec.bg = OFF_COLOR;
  spec.fg = "white";
  spec.font_size = 17;
  rf_button = window_.button(bar, "RF OFF", [this] { toggle_rf(); }, spec);
  rf_button->setObjectName("rf_button");
  rf_button->set_ring(3, APP_BG);
  QFontMetrics metrics(rf_button->font());
  // Fixed once here, so the bar's layout does not shift when refresh() changes the button's text
  // and font size.
  rf_button->setFixedWidth(metrics.horizontalAdvance('0') * 7 + 2 * 14 + 6);
  rf_button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
  row->addWidget(rf_button);
  bar_ = bar;
  return bar;
}

void OutputBar::refresh() {
  // The button is created after the temperature label, so this one test covers both.
  if (!rf_button) return;
  const auto& confirmed = window_.confirmed();
  // A reading from before the link went away is no reading.
  const std::string temperature = window_.state().link().known_lost() ? "--" : confirmed.temperature.get();
  temp_label->setText(QString::fromStdString("Temp: " + temperature + " C"));
  const RfDisplay shown = rf_display(window_.state().link(), confirmed.rf_state.get());
  const bool unknown = shown == RfDisplay::unknown;
  rf_button->setText(unknown ? RF_UNKNOWN_TEXT : shown == RfDisplay::on ? "RF ON" : "RF OFF");
  rf_button->set_background(unknown ? UNKNOWN_COLOR : shown == RfDisplay::on ? ON_COLOR : OFF_COLOR);
  // Dark on amber, and readable while the button is locked: the operator
  // must see that the output may be on.
  rf_button->setFont(helvetica(unknown ? 14 : 17, true));
  // Text colours are left alone while the button shows command feedback; its text, background and
  // font are updated regardless.
  if (!window_.feedback().busy(rf_button)) {
    if (unknown) {
      rf_button->set_text_colors(TEXT_COLOR, TEXT_COLOR, TEXT_COLOR);
    } else {
      rf_button->set_text_colors("white", "white", DISABLED_TEXT_COLOR);
    }
  }
  if (link_wait_label) {
    const auto waiting = window_.state().link().waiting_text();
    link_wait_label->setText(QString::fromUtf8(waiting.data(), static_cast<qsizetype>(waiting.size())));
    link_wait_label->setVisible(!waiting.empty() && !progress_shown());
  }
}

void OutputBar::set_controls_enabled(bool enabled) {
  if (rf_button) rf_button->setEnabled(enabled);
}

void OutputBar::set_lan_text(const std::string& text) {
  if (lan_ip_label) lan_ip_label->setText(QString::fromStdString(text));
}

void OutputBar::load_page_assets() {
  // The frame's own style sheet serves as the done flag, so every progress call can come through
  // here and the styling happens once.
  if (!sweep_progress_frame || !sweep_progress_frame->styleSheet().isEmpty()) return;
  sweep_progress_frame->setStyleSheet(
      QString("QFrame#sweep_progress_frame { background: white; border: 1px solid %1; }").arg(BORDER_COLOR));
  sweep_progress_fill->setStyleSheet(QString("background: %1; border: none;").arg(ON_COLOR));
}

void OutputBar::show_progress(double fraction) {
  if (!sweep_progress_frame) return;
  load_page_assets();
  sweep_progress_frame->show();
  int inner = std::max(0, sweep_progress_frame->width() - 2);
  // Clamped, then cut to whole pixels: with an inner width of 200, 0.333 gives 66 and 1.2 gives
  // 200.
  sweep_progress_fill->setGeometry(1, 1, static_cast<int>(inner * std::clamp(fraction, 0.0, 1.0)), 16);
}

void OutputBar::clear_progress() {
  if (!sweep_progress_frame) return;
  sweep_progress_fill->setGeometry(1, 1, 0, 16);
  sweep_progress_frame->hide();
}

void OutputBar::show_progress_span(double from, double to) {
  if (!sweep_progress_frame) return;
  load_page_assets();
  sweep_progress_frame->show();
  int inner = progress_width();
  // Both edges are rounded down from the bar's start, so a span ending at 0.5 meets one starting
  // at 0.5 without a gap. With an inner width of 200, 0.25 to 0.5 puts the fill at x 51, 50 wide;
  // a reversed span gets width 0.
  int left = static_cast<int>(inner * std::clamp(from, 0.0, 1.0));
  int right = static_cast<int>(inner * std::clamp(to, 0.0, 1.0));
  sweep_progress_fill->setGeometry(1 + left, 1, std::max(0, right - left), 16);
}

int OutputBar::progress_width() const {
  return sweep_progress_frame ? std::max(1, sweep_progress_frame->width() - 2) : 1;
}

// Qt's isVisible() also needs every parent to be visible, so this is false while the window itself
// is hidden.
bool OutputBar::progress_shown() const { return sweep_progress_frame && sweep_progress_frame->isVisible(); }

void OutputBar::toggle_rf() {
  auto& w = window_;
  // The direction is settled at the press and captured by value, so a later change of the
  // confirmed value does not reverse the request.
  bool turn_on = !w.confirmed().rf_on.get();
  auto unit = w.unit();
  w.tasks().run(
      "change RF output",
      [unit, turn_on]() -> std::any {
        if (turn_on) {
          unit->set_rf_enabled(true);
        } else {
          // A configured or running sweep is ended by stop_sweep, which also
          // turns RF off on the unit.
          DeviceState now = unit->synchronize_core_state();
          // Decided on the state just read from the unit, since the window's own values may lag
          // behind it.
          if (now.sweep_state != SweepState::OFF) {
            unit->stop_sweep();
          } else {
            unit->set_rf_enabled(false);
          }
        }
        return last_confirmed_hardware_state(*unit);
      },
      [&w](const std::any& result) {
        // The cast throws std::bad_any_cast unless the task body returned exactly a DeviceState,
        // so the two lambdas must change together.
        const auto& state = std::any_cast<const DeviceState&>(result);
        w.apply_device_state(state);
        // The status line follows the state the unit reported, not the direction requested.
        w.set_status(state.rf_state == RFState::ON ? "RF ON" : "RF OFF");
      });
}

}  // namespace zyl::gui
