// Record rules of discovery: keys, labels, sorting, the wire formats and the
// target lists. No sockets here except in probe_zyl_server.

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <chrono>
#include <map>
#include <set>

#include "instrument/parsing.hpp"
#include "link/discovery.hpp"
#include "link/errors.hpp"
#include "link/socket.hpp"
#include "link/socket_system.hpp"

namespace zyl::link {
namespace {

using instrument::lower;
using instrument::strip;

constexpr std::size_t MAX_GREETING_BYTES = 1024 * 1024;

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// A member as text; absent or null gives the empty text.
std::string member_text(const Json& map, const char* name) {
  // Callers may pass a record that is not a map; it then reads as one with no members.
  if (!map.is_object()) return {};
  const auto found = map.find(name);
  if (found == map.end() || found->is_null()) return {};
  return value_text(*found);
}

// Truth of a value as a loosely typed peer means it.
bool truthy(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_null()) return false;
  if (value.is_number_integer()) return value.get<std::int64_t>() != 0;
  if (value.is_number()) return value.get<double>() != 0.0;
  // Only the empty string is false, so the texts "0" and "false" count as true.
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  // Arrays and objects remain here; they count as true when they have elements.
  return !value.empty();
}

std::optional<std::int64_t> parse_integer(std::string_view text) {
  const std::string t = strip(text);
  std::string_view digits = t;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// A port member as an integer: JSON integers and texts holding one.
std::optional<std::int64_t> integer_member(const Json& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_string()) return parse_integer(value.get_ref<const std::string&>());
  // Floating-point numbers end here too: 8765.0 is not taken as a port.
  return std::nullopt;
}

// Splits at each dot and keeps empty parts, so "1..2" gives three parts and an empty text gives
// one empty part.
std::vector<std::string> dotted_parts(const std::string& address) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const auto dot = address.find('.', start);
    parts.push_back(address.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return parts;
}

std::optional<std::string> network_prefix(const std::string& address) {
  const auto parts = dotted_parts(address);
  if (parts.size() != 4) return std::nullopt;
  return parts[0] + "." + parts[1] + "." + parts[2] + ".";
}

bool is_loopback_address(const std::string& text) {
  const auto address = parse_ipv4(text);
  return address && address->is_loopback();
}

// Common record shape for UDP replies and greetings. It sets no "transport", which
// device_transport reads as "lan". An identity without a serial or firmware member shows "--", and
// a message without a control map counts as available.
DiscoveredDevice lan_record(const std::string& host, int port, const Json& identity, const Json& message) {
  const auto device = message.find("device");
  const auto control = message.find("control");
  return Json{{"host", host},
              {"port", port},
              {"model", member_text(identity, "model")},
              {"serial", identity.contains("serial_number") ? member_text(identity, "serial_number") : "--"},
              {"firmware", identity.contains("firmware_version") ? member_text(identity, "firmware_version") : "--"},
              {"device", device != message.end() && device->is_object() ? *device : Json::object()},
              {"control", control != message.end() && control->is_object() ? *control : Json{{"available", true}}}};
}

}  // namespace

// ------------------------------------------------------------ record rules

std::string device_transport(const DiscoveredDevice& device) {
  const std::string transport = lower(strip(member_text(device, "transport")));
  return transport.empty() ? "lan" : transport;
}

bool is_usb_device(const DiscoveredDevice& device) { return device_transport(device) == "usb"; }

// Not the opposite of is_usb_device: a record with some third transport is neither. device_key
// still files such a record under "lan", while sort_devices places it after the LAN records.
bool is_lan_device(const DiscoveredDevice& device) { return device_transport(device) == "lan"; }

DeviceKey device_key(const DiscoveredDevice& device) {
  if (is_usb_device(device)) {
    // The path comes first because it tells two bridges apart even when their serials are equal or
    // missing.
    std::string id = member_text(device, "usb_path");
    if (id.empty()) id = member_text(device, "serial");
    return DeviceKey{"usb", id, 0};
  }
  int port = 0;
  // The contains test must come first, since operator[] on a const object requires the key to
  // exist. A missing, unreadable or out-of-range port leaves 0 in the key.
  if (device.is_object() && device.contains("port")) {
    const auto value = integer_member(device["port"]);
    if (value && *value >= INT_MIN && *value <= INT_MAX) port = static_cast<int>(*value);
  }
  return DeviceKey{"lan", member_text(device, "host"), port};
}

