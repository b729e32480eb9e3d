/*
 * Edits a short text such as a file name on an on-screen keyboard and writes it to the caller's
 * observable when accepted. Touch keys, front-panel keys, the highlight and most computer keys are
 * turned into key values for type_key, which changes the entry field or closes the keyboard.
 * accept_text stores the text before closing, while close_keyboard alone discards it; both queue
 * on_close. keys_, buttons_ and the navigation cells share one order, so one index serves them
 * all.
 */
#include "gui/dialogs/text_keyboard.hpp"

#include <QCloseEvent>
#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "gui/dialogs/dialogs.hpp"
#include "gui/dialogs/grid_highlight.hpp"
#include "gui/shell/plain_label.hpp"
#include "gui/shell/window_context.hpp"

namespace zyl::gui {

bool allowed_filename_char(const QString& text) {
  if (text.size() != 1) return false;
  QChar c = text[0];
  if (c.unicode() < 32) return false;
  static const QString forbidden = "<>:\"/\\|?*";
  return !forbidden.contains(c);
}

QString filename_chars_only(const QString& text) {
  QString result;
  for (QChar c : text) {
    if (allowed_filename_char(QString(c))) result.append(c);
  }
  return result;
}

namespace {

// value is both the name that type_key acts on and the first face of the button; span is the width
// in grid columns.
struct KeySpec {
  const char* value;
  int span;
};

// Each row fills the 12 grid columns; in the last one the spans are 2 + 1 + 5 + 2 + 2 = 12.
const std::vector<std::vector<KeySpec>> KEY_ROWS = {
    {{"1", 1}, {"2", 1}, {"3", 1}, {"4", 1}, {"5", 1}, {"6", 1}, {"7", 1}, {"8", 1}, {"9", 1}, {"0", 1}, {"-", 1}, {".", 1}},
    {{"Q", 1}, {"W", 1}, {"E", 1}, {"R", 1}, {"T", 1}, {"Y", 1}, {"U", 1}, {"I", 1}, {"O", 1}, {"P", 1}, {"(", 1}, {")", 1}},
    {{"A", 1}, {"S", 1}, {"D", 1}, {"F", 1}, {"G", 1}, {"H", 1}, {"J", 1}, {"K", 1}, {"L", 1}, {"_", 1}, {"&", 1}, {"Shift", 1}},
    {{"Z", 1}, {"X", 1}, {"C", 1}, {"V", 1}, {"B", 1}, {"N", 1}, {"M", 1}, {"@", 1}, {"#", 1}, {"+", 1}, {"'", 1}, {"Back", 1}},
    {{"Cancel", 2}, {"Left", 1}, {"Space", 5}, {"Clear", 2}, {"OK", 2}},
};

bool is_letter_key(const QString& value) { return value.size() == 1 && value[0].isLetter(); }

}  // namespace

TextKeyboard::TextKeyboard(Dialogs& dialogs, const QString& title, Observable<std::string>& text,
                           std::function<void()> on_close, bool front_panel_opened)
    : QDialog(dialogs.window().top_level(), Qt::Dialog),
      dialogs_(dialogs),
      window_(dialogs.window()),
      target_(text),
      on_close_(std::move(on_close)) {
  auto& window = window_;
  setup_modal_dialog(*this, window, "text_keyboard", title, QSize(760, 430), QPoint(20, 25));

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(8, 6, 8, 8);
  layout->setSpacing(6);
  auto* heading = new PlainLabel(title, this);
  heading->setObjectName("keyboard_title");
  heading->setFont(helvetica(14, true));
  layout->addWidget(heading);

  entry_ = new QLineEdit(QString::fromStdString(text.get()), this);
  entry_->setObjectName("keyboard_entry");
  entry_->setFont(helvetica(22, true));
  entry_->setCursorPosition(static_cast<int>(entry_->text().size()));
  window.apply_cursor(entry_);
  entry_->installEventFilter(this);
  // Pasted text (keyboard shortcut or context menu) bypasses the keys: drop
  // what may not stand in a file name, keeping the cursor where it was.
  QObject::connect(entry_, &QLineEdit::textEdited, this, [this](const QString& edited) {
    // textEdited reports edits by the user but not setText, so writing the filtered text below
    // does not start this handler again.
    QString clean = filename_chars_only(edited);
    if (clean == edited) return;
    int cursor = entry_->cursorPosition();
    // Counts the characters dropped before the cursor. Pasting "a:b" into an empty field leaves
    // the cursor at 3; one character goes, so the text is "ab" and the cursor 2.
    int removed_before = cursor - static_cast<int>(filename_chars_only(edited.left(cursor)).size());
    entry_->setText(clean);
    entry_->setCursorPosition(cursor - removed_before);
  });
  layout->addWidget(entry_);

  auto* keys = new QWidget(this);
  auto* grid = new QGridLayout(keys);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setSpacing(2);
  for (int c = 0; c < 12; ++c) grid->setColumnStretch(c, 1);
  for (int r = 0; r < static_cast<int>(KEY_ROWS.size()); ++r) {
    grid->setRowStretch(r, 1);
    int width = 0;
    for (const auto& k : KEY_ROWS[r]) width += k.span;
    // Centres a row narrower than the grid: a width of 10 would start at column 1. Full rows start
    // at 0.
    int column = (12 - width) / 2;
    for (const auto& k : KEY_ROWS[r]) {
      QString value = k.value;
      QString bg = APP_BG, fg = TEXT_COLOR;
      if (value == "OK") {
        bg = ON_COLOR;
        fg = "white";
      } else if (value == "Cancel") {
        bg = CANCEL_BUTTON_BG;
        fg = "white";
      }
      ButtonSpec spec;
      spec.bg = bg;
      spec.fg = fg;
      spec.font_size = 12;
      spec.allow_during_active_sweep = true;
      auto* b = window_.button(keys, value, [this, value] { type_key(value); }, spec);
      b->setObjectName("key_" + value);
      b->set_ring(1, bg);
      // Ignoring the size hint sideways lets the equal column stretch set the widths, so a long
      // face such as "Cancel" does not widen its column.
      b->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Expanding);
      b->installEventFilter(this);
      connect(b, &QPushButton::pressed, this, [this] { end_nav_later(); });
      grid->addWidget(b, r, column, 1, k.span);
      keys_.push_back({value, r, column, k.span, b});
      buttons_.push_back(b);
      column += k.span;
    }
  }
  std::vector<GridCell> cells;
  // Space covers columns 3 to 7 and so counts as column 5 when moving up or down.
  for (const auto& key : keys_) cells.push_back({key.row, key.centre()});
  nav_.set_cells(std::move(cells));
  layout->addWidget(keys, 1);
  // The buttons were made with their raw values, so the symbols and lower-case letters appear only
  // after this call.
  relabel();
  installEventFilter(this);
  entry_->setFocus();
  entry_->deselect();
  draw_highlight();
  // Index 0 is the "1" key. A keyboard opened from the front panel starts with a key highlighted,
  // ready for the knob.
  if (front_panel_opened) nav_.start_at(0);
}

