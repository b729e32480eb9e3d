// The sweep page: layout, trigger controls, the end-of-sweep toggles and the
// shared "sweep" section.
#include <QGridLayout>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QVBoxLayout>

#include "gui/dialogs/dialogs.hpp"
#include "gui/shell/command_feedback.hpp"
#include "gui/shell/event_loop.hpp"
#include "gui/shell/number_format.hpp"
#include "gui/shell/output_bar.hpp"
#include "gui/shell/plain_label.hpp"
#include "gui/shell/task_runner.hpp"
#include "gui/shell/window_context.hpp"
#include "gui/sweep/sweep_area.hpp"
#include "gui/sweep/sweep_dialogs.hpp"
#include "gui/widgets/page_stack.hpp"
#include "gui/widgets/touch_dropdown.hpp"
#include "instrument/limits.hpp"

namespace zyl::gui {

namespace {

// A label as wide as so many digits of its font. The width is taken when
// the layout asks, that is when the page is first shown: measured at build
// time it would load the font before the window's first frame.
class DigitsWideLabel : public PlainLabel {
 public:
  DigitsWideLabel(const QString& text, int digits, QWidget* parent) : PlainLabel(text, parent), digits_(digits) {
    // With a fixed horizontal policy the layout takes the width from sizeHint() and neither
    // stretches nor squeezes the label. The vertical policy stays as the base label set it.
    setSizePolicy(QSizePolicy::Fixed, sizePolicy().verticalPolicy());
  }
  QSize sizeHint() const override { return {width_of_digits(), PlainLabel::sizeHint().height()}; }
  QSize minimumSizeHint() const override { return {width_of_digits(), PlainLabel::minimumSizeHint().height()}; }

 private:
  // If a '0' is 11 pixels wide in the label's font, 7 digits give a width of 77 pixels, whatever
  // the text is.
  int width_of_digits() const { return fontMetrics().horizontalAdvance('0') * digits_; }
  int digits_;
};

QLabel* page_label(QWidget* parent, const QString& text, int points, int width_chars = 0) {
  // Without a character count the label takes its natural width from the text.
  QLabel* label = width_chars > 0 ? new DigitsWideLabel(text, width_chars, parent) : new PlainLabel(text, parent);
  label->setFont(helvetica(points, true));
  return label;
}

// The list box: a press anywhere on it is the page's to handle (add or edit),
// so the box's own selection never moves under a finger.
class SweepListBox : public QListWidget {
 public:
  SweepListBox(QWidget* parent, std::function<void(const QPoint&)> pressed)
      : QListWidget(parent), pressed_(std::move(pressed)) {}

 protected:
  void mousePressEvent(QMouseEvent* event) override {
    // The base class is not called, so QListWidget never sees the press and cannot move its
    // selection. The position is in viewport coordinates, which is what itemAt() expects.
    event->accept();
    pressed_(event->position().toPoint());
  }
  void mouseReleaseEvent(QMouseEvent* event) override { event->accept(); }
  void mouseMoveEvent(QMouseEvent* event) override { event->accept(); }
  // Qt delivers the second press of a quick double press here and not to mousePressEvent. Dropping
  // it means a double press opens the editor or the keypad once.
  void mouseDoubleClickEvent(QMouseEvent* event) override { event->accept(); }

