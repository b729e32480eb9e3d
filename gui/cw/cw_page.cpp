#include "gui/cw/cw_page.hpp"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "gui/shell/main_window.hpp"
#include "gui/shell/number_format.hpp"

namespace zyl::gui {

namespace {

const QString MINUS = QString::fromUtf8("\u2212");
const QString DEGREE = QString::fromUtf8("\u00b0");

QLabel* title_label(QWidget* parent, const QString& text) {
  auto* label = new QLabel(text, parent);
  label->setFont(helvetica(14, true));
  label->setAlignment(Qt::AlignCenter);
  return label;
}

}  // namespace

FlatButton* CwPage::value_button(QWidget* parent, const char* name, std::function<void()> command) {
  // Plain button: it only opens the keypad, whose keys are guarded.
  auto* b = new FlatButton("", parent);
  b->setObjectName(name);
  b->set_colors({"white", TEXT_COLOR, TEXT_COLOR, DISABLED_TEXT_COLOR});
  b->set_ring(3, "white");
  b->set_border(1, TEXT_COLOR);
  b->setFont(helvetica(18, true));
  b->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
  window_.apply_cursor(b);
  QObject::connect(b, &QPushButton::clicked, b, std::move(command));
  return b;
}

void CwPage::build(QFrame* page) {
  auto& w = window_;
  auto* grid = new QGridLayout(page);
  grid->setContentsMargins(3, 4, 3, 4);
  grid->setHorizontalSpacing(6);
  grid->setVerticalSpacing(2);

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

  auto open_frequency = [this, &w] {
    RFSignalGenerator::KeypadRequest r;
    r.variable = &w.frequency;
    r.title = "Frequency";
    r.minimum = w.minimum_frequency_mhz;
    r.maximum = w.maximum_frequency_mhz;
    r.decimals = 6;
    r.frequency_units = true;
    r.on_apply = [this](double v) { write_frequency(v); };
    r.update_variable_on_apply = false;
    w.open_keypad(std::move(r));
  };
  auto open_frequency_step = [&w] {
    RFSignalGenerator::KeypadRequest r;
    r.variable = &w.frequency_step;
    r.title = "Frequency step";
    r.minimum = w.minimum_frequency_step_mhz;
    r.maximum = w.maximum_frequency_step_mhz;
    r.decimals = 6;
    r.frequency_units = true;
    w.open_keypad(std::move(r));
  };
  auto open_power = [this, &w] {
    RFSignalGenerator::KeypadRequest r;
    r.variable = &w.power;
    r.title = "Power (dBm)";
    r.minimum = MIN_POWER_DBM;
    r.maximum = MAX_POWER_DBM;
    r.decimals = 2;
    r.on_apply = [this](double v) { write_power(v); };
    r.update_variable_on_apply = false;
    w.open_keypad(std::move(r));
  };
  auto open_power_step = [&w] {
    RFSignalGenerator::KeypadRequest r;
    r.variable = &w.power_step;
    r.title = "Power step (dB)";
    r.minimum = 0.25;
    r.maximum = 20.0;
    r.decimals = 2;
    w.open_keypad(std::move(r));
  };
  auto open_correction = [this, &w] {
    RFSignalGenerator::KeypadRequest r;
    r.variable = &w.power_correction;
    r.title = "Power correction (dB)";
    r.minimum = -20.0;
    r.maximum = 20.0;
    r.decimals = 2;
    r.on_apply = [this](double) { write_power(); };
    w.open_keypad(std::move(r));
  };
  auto open_phase = [this, &w] {
    RFSignalGenerator::KeypadRequest r;
    r.variable = &w.phase;
    r.title = "Phase (degrees)";
    r.minimum = 0.0;
    r.maximum = 359.0;
    r.decimals = 1;
    r.on_apply = [this](double v) { write_phase(v); };
    r.update_variable_on_apply = false;
    w.open_keypad(std::move(r));
  };
  auto open_phase_step = [&w] {
    RFSignalGenerator::KeypadRequest r;
    r.variable = &w.phase_step;
    r.title = "Phase step (degrees)";
    r.minimum = 1.0;
    r.maximum = 180.0;
    r.decimals = 0;
    w.open_keypad(std::move(r));
  };

  std::vector<Column> columns = {
      {"Frequency", &frequency_value_button, "frequency_value_button", open_frequency, &frequency_minus_button,
       &frequency_plus_button,
       [this, &w](int sign) {
         adjust(w.frequency, sign * w.frequency_step.get(), w.minimum_frequency_mhz, w.maximum_frequency_mhz);
       },
       &frequency_step_button, open_frequency_step, &save_state_button, "Save State",
       [this] { save_device_state(); }},
      {"Power", &power_value_button, "power_value_button", open_power, &power_minus_button, &power_plus_button,
       [this, &w](int sign) { adjust(w.power, sign * w.power_step.get(), MIN_POWER_DBM, MAX_POWER_DBM); },
       &power_step_button, open_power_step, &correction_button, "Correction", open_correction},
      {"Phase", &phase_value_button, "phase_value_button", open_phase, &phase_minus_button, &phase_plus_button,
       [this, &w](int sign) { adjust(w.phase, sign * w.phase_step.get(), 0.0, 359.0); }, &phase_step_button,
       open_phase_step, &phase_toggle, "Enable phase", [this] { toggle_phase(); }},
  };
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
    for (auto* b : {*col.minus, *col.plus, *col.step_button, *col.extra}) {
      b->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    }
  }
  grid->setRowStretch(1, 1);
  phase_controls = {phase_value_button, phase_minus_button, phase_plus_button, phase_step_button};
}

