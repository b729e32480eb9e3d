#pragma once

#include <QFrame>
#include <functional>
#include <optional>
#include <vector>

#include "gui/shell/area.hpp"
#include "gui/shell/flat_button.hpp"
#include "gui/shell/observable.hpp"
#include "gui/shell/shared_section.hpp"
#include "link/shared_sections.hpp"

namespace zyl::gui {

class CwControl;
class WindowContext;

// The CW page: frequency, power and phase columns. It owns the step sizes and
// the power correction; frequency, power and phase come from the confirmed
// state only. Every setting goes to the unit as one hardware task with the
// value captured when it was pressed. The three step sizes are shared with
// every other window of the unit (section "cw").
class CwPage : public Area, public SharedSection {
 public:
  explicit CwPage(WindowContext& window);

  std::optional<Page> page() const override { return Page::cw; }
  void build(QFrame* page) override;
  void refresh() override;
  void set_controls_enabled(bool enabled) override;
  void frequency_limits_changed(const FrequencyLimits& limits) override;
  std::vector<QWidget*> navigation_entries() const override;
  void describe_navigation(NavigationBuilder& nav) const override;

  // --- SharedSection
  std::string section_name() const override { return "cw"; }
  nlohmann::ordered_json current_section() const override;
  bool take_section(const nlohmann::ordered_json& section, const FrequencyLimits& limits) override;
  // The step sizes as the shared section's record.
  link::SharedCwSteps steps() const;

  // The operator's power level: the unit's confirmed power less the
  // correction. The display shows it and "+" and "-" step from it.
  double power_level() const;

  void step_frequency(int sign);
  void step_power(int sign);
  void step_phase(int sign);
  void write_frequency(std::optional<double> mhz = std::nullopt);
  void write_power(std::optional<double> dbm = std::nullopt);
  void write_phase(std::optional<double> degrees = std::nullopt);
  void toggle_phase();
  void save_device_state();

  Observable<double> frequency_step{1.0};
  Observable<double> power_step{0.25};
  Observable<double> power_correction{0.0};
  Observable<double> phase_step{10.0};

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

 private:
  FlatButton* value_button(QWidget* parent, const char* name, std::function<void()> command);
  // Runs a CW setting on the unit and takes the confirmed state in.
  void run_setting(const std::string& action, const std::string& done_status,
                   std::function<void(CwControl&)> write);

  WindowContext& window_;
  bool controls_enabled_ = false;
};

}  // namespace zyl::gui