 private:
  std::function<void(const QPoint&)> pressed_;
};

}  // namespace

SweepArea::SweepArea(WindowContext& window, OutputBar& output, std::string saved_sweep_dir)
    : window_(window),
      output_(output),
      saved_sweep_dir_(std::move(saved_sweep_dir)),
      dropdown_(std::make_unique<TouchDropdown>(window)) {
  // Every write of a shared member is published after a short settling
  // time, except while another window's section is being taken in.
  auto changed = [this] {
    if (!applying_) window_.shared_section_changed("sweep");
  };
  sweep_mode.observe([changed](const std::string&) { changed(); });
  for (auto* v : {&sweep_start, &sweep_stop, &sweep_step, &sweep_dwell}) v->observe([changed](double) { changed(); });
  // The trigger option, Full List and Infinite Dwell are not observed: commit_trigger_controls
  // folds them into sweep_trigger, which is.
  sweep_trigger.observe([changed](const std::string&) { changed(); });
  sweep_repetitions.observe([changed](const std::string&) { changed(); });
  for (auto* v : {&sweep_rf_off_at_end, &sweep_set_cw_last}) v->observe([changed](bool) { changed(); });
  make_run();
}

SweepArea::~SweepArea() {
  // The dialogs hold references to this area, so they have to go before its members do. Each
  // QPointer turns null once its dialog is destroyed, so a dialog that is already gone is not
  // deleted twice.
  if (list_editor_) delete list_editor_.data();
  if (file_dialog_) delete file_dialog_.data();
}

// Copies the page's values into a plain struct, detached from the observables, so a task can keep
// using it while the page changes.
SweepSetup SweepArea::setup() const {
  SweepSetup s;
  s.mode = sweep_mode.get();
  s.start_mhz = sweep_start.get();
  s.stop_mhz = sweep_stop.get();
  s.step_mhz = sweep_step.get();
  s.list_mhz = list_mhz_;
  s.trigger = sweep_trigger.get();
  s.dwell_ms = sweep_dwell.get();
  s.repetitions = sweep_repetitions.get();
  s.rf_off_at_end = sweep_rf_off_at_end.get();
  s.set_cw_to_last = sweep_set_cw_last.get();
  return s;
}

void SweepArea::publish() {
  // Sends the section at once, without the settling time of shared_section_changed. While
  // take_section runs nothing goes out, or a received setup would be echoed back.
  if (!applying_) window_.publish_shared_section("sweep");
}

std::vector<std::string> SweepArea::trigger_dropdown_options() const {
  // The order matters: sync_trigger_controls_from_value takes index 1 as this window's wording for
  // the manual trigger. That entry is the bus option when the window's label asks for it, and the
  // manual option otherwise.
  return {TRIGGER_OPTION_INTERNAL, window_.options().manual_trigger_label == TRIGGER_OPTION_BUS
                                       ? TRIGGER_OPTION_BUS
                                       : TRIGGER_OPTION_MANUAL,
          TRIGGER_OPTION_EXTERNAL};
}

// --- building ----------------------------------------------------------------

void SweepArea::build(QFrame* page) {
  auto* columns = new QHBoxLayout(page);
  columns->setContentsMargins(3, 4, 3, 4);
  columns->setSpacing(6);

  // Left column: mode bar over the frequency or list panel.
  auto* left = new QWidget(page);
  auto* left_layout = new QVBoxLayout(left);
  left_layout->setContentsMargins(0, 0, 0, 0);
  left_layout->setSpacing(4);
  left_layout->addWidget(build_mode_bar(left));
  // Both panels share this stack. show_sweep_mode finds it again as the parent of
  // sweep_frequency_panel, so the panels have to stay its direct children.
  auto* mode_area = new QStackedWidget(left);
  left_layout->addWidget(mode_area, 1);
  add_to_stack(mode_area, build_frequency_panel(mode_area));
  add_to_stack(mode_area, build_list_panel(mode_area));
  columns->addWidget(left, 1);

  // Right column: six rows of equal height.
  auto* right = new QWidget(page);
  auto* grid = new QGridLayout(right);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setSpacing(4);
  for (int i = 0; i < 6; ++i) grid->setRowStretch(i, 1);
  // The two columns share the width equally; the trigger menu and the sweep button each span both.
  grid->setColumnStretch(0, 1);
  grid->setColumnStretch(1, 1);
  build_trigger_rows(right, grid);
  build_end_rows(right, grid);
  build_sweep_button(right, grid);
  columns->addWidget(right, 1);

  // This gathers widgets that the builders above have made, so it has to run after them.
  track_locked_controls();
  // The page may be built after another window's setup has been taken in.
  show_sweep_mode(sweep_mode.get(), false);
  render_sweep_list();
}

QWidget* SweepArea::build_mode_bar(QWidget* parent) {
  auto* mode_bar = new QWidget(parent);
  mode_bar->setFixedHeight(58);
  auto* mode_row = new QHBoxLayout(mode_bar);
  mode_row->setContentsMargins(0, 0, 0, 0);
  mode_row->setSpacing(4);
  ButtonSpec mode_spec;
  mode_spec.font_size = 13;
  // The stored mode and the caption differ: the mode is "Frequency" where the operator reads
  // "Scan". Code compares the former, while the object name is made from the caption and becomes
  // "sweep_mode_Scan".
  for (auto [mode, text] : {std::pair{"Frequency", "Scan"}, std::pair{"List", "List"}}) {
    std::string m = mode;
    auto* b = window_.button(mode_bar, text, [this, m] { show_sweep_mode(m); }, mode_spec);
    b->setObjectName(QString("sweep_mode_") + text);
    // The ignored width hint together with equal stretch makes both buttons equally wide, whatever
    // their captions.
    b->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Expanding);
    mode_row->addWidget(b, 1);
    sweep_mode_buttons[m] = b;
  }
  return mode_bar;
}