Json device_control(const DiscoveredDevice& device) {
  if (!device.is_object()) return Json::object();
  const auto control = device.find("control");
  return control != device.end() && control->is_object() ? *control : Json::object();
}

bool device_available(const DiscoveredDevice& device) {
  const Json control = device_control(device);
  const auto available = control.find("available");
  return available == control.end() || truthy(*available);
}

std::string clean_owner_label(const Json& owner_label) {
  std::string owner = owner_label.is_null() ? std::string() : strip(value_text(owner_label));
  if (owner.empty()) return "another computer";
  const std::string folded = lower(owner);
  for (const std::string_view suffix : {" laptop", " computer", " client"}) {
    if (folded.size() >= suffix.size() && folded.compare(folded.size() - suffix.size(), suffix.size(), suffix) == 0) {
      owner = strip(std::string_view(owner).substr(0, owner.size() - suffix.size()));
      break;
    }
  }
  return owner.empty() ? "another computer" : owner;
}

std::string device_label(const DiscoveredDevice& device, bool connected) {
  std::string serial = strip(member_text(device, "serial"));
  if (serial.empty()) serial = "--";
  const std::string prefix = std::string(DISPLAY_PRODUCT_NAME) + " (" + serial + "):";
  const bool available = device_available(device);
  if (is_usb_device(device)) {
    const char* status = connected ? "Connected" : available ? "Available" : "Offline";
    return prefix + " USB " + status;
  }
  std::string host = strip(member_text(device, "host"));
  if (host.empty()) host = "--";
  if (connected) return prefix + " " + host + " Connected";
  const Json control = device_control(device);
  const auto owner_member = control.find("owner_label");
  const std::string owner = clean_owner_label(owner_member != control.end() ? *owner_member : Json());
  std::string status = "Available";
  if (!available) status = lower(owner) == "offline" ? "Offline" : "Busy (" + owner + " using it)";
  return prefix + " " + host + " " + status;
}

std::vector<DeviceOption> device_options(const std::vector<DiscoveredDevice>& devices,
                                         const std::function<bool(const DiscoveredDevice&)>& is_connected) {
  std::vector<DeviceOption> options;
  std::map<std::string, int> seen;
  for (const auto& device : devices) {
    // is_connected may be empty, and calling an empty std::function throws, so it is tested first.
    const std::string label = device_label(device, is_connected && is_connected(device));
    std::string text = label;
    // The count is kept per plain label and read before it is raised: the first "X" gets no
    // suffix, the second one zero-width space, the third two.
    for (int repeat = seen[label]++; repeat > 0; --repeat) text += ZERO_WIDTH_SPACE;
    options.push_back(DeviceOption{std::move(text), device});
  }
  return options;
}

std::string searching_selection_text(std::size_t found) { return "Found " + std::to_string(found) + "... searching"; }

std::string discovery_status_text(std::size_t found) {
  if (found == 0) return NO_SERVERS_STATUS;
  return "Found " + std::to_string(found) + " ZYL server(s). Select one, then press Connect.";
}

std::vector<DiscoveredDevice> sort_devices(std::vector<DiscoveredDevice> devices) {
  const auto sort_text = [](const DiscoveredDevice& device) {
    std::string text = member_text(device, "host");
    return text.empty() ? member_text(device, "usb_path") : text;
  };
  std::stable_sort(devices.begin(), devices.end(), [&](const DiscoveredDevice& a, const DiscoveredDevice& b) {
    // The group is compared before the text, so a USB path can never sort in among the hosts.
    const int group_a = is_lan_device(a) ? 0 : 1;
    const int group_b = is_lan_device(b) ? 0 : 1;
    if (group_a != group_b) return group_a < group_b;
    return sort_text(a) < sort_text(b);
  });
  return devices;
}

std::optional<int> parse_port_field(std::string_view text) {
  const auto value = parse_integer(text);
  // The range is checked before narrowing to int. Negative numbers and those above 65535 still
  // pass; discovery_port applies the port limits.
  if (!value || *value < INT_MIN || *value > INT_MAX) return std::nullopt;
  return static_cast<int>(*value);
}

