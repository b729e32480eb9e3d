/*
 * Three modal dialogs of the sweep page run here on one shared frame: editing a list frequency,
 * saving the sweep as CSV and loading or deleting saved files. Panel keys enter through
 * handle_physical_key(), which closes on Esc or Back and passes the rest to navigate(); that moves
 * the highlight or runs the action stored with an item. Buttons lead to the same methods, so touch
 * and panel behave alike. The dialogs hold only choices such as a row, a name or a selected file,
 * while the sweep itself is read and changed through SweepArea. Closing goes through
 * close_dialog(), which gives up the key handler before after_close() returns the page's focus.
 */
#include "gui/sweep/sweep_dialogs.hpp"
#include "gui/shell/gui_log.hpp"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QTimer>
#include <QVBoxLayout>
#include <filesystem>

#include "gui/dialogs/dialogs.hpp"
#include "gui/dialogs/text_keyboard.hpp"
#include "gui/shell/event_loop.hpp"
#include "gui/shell/number_format.hpp"
#include "gui/shell/plain_label.hpp"
#include "gui/shell/window_context.hpp"
#include "gui/sweep/sweep_area.hpp"
#include "instrument/sweep_file.hpp"

namespace zyl::gui {

// --- common frame -------------------------------------------------------------

SweepDialog::SweepDialog(SweepArea& area, WindowContext& window, const QString& name, const QString& title,
                         QSize size, QPoint position, bool from_panel)
    : QDialog(window.top_level()), area_(area), window_(window), from_panel_(from_panel) {
  setup_modal_dialog(*this, window, name, title, size, position);
  // Deletion is left to close_dialog(), which uses deleteLater(); Qt deleting on close as well
  // would give the dialog two owners of its end.
  setAttribute(Qt::WA_DeleteOnClose, false);
  // The handler callbacks are stored outside the dialog, so they hold a QPointer that turns null
  // when the dialog is destroyed. A key arriving then is reported as not consumed.
  QPointer<SweepDialog> self(this);
  handler_ = window.dialogs().push_key_handler(
      this, [self](PanelKey key) { return self ? self->handle_physical_key(key) : false; },
      [self] {
        // A closed dialog exists until its deferred deletion runs, so a live pointer alone doesn't
        // prove it may be raised again.
        if (self && !self->is_closed()) self->resume();
      });
}

// Replaces the items but keeps the highlight index. A caller that changes the number or order of
// items has to call highlight() afterwards to put the index on the intended one.
void SweepDialog::set_nav_items(std::vector<NavItem> items, bool enter_first_highlights) {
  nav_items_ = std::move(items);
  enter_first_highlights_ = enter_first_highlights;
}

void SweepDialog::highlight(int index) {
  if (nav_items_.empty() || closed_) return;
  int n = static_cast<int>(nav_items_.size());
  // The second modulo makes negative indexes wrap, since % keeps the sign in C++. With 3 items, -1
  // gives (-1 + 3) % 3 = 2, the last item, and 3 gives 0.
  highlight_ = ((index % n) + n) % n;
  // Virtual call: the load dialog draws its file rows in another way, while the index arithmetic
  // stays here.
  draw_highlight(*highlight_);
}

void SweepDialog::draw_highlight(int index) {
  QWidget* w = nav_items_[static_cast<std::size_t>(index)].widget;
  window_.panel_focus().frame(w);
  // The highlighted control also takes the keyboard focus.
  if (w) w->setFocus();
}

// The highlight is redrawn because whatever lay on top may have moved the panel's frame and the
// keyboard focus. With nothing highlighted yet, it stays that way.
void SweepDialog::resume() {
  raise();
  activateWindow();
  if (highlight_) draw_highlight(*highlight_);
}

// Returns true even for keys that navigate() ignores, so they don't reach the page underneath.
// Only a closed dialog lets them pass.
bool SweepDialog::handle_physical_key(PanelKey key) {
  if (closed_) return false;
  if (key == PanelKey::esc || key == PanelKey::back) {
    close_dialog();
  } else {
    navigate(key);
  }
  return true;
}

void SweepDialog::navigate(PanelKey key) {
  switch (key) {
    case PanelKey::up:
    case PanelKey::left:
    case PanelKey::knob_ccw:
      // Nothing highlighted counts as the first item.
      highlight(highlight_.value_or(0) - 1);
      break;
    // With nothing highlighted the first press of Down lands on the second item, as 0 + 1 = 1, and
    // the first press of Up on the last.
    case PanelKey::down:
    case PanelKey::right:
    case PanelKey::knob_cw: highlight(highlight_.value_or(0) + 1); break;
    case PanelKey::enter:
    case PanelKey::knob_push: {
      if (nav_items_.empty()) return;
      // Here the first Enter only shows where the highlight is, and a second one acts. Without the
      // flag, Enter runs the first item's action at once.
      if (!highlight_ && enter_first_highlights_) {
        highlight(0);
        return;
      }
      int index = highlight_.value_or(0);
      // The action is copied out of the vector before it is called, because it may replace
      // nav_items_ while it is running. An empty action does nothing.
      if (auto action = nav_items_[static_cast<std::size_t>(index)].action) action();
      break;
    }
    default: break;
  }
}

// The single way out for buttons, panel keys, reject() and window closing. Deletion is deferred,
// so a method of the dialog that called this can still return normally.
void SweepDialog::close_dialog() {
  if (closed_) return;
  // Set before anything else, so a second close request arriving during the steps below returns at
  // once and after_close() runs a single time.
  closed_ = true;
  // The handler goes before after_close(), so the page's focus is restored when this dialog no
  // longer takes the keys. The exchange leaves 0 behind, the value of no handler.
  window_.dialogs().remove_key_handler(std::exchange(handler_, 0));
  // The frame leaves the dialog's controls with it.
  QWidget* framed = window_.panel_focus().framed();
  // Only a frame inside this dialog is cleared; one already moved to a widget elsewhere stays
  // where it is.
  if (framed && isAncestorOf(framed)) window_.panel_focus().frame(nullptr);
  hide();
  after_close();
  deleteLater();
}

void SweepDialog::closeEvent(QCloseEvent* event) {
  close_dialog();
  event->accept();
}

// QDialog calls this for the keyboard's Esc. The base version would merely hide the dialog and
// leave its key handler registered.
void SweepDialog::reject() { close_dialog(); }

FlatButton* SweepDialog::dialog_button(QWidget* parent, const QString& text, const char* bg, int points,
                                       std::function<void()> command) {
  ButtonSpec spec{bg, "white", points, true, true, true};
  return window_.button(parent, text, std::move(command), spec);
}

QLabel* SweepDialog::heading(const QString& text) {
  auto* label = new PlainLabel(text, this);
  label->setFont(helvetica(16, true));
  label->setAlignment(Qt::AlignCenter);
  return label;
}

namespace {

QHBoxLayout* button_row(QVBoxLayout* column) {
  auto* row = new QHBoxLayout();
  row->setSpacing(8);
  column->addLayout(row);
  return row;
}

// The Ignored width policy drops the text's size hint, and with stretch 1 for each button the row
// is split evenly, however long the labels are.
void add_equal(QHBoxLayout* row, std::initializer_list<FlatButton*> buttons) {
  for (auto* b : buttons) {
    b->setMinimumHeight(56);
    b->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    row->addWidget(b, 1);
  }
}

}  // namespace

// --- list entry editor -----------------------------------------------------------

ListEntryEditor::ListEntryEditor(SweepArea& area, WindowContext& window, int index, bool from_panel)
    : SweepDialog(area, window, "list_entry_editor", "Edit list frequency", QSize(520, 250), QPoint(140, 90),
                  from_panel),
      index_(index),
      return_row_(index) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(16, 14, 16, 16);
  // Entries are counted from 1 on screen and from 0 in the code, so index 0 reads "Frequency 1".
  column->addWidget(heading(QString("Frequency %1").arg(index + 1)));
  // The index must be within the list, as it isn't checked here; open_sweep_frequency_editor()
  // does so before creating the editor.
  auto* value = new PlainLabel(QString::fromStdString(format_frequency(area.sweep_list_values()[index])), this);
  value->setObjectName("list_entry_value");
  value->setFont(helvetica(22, true));
  value->setAlignment(Qt::AlignCenter);
  column->addWidget(value, 1);
  auto* row = button_row(column);
  cancel_button = dialog_button(this, "Cancel", CANCEL_BUTTON_BG, 13, [this] { close_dialog(); });
  delete_button = dialog_button(this, "Delete", OFF_COLOR, 13, [this] { delete_entry(); });
  edit_button = dialog_button(this, "Edit", ON_COLOR, 13, [this] { edit(); });
  add_equal(row, {cancel_button, delete_button, edit_button});
  set_nav_items({{cancel_button, [this] { close_dialog(); }},
                 {delete_button, [this] { delete_entry(); }},
                 {edit_button, [this] { edit(); }}},
                false);
  if (from_panel) {
    // Runs once control is back in the event loop, after the caller has shown the dialog. A
    // highlight that a key has set by then is kept.
    QTimer::singleShot(0, this, [this] {
      if (!highlighted()) highlight(0);  // "Cancel"
    });
  }
}

