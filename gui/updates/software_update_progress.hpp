#pragma once

#include <QString>
#include <QWidget>

#include "gui/updates/update_phases.hpp"

namespace zyl::gui {

class EventLoop;

// The canvas shown instead of "Update Software" while an update runs: a
// filled bar with the upload's percentage, or a block moving across while
// the unit prepares or installs. The moving block is redrawn every 45 ms
// from the window's clock.
class SoftwareUpdateProgress : public QWidget {
 public:
  enum class Mode { none, determinate, cycling };

  SoftwareUpdateProgress(EventLoop& loop, QWidget* parent);
  ~SoftwareUpdateProgress() override;

  void draw_progress(int progress, const QString& text);
  // A bar already moving only takes the new text.
  void start_cycle(const QString& text);
  void stop_cycle();

  Mode mode() const { return mode_; }
  int progress_value() const { return value_; }
  QString progress_text() const { return text_; }
  // The bar drawn now (empty before the canvas has a size).
  BarSpan bar() const;
  BarBand band() const { return software_update_bar_geometry(height()); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void tick();

  EventLoop& loop_;
  Mode mode_ = Mode::none;
  int value_ = 0;
  QString text_;
  double cycle_start_ = 0.0;
  int tick_id_ = 0;
};

}  // namespace zyl::gui
