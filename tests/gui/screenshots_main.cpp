// Renders the window's pages and dialogs to PNG files for review:
//   zyl-gui-screenshots OUTPUT_DIR
// Under an X server (Xvfb) the whole screen is captured, dialogs included;
// on the offscreen platform each window is rendered on its own.
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QPainter>
#include <QScreen>
#include <QTemporaryDir>
#include <QThread>
#include <iostream>

#include "gui/cw/cw_page.hpp"
#include "gui/device/device_page.hpp"
#include "gui/device/unit_info.hpp"
#include "gui/reference/reference_area.hpp"
#include "gui/updates/firmware_update_area.hpp"
#include "gui/updates/software_update_area.hpp"
#include "gui/dialogs/numeric_keypad.hpp"
#include "gui/dialogs/dialogs.hpp"
#include "gui/window/main_window.hpp"
#include "gui/shell/output_bar.hpp"
#include "gui/shell/task_runner.hpp"
#include "tests/gui/sweep_screenshots.hpp"
#include "gui/dialogs/message_dialog.hpp"
#include "gui/dialogs/text_keyboard.hpp"
#include "server/hardware_server.hpp"
#include "sim/link/simulated_unit.hpp"

using namespace zyl::gui;

namespace {

// The windows' saved sweeps go to a scratch folder removed at exit, so that
// only images are left in the output folder.
std::string scratch_sweep_dir() {
  // The static is built on the first call and lives until exit, so main's window and the laptop
  // window are given the same path.
  static QTemporaryDir scratch;
  return QDir(scratch.path()).filePath("saved_sweeps").toStdString();
}

// Keeps the event loop turning for at least ms milliseconds while the calling code waits in a
// straight line. Timers, repaints and queued results are handled only in here, so a wait that
// merely slept would never see the window change.
void pump(int ms) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < ms) {
    // Returns as soon as no event is pending; the 10 ms only caps a long run of events.
    QApplication::processEvents(QEventLoop::AllEvents, 10);
    // Without this sleep an empty event queue would make the loop spin on the processor until the
    // time is up.
    QThread::msleep(5);
  }
}

// Writes one picture as name.png and prints its path and size. The dialog matters only off X11,
// where it is painted into the picture by hand; on a real screen whatever is visible is captured
// anyway. The pump first lets pending layout and painting finish.
void save(RFSignalGenerator& window, const QString& dir, const QString& name, QWidget* dialog = nullptr) {
  pump(150);
  QImage image;
  bool x11 = QGuiApplication::platformName() == "xcb";
  if (x11) {
    // Window id 0 means the whole screen, cut to a rectangle of the window's size at the screen's
    // origin. The windows are therefore moved to 0,0 before their first picture; one placed
    // elsewhere would be cut off.
    image = QGuiApplication::primaryScreen()->grabWindow(0, 0, 0, WIDTH, window.height()).toImage();
  } else {
    // Compose the window and the dialog at its place.
    image = window.grab().toImage();
    if (dialog) {
      QPainter painter(&image);
      // The difference turns the dialog's place into an offset inside the window's picture. With
      // the window at 0,0 a dialog at 120,80 is drawn at 120,80.
      painter.drawPixmap(dialog->pos() - window.pos(), dialog->grab());
    }
  }
  QString path = QDir(dir).filePath(name + ".png");
  image.save(path);
  std::cout << path.toStdString() << " " << image.width() << "x" << image.height() << "\n";
}

void close_all_messages(RFSignalGenerator& window) {
  for (auto* box : window.dialogs().open_messages()) box->close_box();
}

