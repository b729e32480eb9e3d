// zylctl discover: the laptop window's unit search, printed as JSON lines.
// zylctl hold-control: takes control of a unit under a label and keeps it
// until interrupted, as another laptop would.
// zylctl watch: prints every message the server pushes until interrupted.
#include <pthread.h>
#include <signal.h>

#include <CLI/CLI.hpp>

#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>

#include "link/discovery.hpp"
#include "link/network_client.hpp"
#include "link/network_hardware_adapter.hpp"
#include "tools/zylctl/commands.hpp"

namespace zyl::tools {

namespace {

using link::Json;

// SIGINT and SIGTERM, blocked from construction on so that wait() takes
// them in order and the command can leave cleanly.
class StopSignals {
 public:
  StopSignals() {
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGINT);
    sigaddset(&signals_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
  }
  void wait() {
    int received = 0;
    sigwait(&signals_, &received);
  }

 private:
  sigset_t signals_;
};

struct DiscoverArguments {
  double udp_window = 1.2;
  bool no_usb = false;
  bool progress = false;
  std::vector<std::string> hosts;
  std::vector<std::string> targets;
};

// "HOST" or "HOST:PORT" for a query target; the port defaults to the search's.
link::UdpTarget parse_target(const std::string& text, int port) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return {text, port};
  const auto parsed = link::parse_port_field(text.substr(colon + 1));
  if (!parsed || *parsed <= 0 || *parsed > 65535) throw std::invalid_argument("Bad query target '" + text + "'");
  return {text.substr(0, colon), *parsed};
}

Json printable(const link::DiscoveredDevice& device) {
  Json line = device;
  // The raw HID path is bytes for the HID layer; its printable form is usb_path.
  line.erase("usb_path_raw");
  line["label"] = link::device_label(device, false);
  return line;
}

int discover(const std::string& host, int port, const DiscoverArguments& arguments) {
  link::DiscoveryOptions options;
  options.use_usb = !arguments.no_usb;
  options.timings.udp_window_seconds = arguments.udp_window;
  if (!arguments.hosts.empty()) options.candidate_hosts = arguments.hosts;
  if (!arguments.targets.empty()) {
    std::vector<link::UdpTarget> targets;
    for (const auto& text : arguments.targets) targets.push_back(parse_target(text, port));
    options.udp_targets = targets;
  }
  link::DiscoveryCallbacks callbacks;
  if (arguments.progress) {
    callbacks.on_progress = [](const std::vector<link::DiscoveredDevice>& devices) {
      std::cerr << link::searching_selection_text(devices.size()) << std::endl;
    };
  }
  link::DeviceDiscovery discovery(options, callbacks);
  const auto found = discovery.run(link::DiscoveryRequest{port, host});
  for (const auto& device : found) std::cout << link::encode_json(printable(device)) << std::endl;
  if (found.empty()) std::cerr << link::NO_SERVERS_STATUS << std::endl;
  return 0;
}

int hold_control(const std::string& host, int port, const std::string& label) {
  StopSignals stop;
  auto client = std::make_shared<link::ZYLNetworkClient>(host, port);
  link::NetworkZYL7000Controller unit(nullptr, host, port, client);
  unit.connect();
  std::cout << link::encode_json(unit.acquire_control(label)) << std::endl;
  stop.wait();
  try {
    unit.release_control();
  } catch (const std::exception&) {
    // The server drops the hold with the connection anyway.
  }
  unit.disconnect();
  return 0;
}

// Prints every message the server pushes until SIGINT or SIGTERM.
int watch(const std::string& host, int port) {
  StopSignals stop;
  std::mutex output;
  link::ZYLNetworkClient client(host, port);
  client.add_callback([&](const Json& message) {
    std::lock_guard guard(output);
    print(message);
  });
  client.start();
  stop.wait();
  client.stop();
  return 0;
}

}  // namespace

void add_discover_command(CLI::App& app, const ServerAddress& server, ChosenCommand& chosen) {
  auto arguments = std::make_shared<DiscoverArguments>();
  auto* discover_command = app.add_subcommand(
      "discover",
      "Search for units as the laptop window does (USB-B, UDP query, probe sweep); one JSON line per unit. "
      "--port is the port searched; --host is probed first");
  discover_command->add_option("--udp-window", arguments->udp_window, "Seconds to collect UDP replies")
      ->capture_default_str()
      ->check(CLI::Range(0.0, 30.0));
  discover_command->add_flag("--no-usb", arguments->no_usb, "Leave the USB-B bridge out");
  discover_command->add_flag("--progress", arguments->progress, "Print the count found so far on standard error");
  discover_command->add_option("--probe-host", arguments->hosts, "Sweep only these hosts (repeatable)");
  discover_command->add_option("--query-target", arguments->targets,
                               "Send the UDP query only to HOST[:PORT] (repeatable)");
  discover_command->callback([&server, &chosen, arguments] {
    chosen.offline = [&server, arguments] { return discover(server.host, server.port, *arguments); };
  });
}

void add_hold_control_command(CLI::App& app, const ServerAddress& server, ChosenCommand& chosen) {
  auto label = std::make_shared<std::string>("bench laptop");
  auto* hold = app.add_subcommand("hold-control", "Take control of the unit and keep it until interrupted");
  hold->add_option("--label", *label, "Client label the unit shows as its owner")->capture_default_str();
  hold->callback([&server, &chosen, label] {
    chosen.offline = [&server, label] { return hold_control(server.host, server.port, *label); };
  });
}

void add_watch_command(CLI::App& app, const ServerAddress& server, ChosenCommand& chosen) {
  app.add_subcommand("watch", "Print every message the server pushes, one JSON line each, until interrupted")
      ->callback([&server, &chosen] { chosen.offline = [&server] { return watch(server.host, server.port); }; });
}

}  // namespace zyl::tools