// Start, stop and step, each a label and a button that opens the keypad.
QWidget* SweepArea::build_frequency_panel(QWidget* parent) {
  sweep_frequency_panel = new QWidget(parent);
  sweep_frequency_panel->setObjectName("sweep_frequency_panel");
  auto* rows = new QGridLayout(sweep_frequency_panel);
  rows->setContentsMargins(0, 0, 0, 0);
  rows->setSpacing(4);
  struct Row {
    const char* name;
    const char* title;
    Observable<double>* value;
  };
  int r = 0;
  for (const Row& row : {Row{"Start", "Sweep start", &sweep_start}, Row{"Stop", "Sweep stop", &sweep_stop},
                         Row{"Step", "Sweep step", &sweep_step}}) {
    auto* label = page_label(sweep_frequency_panel, QString(row.name) + ":", 12, 7);
    std::string name = row.name;
    // The Row is gone after the loop, but the Observable it points to is a member of this area, so
    // the button's command can keep the pointer.
    Observable<double>* value = row.value;
    QString title = row.title;
    auto* b = window_.button(
        sweep_frequency_panel, "",
        [this, name, value, title] {
          // The request is made anew at each press, so it carries the frequency limits the window
          // has at that moment.
          KeypadRequest request;
          request.variable = value;
          request.title = title;
          request.quantity = name == "Step" ? KeypadQuantity::frequency_step : KeypadQuantity::frequency;
          // A step is a difference and not an output frequency, so the window's lower limit does
          // not apply to it. Its minimum of 0.000001 MHz is 1 Hz, the smallest amount that 6
          // decimals can express.
          request.minimum = name == "Step" ? 0.000001 : window_.limits().minimum_mhz;
          request.maximum = window_.limits().maximum_mhz;
          request.decimals = 6;
          request.frequency_units = true;
          // The number is ignored here because the request is bound to the Observable through its
          // variable; what remains is to publish.
          request.on_apply = [this](double) { publish(); };
          window_.dialogs().open_keypad(std::move(request));
        },
        ButtonSpec{"white", TEXT_COLOR, 15, true, false, false});
    b->setObjectName(QString("sweep_") + QString::fromStdString(name).toLower() + "_button");
    b->set_border(1, TEXT_COLOR);
    b->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Expanding);
    rows->addWidget(label, r, 0);
    rows->addWidget(b, r, 1);
    rows->setRowStretch(r, 1);
    sweep_frequency_buttons[name] = b;
    sweep_frequency_labels[name] = label;
    ++r;
  }
  // Spare width goes to the button column, while the labels keep the width of 7 digits.
  rows->setColumnStretch(1, 1);
  return sweep_frequency_panel;
}

// The list count, the list box and the list's actions.
QWidget* SweepArea::build_list_panel(QWidget* parent) {
  auto& w = window_;
  sweep_list_panel = new QWidget(parent);
  sweep_list_panel->setObjectName("sweep_list_panel");
  auto* list_layout = new QVBoxLayout(sweep_list_panel);
  list_layout->setContentsMargins(0, 0, 0, 0);
  list_layout->setSpacing(4);
  list_count_label = page_label(sweep_list_panel, QString::fromStdString(list_count.get()), 12);
  list_count_label->setObjectName("list_count_label");
  // The label starts with the current text and then follows the Observable, so render_sweep_list
  // only has to set list_count.
  list_count.observe([this](const std::string& text) {
    if (list_count_label) list_count_label->setText(QString::fromStdString(text));
  });
  list_layout->addWidget(list_count_label);
  sweep_listbox = new SweepListBox(sweep_list_panel, [this](const QPoint& at) { listbox_pressed(at); });
  sweep_listbox->setObjectName("sweep_listbox");
  sweep_listbox->setFont(helvetica(13, true));
  // With the bar always shown, the rows keep the same width whether or not the list fits the box.
  sweep_listbox->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  w.apply_cursor(sweep_listbox);
  list_layout->addWidget(sweep_listbox, 1);
  auto* actions = new QWidget(sweep_list_panel);
  actions->setFixedHeight(56);
  auto* action_row = new QHBoxLayout(actions);
  action_row->setContentsMargins(0, 0, 0, 0);
  action_row->setSpacing(4);
  ButtonSpec small;
  small.font_size = 9;
  load_list_button = w.button(actions, "Load list", [this] { load_sweep_list(); }, small);
  save_list_button = w.button(actions, "Save list", [this] { save_sweep(); }, small);
  send_list_button = w.button(actions, "Send list", [this] { send_to_ram(); }, small);
  clear_list_button = w.button(actions, "Clear", [this] { clear_sweep_list(); }, small);
  load_list_button->setObjectName("load_list_button");
  save_list_button->setObjectName("save_list_button");
  send_list_button->setObjectName("send_list_button");
  clear_list_button->setObjectName("clear_list_button");
  for (auto* b : {load_list_button, save_list_button, send_list_button, clear_list_button}) {
    b->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Expanding);
    action_row->addWidget(b, 1);
  }
  list_layout->addWidget(actions);
  return sweep_list_panel;
}

