/*
 * Builds the program's main window and runs what its parts share: the adapter to the unit, the
 * event loop queue, timers, guarded buttons, pages, locks and pop-up windows. Calls from the
 * link's thread go through post and are run one by one by drain_posted on the window's thread. A
 * button press passes run_guarded_command, which either refuses it with a message box or runs it
 * with the button noted for busy feedback. Front-panel keys go to the open pop-ups through
 * handlers that are replaced as these open and close. Closing and destruction both end in
 * shutdown, which takes effect once.
 */
#include "gui/shell/main_window.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QGridLayout>
#include <QIcon>
#include <QLabel>
#include <QListWidget>
#include <QLineEdit>
#include <QMetaObject>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <stdexcept>

#include "gui/cw/cw_page.hpp"
#include "gui/cw/numeric_keypad.hpp"
#include "gui/shell/asset_path.hpp"
#include "gui/shell/message_dialog.hpp"
#include "gui/sweep/text_keyboard.hpp"

namespace zyl::gui {

namespace {

// The name is the key of pages_ and nav_buttons_ and part of the widgets' object names. The sweep
// flag reaches only the button's guard: show_page and refresh_sweep_lock_visuals decide by page
// name, so a change to the flag or a new page needs the same change there.
struct PageInfo {
  const char* name;
  const char* label;
  bool allowed_during_sweep;
};
constexpr PageInfo PAGES[] = {
    {"DEVICE", "Device", true}, {"CW", "CW", false}, {"SWEEP", "Sweep", true},
    {"REFERENCE", "Reference", false}, {"ABOUT", "About", false},
};

// applicationDirPath needs an application object, so without one the folder is placed under the
// current directory.
QString default_saved_sweep_dir() {
  QString base = QCoreApplication::instance() ? QCoreApplication::applicationDirPath() : QDir::currentPath();
  return QDir(base).filePath("saved_sweeps");
}

}  // namespace

// The conversion is 96 / 72 = 4 / 3 pixels per point in whole numbers: 12 points give 16 pixels,
// and 13 give 52 / 3, cut to 17.
QFont helvetica(int points, bool bold) {
  QFont font("Helvetica");
  // Sizes are typographic points at the touch screen's 96 dpi, fixed in pixels
  // so the layout does not depend on the display's reported resolution.
  font.setPixelSize(points * 4 / 3);
  font.setBold(bold);
  return font;
}

// Call this before the dialog is shown, since Qt ignores a change of modality on a visible window
// until it is hidden and shown again.
void setup_modal_dialog(QDialog& dialog, const RFSignalGenerator& window, const QString& name,
                        const QString& title, QSize size, QPoint position) {
  dialog.setObjectName(name);
  dialog.setWindowTitle(title);
  dialog.setWindowModality(Qt::ApplicationModal);
  dialog.setAutoFillBackground(true);
  QPalette pal = dialog.palette();
  pal.setColor(QPalette::Window, QColor(BAR_BG));
  pal.setColor(QPalette::WindowText, QColor(TEXT_COLOR));
  dialog.setPalette(pal);
  window.apply_cursor(&dialog);
  dialog.setFixedSize(size);
  dialog.move(position);
}

// Rethrowing is the way to get at the exception behind the pointer. Both a null pointer and
// something not derived from std::exception give the fixed text, so callers can log the result
// without a check.
std::string error_text(std::exception_ptr error) {
  if (!error) return "Unknown error";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Unknown error";
  }
}