void ListEntryEditor::after_close() {
  // Through the keypad the row is selected when the value is applied.
  if (!editing_) area_.select_list_row_if_active(return_row_);
}

// The editor closes before the keypad opens, so the two are not stacked. Index, area and window
// are taken into locals because the keypad's callback may run after the editor is destroyed.
void ListEntryEditor::edit() {
  int index = index_;
  SweepArea& area = area_;
  WindowContext& window = window_;
  // Must be set before close_dialog(), whose after_close() reads it to decide whether to select
  // the row.
  editing_ = true;
  close_dialog();
  KeypadRequest request;
  request.title = "Edit list frequency";
  request.quantity = KeypadQuantity::frequency;
  request.minimum = window.limits().minimum_mhz;
  request.maximum = window.limits().maximum_mhz;
  request.decimals = 6;
  request.frequency_units = true;
  request.update_variable_on_apply = false;
  // Captures no part of the dialog. The index is checked again in replace_sweep_frequency(), which
  // ignores it if the list has become too short.
  request.on_apply = [&area, index](double mhz) { area.replace_sweep_frequency(index, mhz); };
  window.dialogs().open_keypad(std::move(request));
}

void ListEntryEditor::delete_entry() {
  // The removal comes before closing because after_close() uses return_row_. With 3 entries,
  // deleting index 0 returns to row 0, now the former second entry; deleting index 2 leaves 2
  // entries and returns to row 2, "Add frequency". If nothing was removed, the original row is
  // kept.
  if (area_.remove_sweep_frequency(index_)) {
    // The following entry, or the "Add frequency" row.
    return_row_ = std::min(index_, static_cast<int>(area_.sweep_list_values().size()));
  }
  close_dialog();
}

