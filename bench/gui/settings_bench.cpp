// Event-loop responsiveness during a scripted run of settings against the
// simulated unit, and the time from applying a keypad value to the confirmed
// display.
//   bench_gui_settings [SECONDS]     (default 60)
#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>
#include <ctime>

#include "bench/figure.hpp"
#include "gui/cw/cw_page.hpp"
#include "gui/dialogs/numeric_keypad.hpp"
#include "gui/dialogs/dialogs.hpp"
#include "gui/window/main_window.hpp"
#include "gui/shell/task_runner.hpp"
#include "gui/dialogs/message_dialog.hpp"
#include "gui/shell/number_format.hpp"
#include "server/hardware_server.hpp"
#include "sim/link/simulated_unit.hpp"

using namespace zyl::gui;

// Runs in two parts on one window. Scripted clicks first load the event loop while a timer probe
// looks for stalls, then 20 keypad values are applied one at a time and timed until the unit
// confirms them. The exit status is 1 only if the window fails to connect; the figures themselves
// don't affect it.
int main(int argc, char** argv) {
  setenv("ZYL_LOOPBACK_ONLY", "1", 1);
  // The last argument 0 keeps a platform already set by the caller, so the run can be watched on a
  // real screen. It must come before QApplication, which picks its platform plugin when
  // constructed.
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
  // QApplication keeps referring to these, so they must outlive it. It sees only the program name,
  // never SECONDS.
  int qargc = 1;
  char name[] = "bench_gui_settings";
  char* qargv[] = {name, nullptr};
  QApplication app(qargc, qargv);
  spdlog::set_level(spdlog::level::warn);

  auto unit = zyl::sim::make_simulated_unit();
  zyl::server::HardwareServerOptions server_options;
  // Port 0 lets the system pick a free port, so server.port() is read only after start().
  server_options.port = 0;
  server_options.discovery = false;
  zyl::server::ZYLHardwareServer server(unit.served, server_options);
  server.start();

  WindowOptions options;
  options.server_host = "127.0.0.1";
  options.server_port = server.port();
  WindowServices services;
  services.saved_sweep_dir = "/tmp/zyl_bench_saved_sweeps";
  RFSignalGenerator window(options, services);
  window.show();
  CwPage& cw = window.cw();

  QElapsedTimer wait;
  wait.start();
  while (!(window.state().connected && window.state().shared_gui_ready && !window.tasks().busy()) && wait.elapsed() < 15000) {
    QApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  if (!window.state().connected) {
    std::fprintf(stderr, "could not connect: %s\n", window.state().connection_status.get().c_str());
    return 1;
  }

  // Stall probe: a 5 ms timer; the largest gap beyond its interval is the
  // worst time the event loop could not run.
  QElapsedTimer clock;
  clock.start();
  // Taken before the probe starts, so that its first tick already has something to measure from.
  qint64 last_tick = clock.nsecsElapsed();
  // In nanoseconds and including the probe's own 5 ms interval, which is subtracted only when the
  // figure is printed and reported.
  qint64 worst_gap = 0;
  std::vector<std::pair<qint64, qint64>> long_gaps;  // (when, gap) over 25 ms
  std::vector<double> long_gap_cpu_ms;  // event-loop thread CPU time inside each
  // CPU time of the calling thread. Read from the probe's callback, it tells a gap spent computing
  // on the event loop from one spent blocked or waiting for a processor.
  auto thread_cpu_ns = [] {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
  };
  long long last_cpu = thread_cpu_ns();
  QTimer probe;
  // Qt's default coarse timers may fire some percent off their interval, which would blur the
  // gaps.
  probe.setTimerType(Qt::PreciseTimer);
  QObject::connect(&probe, &QTimer::timeout, [&] {
    qint64 now = clock.nsecsElapsed();
    worst_gap = std::max(worst_gap, now - last_tick);
    long long cpu = thread_cpu_ns();
    // Both vectors grow together here, so that index i names the same gap in each when they are
    // printed.
    if (now - last_tick > 25000000) {
      long_gaps.emplace_back(now, now - last_tick);
      long_gap_cpu_ms.push_back((cpu - last_cpu) / 1e6);
    }
    last_cpu = cpu;
    last_tick = now;
  });
  probe.start(5);

  // The script: every 150 ms one operator action, round robin.
  int step = 0;
  int presses = 0;
  std::vector<double> latencies_ms;
  // Start time of the keypad value now awaiting confirmation; -1 means none is waiting. The apply
  // loop sets it and the observer clears it.
  qint64 applied_at = -1;
  std::string expected_text;
  bool frequency_up = true;
  QTimer script;
  int refused = 0;
  QObject::connect(&script, &QTimer::timeout, [&] {
    // Messages left by earlier actions are closed before the next click. All of them are counted,
    // but only the first three are printed.
    for (auto* box : window.dialogs().open_messages()) {
      if (refused++ < 3) std::fprintf(stderr, "box: %s: %s\n", box->title().toUtf8().constData(), box->message().toUtf8().constData());
      box->close_box();
    }
    ++presses;
    // A round of six takes 900 ms, so 60 s gives about 66 rounds. Each plus click has its minus
    // click in the same round, which keeps frequency and power from drifting away over a long run.
    switch (step++ % 6) {
      case 0: cw.frequency_plus_button->click(); break;
      case 1: cw.power_plus_button->click(); break;
      case 2: cw.power_minus_button->click(); break;
      case 3:
        cw.power_step_button->click();
        // The step button may not have opened a keypad, in which case this action ends with the
        // click.
        if (window.dialogs().keypad()) {
          window.dialogs().keypad()->handle_physical_key(PanelKey::digit_1);
          window.dialogs().keypad()->handle_physical_key(PanelKey::enter);
        }
        break;
      case 4: cw.frequency_minus_button->click(); break;
      case 5:
        cw.frequency_step_button->click();
        if (window.dialogs().keypad()) {
          window.dialogs().keypad()->handle_physical_key(PanelKey::digit_5);
          window.dialogs().keypad()->handle_physical_key(PanelKey::m_u);
        }
        break;
    }
  });
  script.start(150);
  QTimer::singleShot(seconds * 1000, [&] {
    // Both timers stop here, so the worst gap covers the scripted run alone and no scripted click
    // disturbs the keypad timing that follows.
    script.stop();
    probe.stop();
    QApplication::exit(0);  // quit() would close the window
  });
  app.exec();

  // Keypad value to confirmed display, one value at a time on an idle runner.
  window.confirmed().frequency_mhz.observe([&](const double& mhz) {
    // Compared as displayed text, so a confirmation of some other value is ignored. Clearing
    // applied_at gives at most one sample per apply and releases the waiting loop below.
    if (applied_at >= 0 && zyl::gui::format_frequency(mhz) == expected_text) {
      latencies_ms.push_back((clock.nsecsElapsed() - applied_at) / 1e6);
      applied_at = -1;
    }
  });
  for (int i = 0; i < 20; ++i) {
    for (auto* box : window.dialogs().open_messages()) {
      std::fprintf(stderr, "box: %s: %s\n", box->title().toUtf8().constData(), box->message().toUtf8().constData());
      box->close_box();
    }
    QElapsedTimer idle;
    idle.start();
    // Work left from the script or the previous value would otherwise be counted in this value's
    // latency. The same timer also bounds the wait for confirmation, so both waits share 10 s.
    while ((window.tasks().busy() || window.tasks().has_pending()) && idle.elapsed() < 5000) {
      QApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    cw.frequency_value_button->click();
    if (!window.dialogs().keypad()) {
      std::fprintf(stderr, "keypad did not open: status '%s', connected %d, button enabled %d\n",
                   window.state().connection_status.get().c_str(), window.state().connected, cw.frequency_value_button->isEnabled());
      // Ends the measurement but not the program: values already confirmed are still reported.
      break;
    }
    // Alternating between two values makes each apply a real change from the one before. Both have
    // a single decimal, so the one-decimal text entered below loses nothing.
    double mhz = frequency_up ? 2450.5 : 1234.5;
    frequency_up = !frequency_up;
    window.dialogs().keypad()->set_text(QString::number(mhz, 'f', 1));
    expected_text = format_frequency(mhz);
    // The expected text and the start time are set before applying, so the observer is ready
    // however soon the confirmation comes. A value that times out adds no sample, and the next
    // round overwrites its start time.
    applied_at = clock.nsecsElapsed();
    window.dialogs().keypad()->apply_with_unit("MHz");
    while (applied_at >= 0 && idle.elapsed() < 10000) QApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  window.close();
  server.stop();

  std::sort(latencies_ms.begin(), latencies_ms.end());
  std::printf("probe gaps over 25 ms:        %zu", long_gaps.size());
  // Lists the first eight gaps in order of time, not the longest ones. The first opens the
  // parenthesis that the printf after the loop closes.
  for (size_t i = 0; i < long_gaps.size() && i < 8; ++i) {
    std::printf("%s%.1f ms at %.1f s, %.1f ms of it on the CPU", i ? "; " : " (", long_gaps[i].second / 1e6,
                long_gaps[i].first / 1e9, long_gap_cpu_ms[i]);
  }
  std::printf("%s\n", long_gaps.empty() ? "" : ")");
  std::printf("scripted run:                 %d s, %d operator actions\n", seconds, presses);
  // A worst gap of 42,000,000 ns is 42 ms between ticks, and prints as a 37.0 ms stall.
  std::printf("worst event-loop stall:       %.1f ms (limit 50 ms; probe interval 5 ms)\n", worst_gap / 1e6 - 5.0);
  // With no samples, back() and the middle element would not exist. With all 20, the median is
  // element 10, the upper of the two middle ones.
  if (!latencies_ms.empty()) {
    std::printf("keypad apply -> confirmed:    median %.1f ms, max %.1f ms over %zu values\n",
                latencies_ms[latencies_ms.size() / 2], latencies_ms.back(), latencies_ms.size());
  }
  // Absolute: a stall is what the operator sees, whatever the machine.
  zyl::bench::report({"settings.worst_stall", worst_gap / 1e6 - 5.0, "ms", "", zyl::bench::Goal::at_most(50.0),
                      zyl::bench::Noise::absolute(15)});
  if (!latencies_ms.empty()) {
    zyl::bench::report({"settings.keypad_to_confirmed_median", latencies_ms[latencies_ms.size() / 2], "ms", "",
                        std::nullopt, zyl::bench::Noise::absolute(15)});
  }
  return 0;
}