// Rows 0 to 2: the trigger drop-down, its two toggles and the dwell time.
void SweepArea::build_trigger_rows(QWidget* parent, QGridLayout* grid) {
  auto& w = window_;
  // A press goes to activate_trigger_control, because the same button opens the list of options
  // when idle and sends the bus trigger during a sweep.
  trigger_menu = dropdown_->make_button(
      parent, sweep_trigger_option, [this] { return trigger_dropdown_options(); }, {},
      [this] { activate_trigger_control(); }, true);
  trigger_menu->setObjectName("trigger_menu");
  trigger_menu->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Expanding);
  grid->addWidget(trigger_menu, 0, 0, 1, 2);

  ButtonSpec toggle_spec;
  toggle_spec.font_size = 11;
  // These captions last until refresh_trigger_option_controls draws the real state.
  // sweep_full_list starts as true, for instance, so its button then reads "Full List: ON".
  infinite_dwell_button = w.button(parent, "Infinite Dwell: OFF", [this] { toggle_infinite_dwell(); }, toggle_spec);
  full_list_button = w.button(parent, "Full List: OFF", [this] { toggle_full_list(); }, toggle_spec);
  infinite_dwell_button->setObjectName("infinite_dwell_button");
  full_list_button->setObjectName("full_list_button");
  grid->addWidget(infinite_dwell_button, 1, 0);
  grid->addWidget(full_list_button, 1, 1);

  dwell_label = page_label(parent, "Dwell time:", 12);
  dwell_label->setObjectName("dwell_label");
  dwell_button = w.button(
      parent, "500 ms",
      [this] {
        KeypadRequest request;
        request.variable = &sweep_dwell;
        request.title = "Dwell time (ms)";
        request.quantity = KeypadQuantity::dwell;
        // The dwell range is a constant of the instrument, unlike the frequency limits, which are
        // asked of the window.
        request.minimum = instrument::limits::SWEEP_DWELL_MS.minimum;
        request.maximum = instrument::limits::SWEEP_DWELL_MS.maximum;
        request.decimals = 3;
        request.on_apply = [this](double) { publish(); };
        window_.dialogs().open_keypad(std::move(request));
      },
      ButtonSpec{"white", TEXT_COLOR, 15, true, false, false});
  dwell_button->setObjectName("dwell_button");
  dwell_button->set_border(1, TEXT_COLOR);
  grid->addWidget(dwell_label, 2, 0);
  grid->addWidget(dwell_button, 2, 1);
  for (auto* b : {infinite_dwell_button, full_list_button, dwell_button}) {
    b->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Expanding);
  }
}

// Rows 3 and 4: repetitions and what the unit does when the sweep ends.
void SweepArea::build_end_rows(QWidget* parent, QGridLayout* grid) {
  auto& w = window_;
  repetition_label = page_label(parent, "Repetitions:", 12);
  ButtonSpec rep_spec;
  rep_spec.font_size = 13;
  repetition_menu = w.button(parent, "Single", [this] { toggle_repetitions(); }, rep_spec);
  repetition_menu->setObjectName("repetition_menu");
  grid->addWidget(repetition_label, 3, 0);
  grid->addWidget(repetition_menu, 3, 1);

  ButtonSpec end_spec;
  end_spec.font_size = 10;
  sweep_off_button = w.button(parent, "RF Status at End: OFF", [this] { toggle_rf_off_at_end(); }, end_spec);
  sweep_cw_button = w.button(parent, "Set CW to Last: OFF", [this] { toggle_set_cw_last(); }, end_spec);
  sweep_off_button->setObjectName("sweep_off_button");
  sweep_cw_button->setObjectName("sweep_cw_button");
  grid->addWidget(sweep_off_button, 4, 0);
  grid->addWidget(sweep_cw_button, 4, 1);
  for (auto* b : {repetition_menu, sweep_off_button, sweep_cw_button}) {
    b->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Expanding);
  }
}

