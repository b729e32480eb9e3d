/*
 * Drives a ZYLNetworkClient over real loopback sockets, with each test deciding which bytes the
 * client sees and when. A request blocks its caller until a reply, a time-out or a disconnect, so
 * tests usually launch it with std::async, read its line at the server end, answer, and then
 * collect the future. Time-outs and reconnect delays run on a shared fake clock that the tests
 * move by hand, whereas accepts, polls and sleeps take real time. The client's messages arrive
 * from another thread into a shared log, so tests poll the log until the expected count is there
 * before looking inside.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "link/errors.hpp"
#include "instrument/utf8.hpp"
#include "link/network_client.hpp"
#include "link_test_support.hpp"
#include "sim/fake_clock.hpp"

namespace zyl::link {
namespace {

using testing::eventually;
using testing::MessageLog;
using testing::PeerConnection;
using testing::ScriptedPeer;

// A client against a scripted peer; the test plays the server by hand.
class NetworkClientTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::require_loopback_only(); }

  // A null clock selects the fixture's; the parameter hides the member of the same name, hence
  // `this->clock`. The 15.0 is the time-out for requests that name none.
  std::unique_ptr<ZYLNetworkClient> make_client(double reconnect_delay = 1.0,
                                                std::shared_ptr<instrument::Clock> clock = nullptr) {
    auto client = std::make_unique<ZYLNetworkClient>("127.0.0.1", peer.port(), reconnect_delay, 15.0,
                                                     clock ? clock : this->clock);
    // Registered before the caller can start the client, so the first client_connected is logged
    // too. The callback keeps a pointer to the fixture, which outlives a client held by the test
    // body.
    client->add_callback([this](const Json& m) { log(m); });
    return client;
  }
  // Starts the client and takes its connection.
  std::unique_ptr<PeerConnection> connect(ZYLNetworkClient& client) {
    client.start();
    auto connection = peer.accept();
    // This check cannot be an ASSERT, which needs a function returning void; on failure the caller
    // gets a null pointer.
    EXPECT_TRUE(connection);
    // The accept can succeed before the client counts itself connected, and a request made in that
    // gap would fail with "Not connected to ZYL server".
    EXPECT_TRUE(eventually([&] { return client.connected(); }));
    return connection;
  }
  // Moves the fake clock on by `seconds` until the client reconnects (the
  // client may not have begun its wait when the clock first moves).
  std::unique_ptr<PeerConnection> accept_after_advancing(double seconds) {
    // Each round waits up to 0.05 s of real time, so 200 rounds give up after about 10 s. Fake
    // time may run well past `seconds`: a result shows that the client reconnects, not exactly
    // when.
    for (int attempt = 0; attempt < 200; ++attempt) {
      clock->advance(seconds);
      if (auto connection = peer.accept(0.05)) return connection;
    }
    return nullptr;
  }
  // Echoes the request's id, which is what the client matches on. `members` are written last, so
  // they can override the defaults, `ok` included.
  static Json reply_to(const Json& request, Json members = Json::object()) {
    Json reply{{"type", "reply"}, {"id", request["id"]}, {"ok", true}};
    for (const auto& [k, v] : members.items()) reply[k] = v;
    return reply;
  }

  ScriptedPeer peer;
  MessageLog log;
  // Shared with the clients, so advancing it here moves the time their waits are measured against.
  std::shared_ptr<sim::FakeClock> clock = std::make_shared<sim::FakeClock>();
};

TEST_F(NetworkClientTest, SendsOneAsciiLinePerRequestAndReturnsTheMatchingReply) {
  auto client = make_client();
  auto server = connect(*client);
  auto pending = std::async(std::launch::async, [&] {
    return client->request("update_shared_gui_state", Json{{"updates", Json{{"ui", Json{{"current_page", "CW"}}}}},
                                                          {"note", "\xC3\xA9"}});
  });
  const std::string line = server->read_raw_line();
  const Json request = parse_message(line);
  const std::string id = request["id"];
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(line, "{\"type\": \"update_shared_gui_state\", \"id\": \"" + id +
                      "\", \"updates\": {\"ui\": {\"current_page\": \"CW\"}}, \"note\": \"\\u00e9\"}");
  server->send(reply_to(request, Json{{"shared_gui_revision", 4}}));
  const Json reply = pending.get();
  EXPECT_EQ(reply["shared_gui_revision"], 4);
  EXPECT_EQ(log.count("reply"), 0u);  // a matched reply is not a message for the callbacks
  EXPECT_EQ(client->pending_count(), 0u);
}

TEST_F(NetworkClientTest, ConvenienceOperationsSendTheirPayloads) {
  auto client = make_client();
  auto server = connect(*client);
  struct Case {
    std::function<Json()> call;
    const char* expected_tail;
  };
  // The calls share one connection and run one after another. Arguments left out still appear on
  // the wire: set_multi_session(true) sends an empty client_id and client_label, and a command
  // without parameters sends an empty params object. The real 2e9 is written out as 2000000000.0.
  const Case cases[] = {
      {[&] { return client->get_state(); }, R"("type": "get_state")"},
      {[&] { return client->get_shared_gui_state(); }, R"("type": "get_shared_gui_state")"},
      {[&] { return client->acquire_control("c1", "host laptop"); },
       R"("client_id": "c1", "client_label": "host laptop")"},
      {[&] { return client->release_control("c1"); }, R"("client_id": "c1")"},
      {[&] { return client->set_multi_session(true); }, R"("enabled": true, "client_id": "", "client_label": "")"},
      {[&] { return client->command("set_frequency_hz", Json{{"frequency_hz", 2e9}}); },
       R"("name": "set_frequency_hz", "params": {"frequency_hz": 2000000000.0})"},
      {[&] { return client->command("stop_sweep"); }, R"("name": "stop_sweep", "params": {})"},
  };
  for (const auto& c : cases) {
    auto pending = std::async(std::launch::async, c.call);
    const std::string line = server->read_raw_line();
    // Only a fragment is looked for, because the id differs from request to request.
    EXPECT_NE(line.find(c.expected_tail), std::string::npos) << line;
    server->send(reply_to(parse_message(line)));
    pending.get();
  }
}

TEST_F(NetworkClientTest, RejectedRequestsCarryTheServersTextOrADefault) {
  auto client = make_client();
  auto server = connect(*client);
  struct Case {
    Json members;
    const char* expected;
  };
  // Nothing but a true `ok` is accepted: a missing one and the string "yes" both count as a
  // rejection. An empty error text is treated like an absent one and gives the default.
  const Case cases[] = {
      {Json{{"ok", false}, {"error", "RF output is locked"}}, "RF output is locked"},
      {Json{{"ok", false}}, "Server rejected request"},
      {Json{{"error", "no ok member"}}, "no ok member"},
      {Json{{"ok", "yes"}, {"error", ""}}, "Server rejected request"},
  };
  for (const auto& c : cases) {
    auto pending = std::async(std::launch::async, [&] { return client->get_state(); });
    const Json request = server->read();
    // Built by hand because reply_to would add `ok: true`, which the case without an `ok` member
    // must not have.
    Json reply{{"type", "reply"}, {"id", request["id"]}};
    for (const auto& [k, v] : c.members.items()) reply[k] = v;
    server->send(reply);
    try {
      pending.get();
      ADD_FAILURE() << "not rejected";
    } catch (const LinkRejectionError& error) {
      EXPECT_STREQ(error.what(), c.expected);
    }
  }
}

TEST_F(NetworkClientTest, PushesAndRepliesNobodyWaitsForReachTheCallbacksInOrder) {
  auto client = make_client();
  auto server = connect(*client);
  server->send(Json{{"type", "hello"}, {"identity", Json::object()}});
  server->send(Json{{"type", "reply"}, {"id", "0123"}, {"ok", true}});  // stale: nobody waits for it
  server->send(Json{{"type", "state"}, {"state", Json::object()}});
  // Four, not three: the client's own client_connected comes before the messages sent here. Fatal
  // on failure, since the lines below index the log.
  ASSERT_TRUE(eventually([&] { return log.all().size() >= 4; }));
  const auto messages = log.all();
  EXPECT_EQ(messages[0]["type"], "client_connected");
  EXPECT_EQ(messages[0]["host"], "127.0.0.1");
  EXPECT_EQ(messages[0]["port"], peer.port());
  EXPECT_EQ(messages[1]["type"], "hello");
  EXPECT_EQ(messages[2]["type"], "reply");
  EXPECT_EQ(messages[3]["type"], "state");
}

TEST_F(NetworkClientTest, ALateReplyAfterATimeOutGoesToTheCallbacks) {
  auto client = make_client();
  auto server = connect(*client);
  auto pending = std::async(std::launch::async, [&] { return client->request("get_state", Json::object(), 0.5); });
  // Reading the line first proves the request went out before the clock moves.
  const Json request = server->read();
  clock->advance(0.6);
  try {
    pending.get();
    ADD_FAILURE() << "no time-out";
  } catch (const LinkTimeoutError& error) {
    EXPECT_STREQ(error.what(), "Timed out waiting for server reply to get_state");
  }
  EXPECT_EQ(client->pending_count(), 0u);
  // The time-out has removed the id from the pending table, so this answer is now handled like any
  // unsolicited message.
  server->send(reply_to(request));
  ASSERT_TRUE(eventually([&] { return log.count("reply") == 1; }));
  EXPECT_EQ(log.of_type("reply")[0]["id"], request["id"]);
}

TEST_F(NetworkClientTest, TimeOutsBelowATenthOfASecondWaitATenth) {
  auto client = make_client();
  auto server = connect(*client);
  // Atomic because the request's thread sets it while this thread reads it.
  std::atomic<bool> failed{false};
  auto pending = std::async(std::launch::async, [&] {
    try {
      client->request("get_state", Json::object(), 0.05);
    } catch (const LinkTimeoutError&) {
      failed = true;
    }
  });
  server->read();
  // 0.06 s is past the 0.05 s asked for but short of the 0.1 s minimum. The real sleep that
  // follows gives a wrongly woken request time to set the flag; the next step brings the total to
  // 0.11 s, past the minimum.
  clock->advance(0.06);
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_FALSE(failed) << "gave up before 0.1 s";
  clock->advance(0.05);
  pending.get();
  EXPECT_TRUE(failed);
}

TEST_F(NetworkClientTest, DefaultTimeOutIsTheClientsFifteenSeconds) {
  auto client = make_client();
  auto server = connect(*client);
  std::atomic<bool> failed{false};
  auto pending = std::async(std::launch::async, [&] {
    try {
      client->get_state();
    } catch (const LinkTimeoutError&) {
      failed = true;
    }
  });
  server->read();
  // 14.9 s must not be enough; the later 0.2 s makes 15.1 s and ends the wait.
  clock->advance(14.9);
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  EXPECT_FALSE(failed);
  clock->advance(0.2);
  pending.get();
  EXPECT_TRUE(failed);
}

TEST_F(NetworkClientTest, RequestWithoutConnectionFailsAtOnceAndLeavesNothingPending) {
  auto client = make_client();
  try {
    client->get_state();
    ADD_FAILURE();
  } catch (const LinkConnectionError& error) {
    EXPECT_STREQ(error.what(), "Not connected to ZYL server");
  }
  EXPECT_EQ(client->pending_count(), 0u);
  // A connection error is an input-or-output error; a rejection is not.
  static_assert(std::is_base_of_v<LinkIOError, LinkConnectionError>);
  static_assert(std::is_base_of_v<LinkIOError, LinkTimeoutError>);
  // A handler for LinkIOError therefore catches a lost link or a time-out but lets a server's
  // refusal through.
  static_assert(!std::is_base_of_v<LinkIOError, LinkRejectionError>);
}

TEST_F(NetworkClientTest, StopWakesEveryWaitingRequestAndReportsOneDisconnect) {
  auto client = make_client();
  auto server = connect(*client);
  std::vector<std::future<std::string>> waiting;
  for (int i = 0; i < 3; ++i) {
    waiting.push_back(std::async(std::launch::async, [&] {
      try {
        client->get_state();
        return std::string("no error");
      } catch (const LinkConnectionError& error) {
        return std::string(error.what());
      }
    }));
  }
  // Taking all three lines off the socket shows that each request was sent, so the stop meets them
  // while they wait for replies.
  for (int i = 0; i < 3; ++i) server->read();
  ASSERT_TRUE(eventually([&] { return client->pending_count() == 3; }));
  client->stop();
  // The clock never moved, so it is the stop and not a time-out that ends these waits. Three
  // failed requests still make a single disconnect message.
  for (auto& w : waiting) EXPECT_EQ(w.get(), "Server connection closed before reply");
  EXPECT_EQ(log.count("client_disconnected"), 1u);
  EXPECT_FALSE(client->connected());
  EXPECT_FALSE(client->running());
}

TEST_F(NetworkClientTest, ServerCloseIsReportedAndTheClientReconnectsAfterTheDelay) {
  auto client = make_client(1.0);
  auto server = connect(*client);
  server->close();
  ASSERT_TRUE(eventually([&] { return log.count("client_disconnected") == 1; }));
  EXPECT_EQ(log.of_type("client_disconnected")[0]["error"], "Server closed the connection");
  // The fake clock has not moved yet, so no reconnect may happen however much real time passes.
  EXPECT_EQ(peer.accept(0.1), nullptr) << "reconnected before the delay";
  // 0.9 s of the 1.0 s delay; the steps of 0.1 s below then carry it over the limit.
  clock->advance(0.9);
  EXPECT_EQ(peer.accept(0.05), nullptr) << "reconnected before the delay";
  auto again = accept_after_advancing(0.1);
  ASSERT_TRUE(again);
  EXPECT_TRUE(eventually([&] { return log.count("client_connected") == 2; }));
}

TEST_F(NetworkClientTest, MalformedLinesDropTheConnectionAndTheClientComesBack) {
  auto client = make_client(1.0);
  // Each of these ends the connection; the client reconnects and carries on.
  const std::string bad_lines[] = {"\n", "not json\n", "[1, 2]\n", "{\"type\": \"state\"\n", "{\"s\": \"\xC3\x28\"}\n"};
  client->start();
  std::size_t expected_disconnects = 0;
  auto server = peer.accept();
  for (const auto& bad : bad_lines) {
    ASSERT_TRUE(server) << bad;
    server->send_raw(bad);
    ++expected_disconnects;
    // One disconnect per bad line; waiting for it keeps the next round from starting on the old
    // connection.
    ASSERT_TRUE(eventually([&] { return log.count("client_disconnected") == expected_disconnects; })) << bad;
    // The new connection serves the next bad line, and the one made after the last bad line serves
    // the good request at the end.
    server = accept_after_advancing(1.0);
  }
  // A bad line's bytes need not be UTF-8; the text that reports it is, so
  // it can be printed and sent on (`zylctl watch` prints every message).
  for (const auto& message : log.of_type("client_disconnected")) {
    const std::string error = message.value("error", "");
    EXPECT_TRUE(instrument::is_valid_utf8(error)) << error;
    EXPECT_NO_THROW(encode_line(message));
  }
  auto good = std::move(server);
  ASSERT_TRUE(good);
  // The connection is accepted before the client has taken it as its own.
  ASSERT_TRUE(eventually([&] { return client->connected(); }));
  auto pending = std::async(std::launch::async, [&] { return client->get_state(); });
  const Json request = good->read();
  good->send(reply_to(request, Json{{"state", Json::object()}}));
  EXPECT_TRUE(pending.get().contains("state"));
}

TEST_F(NetworkClientTest, AnEndlessLineIsCutOffInsteadOfFillingMemory) {
  auto client = make_client(1.0);
  auto server = connect(*client);
  const std::string block(1 << 20, 'x');
  // Keep sending until the client gives up on the line; it must never take
  // more than the cap (plus one read) before dropping the connection.
  std::size_t sent = 0;
  try {
    // The second condition ends the loop at 64 MiB, so a client that never gave up would fail the
    // test instead of hanging it.
    while (log.count("client_disconnected") == 0 && sent < 64 * block.size()) {
      server->send_raw(block);
      sent += block.size();
    }
  } catch (const LinkIOError&) {
    // The client hung up mid-send: that is the point.
  }
  ASSERT_TRUE(eventually([&] { return log.count("client_disconnected") == 1; }));
  // `sent` counts whole blocks handed to the socket, including bytes still in kernel buffers that
  // the client never read; the 8 MiB on top of the cap allows for those.
  EXPECT_LE(sent, MAX_LINE_BYTES + 8 * block.size());
  EXPECT_NE(log.of_type("client_disconnected")[0]["error"].get<std::string>().find("Line longer"), std::string::npos);
}

TEST_F(NetworkClientTest, ConcurrentRequestsEachGetTheirOwnReply) {
  auto client = make_client();
  auto server = connect(*client);
  constexpr int N = 6;
  std::vector<std::future<Json>> calls;
  for (int i = 0; i < N; ++i) {
    // `i` is captured by value because the loop changes it while the calls run.
    calls.push_back(std::async(std::launch::async, [&, i] {
      return client->command("echo", Json{{"n", i}});
    }));
  }
  std::vector<Json> requests;
  for (int i = 0; i < N; ++i) requests.push_back(server->read());
  // Answer in reverse order: matching is by id, not by arrival.
  for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
    // The threads may send in any order, so requests[i] need not belong to calls[i]. Echoing n
    // from the request itself lets each caller check that it got its own answer.
    server->send(reply_to(*it, Json{{"n", (*it)["params"]["n"]}}));
  }
  for (int i = 0; i < N; ++i) EXPECT_EQ(calls[i].get()["n"], i);
}

TEST_F(NetworkClientTest, AFailingCallbackDoesNotStopTheOthersOrTheReader) {
  auto client = std::make_unique<ZYLNetworkClient>("127.0.0.1", peer.port(), 1.0, 15.0, clock);
  // The throwing callback is added before the log, so the log fills only if the client goes on to
  // the later callbacks. make_client would have put them the other way round.
  client->add_callback([](const Json&) { throw std::runtime_error("observer broke"); });
  client->add_callback([this](const Json& m) { log(m); });
  auto server = connect(*client);
  server->send(Json{{"type", "state"}});
  // A second message, since the first alone would not show that reading goes on after a callback
  // has thrown.
  server->send(Json{{"type", "control_status"}});
  EXPECT_TRUE(eventually([&] { return log.count("control_status") == 1; }));
  EXPECT_TRUE(client->connected());
}

TEST_F(NetworkClientTest, StartTwiceOpensOneConnectionAndStopThenStartWorksAgain) {
  auto client = make_client(0.0);
  client->start();
  client->start();
  auto first = peer.accept();
  ASSERT_TRUE(first);
  // `first` stays open here: with a reconnect delay of zero, closing it would bring in a new
  // connection that looks like the result of the second start.
  EXPECT_EQ(peer.accept(0.2), nullptr);
  client->stop();
  EXPECT_TRUE(eventually([&] { return log.count("client_disconnected") == 1; }));
  auto second = connect(*client);
  EXPECT_TRUE(eventually([&] { return log.count("client_connected") == 2; }));
}

TEST_F(NetworkClientTest, UnreachableServerReportsEachFailedAttempt) {
  int port;
  {
    // Binds a free port and gives it up at the end of the block, leaving a port number where
    // nobody listens.
    ScriptedPeer gone;
    port = gone.port();
  }
  ZYLNetworkClient client("127.0.0.1", port, 1.0, 15.0, clock);
  client.add_callback([this](const Json& m) { log(m); });
  client.start();
  ASSERT_TRUE(eventually([&] { return log.count("client_disconnected") == 1; }));
  ASSERT_TRUE(eventually([&] {
    // Advanced on every poll, because a single step could come before the client has begun its
    // reconnect wait and be lost.
    clock->advance(1.0);
    return log.count("client_disconnected") >= 2;
  }));
  EXPECT_EQ(log.count("client_connected"), 0u);
  client.stop();
}

TEST_F(NetworkClientTest, ASendCutShortClosesTheConnectionSoNoFragmentLeadsTheNextLine) {
  // A real send time-out of 0.3 s; the request waits on the fake clock.
  ZYLNetworkClient client("127.0.0.1", peer.port(), 0.0, 0.3, clock);
  client.add_callback([this](const Json& m) { log(m); });
  // Kept in scope to the end, so the connection is stalled rather than closed by the peer, and the
  // send has to fail by its own time-out.
  auto stalled = connect(client);  // this peer never reads
  // Far more than the loopback buffers hold: only part of the line goes out.
  EXPECT_THROW(client.request("update_shared_gui_state", Json{{"updates", std::string(32 << 20, 'x')}}),
               LinkConnectionError);
  EXPECT_EQ(client.pending_count(), 0u);
  // The client starts afresh on a new connection, whose first line is whole.
  auto fresh = peer.accept();
  // With a zero reconnect delay the client returns without any move of the clock.
  ASSERT_TRUE(fresh) << "the connection with the fragment was kept";
  ASSERT_TRUE(eventually([&] { return log.count("client_connected") == 2; }));
  auto pending = std::async(std::launch::async, [&] { return client.request("get_state"); });
  const Json request = fresh->read();
  EXPECT_EQ(request["type"], "get_state");
  fresh->send(reply_to(request, Json{{"state", nullptr}}));
  EXPECT_EQ(pending.get()["ok"], true);
  client.stop();
}

using NetworkClientDeathTest = NetworkClientTest;

// GoogleTest runs suites whose names end in DeathTest before the others, which is why the fixture
// has a second name. The statement runs in a child process, so the abort does not take the test
// program down; the promise that is never kept holds the child for up to 30 s while the callback
// fires.
TEST_F(NetworkClientDeathTest, DestroyingTheClientFromItsOwnCallbackIsRefusedPlainly) {
  GTEST_FLAG_SET(death_test_style, zyl::testing::death_test_style());
  EXPECT_DEATH(
      {
        auto client = std::make_unique<ZYLNetworkClient>("127.0.0.1", peer.port(), 1.0, 15.0, clock);
        client->add_callback([&](const Json& m) {
          // `client` is captured by reference, so the reset destroys the very object whose
          // callback is still running.
          if (m.value("type", "") == "client_connected") client.reset();
        });
        client->start();
        auto connection = peer.accept();
        std::promise<void> never;
        never.get_future().wait_for(std::chrono::seconds(30));
      },
      "ZYLNetworkClient destroyed by one of its own callbacks");
}

}  // namespace
}  // namespace zyl::link
