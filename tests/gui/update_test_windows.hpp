#pragma once

#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QTemporaryDir>
#include <filesystem>
#include <memory>
#include <string>

#include "gui/device/connection_lifecycle.hpp"
#include "gui/device/device_page.hpp"
#include "tests/gui/gui_test_support.hpp"

// The update tests' windows and the laptop's standard dialogs, as an operator
// meets them.
namespace zyl::gui::testing {

// The visible file dialog of the update controls in a window, or null.
inline QFileDialog* update_file_dialog(QWidget& window) {
  for (auto* dialog : window.findChildren<QFileDialog*>("update_file_dialog")) {
    if (dialog->isVisible()) return dialog;
  }
  return nullptr;
}

// The visible yes/no question of the update controls, or null.
inline QMessageBox* update_question(QWidget& window) {
  for (auto* box : window.findChildren<QMessageBox*>("update_confirmation")) {
    if (box->isVisible()) return box;
  }
  return nullptr;
}

// Types the path into the file dialog's name field and accepts it.
inline void choose_in(QFileDialog* dialog, const std::filesystem::path& path) {
  auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
  ASSERT_NE(name, nullptr);
  name->setText(QString::fromStdString(path.string()));
  static_cast<QDialog*>(dialog)->accept();
}

// Waits for the window's file dialog, chooses the path and answers the
// question that follows with Yes.
inline void choose_and_confirm(QWidget& window, const std::filesystem::path& path) {
  QFileDialog* dialog = nullptr;
  ASSERT_TRUE(pump_until([&] { return (dialog = update_file_dialog(window)) != nullptr; }));
  choose_in(dialog, path);
  QMessageBox* box = nullptr;
  ASSERT_TRUE(pump_until([&] { return (box = update_question(window)) != nullptr; }));
  box->button(QMessageBox::Yes)->click();
}

// Connected, with its shared settings read and nothing under way.
inline bool window_ready(RFSignalGenerator& w) {
  return w.state().connected && w.state().shared_gui_ready && !w.tasks().busy() && !w.tasks().has_pending();
}

// The unit's screen (connecting by itself) or a laptop for the server on
// 127.0.0.1:port; folders in `dir`.
inline std::unique_ptr<RFSignalGenerator> make_server_window(bool is_laptop, int port, const QTemporaryDir& dir) {
  WindowOptions options;
  options.server_host = "127.0.0.1";
  options.server_port = port;
  options.role = is_laptop ? WindowRole::laptop : WindowRole::unit_screen;
  options.auto_connect = !is_laptop;
  WindowServices services;
  services.saved_sweep_dir = dir.filePath(is_laptop ? "laptop" : "touch").toStdString();
  auto window = std::make_unique<RFSignalGenerator>(options, services);
  window->show();
  return window;
}

// The laptop's start-up search looks on loopback only and ends; then the
// laptop connects to 127.0.0.1:port.
inline void connect_laptop_on_loopback(RFSignalGenerator& laptop, int port) {
  finish_start_up_search_on_loopback(laptop);
  if (::testing::Test::HasFatalFailure()) return;
  auto& page = laptop.device();
  page.picker().server_host.set("127.0.0.1");
  page.picker().server_port.set(std::to_string(port));
  laptop.lifecycle().connect_selected_device();
}

}  // namespace zyl::gui::testing
