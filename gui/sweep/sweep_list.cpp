// The sweep list: list box, entry editor, "Send list" and saved sweep files.
#include <QScrollBar>

#include "gui/dialogs/dialogs.hpp"
#include "gui/shell/event_loop.hpp"
#include "gui/shell/number_format.hpp"
#include "gui/shell/task_runner.hpp"
#include "gui/shell/window_context.hpp"
#include "gui/sweep/sweep_area.hpp"
#include "gui/sweep/sweep_dialogs.hpp"
#include "instrument/quantities.hpp"
#include "instrument/sweep_file.hpp"

namespace zyl::gui {

// Save and load dialogs share file_dialog_, so the cast gives null when the other kind is open. A
// dialog that is closed but not yet destroyed also counts as none.
SaveSweepDialog* SweepArea::save_dialog() const {
  auto* dialog = qobject_cast<SaveSweepDialog*>(file_dialog_.data());
  return dialog && !dialog->is_closed() ? dialog : nullptr;
}
LoadSweepDialog* SweepArea::load_dialog() const {
  auto* dialog = qobject_cast<LoadSweepDialog*>(file_dialog_.data());
  return dialog && !dialog->is_closed() ? dialog : nullptr;
}
QDialog* SweepArea::list_editor() const {
  auto* editor = qobject_cast<SweepDialog*>(list_editor_.data());
  return editor && !editor->is_closed() ? editor : nullptr;
}

void SweepArea::render_sweep_list() {
  if (!sweep_listbox) return;
  // A locked (disabled) list box still shows the current list.
  int scroll = sweep_listbox->verticalScrollBar()->value();
  // The box is rebuilt from nothing on each call, so the scroll value is read before clear() and
  // set again once the rows are back.
  sweep_listbox->clear();
  for (std::size_t i = 0; i < list_mhz_.size(); ++i) {
    // Rows are numbered from 1 while the vector counts from 0: list_mhz_[2] is shown as "3." and
    // its frequency.
    sweep_listbox->addItem(QString::fromStdString(std::to_string(i + 1) + ".  " + format_frequency(list_mhz_[i])));
  }
  // This row's index equals list_mhz_.size(). With 3 entries it is row 3, which listbox_pressed
  // takes as a request to add.
  sweep_listbox->addItem("Add frequency");
  sweep_listbox->verticalScrollBar()->setValue(scroll);
  list_count.set("List count: " + std::to_string(list_mhz_.size()));
}

void SweepArea::listbox_pressed(const QPoint& at) {
  auto& w = window_;
  if (w.sweep_controls_locked()) {
    w.dialogs().show_message("Sweep running", "Sweep must be turned off before settings can be changed.");
    return;
  }
  // -1 stands for a press below the last row, where itemAt() finds no item.
  int row = -1;
  if (auto* item = sweep_listbox->itemAt(at)) row = sweep_listbox->row(item);
  // Entries open the editor; the "Add frequency" row and the space below add.
  w.loop().post([this, row] {
    // The row is checked when the posted call runs, against the list as it is then. With 3
    // entries, rows 0 to 2 open the editor, while row 3 and -1 add an entry.
    if (row >= 0 && row < static_cast<int>(list_mhz_.size())) {
      open_sweep_frequency_editor(row);
    } else {
      add_sweep_frequency();
    }
  });
}

void SweepArea::add_sweep_frequency() {
  KeypadRequest request;
  request.title = "Add list frequency";
  request.quantity = KeypadQuantity::frequency;
  request.minimum = window_.limits().minimum_mhz;
  request.maximum = window_.limits().maximum_mhz;
  request.decimals = 6;
  request.frequency_units = true;
  request.update_variable_on_apply = false;
  // A new entry has no Observable to bind to the keypad, so its value reaches the list through
  // on_apply alone.
  request.on_apply = [this](double mhz) { append_sweep_frequency(mhz); };
  window_.dialogs().open_keypad(std::move(request));
}

void SweepArea::append_sweep_frequency(double mhz) {
  list_mhz_.push_back(mhz);
  render_sweep_list();
  // The new entry is at size - 1, one above the "Add frequency" row that ends the box.
  int row = static_cast<int>(list_mhz_.size()) - 1;
  sweep_listbox->setCurrentRow(row);
  sweep_listbox->scrollToItem(sweep_listbox->item(row));
  select_list_row_if_active(row);
  // list_mhz_ is a plain vector that no observer watches, so each method that changes it has to
  // publish the section itself.
  window_.publish_shared_section("sweep");
}

void SweepArea::replace_sweep_frequency(int index, double mhz) {
  if (index < 0 || index >= static_cast<int>(list_mhz_.size())) return;
  list_mhz_[static_cast<std::size_t>(index)] = mhz;
  render_sweep_list();
  sweep_listbox->setCurrentRow(index);
  sweep_listbox->scrollToItem(sweep_listbox->item(index));
  select_list_row_if_active(index);
  window_.publish_shared_section("sweep");
}

bool SweepArea::remove_sweep_frequency(int index) {
  if (index < 0 || index >= static_cast<int>(list_mhz_.size())) return false;
  // Later entries move down by one: after index 1 of 3 is removed, the former index 2 is index 1.
  // An index kept from before the call may then name another entry or none.
  list_mhz_.erase(list_mhz_.begin() + index);
  render_sweep_list();
  window_.publish_shared_section("sweep");
  return true;
}

void SweepArea::select_list_row_if_active(int row) { window_.panel_focus().select_list_row_if_active(row); }

void SweepArea::open_sweep_frequency_editor(int index) {
  if (index < 0 || index >= static_cast<int>(list_mhz_.size())) return;
  // One editor at a time: an open one is closed before its pointer is replaced below.
  if (list_editor_) static_cast<SweepDialog*>(list_editor_.data())->close_dialog();
  auto* editor = new ListEntryEditor(*this, window_, index, window_.panel_focus().activation_in_progress());
  list_editor_ = editor;
  editor->show();
  editor->raise();
  editor->activateWindow();
}

void SweepArea::clear_sweep_list() {
  list_mhz_.clear();
  render_sweep_list();
  window_.publish_shared_section("sweep");
}

void SweepArea::send_to_ram() {
  auto& w = window_;
  // The setup and the unit are captured by value, so edits made on the page after the press do not
  // change what is sent.
  SweepSetup s = setup();
  auto unit = w.unit();
  w.tasks().run(
      "send sweep to RAM",
      [unit, s]() -> std::any {
        // No trigger is given: the unit's memory holds an internal sweep.
        if (s.list()) {
          // The page works in MHz and the unit's calls take Hz, so frequencies pass through
          // mhz_to_hz; the dwell time goes over in milliseconds as it is.
          unit->configure_list_sweep(instrument::mhz_to_hz(s.list_mhz), s.dwell_ms, "UP", s.continuous(),
                                     s.rf_off_at_end, trigger_text(SweepTriggerMode::INTERNAL));
        } else {
          unit->configure_frequency_sweep(instrument::mhz_to_hz(s.start_mhz), instrument::mhz_to_hz(s.stop_mhz),
                                          instrument::mhz_to_hz(s.step_mhz), s.dwell_ms, s.continuous(),
                                          s.rf_off_at_end, trigger_text(SweepTriggerMode::INTERNAL));
        }
        // The disarm comes before the state is read, so the state handed back to the page is the
        // one after it.
        unit->disarm_configured_sweep();
        return last_confirmed_hardware_state(*unit);
      },
      [&w](const std::any& result) {
        w.set_status("Sweep loaded to RAM");
        // any_cast throws std::bad_any_cast unless the task returned a DeviceState, so the two
        // lambdas have to agree on that type.
        w.apply_device_state(std::any_cast<const DeviceState&>(result));
      });
}

void SweepArea::save_sweep() {
  if (file_dialog_) static_cast<SweepDialog*>(file_dialog_.data())->close_dialog();
  auto* dialog = new SaveSweepDialog(*this, window_, window_.panel_focus().activation_in_progress());
  file_dialog_ = dialog;
  dialog->show();
  dialog->raise();
  dialog->activateWindow();
}

void SweepArea::load_sweep_list() {
  if (file_dialog_) static_cast<SweepDialog*>(file_dialog_.data())->close_dialog();
  auto* dialog = new LoadSweepDialog(*this, window_, window_.panel_focus().activation_in_progress());
  file_dialog_ = dialog;
  dialog->show();
  dialog->raise();
  dialog->activateWindow();
}

void SweepArea::write_sweep_csv(const std::string& path) const {
  using namespace instrument;
  // A list hands over its frequencies only; the dwell time goes with a frequency sweep alone.
  // Trigger, repetitions and the end-of-sweep choices are passed in neither case.
  SavedSweep sweep = sweep_mode.get() == "List"
                         ? list_sweep_from_mhz(list_mhz_)
                         : frequency_sweep_from_mhz(sweep_start.get(), sweep_stop.get(), sweep_step.get(),
                                                    sweep_dwell.get());
  write_sweep_file(path, sweep);
}

void SweepArea::read_sweep_csv(const std::string& path) {
  using namespace instrument;
  // The whole file is read and checked before anything is applied.
  SavedSweep sweep = read_sweep_file(path);
  const auto& limits = window_.limits();
  // A file may hold frequencies outside this window's range, so they are fitted to its limits
  // before they reach the page.
  LoadedSweep loaded = clamp_to_limits(sweep, SweepFrequencyLimits{limits.minimum_mhz, limits.maximum_mhz});
  if (loaded.list) {
    list_mhz_ = loaded.list_mhz;
    render_sweep_list();
    // The mode switch is told not to publish, because the call at the end sends the complete setup
    // once.
    show_sweep_mode("List", false);
  } else {
    sweep_start.set(loaded.start_mhz);
    sweep_stop.set(loaded.stop_mhz);
    sweep_step.set(loaded.step_mhz);
    sweep_dwell.set(loaded.dwell_ms);
    show_sweep_mode("Frequency", false);
  }
  window_.publish_shared_section("sweep");
}

}  // namespace zyl::gui
