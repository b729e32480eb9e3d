// Servers that speak the JSON-line protocol badly. The adapter and zylctl
// must survive each: no crash, no wait past their time-outs, and what they
// report must be true.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>

#include "instrument/errors.hpp"
#include "link/errors.hpp"
#include "link/network_client.hpp"
#include "link/network_hardware_adapter.hpp"
#include "link/record_json.hpp"
#include "link/link_test_support.hpp"
#include "sim/fake_clock.hpp"

namespace zyl::link {
namespace {

using testing::ProgramRun;
using testing::run_zylctl;

using instrument::DeviceState;
using instrument::ZYLError;
using testing::eventually;
using testing::PeerConnection;

Json good_identity() {
  return Json{{"brand", "Oltrana"}, {"model", "ZYL-7220"}, {"serial_number", "4455"},
              {"firmware_version", "V8.41"}, {"hardware_revision", 6}};
}

Json good_capabilities() {
  return Json{{"model", "ZYL-7220"},
              {"minimum_frequency_hz", 20000000},
              {"maximum_frequency_hz", 22000000000},
              {"queried_minimum_power_dbm", -45.0},
              {"queried_maximum_power_dbm", 15.0},
              {"bands", Json::array({Json{{"minimum_hz", 10000000}, {"maximum_hz", 6000000000},
                                          {"minimum_power_dbm", -45.0}, {"maximum_power_dbm", 15.0},
                                          {"power_step_db", 0.25}}})},
              {"phase_minimum_hz", 150000000}};
}

Json good_state(double frequency_hz = 2e9) {
  return Json{{"frequency_hz", frequency_hz}, {"power_dbm", -10.0}, {"rf_state", "off"},
              {"phase_supported", true},      {"sweep_state", "off"},  {"sweep_points", 11},
              {"reference_mode", "AUTO"},     {"temperature_c", 31.5}};
}

Json good_hello() {
  return Json{{"type", "hello"}, {"identity", good_identity()}, {"capabilities", good_capabilities()}};
}

// A JSON value of another kind than `value`.
Json wrong_kind(const Json& value) {
  if (value.is_string()) return Json::array({value});
  if (value.is_number()) return Json("12");
  if (value.is_boolean()) return Json("yes");
  if (value.is_array()) return Json{{"a", 1}};
  return Json(3);
}

// Replies to every request as a sound server would.
void serve_requests(PeerConnection& connection, const Json& state = good_state()) {
  for (;;) {
    const std::string line = connection.read_raw_line();
    if (line == "<eof>") return;
    const Json request = parse_message(line);
    Json reply{{"type", "reply"}, {"id", request["id"]}, {"ok", true}};
    if (request["type"] == "get_state") reply["state"] = state;
    connection.send(reply);
  }
}

// Listens on loopback and runs `script` for each connection on its own
// thread; `index` counts the connections from 0.
class HostileServer {
 public:
  using Script = std::function<void(PeerConnection&, int index)>;

  explicit HostileServer(Script script) : script_(std::move(script)), listener_(TcpListener::listen("127.0.0.1", 0)) {
    acceptor_ = std::thread([this] {
      for (int index = 0;; ++index) {
        auto stream = listener_->accept();
        if (!stream) return;
        auto connection = std::make_shared<PeerConnection>(std::move(stream));
        std::lock_guard guard(mutex_);
        connections_.push_back(connection);
        sessions_.emplace_back([this, connection, index] {
          try {
            script_(*connection, index);
          } catch (const std::exception&) {
            // The client went away mid-script; that is its right.
          }
        });
      }
    });
  }
  ~HostileServer() {
    listener_->shutdown();
    acceptor_.join();
    std::lock_guard guard(mutex_);
    for (auto& connection : connections_) connection->close();
    for (auto& session : sessions_) session.join();
  }
  std::uint16_t port() const { return listener_->port(); }

