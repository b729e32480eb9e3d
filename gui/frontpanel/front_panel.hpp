#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "frontpanel/pigpio_connection.hpp"
#include "gui/dialogs/dialogs.hpp"
#include "gui/frontpanel/keypad_startup.hpp"
#include "gui/frontpanel/navigation_model.hpp"
#include "gui/shell/observable.hpp"
#include "gui/shell/page.hpp"
#include "gui/shell/panel_focus.hpp"

namespace zyl::gui {

class Area;
class FlatButton;
class NavigationBuilder;
class WindowContext;

// What the front panel needs of the window beyond the areas' context: the
// window-wide controls it binds, the areas it asks, and the status text the
// keypad start-up writes.
class PanelWindow {
 public:
  virtual ~PanelWindow() = default;
  virtual Page current_page() const = 0;
  virtual FlatButton* nav_button(Page page) const = 0;
  virtual QWidget* rf_button() const = 0;
  virtual const std::vector<Area*>& areas() const = 0;
  virtual Observable<std::string>& connection_status() = 0;
};

// The black frame around the control that has the front-panel focus: a child
// of the control, painted over it, blind to the pointer.
class FocusFrame : public QWidget {
  Q_OBJECT
 public:
  static constexpr int THICKNESS = 3;
  explicit FocusFrame(QWidget* parent = nullptr);
  // Moves onto the target (none: hides).
  void frame(QWidget* target);
  QWidget* target() const { return isVisible() ? parentWidget() : nullptr; }
  // Called after each paint of the frame (benchmarks measure up to it).
  std::function<void()> on_painted;

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
};

// The window's front panel: key routing (dialog handlers first, then the
// window-wide map), the navigation over the page shown, the keypad start-up
// and the focus frame. Event loop thread only; the monitor's callbacks post.
class FrontPanel : public QObject, public NavigationHost, public Scheduler, public PanelFocus {
  Q_OBJECT
 public:
  // `connector`: how the keypad monitor reaches the GPIO daemon (unset: the
  // client library's own defaults, PIGPIO_ADDR and PIGPIO_PORT).
  FrontPanel(WindowContext& context, PanelWindow& window, frontpanel::PigpioConnector connector);
  ~FrontPanel() override;

  // Every key event, on the event loop, by the name the keypad monitor gives
  // it; a name the front panel does not have is ignored.
  void handle_key(const std::string& name);
  void handle_key(PanelKey key);
  // Starts the keypad after the start-up delay (with the option).
  void begin();
  // Stops the monitor and its timers (window close).
  void stop();

  FrontPanelNavigator& navigator() { return navigator_; }
  FrontPanelStartup& startup() { return *startup_; }
  FocusFrame* focus_frame() const { return frame_; }
  // Called after each paint of the frame, also of a frame made later.
  void set_frame_painted_hook(std::function<void()> hook);
  bool widget_is_highlighted(const QWidget* widget) const;
  // Frames a control outside the page sequence (a dialog's own focus).
  void draw_focus(QWidget* target);
  QWidget* highlighted_widget() const;
  // The window showed a page.
  void page_shown(Page page) { navigator_.page_shown(std::string(to_text(page))); }

  // --- NavigationHost
  PageNavigation navigation() override;
  std::string page_name() const override;
  void draw_frame(const NavEntry* entry) override;
  void post_idle(std::function<void()> fn) override;
  bool modal_open(bool with_list_editor) const override;
  void set_dialog_handler(std::function<bool(PanelKey)> handler) override;
  void clear_dialog_handler() override;
  void close_dropdowns() override;
  bool sweep_controls_locked() const override;
  bool sweeping() const override;
  bool bus_trigger_available() const override;
  void send_bus_trigger() override;

  // --- PanelFocus
  bool activation_in_progress() const override { return navigator_.activation_in_progress(); }
  void frame(QWidget* target) override { draw_focus(target); }
  QWidget* framed() const override { return highlighted_widget(); }
  void restore_after_modal(const std::string& label, bool opened_from_panel) override {
    navigator_.restore_after_modal(label, opened_from_panel);
  }
  void clear() override { navigator_.clear(); }
  void select_list_row_if_active(int row) override;

  // --- Scheduler
  int after(int ms, std::function<void()> fn) override;
  void cancel(int id) override;
  void post(std::function<void()> fn) override;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void bind_window_controls(NavigationBuilder& builder, Page shown) const;

  WindowContext& context_;
  PanelWindow& window_;
  FrontPanelNavigator navigator_{*this};
  std::unique_ptr<FrontPanelStartup> startup_;
  QPointer<FocusFrame> frame_;
  std::function<void()> frame_painted_;
  // The drop-down's key handler while it is open.
  KeyHandlerId dropdown_handler_ = 0;
};

}  // namespace zyl::gui