// Members are initialised in the order the class declares them, not the order of this list, so
// server_host and server_port must be declared ahead of options_, whose initialiser moves the
// options away. The body reads options_ for the same reason.
RFSignalGenerator::RFSignalGenerator(WindowOptions options, WindowServices services, QWidget* parent)
    : QWidget(parent),
      server_host(options.server_host),
      server_port(options.server_port),
      options_(std::move(options)),
      clock_(services.clock ? services.clock : instrument::system_clock()),
      controller_factory_(std::move(services.make_controller)) {
  // 1. Options.
  manual_trigger_label = checked_manual_trigger_label(options_.manual_trigger_label);
  current_page_name_ = options_.show_device_page ? "DEVICE" : "CW";

  // 2. Title and icon; an icon that cannot be loaded keeps the default.
  setWindowTitle(QString::fromUtf8(APP_WINDOW_TITLE.data(), APP_WINDOW_TITLE.size()));
  QIcon icon(QString::fromStdString(asset_path("app_icon.png")));
  if (!icon.isNull()) {
    setWindowIcon(icon);
    if (QApplication::instance()) QApplication::setWindowIcon(icon);
  }

  // 3. Size, background, pointer.
  int height = (options_.show_device_page && !options_.hide_cursor) ? HEIGHT + LAPTOP_EXTRA_HEIGHT : HEIGHT;
  // The extra height needs both the device page and a visible pointer; with either missing the
  // window has the plain height. The same value is the minimum, so the layout cannot be squeezed
  // below it.
  resize(WIDTH, height);
  setMinimumSize(WIDTH, height);
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, QColor(APP_BG));
  pal.setColor(QPalette::WindowText, QColor(TEXT_COLOR));
  setPalette(pal);
  apply_cursor(this);

  // 4. Adapter and task runner.
  make_controller(options_.server_host, options_.server_port);

  // 5. Saved sweeps folder; its parent must exist.
  saved_sweep_dir = services.saved_sweep_dir.empty() ? default_saved_sweep_dir().toStdString()
                                                     : services.saved_sweep_dir;
  QDir sweep_dir(QString::fromStdString(saved_sweep_dir));
  if (!sweep_dir.exists()) {
    // QFileInfo takes the last name off the path, and mkdir makes a single level: with /data
    // present, /data/sweeps is created, while /data/a/sweeps without /data/a throws out of the
    // constructor.
    QDir parent_dir = QFileInfo(sweep_dir.absolutePath()).dir();
    if (!parent_dir.exists() || !parent_dir.mkdir(sweep_dir.dirName())) {
      throw std::runtime_error("Could not create the saved sweeps folder " + saved_sweep_dir);
    }
  }

  // 6. Navigation bar, pages, output bar; then the first refresh.
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  build_navigation(this);
  layout->addWidget(nav_bar_);
  build_pages(this);
  layout->addWidget(page_host_, 1);
  // The output bar belongs to the CW page object, which build_pages creates, so this line cannot
  // move above that call. The stretch of 1 on the page host gives it the height the two bars leave
  // over.
  layout->addWidget(cw_page_->build_output_bar(this));

  refresh();
  show_page(current_page_name_, true);
  set_controls_enabled(false);

  // 7. Start-up connection of the touch screen.
  if (options_.auto_connect) {
    // The delayed call sits in timers_, which shutdown stops, so a window closed within the delay
    // does not start this connection.
    after(AUTO_CONNECT_DELAY_MS, [this] { connect_hardware_async(); });
  }
}

RFSignalGenerator::~RFSignalGenerator() {
  shutdown();
  // Queued finish steps of still running workers must not reach a dead
  // window: the workers are joined before the members go.
  reap_workers(true);
  // The boxes are held by QPointer, which turns null when its widget dies, so one that is already
  // gone is passed over and not deleted twice.
  for (auto& box : messages_) {
    if (box) delete box.data();
  }
  if (keypad_window_) delete keypad_window_.data();
  if (text_keyboard_window_) delete text_keyboard_window_.data();
}

// Each adapter gets a new connection record, shared by the window and the factory. The callbacks
// hold a bare pointer to the window, which is one reason the destructor disconnects the link,
// through shutdown, before the members go.
void RFSignalGenerator::make_controller(const std::string& host, int port) {
  connection_ = std::make_shared<NetworkConnectionStatus>();
  if (!controller_factory_) controller_factory_ = default_controller_factory();
  hardware_ = controller_factory_(host, port, connection_);
  // The handlers run on the link's delivering thread and only post.
  hardware_->add_shared_gui_state_callback(
      [this](const nlohmann::ordered_json& shared) { handle_shared_gui_state_message(shared); });
  hardware_->add_state_callback([this](const DeviceState& state) { handle_device_state_message(state); });
}

// --- event loop ------------------------------------------------------------

void RFSignalGenerator::post(std::function<void()> fn) {
  {
    // The lock guards the queue against a drain on the window's thread while another thread posts,
    // and it is released before the wake-up is queued.
    std::lock_guard lock(post_mutex_);
    posted_.push_back(std::move(fn));
  }
  // One queued call per item; the call carries nothing, the queue does.
  QMetaObject::invokeMethod(this, "drain_posted", Qt::QueuedConnection);
}

