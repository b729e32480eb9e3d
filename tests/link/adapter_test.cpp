/*
 * Runs the network adapter against a scripted peer on the loopback address, with the test itself
 * playing the server. Calls that block on the server run on a second thread, while the test thread
 * reads the request and writes the hello, reply or push that the case needs. A test has to connect
 * before it can answer requests, because connecting is what sets the server's end of the link.
 * Pushes arrive on their own time, so tests poll for their effect, and to show that a message did
 * nothing they send a later one and wait for that. Timeouts run on a fake clock. The last test
 * calls static functions that need no link.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>
#include <mutex>

#include "instrument/errors.hpp"
#include "link/errors.hpp"
#include "link/network_client.hpp"
#include "link/network_hardware_adapter.hpp"
#include "link/record_json.hpp"
#include "link_test_support.hpp"

namespace zyl::link {
namespace {

using instrument::DeviceState;
using instrument::RFState;
using instrument::ZYLError;
using testing::eventually;
using testing::MessageLog;
using testing::PeerConnection;
using testing::ScriptedPeer;

Json sample_identity() {
  return Json{{"brand", "Oltrana"}, {"model", "ZYL-7220"}, {"serial_number", "4455"},
              {"firmware_version", "V8.41"}, {"hardware_revision", 6}, {"calibration_date", nullptr}};
}

// Leaves out the sweep point maximum and the supported reference modes on purpose, so that
// connecting with it also shows which defaults the adapter fills in.
Json sample_capabilities() {
  return Json{{"model", "ZYL-7220"},
              {"minimum_frequency_hz", 20000000},
              {"maximum_frequency_hz", 22000000000},
              {"queried_minimum_power_dbm", -45.0},
              {"queried_maximum_power_dbm", 15.0},
              {"bands", Json::array({Json{{"minimum_hz", 10000000}, {"maximum_hz", 6000000000}, {"minimum_power_dbm", -45.0},
                                          {"maximum_power_dbm", 15.0}, {"power_step_db", 0.25}}})},
              {"phase_minimum_hz", 150000000}};
}

// `rf` may be a text that is no RFState. The record then holds UNKNOWN, and the raw text is
// written over the converted member afterwards, so that a test can send what the record type could
// not express.
Json sample_state(double frequency_hz = 1e9, const char* rf = "off") {
  DeviceState state;
  state.frequency_hz = frequency_hz;
  state.power_dbm = -10.0;
  state.rf_state = instrument::from_text<RFState>(rf).value_or(RFState::UNKNOWN);
  state.sweep_state = instrument::SweepState::OFF;
  state.reference_mode = "AUTO";
  state.reference_status = "INTLOCK";
  Json json = to_json(state);
  json["rf_state"] = rf;
  return json;
}

// The adapter against a scripted peer: the test writes what the server says.
// A fake clock that counts its readings: only the adapter's waits read it
// here, so a test can tell that a wait has taken its deadline before it moves
// the clock past that deadline.
class WatchedClock final : public instrument::Clock {
 public:
  double monotonic() override {
    // Counted before the time is read: a count of 1 may mean that the first reading is still under
    // way, while a count of 2 from one waiting thread shows that the first has returned.
    ++reads_;
    std::lock_guard lock(mutex_);
    return now_;
  }
  // Sleeping returns at once and just moves the time on; a negative wait counts as none, so it
  // can't turn the clock back.
  void sleep(double seconds) override { advance(std::max(0.0, seconds)); }
  void advance(double seconds) {
    std::lock_guard lock(mutex_);
    now_ += seconds;
  }
  int reads() const { return reads_.load(); }

 private:
  // Guards `now_`, which the test thread moves while the adapter reads it on another thread. The
  // count is atomic and needs no lock.
  std::mutex mutex_;
  double now_ = 1000.0;
  std::atomic<int> reads_{0};
};

// Holds one peer, one client and one adapter per test. `server`, the peer's end of the link, stays
// null until connect() has run, so answered() must not be called before that.
class AdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::require_loopback_only();
    client = std::make_shared<ZYLNetworkClient>("127.0.0.1", peer.port(), 0.05, 15.0);
    adapter = std::make_unique<NetworkZYL7000Controller>(nullptr, "127.0.0.1", peer.port(), client, clock);
    // The callbacks record into `seen`, the state callback with just the frequency. Tests count
    // these entries to tell a pushed state from one that came inside a reply.
    adapter->add_state_callback([this](const DeviceState& s) { seen(Json{{"type", "state"}, {"f", s.frequency_hz}}); });
    adapter->add_shared_gui_state_callback([this](const Json& s, std::int64_t revision) {
      seen(Json{{"type", "shared"}, {"s", s}, {"revision", revision}});
    });
  }
  void TearDown() override {
    // The adapter has to go here and not with the fixture's members: they are destroyed in reverse
    // order, `seen` first, and a late callback would then write to a log that no longer exists.
    adapter.reset();
    client.reset();
  }

  // Connects the adapter against a hello built by the test.
  void connect(Json hello = Json{{"type", "hello"}, {"identity", sample_identity()}, {"capabilities", sample_capabilities()}}) {
    // The adapter's connect() blocks until the hello arrives, so it runs on another thread while
    // this one accepts the link and sends the hello. get() then passes on any exception from it.
    auto connecting = std::async(std::launch::async, [&] { return adapter->connect(); });
    server = peer.accept();
    ASSERT_TRUE(server);
    server->send(hello);
    connecting.get();
  }

  // Runs `call` while the test answers its one request with `members`.
  template <class Call>
  auto answered(Call call, Json members, Json* request_seen = nullptr) {
    // `call` waits for its reply, so it has to run beside the code that writes that reply. Just
    // one request is read: a call that sent two would be left waiting for the second.
    auto pending = std::async(std::launch::async, call);
    const Json request = server->read();
    if (request_seen) *request_seen = request;
    // The reply repeats the request's id, which ties it to the waiting call. `members` is laid
    // over these defaults, so a case can pass `ok` as false to play a refusal.
    Json reply{{"type", "reply"}, {"id", request["id"]}, {"ok", true}};
    for (const auto& [k, v] : members.items()) reply[k] = v;
    server->send(reply);
    // An exception thrown by the call comes out here, on the test thread, which is why tests can
    // put their try blocks around answered().
    return pending.get();
  }

  // Declared before the other members, so it is destroyed after the client and the adapter that
  // talk to it.
  ScriptedPeer peer;
  // connect() has begun its wait for the hello (it read the clock for the
  // deadline and again after its first slice).
  void wait_until_connect_waits() {
    ASSERT_TRUE(eventually([&] { return clock->reads() >= 2; }));
  }

  std::shared_ptr<WatchedClock> clock = std::make_shared<WatchedClock>();
  std::shared_ptr<ZYLNetworkClient> client;
  std::unique_ptr<NetworkZYL7000Controller> adapter;
  std::unique_ptr<PeerConnection> server;
  MessageLog seen;
};

TEST_F(AdapterTest, BuildingDoesNotConnectAndConnectWaitsForTheHello) {
  // No connection arrives within the short wait, so building the client and the adapter opened
  // none.
  EXPECT_EQ(peer.accept(0.1), nullptr);
  EXPECT_FALSE(adapter->connection()->available);
  EXPECT_EQ(adapter->client_id().size(), 32u);
  Json hello{{"type", "hello"}, {"identity", sample_identity()}, {"capabilities", sample_capabilities()},
             {"control", Json{{"available", false}, {"owner_label", "x laptop"}}}, {"device", Json{{"unit_name", "Lab"}}}};
  connect(hello);
  // The link being available and control being available are separate things: this hello says that
  // someone else holds control, and the connection still counts as up.
  EXPECT_TRUE(adapter->connection()->available);
  EXPECT_EQ(adapter->identity()->serial_number, "4455");
  EXPECT_EQ(adapter->capabilities()->maximum_sweep_points, 100000) << "absent fields take their defaults";
  EXPECT_EQ(adapter->capabilities()->supported_reference_modes.size(), 5u);
  EXPECT_EQ(adapter->control_status()["owner_label"], "x laptop");
  EXPECT_EQ(adapter->shared_gui_state()["device"]["unit_name"], "Lab");
}

TEST_F(AdapterTest, AHelloWhoseCapabilitiesDoNotConvertNeverCompletesConnect) {
  Json caps = sample_capabilities();
  // One member the adapter does not know is enough to refuse the capabilities as a whole; they are
  // not stored in part.
  caps["warp_drive"] = true;
  // Turns the outcome into text, so that a connect that wrongly succeeds shows up as "connected"
  // in the comparison at the end.
  auto connecting = std::async(std::launch::async, [&] {
    try {
      adapter->connect();
      return std::string("connected");
    } catch (const ZYLError& error) {
      return std::string(error.what());
    }
  });
  server = peer.accept();
  server->send(Json{{"type", "hello"}, {"identity", sample_identity()}, {"capabilities", caps}});
  // The identity was stored before the capabilities failed.
  ASSERT_TRUE(eventually([&] { return adapter->identity().has_value(); }));
  EXPECT_FALSE(adapter->capabilities().has_value());
  // The clock may move only after the deadline has been taken. Moved earlier, the 6.9 seconds
  // would become part of the deadline's starting point, and connect would go on waiting.
  wait_until_connect_waits();
  // The two steps bracket the time limit: at 6.9 seconds connect must still be waiting, at 7.1 it
  // must have given up. The 50 ms in between are real time, given to a wait that would end too
  // early.
  clock->advance(6.9);
  EXPECT_EQ(connecting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  clock->advance(0.2);
  // The wait's message says what was wrong with the hello.
  EXPECT_EQ(connecting.get(), "Could not connect to ZYL server at 127.0.0.1:" + std::to_string(peer.port()) +
                                  ": Unexpected capability member 'warp_drive' from server");
}

TEST_F(AdapterTest, AHelloWithMembersMissingConnectsWithAbsentValues) {
  Json sparse_state = sample_state(3e9);
  for (const char* name : {"rf_state", "sweep_state", "phase_supported", "reference_mode"}) sparse_state.erase(name);
  // Bands that leave members out: a band without its power step keeps its
  // range; one without an end covers nothing known and is left out.
  Json caps = sample_capabilities();
  // Copied before the bands are replaced below; each variant starts from this complete band and
  // loses its own member.
  const Json full_band = caps["bands"][0];
  Json no_step = full_band;
  no_step.erase("power_step_db");
  Json no_top = full_band;
  no_top.erase("maximum_hz");
  Json no_power = full_band;
  no_power.erase("minimum_power_dbm");
  no_power["maximum_power_dbm"] = nullptr;
  caps["bands"] = Json::array({no_step, no_top, no_power});
  connect(Json{{"type", "hello"}, {"identity", Json{{"model", "ZYL-7220"}, {"serial_number", "4455"}}}, {"capabilities", caps}});
  const auto identity = adapter->identity();
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->hardware_revision, std::nullopt);
  EXPECT_EQ(identity->brand, "");
  EXPECT_EQ(identity->serial_number, "4455");
  EXPECT_EQ(to_json(*identity)["hardware_revision"], nullptr);
  const auto capabilities = adapter->capabilities();
  ASSERT_TRUE(capabilities);
  // Three bands were sent and the one without a top frequency is dropped, so bands[1] below is the
  // third one sent, the band without power limits.
  ASSERT_EQ(capabilities->bands.size(), 2u);
  EXPECT_EQ(capabilities->bands[0].maximum_hz, 6000000000);
  // Absent numbers in a band are held as NaN, which equals nothing, not even itself, hence isnan.
  // A missing text in the identity becomes empty instead, and a missing revision has no value.
  EXPECT_TRUE(std::isnan(capabilities->bands[0].power_step_db));
  EXPECT_TRUE(std::isnan(capabilities->bands[1].minimum_power_dbm));
  EXPECT_TRUE(std::isnan(capabilities->bands[1].maximum_power_dbm));
  EXPECT_EQ(capabilities->bands[1].power_step_db, 0.25);
  // No value travels on as null, never as a number nobody sent.
  EXPECT_EQ(Json::parse(to_json(*capabilities).dump())["bands"][0]["power_step_db"], nullptr);

  const DeviceState state = answered([&] { return adapter->synchronize_core_state(); }, Json{{"state", sparse_state}});
  EXPECT_EQ(state.frequency_hz, 3e9);
  // What stands for absence depends on the member: the two state enums have UNKNOWN, the phase
  // flag falls back to false, and the reference mode has no value at all.
  EXPECT_EQ(state.rf_state, RFState::UNKNOWN);
  EXPECT_EQ(state.sweep_state, instrument::SweepState::UNKNOWN);
  EXPECT_FALSE(state.phase_supported);
  EXPECT_EQ(state.reference_mode, std::nullopt);

  // Nor do frequency and power make a state fail: they are no value.
  Json no_frequency = sample_state();
  no_frequency.erase("frequency_hz");
  // The result comes from the power in the confirmed state, so a missing frequency does not spoil
  // it; it just leaves NaN in the adapter's copy.
  EXPECT_EQ(answered([&] { return adapter->set_power_dbm(-10); }, Json{{"state", no_frequency}}), -10.0);
  EXPECT_TRUE(std::isnan(adapter->state()->frequency_hz));
  Json no_power_state = sample_state(2e9);
  no_power_state["power_dbm"] = nullptr;
  // The requested -3 must not be returned in place of the missing reading: the server confirmed no
  // power, so the caller gets NaN.
  EXPECT_TRUE(std::isnan(answered([&] { return adapter->set_power_dbm(-3); }, Json{{"state", no_power_state}})));
  EXPECT_EQ(Json::parse(to_json(*adapter->state()).dump())["power_dbm"], nullptr);

  // A value of the wrong kind still fails, and says which.
  Json wrong = sample_state();
  wrong["frequency_hz"] = "fast";
  try {
    answered([&] { return adapter->set_power_dbm(-3); }, Json{{"state", wrong}});
    // Reached only if the call did not throw; without it a missing error would pass unnoticed.
    ADD_FAILURE();
  } catch (const ZYLError& error) {
    EXPECT_STREQ(error.what(), "Invalid state from server: 'frequency_hz' is not a number");
  }
}

TEST_F(AdapterTest, AHelloWithoutIdentityNamesThatInTheConnectFailure) {
  auto connecting = std::async(std::launch::async, [&] {
    try {
      adapter->connect();
      return std::string("connected");
    } catch (const ZYLError& error) {
      return std::string(error.what());
    }
  });
  server = peer.accept();
  server->send(Json{{"type", "hello"}, {"capabilities", sample_capabilities()}});
  // The stored capabilities are the sign that the hello has been read. If the time ran out before
  // that, the failure could not name the missing identity.
  ASSERT_TRUE(eventually([&] { return adapter->capabilities().has_value(); }));
  wait_until_connect_waits();
  clock->advance(7.1);
  EXPECT_EQ(connecting.get(), "Could not connect to ZYL server at 127.0.0.1:" + std::to_string(peer.port()) +
                                  ": the server's hello carried no identity");
}

TEST_F(AdapterTest, MessagesWithoutATextTypeDoNothing) {
  connect();
  const std::string before = encode_json(adapter->shared_gui_state());
  // Each would change something if its type were honoured.
  for (const Json& type : {Json(), Json(5), Json::array({"state"}), Json(Json::object()), Json(true)}) {
    // Each message carries a state, a shared state and a control section, so whichever kind the
    // adapter wrongly took it for, something compared below would change.
    Json message{{"state", sample_state(9e9)},
                 {"shared_gui_state", Json{{"cw", Json::object()}}},
                 {"control", Json{{"available", false}}}};
    // The null entry stands for a message with no type member at all; the others send a type of
    // the wrong kind.
    if (!type.is_null()) message["type"] = type;
    server->send(message);
  }
  // Serves as the end marker: messages on one link are read in order, so once this one has taken
  // effect the five before it have had their turn.
  server->send(Json{{"type", "hardware_error"}});
  ASSERT_TRUE(eventually([&] { return !adapter->connection()->available; }));
  EXPECT_EQ(adapter->state(), std::nullopt);
  EXPECT_EQ(encode_json(adapter->shared_gui_state()), before);
  EXPECT_EQ(adapter->control_status(), (Json{{"available", true}}));
  EXPECT_EQ(seen.all().size(), 0u);
}

using AdapterDeathTest = AdapterTest;

// The statement runs in a child process, so what it resets there leaves this process's adapter and
// client as they were. The wait on a promise that nobody fulfils keeps the child alive until the
// callback runs, and its 30 seconds end the child if the expected abort does not come.
TEST_F(AdapterDeathTest, DroppingTheAdapterInsideItsOwnCallbackIsRefusedPlainly) {
  GTEST_FLAG_SET(death_test_style, zyl::testing::death_test_style());
  EXPECT_DEATH(
      {
        // The adapter owns the only reference to its client.
        client.reset();
        adapter = std::make_unique<NetworkZYL7000Controller>(nullptr, "127.0.0.1", peer.port(), nullptr, clock);
        std::promise<void> never;
        adapter->add_state_callback([&](const DeviceState&) { adapter.reset(); });
        connect();
        server->send(Json{{"type", "state"}, {"state", sample_state()}});
        never.get_future().wait_for(std::chrono::seconds(30));
      },
      "NetworkZYL7000Controller destroyed by one of its own callbacks");
}

TEST_F(AdapterTest, PushedMessagesUpdateTheCopiesAndCallTheCallbacks) {
  connect();
  server->send(Json{{"type", "state"}, {"state", sample_state(2e9)}});
  // Once the callback has been seen, the adapter's copy must already hold the new state; the next
  // line reads it without waiting.
  ASSERT_TRUE(eventually([&] { return seen.count("state") == 1; }));
  EXPECT_EQ(adapter->state()->frequency_hz, 2e9);

  // A state whose RF text is no RFState is dropped whole.
  server->send(Json{{"type", "state"}, {"state", sample_state(3e9, "maybe")}});
  server->send(Json{{"type", "shared_gui_state"}, {"shared_gui_state", Json{{"cw", Json{{"power_step_db", 1.0}}}}},
                    {"shared_gui_revision", 12}});
  // The shared state was sent after the bad one, so its arrival shows that the bad state has been
  // handled. The count of 1 below then means dropped, not late.
  ASSERT_TRUE(eventually([&] { return seen.count("shared") == 1; }));
  EXPECT_EQ(seen.count("state"), 1u);
  EXPECT_EQ(adapter->state()->frequency_hz, 2e9);
  EXPECT_EQ(adapter->shared_gui_revision(), 12);
  EXPECT_EQ(seen.of_type("shared").back()["revision"], 12) << "the callback gets the revision that came with the state";

  // A control status patches the device section; a null count is 0.
  server->send(Json{{"type", "control_status"},
                    {"control", Json{{"available", true}, {"multi_session_enabled", true}, {"controller_count", nullptr}}}});
  ASSERT_TRUE(eventually([&] { return adapter->control_status()["multi_session_enabled"] == true; }));
  EXPECT_EQ(adapter->shared_gui_state()["device"]["controller_count"], 0);
  EXPECT_EQ(adapter->shared_gui_state()["device"]["multi_session_enabled"], true);

  // A hardware error makes the link unavailable until the next hello.
  server->send(Json{{"type", "hardware_error"}});
  ASSERT_TRUE(eventually([&] { return !adapter->connection()->available; }));
  // The second hello comes over the same link, so the adapter recovers without connecting again.
  server->send(Json{{"type", "hello"}, {"identity", sample_identity()}, {"capabilities", sample_capabilities()}});
  ASSERT_TRUE(eventually([&] { return adapter->connection()->available.load(); }));
}

TEST_F(AdapterTest, ConfirmedStateCommandsReturnWhatTheServerConfirmed) {
  connect();
  Json request;
  // 5 GHz is asked for and the server confirms 4.9 GHz. The call must return the confirmed value,
  // not repeat its argument.
  EXPECT_EQ(answered([&] { return adapter->set_frequency_hz(5e9); }, Json{{"state", sample_state(4.9e9)}}, &request), 4.9e9);
  // Compared as text to fix the order of the members and the number format too: a whole frequency
  // must go out with its ".0", which a comparison of JSON values could overlook.
  EXPECT_EQ(encode_json(request["params"]), R"({"frequency_hz": 5000000000.0})");
  // A state carried in `result` serves when `state` is absent.
  EXPECT_EQ(answered([&] { return adapter->set_rf_enabled(true); }, Json{{"result", sample_state(4.9e9, "on")}}),
            RFState::ON);
  try {
    // The result equals the requested power but is a bare number, not a state, so it does not
    // count as confirmation.
    answered([&] { return adapter->set_power_dbm(0); }, Json{{"result", 0.0}});
    ADD_FAILURE();
  } catch (const ZYLError& error) {
    EXPECT_STREQ(error.what(), "Server command set_power_dbm returned no confirmed state");
  }
  try {
    // The state arrives but holds no phase, and the call throws instead of handing back the
    // requested 10 degrees.
    answered([&] { return adapter->set_phase_degrees(10); }, Json{{"state", sample_state()}});
    ADD_FAILURE();
  } catch (const ZYLError& error) {
    EXPECT_STREQ(error.what(), "Phase readback is unavailable");
  }
  answered([&] { return adapter->configure_list_sweep({1e9, 2e9}, 50, "DOWN", true, false, "Bus Trigger"); },
           Json{{"state", sample_state()}}, &request);
  EXPECT_EQ(encode_json(request["params"]),
            R"({"frequencies_hz": [1000000000.0, 2000000000.0], "dwell_ms": 50.0, "direction": "DOWN", "continuous": true, "rf_off_at_end": false, "trigger_mode": "Bus Trigger"})");
  // The same state does reach the adapter's copy; it is just the callbacks that stay silent for a
  // reply.
  EXPECT_EQ(seen.count("state"), 0u) << "states inside replies are the caller's, not the callbacks'";
}

// A reply's state reaches the adapter's copy only after its caller wakes, so
// a push of another client's newer state can come first: the server's state
// revisions keep the older reply from replacing it. States without a
// revision are taken as they come, and a hello starts the count afresh.
TEST_F(AdapterTest, AnOlderStateDoesNotReplaceANewerOne) {
  connect();
  server->send(Json{{"type", "state"}, {"state", sample_state(2e9)}, {"state_revision", 4}});
  ASSERT_TRUE(eventually([&] { return seen.count("state") == 1; }));

  // The command's reply (revision 5) comes after another client's change was
  // pushed (revision 6).
  auto pending = std::async(std::launch::async, [&] { return adapter->set_frequency_hz(3e9); });
  const Json request = server->read();
  // The push goes out before the reply on the same link, so the adapter already holds revision 6
  // when the reply's 5 turns up. The copy keeps 4 GHz, while the caller still gets the 3 GHz its
  // own command confirmed.
  server->send(Json{{"type", "state"}, {"state", sample_state(4e9)}, {"state_revision", 6}});
  server->send(Json{{"type", "reply"}, {"id", request["id"]}, {"ok", true}, {"state", sample_state(3e9)}, {"state_revision", 5}});
  EXPECT_EQ(pending.get(), 3e9) << "the command still returns what it confirmed";
  EXPECT_EQ(adapter->state()->frequency_hz, 4e9);
  EXPECT_EQ(seen.count("state"), 2u);

  // An older push is dropped, callbacks and all.
  server->send(Json{{"type", "state"}, {"state", sample_state(1e9)}, {"state_revision", 5}});
  // Sent as a marker after the outdated push: when it arrives, the push has been read, and an
  // unchanged count of states shows that it was dropped.
  server->send(Json{{"type", "shared_gui_state"}, {"shared_gui_state", Json::object()}, {"shared_gui_revision", 1}});
  ASSERT_TRUE(eventually([&] { return seen.count("shared") == 1; }));
  EXPECT_EQ(seen.count("state"), 2u);
  EXPECT_EQ(adapter->state()->frequency_hz, 4e9);

  // No revision: taken.
  answered([&] { return adapter->set_frequency_hz(5e9); }, Json{{"state", sample_state(5e9)}});
  // The copy stood at revision 6, yet this reply without a revision replaces it.
  EXPECT_EQ(adapter->state()->frequency_hz, 5e9);

  // After a hello (a restarted server), low revisions count again.
  server->send(Json{{"type", "hello"}, {"identity", sample_identity()}, {"capabilities", sample_capabilities()}});
  server->send(Json{{"type", "state"}, {"state", sample_state(6e9)}, {"state_revision", 1}});
  // The three counted states are the pushes with revisions 4, 6 and 1. The last is below 6 and is
  // accepted just because the hello came in between.
  ASSERT_TRUE(eventually([&] { return seen.count("state") == 3; }));
  EXPECT_EQ(adapter->state()->frequency_hz, 6e9);
}

TEST_F(AdapterTest, StopAndActivityRepliesConvertWithTheirDefaults) {
  connect();
  // A reply without a result must not pass for a stopped sweep: the sweep stays unconfirmed and
  // the error says why.
  const auto none = answered([&] { return adapter->stop_sweep(); }, Json::object());
  EXPECT_FALSE(none.confirmed_sweep_off);
  EXPECT_EQ(none.error, "No shutdown result");
  const auto full = answered([&] { return adapter->stop_sweep_keep_rf_on(2e9); },
                             Json{{"result", Json{{"sweep_mode_off_sent", true}, {"confirmed_sweep_off", true}}},
                                  {"state", sample_state(2e9)}});
  EXPECT_TRUE(full.confirmed_sweep_off);
  EXPECT_EQ(full.error, std::nullopt);
  EXPECT_EQ(adapter->state()->frequency_hz, 2e9);

  struct Case {
    Json result;
    std::optional<std::int64_t> index;
    std::optional<RFState> rf;
  };
  // A reply without any result gives UNKNOWN for the RF state, but an rf_state sent as null gives
  // no value. Callers have to handle both forms.
  const Case cases[] = {
      {nullptr, std::nullopt, RFState::UNKNOWN},
      {Json{{"index", 4}, {"rf_state", "on"}}, 4, RFState::ON},
      {Json{{"index", nullptr}, {"rf_state", nullptr}}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    Json members = Json::object();
    // In this table null means leaving `result` out of the reply, not sending it as null.
    if (!c.result.is_null()) members["result"] = c.result;
    const auto [index, rf] = answered([&] { return adapter->read_sweep_activity(); }, members);
    EXPECT_EQ(index, c.index);
    EXPECT_EQ(rf, c.rf);
  }
}

TEST_F(AdapterTest, BuzzerRepliesAreReadByTheirMeaning) {
  connect();
  struct Case {
    Json result;  // null: absent
    bool requested;
    std::optional<bool> expected;  // none: error
  };
  // An absent result means that the request was carried out as asked. Booleans and numbers count
  // by their truth, so 2 is on. Texts are trimmed and compared without regard to case, and any
  // text that names no state, the empty one included, is an error. Where a result gives a state,
  // the request asks for the opposite, so returning the argument would fail.
  const Case cases[] = {
      {nullptr, true, true},       {nullptr, false, false},      {false, true, false},  {2, false, true},
      {0, true, false},            {" enabled ", false, true},   {"Disabled", true, false}, {"ON", false, true},
      {"0", true, false},          {"loud", true, std::nullopt}, {"", true, std::nullopt},
  };
  for (const auto& c : cases) {
    Json members = Json::object();
    if (!c.result.is_null()) members["result"] = c.result;
    try {
      const bool got = answered([&] { return adapter->set_buzzer_enabled(c.requested); }, members);
      ASSERT_TRUE(c.expected) << encode_json(c.result);
      EXPECT_EQ(got, *c.expected) << encode_json(c.result);
      // The confirmed value, not the requested one, also goes into the adapter's shared state, so
      // the two can't disagree after a call.
      EXPECT_EQ(adapter->shared_gui_state()["ui"]["buzzer_enabled"], got);
    } catch (const ZYLError& error) {
      EXPECT_FALSE(c.expected) << encode_json(c.result);
      EXPECT_EQ(std::string(error.what()),
                "Invalid buzzer state returned by server: '" + c.result.get<std::string>() + "'");
    }
  }
}

TEST_F(AdapterTest, UnitSettingsAndUpdateRepliesFollowTheirRules) {
  connect();
  Json request;
  const Json info = answered([&] { return adapter->set_unit_name("Bench 2"); },
                             Json{{"result", Json{{"unit_name", "Bench 2"}, {"spur_mode", 1}}}}, &request);
  // The name goes out under two members, `name` and `unit_name`; dropping either changes what the
  // server receives.
  EXPECT_EQ(request["params"], (Json{{"name", "Bench 2"}, {"unit_name", "Bench 2"}}));
  EXPECT_EQ(info["spur_mode"], 1);
  EXPECT_EQ(adapter->shared_gui_state()["device"]["unit_name"], "Bench 2");
  // A result that is no object is replaced by an empty one, so callers can look up members without
  // checking the kind first.
  EXPECT_EQ(answered([&] { return adapter->get_device_info(); }, Json{{"result", "odd"}}), Json::object());
  // An empty text counts like a plain success and becomes "ok"; other text is handed on.
  EXPECT_EQ(answered([&] { return adapter->save_state(); }, Json{{"result", ""}}), "ok");
  EXPECT_EQ(answered([&] { return adapter->save_state(); }, Json{{"result", "saved"}}), "saved");

  answered([&] { return adapter->get_shared_gui_state(); },
           Json{{"shared_gui_state", Json{{"ui", Json::object()}}}, {"shared_gui_revision", 30}});
  EXPECT_EQ(adapter->shared_gui_revision(), 30);
  // The new content replaces the old even without a revision; it is just the stored number that
  // stays at 30.
  answered([&] { return adapter->get_shared_gui_state(); }, Json{{"shared_gui_state", Json{{"cw", Json::object()}}}});
  EXPECT_EQ(adapter->shared_gui_revision(), 30) << "a reply without a revision keeps the old one";
  EXPECT_TRUE(adapter->shared_gui_state().contains("cw"));

  EXPECT_EQ(answered([&] { return adapter->begin_firmware_upload("p1", "fw.hex", 100, "aa", 50, "bb", "zlib"); },
                     Json{{"upload_id", "u-9"}}, &request),
            "u-9");
  std::vector<std::string> keys;
  // The upload's fields stand beside `type` and `id`, not inside `params` as with the commands
  // above. Their order is compared as well, which works because Json keeps members in the order
  // they were added.
  for (const auto& [key, value] : request.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "id", "client_id", "picker_request_id", "filename", "raw_size",
                                            "raw_sha256", "transfer_size", "transfer_sha256", "encoding"}));
  EXPECT_EQ(request["client_id"], adapter->client_id());
  EXPECT_EQ(answered([&] { return adapter->upload_firmware_chunk("u-9", 0, "AAAA"); }, Json::object()), 0);
  // An empty upload id is refused like a missing one, since later chunks would have nothing to
  // refer to.
  EXPECT_THROW(answered([&] { return adapter->begin_software_update("t", "p.zylupdate", 10, "cc"); }, Json{{"upload_id", ""}}),
               ZYLError);
}

TEST_F(AdapterTest, OlderServersAreRecognisedWhenPreparingASoftwareUpdate) {
  connect();
  const std::string older =
      "This unit is running older software that cannot update itself from the computer GUI. Deploy the current Pi "
      "runtime once, then retry.";
  struct Case {
    Json members;
    std::string expected;
    bool zyl_error;
  };
  // A refusal for an unknown request type, matched without regard to case, is what tells an older
  // server apart, and it becomes a ZYLError with advice. Other refusals keep the server's own text
  // and arrive as LinkRejectionError. An accepted reply without a request token is an error too.
  const Case cases[] = {
      {Json{{"ok", false}, {"error", "UNKNOWN request type"}}, older, true},
      {Json{{"ok", false}, {"error", "Update already running"}}, "Update already running", false},
      {Json{{"software_update", Json{{"request_token", "tok"}}}}, "tok", false},
      {Json{{"software_update", Json::object()}}, "Server did not prepare a software update session", true},
  };
  for (const auto& c : cases) {
    try {
      EXPECT_EQ(answered([&] { return adapter->prepare_software_update(); }, c.members), c.expected);
    } catch (const ZYLError& error) {
      EXPECT_TRUE(c.zyl_error);
      EXPECT_EQ(error.what(), c.expected);
    } catch (const LinkRejectionError& error) {
      EXPECT_FALSE(c.zyl_error);
      EXPECT_EQ(error.what(), c.expected);
    }
  }
}

TEST_F(AdapterTest, DisconnectEndsOnlyThisLinkAndSendsNothing) {
  connect();
  adapter->disconnect();
  EXPECT_FALSE(adapter->connection()->available);
  // The server's first read after the hello meets the end of the stream, so no stop or RF-off
  // command went out with the disconnect.
  EXPECT_EQ(server->read_raw_line(), "<eof>") << "nothing was sent before the link closed";
}

TEST(AdapterLocal, SweepPointsAndReferenceInfo) {
  using A = NetworkZYL7000Controller;
  // Both ends count: (2000 - 100) / 10 is 190 steps, so 191 points. The direction does not matter,
  // and a span of zero is a single point.
  EXPECT_EQ(A::calculate_sweep_points(100e6, 2000e6, 10e6), 191);
  EXPECT_EQ(A::calculate_sweep_points(2000e6, 100e6, 10e6), 191);
  EXPECT_EQ(A::calculate_sweep_points(1e9, 1e9, 1e6), 1);
  for (double step : {0.0, -1.0}) {
    try {
      A::calculate_sweep_points(1e9, 2e9, step);
      ADD_FAILURE();
    } catch (const ZYLError& error) {
      EXPECT_STREQ(error.what(), "Sweep step must be greater than zero");
    }
  }
  try {
    // 1900 / 7 leaves a remainder, and the call throws instead of rounding to a step the user did
    // not ask for.
    A::calculate_sweep_points(100e6, 2000e6, 7e6);
    ADD_FAILURE();
  } catch (const ZYLError& error) {
    EXPECT_STREQ(error.what(), "Sweep span must be exactly divisible by the requested step");
  }

  const auto none = A::reference_info_for(std::nullopt);
  EXPECT_EQ(none.selected_mode, "--");
  EXPECT_EQ(none.lock_state, "--");
  struct Case {
    const char* mode;
    const char* status;
    const char* selected;
    const char* active;
    const char* lock;
    std::size_t detected;
  };
  // The status mostly decides the source: DIRECT100 gives the external 100 MHz even with the mode
  // OFF. INT names the internal reference with an empty status too, while an unknown mode leaves
  // the source at "--" although INTLOCK still counts as locked. Empty texts read as "Unlocked",
  // unlike having no state at all, where the lock shows "--".
  const Case cases[] = {
      {"auto", "extlock", "AUTO", "External 10 MHz", "Locked", 1},
      {"AUTO", "DIRECT100", "AUTO", "External 100 MHz", "Locked", 1},
      {"AUTO", "INTLOCK", "AUTO", "Internal Reference", "Locked", 0},
      {"AUTO", "MISSING", "AUTO", "None", "Unlocked", 0},
      {"INT", "", "INT", "Internal Reference", "Unlocked", 0},
      {"EXT", "UNLOCKED", "EXT", "None", "Unlocked", 0},
      {"OFF", "DIRECT100", "OFF", "External 100 MHz", "Locked", 1},
      {"FREE", "FREE", "FREE", "Free Running", "Unlocked", 0},
      {"", "", "--", "--", "Unlocked", 0},
      {"ODD", "INTLOCK", "ODD", "--", "Locked", 0},
  };
  for (const auto& c : cases) {
    DeviceState state;
    state.reference_mode = c.mode;
    state.reference_status = c.status;
    const auto info = A::reference_info_for(state);
    EXPECT_EQ(info.selected_mode, c.selected) << c.mode << "/" << c.status;
    EXPECT_EQ(info.active_source, c.active) << c.mode << "/" << c.status;
    EXPECT_EQ(info.lock_state, c.lock) << c.mode << "/" << c.status;
    EXPECT_EQ(info.detected_sources.size(), c.detected) << c.mode << "/" << c.status;
    std::string status = c.status;
    // The cast matters because toupper is undefined for negative values, which a plain char can
    // hold.
    for (auto& ch : status) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(info.status, status.empty() ? "--" : status);
  }
}

}  // namespace
}  // namespace zyl::link
