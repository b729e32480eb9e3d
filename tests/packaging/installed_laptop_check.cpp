// Drives the laptop window the way an operator does, from inside an unpacked
// package: Device page, "Refresh", "Connect" on the unit found, then a sweep
// saved through the "Save" dialog. The installed zyl-laptop has no command
// line or scripting hook, so this program builds the same window class with
// the same settings, is copied into the package's bin folder and run from
// there, so it finds its images and picks its saved-sweeps folder exactly as
// the installed program does. Only the port differs: the one of the test's
// server, as the launcher's fixed port may be held by other units.
//   zyl-installed-laptop-check PORT
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QThread>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "app/laptop_window_options.hpp"
#include "gui/device/device_page.hpp"
#include "gui/shell/asset_path.hpp"
#include "gui/shell/flat_button.hpp"
#include "gui/window/main_window.hpp"
#include "gui/sweep/sweep_area.hpp"
#include "gui/sweep/saved_sweep_folder.hpp"
#include "gui/sweep/sweep_dialogs.hpp"

namespace {

bool pump_until(const std::function<bool()>& done, int timeout_ms) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > timeout_ms) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 5);
    QThread::usleep(500);
  }
  return true;
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "FAIL: %s\n", what.c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc != 2) fail("usage: zyl-installed-laptop-check PORT");
  // The installed program takes its per-user folder's name from its file name.
  QCoreApplication::setApplicationName("zyl-laptop");

  auto options = zyl::app::laptop_window_options();
  options.server_port = std::atoi(argv[1]);
  zyl::gui::RFSignalGenerator window(options);
  window.show();

  const QString bin = QCoreApplication::applicationDirPath();
  const QString icon = QString::fromStdString(zyl::gui::asset_path("app_icon.png"));
  const QString share = QDir::cleanPath(bin + "/../share/zyl-signal-generator/assets");
  if (QFileInfo(icon).absolutePath() != share || !QFileInfo(icon).isFile()) {
    fail("images not taken from the package: " + icon.toStdString());
  }
  const QString user_dir = QDir(zyl::gui::shared_user_data_dir()).filePath("saved_sweeps");
  const auto& sweep_dir = window.sweep().saved_sweep_dir();
  if (QDir::cleanPath(QString::fromStdString(sweep_dir)) != QDir::cleanPath(user_dir)) {
    fail("saved sweeps go to " + sweep_dir + ", not the per-user folder " + user_dir.toStdString());
  }

  auto& device = window.device();
  window.show_page(zyl::gui::Page::device);
  device.picker().device_search_button->click();
  const std::string unit = "127.0.0.1 Available";
  if (!pump_until([&] { return device.picker().finder().selection.get().find(unit) != std::string::npos; }, 30000)) {
    fail("the unit on 127.0.0.1 was not found: " + device.picker().finder().selection.get());
  }
  if (!pump_until([&] { return device.picker().device_connect_button->isEnabled(); }, 10000)) fail("\"Connect\" stays disabled");
  device.picker().device_connect_button->click();
  auto idle = [&] { return !window.tasks().busy() && !window.tasks().has_pending(); };
  if (!pump_until([&] { return window.state().connected && window.state().shared_gui_ready && idle(); }, 30000)) {
    fail("not connected: " + window.state().connection_status.get());
  }
  std::printf("connected: %s\n", window.state().device_status_text.c_str());

  auto& sweep = window.sweep();
  window.show_page(zyl::gui::Page::sweep);
  sweep.save_sweep();
  auto* dialog = sweep.save_dialog();
  if (!dialog) fail("the \"Save\" dialog did not open");
  dialog->set_name("installed_check");
  dialog->save();
  const QString saved = QDir(user_dir).filePath("installed_check.csv");
  if (!pump_until([&] { return QFileInfo(saved).size() > 0 && idle(); }, 15000)) {
    fail("no sweep saved at " + saved.toStdString() + ": " + window.state().connection_status.get());
  }
  std::printf("saved: %s\n", saved.toLocal8Bit().constData());
  window.close();
  return 0;
}
