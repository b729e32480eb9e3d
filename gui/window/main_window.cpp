#include "gui/window/main_window.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QGridLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QVBoxLayout>
#include <stdexcept>
#include <string_view>

#include "gui/about/about_page.hpp"
#include "gui/about/sound_switch.hpp"
#include "gui/cw/cw_page.hpp"
#include "gui/device/device_page.hpp"
#include "gui/device/network_unit_controller.hpp"
#include "gui/device/unit_info.hpp"
#include "gui/dialogs/dialogs.hpp"
#include "gui/frontpanel/front_panel.hpp"
#include "gui/network/network_area.hpp"
#include "gui/reference/reference_area.hpp"
#include "gui/shared_state/shared_gui_sync.hpp"
#include "gui/shell/asset_path.hpp"
#include "gui/shell/event_loop.hpp"
#include "gui/shell/flat_button.hpp"
#include "gui/shell/gui_log.hpp"
#include "gui/shell/output_bar.hpp"
#include "gui/sweep/saved_sweep_folder.hpp"
#include "gui/sweep/sweep_area.hpp"
#include "gui/updates/firmware_update_area.hpp"
#include "gui/updates/software_update_area.hpp"
#include "gui/widgets/page_stack.hpp"

namespace zyl::gui {

namespace {

// Passes the length explicitly because a string_view need not end in a null byte.
QString qtext(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// Creates one directory level at most. For "/data/sweeps", "/data" must already exist, otherwise
// this throws instead of creating both. A plain file of the same name also ends in the exception,
// since QDir::exists() is true for directories only and mkdir then fails.
void create_saved_sweep_dir(const std::string& path) {
  QDir dir(QString::fromStdString(path));
  if (dir.exists()) return;
  QDir parent = QFileInfo(dir.absolutePath()).dir();
  if (!parent.exists() || !parent.mkdir(dir.dirName())) {
    throw std::runtime_error("Could not create the saved sweeps folder " + path);
  }
}

}  // namespace

RFSignalGenerator::RFSignalGenerator(WindowOptions options, WindowServices services, QWidget* parent)
    : QWidget(parent),
      options_(std::move(options)),
      manual_trigger_label_(checked_manual_trigger_label(options_.manual_trigger_label)),
      controller_factory_(services.make_controller ? std::move(services.make_controller)
                                                   : default_controller_factory()),
      usb_controller_factory_(services.make_usb_controller ? std::move(services.make_usb_controller)
                                                           : default_usb_controller_factory()),
      loop_(std::make_unique<EventLoop>(services.clock)),
      dialogs_(std::make_unique<Dialogs>(*this)),
      tasks_(std::make_unique<TaskRunner>(static_cast<TaskRunnerHost&>(*this), loop_->shared_clock())),
      unit_info_(std::make_unique<UnitInfo>()),
      cw_(std::make_unique<CwPage>(*this)),
      output_(std::make_unique<OutputBar>(*this)),
      reference_(std::make_unique<ReferenceArea>(*this)),
      sound_(std::make_unique<SoundSwitch>(*this)),
      about_(std::make_unique<AboutPage>()) {
  device_ = std::make_unique<DevicePage>(*this, state_, lifecycle_, *unit_info_, *sound_);
  lifecycle_.attach(*device_);
  network_ = std::make_unique<NetworkArea>(*this, services.network,
                                           [this](const std::string& text) { output_->set_lan_text(text); });
  // The update areas follow the Device page, whose enabling they refine.
  auto update_window = [this] {
    return UpdateWindow{*this, state_, lifecycle_, *unit_info_,
                        [this](bool in_progress) { set_software_update_in_progress(in_progress); },
                        [this](bool enabled) { set_controls_enabled(enabled); }};
  };
  software_update_ = std::make_unique<SoftwareUpdateArea>(update_window());
  firmware_update_ = std::make_unique<FirmwareUpdateArea>(update_window());
  software_update_->firmware_active = [this] { return firmware_update_->active(); };
  areas_ = {unit_info_.get(), device_.get(), software_update_.get(), firmware_update_.get(), cw_.get(),
            reference_.get(), about_.get(), sound_.get(), output_.get(), network_.get()};
  SharedStateHooks hooks;
  hooks.link_available = [this] { return connection_->available.load(); };
  hooks.current_page = [this] { return current_page_; };
  hooks.show_page = [this](Page page) { show_page(page, false); };
  hooks.take_buzzer_enabled = [this](bool enabled) { sound_->take_buzzer_enabled(enabled); };
  hooks.take_device = [this](const nlohmann::ordered_json& details) { device_->apply_device_info(details); };
  hooks.take_firmware = [this](const nlohmann::ordered_json& state) { firmware_update_->apply_firmware_state(state); };
  hooks.take_software_update = [this](const nlohmann::ordered_json& state) {
    software_update_->apply_software_update_state(state);
  };
  sync_ = std::make_unique<SharedGuiSync>(*this, state_, std::move(hooks));
  sync_->register_section(cw_.get());
  current_page_ = options_.role == WindowRole::laptop ? Page::device : Page::cw;

  // The title; the icon follows the first frame (eventFilter).
  setWindowTitle(qtext(APP_WINDOW_TITLE));
  if (qApp) qApp->installEventFilter(this);

  // Size, background, pointer.
  int height = options_.role == WindowRole::laptop ? HEIGHT + LAPTOP_EXTRA_HEIGHT : HEIGHT;
  resize(WIDTH, height);
  setMinimumSize(WIDTH, height);
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, QColor(APP_BG));
  pal.setColor(QPalette::WindowText, QColor(TEXT_COLOR));
  setPalette(pal);
  apply_cursor(this);