QWidget* CwPage::build_output_bar(QWidget* parent) {
  auto* bar = new QFrame(parent);
  bar->setObjectName("output_bar");
  bar->setFixedHeight(OUTPUT_BAR_HEIGHT);
  bar->setAutoFillBackground(true);
  QPalette pal = bar->palette();
  pal.setColor(QPalette::Window, QColor(BAR_BG));
  pal.setColor(QPalette::WindowText, QColor(TEXT_COLOR));
  bar->setPalette(pal);
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(12, 0, 0, 0);
  row->setSpacing(0);

  auto* summary = new QGridLayout();
  temp_label = new QLabel("Temp: -- C", bar);
  temp_label->setObjectName("temp_label");
  temp_label->setFont(helvetica(13, true));
  temp_label->setMinimumWidth(260);
  temp_label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  summary->addWidget(temp_label, 0, 0);
  lan_ip_label = new QLabel("", bar);
  lan_ip_label->setObjectName("lan_ip_label");
  lan_ip_label->setFont(helvetica(13, true));
  lan_ip_label->setMinimumWidth(230);
  lan_ip_label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  summary->addWidget(lan_ip_label, 0, 1);
  window_.lan_ip_text.observe([this](const std::string& text) { lan_ip_label->setText(QString::fromStdString(text)); });

  sweep_progress_frame = new QFrame(bar);
  sweep_progress_frame->setObjectName("sweep_progress_frame");
  sweep_progress_frame->setFixedHeight(18);
  sweep_progress_frame->setStyleSheet(QString("QFrame#sweep_progress_frame { background: white; border: 1px solid %1; }")
                                          .arg(BORDER_COLOR));
  sweep_progress_fill = new QFrame(sweep_progress_frame);
  sweep_progress_fill->setObjectName("sweep_progress_fill");
  sweep_progress_fill->setStyleSheet(QString("background: %1; border: none;").arg(ON_COLOR));
  sweep_progress_fill->setGeometry(1, 1, 0, 16);
  summary->addWidget(sweep_progress_frame, 0, 2);
  summary->setColumnStretch(2, 1);
  // Hidden until a sweep shows its progress.
  sweep_progress_frame->hide();
  row->addLayout(summary, 1);

  ButtonSpec spec;
  spec.bg = OFF_COLOR;
  spec.fg = "white";
  spec.font_size = 17;
  rf_button = window_.button(bar, "RF OFF", [this] { toggle_rf(); }, spec);
  rf_button->setObjectName("rf_button");
  rf_button->set_ring(3, APP_BG);
  QFontMetrics metrics(rf_button->font());
  rf_button->setFixedWidth(metrics.horizontalAdvance('0') * 7 + 2 * 14 + 6);
  rf_button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
  row->addWidget(rf_button);
  output_bar_ = bar;
  return bar;
}

void CwPage::refresh() {
  auto& w = window_;
  if (!frequency_value_button) return;
  frequency_display.set(format_frequency(w.frequency.get()));
  power_display.set(format_general(w.power.get()) + " dBm");
  phase_display.set(format_general(w.phase.get()) + "\u00b0");
  frequency_value_button->setText(QString::fromStdString(frequency_display.get()));
  power_value_button->setText(QString::fromStdString(power_display.get()));
  phase_value_button->setText(QString::fromStdString(phase_display.get()));
  frequency_step_button->setText(QString::fromStdString("Step  " + format_frequency(w.frequency_step.get())));
  power_step_button->setText(QString::fromStdString("Step  " + format_general(w.power_step.get()) + " dB"));
  phase_step_button->setText(QString::fromStdString("Step  " + format_general(w.phase_step.get())) + DEGREE);
  correction_button->setText(
      QString::fromStdString("Correction  " + format_general(w.power_correction.get()) + " dB"));
  bool phase_on = w.phase_enabled.get();
  phase_toggle->setText(phase_on ? "Phase enabled" : "Enable phase");
  phase_toggle->set_background(phase_on ? ON_COLOR : CONTROL_BG);
  if (!w.is_feedback_busy(phase_toggle)) {
    QString fg = phase_on ? "white" : TEXT_COLOR;
    phase_toggle->set_text_colors(fg, fg, DISABLED_TEXT_COLOR);
  }
  for (auto* b : phase_controls) {
    b->setEnabled(phase_on);
    if (!w.is_feedback_busy(b)) b->set_text_colors(b->colors().fg, b->colors().active_fg, DISABLED_TEXT_COLOR);
  }
  temp_label->setText(QString::fromStdString("Temp: " + w.internal_temp.get() + " C"));
  rf_button->setText(w.rf_enabled ? "RF ON" : "RF OFF");
  rf_button->set_background(w.rf_enabled ? ON_COLOR : OFF_COLOR);
}

