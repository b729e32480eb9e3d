/*
 * Builds the frequency, power and phase columns of the page and turns clicks, keypad entries and
 * steps into writes to the unit. A command works out its value here, then hands the task runner a
 * closure that writes it and returns the unit's last confirmed state, which the window applies.
 * The readings therefore come from the window's confirmed state, never from what was just
 * requested. The three steps and the power correction are kept by the page itself, and the steps
 * are also shared as the "cw" section. The buttons exist only after build(), so refresh() and
 * set_controls_enabled() return early until then.
 */
#include "gui/cw/cw_page.hpp"

#include <QGridLayout>
#include <QLabel>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "gui/dialogs/dialogs.hpp"
#include "gui/frontpanel/navigation_builder.hpp"
#include "gui/shell/command_feedback.hpp"
#include "gui/shell/number_format.hpp"
#include "gui/shell/plain_label.hpp"
#include "gui/shell/task_runner.hpp"
#include "gui/shell/window_context.hpp"
#include "instrument/limits.hpp"
#include "instrument/quantities.hpp"
#include "link/shared_sections.hpp"

namespace zyl::gui {

namespace {

const QString MINUS = QString::fromUtf8("\u2212");
const QString DEGREE = QString::fromUtf8("\u00b0");

QLabel* title_label(QWidget* parent, const QString& text) {
  auto* label = new PlainLabel(text, parent);
  label->setFont(helvetica(14, true));
  label->setAlignment(Qt::AlignCenter);
  return label;
}

}  // namespace

// Setting a step reports the "cw" section as changed, whether the new value came from a keypad, a
// shared section or a change of limits.
CwPage::CwPage(WindowContext& window) : window_(window) {
  for (auto* step : {&frequency_step, &power_step, &phase_step}) {
    step->observe([this](const double&) { window_.shared_section_changed("cw"); });
  }
}

// The values are matched by position, so their order must stay that of the struct's fields: MHz,
// dB, degrees.
link::SharedCwSteps CwPage::steps() const {
  return {frequency_step.get(), power_step.get(), phase_step.get()};
}

nlohmann::ordered_json CwPage::current_section() const { return link::cw_section_of(steps()); }

// Works on a copy of the steps, so a refused section returns false with the page's own steps
// untouched. The limits passed on concern only the frequency step.
bool CwPage::take_section(const nlohmann::ordered_json& section, const FrequencyLimits& limits) {
  link::SharedCwSteps taken = steps();
  if (!link::take_cw_section(taken, section, limits.minimum_step_mhz, limits.maximum_step_mhz)) return false;
  // Only a step that differs is set, because set() is what leads to the constructor's observer and
  // a new report of "cw". If the section brings a power step of 0.5 and 0.5 is already held,
  // nothing is set or reported for it.
  for (auto [value, observable] : {std::pair{taken.frequency_step_mhz, &frequency_step},
                                   std::pair{taken.power_step_db, &power_step},
                                   std::pair{taken.phase_step_deg, &phase_step}}) {
    if (value != observable->get()) observable->set(value);
  }
  return true;
}

FlatButton* CwPage::value_button(QWidget* parent, const char* name, std::function<void()> command) {
  // Plain button: it only opens the keypad, whose keys are guarded.
  auto* b = new FlatButton("", parent);
  b->setObjectName(name);
  b->set_colors({"white", TEXT_COLOR, TEXT_COLOR, DISABLED_TEXT_COLOR});
  b->set_ring(3, "white");
  b->set_border(1, TEXT_COLOR);
  b->setFont(helvetica(18, true));
  // With an ignored size hint the layout alone decides the size, so a longer reading cannot widen
  // its column.
  b->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
  window_.apply_cursor(b);
  // The button is also the context object of the connection, so Qt drops the command when the
  // button is destroyed.
  QObject::connect(b, &QPushButton::clicked, b, std::move(command));
  return b;
}

void CwPage::build(QFrame* page) {
  auto& w = window_;
  auto& dialogs = w.dialogs();
  auto* grid = new QGridLayout(page);
  grid->setContentsMargins(3, 4, 3, 4);
  grid->setHorizontalSpacing(6);
  grid->setVerticalSpacing(2);

  // One column as data. The double pointers are addresses of the page's button members, which the
  // loop below fills in; step receives -1 or +1, and extra is the button in the bottom row, whose
  // job differs by column.
  struct Column {
    QString title;
    FlatButton** value;
    const char* value_name;
    std::function<void()> open;
    FlatButton** minus;
    FlatButton** plus;
    std::function<void(int)> step;
    FlatButton** step_button;
    std::function<void()> open_step;
    FlatButton** extra;
    QString extra_text;
    std::function<void()> extra_command;
  };

  // The keypad gets no variable, since the frequency shown is the confirmed one and changes only
  // when the unit's state is applied. Capturing w and dialogs by reference is valid after build()
  // returns because both are references to objects outside it. The limits are read at each click,
  // so a change of limits shows in the next keypad.
  auto open_frequency = [this, &w, &dialogs] {
    KeypadRequest r;
    r.title = "Frequency";
    r.quantity = KeypadQuantity::frequency;
    r.minimum = w.limits().minimum_mhz;
    r.maximum = w.limits().maximum_mhz;
    r.decimals = 6;
    r.frequency_units = true;
    r.on_apply = [this](double v) { write_frequency(v); };
    r.update_variable_on_apply = false;
    dialogs.open_keypad(std::move(r));
  };
  // Bound to the step itself and without on_apply, so applying it sends nothing to the unit. The
  // other two step keypads work the same way.
  auto open_frequency_step = [this, &w, &dialogs] {
    KeypadRequest r;
    r.variable = &frequency_step;
    r.title = "Frequency step";
    r.quantity = KeypadQuantity::frequency_step;
    r.minimum = w.limits().minimum_step_mhz;
    r.maximum = w.limits().maximum_step_mhz;
    r.decimals = 6;
    r.frequency_units = true;
    dialogs.open_keypad(std::move(r));
  };
  // The range is that of the operator's level; write_power() applies the correction afterwards.
  auto open_power = [this, &dialogs] {
    KeypadRequest r;
    r.title = "Power (dBm)";
    r.quantity = KeypadQuantity::power;
    r.value = KeypadValue::clamped;
    r.minimum = MIN_POWER_DBM;
    r.maximum = MAX_POWER_DBM;
    r.decimals = 2;
    r.on_apply = [this](double v) { write_power(v); };
    r.update_variable_on_apply = false;
    dialogs.open_keypad(std::move(r));
  };
  auto open_power_step = [this, &dialogs] {
    KeypadRequest r;
    r.variable = &power_step;
    r.title = "Power step (dB)";
    r.quantity = KeypadQuantity::power_step;
    r.minimum = instrument::limits::POWER_STEP_DB.minimum;
    r.maximum = instrument::limits::POWER_STEP_DB.maximum;
    r.decimals = 2;
    dialogs.open_keypad(std::move(r));
  };
  auto open_correction = [this, &dialogs] {
    KeypadRequest r;
    r.title = "Power correction (dB)";
    r.quantity = KeypadQuantity::power_correction;
    r.minimum = instrument::limits::POWER_CORRECTION_DB.minimum;
    r.maximum = instrument::limits::POWER_CORRECTION_DB.maximum;
    r.decimals = 2;
    r.update_variable_on_apply = false;
    // The operator's level stays; the output moves by the change.
    r.on_apply = [this](double correction) {
      // Must be read before the correction is set. power_level() derives the level from the
      // confirmed output and the current correction, so a later read would already include the
      // change. write_power() comes last because it needs the new correction to work out what to
      // send.
      double level = power_level();
      power_correction.set(instrument::round_power_db(correction));
      write_power(level);
    };
    dialogs.open_keypad(std::move(r));
  };
  auto open_phase = [this, &dialogs] {
    KeypadRequest r;
    r.title = "Phase (degrees)";
    r.quantity = KeypadQuantity::phase;
    r.value = KeypadValue::degrees;
    r.minimum = instrument::limits::PHASE_DEGREES.minimum;
    r.maximum = instrument::limits::PHASE_DEGREES.maximum;
    r.decimals = 1;
    r.on_apply = [this](double v) { write_phase(v); };
    r.update_variable_on_apply = false;
    dialogs.open_keypad(std::move(r));
  };
  auto open_phase_step = [this, &dialogs] {
    KeypadRequest r;
    r.variable = &phase_step;
    r.title = "Phase step (degrees)";
    r.quantity = KeypadQuantity::phase_step;
    r.minimum = instrument::limits::PHASE_STEP_DEGREES.minimum;
    r.maximum = instrument::limits::PHASE_STEP_DEGREES.maximum;
    r.decimals = 0;
    dialogs.open_keypad(std::move(r));
  };

  std::vector<Column> columns = {
      {"Frequency", &frequency_value_button, "frequency_value_button", open_frequency, &frequency_minus_button,
       &frequency_plus_button,
       [this](int sign) { step_frequency(sign); },
       &frequency_step_button, open_frequency_step, &save_state_button, "Save State",
       [this] { save_device_state(); }},
      {"Power", &power_value_button, "power_value_button", open_power, &power_minus_button, &power_plus_button,
       [this](int sign) { step_power(sign); },
       &power_step_button, open_power_step, &correction_button, "Correction", open_correction},
      {"Phase", &phase_value_button, "phase_value_button", open_phase, &phase_minus_button, &phase_plus_button,
       [this](int sign) { step_phase(sign); }, &phase_step_button,
       open_phase_step, &phase_toggle, "Enable phase", [this] { toggle_phase(); }},
  };
  // Both arrays are indexed by column, so their order must match that of columns.
  const char* prefixes[] = {"frequency", "power", "phase"};
  const char* extra_names[] = {"save_state_button", "correction_button", "phase_toggle"};

  for (int c = 0; c < 3; ++c) {
    auto& col = columns[c];
    grid->setColumnStretch(c, 1);
    grid->addWidget(title_label(page, col.title), 0, c);
    auto* body = new QWidget(page);
    auto* rows = new QGridLayout(body);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(4);
    for (int r = 0; r < 4; ++r) rows->setRowStretch(r, 1);
    grid->addWidget(body, 1, c);

    *col.value = value_button(body, col.value_name, col.open);
    rows->addWidget(*col.value, 0, 0, 1, 2);

    // The click handlers below copy step out of the column, because columns is local to build()
    // and gone by the time a button is pressed.
    ButtonSpec pm;
    pm.font_size = 22;
    *col.minus = w.button(body, MINUS, [step = col.step] { step(-1); }, pm);
    *col.plus = w.button(body, "+", [step = col.step] { step(+1); }, pm);
    (*col.minus)->setObjectName(QString(prefixes[c]) + "_minus_button");
    (*col.plus)->setObjectName(QString(prefixes[c]) + "_plus_button");
    rows->addWidget(*col.minus, 1, 0);
    rows->addWidget(*col.plus, 1, 1);
    rows->setColumnStretch(0, 1);
    rows->setColumnStretch(1, 1);

    ButtonSpec small;
    *col.step_button = w.button(body, "Step", col.open_step, small);
    (*col.step_button)->setObjectName(QString(prefixes[c]) + "_step_button");
    rows->addWidget(*col.step_button, 2, 0, 1, 2);
    *col.extra = w.button(body, col.extra_text, col.extra_command, small);
    (*col.extra)->setObjectName(extra_names[c]);
    rows->addWidget(*col.extra, 3, 0, 1, 2);
    // Ignoring the size hints lets the equal row stretches above give the four rows the same
    // height, whatever their texts.
    for (auto* b : {*col.minus, *col.plus, *col.step_button, *col.extra}) {
      b->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    }
  }
  grid->setRowStretch(1, 1);
  // phase_toggle is left out on purpose: these buttons are disabled while phase mode is off, and
  // the toggle is what turns it on. The list can be filled only here, after the loop has created
  // the buttons.
  phase_controls = {phase_value_button, phase_minus_button, phase_plus_button, phase_step_button};
}


void CwPage::refresh() {
  auto& w = window_;
  if (!frequency_value_button) return;
  const auto& confirmed = w.confirmed();
  auto& feedback = w.feedback();
  frequency_value_button->setText(QString::fromStdString(format_frequency(confirmed.frequency_mhz.get())));
  // Shows the operator's level, not the raw output, so this text depends on the correction as well
  // as on the confirmed power.
  power_value_button->setText(QString::fromStdString(format_general(power_level()) + " dBm"));
  phase_value_button->setText(QString::fromStdString(format_general(confirmed.phase_degrees.get())) + DEGREE);
  frequency_step_button->setText(QString::fromStdString("Step  " + format_frequency(frequency_step.get())));
  power_step_button->setText(QString::fromStdString("Step  " + format_general(power_step.get()) + " dB"));
  phase_step_button->setText(QString::fromStdString("Step  " + format_general(phase_step.get())) + DEGREE);
  correction_button->setText(
      QString::fromStdString("Correction  " + format_general(power_correction.get()) + " dB"));
  bool phase_on = confirmed.phase_enabled.get();
  phase_toggle->setText(phase_on ? "Phase enabled" : "Enable phase");
  phase_toggle->set_background(phase_on ? ON_COLOR : CONTROL_BG);
  // While feedback marks the toggle as busy, its text colours are left alone; a refresh in that
  // time would otherwise overwrite them.
  if (!feedback.busy(phase_toggle)) {
    QString fg = phase_on ? "white" : TEXT_COLOR;
    phase_toggle->set_text_colors(fg, fg, DISABLED_TEXT_COLOR);
  }
  // Phase controls need phase mode and usable controls: after a lost link
  // they stay off like everything else.
  for (auto* b : phase_controls) {
    b->setEnabled(phase_on && controls_enabled_);
    // The button's own normal and active colours are passed back unchanged; only the disabled
    // colour is set.
    if (!feedback.busy(b)) b->set_text_colors(b->colors().fg, b->colors().active_fg, DISABLED_TEXT_COLOR);
  }
}

void CwPage::set_controls_enabled(bool enabled) {
  // Stored even before the buttons exist, so that the first refresh() after build() takes it into
  // account.
  controls_enabled_ = enabled;
  if (!phase_toggle) return;
  bool phase_on = window_.confirmed().phase_enabled.get();
  for (auto* b : phase_controls) b->setEnabled(phase_on && enabled);
}

void CwPage::frequency_limits_changed(const FrequencyLimits& limits) {
  // Raises a step that has become too fine: with a step of 0.001 MHz and a new minimum of 0.01, it
  // becomes 0.01. Setting it also reports the "cw" section.
  if (frequency_step.get() < limits.minimum_step_mhz) frequency_step.set(limits.minimum_step_mhz);
}

// Runs down each column in turn: value, minus, plus, step, then the extra button.
std::vector<QWidget*> CwPage::navigation_entries() const {
  return {frequency_value_button, frequency_minus_button, frequency_plus_button, frequency_step_button,
          save_state_button,      power_value_button,     power_minus_button,    power_plus_button,
          power_step_button,      correction_button,      phase_value_button,    phase_minus_button,
          phase_plus_button,      phase_step_button,      phase_toggle};
}

// Names the same fifteen buttons that navigation_entries() lists, here each with its label.
void CwPage::describe_navigation(NavigationBuilder& nav) const {
  const std::pair<const char*, QWidget*> controls[] = {
      {"Frequency input", frequency_value_button}, {"Power input", power_value_button},
      {"Phase input", phase_value_button},         {"Frequency minus", frequency_minus_button},
      {"Frequency plus", frequency_plus_button},   {"Power minus", power_minus_button},
      {"Power plus", power_plus_button},           {"Phase minus", phase_minus_button},
      {"Phase plus", phase_plus_button},           {"Frequency step", frequency_step_button},
      {"Power step", power_step_button},           {"Phase step", phase_step_button},
      {"Save State", save_state_button},           {"Correction", correction_button},
      {"Phase enable", phase_toggle},
  };
  for (const auto& [label, widget] : controls) nav.bind(label, widget);
}

void CwPage::step_frequency(int sign) {
  const auto& limits = window_.limits();
  double value = window_.confirmed().frequency_mhz.get() + sign * frequency_step.get();
  // Six decimals of a megahertz is one hertz, so the rounding removes binary residue from the sum
  // without losing a step. The count starts from the confirmed frequency, not from a request still
  // under way.
  write_frequency(round_half_even(limits.clamp(value), 6));
}

// The inverse view of write_power(): it takes the correction back out of the confirmed output. The
// display, the power steps and the correction keypad all use it, so they agree on one level.
double CwPage::power_level() const {
  return instrument::operator_power_dbm(window_.confirmed().power_dbm.get(), power_correction.get());
}

void CwPage::step_power(int sign) {
  double value = power_level() + sign * power_step.get();
  // Rounding keeps sums tidy: a level of 0.1 with a step of 0.2 gives 0.30000000000000004, which
  // becomes 0.3.
  write_power(round_half_even(std::clamp(value, MIN_POWER_DBM, MAX_POWER_DBM), 6));
}

void CwPage::step_phase(int sign) {
  double value = round_half_even(wrap_degrees(window_.confirmed().phase_degrees.get() + sign * phase_step.get()), 6);
  // Rounding comes after wrapping and can reach the full circle again: 359.9999997 rounds to 360.0
  // at six decimals, which is the same angle as 0.
  if (value >= 360.0) value = 0.0;
  write_phase(value);
}

// Shared path of the three settings. Callers compute the value first and capture only that number,
// so the task touches the unit but not the page. If write throws, the state is not read and no
// result is returned.
void CwPage::run_setting(const std::string& action, const std::string& done_status,
                         std::function<void(CwControl&)> write) {
  auto& w = window_;
  auto unit = w.unit();
  w.tasks().run(
      action,
      [unit, write = std::move(write)]() -> std::any {
        write(*unit);
        return last_confirmed_hardware_state(*unit);
      },
      [&w, done_status](const std::any& result) {
        w.set_status(done_status);
        // The cast requires the task to have returned exactly a DeviceState; any other type in the
        // std::any would throw here.
        w.apply_device_state(std::any_cast<const DeviceState&>(result));
      });
}

void CwPage::write_frequency(std::optional<double> mhz) {
  // Without a value the confirmed frequency is sent again. Clamping happens in MHz, before the
  // conversion to hertz: 1000.5 MHz goes out as 1000500000 Hz.
  double value = window_.limits().clamp(mhz.value_or(window_.confirmed().frequency_mhz.get()));
  // What the operator typed is a whole number of hertz, and that is sent.
  run_setting("set frequency", "Frequency updated",
              [hz = instrument::mhz_to_hz(value)](CwControl& unit) { unit.set_frequency_hz(hz); });
}

void CwPage::write_power(std::optional<double> dbm) {
  // The clamp applies to the operator's level, before the correction is worked in.
  double requested = std::clamp(dbm.value_or(power_level()), MIN_POWER_DBM, MAX_POWER_DBM);
  double sent = instrument::power_to_send_dbm(requested, power_correction.get());
  run_setting("set power", "Power updated", [sent](CwControl& unit) { unit.set_power_dbm(sent); });
}

void CwPage::write_phase(std::optional<double> degrees) {
  // Disabled buttons do not cover every route here: a keypad opened earlier can still be applied
  // after phase mode has gone off.
  if (!window_.confirmed().phase_enabled.get()) return;
  double value = wrap_degrees(degrees.value_or(window_.confirmed().phase_degrees.get()));
  run_setting("set phase", "Phase updated", [value](CwControl& unit) { unit.set_phase_degrees(value); });
}

// Has its own task instead of run_setting() because it may make two writes and marks a hardware
// fault when they fail.
void CwPage::toggle_phase() {
  auto& w = window_;
  bool requested = !w.confirmed().phase_enabled.get();
  // Taken before the task starts, so the phase on display at the click is the one written once the
  // mode is on.
  double captured_phase = w.confirmed().phase_degrees.get();
  auto unit = w.unit();
  w.tasks().run(
      "change phase mode",
      [unit, requested, captured_phase]() -> std::any {
        unit->set_phase_enabled(requested);
        // The mode must be on before the phase is sent. Switching off makes only the first write.
        if (requested) unit->set_phase_degrees(captured_phase);
        return last_confirmed_hardware_state(*unit);
      },
      [&w](const std::any& result) {
        w.set_status("Phase updated");
        w.apply_device_state(std::any_cast<const DeviceState&>(result));
      },
      [&w](std::exception_ptr error) { w.mark_hardware_fault(error, true, "change phase mode"); });
}

void CwPage::save_device_state() {
  auto& w = window_;
  auto unit = w.unit();
  // Returns an empty result, as there is no new state to apply; the readings stay as they are.
  w.tasks().run(
      "save device state",
      [unit]() -> std::any {
        unit->save_state();
        return {};
      },
      [&w](const std::any&) { w.set_status("State saved"); });
}

}  // namespace zyl::gui