// Changes only the faces. The values stay the same, so Shift does not affect how a key is looked
// up or handled.
void TextKeyboard::relabel() {
  for (auto& key : keys_) {
    QString face = key.value;
    if (key.value == "Back") face = QString::fromUtf8("\u232b");
    else if (key.value == "Left") face = QString::fromUtf8("\u2190");
    else if (key.value == "Shift") face = QString::fromUtf8("\u21e7");
    else if (key.value == "&") face = "&&";  // a lone "&" marks a shortcut
    else if (is_letter_key(key.value)) face = shift_ ? key.value.toUpper() : key.value.toLower();
    key.button->setText(face);
  }
}

// Inserts at the cursor and then restores the position, which setText would leave at the end. It
// does no filtering; callers pass text that is already allowed.
void TextKeyboard::insert_text(const QString& value) {
  QString t = entry_->text();
  int i = entry_->cursorPosition();
  t.insert(i, value);
  entry_->setText(t);
  entry_->setCursorPosition(i + static_cast<int>(value.size()));
}

// Handles named keys first and takes anything else as a character. "Right" and "Del" have no touch
// key; they come from cursor movement and the computer keyboard.
void TextKeyboard::type_key(const QString& value) {
  if (closed_) return;
  QString t = entry_->text();
  int i = entry_->cursorPosition();
  if (value == "Shift") {
    // Shift stays on until it is pressed again, not just for one letter.
    shift_ = !shift_;
    relabel();
  } else if (value == "Cancel") {
    close_keyboard();
  } else if (value == "OK") {
    accept_text();
  } else if (value == "Left") {
    entry_->setCursorPosition(std::max(i - 1, 0));
  } else if (value == "Right") {
    entry_->setCursorPosition(std::min(i + 1, static_cast<int>(t.size())));
  } else if (value == "Clear") {
    entry_->setText("");
    entry_->setCursorPosition(0);
  } else if (value == "Back") {
    if (i > 0) {
      t.remove(i - 1, 1);
      entry_->setText(t);
      entry_->setCursorPosition(i - 1);
    }
  } else if (value == "Del") {
    if (i < t.size()) {
      t.remove(i, 1);
      entry_->setText(t);
      entry_->setCursorPosition(i);
    }
  } else if (value == "Space") {
    insert_text(" ");
  } else {
    QString ch = value;
    // The on-screen Shift decides the case for letters from the computer keyboard too: a typed "A"
    // goes in as "a" while it is off.
    if (is_letter_key(ch)) ch = shift_ ? ch.toUpper() : ch.toLower();
    // A character that may not stand in a file name is dropped without a message.
    if (!allowed_filename_char(ch)) return;
    insert_text(ch);
  }
}