// --- save dialog ----------------------------------------------------------------

SaveSweepDialog::SaveSweepDialog(SweepArea& area, WindowContext& window, bool from_panel)
    : SweepDialog(area, window, "save_sweep_dialog", "Save sweep", QSize(520, 250), QPoint(140, 80), from_panel) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(16, 14, 16, 16);
  column->setSpacing(8);
  column->addWidget(heading("Save sweep as CSV"));
  name_entry = new QLineEdit(this);
  name_entry->setObjectName("sweep_file_name");
  name_entry->setFont(helvetica(20, true));
  name_entry->setAlignment(Qt::AlignCenter);
  name_entry->setStyleSheet("QLineEdit { background: white; }");
  name_entry->installEventFilter(this);
  column->addWidget(name_entry);
  auto* folder = new PlainLabel(QString::fromStdString("Folder: " + area.saved_sweep_dir()), this);
  folder->setObjectName("sweep_folder_label");
  folder->setFont(helvetica(9));
  folder->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  column->addWidget(folder);
  auto* row = button_row(column);
  cancel_button = dialog_button(this, "Cancel", CANCEL_BUTTON_BG, 15, [this] { close_dialog(); });
  save_button = dialog_button(this, "Save", ON_COLOR, 15, [this] { save(); });
  add_equal(row, {cancel_button, save_button});
  set_nav_items({{name_entry, [this] { edit_name(); }},
                 {cancel_button, [this] { close_dialog(); }},
                 {save_button, [this] { save(); }}},
                true);
  // Name and field are linked both ways. This can't loop, because QLineEdit emits textEdited for
  // the user's edits but not for setText().
  name_.observe([this](const std::string& text) { name_entry->setText(QString::fromStdString(text)); });
  QObject::connect(name_entry, &QLineEdit::textEdited, this, [this](const QString& text) {
    name_.set(text.toStdString());
  });
  // The name is typed on the text keyboard as soon as the dialog is up.
  QTimer::singleShot(0, this, [this] {
    if (!is_closed()) edit_name();
  });
}

