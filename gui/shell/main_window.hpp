#pragma once

#include <QDialog>
#include <QFrame>
#include <QPointer>
#include <QStackedWidget>
#include <QWidget>
#include <any>
#include <deque>
#include <atomic>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gui/shell/constants.hpp"
#include "gui/shell/flat_button.hpp"
#include "gui/shell/observable.hpp"
#include "gui/shell/unit_controller.hpp"
#include "gui/shell/window_options.hpp"
#include "instrument/clock.hpp"

class QLabel;

namespace zyl::gui {

class CwPage;
class MessageDialog;
class NumericKeypad;
class TextKeyboard;

// Everything the window takes from outside, so tests can swap the clock and
// the adapter for fakes.
struct WindowServices {
  std::shared_ptr<instrument::Clock> clock;
  // Builds the remote controller adapter for a server; the default builds the
  // network adapter.
  UnitControllerFactory make_controller;
  // Folder of saved sweep files; empty means "saved_sweeps" beside the program.
  std::string saved_sweep_dir;
};

struct ButtonSpec {
  QString bg = CONTROL_BG;
  QString fg = TEXT_COLOR;
  int font_size = 12;
  bool bold = true;
  bool allow_during_active_sweep = false;
  bool bypass_lock = false;
};

// Options of one hardware task; the defaults are those of an operator's
// setting.
struct TaskOptions {
  bool show_error = true;
  bool disable_controls = false;
  bool debounce = true;
  bool user_action = true;
};

using TaskBody = std::function<std::any()>;
using TaskSuccess = std::function<void(const std::any&)>;
using TaskFailure = std::function<void(std::exception_ptr)>;

// Front-panel key handler of a dialog: true when it consumed the key (the key
// then goes no further).
using KeyHandler = std::function<bool(const std::string&)>;

QFont helvetica(int points, bool bold = false);
std::string error_text(std::exception_ptr error);

// The one top-level window: navigation bar, five stacked pages and the output
// bar. It owns the observable values, the task runner and one object per page
// area; the areas use the public interface below. Every member is used on the
// event loop thread only, except post() and the hardware lock.
class RFSignalGenerator : public QWidget {
  Q_OBJECT
 public:
  explicit RFSignalGenerator(WindowOptions options = {}, WindowServices services = {},
                             QWidget* parent = nullptr);
  ~RFSignalGenerator() override;

  const WindowOptions& options() const { return options_; }

  // --- event loop -------------------------------------------------------
  // Runs fn on the event loop as soon as possible; safe from any thread.
  void post(std::function<void()> fn);
  // Runs fn after ms milliseconds; returns an id for after_cancel.
  int after(int ms, std::function<void()> fn);
  void after_cancel(int id);

  // --- common widgets and guards ----------------------------------------
  Qt::CursorShape cursor_shape() const;
  void apply_cursor(QWidget* widget) const;
  FlatButton* button(QWidget* parent, const QString& text, std::function<void()> command,
                     const ButtonSpec& spec = {});
  void run_guarded_command(const std::function<void()>& command, QWidget* source,
                           bool allow_during_active_sweep);
  void track_sweep_locked(const std::vector<QWidget*>& widgets);
  void track_software_update_locked(const std::vector<QWidget*>& widgets);
  bool sweep_controls_locked() const;
  void begin_command_feedback(QWidget* widget);
  void clear_command_feedback(QWidget* widget = nullptr);
  bool is_feedback_busy(QWidget* widget) const;
  MessageDialog* show_message(const QString& title, const QString& message,
                              std::function<void()> on_close = {});
  void show_page(const std::string& name, bool publish = true);
  void refresh_sweep_lock_visuals();
  void close_window();

  // Open message boxes, oldest first (for the front panel and tests).
  std::vector<MessageDialog*> open_messages() const;
  void forget_message(MessageDialog* box);
  // Offers a front-panel key to the open dialogs in the order message box,
  // numeric keypad, text keyboard; true when one consumed it.
  bool dispatch_dialog_key(const std::string& key);

  // --- numeric keypad and text keyboard ---------------------------------
  struct KeypadRequest {
    Observable<double>* variable = nullptr;
    QString title;
    double minimum = 0.0;
    double maximum = 0.0;
    int decimals = 0;
    bool frequency_units = false;
    std::function<void(double)> on_apply;
    bool update_variable_on_apply = true;
  };
  NumericKeypad* open_keypad(KeypadRequest request);
  NumericKeypad* keypad() const;
  void forget_keypad(NumericKeypad* pad);
  TextKeyboard* open_text_keyboard(const QString& title, Observable<std::string>& text,
                                   std::function<void()> on_close = {}, bool front_panel_opened = false);
  TextKeyboard* text_keyboard() const;
  void forget_text_keyboard(TextKeyboard* keyboard);