  replace_unit(options_.server_host, options_.server_port);

  saved_sweep_dir_ = services.saved_sweep_dir.empty() ? default_saved_sweep_dir() : services.saved_sweep_dir;
  create_saved_sweep_dir(saved_sweep_dir_);
  sweep_ = std::make_unique<SweepArea>(*this, *output_, saved_sweep_dir_);
  areas_.push_back(sweep_.get());
  sync_->register_section(sweep_.get());

  // Keys, the keypad start-up and its status hold.
  front_panel_ = std::make_unique<FrontPanel>(static_cast<WindowContext&>(*this), *this, services.keypad_connector);

  // Navigation bar, pages, output bar; then the first refresh.
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  build_navigation(this);
  locks_.set_navigation(&nav_buttons_);
  layout->addWidget(nav_bar_);
  build_pages(this);
  layout->addWidget(page_host_, 1);
  layout->addWidget(output_->build_bar(this));

  refresh();
  show_page(current_page_, true);
  set_controls_enabled(false);
  sync_->start();
  // A window that is not shown has no first frame to wait for.
  loop_->post([this] {
    if (!isVisible()) build_remaining_pages();
  });

  // Start-up connection of the touch screen.
  if (options_.auto_connect) {
    loop_->after(AUTO_CONNECT_DELAY_MS, [this] { lifecycle_.connect_hardware_async(); });
  } else if (options_.role == WindowRole::laptop) {
    device_->picker().start_timers();
  }
  network_->schedule_lan_ip_poll(true);
  front_panel_->begin();
}

RFSignalGenerator::~RFSignalGenerator() {
  // Not shown yet: the watch for the first frame ends with the window.
  if (qApp) qApp->removeEventFilter(this);
  shutdown();
  // Queued finish steps of still running workers must not reach a dead
  // window: the workers are joined before the members go.
  tasks_->join_all();
}

// Each adapter gets a fresh status object, which the window then reads through connection_.
// Reports about the previous adapter's link therefore cannot change the availability seen for the
// new one.
void RFSignalGenerator::replace_unit(const std::string& host, int port) {
  auto connection = std::make_shared<NetworkConnectionStatus>();
  install_unit(controller_factory_(host, port, connection), connection);
}

void RFSignalGenerator::replace_unit_usb(const nlohmann::ordered_json& record) {
  auto connection = std::make_shared<NetworkConnectionStatus>();
  install_unit(usb_controller_factory_(record, connection), connection);
}

void RFSignalGenerator::install_unit(std::shared_ptr<UnitController> unit,
                                     std::shared_ptr<NetworkConnectionStatus> connection) {
  // The callbacks run on the link's thread: they capture the adapter they
  // belong to and only hand over to the event loop, never reading the
  // window's current adapter there.
  // Messages of an adapter that has been replaced since are dropped.
  EventLoop* loop = loop_.get();
  // Weak, because the callbacks are handed to the adapter itself: a shared pointer there could
  // make it keep itself alive. The comparison with unit_ happens in the posted step, on the event
  // loop.
  std::weak_ptr<UnitController> weak = unit;
  auto current = [this, weak] { return weak.lock() == unit_; };
  unit->add_shared_gui_state_callback([this, loop, current](const nlohmann::ordered_json& shared, long long revision) {
    // The posted step holds copies of the message, since the callback's references need not be
    // valid once it has returned.
    loop->post([this, current, shared, revision] {
      if (current()) apply_shared_gui_state(shared, revision);
    });
  });
  unit->add_state_callback([this, loop, current](const DeviceState& state) {
    loop->post([this, current, state] {
      if (current()) apply_device_state(state);
    });
  });
  // Link events are not compared with unit_ as state messages are. They are dropped only when
  // their adapter is gone; otherwise the adapter travels with the event, so the lifecycle can tell
  // whose link it concerns.
  unit->add_link_callback([this, loop, weak](LinkEvent event) {
    loop->post([this, weak, event] {
      if (auto unit = weak.lock()) lifecycle_.handle_link_event(unit, event);
    });
  });
  // Both pointers change in the same step on the event loop, so availability and adapter always
  // belong together. Once unit_ changes, state messages still queued from the old adapter fail the
  // current() test.
  connection_ = std::move(connection);
  unit_ = std::move(unit);
}

void RFSignalGenerator::post(std::function<void()> fn) { loop_->post(std::move(fn)); }

// --- widgets and guards --------------------------------------------------------

void RFSignalGenerator::apply_cursor(QWidget* widget) const {
  if (hides_cursor(options_.role)) widget->setCursor(Qt::BlankCursor);
}

FlatButton* RFSignalGenerator::button(QWidget* parent, const QString& text, std::function<void()> command,
                                      const ButtonSpec& spec) {
  auto* b = new FlatButton(text, parent);
  b->set_colors({spec.bg, spec.fg, spec.fg, DISABLED_TEXT_COLOR});
  // The ring takes the parent's background so it shows nothing until the
  // front panel highlights the button.
  QString ring = BORDER_COLOR;
  for (QWidget* p = parent; p; p = p->parentWidget()) {
    if (p->autoFillBackground()) {
      ring = p->palette().color(QPalette::Window).name();
      break;
    }
  }
  b->set_ring(3, ring);
  b->setFont(helvetica(spec.font_size, spec.bold));
  apply_cursor(b);
  bool bypass = spec.bypass_lock;
  bool allow = spec.allow_during_active_sweep;
  if (spec.allowed_during_software_update) locks_.allow_during_software_update(b);
  if (spec.always_enabled) locks_.keep_enabled(b);
  QObject::connect(b, &QPushButton::clicked, this, [this, b, bypass, allow, command = std::move(command)] {
    if (!command) return;
    if (bypass) {
      command();
    } else {
      run_guarded_command(command, b, allow);
    }
  });
  return b;
}

bool RFSignalGenerator::sweep_controls_locked() const { return locks_.sweep_locked(); }

void RFSignalGenerator::run_guarded_command(const std::function<void()>& command, QWidget* source,
                                            bool allow_during_active_sweep) {
  if (auto refusal = locks_.refuse_command(source, allow_during_active_sweep)) {
    dialogs_->show_message(refusal->title, refusal->text);
    return;
  }
  feedback_.set_pending(source);
  command();
  if (feedback_.pending() == source) feedback_.set_pending(nullptr);
}

void RFSignalGenerator::track_sweep_locked(const std::vector<QWidget*>& widgets) { locks_.track_sweep_locked(widgets); }

void RFSignalGenerator::track_software_update_locked(const std::vector<QWidget*>& widgets) {
  locks_.track_software_update_locked(widgets);
}

// The flag is set before the visuals, which are computed from it.
void RFSignalGenerator::set_software_update_in_progress(bool in_progress) {
  state_.software_update_in_progress = in_progress;
  refresh_lock_visuals();
}

void RFSignalGenerator::set_sweep_transition_pending(bool pending) {
  state_.sweep_transition_pending = pending;
  refresh_lock_visuals();
}

// --- pages ---------------------------------------------------------------------

void RFSignalGenerator::build_navigation(QWidget* parent) {
  bool tall = options_.role == WindowRole::unit_screen;
  nav_bar_ = new QWidget(parent);
  nav_bar_->setObjectName("navigation_bar");
  nav_bar_->setAutoFillBackground(true);
  QPalette pal = nav_bar_->palette();
  pal.setColor(QPalette::Window, QColor(BAR_BG));
  nav_bar_->setPalette(pal);
  nav_bar_->setFixedHeight(tall ? 66 : 52);
  auto* grid = new QGridLayout(nav_bar_);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setSpacing(0);
  int column = 0;
  for (Page page : ALL_PAGES) {
    ButtonSpec spec;
    spec.bg = BAR_BG;
    spec.font_size = tall ? 13 : 12;
    spec.allow_during_active_sweep = allowed_during_active_sweep(page);
    // A navigation click publishes the page, as show_page does by default. The page's own sweep
    // rule goes into the spec, so the guard in the click handler and the one in show_page agree.
    auto* b = button(nav_bar_, qtext(navigation_label(page)), [this, page] { show_page(page); }, spec);
    b->setObjectName("nav_" + qtext(to_text(page)));
    // Ignoring the label's width lets the equal column stretch decide alone, so long and short
    // labels get buttons of the same width.
    b->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Expanding);
    auto* cell = new QWidget(nav_bar_);
    auto* cell_layout = new QVBoxLayout(cell);
    cell_layout->setContentsMargins(1, 1, 1, 1);
    cell_layout->addWidget(b);
    grid->addWidget(cell, 0, column);
    grid->setColumnStretch(column, 1);
    nav_buttons_[page] = b;
    ++column;
  }
}