// Takes one item per call, matching the one wake-up per post, so items run in the order they were
// posted and other events get a turn between them. An empty queue is a normal return.
void RFSignalGenerator::drain_posted() {
  std::function<void()> fn;
  {
    std::lock_guard lock(post_mutex_);
    if (posted_.empty()) return;
    fn = std::move(posted_.front());
    posted_.pop_front();
  }
  // Run outside the lock, so the item may itself call post without waiting for a mutex its own
  // thread holds.
  fn();
}

// The returned id stays valid for after_cancel until the timer fires. The window is the timer's
// parent, so a timer still pending at destruction is deleted with it.
int RFSignalGenerator::after(int ms, std::function<void()> fn) {
  int id = next_timer_id_++;
  auto* timer = new QTimer(this);
  timer->setSingleShot(true);
  timers_[id] = timer;
  connect(timer, &QTimer::timeout, this, [this, id, timer, fn = std::move(fn)] {
    // The entry goes before fn runs, so fn may start new timers or cancel its own id without
    // touching a spent one. The timer is deleted later, not at once, because this lambda is being
    // run from its signal.
    timers_.erase(id);
    timer->deleteLater();
    fn();
  });
  timer->start(ms);
  return id;
}

// An id that has fired, was cancelled or never existed is ignored, so callers need not track
// whether their timer is still pending.
void RFSignalGenerator::after_cancel(int id) {
  auto it = timers_.find(id);
  if (it == timers_.end()) return;
  auto* timer = static_cast<QTimer*>(it->second);
  timer->stop();
  timer->deleteLater();
  timers_.erase(it);
}

// --- widgets and guards ------------------------------------------------------

Qt::CursorShape RFSignalGenerator::cursor_shape() const {
  return options_.hide_cursor ? Qt::BlankCursor : Qt::ArrowCursor;
}

void RFSignalGenerator::apply_cursor(QWidget* widget) const {
  if (options_.hide_cursor) widget->setCursor(Qt::BlankCursor);
}

