#pragma once

#include <QFrame>
#include <QLabel>
#include <string>

#include "gui/shell/area.hpp"
#include "gui/shell/flat_button.hpp"

namespace zyl::gui {

class WindowContext;

// The bar at the bottom of every page: temperature, LAN address, sweep
// progress and the RF button. The sweep run and the LAN poll write to it
// through its own operations.
class OutputBar : public Area {
 public:
  explicit OutputBar(WindowContext& window) : window_(window) {}

  // The RF button while the unit has not confirmed its output.
  static constexpr const char* RF_UNKNOWN_TEXT = "RF\nUNKNOWN";

  QWidget* build_bar(QWidget* parent);
  QWidget* widget() const { return bar_; }
  void refresh() override;
  void set_controls_enabled(bool enabled) override;
  std::vector<QWidget*> navigation_entries() const override { return {rf_button}; }
  // The progress bar's style sheets wait for the window's first frame, or
  // for the bar's first showing: the bar is hidden until a sweep runs.
  void load_page_assets() override;

  void set_lan_text(const std::string& text);
  // Fraction 0..1 of the running sweep; the bar shows once set.
  void show_progress(double fraction);
  void clear_progress();
  // Fills only the part [from, to] of the bar, fractions 0..1 (an empty span
  // shows the bar without fill).
  void show_progress_span(double from, double to);
  // Inner width of the bar in pixels (at least 1).
  int progress_width() const;
  bool progress_shown() const;

  void toggle_rf();

  QLabel* temp_label = nullptr;
  QLabel* lan_ip_label = nullptr;
  QFrame* sweep_progress_frame = nullptr;
  QFrame* sweep_progress_fill = nullptr;
  FlatButton* rf_button = nullptr;
  // The touch screen's word on what it waits for while its link is lost
  // (the laptop has its status line).
  QLabel* link_wait_label = nullptr;

 private:
  WindowContext& window_;
  QWidget* bar_ = nullptr;
};

}  // namespace zyl::gui