// The Device pages of both forms, the Reference page in its states and the
// About page.
void add_device_reference_about_shots(RFSignalGenerator& window, int port, const QString& dir) {
  window.show_page(Page::device, false);
  save(window, dir, "11_device_unit_page");

  // Kept so that the real state can be put back after the invented ones below.
  auto base = window.confirmed().last();
  struct RefState {
    const char* name;
    const char* mode;
    const char* status;
  };
  for (auto [name, mode, status] : {RefState{"12_reference_external_lock", "AUTO", "EXTLOCK"},
                                    RefState{"13_reference_internal_lock", "INT", "INTLOCK"},
                                    RefState{"14_reference_unlocked", "EXT", "UNLOCK"},
                                    RefState{"15_reference_direct100", "OFF", "DIRECT100"}}) {
    // Each case starts again from the confirmed state and changes only the two reference fields,
    // so nothing carries over from the case before. A default state stands in when none has been
    // confirmed.
    zyl::instrument::DeviceState state = base.value_or(zyl::instrument::DeviceState{});
    state.reference_mode = mode;
    state.reference_status = status;
    window.apply_device_state(state);
    window.show_page(Page::reference, false);
    save(window, dir, name);
  }
  // Ends the invented reference states before the pages that follow are pictured.
  if (base) window.apply_device_state(*base);
  window.show_page(Page::about, false);
  save(window, dir, "16_about");
  window.show_page(Page::cw, false);

  // The laptop: units listed, one busy; then connected.
  WindowServices services;
  services.saved_sweep_dir = scratch_sweep_dir();
  WindowOptions options;
  options.server_host = "127.0.0.1";
  options.server_port = port;
  options.role = WindowRole::laptop;
  // The first laptop pictures show the choice of a unit, so the connection has to wait for the
  // click on the connect button further down.
  options.auto_connect = false;
  RFSignalGenerator laptop(options, services);
  auto& page = laptop.device();
  // The search is held to the loopback address, with no UDP targets and no USB, so that units on
  // the local network do not turn up in the pictures.
  page.picker().finder().discovery_options.candidate_hosts = std::vector<std::string>{"127.0.0.1"};
  page.picker().finder().discovery_options.udp_targets = std::vector<zyl::link::UdpTarget>{};
  page.picker().finder().discovery_options.use_usb = false;
  laptop.move(0, 0);
  laptop.show();
  QElapsedTimer waited;
  waited.start();
  // Waits until the search is over and has found something. After 10 s the run goes on with
  // whatever is there.
  while (page.picker().finder().running() || page.picker().finder().devices().empty()) {
    if (waited.elapsed() > 10000) break;
    pump(50);
  }
  // Two more units as the demo's would answer, one held by another laptop.
  auto found = page.picker().finder().devices();
  // The available flag also decides the owner: 100236 is free and gets an empty label, while
  // 100237 is taken and names its holder.
  for (auto [host, serial, available] : {std::tuple{"127.0.0.2", "100236", true}, std::tuple{"127.0.0.3", "100237", false}}) {
    zyl::link::DiscoveredDevice unit{{"host", host}, {"port", port}, {"model", "ZYL-7220"}, {"serial", serial},
                                     {"firmware", "V8.41"}, {"device", nlohmann::ordered_json::object()},
                                     {"control", {{"available", available}, {"owner_label", available ? "" : "bench-pc laptop"}}}};
    found.push_back(unit);
  }
  // Hands the lengthened list over as if it were the result of a search.
  page.picker().finder().finish(found);
  save(laptop, dir, "17_device_laptop_units");
  page.picker().device_dropdown->click();
  // The drop-down's overlay is part of the window.
  save(laptop, dir, "18_device_laptop_dropdown");
  // The overlay would otherwise cover the next picture too.
  page.close_dropdowns();
  page.picker().finder().selection.set(page.picker().finder().option_texts().back());
  page.picker().device_selection_changed();
  save(laptop, dir, "19_device_laptop_busy_selected");
  // Connecting needs the unit the search really found. It stands ahead of the two invented ones in
  // the list handed over above.
  page.picker().finder().selection.set(page.picker().finder().option_texts().front());
  page.picker().device_selection_changed();
  page.picker().device_connect_button->click();
  waited.restart();
  // Three things must hold together: the link is up, the shared settings have arrived and no task
  // is running. Earlier pictures could catch a half-filled page.
  while (!(laptop.state().connected && laptop.state().shared_gui_ready && !laptop.tasks().busy()) &&
         waited.elapsed() < 15000) {
    pump(50);
  }
  laptop.show_page(Page::device, false);
  save(laptop, dir, "20_device_laptop_connected");

  // Updates: the laptop uploading a package, the unit's screen with the
  // laptop connected, then flashing (states as the unit reports them).
  laptop.software_update().apply_software_update_state(
      {{"phase", "uploading"}, {"progress", 42}, {"message", "Uploading ZYL software (42%)"}});
  save(laptop, dir, "21_device_laptop_software_uploading");
  laptop.software_update().apply_software_update_state({{"phase", "idle"}});
  // The laptop that supplied a firmware file follows the unit's flashing.
  laptop.firmware_update().apply_firmware_state(
      {{"phase", "flashing"}, {"progress", 37}, {"message", "Flashing firmware (37%)"}, {"target_client_id", ""}});
  save(laptop, dir, "24_device_laptop_flashing");
  laptop.firmware_update().apply_firmware_state({{"phase", "idle"}, {"progress", 0}, {"message", ""}});
  // Hidden but not closed: the unit's window must still count it as a connected client, yet it
  // must not cover that window in a screen capture.
  laptop.hide();
  window.raise();
  window.show_page(Page::device, false);
  // The count reaches the window some time after the laptop connects, so it is awaited before the
  // picture that depends on it.
  waited.restart();
  while (window.unit_info().remote_client_count.get() < 1 && waited.elapsed() < 5000) pump(50);
  save(window, dir, "22_device_unit_firmware_button");
  window.firmware_update().apply_firmware_state(
      {{"phase", "flashing"}, {"progress", 37}, {"message", "Flashing firmware (37%)"}, {"target_client_id", ""}});
  save(window, dir, "23_device_unit_flashing");
  window.firmware_update().apply_firmware_state({{"phase", "idle"}, {"progress", 0}, {"message", ""}});
  window.show_page(Page::cw, false);
  // Closed only now, because pictures 22 and 23 show the unit with a laptop connected.
  laptop.close();
}

}  // namespace