void RFSignalGenerator::build_pages(QWidget* parent) {
  page_host_ = new PageStack(parent);
  page_host_->setObjectName("page_host");
  for (Page page : ALL_PAGES) {
    auto* frame = new QFrame(page_host_);
    frame->setObjectName("page_" + qtext(to_text(page)));
    frame->setAutoFillBackground(true);
    QPalette pal = frame->palette();
    pal.setColor(QPalette::Window, QColor(APP_BG));
    frame->setPalette(pal);
    frame->setContentsMargins(2, 2, 2, 2);
    page_host_->addWidget(frame);
    pages_[page] = frame;
  }
  // Only the page shown first is built before the first frame: building the
  // four others first made it about half a millisecond (3 %) later.
  build_page(current_page_);
}

void RFSignalGenerator::build_page(Page page) {
  if (!built_pages_.insert(page).second) return;
  for (auto* area : areas_) {
    if (area->page() == page) area->build(pages_[page]);
  }
  // The update controls sit on the Device page of their window.
  if (page == Page::device) {
    if (device_->software_update_slot) software_update_->build_into(device_->software_update_slot);
    if (device_->firmware_update_slot) firmware_update_->build_into(device_->firmware_update_slot);
    if (device_->firmware_progress_slot) firmware_update_->build_progress_line_into(device_->firmware_progress_slot);
  }
}