// Row 5: start, arm, stop or disarm.
void SweepArea::build_sweep_button(QWidget* parent, QGridLayout* grid) {
  ButtonSpec run_spec{OFF_COLOR, "white", 12, true, true, false};
  sweep_button = window_.button(parent, "Sweep OFF", [this] { toggle_sweep(); }, run_spec);
  sweep_button->setObjectName("sweep_button");
  sweep_button->set_ring(3, APP_BG);
  sweep_button->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Expanding);
  grid->addWidget(sweep_button, 5, 0, 1, 2);
}

// What a running sweep (or another window's lock) makes unusable.
void SweepArea::track_locked_controls() {
  // The sweep button and the trigger menu are not collected here: during a sweep the first has to
  // stop it and the second may send a bus trigger. A new control that must not change during a
  // sweep belongs in this list.
  std::vector<QWidget*> locked = {sweep_mode_buttons["Frequency"], sweep_mode_buttons["List"]};
  for (auto& [name, b] : sweep_frequency_buttons) {
    locked.push_back(sweep_frequency_labels[name]);
    locked.push_back(b);
  }
  // The trigger toggles and the dwell follow the locks in their own redraw,
  // which also knows when the trigger choice makes them unusable.
  for (QWidget* widget : std::vector<QWidget*>{list_count_label, sweep_listbox, load_list_button, save_list_button,
                                               send_list_button, clear_list_button, repetition_label,
                                               repetition_menu, sweep_off_button, sweep_cw_button}) {
    locked.push_back(widget);
  }
  window_.track_sweep_locked(locked);
}

std::vector<QWidget*> SweepArea::navigation_entries() const {
  // Before build() the button maps are empty and the at() calls below would throw.
  if (!sweep_button) return {};
  std::vector<QWidget*> entries = {sweep_mode_buttons.at("Frequency"), sweep_mode_buttons.at("List")};
  // Only the panel in view adds its controls, so the front panel cannot land on a hidden one. That
  // makes 2 + 5 + 8 = 15 entries in list mode and 2 + 3 + 8 = 13 in frequency mode.
  if (sweep_mode.get() == "List") {
    for (QWidget* w : std::vector<QWidget*>{sweep_listbox, load_list_button, save_list_button, send_list_button,
                                            clear_list_button})
      entries.push_back(w);
  } else {
    for (const char* name : {"Start", "Stop", "Step"}) entries.push_back(sweep_frequency_buttons.at(name));
  }
  for (QWidget* w : std::vector<QWidget*>{trigger_menu, infinite_dwell_button, full_list_button, dwell_button,
                                          repetition_menu, sweep_off_button, sweep_cw_button, sweep_button})
    entries.push_back(w);
  return entries;
}

// --- page operations -----------------------------------------------------------

void SweepArea::show_sweep_mode(const std::string& mode, bool publish_change) {
  dropdown_->close();
  if (sweep_mode.get() != mode) sweep_mode.set(mode);
  // The mode is stored above even when the page is not built yet; build() then calls this method
  // again with the stored mode to show the right panel.
  if (!sweep_frequency_panel) return;
  auto* stack = qobject_cast<QStackedWidget*>(sweep_frequency_panel->parentWidget());
  // Any mode other than "Frequency" shows the list panel, but a mode button is highlighted only
  // when its own key matches exactly.
  if (mode == "Frequency") {
    stack->setCurrentWidget(sweep_frequency_panel);
  } else {
    stack->setCurrentWidget(sweep_list_panel);
    render_sweep_list();
  }
  for (auto& [name, b] : sweep_mode_buttons) b->set_background(name == mode ? BORDER_COLOR : CONTROL_BG);
  // Callers that pass false either publish the whole setup themselves afterwards, as
  // read_sweep_csv does, or only show what is already set, as build() and take_section do.
  if (publish_change) publish();
}

void SweepArea::activate_trigger_control() {
  // While a start, a stop or an earlier trigger is still pending the press is dropped, so it
  // cannot queue a second command.
  if (window_.state().sweep_transition_pending || trigger_command_pending()) return;
  // During a sweep the menu stays shut, since the trigger cannot be changed then. The press sends
  // a bus trigger if one is available and otherwise does nothing.
  if (window_.confirmed().sweeping.get()) {
    if (bus_trigger_available()) send_bus_trigger();
    return;
  }
  dropdown_->open(trigger_menu, &sweep_trigger_option, [this] { return trigger_dropdown_options(); },
                  [this](const std::string& option) { select_trigger_option(option); });
}