 private:
  Script script_;
  std::unique_ptr<TcpListener> listener_;
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<PeerConnection>> connections_;
  std::vector<std::thread> sessions_;
};

// zylctl's first connection is a probe that closes at once.
constexpr int PROBE = 0;

TEST(HostileServerZylctl, SurvivesEachServerAndReportsTruthfully) {
  testing::require_loopback_only();
  struct Case {
    const char* what;
    HostileServer::Script script;
    int status;
    std::string output_part;
  };
  Json sparse_state = good_state();
  for (const char* name : {"rf_state", "sweep_state", "phase_supported"}) sparse_state.erase(name);
  const Case cases[] = {
      {"a hello with members missing",
       [&](PeerConnection& c, int index) {
         if (index == PROBE) return;
         c.send(Json{{"type", "hello"}, {"identity", Json{{"model", "ZYL-7220"}}}, {"capabilities", good_capabilities()}});
         serve_requests(c, sparse_state);
       },
       0, R"("frequency_hz": 2000000000.0, "power_dbm": -10.0, "rf_state": "unknown")"},
      {"messages without type, with wrong types, stray and wrongly numbered replies",
       [](PeerConnection& c, int index) {
         if (index == PROBE) return;
         for (const char* line :
              {R"({"no_type": 1})", R"({"type": 7, "state": {}})", R"({"type": null})",
               R"({"type": "reply", "id": [1, 2], "ok": true})", R"({"type": "reply", "id": {"a": 1}, "ok": "yes"})",
               R"({"type": "reply", "id": 3.5})", R"({"type": "reply"})", R"({"type": "state", "state": "on"})",
               R"({"type": "state", "state": {"frequency_hz": "high", "power_dbm": []}})",
               R"({"type": "shared_gui_state", "shared_gui_state": [1], "shared_gui_revision": "x"})",
               R"({"type": "shared_gui_state", "shared_gui_state": {}, "shared_gui_revision": 1e300})",
               R"({"type": "control_status", "control": 5})",
               R"({"type": "control_status", "control": {"controller_count": "many", "multi_session_enabled": [0]}})",
               R"({"type": "hello", "identity": 5, "capabilities": []})", R"({"type": "client_connected", "n": 1e308})"}) {
           c.send_raw(std::string(line) + "\n");
         }
         c.send(good_hello());
         // The first answer to the request carries its id in the wrong type.
         const Json request = c.read();
         c.send(Json{{"type", "reply"}, {"id", Json::array({request["id"]})}, {"ok", true}, {"state", "bogus"}});
         c.send(Json{{"type", "reply"}, {"id", request["id"]}, {"ok", true}, {"state", good_state(3e9)}});
         serve_requests(c);
       },
       0, R"("frequency_hz": 3000000000.0)"},
      {"invalid UTF-8 and a deeply nested line, each ending its connection",
       [](PeerConnection& c, int index) {
         if (index == 1) c.send_raw("{\"type\": \"hello\", \"identity\": \"\xC3\x28\"}\n");
         if (index == 2) c.send_raw(std::string(100000, '[') + "\n");
         if (index < 3) return;
         c.send(good_hello());
         serve_requests(c);
       },
       0, R"("frequency_hz": 2000000000.0)"},
      {"a 6 MiB line, then a close in the middle of a line",
       [](PeerConnection& c, int index) {
         if (index == 1) c.send_raw("{\"type\": \"state\", \"pad\": \"" + std::string(6 << 20, 'x') + "\"}\n");
         if (index == 2) {
           c.send_raw(R"({"type": "hello", "identity": {"brand": "Oltr)");
           c.close();
         }
         if (index < 3) return;
         c.send(good_hello());
         serve_requests(c);
       },
       0, R"("frequency_hz": 2000000000.0)"},
      {"a hello whose identity has a member of the wrong type",
       [](PeerConnection& c, int index) {
         if (index == PROBE) return;
         Json identity = good_identity();
         identity["brand"] = 5;
         c.send(Json{{"type", "hello"}, {"identity", identity}, {"capabilities", good_capabilities()}});
         serve_requests(c);
       },
       1, "Could not connect to ZYL server at 127.0.0.1:{port}: Invalid identity from server: 'brand' is not a text\n"},
      {"a server that stops answering after its hello",
       [](PeerConnection& c, int index) {
         if (index == PROBE) return;
         c.send(good_hello());
         while (c.read_raw_line() != "<eof>") {
         }
       },
       1, "Timed out waiting for server reply to get_state\n"},
  };
  // The cases run side by side: the slowest bounds the time.
  std::vector<std::unique_ptr<HostileServer>> servers;
  std::vector<std::future<ProgramRun>> runs;
  for (const auto& c : cases) {
    servers.push_back(std::make_unique<HostileServer>(c.script));
    const auto port = servers.back()->port();
    runs.push_back(std::async(std::launch::async, [port] { return run_zylctl(port, "state"); }));
  }
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const ProgramRun run = runs[i].get();
    std::string expected = cases[i].output_part;
    if (const auto at = expected.find("{port}"); at != std::string::npos) {
      expected.replace(at, 6, std::to_string(servers[i]->port()));
    }
    EXPECT_EQ(run.status, cases[i].status) << cases[i].what << ": " << run.out;
    EXPECT_NE(run.out.find(expected), std::string::npos) << cases[i].what << ": " << run.out;
  }
}

// The adapter in process, on a fake clock, against a hand-driven server.
class HostileServerAdapter : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::require_loopback_only();
    client = std::make_shared<ZYLNetworkClient>("127.0.0.1", peer.port(), 0.0, 15.0, clock);
    adapter = std::make_unique<NetworkZYL7000Controller>(nullptr, "127.0.0.1", peer.port(), client, clock);
    adapter->add_state_callback([this](const DeviceState&) { ++state_callbacks; });
    auto connecting = std::async(std::launch::async, [&] { return adapter->connect(); });
    server = peer.accept();
    ASSERT_TRUE(server);
    server->send(good_hello());
    connecting.get();
    server->send(Json{{"type", "state"}, {"state", good_state(1e9)}});
    ASSERT_TRUE(eventually([&] { return state_callbacks == 1; }));
  }
  // Sends `message`, then a marker, and waits until the marker was handled,
  // so that everything before it was too.
  void push_and_settle(const Json& message) {
    server->send(message);
    server->send(Json{{"type", "shared_gui_state"}, {"shared_gui_state", Json::object()}, {"shared_gui_revision", ++marker}});
    ASSERT_TRUE(eventually([&] { return adapter->shared_gui_revision() == marker; }));
  }

  testing::ScriptedPeer peer;
  std::shared_ptr<sim::FakeClock> clock = std::make_shared<sim::FakeClock>();
  std::shared_ptr<ZYLNetworkClient> client;
  std::unique_ptr<NetworkZYL7000Controller> adapter;
  std::unique_ptr<PeerConnection> server;
  std::atomic<int> state_callbacks{0};
  int marker = 0;
};