void RFSignalGenerator::build_remaining_pages() {
  if (built_pages_.size() == ALL_PAGES.size()) return;
  // In the order of the navigation bar, as the first build went.
  for (Page page : ALL_PAGES) build_page(page);
  // The new widgets take the window's state in the order the first page's
  // did while the window was built.
  refresh();
  set_controls_enabled(controls_enabled_);
}

QFrame* RFSignalGenerator::page(Page page) const {
  auto it = pages_.find(page);
  return it == pages_.end() ? nullptr : it->second;
}

QWidget* RFSignalGenerator::rf_button() const { return output_->rf_button; }

FlatButton* RFSignalGenerator::nav_button(Page page) const {
  auto it = nav_buttons_.find(page);
  return it == nav_buttons_.end() ? nullptr : it->second;
}

void RFSignalGenerator::show_page(Page page, bool publish) {
  if (!pages_.count(page)) return;
  if (auto refusal = locks_.refuse_page(page)) {
    dialogs_->show_message(refusal->title, refusal->text);
    return;
  }
  if (!page_built(page)) build_remaining_pages();
  for (auto* area : areas_) area->page_shown(page);
  current_page_ = page;
  page_host_->setCurrentWidget(pages_[page]);
  for (auto& [shown, b] : nav_buttons_) b->set_background(shown == page ? SELECTED_BG : BAR_BG);
  if (front_panel_) front_panel_->page_shown(page);
  if (publish) sync_->publish_ui(nlohmann::ordered_json{{"current_page", std::string(to_text(page))}});
}