void SweepArea::select_trigger_option(const std::string& option) {
  auto options = trigger_dropdown_options();
  // An option this window does not offer is ignored, such as the manual wording where the bus
  // wording is used.
  if (std::find(options.begin(), options.end(), option) == options.end()) return;
  if (sweep_trigger_option.get() != option) sweep_trigger_option.set(option);
  // The choice presets the toggles. Internal turns Full List on and Infinite Dwell off; manual or
  // bus turns Full List off and leaves Infinite Dwell alone; external leaves both as they were.
  if (option == TRIGGER_OPTION_INTERNAL) {
    sweep_full_list.set(true);
    sweep_infinite_dwell.set(false);
  } else if (option == TRIGGER_OPTION_MANUAL || option == TRIGGER_OPTION_BUS) {
    sweep_full_list.set(false);
  }
  commit_trigger_controls();
}

void SweepArea::toggle_infinite_dwell() {
  auto a = trigger_control_availability(sweep_trigger_option.get(), sweep_full_list.get(), sweep_infinite_dwell.get());
  // The rule is checked here as well as in the drawing code, because this public method can be
  // called without a press on an enabled button.
  if (!a.infinite_dwell) return;
  sweep_infinite_dwell.set(!sweep_infinite_dwell.get());
  commit_trigger_controls();
}

void SweepArea::toggle_full_list() {
  auto a = trigger_control_availability(sweep_trigger_option.get(), sweep_full_list.get(), sweep_infinite_dwell.get());
  if (!a.full_list) return;
  bool on = !sweep_full_list.get();
  sweep_full_list.set(on);
  // Turning Full List on clears Infinite Dwell; turning it off again does not bring it back.
  if (on) sweep_infinite_dwell.set(false);
  commit_trigger_controls();
}

void SweepArea::commit_trigger_controls() {
  // Three controls become one trigger value, and that value is what setup() carries to the run and
  // the shared section. sync_trigger_controls_from_value goes the opposite way, so the two have to
  // stay in step.
  std::string value =
      trigger_value_from_option(sweep_trigger_option.get(), sweep_full_list.get(), sweep_infinite_dwell.get());
  if (sweep_trigger.get() != value) sweep_trigger.set(value);
  window_.refresh();
  publish();
}

bool SweepArea::sync_trigger_controls_from_value(const std::string& value) {
  TriggerControls c = trigger_controls_from_value(value.empty() ? sweep_trigger.get() : value);
  // The manual option is replaced by this window's own wording for it, or the menu would show a
  // choice missing from its list.
  if (c.option == TRIGGER_OPTION_MANUAL) c.option = trigger_dropdown_options()[1];
  // Each control is set only when it differs, so the result stays false when all three already
  // match the value.
  bool changed = false;
  if (sweep_trigger_option.get() != c.option) {
    sweep_trigger_option.set(c.option);
    changed = true;
  }
  if (sweep_full_list.get() != c.full_list) {
    sweep_full_list.set(c.full_list);
    changed = true;
  }
  if (sweep_infinite_dwell.get() != c.infinite_dwell) {
    sweep_infinite_dwell.set(c.infinite_dwell);
    changed = true;
  }
  return changed;
}

void SweepArea::toggle_rf_off_at_end() {
  sweep_rf_off_at_end.set(!sweep_rf_off_at_end.get());
  window_.refresh();
  // The observer from the constructor announces the change too, but only after its settling time;
  // this sends it right away.
  publish();
}

void SweepArea::toggle_set_cw_last() {
  sweep_set_cw_last.set(!sweep_set_cw_last.get());
  window_.refresh();
  publish();
}

void SweepArea::toggle_repetitions() {
  // Any text other than "Single" turns into "Single", so an unexpected value is gone after one
  // press.
  sweep_repetitions.set(sweep_repetitions.get() == "Single" ? "Infinite" : "Single");
  window_.refresh();
  publish();
}

void SweepArea::flash_trigger_accepted() {
  // A trigger accepted during a flash starts the time again. With triggers at 0 and 200 ms the
  // first timer is cancelled and the flash ends at 550 ms.
  cancel_timer(flash_timer_);
  flash_active_ = true;
  refresh_trigger_control();
  flash_timer_ = window_.loop().after(350, [this] {
    // This timer has fired, so its id is forgotten; otherwise the next cancel_timer would cancel a
    // spent id.
    flash_timer_ = 0;
    flash_active_ = false;
    refresh_trigger_control();
  });
}

void SweepArea::clear_trigger_feedback() {
  // The pending mark, the flash and its timer are dropped without a redraw, so the button keeps
  // its look until the next refresh.
  run_->clear_bus_trigger_pending();
  flash_active_ = false;
  cancel_timer(flash_timer_);
}

