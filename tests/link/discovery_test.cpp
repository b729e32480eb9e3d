// Device discovery: record rules as tables, the wire formats against crafted
// peers, and whole searches against several simulated servers on loopback.

#include "link/discovery.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "link/network_client.hpp"
#include "link/network_hardware_adapter.hpp"
#include "link/socket.hpp"
#include "tests/support/server_fixture.hpp"
#include "sim/fake_clock.hpp"
#include "server/hardware_server.hpp"
#include "sim/link/simulated_unit.hpp"

namespace zyl::link::testing {
namespace {

using Devices = std::vector<DiscoveredDevice>;

// The zero-width space draws nothing, so a text with it appended compares unequal to the plain
// text while looking the same in a list.
const std::string ZWSP = "\u200B";

// Leaves out the "transport" key on purpose: device_key reads such a record as "lan". The control
// map is a parameter because the label depends on it, and it may be a value that is no map at all,
// to check a malformed record.
DiscoveredDevice lan(const std::string& host, int port, const std::string& serial, Json control = Json{{"available", true}}) {
  return Json{{"host", host}, {"port", port}, {"model", "ZYL-7220"}, {"serial", serial}, {"firmware", "V1"},
              {"device", Json::object()}, {"control", std::move(control)}};
}

// Host and port are the same for all USB records, so they cannot tell two units apart. The key
// comes from usb_path instead, or from the serial when the path is empty.
DiscoveredDevice usb(const std::string& path, const std::string& serial, bool available = true) {
  return Json{{"transport", "usb"}, {"host", "USB-B"}, {"port", 0}, {"usb_path", path}, {"usb_path_raw", path},
              {"model", "ZYL-9220T"}, {"serial", serial}, {"firmware", ""}, {"state", Json{{"ok", true}}},
              {"device", Json::object()}, {"control", Json{{"available", available}}}};
}

// Keeps the order of the list, so a comparison with its result also checks sorting. A record
// without a host gives an empty string and so still shows up as a mismatch.
std::vector<std::string> hosts_of(const Devices& devices) {
  std::vector<std::string> hosts;
  for (const auto& device : devices) hosts.push_back(device.value("host", ""));
  return hosts;
}

// Passes false for the connected flag, so the expected lists read Available, Busy or Offline, and
// a test for Connected has to call device_label or device_options itself.
std::vector<std::string> labels_of(const Devices& devices) {
  std::vector<std::string> labels;
  for (const auto& device : devices) labels.push_back(device_label(device, false));
  return labels;
}

// A free TCP port on 127.0.0.1 (bound, then released).
int free_port() {
  // Port 0 lets the system choose. The listener closes on return, so another process can take the
  // number before the caller binds it; start_units retries for that reason.
  auto listener = TcpListener::listen("127.0.0.1", 0);
  return listener->port();
}

// ------------------------------------------------------------ record rules

TEST(DiscoveryLabels, StatusFollowsControlMapConnectionAndTransport) {
  struct Case {
    DiscoveredDevice device;
    bool connected;
    std::string label;
  };
  // The rows fix an order of precedence. Connected wins over busy and offline; then an owner label
  // "offline" in any case reads Offline; then the owner is named without one trailing "laptop" or
  // "computer". " laptop" is trimmed first and has no word before it, so it stays as the name. A
  // control value without "available", or one that is no map, counts as available even when an
  // owner is given. An unavailable USB unit reads Offline instead of Busy.
  const std::vector<Case> cases = {
      {lan("127.0.0.2", 8765, "SN1"), false, "ZYL-9220T (SN1): 127.0.0.2 Available"},
      {lan("127.0.0.2", 8765, "SN1"), true, "ZYL-9220T (SN1): 127.0.0.2 Connected"},
      {lan(" 127.0.0.2 ", 8765, " SN1 "), false, "ZYL-9220T (SN1): 127.0.0.2 Available"},
      {lan("", 8765, ""), false, "ZYL-9220T (--): -- Available"},
      {lan("h", 1, "S", Json{{"available", false}, {"owner_label", "Bench-PC laptop"}}), false,
       "ZYL-9220T (S): h Busy (Bench-PC using it)"},
      {lan("h", 1, "S", Json{{"available", false}, {"owner_label", "  Lab Computer "}}), false,
       "ZYL-9220T (S): h Busy (Lab using it)"},
      {lan("h", 1, "S", Json{{"available", false}, {"owner_label", "QA client laptop"}}), false,
       "ZYL-9220T (S): h Busy (QA client using it)"},
      {lan("h", 1, "S", Json{{"available", false}, {"owner_label", " laptop"}}), false,
       "ZYL-9220T (S): h Busy (laptop using it)"},
      {lan("h", 1, "S", Json{{"available", false}, {"owner_label", "x Laptop"}}), false,
       "ZYL-9220T (S): h Busy (x using it)"},
      {lan("h", 1, "S", Json{{"available", false}}), false, "ZYL-9220T (S): h Busy (another computer using it)"},
      {lan("h", 1, "S", Json{{"available", false}, {"owner_label", nullptr}}), false,
       "ZYL-9220T (S): h Busy (another computer using it)"},
      {lan("h", 1, "S", Json{{"available", false}, {"owner_label", "OffLine"}}), false, "ZYL-9220T (S): h Offline"},
      {lan("h", 1, "S", Json{{"available", false}, {"owner_label", "offline"}}), true, "ZYL-9220T (S): h Connected"},
      {lan("h", 1, "S", Json{{"owner_label", "someone laptop"}}), false, "ZYL-9220T (S): h Available"},
      {lan("h", 1, "S", Json("not a map")), false, "ZYL-9220T (S): h Available"},
      {usb("/dev/hidraw3", "U7"), false, "ZYL-9220T (U7): USB Available"},
      {usb("/dev/hidraw3", "U7", false), false, "ZYL-9220T (U7): USB Offline"},
      {usb("/dev/hidraw3", "U7", false), true, "ZYL-9220T (U7): USB Connected"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(device_label(c.device, c.connected), c.label) << c.device.dump();
  }
}

TEST(DiscoveryLabels, IdenticalLabelsBecomeUniqueButLookTheSame) {
  // Two units reached on one host under two ports, both without a serial.
  const Devices devices = {lan("127.0.0.1", 8765, ""), lan("127.0.0.1", 8766, ""), lan("127.0.0.2", 8765, ""),
                           lan("127.0.0.1", 8767, "")};
  const auto options = device_options(devices);
  ASSERT_EQ(options.size(), 4u);
  const std::string label = "ZYL-9220T (--): 127.0.0.1 Available";
  EXPECT_EQ(options[0].text, label);
  EXPECT_EQ(options[1].text, label + ZWSP);
  EXPECT_EQ(options[2].text, "ZYL-9220T (--): 127.0.0.2 Available");
  EXPECT_EQ(options[3].text, label + ZWSP + ZWSP);
  // An option carries its whole record, so a choice between labels that look alike still leads to
  // the right port.
  EXPECT_EQ(options[1].device["port"], 8766);
  EXPECT_EQ(options[3].device["port"], 8767);

  // The connected unit reads "Connected", and a label is counted as shown.
  const DeviceKey current = current_server_key(std::nullopt, " 127.0.0.1 ", "8766");
  const auto marked = device_options(devices, [&](const DiscoveredDevice& d) { return device_key(d) == current; });
  EXPECT_EQ(marked[0].text, label);
  EXPECT_EQ(marked[1].text, "ZYL-9220T (--): 127.0.0.1 Connected");
  // Once the second unit reads Connected it leaves the group of equal "Available" labels. The last
  // unit is then the second of that group, not the third, and carries one zero-width space where
  // it had two before.
  EXPECT_EQ(marked[3].text, label + ZWSP);
}

TEST(DiscoveryRecords, KeysSortingAndPortFields) {
  // A LAN key is host and port, with 0 for a missing port and a numeric string converted. A USB
  // key is the path, then the serial, then empty text, with port 0. The transport is compared
  // without regard to case and put in lower case in the key.
  EXPECT_EQ(device_key(lan("127.0.0.3", 9000, "S")), (DeviceKey{"lan", "127.0.0.3", 9000}));
  EXPECT_EQ(device_key(Json{{"host", "h"}}), (DeviceKey{"lan", "h", 0}));
  EXPECT_EQ(device_key(Json{{"transport", "LAN"}, {"host", "h"}, {"port", "12"}}), (DeviceKey{"lan", "h", 12}));
  EXPECT_EQ(device_key(usb("/dev/hidraw1", "U1")), (DeviceKey{"usb", "/dev/hidraw1", 0}));
  EXPECT_EQ(device_key(usb("", "U1")), (DeviceKey{"usb", "U1", 0}));
  EXPECT_EQ(device_key(Json{{"transport", "USB"}}), (DeviceKey{"usb", "", 0}));

  // LAN before USB, then plain text order, stable for equal hosts.
  const Devices sorted = sort_devices({usb("/dev/b", "U2"), lan("192.168.7.2", 1, "A"), lan("192.168.7.10", 1, "B"),
                                       usb("/dev/a", "U1"), lan("192.168.7.10", 2, "C")});
  EXPECT_EQ(labels_of(sorted), (std::vector<std::string>{
                                   "ZYL-9220T (B): 192.168.7.10 Available", "ZYL-9220T (C): 192.168.7.10 Available",
                                   "ZYL-9220T (A): 192.168.7.2 Available", "ZYL-9220T (U2): USB Available",
                                   "ZYL-9220T (U1): USB Available"}))
      << "USB records share the host USB-B, so they keep their order";

  // One field text is read in two ways: search_port is what a search uses, parsed is the plain
  // integer reading.
  struct PortCase {
    std::string field;
    int search_port;
    std::optional<int> parsed;
  };
  // The rows "-5" and "70000" show the difference: both parse as integers, yet neither is a usable
  // port, so the search falls back to 8765. Text such as "87a5" or "8765.0" is refused as a whole
  // and not read up to the first bad character.
  for (const auto& c : std::vector<PortCase>{{"8765", 8765, 8765},
                                             {" 9000 ", 9000, 9000},
                                             {"+9001", 9001, 9001},
                                             {"87a5", 8765, std::nullopt},
                                             {"", 8765, std::nullopt},
                                             {"8765.0", 8765, std::nullopt},
                                             {"-5", 8765, -5},
                                             {"70000", 8765, 70000}}) {
    EXPECT_EQ(discovery_port(c.field), c.search_port) << c.field;
    EXPECT_EQ(parse_port_field(c.field), c.parsed) << c.field;
  }
  // A port field that does not parse gives 0 in the key, where a search would have used the
  // default port.
  EXPECT_EQ(current_server_key(std::nullopt, "192.168.7.2", "x"), (DeviceKey{"lan", "192.168.7.2", 0}));
  // A key passed in takes precedence, and the host and port fields are then ignored.
  EXPECT_EQ(current_server_key(DeviceKey{"usb", "/dev/hidraw0", 0}, "h", "1"), (DeviceKey{"usb", "/dev/hidraw0", 0}));

  EXPECT_EQ(discovery_status_text(0), "No ZYL servers found. Check LAN cable and Pi server.");
  EXPECT_EQ(discovery_status_text(2), "Found 2 ZYL server(s). Select one, then press Connect.");
  EXPECT_EQ(searching_selection_text(3), "Found 3... searching");
}

// Covers the three outcomes of a recheck: a probe that answers, a probe that fails, and a USB
// record that is passed through.
TEST(DiscoveryRecords, AvailabilityRecheckOverlaysTheProbe) {
  const Devices listed = {lan("127.0.0.1", 1, "A", Json{{"available", false}, {"owner_label", "x laptop"}}),
                          lan("127.0.0.2", 1, "B"), usb("/dev/hidraw0", "U")};
  std::vector<std::string> probed;
  // The stub notes its calls in order, which proves both that the LAN entries are probed in list
  // order and that nothing is called for the USB entry.
  const Devices updated = reprobe_devices(listed, [&](const std::string& host, int port) -> std::optional<DiscoveredDevice> {
    probed.push_back(host + ":" + std::to_string(port));
    // Answers with another serial and a free control map, so the expected label "A2 ... Available"
    // can only come from the new record and not from the listed busy one.
    if (host == "127.0.0.1") return lan(host, port, "A2");
    return std::nullopt;
  });
  EXPECT_EQ(probed, (std::vector<std::string>{"127.0.0.1:1", "127.0.0.2:1"})) << "USB entries are not probed";
  // A failed probe does not remove the unit: B keeps its serial and host from the old record and
  // just reads Offline.
  EXPECT_EQ(labels_of(updated), (std::vector<std::string>{"ZYL-9220T (A2): 127.0.0.1 Available",
                                                          "ZYL-9220T (B): 127.0.0.2 Offline",
                                                          "ZYL-9220T (U): USB Available"}));
  EXPECT_EQ(updated[2], listed[2]);
}

// ------------------------------------------------------------- targets

TEST(DiscoveryTargets, LoopbackRuleKeepsEveryTargetInsideLoopback) {
  // A mix chosen for the rules below: a LAN address, a loopback address outside 127.0.0.x, two
  // addresses in one /24, and an IPv6 address.
  const std::vector<std::string> locals = {"192.168.1.5", "127.0.1.1", "10.0.0.7", "10.0.0.8", "fe80::1"};

  EXPECT_EQ(discovery_broadcast_targets(8765, locals, false),
            (std::vector<UdpTarget>{{"255.255.255.255", 8765}, {"192.168.1.255", 8765}, {"10.0.0.255", 8765}}));
  EXPECT_EQ(discovery_broadcast_targets(8765, locals, true),
            (std::vector<UdpTarget>{{"127.255.255.255", 8765}, {"127.0.1.255", 8765}}));

  const auto normal = discovery_candidate_hosts(" 192.168.1.9 ", locals, false);
  ASSERT_EQ(normal.size(), 1u + 1u + 253u + 254u + 253u) << "the host field lies in the first /24";
  EXPECT_EQ(normal[0], "192.168.1.9");
  EXPECT_EQ(normal[1], "127.0.0.1");
  EXPECT_EQ(normal[2], "192.168.1.1");
  EXPECT_EQ(std::count(normal.begin(), normal.end(), "192.168.1.9"), 1) << "first occurrence kept";
  EXPECT_EQ(normal[2 + 253], "10.0.0.1") << "the second local address shares its /24 with the third";
  EXPECT_EQ(normal.back(), "192.168.7.254");
  EXPECT_EQ(normal[normal.size() - 253], "192.168.7.2");

  for (const std::string field : {"192.168.7.2", "localhost", "", "127.0.0.9"}) {
    const auto hosts = discovery_candidate_hosts(field, {"127.0.0.1", "192.168.1.5"}, true);
    for (const auto& host : hosts) ASSERT_EQ(host.rfind("127.0.0.", 0), 0u) << field << " gave " << host;
    EXPECT_EQ(hosts.size(), 254u) << field;
    EXPECT_EQ(hosts[0], field == "127.0.0.9" ? "127.0.0.9" : "127.0.0.1");
  }
}

// ------------------------------------------------------------ wire rules

TEST(DiscoveryWire, QueryDatagramIsExact) {
  // Compared as text and not as parsed JSON, so the key order and the blanks after colons and
  // commas are part of what is checked.
  EXPECT_EQ(discovery_query(8765), R"({"type": "HVK_ZYL_DISCOVER_V1", "port": 8765})");
  EXPECT_EQ(discovery_query(9001), R"({"type": "HVK_ZYL_DISCOVER_V1", "port": 9001})");
}

TEST(DiscoveryWire, RepliesAreAcceptedOnlyInTheExpectedForm) {
  // The identity object is left open here. The "}}" added in the rows closes first the identity
  // and then the whole message.
  const std::string good_identity = R"("identity": {"model": "ZYL-7420", "serial_number": "S9", "firmware_version": "F2")";
  struct Case {
    std::string data;
    std::optional<int> port;  // no value: ignored
  };
  // A port that is missing, 0 or empty falls back to the port of the search, while one that cannot
  // be read as an integer, such as "abc" or 1.5, discards the whole reply. The brand may be
  // absent, but a foreign one rejects the reply even when the model fits. Arrays, broken bytes and
  // an empty datagram must give no record and must not throw.
  const std::vector<Case> cases = {
      {R"({"type": "HVK_ZYL_DISCOVERY_REPLY_V1", "port": 9100, )" + good_identity + "}}", 9100},
      {R"({"type": "HVK_ZYL_DISCOVERY_REPLY_V1", )" + good_identity + "}}", 8765},
      {R"({"type": "HVK_ZYL_DISCOVERY_REPLY_V1", "port": 0, )" + good_identity + "}}", 8765},
      {R"({"type": "HVK_ZYL_DISCOVERY_REPLY_V1", "port": "", )" + good_identity + "}}", 8765},
      {R"({"type": "HVK_ZYL_DISCOVERY_REPLY_V1", "port": "abc", )" + good_identity + "}}", std::nullopt},
      {R"({"type": "HVK_ZYL_DISCOVERY_REPLY_V1", "port": 1.5, )" + good_identity + "}}", std::nullopt},
      {R"({"type": "HVK_ZYL_DISCOVER_V1", )" + good_identity + "}}", std::nullopt},
      {R"({"type": "HVK_ZYL_DISCOVERY_REPLY_V1", "identity": "ZYL-7220"})", std::nullopt},
      {R"({"type": "HVK_ZYL_DISCOVERY_REPLY_V1", "identity": {}})", std::nullopt},
      {R"({"type": "HVK_ZYL_DISCOVERY_REPLY_V1", "identity": {"model": "ZYL-7220", "brand": "Oltrana"}})", 8765},
      {R"({"type": "HVK_ZYL_DISCOVERY_REPLY_V1", "identity": {"model": "ZYL-7220", "brand": "HVK"}})", 8765},
      {R"({"type": "HVK_ZYL_DISCOVERY_REPLY_V1", "identity": {"model": "ZYL-7220", "brand": "Acme"}})", std::nullopt},
      {R"({"type": "HVK_ZYL_DISCOVERY_REPLY_V1", "identity": {"model": "XYZ-7220"}})", std::nullopt},
      {"[1, 2]", std::nullopt},
      {"\xff\xfe garbage", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto record = parse_discovery_reply(c.data, "127.0.0.5", 8765);
    // An ASSERT, because the lines after it look up the expected port, which has no value in the
    // rows that are to be ignored.
    ASSERT_EQ(record.has_value(), c.port.has_value()) << c.data;
    if (!record) continue;
    EXPECT_EQ((*record)["host"], "127.0.0.5");
    EXPECT_EQ((*record)["port"], *c.port);
    // A LAN record has no transport key, the same form that lan() builds and device_key reads as
    // "lan".
    EXPECT_FALSE(record->contains("transport"));
  }
  const auto record = parse_discovery_reply(cases[0].data, "127.0.0.5", 8765);
  EXPECT_EQ((*record)["serial"], "S9");
  EXPECT_EQ((*record)["firmware"], "F2");
  // The reply named no control state, so the record is filled with "available" and an empty device
  // map; later code can read both without checking for them.
  EXPECT_EQ((*record)["control"], (Json{{"available", true}}));
  EXPECT_EQ((*record)["device"], Json::object());
  const auto bare = parse_discovery_reply(R"({"type": "HVK_ZYL_DISCOVERY_REPLY_V1", "identity": {"model": "ZYL-7220"}})",
                                          "127.0.0.5", 8765);
  // A missing serial or firmware version becomes "--", so these fields hold text in any accepted
  // record.
  EXPECT_EQ((*bare)["serial"], "--");
  EXPECT_EQ((*bare)["firmware"], "--");
}

// A crafted server: answers every connection with one fixed text (or says
// nothing and holds the connection until stopped).
class LineServer {
 public:
  // The listener is opened in the initializer list, before the thread starts, so port() is valid
  // and clients can connect as soon as the constructor returns. With port 0 the system picks a
  // free one.
  explicit LineServer(std::optional<std::string> text, const std::string& host = "127.0.0.1", int port = 0)
      : text_(std::move(text)), listener_(TcpListener::listen(host, static_cast<std::uint16_t>(port))) {
    thread_ = std::thread([this] {
      // Accepted streams are kept until the loop ends. If they were dropped at once, a server that
      // says nothing would look like one that hung up, and the probe's timeout would not be
      // exercised.
      std::vector<std::unique_ptr<TcpStream>> held;
      while (auto stream = listener_->accept()) {
        if (text_) {
          // The client may already have gone when the text is sent. An exception leaving the
          // thread function would end the whole test program, so it is swallowed here.
          try {
            stream->send_all(*text_);
          } catch (const std::exception&) {
          }
        }
        held.push_back(std::move(stream));
      }
    });
  }
  ~LineServer() {
    // The shutdown has to come before the join: it makes the blocked accept() return null, which
    // ends the loop. The other way round, the join would wait for a thread that has no reason to
    // stop.
    listener_->shutdown();
    thread_.join();
  }
  int port() const { return listener_->port(); }

 private:
  std::optional<std::string> text_;
  std::unique_ptr<TcpListener> listener_;
  std::thread thread_;
};

// The line feed at the end completes the greeting. The extra text goes in after the identity
// object, so it has to begin with its own comma.
std::string hello(const std::string& identity_members, const std::string& extra = "") {
  return R"({"type": "hello", "identity": {)" + identity_members + "}" + extra + "}\n";
}

TEST(DiscoveryWire, ProbeListsOnlyAcceptedGreetings) {
  require_loopback_only();
  struct Case {
    std::optional<std::string> text;
    bool listed;
  };
  // Besides the brand rule known from the datagrams, these rows fix that the model is matched with
  // its case, that the type must be "hello", and that one invalid byte inside the model spoils the
  // line. The erase(30) row keeps the text up to the blank after "identity": and so loses the line
  // feed as well.
  const std::vector<Case> cases = {
      {hello(R"("model": "ZYL-7220", "brand": "Oltrana", "serial_number": "A")"), true},
      {hello(R"("model": "ZYL-7220", "brand": "HVK", "serial_number": "A")"), true},
      {hello(R"("model": "ZYL-7220", "serial_number": "A")"), true},
      {hello(R"("model": "ZYL-7220", "brand": "Acme")"), false},
      {hello(R"("model": "ZYL-8220")"), false},
      {hello(R"("model": "zyl-7220")"), false},
      {R"({"type": "state", "identity": {"model": "ZYL-7220"}})"
       "\n",
       false},
      {R"({"type": "hello", "identity": "ZYL-7220"})"
       "\n",
       false},
      {"this is no greeting\n", false},
      {"{\"type\": \"hello\", \"identity\": {\"model\": \"ZYL-7\xff\"}}\n", false},
      {hello(R"("model": "ZYL-7220")"), true},
      {std::string(hello(R"("model": "ZYL-7220")")).erase(30), false},  // cut off, no line feed
      {std::nullopt, false},                                          // says nothing
  };
  for (const auto& c : cases) {
    LineServer server(c.text);
    // The cut-off row and the silent row send no complete line and end by timeout, so short limits
    // keep the table quick.
    const auto record = probe_zyl_server("127.0.0.1", server.port(), ProbeTimeouts{0.5, 0.3});
    EXPECT_EQ(record.has_value(), c.listed) << c.text.value_or("(silent)");
  }

  LineServer full(hello(R"("model": "ZYL-7420", "serial_number": "S5", "firmware_version": "V9")",
                        R"(, "device": {"unit_name": "Bench"}, "control": {"available": false, "owner_label": "pc laptop"})"));
  const auto record = probe_zyl_server("127.0.0.1", full.port());
  ASSERT_TRUE(record);
  // The whole record is compared, so a key too many fails just as a missing one does. Device and
  // control are taken over from the greeting as they are.
  EXPECT_EQ(*record, (Json{{"host", "127.0.0.1"}, {"port", full.port()}, {"model", "ZYL-7420"}, {"serial", "S5"},
                           {"firmware", "V9"}, {"device", Json{{"unit_name", "Bench"}}},
                           {"control", Json{{"available", false}, {"owner_label", "pc laptop"}}}}));
  EXPECT_FALSE(probe_zyl_server("127.0.0.1", free_port())) << "nothing listening";
}

TEST(DiscoveryWire, RepliesAreProbedAndGarbageIgnored) {
  require_loopback_only();
  // A fake unit on UDP: checks the query and answers with garbage, a foreign
  // brand, and one good reply whose port points at a greeting server.
  LineServer greeting(hello(R"("model": "ZYL-7220", "serial_number": "G1")"));
  UdpSocket unit;
  // Bound before the query goes out, so a datagram that arrives before the responder thread runs
  // is queued by the system and not lost.
  unit.bind("127.0.0.1", 0);
  std::string query_seen;
  std::thread responder([&] {
    // The limited wait lets the thread end, and the join below return, even if no query arrives.
    const auto query = unit.receive(5.0);
    if (!query) return;
    query_seen = query->data;
    // The two unusable replies are sent first, so the good one is found only if the search goes on
    // reading after them.
    for (const std::string& reply :
         {std::string("\x01\x02 not json"), std::string(R"({"type": "HVK_ZYL_DISCOVERY_REPLY_V1", "identity": {"model": "ZYL-7220", "brand": "Acme"}})"),
          R"({"type": "HVK_ZYL_DISCOVERY_REPLY_V1", "port": )" + std::to_string(greeting.port()) +
              R"(, "identity": {"model": "ZYL-7220"}, "control": {"available": false}})"}) {
      unit.send_to(query->sender, query->sender_port, reply);
    }
  });
  DiscoveryTimings timings;
  timings.udp_window_seconds = 0.6;
  std::vector<std::string> probes;
  const auto found = udp_discover_zyl_servers(
      4242, {{"192.168.7.255", unit.local_port()}, {"127.0.0.1", unit.local_port()}},
      [&](const std::string& host, int port) {
        probes.push_back(host + ":" + std::to_string(port));
        return probe_zyl_server(host, port);
      },
      timings, *instrument::system_clock());
  // The join comes before query_seen is read: the responder thread writes that string without a
  // lock.
  responder.join();
  EXPECT_EQ(query_seen, R"({"type": "HVK_ZYL_DISCOVER_V1", "port": 4242})");
  // A single probe shows that the garbage and the foreign brand were dropped before any connection
  // was made, and that the port came from the reply and not from the query.
  EXPECT_EQ(probes, (std::vector<std::string>{"127.0.0.1:" + std::to_string(greeting.port())}));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["serial"], "G1");
  EXPECT_EQ(found[0]["control"], (Json{{"available", true}})) << "the greeting's word, not the datagram's";
}

// ---------------------------------------------------------- whole searches

// Simulated units, each served on its own loopback address, all on one port.
class DiscoverySearch : public ::testing::Test {
 protected:
  // The server is built from parts of the unit. Members are destroyed in reverse order, so the
  // server goes first while the unit still exists.
  struct Unit {
    sim::SimulatedUnit unit;
    std::unique_ptr<server::ZYLHardwareServer> server;
  };

  void SetUp() override { require_loopback_only(); }
  void TearDown() override {
    // The clients go before the servers, so that no adapter is left talking to a server that has
    // been stopped.
    adapters.clear();
    for (auto& unit : units) unit->server->stop();
  }

  void start_units(const std::vector<std::pair<std::string, std::string>>& hosts_and_serials) {
    // The loop also ends as soon as units is filled. A failed attempt therefore has to empty the
    // list again, or it would pass for a success.
    for (int attempt = 0; attempt < 20 && units.empty(); ++attempt) {
      port = free_port();
      try {
        for (const auto& [host, serial] : hosts_and_serials) start_unit(host, serial);
      } catch (const std::exception&) {
        // The port was taken on one of the addresses meanwhile: try another.
        for (auto& unit : units) unit->server->stop();
        units.clear();
      }
    }
    // A fatal failure in a helper leaves just the helper; the test that called it goes on.
    ASSERT_EQ(units.size(), hosts_and_serials.size());
  }

  // Needs port to be set already. The unit joins the list after its server has started, so one
  // whose start throws is not in the list that the error path stops.
  void start_unit(const std::string& host, const std::string& serial) {
    auto unit = std::make_unique<Unit>();
    sim::SimulatedUnitOptions unit_options;
    unit_options.clock = clock;
    unit_options.logger = quiet;
    unit_options.serial_number = serial;
    unit->unit = sim::make_simulated_unit(unit_options);
    server::HardwareServerOptions options;
    options.host = host;
    options.port = port;
    options.clock = clock;
    options.logger = quiet;
    unit->server = std::make_unique<server::ZYLHardwareServer>(unit->unit.served, options);
    unit->server->start();
    units.push_back(std::move(unit));
  }

  // The returned reference stays valid while more adapters are added, because the vector holds
  // pointers. It ends with the adapter, in TearDown or when the list is cleared.
  NetworkZYL7000Controller& connect(const std::string& host) {
    auto client = std::make_shared<ZYLNetworkClient>(host, port, 0.05, 15.0);
    adapters.push_back(std::make_unique<NetworkZYL7000Controller>(nullptr, host, port, client));
    adapters.back()->connect();
    return *adapters.back();
  }

  // No host list lets the search work out its own candidates, while an empty list switches the
  // sweep off. The UDP targets follow the same rule, which is how the tests run one path alone.
  DiscoveryOptions options(std::optional<std::vector<std::string>> hosts) {
    DiscoveryOptions o;
    o.loopback_only = true;
    o.use_usb = false;
    o.candidate_hosts = std::move(hosts);
    o.timings.udp_window_seconds = 0.5;
    return o;
  }

  // Runs the search in the calling thread and returns the final list. The progress lists are
  // stored in the order they came and are dropped when no vector is given.
  Devices search(DiscoveryOptions o, std::vector<Devices>* progress = nullptr) {
    DiscoveryCallbacks callbacks;
    callbacks.on_progress = [progress](Devices devices) {
      if (progress) progress->push_back(std::move(devices));
    };
    DeviceDiscovery discovery(std::move(o), callbacks);
    return discovery.run(DiscoveryRequest{port, "127.0.0.1"});
  }

  // Time for the simulated units and their servers. The searches do not get it from options(), so
  // their reply window is not tied to it.
  std::shared_ptr<sim::FakeClock> clock = std::make_shared<sim::FakeClock>();
  std::shared_ptr<spdlog::logger> quiet = quiet_logger();
  int port = 0;
  std::vector<std::unique_ptr<Unit>> units;
  std::vector<std::unique_ptr<NetworkZYL7000Controller>> adapters;
};

TEST_F(DiscoverySearch, ServersOnThreeLoopbackAddressesAreEachListedOnce) {
  // Started out of address order, so the sorted results below cannot come from the order of
  // starting.
  start_units({{"127.0.0.3", "SN-C"}, {"127.0.0.1", "SN-A"}, {"127.0.0.2", "SN-B"}});
  // Holding control is what turns this unit's label to Busy. The adapter stays in the fixture's
  // list, so the control lasts through the searches.
  connect("127.0.0.2").acquire_control("Bench-PC laptop");

  // The UDP query alone (the loopback broadcast reaches every server).
  const Devices by_udp = search(options(std::vector<std::string>{}));
  EXPECT_EQ(hosts_of(by_udp), (std::vector<std::string>{"127.0.0.1", "127.0.0.2", "127.0.0.3"}));

  // The sweep alone.
  auto sweep_only = options(std::vector<std::string>{"127.0.0.4", "127.0.0.3", "127.0.0.2", "127.0.0.1"});
  sweep_only.udp_targets = std::vector<UdpTarget>{};
  EXPECT_EQ(hosts_of(search(sweep_only)), (std::vector<std::string>{"127.0.0.1", "127.0.0.2", "127.0.0.3"}));

  // Both: every unit found twice, listed once.
  std::vector<Devices> progress;
  const Devices found = search(options(std::vector<std::string>{"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"}),
                               &progress);
  EXPECT_EQ(progress.size(), 6u) << "three from the UDP query, three from the sweep";
  // Progress delivers the list so far and not single units: it starts with one entry and ends with
  // three, although six hits were reported.
  EXPECT_EQ(progress.front().size(), 1u);
  EXPECT_EQ(progress.back().size(), 3u);
  EXPECT_EQ(labels_of(found), (std::vector<std::string>{"ZYL-9220T (SN-A): 127.0.0.1 Available",
                                                        "ZYL-9220T (SN-B): 127.0.0.2 Busy (Bench-PC using it)",
                                                        "ZYL-9220T (SN-C): 127.0.0.3 Available"}));
  EXPECT_EQ(found[1]["device"]["controller_count"], 1);

  // A query sent to one address reaches only that server.
  auto unicast = options(std::vector<std::string>{});
  unicast.udp_targets = std::vector<UdpTarget>{{"127.0.0.3", port}};
  EXPECT_EQ(hosts_of(search(unicast)), (std::vector<std::string>{"127.0.0.3"}));

  // A server that went away reads Offline on the next availability pass;
  // the unit connected to reads Connected.
  units[0]->server->stop();
  const Devices rechecked = reprobe_devices(found);
  const DeviceKey current{"lan", "127.0.0.1", port};
  const auto shown = device_options(rechecked, [&](const DiscoveredDevice& d) { return device_key(d) == current; });
  EXPECT_EQ(shown[0].text, "ZYL-9220T (SN-A): 127.0.0.1 Connected");
  EXPECT_EQ(shown[2].text, "ZYL-9220T (SN-C): 127.0.0.3 Offline");
}

TEST_F(DiscoverySearch, UnitsAnsweringTheQueryAreListedWhileRepliesAreStillCollected) {
  start_units({{"127.0.0.1", "SN-A"}, {"127.0.0.2", "SN-B"}});
  auto o = options(std::vector<std::string>{});
  auto window_clock = std::make_shared<sim::FakeClock>();
  o.clock = window_clock;  // the window of replies closes only when the test says so
  std::mutex mutex;
  std::vector<Devices> progress;
  std::atomic<bool> finished{false};
  DiscoveryCallbacks callbacks;
  // The search runs in the background after start(), so the list is shared between threads and
  // needs the lock, here and in the check below.
  callbacks.on_progress = [&](Devices devices) {
    std::lock_guard guard(mutex);
    progress.push_back(std::move(devices));
  };
  callbacks.on_finished = [&](const Devices&) { finished = true; };
  // Created after the objects its callbacks refer to, so it is destroyed before them.
  DeviceDiscovery discovery(o, callbacks);
  ASSERT_TRUE(discovery.start(DiscoveryRequest{port, ""}));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard guard(mutex);
    return !progress.empty() && progress.back().size() == 2;
  }));
  // Both units are listed by now, yet the window clock has not moved. This proves that units are
  // reported as they answer and not when the window closes.
  EXPECT_TRUE(discovery.running());
  EXPECT_FALSE(finished.load());
  window_clock->advance(o.timings.udp_window_seconds);
  ASSERT_TRUE(eventually([&] { return finished.load(); }));
}