// Reached from the opening timer, a press on the field and the first nav item. Timers may fire
// after the dialog has closed, hence the check.
void SaveSweepDialog::edit_name() {
  if (is_closed()) return;
  QPointer<SaveSweepDialog> self(this);
  window_.dialogs().open_text_keyboard(
      "Sweep file name", name_,
      [self] {
        // The dialog has its keys and focus back (resume()); the front
        // panel's highlight returns to the name.
        if (self && !self->is_closed() && self->opened_from_panel()) self->highlight(0);
      },
      opened_from_panel());
}

void SaveSweepDialog::after_close() { window_.panel_focus().restore_after_modal("Save list", opened_from_panel()); }

// The press is swallowed so the field doesn't handle it itself, and the keyboard opens from the
// event loop rather than in the middle of the mouse event.
bool SaveSweepDialog::eventFilter(QObject* watched, QEvent* event) {
  if (watched == name_entry && event->type() == QEvent::MouseButtonPress) {
    QTimer::singleShot(0, this, [this] { edit_name(); });
    return true;
  }
  return QDialog::eventFilter(watched, event);
}

// Return and Enter save directly and don't reach QDialog, which would use them to press a default
// button.
void SaveSweepDialog::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    save();
    return;
  }
  QDialog::keyPressEvent(event);
}

void SaveSweepDialog::save() {
  if (is_closed()) return;
  std::string file_name;
  try {
    // The name is checked inside the try, so a rejected name and a failed write end in the same
    // message. The dialog stays open and the name can be corrected.
    file_name = instrument::safe_csv_name(name_.get());
    area_.write_sweep_csv((std::filesystem::path(area_.saved_sweep_dir()) / file_name).string());
  } catch (const std::exception& error) {
    QPointer<SaveSweepDialog> self(this);
    window_.dialogs().show_message("Unable to save sweep", QString::fromStdString(error.what()), [self] {
      if (self && !self->is_closed()) self->highlight(2);  // "Save"
    });
    return;
  }
  // Taken before closing, so the steps after it don't go through members of a dialog that is
  // waiting to be deleted.
  SweepArea& area = area_;
  WindowContext& window = window_;
  close_dialog();
  window.set_status("Saved " + file_name);
  // Saving also loads the sweep into the unit's memory.
  area.send_to_ram();
}

// --- load dialog ------------------------------------------------------------------