FlatButton* RFSignalGenerator::button(QWidget* parent, const QString& text, std::function<void()> command,
                                      const ButtonSpec& spec) {
  auto* b = new FlatButton(text, parent);
  b->set_colors({spec.bg, spec.fg, spec.fg, DISABLED_TEXT_COLOR});
  // The ring takes the parent's background so it shows nothing until the
  // front panel highlights the button.
  QString ring = BORDER_COLOR;
  // Climbs to the nearest ancestor that fills its own background. A navigation button finds the
  // bar at once and gets BAR_BG; BORDER_COLOR remains only if no ancestor fills. The colour is
  // read once, so moving the button or recolouring its parent later does not update the ring.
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
  // Naming the window as context ends the connection with it, so the captured pointer is not used
  // afterwards. A bypassing button skips the locks and is not noted for feedback either.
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

bool RFSignalGenerator::sweep_controls_locked() const {
  return connected && (sweeping || sweep_transition_pending);
}

void RFSignalGenerator::run_guarded_command(const std::function<void()>& command, QWidget* source,
                                            bool allow_during_active_sweep) {
  if (software_update_in_progress) {
    bool passes = false;
    for (auto& [name, nav] : nav_buttons_) passes = passes || nav == source;
    // Two buttons outside the navigation bar pass by object name, so renaming either widget would
    // shut it out during an update.
    if (source) {
      QString id = source->objectName();
      passes = passes || id == "device_connect_button" || id == "reconnect_zyl_button";
    }
    if (!passes) {
      show_message("Software update in progress", "Wait for the unit to finish installing the update and reboot.");
      return;
    }
  }
  if (sweep_controls_locked() && !allow_during_active_sweep) {
    show_message("Sweep running", "Sweep must be turned off before settings can be changed.");
    return;
  }
  // The source is set just for the length of the call, so that code run by the command can tell
  // which button to mark as busy.
  pending_feedback_widget_ = source;
  command();
  // Cleared only if it still names this source: the command may have changed it meanwhile, for
  // example by running another guarded command, and that value must stay.
  if (pending_feedback_widget_ == source) pending_feedback_widget_ = nullptr;
}

void RFSignalGenerator::track_sweep_locked(const std::vector<QWidget*>& widgets) {
  for (auto* w : widgets) sweep_locked_controls_.emplace_back(w);
}

void RFSignalGenerator::track_software_update_locked(const std::vector<QWidget*>& widgets) {
  for (auto* w : widgets) software_update_locked_controls_.emplace_back(w);
}

void RFSignalGenerator::begin_command_feedback(QWidget* widget) {
  auto* b = qobject_cast<FlatButton*>(widget);
  // A second begin on a busy button must do nothing. It would save the grey feedback colours as
  // the originals, and the clear would then leave the button grey.
  if (!b || command_feedback_widgets_.count(b)) return;
  const auto& c = b->colors();
  command_feedback_widgets_[b] = {b, c.fg, c.active_fg, c.disabled_fg};
  b->set_text_colors(DISABLED_TEXT_COLOR, DISABLED_TEXT_COLOR, DISABLED_TEXT_COLOR);
}

// A widget restores just that button, and one that is not busy is ignored; null restores all of
// them. The saved colours are written back as they were at the start, so a colour set in between
// would be lost, which is why the lock code leaves busy buttons alone.
void RFSignalGenerator::clear_command_feedback(QWidget* widget) {
  auto restore = [](SavedColors& saved) {
    if (saved.widget) saved.widget->set_text_colors(saved.fg, saved.active_fg, saved.disabled_fg);
  };
  if (widget) {
    auto it = command_feedback_widgets_.find(widget);
    if (it == command_feedback_widgets_.end()) return;
    restore(it->second);
    command_feedback_widgets_.erase(it);
    return;
  }
  for (auto& [w, saved] : command_feedback_widgets_) restore(saved);
  command_feedback_widgets_.clear();
}

bool RFSignalGenerator::is_feedback_busy(QWidget* widget) const {
  auto it = command_feedback_widgets_.find(widget);
  // An entry alone does not count as busy; its button must still be there too.
  return it != command_feedback_widgets_.end() && it->second.widget;
}

// --- message box ---------------------------------------------------------------

MessageDialog* RFSignalGenerator::show_message(const QString& title, const QString& message,
                                               std::function<void()> on_close) {
  // The box is shown, not executed, so this returns while it is still open; whatever must wait for
  // the user's answer belongs in on_close.
  auto* box = new MessageDialog(*this, title, message, std::move(on_close));
  messages_.emplace_back(box);
  // The newest box takes the front-panel keys. The handler holds a QPointer, so once the box is
  // deleted it returns false and the key goes on to the keypad or the keyboard.
  dialog_physical_handler = [box = QPointer<MessageDialog>(box)](const std::string& key) {
    return box ? box->handle_physical_key(key) : false;
  };
  box->show();
  box->raise();
  box->activateWindow();
  return box;
}

std::vector<MessageDialog*> RFSignalGenerator::open_messages() const {
  std::vector<MessageDialog*> result;
  for (auto& box : messages_) {
    if (box) result.push_back(box.data());
  }
  return result;
}

void RFSignalGenerator::forget_message(MessageDialog* box) {
  // Entries of boxes that died without reporting are swept out as well, so the last one left is a
  // live box and can take the keys.
  std::erase_if(messages_, [box](const QPointer<MessageDialog>& b) { return !b || b.data() == box; });
  // The box below, if any, gets the front-panel keys back.
  if (messages_.empty()) {
    dialog_physical_handler = nullptr;
  } else {
    dialog_physical_handler = [top = messages_.back()](const std::string& key) {
      return top ? top->handle_physical_key(key) : false;
    };
  }
}

bool RFSignalGenerator::dispatch_dialog_key(const std::string& key) {
  // The order follows what lies on top: message box, keypad, text keyboard. The first handler that
  // returns true uses up the key; false from all three tells the caller that no pop-up wanted it.
  if (dialog_physical_handler && dialog_physical_handler(key)) return true;
  if (keypad_physical_handler && keypad_physical_handler(key)) return true;
  if (text_keyboard_physical_handler && text_keyboard_physical_handler(key)) return true;
  return false;
}

// --- pages -------------------------------------------------------------------------

void RFSignalGenerator::build_navigation(QWidget* parent) {
  // The taller bar and larger type are for the window with a hidden pointer and no device page;
  // every other combination gets the low bar.
  bool tall = options_.hide_cursor && !options_.show_device_page;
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
  for (const auto& page : PAGES) {
    ButtonSpec spec;
    spec.bg = BAR_BG;
    spec.font_size = tall ? 13 : 12;
    spec.allow_during_active_sweep = page.allowed_during_sweep;
    std::string name = page.name;
    auto* b = button(nav_bar_, page.label, [this, name] { show_page(name); }, spec);
    b->setObjectName(QString("nav_") + page.name);
    // The ignored width and the equal column stretch make all the buttons equally wide, whatever
    // the length of their labels.
    b->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Expanding);
    auto* cell = new QWidget(nav_bar_);
    auto* cell_layout = new QVBoxLayout(cell);
    cell_layout->setContentsMargins(1, 1, 1, 1);
    // Adding the button to this layout makes the cell its parent. The ring colour was already
    // taken from the bar, and the cell's one-pixel margin keeps neighbouring buttons apart.
    cell_layout->addWidget(b);
    grid->addWidget(cell, 0, column);
    grid->setColumnStretch(column, 1);
    nav_buttons_[name] = b;
    ++column;
  }
}