// Takes the pictures in one fixed order, each step building on the state the last one left; the
// silent module, for example, needs RF switched on before it. A wait that runs out does not end
// the run: the picture then shows whatever state was reached.
int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QString dir = argc > 1 ? argv[1] : "screenshots";
  QDir().mkpath(dir);

  // A simulated unit served on a free loopback port.
  auto unit = zyl::sim::make_simulated_unit();
  zyl::server::HardwareServerOptions server_options;
  // Port 0 lets the system pick a free port, so the real number is read from server.port() after
  // start().
  server_options.port = 0;
  server_options.discovery = false;
  // The server gets unit.served, while unit.instrument stays at hand here to inject the faults
  // further down.
  zyl::server::ZYLHardwareServer server(unit.served, server_options);
  server.start();

  WindowServices services;
  services.saved_sweep_dir = scratch_sweep_dir();
  WindowOptions options;
  options.server_host = "127.0.0.1";
  options.server_port = server.port();
  RFSignalGenerator window(options, services);
  window.move(0, 0);
  window.show();
  save(window, dir, "01_start_disconnected");
  QElapsedTimer waited;
  waited.start();
  while (!(window.state().connected && window.state().shared_gui_ready && !window.tasks().busy()) && waited.elapsed() < 15000) pump(50);
  save(window, dir, "02_cw_connected");

  window.cw().frequency_value_button->click();
  auto* pad = window.dialogs().keypad();
  for (const char* k : {"2", ".", "4", "5"}) pad->type_key(k);
  save(window, dir, "03_keypad_frequency", pad);
  pad->close_pad();

  window.cw().power_step_button->click();
  // The keypad is asked for again after each opening; the pointer from the frequency entry is not
  // used past its close_pad().
  save(window, dir, "04_keypad_power_step", window.dialogs().keypad());
  window.dialogs().keypad()->handle_physical_key(PanelKey::down);
  window.dialogs().keypad()->handle_physical_key(PanelKey::right);
  save(window, dir, "05_keypad_navigation", window.dialogs().keypad());
  window.dialogs().keypad()->close_pad();

  Observable<std::string> name{"sweep_01"};
  auto* keyboard = window.dialogs().open_text_keyboard("Save sweep as", name);
  save(window, dir, "06_text_keyboard", keyboard);
  keyboard->type_key("Shift");
  keyboard->handle_physical_key(PanelKey::down);
  keyboard->handle_physical_key(PanelKey::down);
  save(window, dir, "07_text_keyboard_shift_nav", keyboard);
  keyboard->close_keyboard();

  auto* box = window.dialogs().show_message("Hardware communication error",
                                  "Unable to set frequency:\nFrequency 25000 MHz is outside the verified range");
  save(window, dir, "08_message_box", box);
  box->close_box();

  window.output().rf_button->click();
  // No condition is polled here, so a fixed 1.5 s gives the switch time to reach the unit and the
  // readings time to follow.
  pump(1500);
  save(window, dir, "09_cw_rf_on");

  // A refused setting: the unit rejects the frequency write.
  unit.instrument->reject_command("FREQ:CW");
  window.cw().write_frequency(1500.0);
  waited.restart();
  while (window.dialogs().open_messages().empty() && waited.elapsed() < 10000) pump(50);
  // If no message came within 10 s, the window is pictured without a dialog rather than indexing
  // an empty list.
  save(window, dir, "10_rejected_write", window.dialogs().open_messages().empty() ? nullptr : window.dialogs().open_messages()[0]);
  close_all_messages(window);
  // Lifts the refusal, so that the next write meets only the silent module.
  unit.instrument->clear_faults();

  // The module falls silent with RF on: the output is unknown, the screen
  // waits for it, and it comes back by itself.
  unit.instrument->set_unresponsive(true);
  // Gives the window a command that stays unanswered; the loop below then waits for the link to be
  // reported lost.
  window.cw().write_frequency(1600.0);
  waited.restart();
  while (window.state().connected && waited.elapsed() < 20000) pump(50);
  close_all_messages(window);
  pump(200);
  save(window, dir, "10_cw_rf_unknown");
  unit.instrument->set_unresponsive(false);
  waited.restart();
  // The RF button is awaited as well, since a restored link alone does not mean the output state
  // is known again.
  while (!(window.state().connected && !window.tasks().busy() && window.output().rf_button->isEnabled()) &&
         waited.elapsed() < 20000) {
    pump(50);
  }
  // Needs the link restored above. The lambda lends the sweep pictures this program's save() with
  // the window and folder filled in.
  save_sweep_screenshots(window, [&](const QString& name, QWidget* dialog) { save(window, dir, name, dialog); });
  add_device_reference_about_shots(window, server.port(), dir);
  // The window goes before the server, so that it does not react to a lost link while closing.
  window.close();
  server.stop();
  return 0;
}
