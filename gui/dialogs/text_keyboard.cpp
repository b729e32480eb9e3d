#include "gui/dialogs/text_keyboard.hpp"

#include <QCloseEvent>
#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdlib>

#include "gui/dialogs/dialogs.hpp"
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

struct KeySpec {
  const char* value;
  int span;
};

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
    QString clean = filename_chars_only(edited);
    if (clean == edited) return;
    int cursor = entry_->cursorPosition();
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
      b->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Expanding);
      b->installEventFilter(this);
      connect(b, &QPushButton::pressed, this, [this] { end_nav_later(); });
      grid->addWidget(b, r, column, 1, k.span);
      keys_.push_back({value, r, column, k.span, b});
      column += k.span;
    }
  }
  layout->addWidget(keys, 1);
  relabel();
  installEventFilter(this);
  entry_->setFocus();
  entry_->deselect();
  draw_highlight();
  if (front_panel_opened) start_nav_at(0);
}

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

void TextKeyboard::insert_text(const QString& value) {
  QString t = entry_->text();
  int i = entry_->cursorPosition();
  t.insert(i, value);
  entry_->setText(t);
  entry_->setCursorPosition(i + static_cast<int>(value.size()));
}

void TextKeyboard::type_key(const QString& value) {
  if (closed_) return;
  QString t = entry_->text();
  int i = entry_->cursorPosition();
  if (value == "Shift") {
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
    if (is_letter_key(ch)) ch = shift_ ? ch.toUpper() : ch.toLower();
    if (!allowed_filename_char(ch)) return;
    insert_text(ch);
  }
}

void TextKeyboard::accept_text() {
  if (closed_) return;
  target_.set(entry_->text().toStdString());
  close_keyboard();
}

void TextKeyboard::close_keyboard() {
  if (closed_) return;
  closed_ = true;
  dialogs_.forget_text_keyboard(this);
  hide();
  deleteLater();
  if (on_close_) QTimer::singleShot(0, window_.top_level(), std::move(on_close_));
}

void TextKeyboard::closeEvent(QCloseEvent* event) {
  close_keyboard();
  event->accept();
}

void TextKeyboard::reject() { close_keyboard(); }

// --- navigation ------------------------------------------------------------------

void TextKeyboard::end_nav_later() {
  QTimer::singleShot(0, this, [this] {
    if (closed_) return;
    nav_active_ = false;
    highlight_.reset();
    draw_highlight();
  });
}

void TextKeyboard::draw_highlight() {
  for (size_t i = 0; i < keys_.size(); ++i) {
    auto* b = keys_[i].button;
    if (highlight_ && *highlight_ == static_cast<int>(i)) {
      b->set_ring(3, "black");
    } else {
      b->set_ring(1, b->colors().bg);
    }
  }
  bool entry_ring = nav_active_ && !highlight_;
  entry_->setStyleSheet(QString("QLineEdit { background: white; color: %1; border: %2px solid %3; }")
                            .arg(TEXT_COLOR)
                            .arg(entry_ring ? 3 : 1)
                            .arg(entry_ring ? "black" : BORDER_COLOR));
}

QString TextKeyboard::highlighted_key() const { return highlight_ ? keys_[*highlight_].value : QString(); }

FlatButton* TextKeyboard::key_button(const QString& value) const {
  for (const auto& key : keys_) {
    if (key.value == value) return key.button;
  }
  return nullptr;
}

void TextKeyboard::start_nav_at(int position) {
  nav_active_ = true;
  highlight_ = std::clamp(position, 0, static_cast<int>(keys_.size()) - 1);
  draw_highlight();
}

void TextKeyboard::move_nav(int delta) {
  nav_active_ = true;
  int count = static_cast<int>(keys_.size());
  if (!highlight_) {
    highlight_ = delta > 0 ? 0 : count - 1;
  } else {
    int next = *highlight_ + delta;
    if (next < 0 || next >= count) highlight_.reset();
    else highlight_ = next;
  }
  draw_highlight();
}

void TextKeyboard::move_nav_grid(const std::string& direction) {
  nav_active_ = true;
  if (!highlight_) {
    highlight_ = (direction == "Right" || direction == "Down") ? 0 : static_cast<int>(keys_.size()) - 1;
    draw_highlight();
    return;
  }
  const Key& current = keys_[*highlight_];
  if (direction == "Right" || direction == "Left") {
    // Past the row's end the move continues in creation order.
    move_nav(direction == "Right" ? 1 : -1);
    return;
  }
  int last_row = keys_.back().row;
  int row = current.row + (direction == "Down" ? 1 : -1);
  if (row < 0) {
    highlight_.reset();
  } else if (row > last_row) {
    highlight_ = static_cast<int>(keys_.size()) - 1;
  } else {
    std::optional<int> best;
    int best_distance = 0;
    for (size_t i = 0; i < keys_.size(); ++i) {
      if (keys_[i].row != row) continue;
      int distance = std::abs(keys_[i].centre() - current.centre());
      if (!best || distance < best_distance) {
        best = static_cast<int>(i);
        best_distance = distance;
      }
    }
    highlight_ = best;
  }
  draw_highlight();
}

void TextKeyboard::activate_nav() {
  if (highlight_) type_key(keys_[*highlight_].value);
  if (!closed_) draw_highlight();
}

bool TextKeyboard::handle_physical_key(const std::string& key) {
  if (closed_) return false;
  if (key.size() == 1 && key[0] >= '0' && key[0] <= '9') {
    type_key(QString::fromStdString(key));
  } else if (key == ".") {
    type_key(".");
  } else if (key == "+/-") {
    type_key("-");
  } else if (key == "Knob CW" || key == "Knob CCW") {
    move_nav(key == "Knob CW" ? 1 : -1);
  } else if (key == "Right" || key == "Left") {
    if (!nav_active_) {
      start_nav_at(0);
    } else if (!highlight_) {
      type_key(key == "Right" ? "Right" : "Left");
    } else {
      move_nav_grid(key);
    }
  } else if (key == "Down" || key == "Up") {
    if (!nav_active_) start_nav_at(0);
    else move_nav_grid(key);
  } else if (key == "Enter") {
    accept_text();
  } else if (key == "Knob Push") {
    if (!nav_active_) start_nav_at(0);
    else if (!highlight_) accept_text();
    else activate_nav();
  } else if (key == "Back") {
    type_key("Back");
  } else if (key == "Esc") {
    close_keyboard();
  } else if (key == "G/n" || key == "M/u" || key == "k/m") {
    // Letters only while the entry field itself is highlighted.
    if (!highlight_) type_key(key == "G/n" ? "G" : key == "M/u" ? "M" : "K");
  } else {
    return false;
  }
  return true;
}

// --- computer keyboard ----------------------------------------------------------------

bool TextKeyboard::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::MouseButtonPress && watched == entry_) end_nav_later();
  if (event->type() != QEvent::KeyPress) return QDialog::eventFilter(watched, event);
  if (!takes_typed_keys(window_.options().role)) return true;
  return handle_keyboard(static_cast<QKeyEvent*>(event));
}

bool TextKeyboard::handle_keyboard(QKeyEvent* event) {
  // Shortcuts (paste, select all, ...) are the entry field's own; what they
  // bring in is filtered as it arrives.
  if (event->modifiers() & (Qt::ControlModifier | Qt::MetaModifier | Qt::AltModifier)) return false;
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
  if (ch.size() == 1 && ch[0].isPrint()) {
    type_key(ch);
    return true;
  }
  // Other keys keep the entry field's ordinary handling.
  return false;
}

}  // namespace zyl::gui