void TextKeyboard::accept_text() {
  if (closed_) return;
  // Stored before closing, so on_close finds the new text in place. An empty entry is written as
  // it is.
  target_.set(entry_->text().toStdString());
  close_keyboard();
}

void TextKeyboard::close_keyboard() {
  if (closed_) return;
  closed_ = true;
  dialogs_.forget_text_keyboard(this);
  hide();
  deleteLater();
  // The timer belongs to the top-level window, so the callback still runs if this keyboard has
  // been deleted by then.
  if (on_close_) QTimer::singleShot(0, window_.top_level(), std::move(on_close_));
}

void TextKeyboard::closeEvent(QCloseEvent* event) {
  close_keyboard();
  event->accept();
}

void TextKeyboard::reject() { close_keyboard(); }

// --- navigation ------------------------------------------------------------------

void TextKeyboard::end_nav_later() {
  // Lets the current press finish first; by then the keyboard may have closed.
  QTimer::singleShot(0, this, [this] {
    if (!closed_) nav_.end();
  });
}

void TextKeyboard::draw_highlight() {
  if (closed_) return;
  draw_button_rings(buttons_, nav_.highlighted());
  draw_entry_ring(entry_, nav_.entry_highlighted());
}

QString TextKeyboard::highlighted_key() const {
  auto highlighted = nav_.highlighted();
  return highlighted ? keys_[static_cast<std::size_t>(*highlighted)].value : QString();
}

// Searches by value, not by face, so "Back" finds the key that shows an arrow symbol. Returns null
// for values without a key, such as "Right".
FlatButton* TextKeyboard::key_button(const QString& value) const {
  for (const auto& key : keys_) {
    if (key.value == value) return key.button;
  }
  return nullptr;
}

void TextKeyboard::activate(std::optional<int> button) {
  // Knob Push on the entry field accepts.
  if (button) {
    type_key(keys_[static_cast<std::size_t>(*button)].value);
  } else {
    accept_text();
  }
}

// Only the sign of delta counts: a step of 3 still moves one position. type_key stops the cursor
// at both ends.
void TextKeyboard::move_cursor(int delta) { type_key(delta > 0 ? "Right" : "Left"); }

bool TextKeyboard::handle_physical_key(PanelKey key) {
  if (closed_) return false;
  // Editing keys are handled before navigation, so digits and Back change the text even while a
  // key is highlighted.
  switch (key) {
    case PanelKey::point: type_key("."); break;
    case PanelKey::plus_minus: type_key("-"); break;
    case PanelKey::enter: accept_text(); break;
    case PanelKey::back: type_key("Back"); break;
    case PanelKey::esc: close_keyboard(); break;
    // These are consumed even when a highlighted key keeps them from typing. The letter follows
    // Shift, so g_n gives "g" until Shift is on.
    case PanelKey::g_n:
    case PanelKey::m_u:
    case PanelKey::k_m:
      // Letters only while the entry field itself is highlighted.
      if (!nav_.highlighted()) type_key(key == PanelKey::g_n ? "G" : key == PanelKey::m_u ? "M" : "K");
      break;
    default:
      if (auto digit = digit_of(key)) {
        type_key(QString::number(*digit));
        break;
      }
      // Knob, arrows and Knob Push move or press the highlight.
      return nav_.handle_key(key);
  }
  return true;
}

// --- computer keyboard ----------------------------------------------------------------

bool TextKeyboard::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::MouseButtonPress && watched == entry_) end_nav_later();
  if (event->type() != QEvent::KeyPress) return QDialog::eventFilter(watched, event);
  // When the window's role takes no typed keys, the press is swallowed here and does not reach the
  // entry field.
  if (!takes_typed_keys(window_.options().role)) return true;
  // A false result lets the watched widget handle the key itself, which is how paste reaches the
  // entry field.
  return handle_keyboard(static_cast<QKeyEvent*>(event));
}

bool TextKeyboard::handle_keyboard(QKeyEvent* event) {
  // Shortcuts (paste, select all, ...) are the entry field's own; what they
  // bring in is filtered as it arrives.
  if (event->modifiers() & (Qt::ControlModifier | Qt::MetaModifier | Qt::AltModifier)) return false;
  // Keys with a meaning of their own come before the text test below, because Return and Escape
  // may carry text as well.
  switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter: accept_text(); return true;
    case Qt::Key_Escape: close_keyboard(); return true;
    case Qt::Key_Backspace: type_key("Back"); return true;
    case Qt::Key_Delete: type_key("Del"); return true;
    case Qt::Key_Left: type_key("Left"); return true;
    case Qt::Key_Right: type_key("Right"); return true;
    case Qt::Key_Space: insert_text(" "); return true;
    default: break;
  }
  QString ch = event->text();
  // A printable character counts as handled even if type_key refuses it, so "?" does not reach the
  // entry field by another way.
  if (ch.size() == 1 && ch[0].isPrint()) {
    type_key(ch);
    return true;
  }
  // Other keys keep the entry field's ordinary handling.
  return false;
}

}  // namespace zyl::gui