int discovery_port(std::string_view port_field) {
  const auto port = parse_port_field(port_field);
  // A number that is no port would only make every send fail.
  return port && *port > 0 && *port <= 65535 ? *port : DEFAULT_SERVER_PORT;
}

DeviceKey current_server_key(const std::optional<DeviceKey>& connected_key, std::string_view host_field,
                             std::string_view port_field) {
  if (connected_key) return *connected_key;
  return DeviceKey{"lan", strip(host_field), parse_port_field(port_field).value_or(0)};
}

DiscoveredDevice overlay_probe(const DiscoveredDevice& device, const std::optional<DiscoveredDevice>& probed) {
  if (is_usb_device(device)) return device;
  DiscoveredDevice copy = device.is_object() ? device : Json::object();
  if (probed && probed->is_object()) {
    // Overlays top-level keys only: "control" and "device" are replaced whole, not merged, and
    // keys the probe does not return keep their old values.
    for (const auto& [key, value] : probed->items()) copy[key] = value;
  } else {
    // Replaces the whole control map, so an earlier owner's name does not linger on a unit that no
    // longer answers.
    copy["control"] = Json{{"available", false}, {"owner_label", "offline"}};
  }
  return copy;
}

std::vector<DiscoveredDevice> reprobe_devices(
    const std::vector<DiscoveredDevice>& devices,
    const std::function<std::optional<DiscoveredDevice>(const std::string& host, int port)>& probe) {
  std::vector<DiscoveredDevice> updated;
  updated.reserve(devices.size());
  for (const auto& device : devices) {
    if (is_usb_device(device)) {
      updated.push_back(device);
      continue;
    }
    const DeviceKey key = device_key(device);
    std::optional<DiscoveredDevice> probed;
    // A supplied probe may throw; the record then counts as unanswered and the pass goes on, so
    // the result keeps one entry per input in the same order.
    try {
      probed = probe ? probe(key.id, key.port) : probe_zyl_server(key.id, key.port);
    } catch (...) {
      probed.reset();
    }
    updated.push_back(overlay_probe(device, probed));
  }
  return updated;
}

// ------------------------------------------------------------- wire rules

bool identity_accepted(const Json& identity) {
  if (!identity.is_object()) return false;
  // A missing model reads as empty text and fails here, so an empty identity is refused.
  if (!starts_with(member_text(identity, "model"), "ZYL-7")) return false;
  const std::string brand = member_text(identity, "brand");
  return brand.empty() || brand == "HVK" || brand == "Oltrana";
}

std::string discovery_query(int port) { return encode_json(Json{{"type", DISCOVERY_MAGIC}, {"port", port}}); }