TEST_F(HostileServerAdapter, EveryRecordMemberWithTheWrongTypeIsRefusedWholeAndChangesNothing) {
  const auto identity = adapter->identity();
  const auto capabilities = adapter->capabilities();
  const Json good_state_fields = good_state();
  for (const auto& [name, value] : good_state_fields.items()) {
    Json state = good_state(5e9);
    state[name] = wrong_kind(value);
    push_and_settle(Json{{"type", "state"}, {"state", state}});
    EXPECT_EQ(adapter->state()->frequency_hz, 1e9) << name;
  }
  EXPECT_EQ(state_callbacks, 1);
  const Json good_identity_fields = good_identity();
  for (const auto& [name, value] : good_identity_fields.items()) {
    Json identity_json = good_identity();
    identity_json["serial_number"] = "other";
    identity_json[name] = wrong_kind(value);
    push_and_settle(Json{{"type", "hello"}, {"identity", identity_json}, {"capabilities", good_capabilities()}});
    EXPECT_EQ(adapter->identity(), identity) << name;
  }
  const Json good_capabilities_fields = good_capabilities();
  for (const auto& [name, value] : good_capabilities_fields.items()) {
    Json caps = good_capabilities();
    caps["maximum_sweep_points"] = 7;
    caps[name] = wrong_kind(value);
    push_and_settle(Json{{"type", "hello"}, {"identity", good_identity()}, {"capabilities", caps}});
    EXPECT_EQ(adapter->capabilities(), capabilities) << name;
  }
  // Wrong types in the other pushes leave their copies as they were.
  const Json control = adapter->control_status();
  push_and_settle(Json{{"type", "control_status"}, {"control", "all"}});
  push_and_settle(Json{{"type", "shared_gui_state"}, {"shared_gui_state", 5}, {"shared_gui_revision", 99}});
  EXPECT_EQ(adapter->control_status(), control);
  EXPECT_NE(adapter->shared_gui_revision(), 99);
  // Out-of-range numbers are refused, not wrapped.
  Json huge = good_state(5e9);
  huge["sweep_points"] = 1e300;
  push_and_settle(Json{{"type", "state"}, {"state", huge}});
  huge["sweep_points"] = 18446744073709551615u;
  push_and_settle(Json{{"type", "state"}, {"state", huge}});
  EXPECT_EQ(adapter->state()->frequency_hz, 1e9);
  EXPECT_TRUE(adapter->connection()->available);
  // A revision beyond any integer keeps the one before (a state message marks the end).
  server->send(Json{{"type", "shared_gui_state"}, {"shared_gui_state", Json::object()}, {"shared_gui_revision", 1e300}});
  server->send(Json{{"type", "state"}, {"state", good_state(1e9)}});
  ASSERT_TRUE(eventually([&] { return state_callbacks == 2; }));
  EXPECT_EQ(adapter->shared_gui_revision(), marker);
}

