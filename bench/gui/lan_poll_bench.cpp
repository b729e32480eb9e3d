// The longest stall of the unit screen's event loop while the output bar's
// address is read with a slow `ip` (a stand-in that sleeps 400 ms, as a
// loaded Pi may): the read runs off the event loop, so no stall comes near
// one frame (17 ms).
//   bench_gui_lan_poll [POLLS]     (default 5; one poll every 2.4 s)
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "bench/figure.hpp"
#include "gui/network/network_area.hpp"
#include "gui/window/main_window.hpp"

using namespace zyl::gui;

int main(int argc, char** argv) {
  setenv("ZYL_LOOPBACK_ONLY", "1", 1);
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  int polls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  int qargc = 1;
  char name[] = "bench_gui_lan_poll";
  char* qargv[] = {name, nullptr};
  QApplication app(qargc, qargv);
  spdlog::set_level(spdlog::level::warn);

  QTemporaryDir dir;
  const std::string counter = dir.filePath("polls").toStdString();
  const std::string ip = dir.filePath("ip").toStdString();
  std::ofstream(ip) << "#!/bin/sh\necho poll >> '" << counter
                    << "'\nsleep 0.4\necho '2: eth0    inet 10.20.30.40/24 brd 10.20.30.255 scope global eth0'\n";
  QFile::setPermissions(QString::fromStdString(ip), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  std::ofstream(dir.filePath("carrier").toStdString()) << "1\n";

  WindowOptions options;
  options.server_host = "127.0.0.1";
  options.auto_connect = false;
  WindowServices services;
  services.saved_sweep_dir = dir.filePath("saved_sweeps").toStdString();
  services.network.ip = ip;
  services.network.carrier_file = dir.filePath("carrier").toStdString();
  services.network.ip_timeout_seconds = 2.0;
  RFSignalGenerator window(options, services);
  window.show();

  auto polls_done = [&] {
    std::ifstream in(counter);
    int n = 0;
    std::string line;
    while (std::getline(in, line)) ++n;
    return n;
  };

  // Gaps between turns of the event loop, measured by a 1 ms timer.
  QElapsedTimer clock;
  clock.start();
  qint64 last = 0;
  std::vector<qint64> gaps;
  QTimer tick;
  QObject::connect(&tick, &QTimer::timeout, [&] {
    qint64 now = clock.elapsed();
    gaps.push_back(now - last);
    last = now;
  });
  // Let start-up settle before measuring.
  while (clock.elapsed() < 50) QApplication::processEvents(QEventLoop::AllEvents, 5);
  last = clock.elapsed();
  tick.start(1);
  while ((polls_done() < polls || window.network().poll_in_flight()) && clock.elapsed() < polls * 4000 + 2000) {
    QApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  tick.stop();
  if (window.network().lan_ip_text.get() != "IP: 10.20.30.40") {
    std::fprintf(stderr, "the address never showed\n");
    return 1;
  }
  std::sort(gaps.begin(), gaps.end());
  qint64 worst = gaps.empty() ? 0 : gaps.back();
  qint64 p99 = gaps.empty() ? 0 : gaps[gaps.size() * 99 / 100];
  std::printf("address polls with a 400 ms ip: %d, loop turns measured: %zu\n", polls_done(), gaps.size());
  std::printf("event loop gap: p99 %lld ms, worst %lld ms (goal: worst < 17 ms, one frame)\n",
              static_cast<long long>(p99), static_cast<long long>(worst));
  bool met = zyl::bench::report({"lan_poll.worst_stall", static_cast<double>(worst), "ms", "",
                                 zyl::bench::Goal::at_most(17.0), zyl::bench::Noise::absolute(5)});
  zyl::bench::report({"lan_poll.p99_gap", static_cast<double>(p99), "ms", "", std::nullopt,
                      zyl::bench::Noise::absolute(2)});
  return met ? 0 : 1;
}