LoadSweepDialog::LoadSweepDialog(SweepArea& area, WindowContext& window, bool from_panel)
    : SweepDialog(area, window, "load_sweep_dialog", "Load sweep", QSize(620, 380), QPoint(90, 45), from_panel) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(16, 14, 16, 16);
  column->setSpacing(8);
  column->addWidget(heading("Saved sweeps"));
  file_list = new QListWidget(this);
  file_list->setObjectName("saved_sweep_list");
  file_list->setFont(helvetica(15, true));
  file_list->setSelectionMode(QAbstractItemView::SingleSelection);
  // Keeps the keyboard from moving the list's own current row apart from the dialog's highlight.
  file_list->setFocusPolicy(Qt::NoFocus);
  // The list's own selection shows nothing: the selected file's row is
  // painted, and the front panel lays its highlight over the row.
  file_list->setStyleSheet(QString("QListWidget { background: white; color: %1; }"
                                   "QListWidget::item:selected { background: transparent; color: %1; }")
                               .arg(TEXT_COLOR));
  window.apply_cursor(file_list);
  column->addWidget(file_list, 1);
  try {
    // The order of files_ is also the order of the rows, and the code below relies on row i
    // showing files_[i].
    files_ = instrument::list_sweep_files(area.saved_sweep_dir());
  } catch (const std::exception&) {
    // An unreadable folder shows no files.
    log_failure("Listing the saved sweeps in " + area.saved_sweep_dir());
  }
  for (const auto& name : files_) file_list->addItem(QString::fromStdString(name));
  // A press only selects a file; loading or deleting it takes a button.
  QObject::connect(file_list, &QListWidget::itemPressed, this, [this](QListWidgetItem* item) {
    if (item) select_file(item->text().toStdString());
  });
  auto* row = button_row(column);
  cancel_button = dialog_button(this, "Cancel", CANCEL_BUTTON_BG, 13, [this] { close_dialog(); });
  delete_button = dialog_button(this, "Delete", OFF_COLOR, 13, [this] { delete_selected(); });
  load_button = dialog_button(this, "Load", ON_COLOR, 13, [this] { load(); });
  add_equal(row, {cancel_button, delete_button, load_button});
  rebuild_nav();
  if (from_panel && !files_.empty()) {
    QTimer::singleShot(0, this, [this] {
      if (!highlighted()) highlight(0);
    });
  }
}

// Must run again whenever files_ changes, since the buttons' indexes follow the number of files.
// With 4 files the rows are 0 to 3, Cancel 4, Delete 5 and Load 6.
void LoadSweepDialog::rebuild_nav() {
  std::vector<NavItem> items;
  for (const auto& name : files_) {
    // A file row: the first press selects the file, the next loads it.
    items.push_back({file_list, [this, name] {
                       if (selected_ == name) {
                         load();
                       } else {
                         select_file(name);
                       }
                     }});
  }
  items.push_back({cancel_button, [this] { close_dialog(); }});
  items.push_back({delete_button, [this] { delete_selected(); }});
  items.push_back({load_button, [this] { load(); }});
  set_nav_items(std::move(items), false);
}

void LoadSweepDialog::navigate(PanelKey key) {
  const int files = file_count();
  const int at = position();
  const bool on_button = at >= files;
  switch (key) {
    case PanelKey::knob_cw: highlight(at + 1); break;
    case PanelKey::knob_ccw: highlight(at - 1); break;
    case PanelKey::down:
      // The rows, then one stop for the button row, then round to the first row.
      highlight(on_button ? 0 : at + 1);
      break;
    case PanelKey::up:
      if (on_button) {
        // Any of the three buttons leads up to the last file. Without files the highlight stays on
        // the current button.
        highlight(files > 0 ? files - 1 : at);
      } else {
        // Up from the first row goes to index `files`, which is Cancel.
        highlight(at == 0 ? files : at - 1);
      }
      break;
    case PanelKey::left:
    case PanelKey::right:
      if (on_button) {
        // Left adds 2, the same as -1 modulo 3 but without a negative number. From Cancel, (0 + 2)
        // % 3 = 2 reaches Load; Right from Load, (2 + 1) % 3 = 0, comes back to Cancel.
        int button = ((at - files) % 3 + (key == PanelKey::right ? 1 : 2)) % 3;
        highlight(files + button);
      }
      break;
    case PanelKey::enter:
    case PanelKey::knob_push: {
      // Acting on a row shows where the action went.
      if (!highlighted()) highlight(at);
      if (auto action = nav_items()[static_cast<std::size_t>(at)].action) action();
      break;
    }
    default: break;
  }
}