std::optional<DiscoveredDevice> parse_discovery_reply(std::string_view data, const std::string& sender,
                                                      int default_port) {
  Json reply;
  try {
    reply = parse_message(utf8_replace_invalid(data.substr(0, MAX_DISCOVERY_DATAGRAM_BYTES)));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (reply.value("type", Json()) != DISCOVERY_REPLY) return std::nullopt;
  // Absent, empty or 0 (anything false) means the query's port.
  int port = default_port;
  if (const auto member = reply.find("port"); member != reply.end() && truthy(*member)) {
    const auto value = integer_member(*member);
    if (!value || *value <= 0 || *value > 65535) return std::nullopt;
    port = static_cast<int>(*value);
  }
  Json identity = Json::object();
  if (const auto member = reply.find("identity"); member != reply.end() && truthy(*member)) {
    if (!member->is_object()) return std::nullopt;
    identity = *member;
  }
  if (!identity_accepted(identity)) return std::nullopt;
  return lan_record(sender, port, identity, reply);
}

std::optional<DiscoveredDevice> parse_greeting(std::string_view line, const std::string& host, int port) {
  Json hello;
  try {
    hello = parse_message(line);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (hello.value("type", Json()) != "hello") return std::nullopt;
  const auto member = hello.find("identity");
  // An identity that is not a map becomes an empty one, which identity_accepted then refuses for
  // lack of a model.
  const Json identity = member != hello.end() && member->is_object() ? *member : Json::object();
  if (!identity_accepted(identity)) return std::nullopt;
  return lan_record(host, port, identity, hello);
}

namespace detail {

// The probe with a way to give up early (a search being cancelled).
std::optional<DiscoveredDevice> probe_server(const std::string& host, int port, const ProbeTimeouts& timeouts,
                                             const std::function<bool()>& cancelled) {
  // Must precede the cast to 16 bits, which would wrap: 65616 would connect to port 80.
  if (port <= 0 || port > 65535) return std::nullopt;
  try {
    // Connecting has its own time limit, and the read deadline starts only afterwards, so the two
    // add up: 0.18 + 0.35 seconds by default. `cancelled` goes to the connect alone; the read loop
    // ends by its deadline.
    auto stream = TcpStream::connect(host, static_cast<std::uint16_t>(port), timeouts.connect_seconds, cancelled);
    // One deadline for the whole line, so a peer that trickles bytes cannot
    // hold the probe longer than a silent one.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeouts.read_seconds);
    std::string buffer;
    for (;;) {
      const auto newline = buffer.find('\n');
      if (newline != std::string::npos) {
        // Keeps the first line only; bytes that arrived after the newline are dropped.
        buffer.resize(newline);
        break;
      }
      if (buffer.size() > MAX_GREETING_BYTES) return std::nullopt;
      const double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return std::nullopt;
      // Each read may wait only for what remains: if the first chunk took 0.20 of 0.35 seconds,
      // the next gets 0.15.
      stream->set_receive_timeout(left);
      char chunk[8192];
      const std::size_t got = stream->receive(chunk, sizeof chunk);
      // Zero bytes means the peer closed before ending its line; the partial text is not parsed.
      if (got == 0) return std::nullopt;
      buffer.append(chunk, got);
    }
    stream->shutdown();
    return parse_greeting(buffer, host, port);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace detail

std::optional<DiscoveredDevice> probe_zyl_server(const std::string& host, int port, const ProbeTimeouts& timeouts) {
  return detail::probe_server(host, port, timeouts, {});
}

// --------------------------------------------------------------- targets

std::vector<std::string> local_ipv4_addresses() {
  std::vector<std::string> addresses;
  for (const Ipv4Address address : socket_system::host_addresses()) {
    const std::string text = address_text(address);
    if (std::find(addresses.begin(), addresses.end(), text) == addresses.end()) addresses.push_back(text);
  }
  return addresses;
}

std::vector<UdpTarget> discovery_broadcast_targets(int port, const std::vector<std::string>& local_addresses,
                                                   bool loopback_only) {
  std::vector<UdpTarget> targets;
  const auto add = [&](const std::string& host) {
    UdpTarget target{host, port};
    if (std::find(targets.begin(), targets.end(), target) == targets.end()) targets.push_back(std::move(target));
  };
  // The limited broadcast address and the socket layer's symbolic broadcast
  // name are the same address: it gets the query once.
  add(loopback_only ? LOOPBACK_BROADCAST : "255.255.255.255");
  for (const auto& address : local_addresses) {
    const auto prefix = network_prefix(address);
    // The comparison works as an exclusive or: normally 127.x addresses are skipped, with
    // loopback_only all others are.
    if (!prefix || starts_with(address, "127.") != loopback_only) continue;
    add(*prefix + "255");
  }
  return targets;
}

std::vector<std::string> discovery_candidate_hosts(std::string_view server_host_field,
                                                   const std::vector<std::string>& local_addresses,
                                                   bool loopback_only) {
  std::vector<std::string> hosts;
  std::set<std::string> seen;
  const auto add = [&](const std::string& host) {
    if (!host.empty() && seen.insert(host).second) hosts.push_back(host);
  };
  const std::string field = strip(server_host_field);
  if (!loopback_only || is_loopback_address(field)) add(field);
  add("127.0.0.1");
  for (const auto& address : local_addresses) {
    const auto prefix = network_prefix(address);
    if (!prefix || starts_with(address, "127.") != loopback_only) continue;
    for (int last = 1; last <= 254; ++last) add(*prefix + std::to_string(last));
  }
  if (!loopback_only) {
    for (int last = 2; last <= 254; ++last) add("192.168.7." + std::to_string(last));
  }
  return hosts;
}

}  // namespace zyl::link
