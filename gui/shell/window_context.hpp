#pragma once

#include <QString>
#include <QWidget>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gui/shell/confirmed_state.hpp"
#include "gui/shell/frequency_limits.hpp"
#include "gui/shell/panel_focus.hpp"
#include "gui/shell/style.hpp"
#include "gui/shell/unit_controller.hpp"
#include "gui/shell/window_options.hpp"
#include "gui/shell/window_state.hpp"

namespace zyl::gui {

class CommandFeedback;
class Dialogs;
class EventLoop;
class FlatButton;
class TaskRunner;

// What the areas and dialogs may use of the window: the common widgets and
// guards, the event loop, the task runner, the dialogs, read-only views of the
// confirmed state and of the window-wide state, and the window-wide steps.
class WindowContext {
 public:
  virtual ~WindowContext() = default;

  virtual QWidget* top_level() = 0;
  virtual const WindowOptions& options() const = 0;
  // The pointer rule: none on the touch screen.
  virtual void apply_cursor(QWidget* widget) const = 0;
  // The standard button; its command runs through the guard unless its
  // options bypass the locks.
  virtual FlatButton* button(QWidget* parent, const QString& text, std::function<void()> command,
                             const ButtonSpec& spec = {}) = 0;
  virtual void track_sweep_locked(const std::vector<QWidget*>& widgets) = 0;
  virtual void track_software_update_locked(const std::vector<QWidget*>& widgets) = 0;
  virtual bool sweep_controls_locked() const = 0;

  virtual EventLoop& loop() = 0;
  virtual TaskRunner& tasks() = 0;
  virtual Dialogs& dialogs() = 0;
  virtual CommandFeedback& feedback() = 0;
  // The front panel's focus, as the dialogs see it.
  virtual PanelFocus& panel_focus() { return no_panel_focus(); }

  // The current adapter; task bodies take the one captured when they start.
  virtual std::shared_ptr<UnitController> unit() const = 0;
  virtual const ConfirmedState& confirmed() const = 0;
  virtual const WindowState& state() const = 0;
  virtual const FrequencyLimits& limits() const = 0;

  virtual void set_status(const std::string& text) = 0;
  // Takes a state the unit confirmed into every area, then redraws.
  virtual void apply_device_state(const DeviceState& state) = 0;
  virtual void mark_hardware_fault(std::exception_ptr error, bool show_dialog,
                                   const std::string& action = "communicate") = 0;
  virtual void refresh() = 0;
  // What the RF button shows while a triggered sweep runs: the unit keeps RF
  // on between steps although its output is muted, and a full-list sweep
  // outputs from its first trigger on.
  virtual void show_rf_state(bool on) { (void)on; }
  // A sweep start or stop is under way (the sweep page locks meanwhile).
  virtual void set_sweep_transition_pending(bool pending) { (void)pending; }

  // Shared settings: an operator changed a member of a shared section
  // (published after a short settling time, nothing while taking one in),
  // or wants it published now (after an edit that no observable sees).
  virtual void shared_section_changed(const std::string& section) { (void)section; }
  virtual void publish_shared_section(const std::string& section) { (void)section; }
  // Publishes single members of the shared "ui" section (the page shown,
  // the buzzer).
  virtual void publish_shared_ui(const nlohmann::ordered_json& updates) { (void)updates; }

  // The unit's Ethernet settings dialog (the DEVICE page's button).
  virtual void open_ip_configuration() {}
};

// Inside a task body: the adapter's stored state, or one read now.
DeviceState last_confirmed_hardware_state(UnitController& unit);

// The text of an error for the operator.
std::string error_text(std::exception_ptr error);

}  // namespace zyl::gui