void SweepArea::cancel_timer(int& id) {
  // An id of 0 means that no timer is running. The caller's variable is reset through the
  // reference, so a second call does nothing.
  if (id) window_.loop().cancel(id);
  id = 0;
}

// --- drawing --------------------------------------------------------------------

void SweepArea::refresh() {
  // The sweep button is the last widget build() makes, so once it exists all the others used below
  // exist too.
  if (!sweep_button) return;
  auto& feedback = window_.feedback();
  bool sweeping = window_.confirmed().sweeping.get();
  const std::string& trigger = sweep_trigger.get();
  QString text;
  if (sweeping) {
    // With a monitored trigger the unit is only waiting until the first trigger is seen, so the
    // button offers to disarm. After that, and with other triggers, it offers to stop.
    text = is_monitored_trigger(trigger) && !external_trigger_seen() ? "Disarm Sweep" : "Stop Sweep";
  } else {
    text = trigger == TRIGGER_INTERNAL ? "Start Sweep" : "Arm Sweep";
  }
  sweep_button->setText(text);
  sweep_button->set_background(sweeping ? ON_COLOR : OFF_COLOR);
  // While command feedback is busy with this button its text colours are left alone, or a refresh
  // in the meantime would overwrite them.
  if (!feedback.busy(sweep_button)) sweep_button->set_text_colors("white", "white", DISABLED_TEXT_COLOR);
  dwell_button->setText(QString::fromStdString(format_general(sweep_dwell.get()) + " ms"));
  sweep_frequency_buttons["Start"]->setText(QString::fromStdString(format_frequency(sweep_start.get())));
  sweep_frequency_buttons["Stop"]->setText(QString::fromStdString(format_frequency(sweep_stop.get())));
  sweep_frequency_buttons["Step"]->setText(QString::fromStdString(format_frequency(sweep_step.get())));
  repetition_menu->setText(QString::fromStdString(sweep_repetitions.get()));
  // The stored flag and the caption run opposite ways: sweep_rf_off_at_end == true reads "OFF" and
  // draws the button raised, false reads "ON" and draws it sunken.
  bool rf_stays_on = !sweep_rf_off_at_end.get();
  sweep_off_button->setText(QString("RF Status at End: ") + (rf_stays_on ? "ON" : "OFF"));
  sweep_off_button->set_background(rf_stays_on ? BORDER_COLOR : CONTROL_BG);
  sweep_off_button->set_sunken(rf_stays_on);
  bool cw_last = sweep_set_cw_last.get();
  sweep_cw_button->setText(QString("Set CW to Last: ") + (cw_last ? "ON" : "OFF"));
  sweep_cw_button->set_background(cw_last ? BORDER_COLOR : CONTROL_BG);
  sweep_cw_button->set_sunken(cw_last);
  // The window applies the locks after the areas; these two decide their
  // final look themselves from the lock state.
  refresh_trigger_control();
  refresh_trigger_option_controls();
}

void SweepArea::refresh_trigger_control() {
  if (!trigger_menu) return;
  bool sweeping = window_.confirmed().sweeping.get();
  bool locked = window_.sweep_controls_locked();
  // The button is usable for two reasons: to choose an option when there is no sweep and no lock,
  // or to send a bus trigger. A pending trigger command or a software update rules out both.
  // During a sweep that accepts a bus trigger the first part is false, but the second keeps the
  // button enabled.
  bool enabled = ((!sweeping && !locked) || bus_trigger_available()) && !trigger_command_pending() &&
                 !window_.state().software_update_in_progress;
  TouchDropdown::draw_button(trigger_menu, enabled, flash_active_);
}