// --- locks ---------------------------------------------------------------------

void RFSignalGenerator::refresh_lock_visuals() {
  locks_.apply();
  // The Multi-Session button is sweep-locked and has a rule of its own
  // (usable only while connected, ...): the lock may only add to that rule.
  if (device_) device_->refresh_multi_session_button();
}

// --- window-wide steps ---------------------------------------------------------

void RFSignalGenerator::refresh() {
  // Areas first, locks last: the lock state must stand over whatever an area set while refreshing.
  for (auto* area : areas_) area->refresh();
  refresh_lock_visuals();
}

void RFSignalGenerator::set_controls_enabled(bool enabled) {
  controls_enabled_ = enabled;
  // While the unit flashes its instrument nothing may reach it.
  if (enabled && state_.connected && firmware_update_ && firmware_update_->blocking()) enabled = false;
  // Nothing changes a unit out of reach or whose output is not known; one
  // confirmed read ends the latter (apply_device_state).
  if (enabled && !controls_usable(state_.link(), confirmed_.rf_state.get())) enabled = false;
  if (page_host_) {
    for (auto* w : page_host_->findChildren<QWidget*>()) {
      if (qobject_cast<QAbstractButton*>(w) || qobject_cast<QListWidget*>(w)) w->setEnabled(enabled);
    }
  }
  // Areas refine the blanket rule (the RF button, phase controls, ...).
  for (auto* area : areas_) area->set_controls_enabled(enabled);
  locks_.enable_always_enabled();
  for (auto& [name, b] : nav_buttons_) b->setEnabled(true);
}

void RFSignalGenerator::apply_device_state(const DeviceState& state) {
  const bool was_unknown = confirmed_.rf_unknown();
  confirmed_.take(state);
  for (auto* area : areas_) area->take_device_state(state);
  if (confirmed_.rf_unknown() != was_unknown) {
    if (confirmed_.rf_unknown()) set_status("RF STATE UNKNOWN");
    // The controls follow what was last asked of them, now that the output
    // is known again (or no longer).
    set_controls_enabled(controls_enabled_);
  }
  refresh();
}

void RFSignalGenerator::mark_hardware_fault(std::exception_ptr error, bool show_dialog, const std::string& action) {
  fault(error, show_dialog, action, true);
}

void RFSignalGenerator::fault(std::exception_ptr error, bool show_dialog, const std::string& action,
                              bool refresh_after) {
  for (auto* area : areas_) area->hardware_fault();
  if (connection_->available.load() && !state_.link().known_lost()) {
    // The server refused or failed this one command; show the real state.
    // One read per refusal: a failed read asks for none (a server that
    // refuses everything would otherwise be asked forever).
    set_status("Command rejected");
    set_controls_enabled(true);
    if (refresh_after) loop_->after(100, [this] { sync_hardware_state_async(); });
  } else {
    lifecycle_.link_lost_noticed();
    link_lost();
  }
  if (show_dialog) {
    dialogs_->show_message("Hardware communication error",
                           QString::fromStdString("Unable to " + action + ":\n" + error_text(error)));
  }
}

void RFSignalGenerator::link_lost() {
  set_status("RF STATE UNKNOWN");
  confirmed_.link_lost();
  for (auto* area : areas_) area->link_lost();
  set_controls_enabled(false);
  // A unit that installs software reboots: the window waits for it and
  // reconnects by itself.
  if (state_.software_update_in_progress) lifecycle_.start_software_update_auto_reconnect();
}

void RFSignalGenerator::force_disconnect_ui_unlock() {
  confirmed_.disconnected();
  // Nothing that follows the unit's activity (the sweep's trigger monitor,
  // its progress, trigger feedback) outlives the connection.
  for (auto* area : areas_) area->hardware_fault();
  tasks_->reset();
  refresh_lock_visuals();
  if (options_.role == WindowRole::laptop) {
    show_page(Page::device, false);
    for (auto* w : page(Page::device)->findChildren<QWidget*>()) {
      if (qobject_cast<QAbstractButton*>(w) || qobject_cast<QLineEdit*>(w) || qobject_cast<QListWidget*>(w)) {
        w->setEnabled(true);
      }
    }
  }
  device_->connection_changed();
}


