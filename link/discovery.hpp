#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "instrument/clock.hpp"
#include "link/json_line.hpp"
#include "link/protocol_words.hpp"

namespace zyl::link {

// Finding units: the USB-B bridge, the UDP query answered by the servers on
// the LAN, and a sweep of TCP greeting probes. Plain C++; a window runs a
// DeviceDiscovery and posts its callbacks to its event loop.

// The datagrams' words, the port and the broadcast addresses are the
// protocol's (link/protocol_words.hpp); LOOPBACK_BROADCAST is where the query
// goes instead of 255.255.255.255 while only loopback traffic is allowed.
inline constexpr const char* DISPLAY_PRODUCT_NAME = "ZYL-9220T";
inline constexpr std::size_t DISCOVERY_POOL_SIZE = 48;

// Texts the device drop-down and status line show around a search.
inline constexpr const char* SEARCHING_TEXT = "Searching for ZYL units...";
inline constexpr const char* NO_SERVERS_TEXT = "No ZYL servers found";
inline constexpr const char* NO_SERVERS_STATUS = "No ZYL servers found. Check LAN cable and Pi server.";
inline constexpr const char* SEARCH_FOR_DEVICES_TEXT = "Search for devices";
inline constexpr const char* ZERO_WIDTH_SPACE = "\u200B";
// "Refresh" while a unit is connected starts nothing and says this.
inline constexpr const char* ALREADY_CONNECTED_TITLE = "Already connected";
inline constexpr const char* ALREADY_CONNECTED_TEXT = "Disconnect from the current unit before searching for another device.";

// One unit found by discovery. An open record keyed by text, like the
// records of discover_usb_devices, so that fields copied from a server's
// answer travel with it unchanged. Keys: "transport" ("usb"; absent or "lan"
// for a LAN unit), "host", "port", "usb_path", "usb_path_raw" (USB only),
// "model", "serial", "firmware", "state" (USB only), "device" (map),
// "control" (map with "available" and "owner_label").
using DiscoveredDevice = Json;

// Identity of a record for de-duplication and for recognising the connected
// unit. USB: ("usb", path, or serial when the path is empty); port stays 0.
// LAN: ("lan", host, port).
struct DeviceKey {
  std::string transport;  // "usb" or "lan"
  std::string id;
  int port = 0;
  auto operator<=>(const DeviceKey&) const = default;
};

// ------------------------------------------------------------ record rules

// "transport" lower-cased; absent counts as "lan".
std::string device_transport(const DiscoveredDevice& device);
bool is_usb_device(const DiscoveredDevice& device);
bool is_lan_device(const DiscoveredDevice& device);  // transport absent or "lan"
DeviceKey device_key(const DiscoveredDevice& device);

// The record's control map (a non-map counts as empty) and its "available"
// (absent: true).
Json device_control(const DiscoveredDevice& device);
bool device_available(const DiscoveredDevice& device);

// The owner's computer name from a control map's "owner_label": trimmed,
// a trailing " laptop", " computer" or " client" cut (first match only);
// empty gives "another computer".
std::string clean_owner_label(const Json& owner_label);

// "ZYL-9220T ({serial}): {host} Available" and its variants "Busy ({owner}
// using it)", "Offline", "Connected"; USB records "... USB {status}".
// `connected`: the record is the unit the window is connected to.
std::string device_label(const DiscoveredDevice& device, bool connected);

// The drop-down's options for a list: visible labels in list order, a label
// seen k times before getting k zero-width spaces appended, so every text is
// unique while it looks the same.
struct DeviceOption {
  std::string text;
  DiscoveredDevice device;
};
std::vector<DeviceOption> device_options(const std::vector<DiscoveredDevice>& devices,
                                         const std::function<bool(const DiscoveredDevice&)>& is_connected = {});

// "Found {n}... searching": the drop-down while a search still runs.
std::string searching_selection_text(std::size_t found);
// "Found {n} ZYL server(s). Select one, then press Connect.", or
// NO_SERVERS_STATUS for none.
std::string discovery_status_text(std::size_t found);

// LAN records before all others; within each group by "host" (or "usb_path"
// when the host is empty) as plain text. Stable.
std::vector<DiscoveredDevice> sort_devices(std::vector<DiscoveredDevice> devices);

// The server-port field as an integer; no value when it does not hold one.
std::optional<int> parse_port_field(std::string_view text);
// The port a search uses: the field, or DEFAULT_SERVER_PORT.
int discovery_port(std::string_view port_field);
// The key of the unit the window talks to: `connected_key` when set, else
// ("lan", host field trimmed, port field or 0).
DeviceKey current_server_key(const std::optional<DeviceKey>& connected_key, std::string_view host_field,
                             std::string_view port_field);

// The availability re-probe of a listed unit: a copy of `device` overlaid
// with the probe's fields, or, without an answer, with control
// {"available": false, "owner_label": "offline"}. USB records are returned
// unchanged.
DiscoveredDevice overlay_probe(const DiscoveredDevice& device, const std::optional<DiscoveredDevice>& probed);
// One availability pass over a list, in order, on the calling thread: each
// LAN record probed at its host and port and overlaid as above.
std::vector<DiscoveredDevice> reprobe_devices(
    const std::vector<DiscoveredDevice>& devices,
    const std::function<std::optional<DiscoveredDevice>(const std::string& host, int port)>& probe = {});

// ------------------------------------------------------------- wire rules

// Identity "model" begins "ZYL-7"; "brand" empty, "HVK" or "Oltrana".
bool identity_accepted(const Json& identity);

// The query datagram: {"type": "HVK_ZYL_DISCOVER_V1", "port": P}.
std::string discovery_query(int port);

// A reply datagram (at most 8192 bytes, invalid UTF-8 replaced) from
// `sender`; no value when it is not an accepted reply. "port" absent, empty
// or 0 gives `default_port`.
std::optional<DiscoveredDevice> parse_discovery_reply(std::string_view data, const std::string& sender,
                                                      int default_port);

// A greeting line ("hello") read from host:port; no value when it is not an
// accepted one.
std::optional<DiscoveredDevice> parse_greeting(std::string_view line, const std::string& host, int port);

struct ProbeTimeouts {
  double connect_seconds = 0.18;
  double read_seconds = 0.35;
};

// Connects, reads the server's greeting line, closes. Sends nothing. Any
// failure gives no value. Safe on any thread.
std::optional<DiscoveredDevice> probe_zyl_server(const std::string& host, int port, const ProbeTimeouts& timeouts = {});

// --------------------------------------------------------------- targets

struct UdpTarget {
  std::string host;
  int port = 0;
  bool operator==(const UdpTarget&) const = default;
};

// This computer's IPv4 addresses (its host name resolved), in the order
// returned, duplicates dropped; empty on a resolution error.
std::vector<std::string> local_ipv4_addresses();

// Where the query goes. Normally 255.255.255.255 and, for each local address
// with four dotted parts outside 127.0.0.0/8, its /24 broadcast (a.b.c.255).
// With `loopback_only` the loopback network stands in for the LAN:
// LOOPBACK_BROADCAST, then a.b.c.255 for each local address inside
// 127.0.0.0/8; nothing outside it. Duplicates dropped.
std::vector<UdpTarget> discovery_broadcast_targets(int port, const std::vector<std::string>& local_addresses,
                                                   bool loopback_only);

// Hosts of the TCP sweep, duplicates and empty texts dropped: the server-host
// field (trimmed), 127.0.0.1, a.b.c.1..254 for each local address with four
// dotted parts outside 127.0.0.0/8, then 192.168.7.2..254. With
// `loopback_only`: the host field only when it is a 127.x.y.z address,
// 127.0.0.1, then a.b.c.1..254 for each local address inside 127.0.0.0/8;
// nothing outside it.
std::vector<std::string> discovery_candidate_hosts(std::string_view server_host_field,
                                                   const std::vector<std::string>& local_addresses,
                                                   bool loopback_only);

// --------------------------------------------------------------- search

struct DiscoveryTimings {
  ProbeTimeouts probe;
  double udp_window_seconds = 1.2;           // replies are read until then
  double udp_receive_timeout_seconds = 0.25;
  int usb_timeout_ms = 2000;                 // per bridge asked for its identity
  double usb_hard_timeout_seconds = 8.0;     // a hanging HID call is abandoned after this
};

// What a search needs from the outside world. Every member may be left
// empty for the real thing; tests replace them.
struct DiscoveryOptions {
  // Only loopback traffic (127.0.0.0/24 as the local network). No value:
  // the environment's ZYL_LOOPBACK_ONLY=1 decides.
  std::optional<bool> loopback_only;
  // The computer's own addresses. Default: local_ipv4_addresses(), or just
  // 127.0.0.1 with loopback_only.
  std::function<std::vector<std::string>()> local_addresses;
  // Fixed query targets and sweep hosts instead of those derived above.
  std::optional<std::vector<UdpTarget>> udp_targets;
  std::optional<std::vector<std::string>> candidate_hosts;
  // USB-B bridges: called on its own thread with the per-bridge time-out.
  // Default: discover_usb_devices over hidapi. `use_usb` false skips USB.
  std::function<std::vector<DiscoveredDevice>(int timeout_ms)> usb_source;
  bool use_usb = true;
  // The TCP probe. Default: probe_zyl_server with timings.probe.
  std::function<std::optional<DiscoveredDevice>(const std::string& host, int port)> probe;
  DiscoveryTimings timings;
  std::size_t pool_size = DISCOVERY_POOL_SIZE;
  std::shared_ptr<instrument::Clock> clock;  // none: the system clock
};

// Results of a search. Both are called on the search's own thread (never
// with a lock of the search held); a window posts them to its event loop.
struct DiscoveryCallbacks {
  // The records found so far, in the order found, each time one was added
  // or replaced (searching = true).
  std::function<void(std::vector<DiscoveredDevice>)> on_progress;
  // The final list, sorted; also after a failure inside the search (then
  // what was found so far). Not called after cancel().
  std::function<void(std::vector<DiscoveredDevice>)> on_finished;
};

// Parameters read from the window when a search starts.
struct DiscoveryRequest {
  int port = DEFAULT_SERVER_PORT;  // see discovery_port()
  std::string server_host;         // the server-host field
};

// One search at a time on a background thread: USB first (cut off after its
// hard time-out), then the UDP query with each reply confirmed by a probe,
// then the probe sweep over a pool of threads. Records are de-duplicated by
// device_key; a later one replaces an earlier one in its place.
class DeviceDiscovery {
 public:
  explicit DeviceDiscovery(DiscoveryOptions options = {}, DiscoveryCallbacks callbacks = {});
  // Cancels a running search and waits for its threads (a few tenths of a
  // second at most; an abandoned USB enumeration is left to finish alone).
  ~DeviceDiscovery();
  DeviceDiscovery(const DeviceDiscovery&) = delete;
  DeviceDiscovery& operator=(const DeviceDiscovery&) = delete;

