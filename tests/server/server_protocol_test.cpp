#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "instrument/errors.hpp"
#include "instrument/quantities.hpp"
#include "instrument/utf8.hpp"
#include "link/errors.hpp"
#include "link/record_json.hpp"
#include "tests/support/server_fixture.hpp"
#include "tests/support/loopback_peer.hpp"

namespace zyl::link {
namespace {

using instrument::RFState;
using instrument::SweepState;
using testing::eventually;
using testing::MessageLog;
using testing::PeerConnection;

class ServerProtocol : public testing::ServerFixture {
 protected:
  // A raw line-level connection, to see exactly what the server writes.
  std::unique_ptr<PeerConnection> raw_connection() {
    return std::make_unique<PeerConnection>(TcpStream::connect("127.0.0.1", server->port(), 5.0));
  }
};

// The window's road without the window: the operator's MHz and power level
// converted, sent by the adapter through the server to the controller and
// the simulated unit, and confirmed; the plain products and sums of before
// come back refused.
TEST_F(ServerProtocol, TheOperatorsValuesAreConfirmedAndTheirBinaryProductsRefused) {
  auto& adapter = connect_adapter();
  const auto refusal_of = [](const std::function<void()>& action) -> std::string {
    try {
      action();
    } catch (const LinkRejectionError& error) {
      return error.what();
    }
    return "(accepted)";
  };

  EXPECT_EQ(adapter.set_frequency_hz(instrument::mhz_to_hz(4221.503051)), 4221503051.0);
  EXPECT_EQ(instrument::hz_to_mhz(adapter.state()->frequency_hz), 4221.503051);
  EXPECT_EQ(refusal_of([&] { adapter.set_frequency_hz(4221.503051 * 1e6); }),
            "Frequency readback 4.2215e+09 Hz does not match requested value 4.2215e+09 Hz");
  EXPECT_EQ(adapter.state()->frequency_hz, 4221503051.0);

  // A level of 10 dBm with a 2 dB correction, then three steps of 0.25 dB
  // from the level shown.
  const double correction = 2.0;
  EXPECT_EQ(adapter.set_power_dbm(instrument::power_to_send_dbm(10.0, correction)), 12.0);
  EXPECT_EQ(instrument::operator_power_dbm(adapter.state()->power_dbm, correction), 10.0);
  for (int press = 0; press < 3; ++press) {
    const double shown = instrument::operator_power_dbm(adapter.state()->power_dbm, correction);
    adapter.set_power_dbm(instrument::power_to_send_dbm(shown + 0.25, correction));
  }
  EXPECT_EQ(unit.instrument->snapshot().settings.power_dbm, 12.75);

  EXPECT_EQ(adapter.set_power_dbm(instrument::power_to_send_dbm(-44.8, 0.1)), -44.7);
  EXPECT_EQ(refusal_of([&] { adapter.set_power_dbm(-44.8 + 0.1); }),
            "Power readback -44.7 dBm does not match requested value -44.7 dBm");
}

TEST_F(ServerProtocol, GreetsEveryConnectionWithAHelloFirst) {
  auto raw = raw_connection();
  const std::string line = raw->read_raw_line();
  const Json hello = parse_message(line);
  EXPECT_EQ(line.rfind("{\"type\": \"hello\", ", 0), 0u) << line;
  EXPECT_EQ(hello["identity"]["model"], "ZYL-7220");
  EXPECT_EQ(hello["identity"]["serial_number"], "4455");
  EXPECT_EQ(hello["capabilities"]["maximum_frequency_hz"], 22000000000);
  EXPECT_EQ(hello["control"]["available"], true);
  EXPECT_EQ(hello["device"]["unit_name"], "ZYL Synthesizer");
  // The records convert back without loss.
  EXPECT_EQ(identity_from_json(hello["identity"]), unit.controller->identity());
  EXPECT_EQ(capabilities_from_json(hello["capabilities"]), unit.controller->capabilities());
}

TEST_F(ServerProtocol, AnswersEachRequestOnceWithItsIdAndRefusesUnknownTypes) {
  auto raw = raw_connection();
  raw->read();  // hello
  raw->send_raw("{\"type\": \"get_state\", \"id\": \"a1\"}\n{\"type\": \"fly_to_moon\", \"id\": 7}\nnot json\n");
  const Json first = raw->read();
  EXPECT_EQ(first["id"], "a1");
  EXPECT_EQ(first["ok"], true);
  EXPECT_EQ(first["state"]["frequency_hz"], 1e9);
  const Json second = raw->read();
  EXPECT_EQ(second["id"], 7);
  EXPECT_EQ(second["ok"], false);
  EXPECT_NE(second["error"].get<std::string>().find("nknown"), std::string::npos);
  const Json third = raw->read();
  EXPECT_EQ(third["ok"], false);
  EXPECT_TRUE(third["id"].is_null());
  // A line that is not UTF-8 is refused in a text that is.
  raw->send_raw("{\"type\": \"\xC3\x28\", \"id\": \"u\"}\n");
  const Json fourth = raw->read();
  EXPECT_EQ(fourth["ok"], false);
  EXPECT_EQ(fourth["error"].get<std::string>().rfind("Malformed request: ", 0), 0u);
  EXPECT_TRUE(instrument::is_valid_utf8(fourth["error"].get<std::string>()));
  // The connection survives a bad line.
  raw->send(Json{{"type", "get_shared_gui_state"}, {"id", "b"}});
  EXPECT_EQ(raw->read()["shared_gui_revision"].is_number_integer(), true);
}

// A peer may send its requests, close its sending side and read on (as
// `nc -N` does): every request it sent is carried out and answered before
// the server closes the connection.
TEST_F(ServerProtocol, APeerThatClosesItsSendingSideIsAnsweredBeforeTheConnectionCloses) {
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    zyl::testing::LoopbackPeer peer("127.0.0.1", server->port());
    ASSERT_TRUE(peer.open() && peer.hello());
    const double hz = 3e9 + round * 1e6;
    ASSERT_TRUE(peer.send_all(
        encode_line(Json{{"type", "get_state"}, {"id", "a"}}) +
        encode_line(Json{{"type", "command"}, {"id", "b"}, {"name", "set_frequency_hz"}, {"params", {{"frequency_hz", hz}}}}) +
        encode_line(Json{{"type", "get_shared_gui_state"}, {"id", "c"}})));
    peer.shutdown_sending();
    const auto start = std::chrono::steady_clock::now();
    std::vector<Json> replies;
    while (const auto line = peer.read_line(5.0)) {
      const Json message = parse_message(*line);
      if (message.value("type", "") == "reply") replies.push_back(message);
    }
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 4.0)
        << "the server did not close the connection";
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(replies[0]["id"], "a");
    EXPECT_EQ(replies[1]["id"], "b");
    EXPECT_EQ(replies[1]["ok"], true) << replies[1].dump();
    EXPECT_EQ(replies[1]["state"]["frequency_hz"], hz);
    EXPECT_EQ(replies[2]["id"], "c");
    EXPECT_EQ(unit.instrument->snapshot().settings.frequency_hz, hz);
  }
}

