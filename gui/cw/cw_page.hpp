#pragma once

#include <QFrame>
#include <QLabel>
#include <optional>
#include <vector>

#include "gui/shell/flat_button.hpp"
#include "gui/shell/observable.hpp"

namespace zyl::gui {

class RFSignalGenerator;

// The CW page (frequency, power and phase columns) and the output bar with
// the RF button. Every setting goes to the unit as one hardware task; the
// displays change only from a state the unit confirmed.
class CwPage {
 public:
  explicit CwPage(RFSignalGenerator& window) : window_(window) {}

  void build(QFrame* page);
  QWidget* build_output_bar(QWidget* parent);
  QWidget* output_bar() const { return output_bar_; }
  void refresh();

  void adjust(Observable<double>& variable, double amount, double minimum, double maximum);
  void write_frequency(std::optional<double> mhz = std::nullopt);
  void write_power(std::optional<double> dbm = std::nullopt);
  void write_phase(std::optional<double> degrees = std::nullopt);
  void toggle_phase();
  void toggle_rf();
  void save_device_state();

  FlatButton* frequency_value_button = nullptr;
  FlatButton* frequency_minus_button = nullptr;
  FlatButton* frequency_plus_button = nullptr;
  FlatButton* frequency_step_button = nullptr;
  FlatButton* save_state_button = nullptr;
  FlatButton* power_value_button = nullptr;
  FlatButton* power_minus_button = nullptr;
  FlatButton* power_plus_button = nullptr;
  FlatButton* power_step_button = nullptr;
  FlatButton* correction_button = nullptr;
  FlatButton* phase_value_button = nullptr;
  FlatButton* phase_minus_button = nullptr;
  FlatButton* phase_plus_button = nullptr;
  FlatButton* phase_step_button = nullptr;
  FlatButton* phase_toggle = nullptr;
  std::vector<FlatButton*> phase_controls;
  QLabel* temp_label = nullptr;
  QLabel* lan_ip_label = nullptr;
  QFrame* sweep_progress_frame = nullptr;
  QFrame* sweep_progress_fill = nullptr;
  FlatButton* rf_button = nullptr;

  Observable<std::string> frequency_display;
  Observable<std::string> power_display;
  Observable<std::string> phase_display;

 private:
  FlatButton* value_button(QWidget* parent, const char* name, std::function<void()> command);

  RFSignalGenerator& window_;
  QWidget* output_bar_ = nullptr;
};

}  // namespace zyl::gui
