// Start-up to the first painted frame, and resident memory once connected,
// of the full window against a bare Qt Widgets window of the same size, both
// measured in this run. Each sample is a fresh process; the simulated unit is
// served in this process on a loopback port.
//   bench_gui_startup [SAMPLES]
#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QLabel>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "gui/window/main_window.hpp"
#include "gui/shell/style.hpp"
#include "gui/shell/task_runner.hpp"
#include "sim/link/hardware_server.hpp"
#include "sim/link/simulated_unit.hpp"

extern char** environ;

namespace {

long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// Reports once, on the first paint of the watched window.
class PaintWatch : public QObject {
 public:
  std::function<void()> on_paint;
  bool eventFilter(QObject* watched, QEvent* event) override {
    // Any widget of the window painting counts as the window's first frame.
    if (event->type() == QEvent::Paint && on_paint && watched->isWidgetType()) {
      auto f = std::move(on_paint);
      on_paint = nullptr;
      // After this paint has finished.
      QTimer::singleShot(0, f);
    }
    return QObject::eventFilter(watched, event);
  }
};

int child(const std::string& kind, int port) {
  int argc = 1;
  char name[] = "bench_child";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  PaintWatch watch;
  std::unique_ptr<QWidget> window;
  std::unique_ptr<zyl::gui::RFSignalGenerator> full;
  auto report_rss = [] {
    std::printf("rss %ld\n", resident_kib());
    std::fflush(stdout);
    QApplication::quit();
  };
  watch.on_paint = [&] {
    std::printf("painted\n");
    std::fflush(stdout);
    if (!full) {
      report_rss();
      return;
    }
    auto* poll = new QTimer(&app);
    QObject::connect(poll, &QTimer::timeout, [&, poll] {
      if (full->state().connected && full->state().shared_gui_ready && !full->tasks().busy()) {
        poll->stop();
        report_rss();
      }
    });
    poll->start(10);
  };
  if (kind == "bare" || kind == "label") {
    window = std::make_unique<QWidget>();
    window->resize(zyl::gui::WIDTH, zyl::gui::HEIGHT);
    // The same bare window with one line of text: what loading the font
    // database and a font costs any window that shows text.
    if (kind == "label") (new QLabel("Maroth Series GUI", window.get()))->setFont(zyl::gui::helvetica(13, true));
    app.installEventFilter(&watch);
    window->show();
  } else {
    zyl::gui::WindowOptions options;
    options.server_host = "127.0.0.1";
    options.server_port = port;
    zyl::gui::WindowServices services;
    services.saved_sweep_dir = "/tmp/zyl_bench_saved_sweeps";
    full = std::make_unique<zyl::gui::RFSignalGenerator>(options, services);
    app.installEventFilter(&watch);
    full->show();
  }
  QTimer::singleShot(30000, [] { QApplication::exit(2); });
  return app.exec();
}

struct Sample {
  double paint_ms = 0;
  long rss_kib = 0;
};

Sample run_child(const char* self, const std::string& kind, int port) {
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string port_text = std::to_string(port);
  std::vector<char*> args = {const_cast<char*>(self), const_cast<char*>("--child"), const_cast<char*>(kind.c_str()),
                             const_cast<char*>(port_text.c_str()), nullptr};
  auto start = std::chrono::steady_clock::now();
  pid_t pid;
  if (posix_spawn(&pid, self, &actions, nullptr, args.data(), environ) != 0) throw std::runtime_error("spawn");
  close(out[1]);
  Sample sample;
  std::string buffer;
  char chunk[256];
  ssize_t n;
  while ((n = read(out[0], chunk, sizeof chunk)) > 0) {
    buffer.append(chunk, static_cast<size_t>(n));
    size_t pos;
    while ((pos = buffer.find('\n')) != std::string::npos) {
      std::string line = buffer.substr(0, pos);
      buffer.erase(0, pos + 1);
      if (line == "painted") {
        sample.paint_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      } else if (line.rfind("rss ", 0) == 0) {
        sample.rss_kib = std::strtol(line.c_str() + 4, nullptr, 10);
      }
    }
  }
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&actions);
  return sample;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  setenv("ZYL_LOOPBACK_ONLY", "1", 1);
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  if (argc >= 4 && std::strcmp(argv[1], "--child") == 0) return child(argv[2], std::atoi(argv[3]));
  int samples = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;

  auto unit = zyl::sim::make_simulated_unit();
  zyl::sim::HardwareServerOptions server_options;
  server_options.port = 0;
  server_options.discovery = false;
  zyl::sim::ZYLHardwareServer server(unit.served, server_options);
  server.start();

  std::vector<double> bare_paint, label_paint, full_paint, bare_rss, full_rss;
  for (int i = 0; i < samples; ++i) {
    // Alternate so all see the same machine load.
    Sample b = run_child(argv[0], "bare", server.port());
    Sample l = run_child(argv[0], "label", server.port());
    Sample f = run_child(argv[0], "full", server.port());
    label_paint.push_back(l.paint_ms);
    bare_paint.push_back(b.paint_ms);
    bare_rss.push_back(static_cast<double>(b.rss_kib));
    full_paint.push_back(f.paint_ms);
    full_rss.push_back(static_cast<double>(f.rss_kib));
  }
  server.stop();
  double bp = median(bare_paint), fp = median(full_paint), br = median(bare_rss), fr = median(full_rss);
  std::printf("samples per kind:            %d (median, platform %s)\n", samples, std::getenv("QT_QPA_PLATFORM"));
  std::printf("first painted frame: bare    %.1f ms\n", bp);
  double lp = median(label_paint);
  std::printf("first painted frame: label   %.1f ms   ratio %.2fx (bare window with one line of text)\n", lp,
              lp / bp);
  std::printf("first painted frame: window  %.1f ms   ratio %.2fx (target 1.3x)\n", fp, fp / bp);
  std::printf("resident memory:     bare    %.0f KiB\n", br);
  std::printf("resident memory:     window  %.0f KiB (connected)   ratio %.2fx (target 1.5x)\n", fr, fr / br);
  return 0;
}
