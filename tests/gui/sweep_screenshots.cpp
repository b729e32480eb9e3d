/*
 * Drives a live window through the sweep page's views in a fixed order and hands each one to a
 * callback under a numbered name, with the widget to picture or null for the page itself. Each
 * dialog is closed before the next view is set up.
 */
#include "tests/gui/sweep_screenshots.hpp"

#include <filesystem>

#include "gui/dialogs/dialogs.hpp"
#include "gui/dialogs/text_keyboard.hpp"
#include "gui/window/main_window.hpp"
#include "gui/sweep/sweep_area.hpp"
#include "gui/sweep/sweep_dialogs.hpp"
#include "instrument/sweep_file.hpp"

namespace zyl::gui {

void save_sweep_screenshots(RFSignalGenerator& window, const std::function<void(const QString&, QWidget*)>& save) {
  auto& sweep = window.sweep();
  window.show_page(Page::sweep);
  sweep.show_sweep_mode("Frequency", false);
  window.refresh();
  save("30_sweep_scan", nullptr);

  sweep.show_sweep_mode("List", false);
  sweep.clear_sweep_list();
  // One value has six decimals, so the picture also shows a long frequency.
  for (double mhz : {1000.0, 2450.123456, 5800.0, 12000.5}) sweep.append_sweep_frequency(mhz);
  sweep.select_trigger_option(TRIGGER_OPTION_EXTERNAL);
  sweep.toggle_full_list();
  window.refresh();
  save("31_sweep_list", nullptr);

  sweep.open_sweep_frequency_editor(1);
  save("32_sweep_list_editor", sweep.list_editor());
  if (auto* editor = qobject_cast<SweepDialog*>(sweep.list_editor())) editor->close_dialog();

  sweep.save_sweep();
  if (auto* dialog = sweep.save_dialog()) {
    dialog->set_name("bench run 3");
    save("33_sweep_save_dialog", dialog);
    // The on-screen keyboard is a separate widget and is closed before the dialog.
    if (auto* keyboard = window.dialogs().text_keyboard()) keyboard->close_keyboard();
    dialog->close_dialog();
  }

  // These files must exist before the load dialog opens, and one of them must carry the name
  // selected below.
  for (const char* name : {"band_edges.csv", "bench run 3.csv", "production_check.csv"}) {
    instrument::write_sweep_file(std::filesystem::path(sweep.saved_sweep_dir()) / name,
                                 instrument::list_sweep_from_mhz({1000.0, 2000.0}));
  }
  sweep.load_sweep_list();
  if (auto* dialog = sweep.load_dialog()) {
    dialog->select_file("bench run 3.csv");
    save("34_sweep_load_dialog", dialog);
    dialog->close_dialog();
  }
}

}  // namespace zyl::gui
