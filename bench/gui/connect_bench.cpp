// What the operator waits for when a window connects, on the real clock,
// against the simulated module behind an in-process hardware server:
//
//  - laptop: Connect pressed until the CW controls are shown, usable, with
//    the values the module holds;
//  - touch screen: its own connect at start (from the moment it opens its
//    link to the server) until the same;
//  - touch screen after its server restarts: from the moment the new server
//    answers until the controls are usable again with the values the module
//    holds now.
//
// The first two are put against the floor the serial line sets: each
// command to the module waits out the command spacing after the one before,
// so a connect that sends N commands can never take less than (N - 1) x
// spacing (the first finds the line idle). The commands are those the module
// received while the operator waited, so the floor follows whatever the
// connect sends. The simulated port hands bytes over at once, so there is no
// line time to add. Before each press the module has been idle longer than
// the server keeps a read, as for a unit left alone, so the connect reads it.
// The restart has an absolute goal: the operator's wait.
//   bench_gui_connect [ROUNDS]     (default 7)
#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QPointer>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/figure.hpp"
#include "bench/gui/gui_bench_app.hpp"
#include "gui/shell/number_format.hpp"
#include "gui/window/main_window.hpp"
#include "instrument/constants.hpp"
#include "sim/instrument/simulated_port.hpp"
#include "server/controller_instrument.hpp"
#include "server/hardware_server.hpp"
#include "sim/link/simulated_unit.hpp"

using namespace zyl;
using Clock = std::chrono::steady_clock;

