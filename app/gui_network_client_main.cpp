// Start of the chassis touch screen (and of a laptop that names the server by
// hand): every window option at its default apart from the server address.
#include <CLI/CLI.hpp>
#include <QApplication>
#include <exception>
#include <iostream>

#include "gui/window/main_window.hpp"

int main(int argc, char** argv) {
  // The options are read before the application object exists, so --help and
  // a bad option answer on a machine without a display.
  CLI::App cli{"The ZYL-9220T window as the chassis touch screen runs it, connected to the hardware server at "
               "--host and --port.",
               "zyl-gui"};
  std::string host = "192.168.7.2";
  int port = 8765;
  cli.add_option("--host", host,
                 "Pi ZYL server address. Use 192.168.7.2 for laptop over direct LAN, or 127.0.0.1 on the Pi.")
      ->capture_default_str();
  cli.add_option("--port", port, "Port of the hardware server (JSON lines over TCP).")->capture_default_str();
  bool physical_keypad = false;
  cli.add_flag("--physical-keypad", physical_keypad,
               "Read the front-panel keys through pigpiod (at PIGPIO_ADDR and PIGPIO_PORT when set).");
  try {
    cli.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return cli.exit(e);
  }

  QApplication app(argc, argv);

  try {
    zyl::gui::WindowOptions options;
    options.server_host = host;
    options.server_port = port;
    options.physical_keypad = physical_keypad;
    zyl::gui::RFSignalGenerator window(options);
    window.show();
    return app.exec();
  } catch (const std::exception& e) {
    std::cerr << "zyl-gui: " << e.what() << "\n";
    return 1;
  }
}