void RFSignalGenerator::build_pages(QWidget* parent) {
  page_host_ = new QStackedWidget(parent);
  page_host_->setObjectName("page_host");
  for (const auto& page : PAGES) {
    auto* frame = new QFrame(page_host_);
    frame->setObjectName(QString("page_") + page.name);
    frame->setAutoFillBackground(true);
    QPalette pal = frame->palette();
    pal.setColor(QPalette::Window, QColor(APP_BG));
    frame->setPalette(pal);
    frame->setContentsMargins(2, 2, 2, 2);
    page_host_->addWidget(frame);
    pages_[page.name] = frame;
  }
  // DEVICE, SWEEP, REFERENCE and ABOUT are built by their own areas.
  cw_page_ = std::make_unique<CwPage>(*this);
  // The loop above must have run first: indexing a missing key would insert a null frame and hand
  // it to the page. The lookups in page and nav_button use find, so they add nothing.
  cw_page_->build(pages_["CW"]);
}

QFrame* RFSignalGenerator::page(const std::string& name) const {
  auto it = pages_.find(name);
  return it == pages_.end() ? nullptr : it->second;
}

FlatButton* RFSignalGenerator::nav_button(const std::string& name) const {
  auto it = nav_buttons_.find(name);
  return it == nav_buttons_.end() ? nullptr : it->second;
}

QWidget* RFSignalGenerator::output_bar() const { return cw_page_ ? cw_page_->output_bar() : nullptr; }

void RFSignalGenerator::show_page(const std::string& name, bool publish) {
  // An unknown name is ignored without a message. All the checks come before the first change, so
  // a refused page leaves the current page and the highlighted button as they were.
  if (!pages_.count(name)) return;
  if (software_update_in_progress && name != "DEVICE") {
    show_message("Software update in progress", "Wait for the unit to finish installing the update and reboot.");
    return;
  }
  // With a sweep running, CW, REFERENCE and ABOUT are refused here even when the call does not
  // come from a button.
  if (sweep_controls_locked() && name != "SWEEP" && name != "DEVICE") {
    show_message("Sweep running", "Sweep must be turned off before changing pages. Device disconnect remains available.");
    return;
  }
  current_page_name_ = name;
  page_host_->setCurrentWidget(pages_[name]);
  for (auto& [page_name, b] : nav_buttons_) {
    b->set_background(page_name == name ? SELECTED_BG : BAR_BG);
  }
  // Publishing the page to the other clients belongs to the shared-state area.
  (void)publish;
}

// --- locks -----------------------------------------------------------------------

void RFSignalGenerator::apply_lock(QWidget* widget, bool locked) {
  if (!widget) return;
  if (qobject_cast<QAbstractButton*>(widget) || qobject_cast<QListWidget*>(widget) ||
      qobject_cast<QLineEdit*>(widget)) {
    widget->setEnabled(!locked);
  }
  QString fg = locked ? DISABLED_TEXT_COLOR : TEXT_COLOR;
  if (auto* b = qobject_cast<FlatButton*>(widget)) {
    if (!command_feedback_widgets_.count(b)) b->set_text_colors(fg, fg, DISABLED_TEXT_COLOR);
  } else if (auto* label = qobject_cast<QLabel*>(widget)) {
    QPalette pal = label->palette();
    pal.setColor(QPalette::WindowText, QColor(fg));
    // The disabled colour is set too, so a label whose parent is disabled shows the same grey as
    // the other locked controls.
    pal.setColor(QPalette::Disabled, QPalette::WindowText, QColor(DISABLED_TEXT_COLOR));
    label->setPalette(pal);
  }
}