namespace {

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// Runs the event loop until `done` holds; false after `timeout_ms`. A short
// timer keeps the loop waking, so the check follows every batch of events.
bool pump_until(const std::function<bool()>& done, int timeout_ms) {
  QElapsedTimer timer;
  timer.start();
  QTimer beat;
  beat.start(1);
  while (!done()) {
    if (timer.elapsed() > timeout_ms) return false;
    QApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
  return true;
}

void pump_for(int ms) {
  QElapsedTimer timer;
  timer.start();
  pump_until([&] { return timer.elapsed() >= ms; }, ms + 1000);
}

// What the module holds, as the window must show it once it has read it.
struct Expected {
  double frequency_mhz = 0;
  double power_dbm = 0;
  bool rf_on = false;
  // Only a full read takes the temperature: a server's start does, the
  // quick read of a connect does not.
  std::optional<double> temperature_c;
};

// Gives the module new values behind the server's back, as a unit left
// alone may drift (temperature) or be set from another road: a window that
// shows them has read the module, not an old copy.
Expected change_module(sim::SimulatedInstrument& module, int round, bool full_read) {
  auto settings = module.settings();
  settings.frequency_hz = 1000e6 + 37.25e6 * (round + 1);
  settings.power_dbm = -20.0 + 0.5 * round;
  settings.rf_on = round % 2 == 1;
  module.set_settings(settings);
  Expected expected{settings.frequency_hz / 1e6, settings.power_dbm, settings.rf_on, std::nullopt};
  if (full_read) {
    expected.temperature_c = 38.0 + 0.5 * round;
    module.set_temperature_c(*expected.temperature_c);
  }
  return expected;
}

// The window as an operator sees it: found by the widgets' names only.
class Screen {
 public:
  explicit Screen(QWidget& window) : window_(window) {}

  QAbstractButton* button(const char* name) { return find<QAbstractButton>(name); }
  QLabel* label(const char* name) { return find<QLabel>(name); }

  // The CW controls and the RF button are shown and usable, and they show
  // `expected`.
  bool usable_with(const Expected& expected) {
    auto* rf = button("rf_button");
    auto* plus = button("frequency_plus_button");
    auto* frequency = button("frequency_value_button");
    auto* power = button("power_value_button");
    auto* temperature = label("temp_label");
    if (!rf || !plus || !frequency || !power || !temperature) return false;
    return rf->isEnabled() && plus->isEnabled() && plus->isVisible() &&
           rf->text() == (expected.rf_on ? "RF ON" : "RF OFF") &&
           frequency->text().toStdString() == gui::format_frequency(expected.frequency_mhz) &&
           power->text().toStdString() == gui::format_general(expected.power_dbm) + " dBm" &&
           (!expected.temperature_c ||
            temperature->text().toStdString() == "Temp: " + gui::format_general(*expected.temperature_c) + " C");
  }
  // What the screen shows, for a failure's message.
  std::string describe() {
    std::string text;
    for (const char* name : {"rf_button", "frequency_plus_button", "frequency_value_button", "power_value_button"}) {
      auto* b = button(name);
      text += std::string(name) + (b ? "='" + b->text().toStdString() + "'" + (b->isEnabled() ? " on" : " off") +
                                           (b->isVisible() ? " shown" : " hidden")
                                     : std::string(" missing")) + "; ";
    }
    auto* t = label("temp_label");
    return text + (t ? t->text().toStdString() : std::string("no temperature"));
  }
  // The loss is shown: the RF button can no longer be pressed.
  bool shows_loss() {
    auto* rf = button("rf_button");
    return rf && !rf->isEnabled();
  }

 private:
  template <class W>
  W* find(const char* name) {
    // Pages not shown first are built after the first frame: look again
    // until found.
    auto& found = found_[name];
    if (!found) found = window_.findChild<W*>(name);
    return qobject_cast<W*>(found.data());
  }

  QWidget& window_;
  std::map<std::string, QPointer<QWidget>> found_;
};

// Watches the server from a thread of its own for the moment a client
// connects: when the touch screen starts its connect.
class ClientWatch {
 public:
  ClientWatch(server::ZYLHardwareServer& server, std::size_t baseline) {
    thread_ = std::thread([this, &server, baseline] {
      while (!stop_) {
        if (server.client_count() > baseline) {
          at_ = Clock::now();
          seen_ = true;
          return;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(250));
      }
    });
  }
  ~ClientWatch() {
    stop_ = true;
    thread_.join();
  }
  bool seen() const { return seen_; }
  Clock::time_point at() const { return at_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<bool> seen_{false};
  Clock::time_point at_;
  std::thread thread_;
};

// The module has had no command for longer than the server keeps a read.
void wait_module_idle(const sim::SimulatedUnit& unit, double seconds) {
  pump_until(
      [&] {
        auto received = unit.instrument->received();
        return received.empty() || unit.clock->monotonic() - received.back().time > seconds;
      },
      30000);
}

struct Connects {
  std::vector<double> wait_ms;
  std::vector<double> ratio;
  std::vector<double> floor_ms;
  std::vector<std::string> commands;  // of the last round
};

// What the command spacing alone costs `commands` sent one after the other.
double spacing_floor_ms(std::size_t commands) {
  if (commands < 2) throw std::runtime_error("the connect sent under two commands to the module: no floor to put it against");
  return static_cast<double>(commands - 1) * instrument::COMMAND_DELAY_SECONDS * 1e3;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
double worst(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

// Commands the module received from entry `first` on, as sent.
std::vector<std::string> commands_since(const sim::SimulatedUnit& unit, std::size_t first) {
  std::vector<std::string> lines;
  for (const auto& command : unit.instrument->received_since(first)) lines.push_back(command.line);
  return lines;
}

gui::WindowServices services() {
  gui::WindowServices services;
  services.saved_sweep_dir = "/tmp/zyl_bench_saved_sweeps";
  return services;
}

bool connect_laptop(sim::SimulatedUnit& unit, int port, double idle_seconds, int round, Connects& out) {
  gui::WindowOptions options;
  options.server_host = "127.0.0.1";
  options.server_port = port;
  options.role = gui::WindowRole::laptop;
  options.auto_connect = false;
  gui::RFSignalGenerator window(options, services());
  window.show();
  Screen screen(window);
  // The operator presses Connect once the start-up search has listed the unit.
  QElapsedTimer since_start;
  since_start.start();
  if (!pump_until(
          [&] {
            auto* search = screen.button("device_search_button");
            auto* connect = screen.button("device_connect_button");
            return since_start.elapsed() > 400 && search && search->isEnabled() && connect && connect->isEnabled();
          },
          20000)) {
    std::fprintf(stderr, "laptop: the unit was not listed\n");
    return false;
  }
  const Expected expected = change_module(*unit.instrument, round, false);
  wait_module_idle(unit, idle_seconds);
  const std::size_t before = unit.instrument->received_count();
  const auto pressed = Clock::now();
  screen.button("device_connect_button")->click();
  if (!pump_until([&] { return screen.usable_with(expected); }, 20000)) {
    std::fprintf(stderr, "laptop: not usable with the module's values: %s\n", screen.describe().c_str());
    return false;
  }
  const auto usable = Clock::now();
  out.commands = commands_since(unit, before);
  const double floor_ms = spacing_floor_ms(out.commands.size());
  out.wait_ms.push_back(ms_between(pressed, usable));
  out.floor_ms.push_back(floor_ms);
  out.ratio.push_back(ms_between(pressed, usable) / floor_ms);
  window.close();
  return true;
}

bool connect_touch_screen(sim::SimulatedUnit& unit, server::ZYLHardwareServer& server, double idle_seconds, int round,
                          Connects& out, std::vector<double>& from_start_ms) {
  const Expected expected = change_module(*unit.instrument, round, false);
  wait_module_idle(unit, idle_seconds);
  // The previous window's session is gone before this one counts.
  pump_until([&] { return server.client_count() == 0; }, 10000);
  const std::size_t before = unit.instrument->received_count();
  ClientWatch watch(server, 0);
  gui::WindowOptions options;
  options.server_host = "127.0.0.1";
  options.server_port = server.port();
  const auto built = Clock::now();
  gui::RFSignalGenerator window(options, services());
  window.show();
  Screen screen(window);
  if (!pump_until([&] { return screen.usable_with(expected); }, 20000) || !watch.seen()) {
    std::fprintf(stderr, "touch screen: not usable with the module's values: %s\n", screen.describe().c_str());
    return false;
  }
  const auto usable = Clock::now();
  out.commands = commands_since(unit, before);
  const double floor_ms = spacing_floor_ms(out.commands.size());
  out.wait_ms.push_back(ms_between(watch.at(), usable));
  out.floor_ms.push_back(floor_ms);
  out.ratio.push_back(ms_between(watch.at(), usable) / floor_ms);
  from_start_ms.push_back(ms_between(built, usable));
  window.close();
  return true;
}

// The server as its own start would have it, on loopback without discovery
// replies (port 0: any free one).
server::HardwareServerOptions server_options(int port) {
  server::HardwareServerOptions options;
  options.port = port;
  options.discovery = false;
  return options;
}

// One server process's worth of the chain: its own serial connection,
// controller and served form over the same module, as a restarted server
// opens the port and verifies the module afresh.
struct ServerChain {
  std::shared_ptr<server::ControllerInstrument> served;
  std::unique_ptr<server::ZYLHardwareServer> server;
};

ServerChain start_server_chain(const sim::SimulatedUnit& unit, int port) {
  auto connection =
      std::make_shared<instrument::ZYLConnection>(false, nullptr, sim::simulated_port_opener(unit.hub), unit.clock);
  auto controller = std::make_shared<instrument::ZYL7000Controller>(connection);
  ServerChain chain;
  chain.served = std::make_shared<server::ControllerInstrument>(controller, std::string(sim::SimulatedUnit::PORT_NAME));
  chain.server = std::make_unique<server::ZYLHardwareServer>(chain.served, server_options(port));
  chain.server->start();
  return chain;
}

// Runs `work` on a thread of its own while the event loop keeps running, as
// a server in its own process would.
void beside_the_window(const std::function<void()>& work) {
  std::atomic<bool> done{false};
  std::thread worker([&] {
    work();
    done = true;
  });
  pump_until([&] { return done.load(); }, 60000);
  worker.join();
}

bool restart_rounds(sim::SimulatedUnit& unit, int rounds, std::vector<double>& back_ms,
                    std::vector<std::string>& commands) {
  ServerChain chain;
  beside_the_window([&] { chain = start_server_chain(unit, 0); });
  const int port = chain.server->port();
  gui::WindowOptions options;
  options.server_host = "127.0.0.1";
  options.server_port = port;
  gui::RFSignalGenerator window(options, services());
  window.show();
  Screen screen(window);
  // The server has just read the module: the window shows what it holds.
  const auto held = unit.instrument->settings();
  Expected expected{held.frequency_hz / 1e6, held.power_dbm, held.rf_on, std::nullopt};
  if (!pump_until([&] { return screen.usable_with(expected); }, 20000)) {
    std::fprintf(stderr, "restart: the touch screen did not connect\n");
    return false;
  }
  for (int round = 0; round < rounds; ++round) {
    beside_the_window([&] {
      chain.server->stop();
      chain.served->close();  // the old process's port closes with it
    });
    if (!pump_until([&] { return screen.shows_loss(); }, 10000)) {
      std::fprintf(stderr, "restart: the loss was not shown\n");
      return false;
    }
    expected = change_module(*unit.instrument, round + 1, true);
    // The server comes back at a different point of the client's retry
    // rhythm each round.
    pump_for(150 + 1000 * round / rounds);
    Clock::time_point answering;
    std::size_t before = 0;
    beside_the_window([&] {
      chain = start_server_chain(unit, port);
      answering = Clock::now();
      before = unit.instrument->received_count();
    });
    if (!pump_until([&] { return screen.usable_with(expected); }, 20000)) {
      std::fprintf(stderr, "restart: the touch screen did not come back with the module's values: %s\n",
                   screen.describe().c_str());
      return false;
    }
    back_ms.push_back(ms_between(answering, Clock::now()));
    // The round that asked the module most.
    if (auto sent = commands_since(unit, before); sent.size() >= commands.size()) commands = sent;
  }
  window.close();
  beside_the_window([&] { chain.server->stop(); });
  return true;
}

void print_commands(const char* what, const std::vector<std::string>& commands) {
  std::map<std::string, int> seen;
  std::printf("  %s sends %zu commands to the module:", what, commands.size());
  for (const auto& c : commands) {
    std::printf(" %s", c.c_str());
    ++seen[c];
  }
  std::printf("\n");
  for (const auto& [c, n] : seen) {
    if (n > 1) std::printf("  %s sends %s %d times\n", what, c.c_str(), n);
  }
}

void print_connects(const char* what, const Connects& c) {
  std::printf("%s, %zu rounds\n", what, c.wait_ms.size());
  std::printf("  wait           median %.1f ms, worst %.1f ms\n", median(c.wait_ms), worst(c.wait_ms));
  std::printf("  spacing floor  %.1f ms\n", median(c.floor_ms));
  std::printf("  wait / floor   median %.3fx, worst %.3fx (goal 1.05x)\n", median(c.ratio), worst(c.ratio));
  print_commands("the connect", c.commands);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  bench::GuiBenchApp app("bench_gui_connect");

  auto unit = sim::make_simulated_unit();
  auto server = std::make_unique<server::ZYLHardwareServer>(unit.served, server_options(0));
  // A little beyond the age up to which the server answers from its last read.
  const double idle_seconds = server_options(0).state_max_age_seconds + 0.2;
  server->start();

  Connects laptop, touch;
  std::vector<double> touch_from_start_ms;
  bool ok = true;
  for (int round = 0; round < rounds && ok; ++round) {
    ok = connect_laptop(unit, server->port(), idle_seconds, round, laptop) &&
         connect_touch_screen(unit, *server, idle_seconds, round, touch, touch_from_start_ms);
  }
  server->stop();
  unit.served->close();
  if (!ok) return 2;

  std::vector<double> back_ms;
  std::vector<std::string> restart_commands;
  if (!restart_rounds(unit, rounds, back_ms, restart_commands)) return 2;

  print_connects("laptop: Connect pressed -> CW controls usable with the module's values", laptop);
  print_connects("touch screen: its connect at start -> controls usable with the module's values", touch);
  std::printf("  from the window's construction: median %.1f ms (the connect starts 250 ms after it)\n",
              median(touch_from_start_ms));
  std::printf("touch screen: server answers again -> controls usable with the module's values, %zu restarts\n",
              back_ms.size());
  std::printf("  wait           median %.1f ms, worst %.1f ms (goal 1500 ms)\n", median(back_ms), worst(back_ms));
  print_commands("coming back (the round that asked most)", restart_commands);

  using bench::Goal;
  using bench::Noise;
  bool met = true;
  met &= bench::report({"connect.laptop_vs_floor", median(laptop.ratio), "x", "command-spacing floor",
                        Goal::at_most(1.05), Noise::absolute(0.03)});
  bench::report({"connect.laptop_worst_vs_floor", worst(laptop.ratio), "x", "command-spacing floor", std::nullopt,
                 Noise::absolute(0.05)});
  bench::report({"connect.laptop_median", median(laptop.wait_ms), "ms", "", std::nullopt, Noise::percent(5)});
  met &= bench::report({"connect.touch_screen_vs_floor", median(touch.ratio), "x", "command-spacing floor",
                        Goal::at_most(1.05), Noise::absolute(0.03)});
  bench::report({"connect.touch_screen_worst_vs_floor", worst(touch.ratio), "x", "command-spacing floor",
                 std::nullopt, Noise::absolute(0.05)});
  bench::report({"connect.touch_screen_median", median(touch.wait_ms), "ms", "", std::nullopt, Noise::percent(5)});
  // Absolute: the operator waits for the screen, whatever the machine.
  met &= bench::report({"connect.server_restart_worst", worst(back_ms), "ms", "", Goal::at_most(1500),
                        Noise::absolute(100)});
  bench::report({"connect.server_restart_median", median(back_ms), "ms", "", std::nullopt, Noise::absolute(100)});
  return met ? 0 : 1;
}
