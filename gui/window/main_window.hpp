#pragma once

#include <QFrame>
#include <QPointer>
#include <QStackedWidget>
#include <QWidget>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "frontpanel/pigpio_connection.hpp"
#include "gui/device/connection_lifecycle.hpp"
#include "gui/frontpanel/front_panel.hpp"
#include "gui/network/network_config.hpp"
#include "gui/shell/command_feedback.hpp"
#include "gui/shell/confirmed_state.hpp"
#include "gui/shell/lock_policy.hpp"
#include "gui/shell/task_runner.hpp"
#include "gui/shell/window_context.hpp"

namespace zyl::gui {

class AboutPage;
class Area;
class CwPage;
class DevicePage;
class SharedGuiSync;
class SharedSection;
class SoftwareUpdateArea;
class SoundSwitch;
class Dialogs;
class EventLoop;
class FlatButton;
class FirmwareUpdateArea;
class NetworkArea;
class OutputBar;
class ReferenceArea;
class SweepArea;
class UnitInfo;

// Everything the window takes from outside, so tests can swap the clock and
// the adapter for fakes.
struct WindowServices {
  std::shared_ptr<instrument::Clock> clock;
  // Builds the remote controller adapter for a server; the default builds the
  // network adapter.
  UnitControllerFactory make_controller;
  // Builds the adapter for a unit on the USB-B bridge; the default opens it
  // with hidapi.
  UsbControllerFactory make_usb_controller;
  // Folder of saved sweep files; empty means "saved_sweeps" beside the program.
  std::string saved_sweep_dir;
  // How the keypad monitor reaches the GPIO daemon; unset: the client
  // library's defaults (PIGPIO_ADDR, PIGPIO_PORT).
  frontpanel::PigpioConnector keypad_connector;
  // The network helper, sudo, ip and the carrier flag.
  NetworkPaths network;
};

// The one top-level window and the composition root: it builds the shell
// (navigation bar, page stack, output bar), the task runner, the connection
// lifecycle and one object per area, and loops over the areas for the
// window-wide steps (refresh, a confirmed device state, the fault rule,
// enabling). Event loop thread only, except what the task runner and the link
// callbacks hand over through the event loop.
class RFSignalGenerator : public QWidget,
                          public WindowContext,
                          public PanelWindow,
                          private TaskRunnerHost,
                          private ConnectionHost {
  Q_OBJECT
 public:
  explicit RFSignalGenerator(WindowOptions options = {}, WindowServices services = {}, QWidget* parent = nullptr);
  ~RFSignalGenerator() override;

  // --- WindowContext -----------------------------------------------------------
  QWidget* top_level() override { return this; }
  const WindowOptions& options() const override { return options_; }
  void apply_cursor(QWidget* widget) const override;
  FlatButton* button(QWidget* parent, const QString& text, std::function<void()> command,
                     const ButtonSpec& spec = {}) override;
  void track_sweep_locked(const std::vector<QWidget*>& widgets) override;
  void track_software_update_locked(const std::vector<QWidget*>& widgets) override;
  bool sweep_controls_locked() const override;
  EventLoop& loop() override { return *loop_; }
  TaskRunner& tasks() override { return *tasks_; }
  Dialogs& dialogs() override { return *dialogs_; }
  PanelFocus& panel_focus() override { return front_panel_ ? static_cast<PanelFocus&>(*front_panel_) : no_panel_focus(); }
  CommandFeedback& feedback() override { return feedback_; }
  std::shared_ptr<UnitController> unit() const override { return unit_; }
  const ConfirmedState& confirmed() const override { return confirmed_; }
  const WindowState& state() const override { return state_; }
  const FrequencyLimits& limits() const override { return limits_; }
  void set_status(const std::string& text) override { state_.connection_status.set(text); }
  void apply_device_state(const DeviceState& state) override;
  void mark_hardware_fault(std::exception_ptr error, bool show_dialog,
                           const std::string& action = "communicate") override;
  void refresh() override;
  void show_rf_state(bool on) override { confirmed_.show_rf(on); }
  void shared_section_changed(const std::string& section) override;
  void publish_shared_section(const std::string& section) override;
  void publish_shared_ui(const nlohmann::ordered_json& updates) override;

  // --- shell ---------------------------------------------------------------------
  void run_guarded_command(const std::function<void()>& command, QWidget* source, bool allow_during_active_sweep);
  void show_page(Page page, bool publish = true) override;
  void set_controls_enabled(bool enabled) override;
  void set_software_update_in_progress(bool in_progress);
  void set_sweep_transition_pending(bool pending) override;
  void sync_hardware_state_async();
  // Builds a new adapter for (host, port) in place of the current one.
  void replace_unit(const std::string& host, int port) override;
  void replace_unit_usb(const nlohmann::ordered_json& record) override;
  const std::string& manual_trigger_label() const { return manual_trigger_label_; }
  const std::string& saved_sweep_dir() const { return saved_sweep_dir_; }

  std::shared_ptr<NetworkConnectionStatus> link_status() const { return connection_; }
  ConnectionLifecycle& lifecycle() { return lifecycle_; }
  CwPage& cw() const { return *cw_; }
  OutputBar& output() const { return *output_; }
  ReferenceArea& reference() const { return *reference_; }
  SweepArea& sweep() const { return *sweep_; }
  UnitInfo& unit_info() override { return *unit_info_; }
  DevicePage& device() const { return *device_; }
  SoundSwitch& sound() const { return *sound_; }
  AboutPage& about() const { return *about_; }
  SharedGuiSync& shared_sync() const { return *sync_; }
  SoftwareUpdateArea& software_update() const { return *software_update_; }
  FirmwareUpdateArea& firmware_update() const { return *firmware_update_; }
  // An area whose settings every window of the unit shares.
  void register_shared_section(SharedSection* section);
  FrontPanel& front_panel() const { return *front_panel_; }
  NetworkArea& network() const { return *network_; }
  void open_ip_configuration() override;

  // --- PanelWindow
  const std::vector<Area*>& areas() const override { return areas_; }
  Observable<std::string>& connection_status() override { return state_.connection_status; }
  FlatButton* nav_button(Page page) const override;
  QWidget* rf_button() const override;
  Page current_page() const override { return current_page_; }

  QFrame* page(Page page) const;
  QStackedWidget* page_host() const { return page_host_; }
  // Whether a page's areas have built their widgets. The page shown first is
  // built with the window; the others right after its first frame, when
  // first shown, or on the first turn of the event loop of a window that is
  // not shown, whichever comes first.
  bool page_built(Page page) const { return built_pages_.count(page) > 0; }

  // The first frame has been painted and the work kept for after it done.
  bool first_frame_done() const { return first_frame_done_; }

 protected:
  void closeEvent(QCloseEvent* event) override;
  // Watches the application's events for this window's first paint.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // --- TaskRunnerHost
  void post(std::function<void()> fn) override;
  void task_queued() override { set_status("Queued"); }
  bool connected() const override { return state_.connected; }
  void task_failed(std::exception_ptr error, bool show_error, const std::string& action) override {
    mark_hardware_fault(error, show_error, action);
  }
  void task_finished() override { refresh(); }

  // --- ConnectionHost
  WindowContext& context() override { return *this; }
  WindowState& window_state() override { return state_; }
  NetworkConnectionStatus& connection() override { return *connection_; }
  void set_unit_title(const std::string& unit) override;
  void apply_frequency_limits() override;
  void apply_shared_gui_state(const nlohmann::ordered_json& shared, long long revision) override;
  void link_lost() override;
  void force_disconnect_ui_unlock() override;
  void forget_connection_state() override;

  // The fault rule; refresh_after: read the state once after a refusal.
  void fault(std::exception_ptr error, bool show_dialog, const std::string& action, bool refresh_after);
  void build_navigation(QWidget* parent);
  void build_pages(QWidget* parent);
  void build_page(Page page);
  // Builds every page not built yet and brings it to the window's state.
  void build_remaining_pages();
  void refresh_lock_visuals();
  void shutdown();

  WindowOptions options_;
  std::string manual_trigger_label_;
  std::string saved_sweep_dir_;
  UnitControllerFactory controller_factory_;
  UsbControllerFactory usb_controller_factory_;
  void install_unit(std::shared_ptr<UnitController> unit, std::shared_ptr<NetworkConnectionStatus> connection);
  std::shared_ptr<NetworkConnectionStatus> connection_;
  std::shared_ptr<UnitController> unit_;

  WindowState state_;
  ConfirmedState confirmed_;
  FrequencyLimits limits_;
  CommandFeedback feedback_;
  LockPolicy locks_{state_, confirmed_, feedback_};
  // Destroyed after the task runner, whose late finish steps it may hold.
  std::unique_ptr<EventLoop> loop_;
  std::unique_ptr<Dialogs> dialogs_;
  std::unique_ptr<TaskRunner> tasks_;
  ConnectionLifecycle lifecycle_{static_cast<ConnectionHost&>(*this)};

  std::unique_ptr<UnitInfo> unit_info_;
  std::unique_ptr<CwPage> cw_;
  std::unique_ptr<OutputBar> output_;
  std::unique_ptr<ReferenceArea> reference_;
  std::unique_ptr<SweepArea> sweep_;
  std::unique_ptr<SoundSwitch> sound_;
  std::unique_ptr<AboutPage> about_;
  std::unique_ptr<DevicePage> device_;
  std::unique_ptr<SoftwareUpdateArea> software_update_;
  std::unique_ptr<FirmwareUpdateArea> firmware_update_;
  std::unique_ptr<SharedGuiSync> sync_;
  std::unique_ptr<NetworkArea> network_;
  // Every area, for the window-wide steps.
  std::vector<Area*> areas_;
  // Keys and the keypad monitor; goes before the areas it reads.
  std::unique_ptr<FrontPanel> front_panel_;

  QWidget* nav_bar_ = nullptr;
  QStackedWidget* page_host_ = nullptr;
  std::map<Page, QFrame*> pages_;
  std::map<Page, FlatButton*> nav_buttons_;
  Page current_page_ = Page::cw;
  bool first_frame_done_ = false;
  std::set<Page> built_pages_;
  // What the last set_controls_enabled asked for, for pages built later.
  bool controls_enabled_ = false;
  bool shut_down_ = false;
};

}  // namespace zyl::gui