void CwPage::adjust(Observable<double>& variable, double amount, double minimum, double maximum) {
  auto& w = window_;
  double value = variable.get() + amount;
  if (&variable == &w.phase) {
    value = round_half_even(wrap_degrees(value), 6);
    if (value >= 360.0) value = 0.0;
  } else {
    value = round_half_even(std::clamp(value, minimum, maximum), 6);
  }
  if (&variable == &w.frequency) {
    write_frequency(value);
  } else if (&variable == &w.power) {
    write_power(value);
  } else if (&variable == &w.phase) {
    write_phase(value);
  } else {
    variable.set(value);
    w.refresh();
  }
}

void CwPage::write_frequency(std::optional<double> mhz) {
  auto& w = window_;
  double value = w.clamp_frequency_mhz(mhz.value_or(w.frequency.get()));
  auto hw = w.hardware();
  w.run_hardware_task(
      "set frequency",
      [hw, hz = value * 1e6]() -> std::any {
        hw->set_frequency_hz(hz);
        return RFSignalGenerator::last_confirmed_hardware_state(*hw);
      },
      [&w](const std::any& result) {
        w.connection_status.set("Frequency updated");
        w.apply_device_state(std::any_cast<const DeviceState&>(result));
      });
}

void CwPage::write_power(std::optional<double> dbm) {
  auto& w = window_;
  double requested = std::clamp(dbm.value_or(w.power.get()), MIN_POWER_DBM, MAX_POWER_DBM);
  double sent = std::clamp(requested + w.power_correction.get(), MIN_POWER_DBM, MAX_POWER_DBM);
  auto hw = w.hardware();
  w.run_hardware_task(
      "set power",
      [hw, sent]() -> std::any {
        hw->set_power_dbm(sent);
        return RFSignalGenerator::last_confirmed_hardware_state(*hw);
      },
      [&w](const std::any& result) {
        w.connection_status.set("Power updated");
        w.apply_device_state(std::any_cast<const DeviceState&>(result));
      });
}

void CwPage::write_phase(std::optional<double> degrees) {
  auto& w = window_;
  if (!w.phase_enabled.get()) return;
  double value = wrap_degrees(degrees.value_or(w.phase.get()));
  auto hw = w.hardware();
  w.run_hardware_task(
      "set phase",
      [hw, value]() -> std::any {
        hw->set_phase_degrees(value);
        return RFSignalGenerator::last_confirmed_hardware_state(*hw);
      },
      [&w](const std::any& result) {
        w.connection_status.set("Phase updated");
        w.apply_device_state(std::any_cast<const DeviceState&>(result));
      });
}

void CwPage::toggle_phase() {
  auto& w = window_;
  bool requested = !w.phase_enabled.get();
  double captured_phase = w.phase.get();
  auto hw = w.hardware();
  w.run_hardware_task(
      "change phase mode",
      [hw, requested, captured_phase]() -> std::any {
        hw->set_phase_enabled(requested);
        if (requested) hw->set_phase_degrees(captured_phase);
        return RFSignalGenerator::last_confirmed_hardware_state(*hw);
      },
      [&w](const std::any& result) {
        w.connection_status.set("Phase updated");
        w.apply_device_state(std::any_cast<const DeviceState&>(result));
      },
      [&w](std::exception_ptr error) { w.mark_hardware_fault(error, true, "change phase mode"); });
}

void CwPage::toggle_rf() {
  auto& w = window_;
  bool turn_on = !w.rf_enabled;
  auto hw = w.hardware();
  w.run_hardware_task(
      "change RF output",
      [hw, turn_on]() -> std::any {
        if (turn_on) {
          hw->set_rf_enabled(true);
        } else {
          // A configured or running sweep is ended by stop_sweep, which also
          // turns RF off on the unit.
          DeviceState now = hw->synchronize_core_state();
          if (now.sweep_state != SweepState::OFF) {
            hw->stop_sweep();
          } else {
            hw->set_rf_enabled(false);
          }
        }
        return RFSignalGenerator::last_confirmed_hardware_state(*hw);
      },
      [&w](const std::any& result) {
        const auto& state = std::any_cast<const DeviceState&>(result);
        w.apply_device_state(state);
        w.connection_status.set(state.rf_state == RFState::ON ? "RF ON" : "RF OFF");
      });
}

void CwPage::save_device_state() {
  auto& w = window_;
  auto hw = w.hardware();
  w.run_hardware_task(
      "save device state",
      [hw]() -> std::any {
        hw->save_state();
        return {};
      },
      [&w](const std::any&) { w.connection_status.set("State saved"); });
}

}  // namespace zyl::gui
