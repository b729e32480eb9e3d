// zylctl discover: the laptop window's unit search, printed as JSON lines.
// zylctl hold-control: takes control of a unit under a label and keeps it
// until interrupted, as another laptop would.
#include <pthread.h>
#include <signal.h>

#include <CLI/CLI.hpp>

#include <functional>
#include <iostream>
#include <memory>
#include <string>

#include "link/discovery.hpp"
#include "link/network_client.hpp"
#include "link/network_hardware_adapter.hpp"

namespace {

using zyl::link::Json;

struct DiscoverArguments {
  double udp_window = 1.2;
  bool no_usb = false;
  bool progress = false;
  std::vector<std::string> hosts;
  std::vector<std::string> targets;
};

// "HOST" or "HOST:PORT" for a query target; the port defaults to the search's.
zyl::link::UdpTarget parse_target(const std::string& text, int port) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return {text, port};
  const auto parsed = zyl::link::parse_port_field(text.substr(colon + 1));
  if (!parsed || *parsed <= 0 || *parsed > 65535) throw std::invalid_argument("Bad query target '" + text + "'");
  return {text.substr(0, colon), *parsed};
}

Json printable(const zyl::link::DiscoveredDevice& device) {
  Json line = device;
  // The raw HID path is bytes for the HID layer; its printable form is usb_path.
  line.erase("usb_path_raw");
  line["label"] = zyl::link::device_label(device, false);
  return line;
}

int discover(const std::string& host, int port, const DiscoverArguments& arguments) {
  zyl::link::DiscoveryOptions options;
  options.use_usb = !arguments.no_usb;
  options.timings.udp_window_seconds = arguments.udp_window;
  if (!arguments.hosts.empty()) options.candidate_hosts = arguments.hosts;
  if (!arguments.targets.empty()) {
    std::vector<zyl::link::UdpTarget> targets;
    for (const auto& text : arguments.targets) targets.push_back(parse_target(text, port));
    options.udp_targets = targets;
  }
  zyl::link::DiscoveryCallbacks callbacks;
  if (arguments.progress) {
    callbacks.on_progress = [](const std::vector<zyl::link::DiscoveredDevice>& devices) {
      std::cerr << zyl::link::searching_selection_text(devices.size()) << std::endl;
    };
  }
  zyl::link::DeviceDiscovery discovery(options, callbacks);
  const auto found = discovery.run(zyl::link::DiscoveryRequest{port, host});
  for (const auto& device : found) std::cout << zyl::link::encode_json(printable(device)) << std::endl;
  if (found.empty()) std::cerr << zyl::link::NO_SERVERS_STATUS << std::endl;
  return 0;
}

int hold_control(const std::string& host, int port, const std::string& label) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  auto client = std::make_shared<zyl::link::ZYLNetworkClient>(host, port);
  zyl::link::NetworkZYL7000Controller unit(nullptr, host, port, client);
  unit.connect();
  std::cout << zyl::link::encode_json(unit.acquire_control(label)) << std::endl;
  int received = 0;
  sigwait(&signals, &received);
  try {
    unit.release_control();
  } catch (const std::exception&) {
    // The server drops the hold with the connection anyway.
  }
  unit.disconnect();
  return 0;
}

}  // namespace

// Registers "discover" and "hold-control"; both run without the usual
// one-shot connection, through `offline`.
void add_discover_commands(CLI::App& app, const std::string& host, const int& port, std::function<int()>& offline) {
  static DiscoverArguments arguments;
  auto* discover_command = app.add_subcommand(
      "discover",
      "Search for units as the laptop window does (USB-B, UDP query, probe sweep); one JSON line per unit. "
      "--port is the port searched; --host is probed first");
  discover_command->add_option("--udp-window", arguments.udp_window, "Seconds to collect UDP replies")
      ->capture_default_str()
      ->check(CLI::Range(0.0, 30.0));
  discover_command->add_flag("--no-usb", arguments.no_usb, "Leave the USB-B bridge out");
  discover_command->add_flag("--progress", arguments.progress, "Print the count found so far on standard error");
  discover_command->add_option("--probe-host", arguments.hosts, "Sweep only these hosts (repeatable)");
  discover_command->add_option("--query-target", arguments.targets,
                               "Send the UDP query only to HOST[:PORT] (repeatable)");
  discover_command->callback([&] { offline = [&] { return discover(host, port, arguments); }; });

  static std::string label = "bench laptop";
  auto* hold = app.add_subcommand("hold-control", "Take control of the unit and keep it until interrupted");
  hold->add_option("--label", label, "Client label the unit shows as its owner")->capture_default_str();
  hold->callback([&] { offline = [&] { return hold_control(host, port, label); }; });
}