// The same peer reading its replies only late: more than the kernel can
// hold waits with the server (up to its send time-out), and meanwhile
// newcomers are served as ever.
TEST_F(ServerProtocol, APeerThatClosesItsSendingSideAndReadsLateHoldsUpNoNewcomer) {
  server->stop();
  start_server(0, [](server::HardwareServerOptions& options) {
    options.max_queued_bytes = 64u << 20;
    options.send_timeout_seconds = 60.0;
  });
  zyl::testing::LoopbackPeer late("127.0.0.2", server->port(), 4096);
  ASSERT_TRUE(late.open() && late.hello());
  const auto one = late.request("get_state");
  ASSERT_TRUE(one);
  // Replies beyond what the connection's buffers take: the most the
  // kernel lets a send buffer grow to, and a mebibyte more.
  std::ifstream limits("/proc/sys/net/ipv4/tcp_wmem");
  std::size_t low = 0, initial = 0, most = 4u << 20;
  limits >> low >> initial >> most;
  const std::size_t count = (most + (1u << 20)) / (encode_line(*one).size() - 4) + 1;
  std::string asks;
  for (std::size_t i = 0; i < count; ++i) asks += encode_line(Json{{"type", "get_state"}, {"id", i}});
  ASSERT_TRUE(late.send_within(asks, 30.0));
  late.shutdown_sending();
  // Every request read (the connection has ended for the server), then
  // several rounds of its clean-up of ended connections.
  ASSERT_TRUE(eventually([&] { return server->client_count() == 0; }, 60.0));
  for (int round = 0; round < 3; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    const auto start = std::chrono::steady_clock::now();
    zyl::testing::LoopbackPeer newcomer("127.0.0.3", server->port());
    ASSERT_TRUE(newcomer.open() && newcomer.hello(5.0)) << "round " << round;
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 1.0)
        << "round " << round;
  }
  std::size_t replies = 0;
  while (const auto message = late.read(10.0)) replies += message->value("type", "") == "reply";
  EXPECT_EQ(replies, count);
}