// Exactly one of two marks is shown: the panel's frame on a button, or the overlay on a file row.
// Each branch takes away the other mark first.
void LoadSweepDialog::draw_highlight(int index) {
  if (index >= file_count()) {
    row_highlight_.hide();
    window_.panel_focus().frame(nav_items()[static_cast<std::size_t>(index)].widget);
    return;
  }
  window_.panel_focus().frame(nullptr);
  auto* item = file_list->item(index);
  file_list->setCurrentItem(item);
  item->setSelected(true);
  file_list->scrollToItem(item);
  if (!show_row_highlight(index)) {
    // Not laid out yet: drawn again once idle.
    QPointer<LoadSweepDialog> self(this);
    // By the time this runs the dialog may be closed or the highlight moved, so the row is drawn
    // only if it is still the highlighted one.
    QTimer::singleShot(0, this, [self, index] {
      if (self && !self->is_closed() && self->highlighted() == index) self->show_row_highlight(index);
    });
  }
}

// Uses the same colours as paint_rows(), so a selected file looks selected under the highlight
// too. Returns false for an index outside the files or when the overlay couldn't be placed.
bool LoadSweepDialog::show_row_highlight(int index) {
  if (index < 0 || index >= file_count()) return false;
  const bool selected = selected_ && *selected_ == files_[static_cast<std::size_t>(index)];
  return row_highlight_.show_on(file_list, index, QColor(selected ? LIST_SELECTION_BG : "white"),
                                QColor(selected ? "white" : TEXT_COLOR));
}

void LoadSweepDialog::after_close() {
  row_highlight_.hide();
  window_.panel_focus().restore_after_modal("Load list", opened_from_panel());
}

void LoadSweepDialog::paint_rows() {
  for (int i = 0; i < file_list->count(); ++i) {
    auto* item = file_list->item(i);
    bool selected = selected_ && item->text().toStdString() == *selected_;
    item->setBackground(QColor(selected ? LIST_SELECTION_BG : "white"));
    item->setForeground(QColor(selected ? "white" : TEXT_COLOR));
  }
  // The row highlight shows the selection too.
  if (highlighted() && *highlighted() < file_count()) draw_highlight(*highlighted());
}

void LoadSweepDialog::select_file(const std::string& name) {
  // An unknown name leaves the previous selection in place.
  if (std::find(files_.begin(), files_.end(), name) == files_.end()) return;
  selected_ = name;
  paint_rows();
}

// On failure the dialog and its selection stay as they were. On success the sweep is already in
// the page when the dialog closes, and the refresh comes last.
void LoadSweepDialog::load() {
  if (!selected_ || is_closed()) return;
  std::string name = *selected_;
  try {
    area_.read_sweep_csv((std::filesystem::path(area_.saved_sweep_dir()) / name).string());
  } catch (const std::exception& error) {
    // When the message closes the dialog has the keys and its highlight again.
    window_.dialogs().show_message("Unable to load sweep", QString::fromStdString(error.what()));
    return;
  }
  WindowContext& window = window_;
  close_dialog();
  window.set_status("Loaded " + name);
  window.refresh();
}

void LoadSweepDialog::delete_selected() {
  if (is_closed()) return;
  if (!selected_) {
    window_.dialogs().show_message("Load sweep", "Select a saved sweep first.");
    return;
  }
  // A copy, because selected_ is reset below and the name is still needed for the status text.
  std::string name = *selected_;
  try {
    // The file goes first: if this throws, the list and the selection still match the folder.
    instrument::delete_sweep_file(std::filesystem::path(area_.saved_sweep_dir()) / name);
  } catch (const std::exception& error) {
    window_.dialogs().show_message("Unable to delete sweep", QString::fromStdString(error.what()));
    return;
  }
  auto it = std::find(files_.begin(), files_.end(), name);
  if (it != files_.end()) {
    // takeItem() hands the item over to the caller, so it has to be deleted here. The position is
    // computed before the erase, while rows and files_ still correspond.
    delete file_list->takeItem(static_cast<int>(it - files_.begin()));
    files_.erase(it);
  }
  selected_.reset();
  paint_rows();
  // Has to come before highlight(), which wraps by the number of items. Going from 4 files to 3
  // moves Delete from index 5 to 4.
  rebuild_nav();
  highlight(file_count() + 1);  // "Delete"
  window_.set_status("Deleted " + name);
}

}  // namespace zyl::gui