TEST_F(HostileServerAdapter, BadRepliesBecomeTheOperationsErrors) {
  // Answers the next request with `reply` (its id filled in unless given).
  const auto answered_with = [&](auto call, Json reply) {
    auto pending = std::async(std::launch::async, call);
    const Json request = server->read();
    if (!reply.contains("id")) reply["id"] = request["id"];
    server->send(reply);
    return pending;
  };
  Json bad_state = good_state();
  bad_state["rf_state"] = 1;
  auto wrong_state = answered_with([&] { return adapter->set_frequency_hz(2e9); },
                                   Json{{"type", "reply"}, {"ok", true}, {"state", bad_state}});
  EXPECT_THROW(wrong_state.get(), ZYLError);
  auto not_ok = answered_with([&] { return adapter->synchronize_core_state(); },
                              Json{{"type", "reply"}, {"ok", "true"}, {"state", good_state()}});
  EXPECT_THROW(not_ok.get(), LinkRejectionError);
  auto odd_activity = answered_with([&] { return adapter->read_sweep_activity(); },
                                    Json{{"type", "reply"}, {"ok", true}, {"result", Json{{"index", "x"}, {"rf_state", 2}}}});
  EXPECT_THROW(odd_activity.get(), ZYLError);
  // A reply whose id has the wrong type answers nothing: the request times out.
  auto unanswered = std::async(std::launch::async, [&] { return adapter->synchronize_core_state(); });
  const Json request = server->read();
  server->send(Json{{"type", "reply"}, {"id", Json::array({request["id"]})}, {"ok", true}, {"state", good_state()}});
  push_and_settle(Json{{"type", "reply"}, {"id", 12}});
  EXPECT_EQ(unanswered.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  clock->advance(15.1);
  EXPECT_THROW(unanswered.get(), LinkTimeoutError);
  EXPECT_EQ(adapter->state()->frequency_hz, 1e9);
}

TEST_F(HostileServerAdapter, AServerThatStopsReadingCostsOneConnectionNotTheClient) {
  // The server reads nothing more; a large request fills the buffers and its
  // send gives up after the client's time-out (real time, shortened here).
  auto impatient = std::make_shared<ZYLNetworkClient>("127.0.0.1", peer.port(), 0.0, 0.3, clock);
  NetworkZYL7000Controller other(nullptr, "127.0.0.1", peer.port(), impatient, clock);
  auto connecting = std::async(std::launch::async, [&] { return other.connect(); });
  auto stalled = peer.accept();
  ASSERT_TRUE(stalled);
  stalled->send(good_hello());
  connecting.get();
  EXPECT_THROW(other.update_shared_gui_state(Json{{"notes", std::string(24 << 20, 'n')}}), LinkConnectionError);
  // The client comes back on a fresh connection and works there.
  auto fresh = peer.accept();
  ASSERT_TRUE(fresh);
  fresh->send(good_hello());
  auto synced = std::async(std::launch::async, [&] { return other.synchronize_core_state(); });
  const Json request = fresh->read();
  fresh->send(Json{{"type", "reply"}, {"id", request["id"]}, {"ok", true}, {"state", good_state(4e9)}});
  EXPECT_EQ(synced.get().frequency_hz, 4e9);
}

}  // namespace
}  // namespace zyl::link