TEST_F(ServerProtocol, CommandsRunThroughTheControllerAndReturnTheConfirmedState) {
  auto& adapter = connect_adapter();
  EXPECT_EQ(adapter.identity()->model, "ZYL-7220");
  EXPECT_TRUE(adapter.connection()->available);

  EXPECT_EQ(adapter.set_frequency_hz(2.5e9), 2.5e9);
  EXPECT_EQ(adapter.set_power_dbm(-3.5), -3.5);
  EXPECT_EQ(adapter.set_rf_enabled(true), RFState::ON);
  const auto snapshot = unit.instrument->snapshot();
  EXPECT_EQ(snapshot.settings.frequency_hz, 2.5e9);
  EXPECT_EQ(snapshot.settings.power_dbm, -3.5);
  EXPECT_TRUE(snapshot.settings.rf_on);
  EXPECT_EQ(adapter.set_rf_enabled(false), RFState::OFF);
  EXPECT_EQ(adapter.state()->rf_state, RFState::OFF);

  // What comes back is what the unit confirmed: an out-of-range request is
  // clamped by the controller, and the reply says so.
  EXPECT_EQ(adapter.set_frequency_hz(50e9), 22e9);
  EXPECT_EQ(adapter.set_frequency_hz(2.5e9), 2.5e9);
  // The controller's refusal travels back as a rejection with its own text.
  try {
    adapter.set_phase_degrees(400);
    ADD_FAILURE();
  } catch (const LinkRejectionError& error) {
    EXPECT_STREQ(error.what(), "Phase angle cannot be changed unless phase mode is confirmed ON");
  }
  EXPECT_EQ(adapter.state()->frequency_hz, 2.5e9) << "a refused change leaves the confirmed state alone";

  const auto swept = adapter.configure_frequency_sweep(1e9, 2e9, 10e6, 20);
  EXPECT_EQ(swept.sweep_points, 101);
  EXPECT_EQ(adapter.start_frequency_sweep(false), SweepState::ON);
  const auto [index, rf] = adapter.read_sweep_activity();
  EXPECT_TRUE(index.has_value());
  EXPECT_TRUE(rf.has_value());
  const auto stopped = adapter.stop_sweep();
  EXPECT_TRUE(stopped.confirmed_sweep_off);
  EXPECT_FALSE(unit.instrument->sweep_running());

  const Json info = adapter.set_unit_name("Bench 7");
  EXPECT_EQ(info["unit_name"], "Bench 7");
  EXPECT_EQ(adapter.get_device_info()["unit_name"], "Bench 7");
  EXPECT_EQ(adapter.shared_gui_state()["device"]["unit_name"], "Bench 7");
  EXPECT_EQ(adapter.set_spur_mode(2)["spur_mode"], 2);
  EXPECT_EQ(adapter.save_state(), "ok");
  EXPECT_FALSE(adapter.set_buzzer_enabled(false));
  EXPECT_EQ(adapter.set_reference_mode(instrument::ReferenceMode::INTERNAL).reference_mode, "INT");
}

TEST_F(ServerProtocol, StateChangesArePushedToTheOtherClients) {
  auto& a = connect_adapter();
  auto& b = connect_adapter();
  b.add_state_callback([this](const instrument::DeviceState& s) { seen(Json{{"type", "state"}, {"frequency_hz", s.frequency_hz}}); });
  a.set_frequency_hz(3e9);
  // The copy is updated before the callbacks run: wait for the callback.
  ASSERT_TRUE(eventually([&] { return seen.count("state") >= 1; }));
  EXPECT_EQ(b.state()->frequency_hz, 3e9);
  ASSERT_EQ(seen.count("state"), 1u);
  EXPECT_EQ(seen.all()[0]["frequency_hz"], 3e9);
}