TEST_F(DiscoverySearch, ZylctlDiscoverPrintsOneJsonObjectPerUnit) {
  start_units({{"127.0.0.2", "SN-B"}, {"127.0.0.1", "SN-A"}});
  const auto run = run_zylctl(port, "discover --no-usb --udp-window 0.3");
  ASSERT_EQ(run.status, 0) << run.out;
  std::vector<Json> lines;
  std::size_t start = 0;
  // The step sets start first and then uses it for the next find. Text after the last line feed
  // would not be counted as a line.
  for (auto end = run.out.find('\n'); end != std::string::npos; start = end + 1, end = run.out.find('\n', start)) {
    lines.push_back(parse_message(run.out.substr(start, end - start)));
  }
  ASSERT_EQ(lines.size(), 2u) << run.out;
  EXPECT_EQ(lines[0]["label"], "ZYL-9220T (SN-A): 127.0.0.1 Available");
  EXPECT_EQ(lines[1]["host"], "127.0.0.2");
  EXPECT_EQ(lines[1]["port"], port);
  EXPECT_EQ(lines[1]["serial"], "SN-B");

  // Destroys the servers, so the second run has nothing to find. An empty result still ends with
  // status 0 and a plain message instead of JSON.
  units.clear();
  const auto none = run_zylctl(port, "discover --no-usb --udp-window 0.1 --probe-host 127.0.0.1");
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "No ZYL servers found. Check LAN cable and Pi server.\n");
}

