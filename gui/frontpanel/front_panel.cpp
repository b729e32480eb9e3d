/*
 * Sends each key first to the dialogs' handlers and, if none takes it, to the navigator, which
 * calls back here for the entries of the page shown and for drawing the focus. Those entries are
 * built afresh on each request from a page plan, the window's own buttons and the page's areas.
 * One frame widget marks the focus by becoming a child of the focused control, so it can be
 * destroyed with that control and is then remade on demand. A press seen by the application-wide
 * filter drops the focus. Construction only prepares the keypad start-up; begin() schedules it and
 * stop() ends it.
 */
#include "gui/frontpanel/front_panel.hpp"

#include <QApplication>
#include <QEvent>
#include <QPainter>
#include <iostream>

#include "gui/dialogs/dialogs.hpp"
#include "gui/frontpanel/keypad_service.hpp"
#include "gui/frontpanel/navigation_builder.hpp"
#include "gui/frontpanel/page_plans.hpp"
#include "gui/shell/area.hpp"
#include "gui/shell/event_loop.hpp"
#include "gui/shell/flat_button.hpp"
#include "gui/shell/gui_log.hpp"
#include "gui/shell/window_context.hpp"

namespace zyl::gui {


// --- focus frame -------------------------------------------------------------------

FocusFrame::FocusFrame(QWidget* parent) : QWidget(parent) {
  setObjectName("front_panel_focus_frame");
  // The frame covers the whole control, so without this it would take the presses meant for the
  // control beneath.
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setAttribute(Qt::WA_NoSystemBackground);
  hide();
}

void FocusFrame::frame(QWidget* target) {
  QWidget* old = parentWidget();
  // Hiding keeps the old parent and its filter, so framing the same control again needs no move.
  if (!target) {
    hide();
    return;
  }
  if (old != target) {
    // The resize filter moves along with the parent, so only the framed control's size is
    // followed.
    if (old) old->removeEventFilter(this);
    setParent(target);
    target->installEventFilter(this);
  }
  setGeometry(target->rect());
  // setParent() leaves a widget hidden, so it must be shown again after a move; raise() puts it
  // above the control's other children.
  show();
  raise();
  update();
}

void FocusFrame::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  QColor black(Qt::black);
  int w = width(), h = height(), t = THICKNESS;
  painter.fillRect(0, 0, w, t, black);
  // For a 100 by 40 control and a thickness of 3, the bottom bar starts at y = 37 and the right
  // bar at x = 97; the middle is left unpainted, so the control shows through.
  painter.fillRect(0, h - t, w, t, black);
  painter.fillRect(0, 0, t, h, black);
  painter.fillRect(w - t, 0, t, h, black);
  if (on_painted) on_painted();
}

bool FocusFrame::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parentWidget() && event->type() == QEvent::Resize) setGeometry(parentWidget()->rect());
  return false;
}

// --- front panel -------------------------------------------------------------------

FrontPanel::FrontPanel(WindowContext& context, PanelWindow& window, frontpanel::PigpioConnector connector)
    : context_(context), window_(window) {
  frame_ = new FocusFrame(context.top_level());
  auto factory = keypad_monitor_factory(connector);
  startup_ = std::make_unique<FrontPanelStartup>(
      context.options().physical_keypad, *this, window.connection_status(), factory,
      [this](const std::string& name) { handle_key(name); },
      [](const std::string& line) { std::cout << line << std::endl; });
  // A touch anywhere ends the front-panel focus.
  if (qApp) qApp->installEventFilter(this);
  // A dialog that borrowed the frame closed: the page's focus shows again.
  context.dialogs().keys_back_to_page = [this] { navigator_.redraw(); };
}

FrontPanel::~FrontPanel() {
  // The callback captures this panel, so it must not stay behind in the dialogs once the panel is
  // gone.
  context_.dialogs().keys_back_to_page = nullptr;
  stop();
  if (qApp) qApp->removeEventFilter(this);
}

void FrontPanel::begin() { startup_->schedule_first_start(); }

void FrontPanel::stop() { startup_->stop(); }

bool FrontPanel::eventFilter(QObject*, QEvent* event) {
  if (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::TouchBegin) {
    if (navigator_.focused() || navigator_.activation_in_progress()) navigator_.clear_from_touch();
  }
  // Returning false lets the press go on to the control that was touched.
  return false;
}

void FrontPanel::handle_key(const std::string& name) {
  auto key = panel_key_from_text(name);
  if (!key) {
    gui_logger()->debug("Front-panel key '{}' is not known; ignored", name);
    return;
  }
  handle_key(*key);
}

void FrontPanel::handle_key(PanelKey key) {
  // An open drop-down's handler is registered with the dialogs too, so it sees keys here before
  // the window-wide map does.
  if (context_.dialogs().dispatch_key(key)) return;
  navigator_.handle_global_key(key);
}

bool FrontPanel::widget_is_highlighted(const QWidget* widget) const {
  return widget && highlighted_widget() == widget;
}

QWidget* FrontPanel::highlighted_widget() const { return frame_ ? frame_->target() : nullptr; }

