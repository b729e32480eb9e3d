// Start-up to the first painted frame, and resident memory once connected,
// of the full window against bare Qt Widgets windows of the same size, all
// measured in this run. Each sample is a fresh process; the simulated unit is
// served in this process on a loopback port.
//
// The floor is the bare window with one line of text: any window that shows
// text must first load the font database and a font, so that cost is not the
// window's own. Goal: the full window's first frame within 1.15x of that
// floor, on the offscreen platform and on an X server (xcb, under Xvfb when
// DISPLAY is set). The kinds are interleaved in a new order every round and
// the figure is the median of the rounds' ratios, so that load that comes and
// goes falls on all kinds alike; 60 rounds, so that two runs agree within
// 0.1x even on a busy machine.
//   bench_gui_startup [SAMPLES] [--platforms offscreen,xcb]
#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QLabel>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <array>
#include <random>
#include <sstream>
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

#include "bench/figure.hpp"
#include "gui/window/main_window.hpp"
#include "gui/shell/style.hpp"
#include "gui/shell/task_runner.hpp"
#include "server/hardware_server.hpp"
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

// The environment of a child: this one's, with QT_QPA_PLATFORM set.
std::vector<std::string> child_environment(const std::string& platform) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "QT_QPA_PLATFORM=", 16) != 0) env.emplace_back(*e);
  }
  env.push_back("QT_QPA_PLATFORM=" + platform);
  return env;
}

Sample run_child(const char* self, const std::string& kind, int port, const std::string& platform) {
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string port_text = std::to_string(port);
  std::vector<char*> args = {const_cast<char*>(self), const_cast<char*>("--child"), const_cast<char*>(kind.c_str()),
                             const_cast<char*>(port_text.c_str()), nullptr};
  std::vector<std::string> env_text = child_environment(platform);
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  auto start = std::chrono::steady_clock::now();
  pid_t pid;
  if (posix_spawn(&pid, self, &actions, nullptr, args.data(), env.data()) != 0) throw std::runtime_error("spawn");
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

double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

double median(std::vector<double> v) { return quantile(std::move(v), 0.5); }

struct PlatformRun {
  std::vector<double> bare_paint, label_paint, full_paint, full_to_label, bare_rss, full_rss;
};

// Rounds of one sample of each kind, in a new order each round; the first
// round only warms the file cache and is dropped.
PlatformRun measure(const char* self, int port, const std::string& platform, int samples) {
  PlatformRun run;
  std::array<std::string, 3> kinds = {"bare", "label", "full"};
  std::mt19937 order(12345);
  for (int round = 0; round <= samples; ++round) {
    std::shuffle(kinds.begin(), kinds.end(), order);
    Sample bare, label, full;
    for (const auto& kind : kinds) {
      const Sample sample = run_child(self, kind, port, platform);
      (kind == "bare" ? bare : kind == "label" ? label : full) = sample;
    }
    if (round == 0) continue;
    if (bare.paint_ms <= 0 || label.paint_ms <= 0 || full.paint_ms <= 0) {
      throw std::runtime_error("a window on " + platform + " did not paint");
    }
    run.bare_paint.push_back(bare.paint_ms);
    run.label_paint.push_back(label.paint_ms);
    run.full_paint.push_back(full.paint_ms);
    run.full_to_label.push_back(full.paint_ms / label.paint_ms);
    run.bare_rss.push_back(static_cast<double>(bare.rss_kib));
    run.full_rss.push_back(static_cast<double>(full.rss_kib));
  }
  return run;
}

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::stringstream stream(text);
  std::string part;
  while (std::getline(stream, part, separator)) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

}  // namespace

int main(int argc, char** argv) {
  setenv("ZYL_LOOPBACK_ONLY", "1", 1);
  if (argc >= 4 && std::strcmp(argv[1], "--child") == 0) return child(argv[2], std::atoi(argv[3]));
  int samples = 60;
  std::vector<std::string> platforms = {"offscreen"};
  if (const char* display = std::getenv("DISPLAY"); display != nullptr && *display != '\0') platforms.push_back("xcb");
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--platforms") == 0 && i + 1 < argc) {
      platforms = split(argv[++i], ',');
    } else {
      samples = std::max(1, std::atoi(argv[i]));
    }
  }

  auto unit = zyl::sim::make_simulated_unit();
  zyl::server::HardwareServerOptions server_options;
  server_options.port = 0;
  server_options.discovery = false;
  zyl::server::ZYLHardwareServer server(unit.served, server_options);
  server.start();

  using zyl::bench::Goal;
  using zyl::bench::Noise;
  for (const auto& platform : platforms) {
    const PlatformRun run = measure(argv[0], server.port(), platform, samples);
    const double bp = median(run.bare_paint), lp = median(run.label_paint), fp = median(run.full_paint);
    const double ratio = median(run.full_to_label);
    const double br = median(run.bare_rss), fr = median(run.full_rss);
    std::printf("platform %s, %d samples per kind (medians; kinds interleaved)\n", platform.c_str(), samples);
    std::printf("  first painted frame: bare    %.1f ms\n", bp);
    std::printf("  first painted frame: label   %.1f ms   %.2fx the bare window (one line of text: fonts loaded)\n", lp,
                lp / bp);
    std::printf("  first painted frame: window  %.1f ms   %.2fx the label window, median of rounds (goal 1.15x); "
                "%.2fx the bare window\n",
                fp, ratio, fp / bp);
    std::printf("  rounds' ratios window/label: quartiles %.2fx / %.2fx / %.2fx\n", quantile(run.full_to_label, 0.25),
                ratio, quantile(run.full_to_label, 0.75));
    std::printf("  resident memory:     bare    %.0f KiB\n", br);
    std::printf("  resident memory:     window  %.0f KiB (connected)   ratio %.2fx (goal 1.5x)\n", fr, fr / br);
    const std::string name = "gui_startup." + platform + ".";
    zyl::bench::report({name + "first_frame_vs_text_window", ratio, "x", "bare window with one line of text",
                        Goal::at_most(1.15), Noise::absolute(0.1)});
    zyl::bench::report({name + "text_window_vs_bare", lp / bp, "x", "bare window", std::nullopt, Noise::absolute(0.1)});
    zyl::bench::report({name + "first_frame", fp, "ms", "", std::nullopt, Noise::percent(50)});
    zyl::bench::report({name + "resident_memory_vs_bare", fr / br, "x", "bare window", Goal::at_most(1.5),
                        Noise::absolute(0.05)});
    std::fflush(stdout);
  }
  server.stop();
  return 0;
}