TEST_F(DiscoverySearch, ForeignAndBrokenServersAreLeftOut) {
  start_units({{"127.0.0.1", "SN-A"}});
  // On the same port at other loopback addresses: a foreign brand, a foreign
  // model, one that sends garbage, one that says nothing.
  LineServer foreign(hello(R"("model": "ZYL-7220", "brand": "Acme")"), "127.0.0.2", port);
  LineServer other_model(hello(R"("model": "QX-7220")"), "127.0.0.3", port);
  LineServer garbage(std::string("\x16\x03\x01 binary junk\n"), "127.0.0.4", port);
  LineServer silent(std::nullopt, "127.0.0.5", port);
  const auto start = std::chrono::steady_clock::now();
  const Devices found =
      search(options(std::vector<std::string>{"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}));
  EXPECT_EQ(hosts_of(found), (std::vector<std::string>{"127.0.0.1"}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << "the silent server is cut off";
}

TEST_F(DiscoverySearch, NothingRunningEndsWithAnEmptyListAfterTheFullLoopbackSweep) {
  port = free_port();
  std::vector<std::string> probed;
  std::mutex probed_mutex;
  auto o = options(std::nullopt);
  // The LAN addresses and the LAN host given to start() are there to tempt the search: with
  // loopback_only set, none of them may be probed.
  o.local_addresses = [] { return std::vector<std::string>{"127.0.0.1", "192.168.7.20", "10.1.2.3"}; };
  o.probe = [&](const std::string& host, int p) {
    {
      // Probes may run in several threads at once. The lock covers the note only, so the probes
      // themselves are not forced into a queue.
      std::lock_guard guard(probed_mutex);
      probed.push_back(host);
    }
    return probe_zyl_server(host, p);
  };
  DiscoveryCallbacks callbacks;
  std::promise<Devices> finished;
  // A promise can be set once and throws on a second try, so this also relies on the final list
  // being delivered a single time.
  callbacks.on_finished = [&](Devices devices) { finished.set_value(std::move(devices)); };
  DeviceDiscovery discovery(o, callbacks);
  ASSERT_TRUE(discovery.start(DiscoveryRequest{port, "192.168.7.2"}));
  EXPECT_FALSE(discovery.start(DiscoveryRequest{port, "127.0.0.1"})) << "one search at a time";
  // Taking the future after the start is fine: a value that was set earlier is kept in the
  // promise's shared state.
  auto result = finished.get_future();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const Devices found = result.get();
  EXPECT_TRUE(found.empty());
  EXPECT_EQ(discovery_status_text(found.size()), "No ZYL servers found. Check LAN cable and Pi server.");
  // The final callback comes from the search itself, which may still be winding up at that moment.
  // Waiting for its end makes the running() check and the reading of probed without the lock
  // dependable.
  discovery.wait();
  EXPECT_FALSE(discovery.running());
  EXPECT_EQ(probed.size(), 254u);
  for (const auto& host : probed) ASSERT_EQ(host.rfind("127.0.0.", 0), 0u) << host;
}

TEST_F(DiscoverySearch, UsbUnitsComeFirstInProgressAndLastInTheFinalList) {
  start_units({{"127.0.0.1", "SN-A"}});
  auto o = options(std::vector<std::string>{"127.0.0.1"});
  o.use_usb = true;
  // Stands in for the real enumeration, so the test needs no hardware, and checks the timeout
  // handed to it by default.
  o.usb_source = [](int timeout_ms) {
    EXPECT_EQ(timeout_ms, 2000);
    return Devices{usb("/dev/hidraw0", "U1")};
  };
  std::vector<Devices> progress;
  const Devices found = search(o, &progress);
  ASSERT_FALSE(progress.empty());
  // The first progress list holds the USB unit alone, so it was reported before any LAN hit. The
  // final list is sorted and puts LAN first.
  EXPECT_EQ(labels_of(progress.front()), (std::vector<std::string>{"ZYL-9220T (U1): USB Available"}));
  EXPECT_EQ(labels_of(found), (std::vector<std::string>{"ZYL-9220T (SN-A): 127.0.0.1 Available",
                                                        "ZYL-9220T (U1): USB Available"}));
}

// A fake clock that tells when somebody has read it, so a test knows that a
// waiter has taken its deadline.
class ReadClock final : public instrument::Clock {
 public:
  // The count and the time are taken under one lock, so a reader counted before an advance has
  // surely seen the older time.
  double monotonic() override {
    std::lock_guard guard(mutex_);
    ++reads_;
    return now_;
  }
  // Moves the time on instead of waiting, so code that sleeps on this clock returns at once.
  void sleep(double seconds) override { advance(seconds); }
  void advance(double seconds) {
    std::lock_guard guard(mutex_);
    now_ += seconds;
  }
  int reads() {
    std::lock_guard guard(mutex_);
    return reads_;
  }

 private:
  std::mutex mutex_;
  double now_ = 100.0;
  int reads_ = 0;
};

TEST(DiscoveryUsb, HangingEnumerationIsCutOffAndItsLateResultDropped) {
  ReadClock clock;
  auto release = std::make_shared<std::promise<void>>();
  // A shared future can be copied into the enumeration, which may outlive the call that started it
  // and must not refer to locals of that call.
  std::shared_future<void> released = release->get_future().share();
  auto hanging = [released](int) {
    released.wait();
    return Devices{usb("/dev/hidraw9", "LATE")};
  };
  auto result = std::async(std::launch::async, [&] { return discover_usb_devices_with_timeout(hanging, 2000, 8.0, clock); });
  // Whatever happens below, the waiter and the enumeration must end before
  // the test does.
  struct Finish {
    // Declared after result, so it is destroyed first. The future of std::async blocks in its
    // destructor until the call has returned, so without this release a failed ASSERT would hang
    // the test.
    ReadClock& clock;
    std::shared_ptr<std::promise<void>> release;
    ~Finish() {
      clock.advance(1000.0);
      release->set_value();
    }
  } finish{clock, release};

  // The waiter must have read the clock before it is moved. Its deadline is then 100 + 8 = 108: at
  // 107.9 it still waits, at 108.1 it gives up. A first read after the 7.9 step would move the
  // deadline to 115.9.
  ASSERT_TRUE(eventually([&] { return clock.reads() > 0; }));
  clock.advance(7.9);
  EXPECT_EQ(result.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout) << "still within the cut-off";
  clock.advance(0.2);
  ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // The enumeration is still blocked here, since the release happens at the end of the test, so
  // the empty list comes from the cut-off.
  EXPECT_TRUE(result.get().empty());

  const auto failing = [](int) -> Devices { throw std::runtime_error("no HID support"); };
  // An enumeration that throws counts as finding no units; the exception does not reach the
  // caller.
  EXPECT_TRUE(discover_usb_devices_with_timeout(failing, 2000, 8.0, clock).empty());
  const auto one = [](int) { return Devices{usb("/dev/hidraw1", "U1")}; };
  // The clock stands still during this call, so the unit can only come from the finished
  // enumeration.
  EXPECT_EQ(discover_usb_devices_with_timeout(one, 2000, 8.0, clock).size(), 1u);
}

TEST(DiscoveryCancel, CancelStopsTheSweepAndNoFinalListFollows) {
  require_loopback_only();
  std::vector<std::string> hosts;
  // The addresses repeat after 254 entries. With 4 workers and 5 ms a probe, 2000 probes would
  // take about 2.5 seconds, which leaves ample time to cancel in between.
  for (int i = 0; i < 2000; ++i) hosts.push_back("127.0.0." + std::to_string(i % 254 + 1));
  DiscoveryOptions o;
  o.loopback_only = true;
  o.use_usb = false;
  o.udp_targets = std::vector<UdpTarget>{};
  o.candidate_hosts = hosts;
  o.pool_size = 4;
  std::atomic<int> probes{0};
  // Answers without touching the network, so each call is a hit and progress starts at once.
  o.probe = [&](const std::string& host, int port) -> std::optional<DiscoveredDevice> {
    ++probes;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return lan(host, port, "S");
  };
  std::atomic<int> progress{0};
  std::atomic<bool> finished{false};
  DiscoveryCallbacks callbacks;
  callbacks.on_progress = [&](const Devices&) { ++progress; };
  callbacks.on_finished = [&](const Devices&) { finished = true; };
  DeviceDiscovery discovery(o, callbacks);
  ASSERT_TRUE(discovery.start(DiscoveryRequest{8765, ""}));
  // Waiting for the first hit makes sure that the cancel falls into a running sweep and not before
  // it.
  ASSERT_TRUE(eventually([&] { return progress.load() > 0; }));
  discovery.cancel();
  // cancel() is followed by wait() so that no callback can still arrive when the flags are
  // checked.
  discovery.wait();
  EXPECT_FALSE(finished.load());
  EXPECT_LT(probes.load(), 2000);
  EXPECT_FALSE(discovery.running());
}

// ------------------------------------------------------------ unit name

TEST_F(DiscoverySearch, NameOfBlanksClearsTheCustomNameEndToEnd) {
  start_units({{"127.0.0.1", "SN-A"}});
  auto& laptop = connect("127.0.0.1");
  // Outer blanks are cut and inner runs are reduced to one, so "  Bench   4 " becomes "Bench 4".
  // The next check reads the instrument itself, to show that the name got there and not just into
  // the reply.
  EXPECT_EQ(laptop.set_unit_name("  Bench   4 ")["unit_name"], "Bench 4");
  EXPECT_EQ(units[0]->unit.instrument->snapshot().settings.unit_name, "Bench 4");
  EXPECT_EQ(laptop.set_unit_name("   ")["unit_name"], "");
  EXPECT_EQ(units[0]->unit.instrument->snapshot().settings.unit_name, "");
  // The cleared name is read back along separate paths, the client's device info and the server's
  // shared state, so an old name left behind in either would show.
  EXPECT_EQ(laptop.get_device_info()["unit_name"], "");
  EXPECT_EQ(units[0]->server->shared_gui_state()["device"]["unit_name"], "");
  // The greeting a discovery probe reads carries the cleared name too.
  const auto probed = probe_zyl_server("127.0.0.1", port);
  ASSERT_TRUE(probed);
  EXPECT_EQ((*probed)["device"]["unit_name"], "");

  // Firmware that keeps no name: the server keeps it, and blanks clear it too.
  sim::SimulatedFeatures nameless;
  // Without this feature the unit cannot hold the name, so the "Lab 2" returned below has to come
  // from the server.
  nameless.unit_name = false;
  units[0]->unit.instrument->set_features(nameless);
  EXPECT_EQ(laptop.set_unit_name("Lab 2")["unit_name"], "Lab 2");
  // Tabs count as blanks too, so this text is as empty as the one made of spaces alone.
  EXPECT_EQ(laptop.set_unit_name(" \t ")["unit_name"], "");
  EXPECT_EQ(units[0]->server->shared_gui_state()["device"]["unit_name"], "");
}

}  // namespace
}  // namespace zyl::link::testing