  // --- task runner --------------------------------------------------------
  void run_hardware_task(const std::string& action, TaskBody task, TaskSuccess on_success = {},
                         TaskFailure on_error = {}, TaskOptions task_options = {});
  void mark_hardware_fault(std::exception_ptr error, bool show_dialog, const std::string& action = "communicate");
  void sync_hardware_state_async();
  void set_controls_enabled(bool enabled);
  void apply_device_state(const DeviceState& state);
  void refresh();
  // Inside a task body: the adapter's stored state, or one read now. Task
  // bodies take the adapter captured when the task was started.
  static DeviceState last_confirmed_hardware_state(UnitController& hw);
  bool hardware_busy() const { return hardware_busy_; }
  bool has_pending_task() const { return pending_task_.has_value(); }
  std::string pending_task_action() const { return pending_task_ ? pending_task_->action : std::string(); }
  // Drops the busy flag and the queued task (connection steps).
  void reset_task_runner();

  // --- frequency limits ---------------------------------------------------
  void apply_frequency_capabilities();
  static double minimum_frequency_step_mhz_for_model(const std::string& model);
  double clamp_frequency_mhz(double value) const;

  // --- connection (unit form) --------------------------------------------
  void connect_hardware_async();
  void connect_hardware_stage2(const DeviceIdentity& identity, int attempt = 1);
  void reconnect_hardware_from_gui(bool silent = false);
  void handle_device_state_message(const DeviceState& state);
  void handle_shared_gui_state_message(const nlohmann::ordered_json& shared_state);
  // Takes a shared GUI state in; the shared-state area fills this in.
  void apply_shared_gui_state(const nlohmann::ordered_json& shared_state, long long revision);

  std::shared_ptr<UnitController> hardware() const { return hardware_; }
  std::shared_ptr<NetworkConnectionStatus> connection() const { return connection_; }
  CwPage* cw_page() const { return cw_page_.get(); }
  QFrame* page(const std::string& name) const;
  FlatButton* nav_button(const std::string& name) const;
  QStackedWidget* page_host() const { return page_host_; }
  QWidget* output_bar() const;
  std::string current_page_name() const { return current_page_name_; }

  // --- observable values --------------------------------------------------
  Observable<std::string> server_host;
  Observable<int> server_port;
  Observable<std::string> device_selection{"Search for devices"};
  Observable<std::string> device_serial_text{"Serial: --"};
  Observable<std::string> device_firmware_text{"FW: --"};
  Observable<std::string> device_hardware_text{"HW: --"};
  Observable<std::string> device_custom_name{""};
  Observable<std::string> device_custom_name_text{"Custom name: --"};
  Observable<std::string> unit_device_heading_text{"SN: --"};
  Observable<std::string> remote_clients_text{""};
  Observable<std::string> device_mode{"Spur Mode: Normal"};
  Observable<std::string> device_mode_text{"Device mode: --"};
  Observable<bool> multi_session_enabled{false};
  Observable<int> controller_count{0};
  Observable<int> remote_client_count{0};
  Observable<double> frequency{1000.0};
  Observable<double> frequency_step{1.0};
  Observable<double> power{-10.0};
  Observable<double> power_step{0.25};
  Observable<double> power_correction{0.0};
  Observable<double> phase{10.0};
  Observable<double> phase_step{10.0};
  Observable<bool> phase_enabled{false};
  Observable<std::string> internal_temp{"--"};
  Observable<std::string> sweep_mode{"Frequency"};
  Observable<double> sweep_start{100.0};
  Observable<double> sweep_stop{2000.0};
  Observable<double> sweep_step{10.0};
  Observable<std::string> sweep_trigger{"Internal"};
  Observable<std::string> sweep_trigger_option{"Internal Trigger"};
  Observable<bool> sweep_infinite_dwell{false};
  Observable<bool> sweep_full_list{true};
  Observable<double> sweep_dwell{500.0};
  Observable<std::string> sweep_repetitions{"Single"};
  Observable<bool> sweep_rf_off_at_end{true};
  Observable<bool> sweep_set_cw_last{false};
  Observable<std::string> clock_reference{"Auto Select"};
  Observable<std::string> reference_selected_text{"Selected: --"};
  Observable<std::string> reference_detected_text{"Detected: --"};
  Observable<std::string> reference_active_text{"Active: --"};
  Observable<std::string> reference_status_text{"Status: --"};
  Observable<std::string> reference_status_symbol{"--"};
  Observable<bool> buzzer_enabled{true};
  Observable<std::string> connection_status{"Disconnected"};
  Observable<std::string> lan_ip_text{""};
  std::vector<double> sweep_list_values;

