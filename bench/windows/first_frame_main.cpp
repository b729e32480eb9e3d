// The Windows laptop's first painted frame, for scripts/test-windows's
// benchmark: one process per sample, started by Wine, prints the time from
// its own creation (Windows' process times: the loader and every DLL
// included) to its first paint and ends.
//   zyl-first-frame label|window
// "label" is a bare window of the same size with one line of text, the
// floor any window that shows text pays; "window" is the laptop's window.
#include <windows.h>

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QTimer>
#include <cstdio>
#include <memory>
#include <string>

#include "app/laptop_window_options.hpp"
#include "gui/shell/constants.hpp"
#include "gui/shell/style.hpp"
#include "gui/window/main_window.hpp"

namespace {

double milliseconds_since_creation() {
  FILETIME created, exited, kernel, user, now;
  ::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user);
  ::GetSystemTimePreciseAsFileTime(&now);
  const auto ticks = [](const FILETIME& t) {
    return (static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  };
  return static_cast<double>(ticks(now) - ticks(created)) / 1e4;  // 100 ns ticks
}

class PaintWatch : public QObject {
 public:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint && watched->isWidgetType() && !reported_) {
      reported_ = true;
      QTimer::singleShot(0, [] {
        std::printf("painted %.1f\n", milliseconds_since_creation());
        std::fflush(stdout);
        QApplication::quit();
      });
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  bool reported_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  const std::string kind = argc > 1 ? argv[1] : "";
  if (kind != "label" && kind != "window") {
    std::fprintf(stderr, "usage: zyl-first-frame label|window\n");
    return 2;
  }
  QApplication app(argc, argv);
  PaintWatch watch;
  app.installEventFilter(&watch);
  std::unique_ptr<QWidget> bare;
  std::unique_ptr<zyl::gui::RFSignalGenerator> window;
  if (kind == "label") {
    bare = std::make_unique<QWidget>();
    bare->resize(zyl::gui::WIDTH, zyl::gui::HEIGHT);
    (new QLabel("Maroth Series GUI", bare.get()))->setFont(zyl::gui::helvetica(13, true));
    bare->show();
  } else {
    zyl::gui::WindowServices services;
    services.saved_sweep_dir = (QDir::tempPath() + "/zyl_bench_saved_sweeps").toStdString();
    window = std::make_unique<zyl::gui::RFSignalGenerator>(zyl::app::laptop_window_options(), services);
    window->show();
  }
  QTimer::singleShot(60000, [] { QApplication::exit(3); });
  return app.exec();
}