// Each state change is pushed with the server's state revision, which grows
// with every change and is the one a later reply carries: the clients keep
// the newest state by it.
TEST_F(ServerProtocol, StatePushesAndRepliesCarryTheStateRevision) {
  auto& a = connect_adapter();
  auto raw = raw_connection();
  raw->read();  // hello
  const auto next_state_push = [&] {
    for (;;) {
      const Json message = raw->read();
      if (message["type"] == "state") return message;
    }
  };
  a.set_frequency_hz(3e9);
  const Json first = next_state_push();
  EXPECT_EQ(first["state"]["frequency_hz"], 3e9);
  ASSERT_TRUE(first["state_revision"].is_number_integer());
  a.set_frequency_hz(4e9);
  const Json second = next_state_push();
  ASSERT_TRUE(second["state_revision"].is_number_integer());
  EXPECT_GT(second["state_revision"].get<std::int64_t>(), first["state_revision"].get<std::int64_t>());
  raw->send(Json{{"type", "get_state"}, {"id", "g"}});
  Json reply = raw->read();
  while (reply["type"] != "reply") reply = raw->read();
  EXPECT_EQ(reply["state"]["frequency_hz"], 4e9);
  EXPECT_EQ(reply["state_revision"], second["state_revision"]);
  EXPECT_EQ(a.state()->frequency_hz, 4e9);
}

TEST_F(ServerProtocol, ASharedStateUpdateReachesTheOtherClientWithAHigherRevision) {
  auto& a = connect_adapter();
  auto& b = connect_adapter();
  b.add_shared_gui_state_callback(
      [this](const Json& shared, std::int64_t) { seen(Json{{"type", "shared"}, {"shared", shared}}); });
  const std::int64_t before = b.shared_gui_revision();
  const Json returned = a.update_shared_gui_state(Json{{"sweep", Json{{"start_mhz", 1500.0}, {"mode", "List"}}}});
  EXPECT_EQ(returned["sweep"]["start_mhz"], 1500.0);
  const std::int64_t published = a.shared_gui_revision();
  EXPECT_GT(published, before);
  ASSERT_TRUE(eventually([&] { return b.shared_gui_revision() == published; }));
  EXPECT_EQ(b.shared_gui_state()["sweep"]["mode"], "List");
  // The callbacks run just after the copy is updated.
  ASSERT_TRUE(eventually([&] {
    auto pushes = seen.of_type("shared");
    return !pushes.empty() && pushes.back()["shared"]["sweep"]["start_mhz"] == 1500.0;
  }));
  // Section by section: a later update of one member keeps the others.
  a.update_shared_gui_state(Json{{"sweep", Json{{"stop_mhz", 1700.0}}}, {"ui", Json{{"current_page", "SWEEP"}}}});
  const Json merged = b.get_shared_gui_state();
  EXPECT_EQ(merged["sweep"]["start_mhz"], 1500.0);
  EXPECT_EQ(merged["sweep"]["stop_mhz"], 1700.0);
  EXPECT_EQ(merged["ui"]["current_page"], "SWEEP");
  // An update that changes nothing does not move the revision.
  const auto settled = a.shared_gui_revision();
  a.update_shared_gui_state(Json{{"ui", Json{{"current_page", "SWEEP"}}}});
  EXPECT_EQ(a.shared_gui_revision(), settled);
  // Only the server writes the unit's details and update progress.
  a.update_shared_gui_state(Json{{"device", Json{{"unit_name", "spoofed"}}}});
  EXPECT_NE(a.get_shared_gui_state()["device"]["unit_name"], "spoofed");
  EXPECT_THROW(a.update_shared_gui_state(Json{{"ui", "not a map"}}), LinkRejectionError);
}

TEST_F(ServerProtocol, TheControlLockRefusesASecondLaptopUnlessMultiSessionIsOn) {
  auto& a = connect_adapter();
  auto& b = connect_adapter();
  const Json taken = a.acquire_control("bench-a laptop");
  EXPECT_EQ(taken["owner_label"], "bench-a laptop");
  EXPECT_EQ(taken["controller_count"], 1);
  EXPECT_EQ(a.shared_gui_state()["device"]["controller_count"], 1);
  ASSERT_TRUE(eventually([&] { return b.control_status()["available"] == false; }));
  EXPECT_EQ(b.control_status()["owner_label"], "bench-a laptop");
  try {
    b.acquire_control("bench-b laptop");
    ADD_FAILURE();
  } catch (const LinkRejectionError& error) {
    EXPECT_STREQ(error.what(), "Unit is already controlled by bench-a laptop");
  }
  // Someone else cannot release, or switch multi-session for, the holder.
  EXPECT_THROW(b.set_multi_session_enabled(true), LinkRejectionError);

  a.set_multi_session_enabled(true);
  ASSERT_TRUE(eventually([&] { return b.control_status()["available"] == true; }));
  const Json both = b.acquire_control("bench-b laptop");
  EXPECT_EQ(both["controller_count"], 2);
  EXPECT_EQ(both["owner_label"], "bench-a laptop");
  try {
    a.set_multi_session_enabled(false);
    ADD_FAILURE();
  } catch (const LinkRejectionError& error) {
    EXPECT_STREQ(error.what(), "Multi-Session cannot be turned off while 2 devices are connected.");
  }
  b.release_control();
  EXPECT_EQ(a.set_multi_session_enabled(false)["multi_session_enabled"], false);
  EXPECT_EQ(a.release_control()["available"], true);
}