  // --- plain window state ---------------------------------------------------
  bool connected = false;
  bool rf_enabled = false;
  bool sweeping = false;
  bool sweep_transition_pending = false;
  bool software_update_in_progress = false;
  bool shared_gui_ready = false;
  long long last_seen_shared_gui_revision = -1;
  double minimum_frequency_mhz = DEFAULT_MIN_FREQUENCY_MHZ;
  double maximum_frequency_mhz = DEFAULT_MAX_FREQUENCY_MHZ;
  double minimum_frequency_step_mhz = DEFAULT_MIN_FREQUENCY_STEP_MHZ;
  double maximum_frequency_step_mhz = DEFAULT_MAX_FREQUENCY_STEP_MHZ;
  std::string saved_sweep_dir;
  std::string manual_trigger_label;
  std::string device_status_text = "Not connected";
  std::optional<DeviceState> last_confirmed_state;
  std::optional<ReferenceInfo> reference_info;
  double hardware_debounce_seconds = 0.0;
  KeyHandler dialog_physical_handler;
  KeyHandler keypad_physical_handler;
  KeyHandler text_keyboard_physical_handler;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private slots:
  void drain_posted();

 private:
  struct PendingTask {
    std::string action;
    TaskBody task;
    TaskSuccess on_success;
    TaskFailure on_error;
    TaskOptions options;
    QPointer<QWidget> feedback;
  };
  struct SavedColors {
    QPointer<FlatButton> widget;
    QString fg, active_fg, disabled_fg;
  };

  void build_navigation(QWidget* parent);
  void build_pages(QWidget* parent);
  void make_controller(const std::string& host, int port);
  void run_pending_hardware_task();
  void finish_task(bool ok, const std::any& result, std::exception_ptr error, TaskSuccess on_success,
                   TaskFailure on_error, TaskOptions task_options, const std::string& action,
                   QPointer<QWidget> feedback);
  void reap_workers(bool all);
  void apply_lock(QWidget* widget, bool locked);
  void shutdown();

  WindowOptions options_;
  std::shared_ptr<instrument::Clock> clock_;
  UnitControllerFactory controller_factory_;
  std::shared_ptr<NetworkConnectionStatus> connection_;
  std::shared_ptr<UnitController> hardware_;

  QWidget* nav_bar_ = nullptr;
  QStackedWidget* page_host_ = nullptr;
  std::map<std::string, QFrame*> pages_;
  std::map<std::string, FlatButton*> nav_buttons_;
  std::string current_page_name_;
  std::unique_ptr<CwPage> cw_page_;

  std::vector<QPointer<QWidget>> sweep_locked_controls_;
  std::vector<QPointer<QWidget>> software_update_locked_controls_;
  QPointer<QWidget> pending_feedback_widget_;
  std::map<QWidget*, SavedColors> command_feedback_widgets_;
  std::vector<QPointer<MessageDialog>> messages_;
  QPointer<QDialog> keypad_window_;
  QPointer<QDialog> text_keyboard_window_;

  // Work handed to the event loop by other threads; the queue's own lock
  // orders the hand-over.
  std::mutex post_mutex_;
  std::deque<std::function<void()>> posted_;

  std::map<int, QObject*> timers_;
  int next_timer_id_ = 1;

  // Task runner.
  std::mutex hardware_lock_;
  bool hardware_busy_ = false;
  std::optional<PendingTask> pending_task_;
  double next_hardware_action_time_ = 0.0;
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Worker> workers_;
  bool shut_down_ = false;
};

// The common frame of the window's modal dialogs: name, title, application
// modality, the bar palette, the window's pointer rule, fixed size and place.
void setup_modal_dialog(QDialog& dialog, const RFSignalGenerator& window, const QString& name,
                        const QString& title, QSize size, QPoint position);

}  // namespace zyl::gui