void RFSignalGenerator::forget_connection_state() {
  confirmed_.forget();
  sync_->clear_pending_ui_updates();
}


void RFSignalGenerator::register_shared_section(SharedSection* section) { sync_->register_section(section); }
void RFSignalGenerator::shared_section_changed(const std::string& section) { sync_->section_changed(section); }
void RFSignalGenerator::publish_shared_section(const std::string& section) { sync_->publish_section(section); }
void RFSignalGenerator::publish_shared_ui(const nlohmann::ordered_json& updates) { sync_->publish_ui(updates); }

void RFSignalGenerator::sync_hardware_state_async() {
  auto unit = unit_;
  TaskOptions options;
  options.show_error = false;
  options.debounce = false;
  options.user_action = false;
  tasks_->run(
      "refresh status", [unit]() -> std::any { return unit->synchronize_core_state(); },
      [this](const std::any& result) {
        if (state_.connected) apply_device_state(std::any_cast<const DeviceState&>(result));
      },
      [this](std::exception_ptr error) { fault(error, false, "refresh status", false); }, options);
}

// An empty unit gives the bare title; "A1" gives the title followed by " - A1".
void RFSignalGenerator::set_unit_title(const std::string& unit) {
  std::string title(APP_WINDOW_TITLE);
  if (!unit.empty()) title += " - " + unit;
  setWindowTitle(QString::fromStdString(title));
}

void RFSignalGenerator::apply_frequency_limits() {
  // Stored before the areas are told, so limits() and the value passed to them agree.
  limits_ = frequency_limits_of(unit_->identity(), unit_->capabilities());
  for (auto* area : areas_) area->frequency_limits_changed(limits_);
}

void RFSignalGenerator::apply_shared_gui_state(const nlohmann::ordered_json& shared, long long revision) {
  sync_->apply(shared, revision);
}

void RFSignalGenerator::open_ip_configuration() {
  for (auto* area : areas_) area->close_dropdowns();
  network_->open_ip_configuration(front_panel_->navigator().activation_in_progress());
}

// --- shutdown ------------------------------------------------------------------

void RFSignalGenerator::shutdown() {
  // Closing the window and destroying it both lead here; the second call does nothing.
  if (shut_down_) return;
  shut_down_ = true;
  sync_->stop();
  if (front_panel_) front_panel_->stop();
  // Scheduled steps go before the link does, so a pending automatic connection cannot start while
  // the window closes.
  loop_->cancel_all();
  // Control is released while the link is still up, since the disconnect below ends it. Exceptions
  // stay inside both blocks because this also runs from the destructor, where one that escaped
  // would terminate the program.
  if (options_.role == WindowRole::laptop && state_.connected) {
    try {
      unit_->release_control();
    } catch (...) {
      log_failure("Releasing control on close");
    }
  }
  // Only this client's link ends; the RF output stays as it is.
  try {
    unit_->disconnect();
  } catch (...) {
    log_failure("Disconnecting on close");
  }
}

bool RFSignalGenerator::eventFilter(QObject* watched, QEvent* event) {
  // The window itself may be covered by its children and never get a paint
  // event of its own: the first paint of any widget of it is the first frame.
  if (event->type() != QEvent::Paint || !watched->isWidgetType() ||
      static_cast<QWidget*>(watched)->window() != this) {
    return QWidget::eventFilter(watched, event);
  }
  qApp->removeEventFilter(this);
  // What the first frame does not show waits until it is on the screen:
  // the pages not shown yet, the window's icon and the pages' images. The
  // step is queued, so it runs once this frame has been painted whole.
  loop_->post([this] {
    build_remaining_pages();
    // An icon that cannot be loaded keeps the default.
    QIcon icon(QString::fromStdString(asset_path("app_icon.png")));
    if (!icon.isNull()) {
      setWindowIcon(icon);
      if (QApplication::instance()) QApplication::setWindowIcon(icon);
    }
    for (auto* area : areas_) area->load_page_assets();
    first_frame_done_ = true;
  });
  return QWidget::eventFilter(watched, event);
}

void RFSignalGenerator::closeEvent(QCloseEvent* event) {
  // The link ends before the dialogs close; the destructor's later call to shutdown() then finds
  // nothing to do.
  shutdown();
  dialogs_->close_all();
  event->accept();
}

}  // namespace zyl::gui