  // Starts a search; false (and nothing happens) while one runs.
  bool start(const DiscoveryRequest& request);
  // Stops the running search soon; no callback follows. Returns at once.
  void cancel();
  // Waits until the running search has ended (callbacks done).
  void wait();
  bool running() const;

  // The whole search on the calling thread; returns the final list and also
  // calls the callbacks. For command-line tools and tests.
  std::vector<DiscoveredDevice> run(const DiscoveryRequest& request);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// The USB step alone: `source` on a thread of its own named
// "zyl-usb-discovery" (cut to the system's 15 bytes), waited for at most `hard_timeout_seconds` (measured on
// `clock`); without an answer by then the thread is abandoned and its late
// result dropped. Errors give an empty list.
std::vector<DiscoveredDevice> discover_usb_devices_with_timeout(
    const std::function<std::vector<DiscoveredDevice>(int timeout_ms)>& source, int timeout_ms,
    double hard_timeout_seconds, instrument::Clock& clock);

// The UDP step alone: sends the query to every target (a failed send is
// skipped), reads replies until the window closes, probes each accepted
// reply's host and port at once and keeps what the probe returns, keyed by
// (host, port), later replacing earlier. `cancelled` is polled between
// datagrams. No targets: returns at once. `on_verified`, when given, gets
// each kept record at once, so a window can list it before the window of
// replies closes.
std::vector<DiscoveredDevice> udp_discover_zyl_servers(
    int port, const std::vector<UdpTarget>& targets,
    const std::function<std::optional<DiscoveredDevice>(const std::string& host, int port)>& probe,
    const DiscoveryTimings& timings, instrument::Clock& clock, const std::function<bool()>& cancelled = {},
    const std::function<void(const DiscoveredDevice&)>& on_verified = {});

}  // namespace zyl::link
