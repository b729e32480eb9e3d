#include <QImage>
#include <QLabel>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>
#include <array>
#include <cstdlib>
#include <set>

#include "gui/about/about_page.hpp"
#include "gui/about/sound_switch.hpp"
#include "gui/reference/reference_area.hpp"
#include "gui/sweep/sweep_area.hpp"
#include "gui/shell/constants.hpp"
#include "gui/shell/flat_button.hpp"
#include "gui/shell/output_bar.hpp"
#include "gui/widgets/page_stack.hpp"
#include "tests/gui/gui_test_support.hpp"

namespace zyl::gui::testing {
namespace {

class ShellTest : public WindowFixture {};

TEST_F(ShellTest, WindowFormFollowsTheOptions) {
  struct Case {
    WindowRole role;
    int height, nav_height;
    Page start_page;
    Qt::CursorShape cursor;
  } cases[] = {{WindowRole::unit_screen, 480, 66, Page::cw, Qt::BlankCursor},
               {WindowRole::laptop, 570, 52, Page::device, Qt::ArrowCursor}};
  for (const auto& c : cases) {
    WindowOptions options;
    options.auto_connect = false;
    options.role = c.role;
    options.manual_trigger_label = "External";
    make_window(options, false);
    EXPECT_EQ(window->width(), 800);
    EXPECT_EQ(window->height(), c.height);
    EXPECT_EQ(window->findChild<QWidget*>("navigation_bar")->height(), c.nav_height);
    EXPECT_EQ(window->current_page(), c.start_page);
    EXPECT_EQ(window->manual_trigger_label(), "Manual Trigger");
    EXPECT_EQ(window->windowTitle(), "Maroth Series GUI");
    EXPECT_EQ(window->output().widget()->height(), 68);
    EXPECT_EQ(window->output().rf_button->cursor().shape(), c.cursor);
    // Before a connection the page controls are off, those of the pages
    // built after the first frame too; navigation stays usable.
    ASSERT_TRUE(pump_until([this] { return window->first_frame_done(); }));
    EXPECT_FALSE(window->cw().frequency_plus_button->isEnabled());
    EXPECT_FALSE(window->output().rf_button->isEnabled());
    EXPECT_TRUE(window->nav_button(Page::sweep)->isEnabled());
    TearDown();
  }
}

TEST_F(ShellTest, SweepLockBlocksPagesAndSettings) {
  make_window();
  confirm_sweep_running();
  for (Page page : {Page::cw, Page::reference, Page::about}) {
    EXPECT_FALSE(window->nav_button(page)->isEnabled()) << to_text(page);
    EXPECT_EQ(window->nav_button(page)->colors().fg, DISABLED_TEXT_COLOR);
  }
  EXPECT_TRUE(window->nav_button(Page::device)->isEnabled());
  EXPECT_TRUE(window->nav_button(Page::sweep)->isEnabled());

  // A command invoked before the refresh disabled it still meets the guard.
  bool ran = false;
  window->run_guarded_command([&] { ran = true; }, nullptr, false);
  EXPECT_FALSE(ran);
  window->show_page(Page::about);
  EXPECT_EQ(messages(*window),
            (std::vector<std::string>{
                "Sweep running|Sweep must be turned off before settings can be changed.",
                "Sweep running|Sweep must be turned off before changing pages. Device disconnect remains available."}));
  EXPECT_EQ(window->current_page(), Page::cw);
  window->run_guarded_command([&] { ran = true; }, nullptr, true);
  EXPECT_TRUE(ran);
}

TEST_F(ShellTest, SoftwareUpdateLetsOnlyNavigationAndConnectionCommandsThrough) {
  make_window();
  window->set_software_update_in_progress(true);
  int runs = 0;
  window->run_guarded_command([&] { ++runs; }, window->cw().frequency_plus_button, true);
  EXPECT_EQ(runs, 0);
  // The button's spec lets it through, not its name.
  ButtonSpec passes;
  passes.allowed_during_software_update = true;
  QPushButton* refresh_button = window->button(window->page(Page::device), "Refresh", [] {}, passes);
  QPushButton* named_alike = window->button(window->page(Page::device), "Other", [] {});
  named_alike->setObjectName("reconnect_zyl_button");
  window->run_guarded_command([&] { ++runs; }, refresh_button, false);
  window->run_guarded_command([&] { ++runs; }, window->nav_button(Page::cw), false);
  EXPECT_EQ(runs, 2);
  close_messages(*window);
  window->run_guarded_command([&] { ++runs; }, named_alike, false);
  EXPECT_EQ(runs, 2);
  // The OK button of a message box always works.
  close_messages(*window);
  auto* box = window->dialogs().show_message("t", "m");
  box->ok_button()->click();
  EXPECT_TRUE(window->dialogs().open_messages().empty());
}

TEST_F(ShellTest, LockListsOverrideDisabledControls) {
  make_window();
  QPushButton* locked = window->button(window->page(Page::sweep), "Start", [] {});
  QLabel* label = new QLabel("Dwell", window->page(Page::sweep));
  window->track_sweep_locked({locked, label});
  window->set_controls_enabled(false);
  window->refresh();
  EXPECT_TRUE(locked->isEnabled()) << "registered controls follow the locks alone";
  EXPECT_FALSE(window->cw().power_plus_button->isEnabled());
  window->set_sweep_transition_pending(true);
  EXPECT_FALSE(locked->isEnabled());
  EXPECT_EQ(label->palette().color(QPalette::WindowText), QColor(DISABLED_TEXT_COLOR));
  delete locked;  // destroyed controls are skipped
  window->set_sweep_transition_pending(false);
  EXPECT_EQ(label->palette().color(QPalette::WindowText), QColor(TEXT_COLOR));
}

TEST_F(ShellTest, MessageBoxFrontPanelKeysCloseLikeOk) {
  make_window();
  int closed = 0;
  auto* box = window->dialogs().show_message("Out of range", "Enter a value from 0.25 to 20.", [&] { ++closed; });
  EXPECT_EQ(box->size(), QSize(560, 230));
  EXPECT_TRUE(window->dialogs().dispatch_key("Knob CW")) << "other keys are swallowed";
  EXPECT_EQ(window->dialogs().open_messages().size(), 1u);
  EXPECT_TRUE(window->dialogs().dispatch_key("Back"));
  EXPECT_TRUE(window->dialogs().open_messages().empty());
  EXPECT_EQ(closed, 0) << "on_close runs on idle";
  ASSERT_TRUE(pump_until([&] { return closed == 1; }));
  EXPECT_FALSE(window->dialogs().dispatch_key("Enter"));
}

TEST_F(ShellTest, TwoBoxesHandTheKeysBackToTheOneBelow) {
  make_window();
  window->dialogs().show_message("first", "1");
  window->dialogs().show_message("second", "2");
  window->dialogs().dispatch_key("Esc");
  EXPECT_EQ(messages(*window), std::vector<std::string>{"first|1"});
  window->dialogs().dispatch_key("Enter");
  EXPECT_TRUE(window->dialogs().open_messages().empty());
}

TEST_F(ShellTest, PageSwitchColoursTheNavigationButtons) {
  make_window();
  window->nav_button(Page::sweep)->click();
  EXPECT_EQ(window->current_page(), Page::sweep);
  EXPECT_EQ(window->page_host()->currentWidget(), window->page(Page::sweep));
  EXPECT_EQ(window->nav_button(Page::sweep)->colors().bg, SELECTED_BG);
  EXPECT_EQ(window->nav_button(Page::cw)->colors().bg, BAR_BG);
}

// Pages are measured only once shown: each must still fill the page area
// with its controls laid out inside it, and the area's size hint is the
// shown page's.
TEST_F(ShellTest, EveryPageIsLaidOutToThePageAreaWhenShown) {
  make_window();
  QWidget* host = window->page_host();
  for (Page page : {Page::sweep, Page::reference, Page::about, Page::device, Page::cw}) {
    window->show_page(page);
    QApplication::processEvents();
    QFrame* shown = window->page(page);
    SCOPED_TRACE(to_text(page));
    EXPECT_TRUE(shown->isVisible());
    EXPECT_EQ(shown->geometry(), host->contentsRect());
    EXPECT_EQ(host->sizeHint(), shown->sizeHint());
    int laid_out = 0;
    for (auto* child : shown->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
      if (!child->isVisible()) continue;
      EXPECT_TRUE(shown->rect().contains(child->geometry())) << child->objectName().toStdString();
      if (!child->geometry().isEmpty()) ++laid_out;
    }
    EXPECT_GT(laid_out, 0);
    // Nested panels too (the sweep page's frequency panel sits in a stack of
    // its own): every visible control has a place of its own inside its
    // parent. Controls never laid out all sit at the same default place.
    std::set<std::array<int, 4>> places;
    for (auto* control : shown->findChildren<QAbstractButton*>()) {
      if (!control->isVisible()) continue;
      const std::string name = control->objectName().toStdString() + " " + control->text().toStdString();
      EXPECT_FALSE(control->geometry().isEmpty()) << name;
      EXPECT_TRUE(control->parentWidget()->rect().contains(control->geometry())) << name;
      const QPoint at = control->mapTo(shown, QPoint(0, 0));
      EXPECT_TRUE(places.insert({at.x(), at.y(), control->width(), control->height()}).second) << name << " shares its place";
    }
  }
}

// A label that counts how often a layout measures it.
class CountingLabel : public QLabel {
 public:
  using QLabel::QLabel;
  mutable int measured = 0;
  QSize sizeHint() const override {
    ++measured;
    return QLabel::sizeHint();
  }
};

// A panel added to a stack while its window is hidden becomes the current one
// without being laid out (which would load its fonts before the first frame),
// and is laid out to the stack's size when the window is shown.
TEST(PageStackTest, APanelAddedWhileTheWindowIsHiddenIsLaidOutWhenShown) {
  ensure_app();
  QWidget window;
  auto* outer = new QVBoxLayout(&window);
  auto* stack = new QStackedWidget(&window);
  outer->addWidget(stack);
  auto* panel = new QWidget(stack);
  auto* rows = new QVBoxLayout(panel);
  auto* label = new CountingLabel("Start frequency", panel);
  rows->addWidget(label);
  auto* second = new QWidget(stack);
  new QVBoxLayout(second);
  EXPECT_EQ(add_to_stack(stack, panel), 0);
  EXPECT_EQ(add_to_stack(stack, second), 1);
  EXPECT_EQ(stack->currentWidget(), panel);
  EXPECT_EQ(label->measured, 0) << "measured while the window was hidden";
  EXPECT_TRUE(panel->layout()->isEnabled());
  window.resize(400, 300);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  EXPECT_GT(label->measured, 0);
  EXPECT_EQ(panel->geometry(), stack->contentsRect());
  EXPECT_FALSE(label->geometry().isEmpty());
  EXPECT_TRUE(panel->rect().contains(label->geometry()));
  // Once the window is shown, a panel is added as any widget is.
  auto* third = new QWidget(stack);
  auto* third_rows = new QVBoxLayout(third);
  auto* third_label = new CountingLabel("Stop frequency", third);
  third_rows->addWidget(third_label);
  add_to_stack(stack, third);
  stack->setCurrentWidget(third);
  QApplication::processEvents();
  EXPECT_EQ(third->geometry(), stack->contentsRect());
  EXPECT_FALSE(third_label->geometry().isEmpty());
}

// A button keeps its last measurement, but not past a change of its text or
// font.
TEST(FlatButtonHint, FollowsTheTextAndTheFont) {
  ensure_app();
  FlatButton button("RF");
  const QSize short_text = button.sizeHint();
  EXPECT_EQ(button.minimumSizeHint(), short_text);
  button.setText("Sweep running");
  const QSize long_text = button.sizeHint();
  EXPECT_GT(long_text.width(), short_text.width());
  QFont bigger = button.font();
  bigger.setPixelSize(40);
  button.setFont(bigger);
  EXPECT_GT(button.sizeHint().height(), long_text.height());
  button.setText("");
  EXPECT_GT(button.sizeHint().width(), 0) << "an empty button is as wide as a space";
  EXPECT_LT(button.sizeHint().width(), long_text.width());
}

// Only the page shown first is built before the first frame; the others
// follow right after it, when one is shown, or at the first turn of the event
// loop of a window that is not shown, and they come up in the window's state.
TEST_F(ShellTest, PagesNotShownAreBuiltAfterTheFirstFrameInTheWindowsState) {
  WindowOptions options;
  options.auto_connect = false;
  const std::array<Page, 4> later = {Page::device, Page::sweep, Page::reference, Page::about};

  make_window(options, false);
  EXPECT_TRUE(window->page_built(Page::cw));
  for (Page page : later) EXPECT_FALSE(window->page_built(page)) << to_text(page);
  EXPECT_EQ(window->sweep().sweep_button, nullptr);
  // A setup taken in before the page exists is what the page shows.
  window->sweep().show_sweep_mode("List", false);
  window->sweep().sweep_start.set(250.0);
  ASSERT_TRUE(pump_until([this] { return window->first_frame_done(); }));
  for (Page page : later) EXPECT_TRUE(window->page_built(page)) << to_text(page);
  auto& sweep = window->sweep();
  ASSERT_NE(sweep.sweep_button, nullptr);
  EXPECT_EQ(sweep.sweep_mode.get(), "List");
  EXPECT_EQ(qobject_cast<QStackedWidget*>(sweep.sweep_list_panel->parentWidget())->currentWidget(),
            sweep.sweep_list_panel);
  EXPECT_EQ(sweep.sweep_frequency_buttons.at("Start")->text(), "250 MHz");
  EXPECT_EQ(sweep.sweep_button->text(), "Start Sweep");
  // Not connected: their controls are off like the first page's, but for
  // those that are always usable.
  EXPECT_FALSE(window->cw().frequency_plus_button->isEnabled());
  for (QWidget* off : std::initializer_list<QWidget*>{sweep.sweep_button, sweep.sweep_mode_buttons.at("List"),
                                                      sweep.sweep_frequency_buttons.at("Start"),
                                                      window->reference().reference_buttons.at("Free Running"),
                                                      window->device().device_name_button}) {
    EXPECT_FALSE(off->isEnabled()) << off->objectName().toStdString();
  }
  EXPECT_TRUE(window->sound().sound_toggle_button->isEnabled());
  EXPECT_TRUE(window->device().ip_config_button->isEnabled());
  TearDown();

  // Shown before the first frame: built at once, and laid out as shown.
  make_window(options, false);
  window->show_page(Page::sweep);
  for (Page page : later) EXPECT_TRUE(window->page_built(page)) << to_text(page);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  EXPECT_EQ(window->page(Page::sweep)->size(), window->page_host()->size());
  EXPECT_GT(window->sweep().sweep_button->width(), 0);
  EXPECT_FALSE(window->sweep().sweep_button->isEnabled());
  TearDown();

  // Never shown: built on the first turn of the event loop.
  make_window(options, false, false);
  EXPECT_FALSE(window->page_built(Page::sweep));
  QApplication::processEvents();
  for (Page page : later) EXPECT_TRUE(window->page_built(page)) << to_text(page);
  EXPECT_FALSE(window->first_frame_done());
}

// What the first frame does not show waits for it: the images of the pages
// not shown yet, and the style sheets of the sweep list and the progress bar,
// load right after it; a page shown before that loads its own at once.
// Without its image the About page shows the logo's text.
TEST_F(ShellTest, PageImagesLoadWhenTheirPageIsShownOrAfterTheFirstFrame) {
  make_window({}, false, false);
  EXPECT_FALSE(window->first_frame_done());
  EXPECT_FALSE(window->reference().images_loaded());
  EXPECT_FALSE(window->about().logo_loaded);
  EXPECT_FALSE(window->sound().has_image("on"));
  EXPECT_TRUE(window->output().sweep_progress_frame->styleSheet().isEmpty());
  window->show_page(Page::reference);
  EXPECT_TRUE(window->reference().images_loaded()) << "a page shown loads its images at once";
  EXPECT_FALSE(window->about().logo_loaded);
  EXPECT_TRUE(window->sweep().sweep_listbox->styleSheet().isEmpty());
  window->show_page(Page::sweep);
  EXPECT_FALSE(window->sweep().sweep_listbox->styleSheet().isEmpty()) << "the sweep page shown has its list's look";
  window->show_page(Page::cw);
  window->show();
  ASSERT_TRUE(pump_until([this] { return window->first_frame_done(); }));
  EXPECT_FALSE(window->output().sweep_progress_frame->styleSheet().isEmpty());
  EXPECT_TRUE(window->about().logo_loaded);
  EXPECT_FALSE(window->about().logo_label->pixmap().isNull());
  EXPECT_TRUE(window->sound().has_image("on") && window->sound().has_image("off"));
  EXPECT_FALSE(window->windowIcon().isNull());

  window.reset();
  QTemporaryDir empty;
  setenv("ZYL_ASSET_DIR", empty.path().toUtf8().constData(), 1);
  make_window({}, false, false);
  window->show_page(Page::about);
  unsetenv("ZYL_ASSET_DIR");
  EXPECT_FALSE(window->about().logo_loaded);
  EXPECT_EQ(window->about().logo_label->text(), "HVK");
}

// The bar is drawn white with a green fill from its first showing on, also
// in a window whose first frame has not come yet.
TEST_F(ShellTest, OutputBarShowsSweepProgressAndLanText) {
  make_window({}, true, false);
  auto& bar = window->output();
  EXPECT_FALSE(bar.progress_shown());
  bar.show_progress(0.5);
  EXPECT_FALSE(bar.sweep_progress_frame->isHidden());
  EXPECT_FALSE(bar.sweep_progress_frame->styleSheet().isEmpty());
  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  EXPECT_TRUE(bar.progress_shown());
  bar.show_progress(0.5);
  int inner = bar.sweep_progress_frame->width() - 2;
  EXPECT_EQ(bar.sweep_progress_fill->width(), inner / 2);
  const QImage look = bar.sweep_progress_frame->grab().toImage();
  EXPECT_EQ(look.pixelColor(inner / 4, 9), QColor(ON_COLOR));
  EXPECT_EQ(look.pixelColor(inner * 3 / 4, 9), QColor("white"));
  EXPECT_EQ(look.pixelColor(0, 9), QColor(BORDER_COLOR));
  bar.show_progress(7.0);
  EXPECT_EQ(bar.sweep_progress_fill->width(), inner) << "clamped to the whole bar";
  bar.clear_progress();
  EXPECT_FALSE(bar.progress_shown());
  bar.set_lan_text("LAN 127.0.0.1");
  EXPECT_EQ(bar.lan_ip_label->text(), "LAN 127.0.0.1");
}

TEST_F(ShellTest, ObservablesCallObserversOnEveryWrite) {
  Observable<double> value{1.0};
  std::vector<double> seen;
  int id = value.observe([&](double v) { seen.push_back(v); });
  value.set(1.0);
  value.set(2.0);
  value.unobserve(id);
  value.set(3.0);
  EXPECT_EQ(seen, (std::vector<double>{1.0, 2.0}));
}

}  // namespace
}  // namespace zyl::gui::testing
