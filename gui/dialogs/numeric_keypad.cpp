/*
 * Takes a number from touch keys, front-panel keys or the computer keyboard, checks it against the
 * request and hands it to the caller. The inputs edit one entry field, mostly through type_key,
 * and end in apply or close_pad. nav_ keeps the highlight and calls back into draw_highlight,
 * activate and move_cursor. Frequencies are converted to MHz before any limit is applied. apply
 * leaves the keypad open when it refuses the entry; otherwise it sets the variable, closes the
 * keypad and then runs on_apply. closed_ stops late timers and repeated closes.
 */
#include "gui/dialogs/numeric_keypad.hpp"

#include <QCloseEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "gui/dialogs/grid_highlight.hpp"
#include "gui/dialogs/message_dialog.hpp"
#include "gui/shell/number_format.hpp"
#include "gui/shell/plain_label.hpp"
#include "gui/shell/window_context.hpp"

namespace zyl::gui {

namespace {

const QString BACKSPACE = QString::fromUtf8("\u232b");
const QString MINUS = QString::fromUtf8("\u2212");

// Chooses the face of the bottom right key. Power and phase entries name their unit there;
// frequency keypads fall to "Apply" because their units have a row of their own.
QString apply_label_for(KeypadQuantity quantity) {
  switch (quantity) {
    case KeypadQuantity::power: return "dBm";
    case KeypadQuantity::power_step:
    case KeypadQuantity::power_correction: return "dB";
    case KeypadQuantity::phase_step: return "deg";
    default: return "Apply";
  }
}

// Gives the factor that turns a typed number into MHz: 250 with "kHz" is 250 * 0.001 = 0.25. Any
// text other than the three tested counts as GHz.
double unit_factor(const QString& unit) {
  if (unit == "Hz") return 1e-06;
  if (unit == "kHz") return 0.001;
  if (unit == "MHz") return 1.0;
  return 1000.0;
}

// Picks the unit from the size of the bound, ignoring its sign: 0.0005 is shown as 500 Hz, 0.25 as
// 250 kHz and 2000 as 2 GHz. Zero falls in the Hz branch.
std::string format_frequency_bound(double mhz) {
  double magnitude = std::fabs(mhz);
  if (magnitude < 0.001) return format_general(mhz * 1000000.0) + " Hz";
  if (magnitude < 1.0) return format_general(mhz * 1000.0) + " kHz";
  if (magnitude >= 1000.0) return format_general(mhz / 1000.0) + " GHz";
  return format_general(mhz) + " MHz";
}

}  // namespace

std::string format_keypad_range(double minimum, double maximum, bool frequency_units) {
  if (!frequency_units) return format_general(minimum) + " to " + format_general(maximum);
  return format_frequency_bound(minimum) + " to " + format_frequency_bound(maximum);
}

NumericKeypad::NumericKeypad(Dialogs& dialogs, KeypadRequest request)
    : QDialog(dialogs.window().top_level(), Qt::Dialog),
      dialogs_(dialogs),
      window_(dialogs.window()),
      request_(std::move(request)) {
  auto& window = window_;
  setup_modal_dialog(*this, window, "numeric_keypad", request_.title, QSize(500, 440), QPoint(150, 20));
  apply_label_ = apply_label_for(request_.quantity);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(8, 6, 8, 8);
  layout->setSpacing(6);

  auto* title = new PlainLabel(request_.title, this);
  title->setObjectName("keypad_title");
  title->setFont(helvetica(11, true));
  layout->addWidget(title);

  entry_ = new QLineEdit("0", this);
  entry_->setObjectName("keypad_entry");
  entry_->setAlignment(Qt::AlignRight);
  entry_->setFont(helvetica(24, true));
  entry_->setCursorPosition(1);
  window.apply_cursor(entry_);
  entry_->installEventFilter(this);
  layout->addWidget(entry_);

  // Makes a key with the settings common to the whole pad. The ring starts in the key's own
  // background colour, so it does not show until a highlight is drawn.
  auto guarded = [this](const QString& text, std::function<void()> command, const QString& bg,
                        const QString& fg, int size) {
    ButtonSpec spec;
    spec.bg = bg;
    spec.fg = fg;
    spec.font_size = size;
    auto* b = window_.button(this, text, std::move(command), spec);
    b->set_ring(1, bg);
    b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    // Touching a key ends front-panel navigation, so the highlight does not linger on another key.
    connect(b, &QPushButton::pressed, this, [this] { end_nav_later(); });
    return b;
  };

  std::vector<GridCell> cells;
  if (request_.frequency_units) {
    auto* units = new QWidget(this);
    units->setFixedHeight(44);
    auto* row = new QHBoxLayout(units);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(4);
    // cells, nav_buttons_ and nav_labels_ must grow together and in the same order, since an index
    // from nav_ is used in all of them. Here the size of cells doubles as the column, 0 to 3.
    for (QString u : {"Hz", "kHz", "MHz", "GHz"}) {
      auto* b = guarded(u, [this, u] { select_unit(u); }, CONTROL_BG, TEXT_COLOR, 11);
      b->setParent(units);
      b->setObjectName("unit_" + u);
      row->addWidget(b);
      unit_buttons_.push_back(b);
      cells.push_back({0, static_cast<int>(cells.size())});
      nav_buttons_.push_back(b);
      nav_labels_.push_back(u);
    }
    layout->addWidget(units);
  }

  auto* keys = new QWidget(this);
  auto* grid = new QGridLayout(keys);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setSpacing(4);
  const QString layout_keys[4][4] = {{"7", "8", "9", BACKSPACE},
                                     {"4", "5", "6", "C"},
                                     {"1", "2", "3", MINUS},
                                     {"0", ".", "Cancel", apply_label_}};
  // The unit row takes navigation row 0 when present, so "7" is at row 1 on a frequency keypad and
  // at row 0 on others. The grid layout itself still counts from 0.
  int first_key_row = request_.frequency_units ? 1 : 0;
  for (int r = 0; r < 4; ++r) {
    grid->setRowStretch(r, 1);
    for (int c = 0; c < 4; ++c) {
      QString label = layout_keys[r][c];
      FlatButton* b = nullptr;
      if (r == 3 && c == 3) {
        b = guarded(label, [this] { apply(); }, ON_COLOR, "white", 14);
        b->setObjectName("keypad_apply");
      } else if (r == 3 && c == 2) {
        b = guarded(label, [this] { close_pad(); }, CANCEL_BUTTON_BG, "white", 14);
        b->setObjectName("keypad_cancel");
      } else {
        b = guarded(label, [this, label] { type_key(label); }, APP_BG, TEXT_COLOR, 14);
      }
      b->setParent(keys);
      grid->addWidget(b, r, c);
      grid->setColumnStretch(c, 1);
      cells.push_back({first_key_row + r, c});
      nav_buttons_.push_back(b);
      nav_labels_.push_back(label);
    }
  }
  nav_.set_cells(std::move(cells));
  layout->addWidget(keys, 1);
  draw_units();
  draw_highlight();
  installEventFilter(this);
  // A key press goes to the widget that has the focus, which may be a button, so each button needs
  // the filter as well as the dialog and the entry field.
  for (auto* b : nav_buttons_) b->installEventFilter(this);
}

void NumericKeypad::set_text(const QString& text) {
  entry_->setText(text);
  entry_->setCursorPosition(static_cast<int>(text.size()));
}

// Works on copies of the text and cursor and writes both back at the end, because setText moves
// the cursor. With "12" and the cursor at 1, "5" gives "152" and cursor 2.
void NumericKeypad::type_key(const QString& key) {
  QString t = entry_->text();
  int i = entry_->cursorPosition();
  if (key == "C") {
    t.clear();
    i = 0;
  } else if (key == BACKSPACE) {
    if (i > 0) {
      t.remove(i - 1, 1);
      --i;
    }
  } else if (key == MINUS) {
    // The sign key toggles a leading minus and shifts the cursor with the text: "-5" with cursor 2
    // becomes "5" with cursor 1. Removing a lone minus leaves "0", while on an empty or zero entry
    // the key starts a negative number.
    if (t.startsWith('-')) {
      t = t.mid(1);
      if (t.isEmpty()) t = "0";
      i = std::max(i - 1, 0);
    } else if (t.isEmpty() || t == "0") {
      t = "-";
      i = 1;
    } else {
      t = "-" + t;
      i = std::min(i + 1, static_cast<int>(t.size()));
    }
  } else if (key == ".") {
    // A second decimal point is ignored and the cursor stays put.
    if (t.contains('.')) return;
    if (t.isEmpty()) {
      t = "0.";
      i = 2;
    } else {
      t.insert(i, '.');
      ++i;
    }
  } else if (t == "0") {
    // A lone zero is a placeholder, so the first key replaces it: "0" then "5" gives "5", not
    // "05". The next branch does the same behind a minus.
    t = key;
    i = 1;
  } else if (t == "-0") {
    t = "-" + key;
    i = 2;
  } else {
    t.insert(i, key);
    i += static_cast<int>(key.size());
  }
  entry_->setText(t);
  entry_->setCursorPosition(std::min(i, static_cast<int>(t.size())));
}

void NumericKeypad::draw_units() {
  for (auto* b : unit_buttons_) {
    QString bg = b->text() == unit_ ? BORDER_COLOR : CONTROL_BG;
    b->set_background(bg);
  }
  draw_highlight();
}

void NumericKeypad::select_unit(const QString& unit) {
  unit_ = unit;
  draw_units();
  QString trimmed = entry_->text().trimmed();
  static const QStringList not_yet = {"", "-", "0", "-0", "0.", "-0."};
  if (!not_yet.contains(trimmed)) {
    // Applying waits for the event loop, so the button's own click handling ends before the keypad
    // closes. The keypad may have closed in the meantime, hence the check.
    QTimer::singleShot(0, this, [this] {
      if (!closed_) apply();
    });
  }
}

// Used by the front-panel and computer keyboard unit keys. Unlike select_unit it applies at once,
// even when the entry is "0".
void NumericKeypad::apply_with_unit(const QString& unit) {
  if (!request_.frequency_units) return;
  unit_ = unit;
  draw_units();
  apply();
}

void NumericKeypad::apply() {
  if (closed_) return;
  auto parsed = parse_real(entry_->text().toStdString());
  // Text that is no number, such as a lone "-", brings up a message and leaves the keypad open
  // with the entry unchanged.
  if (!parsed) {
    dialogs_.show_message("Invalid value", "Enter a valid number.");
    return;
  }
  double value = *parsed;
  if (request_.frequency_units) value *= unit_factor(unit_);
  // A frequency is kept within the unit's range; a step is checked instead.
  bool frequency_value = request_.frequency_units && request_.quantity != KeypadQuantity::frequency_step;
  // With a maximum of 2000 MHz, an entry of 3 GHz becomes 3000 and is silently brought down to
  // 2000. A frequency step gets this treatment only when the request asks for clamping.
  if (frequency_value || request_.value == KeypadValue::clamped) {
    value = std::clamp(value, request_.minimum, request_.maximum);
  } else if (request_.value == KeypadValue::degrees) {
    value = wrap_degrees(value);
  } else {
    // The small tolerance accepts values that miss a bound through floating-point error, and the
    // clamp below then puts them exactly on it. With a maximum of 20, a value 5e-13 above it is
    // accepted as 20.
    if (value < request_.minimum - 1e-12 || value > request_.maximum + 1e-12) {
      dialogs_.show_message(
          "Out of range",
          QString::fromStdString("Enter a value from " +
                                 format_keypad_range(request_.minimum, request_.maximum, request_.frequency_units) +
                                 "."));
      return;
    }
    value = std::clamp(value, request_.minimum, request_.maximum);
  }
  // close_pad marks this object for deletion, so the steps after it use a copy of the request and
  // a reference to the window rather than members.
  auto request = request_;
  auto& window = window_;
  if (request.update_variable_on_apply && request.variable) {
    // Only the variable is rounded; on_apply gets the full value. With two decimals, 1.2345 is
    // stored as 1.23 but passed on as 1.2345.
    request.variable->set(round_half_even(value, request.decimals));
  }
  close_pad();
  if (request.update_variable_on_apply) window.refresh();
  if (request.on_apply) request.on_apply(value);
}

// Closes without applying anything, which is all that Cancel, Esc and the window's close need. The
// object lives on until the event loop deletes it, so other methods test closed_.
void NumericKeypad::close_pad() {
  if (closed_) return;
  closed_ = true;
  dialogs_.forget_keypad(this);
  hide();
  deleteLater();
}

void NumericKeypad::closeEvent(QCloseEvent* event) {
  close_pad();
  event->accept();
}

void NumericKeypad::reject() { close_pad(); }

// --- navigation -----------------------------------------------------------------

void NumericKeypad::end_nav_later() {
  // Runs after the current mouse event has been dealt with. The keypad may be closed by then but
  // not yet deleted.
  QTimer::singleShot(0, this, [this] {
    if (!closed_) nav_.end();
  });
}

void NumericKeypad::draw_highlight() {
  if (closed_) return;
  draw_button_rings(nav_buttons_, nav_.highlighted());
  bool entry_ring = nav_.entry_highlighted();
  draw_entry_ring(entry_, entry_ring);
  // Moves the focus along with the ring, so that the text cursor is in the field that the knob is
  // working on.
  if (entry_ring) entry_->setFocus();
}

QString NumericKeypad::highlighted_label() const {
  auto highlighted = nav_.highlighted();
  return highlighted ? nav_labels_[static_cast<std::size_t>(*highlighted)] : QString();
}

// Finds a key by its label and returns null when this keypad has none, as for "Hz" without
// frequency units.
FlatButton* NumericKeypad::key_button(const QString& label) const {
  for (size_t i = 0; i < nav_labels_.size(); ++i) {
    if (nav_labels_[i] == label) return nav_buttons_[i];
  }
  return nullptr;
}

// An empty index stands for the entry field, where a push applies the number. Unit keys are told
// apart by pointer and the Apply key by object name, because its label varies with the quantity.
void NumericKeypad::activate(std::optional<int> button) {
  if (!button) {
    apply();
    return;
  }
  auto* b = nav_buttons_[static_cast<std::size_t>(*button)];
  QString label = nav_labels_[static_cast<std::size_t>(*button)];
  if (std::find(unit_buttons_.begin(), unit_buttons_.end(), b) != unit_buttons_.end()) {
    select_unit(label);
  } else if (b->objectName() == "keypad_apply") {
    apply();
  } else if (b->objectName() == "keypad_cancel") {
    close_pad();
  } else {
    type_key(label);
  }
}

// Keeps the cursor between 0 and the text length, whatever the size of the step.
void NumericKeypad::move_cursor(int delta) {
  int i = entry_->cursorPosition() + delta;
  entry_->setCursorPosition(std::clamp(i, 0, static_cast<int>(entry_->text().size())));
}

bool NumericKeypad::handle_physical_key(PanelKey key) {
  if (closed_) return false;
  // Navigation has the first say, so the meanings below hold only for keys it declines.
  if (nav_.handle_key(key)) return true;
  if (auto digit = digit_of(key)) {
    type_key(QString::number(*digit));
    return true;
  }
  switch (key) {
    case PanelKey::point: type_key("."); break;
    case PanelKey::plus_minus: type_key(MINUS); break;
    case PanelKey::back: type_key(BACKSPACE); break;
    case PanelKey::esc: close_pad(); break;
    case PanelKey::enter: apply(); break;
    case PanelKey::g_n:
    case PanelKey::m_u:
    case PanelKey::k_m:
      // Without frequency units these keys mean nothing here, so they are reported as not
      // consumed.
      if (!request_.frequency_units) return false;
      apply_with_unit(key == PanelKey::g_n ? "GHz" : key == PanelKey::m_u ? "MHz" : "kHz");
      break;
    // Means Hz on a frequency keypad and a plain apply for power and power step. Other quantities,
    // power correction included, leave the key unconsumed.
    case PanelKey::x1:
      if (request_.frequency_units) {
        apply_with_unit("Hz");
      } else if (request_.quantity == KeypadQuantity::power || request_.quantity == KeypadQuantity::power_step) {
        apply();
      } else {
        return false;
      }
      break;
    default: return false;
  }
  return true;
}

// --- computer keyboard --------------------------------------------------------------

bool NumericKeypad::eventFilter(QObject* watched, QEvent* event) {
  // The press is not consumed, so the field still places its cursor where it was touched.
  if (event->type() == QEvent::MouseButtonPress && watched == entry_) end_nav_later();
  if (event->type() != QEvent::KeyPress) return QDialog::eventFilter(watched, event);
  if (!takes_typed_keys(window_.options().role)) return true;  // no keyboard on the touch screen
  handle_keyboard(static_cast<QKeyEvent*>(event));
  return true;  // every key is swallowed, whether it acts or not
}

// The entry field does not receive these key presses, so deleting and cursor movement are done
// here. Up and Down jump to the start and end of the text.
bool NumericKeypad::handle_keyboard(QKeyEvent* event) {
  QString t = entry_->text();
  int i = entry_->cursorPosition();
  QString ch = event->text();
  switch (event->key()) {
    case Qt::Key_Backspace: type_key(BACKSPACE); return true;
    case Qt::Key_Delete:
      if (i < t.size()) {
        t.remove(i, 1);
        entry_->setText(t);
        entry_->setCursorPosition(i);
      }
      return true;
    case Qt::Key_Left: entry_->setCursorPosition(std::max(i - 1, 0)); return true;
    case Qt::Key_Right: entry_->setCursorPosition(std::min(i + 1, static_cast<int>(t.size()))); return true;
    case Qt::Key_Up: entry_->setCursorPosition(0); return true;
    case Qt::Key_Down: entry_->setCursorPosition(static_cast<int>(t.size())); return true;
    case Qt::Key_Escape: close_pad(); return true;
    case Qt::Key_Return:
    case Qt::Key_Enter: apply(); return true;
    default: break;
  }
  // Keys that produce no single character, such as a lone modifier, stop here.
  if (ch.size() != 1) return true;
  QChar c = ch[0];
  if (c.isDigit()) {
    type_key(ch);
  } else if (c == '.') {
    type_key(".");
  } else if (c == 'e' || c == 'E') {
    // Allows one exponent mark, stored in lower case whichever case was typed.
    if (!t.contains('e', Qt::CaseInsensitive)) type_key("e");
  } else if (c == '-') {
    // Unlike the keypad's sign key, the minus goes in at the cursor, so an exponent can be
    // negative: "2e" becomes "2e-". A lone zero is replaced.
    if (t == "0") {
      entry_->setText("-");
      entry_->setCursorPosition(1);
    } else {
      t.insert(i, '-');
      entry_->setText(t);
      entry_->setCursorPosition(i + 1);
    }
  } else if (request_.frequency_units) {
    // The first letter of a unit, in either case, selects it and applies at once, so "5" then "k"
    // enters 5 kHz.
    QChar lower = c.toLower();
    if (lower == 'h') apply_with_unit("Hz");
    else if (lower == 'k') apply_with_unit("kHz");
    else if (lower == 'm') apply_with_unit("MHz");
    else if (lower == 'g') apply_with_unit("GHz");
  }
  return true;
}

}  // namespace zyl::gui