void RFSignalGenerator::refresh_sweep_lock_visuals() {
  bool sweep_locked = sweep_controls_locked();
  bool software_locked = software_update_in_progress;
  bool locked = sweep_locked || software_locked;
  for (auto& [name, b] : nav_buttons_) {
    bool blocked = false;
    // DEVICE stays open under both locks, so the user can still disconnect. A sweep greys CW,
    // ABOUT and REFERENCE; an update greys SWEEP as well.
    if (name != "DEVICE") {
      if (sweep_locked && (name == "CW" || name == "ABOUT" || name == "REFERENCE")) blocked = true;
      if (software_locked && name != "DEVICE") blocked = true;
    }
    b->setEnabled(!blocked);
    // The enabled state was set above in any case, but a busy button's colours wait until the
    // feedback is cleared.
    if (!command_feedback_widgets_.count(b)) {
      if (blocked) {
        b->set_text_colors(DISABLED_TEXT_COLOR, DISABLED_TEXT_COLOR, DISABLED_TEXT_COLOR);
      } else {
        b->set_text_colors(TEXT_COLOR, TEXT_COLOR, DISABLED_TEXT_COLOR);
      }
    }
  }
  // Dead widgets are dropped before the walk, so the lists do not grow as pages rebuild their
  // controls.
  std::erase_if(sweep_locked_controls_, [](const QPointer<QWidget>& w) { return !w; });
  std::erase_if(software_update_locked_controls_, [](const QPointer<QWidget>& w) { return !w; });
  // The first list follows either lock, the second the update alone. A control found in both ends
  // up with the second result, so register it in one.
  for (auto& w : sweep_locked_controls_) apply_lock(w, locked);
  for (auto& w : software_update_locked_controls_) apply_lock(w, software_locked);
}

// --- shutdown --------------------------------------------------------------------

void RFSignalGenerator::shutdown() {
  // Both closeEvent and the destructor come here; the flag makes the second call a no-op, so
  // control is released and the link ended once.
  if (shut_down_) return;
  shut_down_ = true;
  for (auto& [id, timer] : timers_) static_cast<QTimer*>(timer)->stop();
  // Control is released ahead of the disconnect, while there is still a link to do it over.
  // Exceptions are dropped because this also runs from the destructor, where one that escaped
  // would end the program, and a failed release must not keep the link from being closed.
  if (options_.show_device_page && connected && hardware_) {
    try {
      hardware_->release_control();
    } catch (...) {
    }
  }
  // Only this client's link ends; the RF output stays as it is.
  if (hardware_) {
    try {
      hardware_->disconnect();
    } catch (...) {
    }
  }
}

void RFSignalGenerator::close_window() { close(); }

void RFSignalGenerator::closeEvent(QCloseEvent* event) {
  shutdown();
  for (auto& box : messages_) {
    if (box) box->close_box();
  }
  if (keypad()) keypad()->close_pad();
  if (text_keyboard()) text_keyboard()->close_keyboard();
  event->accept();
}

}  // namespace zyl::gui