TEST_F(ServerProtocol, ALaptopThatGoesAwayGivesUpItsControl) {
  auto& a = connect_adapter();
  auto& b = connect_adapter();
  a.acquire_control("bench-a laptop");
  ASSERT_TRUE(eventually([&] { return b.control_status()["available"] == false; }));
  a.disconnect();
  ASSERT_TRUE(eventually([&] { return b.control_status()["available"] == true; }));
  EXPECT_NO_THROW(b.acquire_control("bench-b laptop"));
}

TEST_F(ServerProtocol, ServerStoppingUnderAWaitingRequestFailsItAndTheClientComesBack) {
  const int port = server->port();
  ZYLNetworkClient client("127.0.0.1", port, 0.05, 15.0);
  MessageLog log;
  client.add_callback([&](const Json& m) { log(m); });
  client.start();
  ASSERT_TRUE(eventually([&] { return log.count("hello") == 1; }));

  gate->close_gate();
  auto waiting = std::async(std::launch::async, [&] {
    try {
      client.command("set_frequency_hz", Json{{"frequency_hz", 2e9}});
      return std::string("no error");
    } catch (const LinkConnectionError& error) {
      return std::string(error.what());
    }
  });
  ASSERT_TRUE(eventually([&] { return gate->someone_waiting(); }));
  auto stopping = std::async(std::launch::async, [&] { server->stop(); });
  EXPECT_EQ(waiting.get(), "Server connection closed before reply");
  gate->open_gate();
  stopping.get();
  EXPECT_FALSE(client.connected());

  start_server(port);
  ASSERT_TRUE(eventually([&] { return log.count("hello") == 2; }));
  EXPECT_EQ(client.get_state()["ok"], true);
  client.stop();
}

TEST_F(ServerProtocol, LosingTheInstrumentIsPushedAsAHardwareErrorUntilReconnected) {
  auto& a = connect_adapter();
  auto& b = connect_adapter();
  unit.hub->unplug();
  EXPECT_ANY_THROW(a.set_frequency_hz(2e9));
  EXPECT_FALSE(a.connection()->available);
  ASSERT_TRUE(eventually([&] { return !b.connection()->available; }));

  unit.hub->replug();
  const auto state = b.reconnect_hardware();
  EXPECT_TRUE(b.connection()->available);
  EXPECT_EQ(state.frequency_hz, unit.instrument->snapshot().settings.frequency_hz);
  EXPECT_EQ(a.set_frequency_hz(2e9), 2e9);
  // The other clients learn of the new link from a fresh hello.
  EXPECT_TRUE(eventually([&] { return a.connection()->available.load(); }));
}

// The server knows the update requests; one without an installer says so
// instead of passing for older software.
TEST_F(ServerProtocol, SoftwareUpdateWithoutAnInstallerIsRefusedWithItsReason) {
  auto& a = connect_adapter();
  try {
    a.prepare_software_update();
    ADD_FAILURE();
  } catch (const LinkRejectionError& error) {
    EXPECT_STREQ(error.what(), "This unit has no software installer configured");
  }
}

TEST_F(ServerProtocol, AnswersDiscoveryQueriesOnTheSamePortNumber) {
  UdpSocket socket;
  socket.send_to("127.0.0.1", static_cast<std::uint16_t>(server->port()),
                 encode_json(Json{{"type", "HVK_ZYL_DISCOVER_V1"}, {"port", server->port()}}));
  socket.send_to("127.0.0.1", static_cast<std::uint16_t>(server->port()), "{\"type\": \"something else\"}");
  const auto datagram = socket.receive(5.0);
  ASSERT_TRUE(datagram);
  const Json reply = parse_message(datagram->data);
  EXPECT_EQ(reply["type"], "HVK_ZYL_DISCOVERY_REPLY_V1");
  EXPECT_EQ(reply["port"], server->port());
  EXPECT_EQ(reply["identity"]["model"], "ZYL-7220");
  EXPECT_EQ(reply["control"]["available"], true);
  EXPECT_FALSE(socket.receive(0.2)) << "only the discovery query is answered";
}

}  // namespace
}  // namespace zyl::link