void SweepArea::refresh_trigger_option_controls() {
  if (!infinite_dwell_button) return;
  bool locked = window_.sweep_controls_locked() || window_.state().software_update_in_progress;
  auto a = trigger_control_availability(sweep_trigger_option.get(), sweep_full_list.get(), sweep_infinite_dwell.get());
  auto draw_toggle = [&](FlatButton* b, const char* label, bool on, bool usable) {
    // A toggle needs both the trigger rule and an unlocked page. When it is unusable its caption
    // still tells ON or OFF, so the setting can be read although the button is grey and raised.
    usable = usable && !locked;
    b->setText(QString(label) + ": " + (on ? "ON" : "OFF"));
    if (usable) {
      b->setEnabled(true);
      b->set_sunken(on);
      b->set_background(on ? BORDER_COLOR : CONTROL_BG);
      b->set_text_colors(TEXT_COLOR, TEXT_COLOR, DISABLED_TEXT_COLOR);
    } else {
      b->setEnabled(false);
      b->set_sunken(false);
      b->set_background(BAR_BG);
      b->set_text_colors(DISABLED_TEXT_COLOR, DISABLED_TEXT_COLOR, DISABLED_TEXT_COLOR);
    }
  };
  draw_toggle(infinite_dwell_button, "Infinite Dwell", sweep_infinite_dwell.get(), a.infinite_dwell);
  draw_toggle(full_list_button, "Full List", sweep_full_list.get(), a.full_list);
  // The dwell time follows its own rule from the availability check, and its label is greyed along
  // with the button.
  bool dwell_usable = a.dwell && !locked;
  dwell_button->setEnabled(dwell_usable);
  dwell_button->set_background(dwell_usable ? "white" : BAR_BG);
  dwell_button->set_text_colors(dwell_usable ? TEXT_COLOR : DISABLED_TEXT_COLOR, TEXT_COLOR, DISABLED_TEXT_COLOR);
  // palette() gives the label's present palette; the changed copy has to be set again before the
  // new colour shows.
  QPalette pal = dwell_label->palette();
  pal.setColor(QPalette::WindowText, QColor(dwell_usable ? TEXT_COLOR : DISABLED_TEXT_COLOR));
  dwell_label->setPalette(pal);
}

void SweepArea::page_shown(Page page) {
  if (page == Page::sweep) load_page_assets();
  dropdown_->close();
}

void SweepArea::load_page_assets() {
  // A style sheet that is not empty means this has been done, so the first page_shown and the
  // window's own call may come in either order and the second does nothing.
  if (!sweep_listbox || !sweep_listbox->styleSheet().isEmpty()) return;
  // The same text colour fills both %1 marks and both backgrounds are white, so the current row
  // looks like the others.
  sweep_listbox->setStyleSheet(QString("QListWidget { background: white; color: %1; }"
                                       "QListWidget::item:selected { background: white; color: %1; }"
                                       "QScrollBar:vertical { width: 28px; }")
                                   .arg(TEXT_COLOR));
}

void SweepArea::set_controls_enabled(bool enabled) {
  controls_enabled_ = enabled;
  refresh_trigger_control();
  refresh_trigger_option_controls();
}

// --- shared section --------------------------------------------------------------

nlohmann::ordered_json SweepArea::current_section() const { return link::sweep_section_of(setup()); }

bool SweepArea::take_section(const nlohmann::ordered_json& section, const FrequencyLimits& limits) {
  // The struct starts as the page's own setup and take_sweep_section writes the accepted values
  // into it. Nothing on the page changes until that has returned, so an exception from it leaves
  // the page as it was.
  SweepSetup s = setup();
  const link::SweepSectionChanges changes =
      link::take_sweep_section(s, section, instrument::SweepFrequencyLimits{limits.minimum_mhz, limits.maximum_mhz});
  applying_ = true;
  bool controls_moved = false;
  try {
    if (changes.mode) show_sweep_mode(s.mode, false);
    // Values that already match are not set again, which spares their observers a needless call.
    if (sweep_start.get() != s.start_mhz) sweep_start.set(s.start_mhz);
    if (sweep_stop.get() != s.stop_mhz) sweep_stop.set(s.stop_mhz);
    if (sweep_step.get() != s.step_mhz) sweep_step.set(s.step_mhz);
    if (changes.list) {
      list_mhz_ = s.list_mhz;
      render_sweep_list();
    }
    if (changes.trigger) sweep_trigger.set(s.trigger);
    // This runs even when the trigger itself did not change: the option and the two toggles are
    // not part of the setup, so they may be out of step with the trigger they are derived from.
    controls_moved = sync_trigger_controls_from_value(s.trigger);
    if (sweep_repetitions.get() != s.repetitions) sweep_repetitions.set(s.repetitions);
    if (sweep_dwell.get() != s.dwell_ms) sweep_dwell.set(s.dwell_ms);
    if (sweep_rf_off_at_end.get() != s.rf_off_at_end) sweep_rf_off_at_end.set(s.rf_off_at_end);
    if (sweep_set_cw_last.get() != s.set_cw_to_last) sweep_set_cw_last.set(s.set_cw_to_last);
  } catch (...) {
    // The flag has to be cleared on an exception too, or publish() and the observers would stay
    // silent from then on.
    applying_ = false;
    throw;
  }
  applying_ = false;
  // The result is also true when only the trigger controls moved. The captions for start, stop,
  // step, dwell and the end-of-sweep choices are written by refresh(), which is not called here,
  // so a caller that gets true has to see to the redraw.
  return changes.any || controls_moved;
}

}  // namespace zyl::gui