namespace zyl::gui {

// --- keypad and keyboard --------------------------------------------------------

NumericKeypad* RFSignalGenerator::open_keypad(KeypadRequest request) {
  // Only one keypad at a time: a new one replaces the old.
  if (keypad()) keypad()->close_pad();
  auto* pad = new NumericKeypad(*this, std::move(request));
  keypad_window_ = pad;
  // Replaces the handler of the earlier pad. If this pad dies without being forgotten, the
  // QPointer makes the handler return false.
  keypad_physical_handler = [pad = QPointer<NumericKeypad>(pad)](const std::string& key) {
    return pad ? pad->handle_physical_key(key) : false;
  };
  pad->show();
  pad->raise();
  pad->activateWindow();
  // Waits for the event loop, since activating the pad can select the entry's text after this
  // function has returned. With the pad as context, the call is dropped if the pad is deleted
  // first.
  QTimer::singleShot(0, pad, [pad] { pad->entry()->deselect(); });
  return pad;
}

// The static cast relies on open_keypad being where this pointer is set to a window; storing
// another type of widget in it would break every caller.
NumericKeypad* RFSignalGenerator::keypad() const { return static_cast<NumericKeypad*>(keypad_window_.data()); }

TextKeyboard* RFSignalGenerator::text_keyboard() const {
  return static_cast<TextKeyboard*>(text_keyboard_window_.data());
}

void RFSignalGenerator::forget_keypad(NumericKeypad* pad) {
  // A late report from a pad that has been replaced must not clear the pointer and key handler of
  // the new one, hence the comparison.
  if (keypad_window_ == pad) {
    keypad_window_ = nullptr;
    keypad_physical_handler = nullptr;
  }
}

TextKeyboard* RFSignalGenerator::open_text_keyboard(const QString& title, Observable<std::string>& text,
                                                    std::function<void()> on_close, bool front_panel_opened) {
  if (text_keyboard()) text_keyboard()->close_keyboard();
  auto* keyboard = new TextKeyboard(*this, title, text, std::move(on_close), front_panel_opened);
  text_keyboard_window_ = keyboard;
  // As with the keypad, the new keyboard takes over the handler, and a deleted one lets the key
  // pass.
  text_keyboard_physical_handler = [keyboard = QPointer<TextKeyboard>(keyboard)](const std::string& key) {
    return keyboard ? keyboard->handle_physical_key(key) : false;
  };
  keyboard->show();
  keyboard->raise();
  keyboard->activateWindow();
  // Activation selects the whole entry; the cursor at the end is what shows.
  QTimer::singleShot(0, keyboard, [keyboard] { keyboard->entry()->deselect(); });
  return keyboard;
}

void RFSignalGenerator::forget_text_keyboard(TextKeyboard* keyboard) {
  // Only the current keyboard may clear these, so the closing of an older one leaves its successor
  // working.
  if (text_keyboard_window_ == keyboard) {
    text_keyboard_window_ = nullptr;
    text_keyboard_physical_handler = nullptr;
  }
}

// --- frequency limits -------------------------------------------------------------

void RFSignalGenerator::apply_frequency_capabilities() {
  // Every check runs on local values before a member is written, so a throw leaves the earlier
  // limits in force as a whole. The model names must match, so that one unit's range is not
  // applied to another.
  auto capabilities = hardware_->capabilities();
  auto identity = hardware_->identity();
  if (!capabilities || !identity) {
    throw UnitError("Connected device did not provide verified frequency limits");
  }
  if (capabilities->model != identity->model) {
    throw UnitError("Connected device identity does not match its frequency capabilities");
  }
  double minimum = static_cast<double>(capabilities->minimum_frequency_hz) / 1000000.0;
  double maximum = static_cast<double>(capabilities->maximum_frequency_hz) / 1000000.0;
  if (minimum <= 0.0 || maximum <= minimum) {
    throw UnitError("Connected device reported invalid frequency limits");
  }
  minimum_frequency_mhz = minimum;
  maximum_frequency_mhz = maximum;
  minimum_frequency_step_mhz = minimum_frequency_step_mhz_for_model(capabilities->model);
  maximum_frequency_step_mhz = DEFAULT_MAX_FREQUENCY_STEP_MHZ;
  // Raises a step that is too fine for the new unit: 1 Hz, or 0.000001 MHz, becomes 0.00001 MHz on
  // the 42 GHz model. A step that is already coarse enough is kept.
  if (frequency_step.get() < minimum_frequency_step_mhz) frequency_step.set(minimum_frequency_step_mhz);
}

// The digits may stand anywhere in the name, so prefixes and suffixes do not matter.
double RFSignalGenerator::minimum_frequency_step_mhz_for_model(const std::string& model) {
  QString upper = QString::fromStdString(model).toUpper();
  return upper.contains("7420") ? ZYL_42GHZ_MIN_FREQUENCY_STEP_MHZ : DEFAULT_MIN_FREQUENCY_STEP_MHZ;
}

double RFSignalGenerator::clamp_frequency_mhz(double value) const {
  // std::clamp needs a minimum no greater than the maximum; apply_frequency_capabilities keeps
  // that by refusing any other range.
  return std::clamp(value, minimum_frequency_mhz, maximum_frequency_mhz);
}

}  // namespace zyl::gui