void FrontPanel::set_frame_painted_hook(std::function<void()> hook) {
  // The copy is kept because a frame destroyed with its control takes its own hook along;
  // draw_focus() gives this one to the replacement.
  frame_painted_ = hook;
  if (frame_) frame_->on_painted = std::move(hook);
}

void FrontPanel::bind_window_controls(NavigationBuilder& builder, Page shown) const {
  for (Page page : ALL_PAGES) {
    std::string label(to_text(page));
    if (shown == Page::reference && page == Page::reference) {
      // Enter on the page's own button does nothing there.
      builder.bind(label, window_.nav_button(page), [] {});
    } else {
      builder.bind(label, window_.nav_button(page));
    }
  }
  builder.bind("RF", window_.rf_button());
}

PageNavigation FrontPanel::navigation() {
  Page page = window_.current_page();
  PagePlan plan;
  switch (page) {
    case Page::device:
      plan = device_page_plan(context_.options().role == WindowRole::unit_screen);
      break;
    case Page::cw:
      plan = cw_page_plan(context_.confirmed().phase_enabled.get());
      break;
    case Page::sweep:
      // The bus trigger matters only to the locked plan; the unlocked page starts with the plan
      // for list mode off.
      plan = sweep_controls_locked() ? sweep_locked_page_plan(bus_trigger_available()) : sweep_page_plan(false);
      break;
    case Page::reference:
      plan = reference_page_plan();
      break;
    case Page::about:
      plan = about_page_plan();
      break;
  }
  NavigationBuilder builder(std::move(plan));
  bind_window_controls(builder, page);
  for (auto* area : window_.areas()) {
    // Areas come after the window's bindings and only those of the page shown are asked, so an
    // area can still replace the plan before build().
    if (area->page() == page) area->describe_navigation(builder);
  }
  return builder.build();
}

std::string FrontPanel::page_name() const { return std::string(to_text(window_.current_page())); }

void FrontPanel::draw_frame(const NavEntry* entry) {
  QWidget* target = nullptr;
  if (entry) {
    // The pointer form of any_cast yields null instead of throwing when the control is empty or
    // stored as another type, such as a FlatButton*; the frame is then hidden.
    if (auto* w = std::any_cast<QWidget*>(&entry->control)) target = *w;
  }
  draw_focus(target);
}

void FrontPanel::draw_focus(QWidget* target) {
  // The frame lives inside the control it frames and goes when that control
  // is destroyed; the next frame is a new one.
  if (!frame_) {
    // With neither a frame nor a target there is nothing to hide, so no frame is made.
    if (!target) return;
    auto* frame = new FocusFrame(context_.top_level());
    if (frame_painted_) frame->on_painted = frame_painted_;
    frame_ = frame;
  }
  frame_->frame(target);
}

void FrontPanel::post_idle(std::function<void()> fn) { context_.loop().post(std::move(fn)); }

bool FrontPanel::modal_open(bool with_list_editor) const {
  auto& dialogs = context_.dialogs();
  if (dialogs.keypad() || dialogs.text_keyboard()) return true;
  if (dialogs.has_key_handler()) return true;
  if (with_list_editor) {
    for (auto* area : window_.areas()) {
      if (area->front_panel_modal_open()) return true;
    }
  }
  return false;
}

void FrontPanel::set_dialog_handler(std::function<bool(PanelKey)> handler) {
  auto& dialogs = context_.dialogs();
  // The stored id is set to 0 before the old handler is removed, so the same id is not removed
  // twice. With id 7 held, 7 is removed and the new handler's id takes its place, so a second call
  // replaces the handler rather than stacking another.
  dialogs.remove_key_handler(std::exchange(dropdown_handler_, 0));
  dropdown_handler_ = dialogs.push_key_handler(this, std::move(handler));
}

void FrontPanel::clear_dialog_handler() { context_.dialogs().remove_key_handler(std::exchange(dropdown_handler_, 0)); }

void FrontPanel::select_list_row_if_active(int row) {
  // Outside the list sub-state the call is ignored, so a row is not highlighted while the focus is
  // elsewhere.
  if (navigator_.list_active()) navigator_.select_list_row(row);
}

void FrontPanel::close_dropdowns() {
  for (auto* area : window_.areas()) area->close_dropdowns();
}

bool FrontPanel::sweep_controls_locked() const { return context_.sweep_controls_locked(); }

bool FrontPanel::sweeping() const { return context_.confirmed().sweeping.get(); }

bool FrontPanel::bus_trigger_available() const {
  for (auto* area : window_.areas()) {
    if (area->bus_trigger_available()) return true;
  }
  return false;
}

void FrontPanel::send_bus_trigger() {
  for (auto* area : window_.areas()) {
    if (area->bus_trigger_available()) {
      area->send_bus_trigger();
      // Stopping at the first area that offers the trigger keeps one request from sending several;
      // with none, nothing is sent.
      return;
    }
  }
}

// The returned id is the one cancel() expects, as both use the same event loop.
int FrontPanel::after(int ms, std::function<void()> fn) { return context_.loop().after(ms, std::move(fn)); }

void FrontPanel::cancel(int id) { context_.loop().cancel(id); }

void FrontPanel::post(std::function<void()> fn) { context_.loop().post(std::move(fn)); }

}  // namespace zyl::gui
